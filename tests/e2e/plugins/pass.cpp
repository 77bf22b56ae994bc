// Test plug-in: answers 1 (not handled) to every message.
#include <qir/plugin.h>

extern "C" int metaCall(value, value*) {
    return 1;
}
