// Test plug-in: the request "segv" makes it dereference a null pointer, the
// request "abort" makes it call abort(); every other message passes on.
#include "nowhere.h"

#include <qir/plugin.h>

#include <cstdlib>
#include <string>

extern "C" int metaCall(value request, value* result) {
    const value& req = request;
    if (!result)
        return 1;
    const std::string funcname = req["funcname"];
    if (funcname == "segv")
        return readNowhere();
    if (funcname == "abort")
        std::abort();
    return 1;
}
