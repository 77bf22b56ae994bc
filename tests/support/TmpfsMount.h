// Small file systems for tests of full and read-only disks: a tmpfs mounted
// over a directory inside a mount namespace of the test's own, so nothing is
// visible outside the test process and nothing outlives it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace qir_test {

// Moves the calling thread into a new mount namespace whose mounts do not
// propagate back to the system's. Empty on success, else the reason (no
// privilege, no namespaces), for the test's skip message. Threads started
// afterwards by this thread, and processes it forks, share the namespace.
inline std::string enterPrivateMountNamespace() {
    if (::unshare(CLONE_NEWNS) != 0)
        return std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("making / private: ") + std::strerror(errno);
    return "";
}

// A tmpfs mounted over dir (created if missing) for the object's lifetime;
// options as for mount -o ("size=64k"), flags such as MS_RDONLY.
class TmpfsMount {
public:
    TmpfsMount(const std::string& dir, const std::string& options, unsigned long flags = 0)
        : m_dir(dir) {
        std::error_code ignored;
        std::filesystem::create_directories(dir, ignored);
        if (::mount("qir-test", dir.c_str(), "tmpfs", flags, options.c_str()) != 0)
            m_error = "mount tmpfs on " + dir + ": " + std::strerror(errno);
    }
    ~TmpfsMount() {
        if (m_error.empty())
            ::umount2(m_dir.c_str(), MNT_DETACH);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    // Empty when mounted.
    const std::string& error() const { return m_error; }

private:
    std::string m_dir;
    std::string m_error;
};

// Writes a file until its file system is full, at most maxBytes; the number
// of bytes it took (0 when it cannot be created).
inline size_t fillUp(const std::string& path, size_t maxBytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return 0;
    const std::string block(4096, 'f');
    size_t total = 0;
    while (total < maxBytes) {
        const ssize_t n = ::write(fd, block.data(), block.size());
        if (n <= 0)
            break;
        total += static_cast<size_t>(n);
    }
    ::close(fd);
    return total;
}

}  // namespace qir_test
