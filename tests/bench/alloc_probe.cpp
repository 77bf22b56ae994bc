// Run by the counting allocator's tests under LD_PRELOAD: makes a known set of
// allocator calls and prints how far the counters in the file named by
// QIR_ALLOC_COUNTS moved meanwhile (all zero when this process does not count
// into that file). Reads the file with pread, which allocates nothing.
#include "bench/AllocCounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

// Stored here, so that the compiler cannot drop an allocation and its free.
void* volatile g_sink[32];

qir_bench::AllocCounts read(const char* path) {
    qir_bench::AllocCounts c{};
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || pread(fd, &c, sizeof c, 0) != static_cast<ssize_t>(sizeof c))
        std::exit(3);
    close(fd);
    return c;
}

}  // namespace

int main() {
    const char* path = std::getenv(qir_bench::kAllocCountsEnv);
    if (path == nullptr)
        return 2;
    const qir_bench::AllocCounts before = read(path);
    for (int i = 0; i < 10; ++i)
        g_sink[i] = std::malloc(16 + static_cast<size_t>(i));
    for (int i = 10; i < 15; ++i)
        g_sink[i] = std::calloc(4, 8);
    for (int i = 0; i < 3; ++i)
        g_sink[i] = std::realloc(g_sink[i], 4096);
    g_sink[15] = ::operator new(24);
    g_sink[16] = ::operator new(40);
    void* aligned = nullptr;
    if (posix_memalign(&aligned, 64, 100) != 0)
        return 4;
    g_sink[17] = aligned;
    g_sink[18] = std::aligned_alloc(128, 256);
    for (int i = 0; i < 15; ++i)
        std::free(g_sink[i]);
    ::operator delete(g_sink[15]);
    ::operator delete(g_sink[16]);
    std::free(g_sink[17]);
    std::free(g_sink[18]);
    std::free(nullptr);  // not a free of anything: not counted
    const qir_bench::AllocCounts after = read(path);
    std::printf("mallocs=%llu callocs=%llu reallocs=%llu aligned=%llu frees=%llu\n",
                static_cast<unsigned long long>(after.mallocs - before.mallocs),
                static_cast<unsigned long long>(after.callocs - before.callocs),
                static_cast<unsigned long long>(after.reallocs - before.reallocs),
                static_cast<unsigned long long>(after.aligned - before.aligned),
                static_cast<unsigned long long>(after.frees - before.frees));
    return 0;
}
