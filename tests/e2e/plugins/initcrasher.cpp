// Test plug-in: dereferences a null pointer when it receives "init", so a
// process that loads it never gets to serve.
#include "nowhere.h"

#include <qir/plugin.h>

#include <string>

extern "C" int metaCall(value request, value* result) {
    (void)result;
    const value& req = request;
    if (std::string(req["funcname"]) == "init")
        return readNowhere();
    return QIR_NOT_HANDLED;
}
