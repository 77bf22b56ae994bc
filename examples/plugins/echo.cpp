// Example plug-in "echo": answers the request "echo" with the request itself.
// Every other message is left to the other plug-ins.
#include <qir/plugin.h>

#include <cstring>

extern "C" int metaCall(value request, value* result) {
    if (!result) {
        return QIR_NOT_HANDLED;  // "init", "deinit" and "command" are not for us
    }
    const value& req = request;
    if (std::strcmp(req["funcname"], "echo") != 0) {
        return QIR_NOT_HANDLED;
    }
    // The request is valid only during this call, so the answer gets its own
    // copy, made where the host keeps the result.
    soap_dup_value(result->soap, result, &req);
    return QIR_HANDLED;
}
