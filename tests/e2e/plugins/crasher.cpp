// Test plug-in: the request "segv" makes it dereference a null pointer, the
// request "abort" makes it call abort(); every other message passes on.
#include <qir/plugin.h>

#include <cstdlib>
#include <string>

namespace {

// Volatile, so the compiler can neither see the null nor drop the access.
int* volatile g_nowhere = nullptr;

// Uninstrumented, so that a sanitizer build faults here as a plain one does
// instead of reporting the null first.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("address", "undefined")))
#endif
int readNowhere() {
    return *g_nowhere;
}

}  // namespace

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
