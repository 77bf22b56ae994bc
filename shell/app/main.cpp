// Program entry of the desktop shell.
#include "shell/platform/QirKit/NSApplication.h"

int main(int argc, char* argv[]) {
    qirkit::NSApplicationMain(argc, argv);
    return 0;
}
