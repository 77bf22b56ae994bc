// Test plug-in: answers 0 (handled) to every message, "init" included, and
// leaves the result untouched.
#include <qir/plugin.h>

extern "C" int metaCall(value, value*) {
    return 0;
}
