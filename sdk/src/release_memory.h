// The one call of the SDK's library that differs between the systems it runs on.
#pragma once

namespace qir_detail {

// Gives the free memory that the allocator holds back to the system (malloc_trim
// on Linux, malloc_zone_pressure_relief on macOS). Safe from any thread.
void release_free_memory();

}  // namespace qir_detail
