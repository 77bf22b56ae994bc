// A plug-in built with hidden visibility, as authors who limit their exports
// build one: it must still export metaCall and the SDK version record that
// <qir/plugin.h> defines, while its own functions stay hidden.
#include <qir/plugin.h>

#include <string>

// Not static: hidden only because of how the library is built.
void greet(const value& request, value& result) {
    result["greeting"] = std::string("hello, ") + static_cast<const char*>(request["name"]);
}

extern "C" int metaCall(value request, value* result) {
    const value& req = request;
    if (result == nullptr || std::string(req["funcname"]) != "greet") {
        return QIR_NOT_HANDLED;
    }
    greet(req, *result);
    return QIR_HANDLED;
}
