// The SDK's library links nothing of the service's utility library, so what it
// asks of the system it asks here.
#include "release_memory.h"

#ifdef __APPLE__
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

namespace qir_detail {

void release_free_memory() {
#ifdef __APPLE__
    malloc_zone_pressure_relief(nullptr, 0);
#else
    malloc_trim(0);
#endif
}

}  // namespace qir_detail
