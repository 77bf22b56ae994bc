// Test plug-in: answers "log" by writing params.text through qir_log at
// params.level, and {"logged":true}.
#include <qir/plugin.h>

#include <string>

extern "C" int metaCall(value request, value* result) {
    const value& req = request;
    if (!result || std::string(req["funcname"]) != "log")
        return QIR_NOT_HANDLED;
    const std::string text = req["params"]["text"];
    qir_log(static_cast<int>(req["params"]["level"]), text.c_str());
    (*result)["logged"] = true;
    return QIR_HANDLED;
}
