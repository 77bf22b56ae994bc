// Test plug-in: throws from metaCall for the request "throw"; passes every
// other message on.
#include <qir/plugin.h>

#include <stdexcept>
#include <string>

extern "C" int metaCall(value request, value* result) {
    const value& req = request;
    if (result && std::string(req["funcname"]) == "throw")
        throw std::runtime_error("thrower plug-in: refusing on purpose");
    return 1;
}
