// The counters that the counting allocator (libqir_alloc_count.so) keeps in a
// file shared with whoever reads it: the layout both sides agree on.
#pragma once

#include <cstdint>

namespace qir_bench {

// Set in `magic` by the process that owns the file; a file with another value
// is not (yet) counted into.
constexpr uint64_t kAllocCountsMagic = 0x31746e636f6c6c61;  // "allocnt1"

// Calls since the owning process started, its forked children included. Each
// field is updated with one atomic addition.
struct AllocCounts {
    uint64_t magic;
    uint64_t mallocs;  // malloc, and so operator new, which calls it
    uint64_t callocs;
    uint64_t reallocs;  // realloc and reallocarray
    uint64_t aligned;   // posix_memalign, aligned_alloc, memalign, valloc, pvalloc
    uint64_t frees;     // free of a non-null pointer
    uint64_t ownerPid;

    uint64_t allocations() const { return mallocs + callocs + reallocs + aligned; }
};

// The name of the environment variable that names the file.
constexpr const char* kAllocCountsEnv = "QIR_ALLOC_COUNTS";

}  // namespace qir_bench
