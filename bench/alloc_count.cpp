// A counting allocator, loaded with LD_PRELOAD into a server under benchmark:
// it counts every call of malloc, calloc, realloc and the aligned allocators
// (operator new and the C++ library allocate through malloc, so they are
// counted as mallocs) and every free, then hands the call on to glibc.
//
//   QIR_ALLOC_COUNTS=FILE LD_PRELOAD=.../libqir_alloc_count.so PROGRAM...
//
// The counters live in FILE (created when missing), mapped shared, so that a
// reader (http_bench --alloc-counts FILE) can take them at any moment without
// a signal or a change to the program. The first process that maps a fresh
// file owns it; children it forks (nginx's workers) count into it too, and so
// does a program it executes in its own process (a launcher such as taskset),
// while other programs it starts find it owned and do not. Without QIR_ALLOC_COUNTS
// it only forwards. glibc only: it forwards to glibc's own entry points.
#include "bench/AllocCounts.h"

#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);
}

namespace {

using qir_bench::AllocCounts;

// Until the file is mapped (and when it cannot be), the calls count here.
AllocCounts g_private = {};
AllocCounts* g_counts = &g_private;

inline void add(uint64_t AllocCounts::*field) {
    AllocCounts* c = __atomic_load_n(&g_counts, __ATOMIC_ACQUIRE);
    __atomic_fetch_add(&(c->*field), 1, __ATOMIC_RELAXED);
}

// Maps the file named by the environment; runs before main, single-threaded.
__attribute__((constructor)) void mapCounts() {
    const char* path = getenv(qir_bench::kAllocCountsEnv);
    if (path == nullptr || *path == '\0')
        return;
    const int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    struct stat st = {};
    if (fstat(fd, &st) != 0 || (st.st_size < static_cast<off_t>(sizeof(AllocCounts)) &&
                                ftruncate(fd, sizeof(AllocCounts)) != 0)) {
        close(fd);
        return;
    }
    void* m = mmap(nullptr, sizeof(AllocCounts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (m == MAP_FAILED)
        return;
    AllocCounts* shared = static_cast<AllocCounts*>(m);
    uint64_t fresh = 0;
    // The owner may have been a launcher that executed this program in its own
    // process (env, taskset): then the counters are this program's.
    if (!__atomic_compare_exchange_n(&shared->magic, &fresh, qir_bench::kAllocCountsMagic, false,
                                     __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE) &&
        __atomic_load_n(&shared->ownerPid, __ATOMIC_ACQUIRE) != static_cast<uint64_t>(getpid())) {
        munmap(m, sizeof(AllocCounts));  // another process's counters
        return;
    }
    __atomic_store_n(&shared->ownerPid, static_cast<uint64_t>(getpid()), __ATOMIC_RELEASE);
    // What the loader and the constructors before this one allocated.
    shared->mallocs += g_private.mallocs;
    shared->callocs += g_private.callocs;
    shared->reallocs += g_private.reallocs;
    shared->aligned += g_private.aligned;
    shared->frees += g_private.frees;
    __atomic_store_n(&g_counts, shared, __ATOMIC_RELEASE);
}

bool powerOfTwo(size_t n) {
    return n != 0 && (n & (n - 1)) == 0;
}

}  // namespace

extern "C" {

void* malloc(size_t size) noexcept {
    add(&AllocCounts::mallocs);
    return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) noexcept {
    add(&AllocCounts::callocs);
    return __libc_calloc(count, size);
}

void* realloc(void* p, size_t size) noexcept {
    add(&AllocCounts::reallocs);
    return __libc_realloc(p, size);
}

void* reallocarray(void* p, size_t count, size_t size) noexcept {
    size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    add(&AllocCounts::reallocs);
    return __libc_realloc(p, bytes);
}

void free(void* p) noexcept {
    if (p != nullptr)
        add(&AllocCounts::frees);
    __libc_free(p);
}

void* memalign(size_t alignment, size_t size) noexcept {
    add(&AllocCounts::aligned);
    return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
    if (!powerOfTwo(alignment)) {
        errno = EINVAL;
        return nullptr;
    }
    add(&AllocCounts::aligned);
    return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
    if (!powerOfTwo(alignment) || alignment % sizeof(void*) != 0)
        return EINVAL;
    add(&AllocCounts::aligned);
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr)
        return ENOMEM;
    *out = p;
    return 0;
}

void* valloc(size_t size) noexcept {
    add(&AllocCounts::aligned);
    return __libc_memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size);
}

void* pvalloc(size_t size) noexcept {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    add(&AllocCounts::aligned);
    return __libc_memalign(page, (size + page - 1) / page * page);
}

}  // extern "C"
