// Test plug-in: claims every message it is offered, the service's own ones
// included, and answers requests with {"claimed":true}.
#include <qir/plugin.h>

extern "C" int metaCall(value, value* result) {
    if (result)
        (*result)["claimed"] = true;
    return QIR_HANDLED;
}
