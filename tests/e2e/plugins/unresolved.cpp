// Test plug-in: calls a function no library defines, so it opens only with
// lazy binding.
#include <qir/plugin.h>

extern "C" int qir_test_function_nobody_defines(void);

extern "C" int metaCall(value, value* result) {
    if (result)
        return qir_test_function_nobody_defines();
    return QIR_NOT_HANDLED;
}
