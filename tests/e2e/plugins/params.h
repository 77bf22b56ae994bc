// What the test plug-ins read from a request's "params".
#pragma once

#include <qir/plugin.h>

// params.<name> as an integer, or the fallback when it is missing or no integer.
inline long long intParam(const value& request, const char* name, long long fallback) {
    const value& params = request["params"];
    if (!params.is_struct() || !params.has(name) || !params[name].is_int())
        return fallback;
    return static_cast<long long>(static_cast<_int>(params[name]));
}
