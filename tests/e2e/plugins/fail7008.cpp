// Test plug-in: ends the dispatch with -7008 for the request "fail"; passes
// every other message on.
#include <qir/plugin.h>

#include <string>

extern "C" int metaCall(value request, value* result) {
    const value& req = request;
    if (result && std::string(req["funcname"]) == "fail")
        return -7008;
    return 1;
}
