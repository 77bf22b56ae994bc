// Test plug-in: refers to a function that no library defines, so it can only
// be opened with lazy binding; the request "unresolved" would call it.
#include <qir/plugin.h>

#include <string>

extern "C" int qir_e2e_symbol_nobody_defines(int);

extern "C" int metaCall(value request, value* result) {
    const value& req = request;
    if (result && std::string(req["funcname"]) == "unresolved")
        return qir_e2e_symbol_nobody_defines(1);
    return 1;
}
