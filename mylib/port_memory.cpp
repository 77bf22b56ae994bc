// The part of the platform layer that the plug-in SDK's library needs itself.
// It is compiled into that library (the SDK does not link mylib, which links
// the SDK), and mylib's users reach it through the same library.
#include "mylib/port.h"

#ifdef __APPLE__
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

namespace mylib {
namespace port {

void releaseFreeMemory() {
#ifdef __APPLE__
    malloc_zone_pressure_relief(nullptr, 0);
#else
    malloc_trim(0);
#endif
}

}  // namespace port
}  // namespace mylib
