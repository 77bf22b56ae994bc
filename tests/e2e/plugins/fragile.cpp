// Test plug-in: answers "fragile" with params.name, and crashes when params is
// not an object: the kind of plug-in that trusts its clients' requests.
#include <qir/plugin.h>

#include <csignal>

extern "C" int metaCall(value request, value* result) {
    const value& req = request;
    if (!result || std::string(req["funcname"]) != "fragile")
        return QIR_NOT_HANDLED;
    if (!req["params"].is_struct())
        std::raise(SIGSEGV);
    (*result)["name"] = static_cast<std::string>(req["params"]["name"]);
    return QIR_HANDLED;
}
