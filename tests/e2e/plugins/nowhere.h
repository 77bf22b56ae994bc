// A null pointer read for the test plug-ins that crash on purpose.
#pragma once

// Volatile, so the compiler can neither see the null nor drop the access.
inline int* volatile g_nowhere = nullptr;

// Uninstrumented, so that a sanitizer build faults here as a plain one does
// instead of reporting the null first.
#if defined(__clang__) || defined(__GNUC__)
__attribute__((no_sanitize("address", "undefined")))
#endif
inline int
readNowhere() {
    return *g_nowhere;
}
