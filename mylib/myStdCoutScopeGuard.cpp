// The console helpers; the standard-output lock they prepare is the SDK's.
#include "mylib/myStdCoutScopeGuard.h"

namespace mylib {

void InitConsoleWindow() {
    initstdoutmutex();
}

void FreeConsoleWindow() {}

}  // namespace mylib
