#include "service/plugins/HostChannel.h"

#include "mylib/MutexLock.h"
#include "mylib/port.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Reads are at least this large, and a large frame is read in reads of up to
// kMaxReadAtOnce.
const size_t kReadChunk = 64 * 1024;
const size_t kMaxReadAtOnce = 16 * 1024 * 1024;

bool writeAll(int fd, const char* header, size_t headerSize, const char* data, size_t size) {
    struct iovec parts[2] = {{const_cast<char*>(header), headerSize},
                             {const_cast<char*>(data), size}};
    int first = 0;
    while (first < 2) {
        struct msghdr message = {};
        message.msg_iov = parts + first;
        message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(2 - first);
        // A peer that is gone is a failed send, not a signal.
        const ssize_t n = ::sendmsg(fd, &message, mylib::port::sendNoSignalFlag());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        size_t left = static_cast<size_t>(n);
        while (first < 2 && left >= parts[first].iov_len) {
            left -= parts[first].iov_len;
            ++first;
        }
        if (first < 2) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return true;
}

}  // namespace

bool HostChannel::send(uint32_t kind, uint64_t id, int32_t code, const char* data, size_t size) {
    if (size > kMaxPayload) {
        return false;
    }
    char header[kHeader];
    const uint32_t length = static_cast<uint32_t>(size);
    std::memcpy(header, &length, 4);
    std::memcpy(header + 4, &kind, 4);
    std::memcpy(header + 8, &id, 8);
    std::memcpy(header + 16, &code, 4);
    mylib::MutexLock lock(m_sendLock);
    return writeAll(m_fd, header, sizeof(header), data, size);
}

bool HostChannel::readSome() {
    if (m_taken > 0 && m_taken == m_in.size()) {
        // A large frame's buffer goes once it has been taken.
        if (m_in.capacity() > 4 * kReadChunk) {
            std::string().swap(m_in);
        } else {
            m_in.clear();
        }
        m_taken = 0;
    } else if (m_taken > kReadChunk) {
        m_in.erase(0, m_taken);
        m_taken = 0;
    }
    // Room for the rest of the frame being read, at least a chunk.
    size_t want = kReadChunk;
    const size_t buffered = m_in.size() - m_taken;
    if (buffered >= kHeader) {
        uint32_t length;
        std::memcpy(&length, m_in.data() + m_taken, 4);
        if (length > kMaxPayload) {
            return false;
        }
        // The rest of the frame in one read, but the buffer grows only as
        // bytes arrive, whatever length a header claims.
        const size_t frame = kHeader + length;
        if (frame > buffered) {
            want = std::min(std::max(want, frame - buffered), kMaxReadAtOnce);
        }
    }
    const size_t old = m_in.size();
    m_in.resize(old + want);
    ssize_t n;
    while ((n = ::read(m_fd, &m_in[old], want)) < 0 && errno == EINTR) {
    }
    m_in.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
    return n > 0;
}

bool HostChannel::nextFrame(Frame& frame) {
    const size_t buffered = m_in.size() - m_taken;
    if (buffered < kHeader) {
        return false;
    }
    const char* p = m_in.data() + m_taken;
    uint32_t length;
    std::memcpy(&length, p, 4);
    if (buffered < kHeader + length) {
        return false;
    }
    std::memcpy(&frame.kind, p + 4, 4);
    std::memcpy(&frame.id, p + 8, 8);
    std::memcpy(&frame.code, p + 16, 4);
    frame.payload.assign(p + kHeader, length);
    m_taken += kHeader + length;
    return true;
}

bool HostChannel::receive(Frame& frame) {
    while (!nextFrame(frame)) {
        if (!readSome()) {
            return false;
        }
    }
    return true;
}
