#include "mylib/port.h"

#include <pthread.h>
#include <unistd.h>
#ifdef __APPLE__
#include <mach-o/dyld.h>
#else
#include <sys/syscall.h>
#endif

#include <cstdint>
#include <cstring>

namespace mylib {
namespace port {

std::string executablePath() {
#ifdef __APPLE__
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size + 1, '\0');
    if (_NSGetExecutablePath(&buffer[0], &size) != 0) {
        return std::string();
    }
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
#else
    // readlink does not say how long the target is; grow until it fits.
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", &buffer[0], buffer.size());
        if (n < 0) {
            return std::string();
        }
        if (static_cast<size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<size_t>(n));
            return buffer;
        }
        buffer.resize(buffer.size() * 2);
    }
#endif
}

long threadId() {
#ifdef __APPLE__
    uint64_t tid = 0;
    pthread_threadid_np(nullptr, &tid);
    return static_cast<long>(tid);
#else
    return static_cast<long>(static_cast<int32_t>(syscall(SYS_gettid)));
#endif
}

bool isPluginLibraryExtension(const std::string& ext) {
    if (ext.find("dylib") != std::string::npos) {
        return true;
    }
#ifdef __APPLE__
    return false;
#else
    // What every Linux build system names a shared library.
    return ext == ".so";
#endif
}

}  // namespace port
}  // namespace mylib
