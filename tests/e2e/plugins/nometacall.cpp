// Test plug-in: a library that exports its entry under another name, so it
// has no metaCall.
#include <qir/plugin.h>

extern "C" __attribute__((visibility("default"))) int metaCallV2(value, value*) {
    return QIR_NOT_HANDLED;
}
