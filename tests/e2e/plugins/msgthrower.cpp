// Test plug-in: throws std::runtime_error("msgthrower plug-in: <funcname>")
// from metaCall for the service's own message named by the environment
// variable QIR_E2E_THROW_ON ("init", "command" or "deinit"); passes every
// other message on.
#include <qir/plugin.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int metaCall(value request, value* result) {
    const value& req = request;
    const char* throwOn = std::getenv("QIR_E2E_THROW_ON");
    const std::string funcname = req["funcname"];
    if (!result && throwOn && funcname == throwOn)
        throw std::runtime_error("msgthrower plug-in: " + funcname);
    return 1;
}
