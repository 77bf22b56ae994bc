// A plug-in built with hidden visibility, as authors who limit their exports
// build one: it must still export metaCall and the SDK version record that
// <qir/plugin.h> defines, and nothing of its own besides.
#include <qir/plugin.h>

#include <string>

// Not static: hidden only because of how the library is built.
std::string greeting(const value& request) {
    return std::string("hello, ") + static_cast<const char*>(request["name"]);
}

extern "C" int metaCall(value request, value* result) {
    const value& req = request;
    if (result == nullptr || std::string(req["funcname"]) != "greet") {
        return QIR_NOT_HANDLED;
    }
    (*result)["greeting"] = greeting(req);
    return QIR_HANDLED;
}
