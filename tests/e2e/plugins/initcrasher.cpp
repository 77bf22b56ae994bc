// Test plug-in: dereferences a null pointer when it receives "init", so a
// process that loads it never gets to serve.
#include <qir/plugin.h>

#include <string>

namespace {

int* volatile g_nowhere = nullptr;

#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("address", "undefined")))
#endif
int readNowhere() {
    return *g_nowhere;
}

}  // namespace

extern "C" int metaCall(value request, value* result) {
    (void)result;
    const value& req = request;
    if (std::string(req["funcname"]) == "init")
        return readNowhere();
    return QIR_NOT_HANDLED;
}
