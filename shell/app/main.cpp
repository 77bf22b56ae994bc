// Program entry of the desktop shell.
#include <QirKit/NSApplication.h>

int main(int argc, char* argv[]) {
    qirkit::NSApplicationMain(argc, argv);
    return 0;
}
