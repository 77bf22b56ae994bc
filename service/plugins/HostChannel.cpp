#include "service/plugins/HostChannel.h"

#include "mylib/MutexLock.h"
#include "mylib/port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// Reads are at least this large, and a large frame is read in reads of up to
// kMaxReadAtOnce; a buffer grown past kKeptBuffer goes once it is empty.
const size_t kReadChunk = 64 * 1024;
const size_t kMaxReadAtOnce = 16 * 1024 * 1024;
const size_t kKeptBuffer = 4 * kReadChunk;

// Writes the header and the payload whole; `control`, when given, is ancillary
// data that goes with the first byte (over a socket).
bool writeAll(int fd, bool socket, const char* header, size_t headerSize, const char* data,
              size_t size, void* control = nullptr, size_t controlSize = 0) {
    struct iovec parts[2] = {{const_cast<char*>(header), headerSize},
                             {const_cast<char*>(data), size}};
    int done = 0;
    while (done < 2) {
        struct msghdr message = {};
        message.msg_iov = parts + done;
        message.msg_iovlen = static_cast<decltype(message.msg_iovlen)>(2 - done);
        message.msg_control = control;
        message.msg_controllen = static_cast<decltype(message.msg_controllen)>(controlSize);
        // A peer that is gone is a failed send, not a signal (a pipe's
        // writer has SIGPIPE ignored or blocked, as this program does).
        const ssize_t n = socket
                              ? ::sendmsg(fd, &message, mylib::port::sendNoSignalFlag())
                              : ::writev(fd, message.msg_iov, static_cast<int>(message.msg_iovlen));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // The ancillary data has gone with the first bytes.
        control = nullptr;
        controlSize = 0;
        size_t left = static_cast<size_t>(n);
        while (done < 2 && left >= parts[done].iov_len) {
            left -= parts[done].iov_len;
            ++done;
        }
        if (done < 2) {
            parts[done].iov_base = static_cast<char*>(parts[done].iov_base) + left;
            parts[done].iov_len -= left;
        }
    }
    return true;
}

void putHeader(char* header, uint32_t length, uint32_t kind, uint64_t id, int32_t code) {
    std::memcpy(header, &length, 4);
    std::memcpy(header + 4, &kind, 4);
    std::memcpy(header + 8, &id, 8);
    std::memcpy(header + 16, &code, 4);
}

}  // namespace

bool HostChannel::send(uint32_t kind, uint64_t id, int32_t code, const char* data, size_t size) {
    if (size > kMaxPayload) {
        return false;
    }
    char header[kHeader];
    putHeader(header, static_cast<uint32_t>(size), kind, id, code);
    mylib::MutexLock lock(m_sendLock);
    if (!writeAll(m_writeFd, m_socket, header, sizeof(header), data, size)) {
        return false;
    }
    m_framesSent.fetch_add(1);
    return true;
}

bool HostChannel::sendDescriptors(const int* fds, size_t count) {
    if (!m_socket || count == 0 || count > kMaxDescriptors) {
        return false;
    }
    char header[kHeader];
    putHeader(header, 0, Slots, 0, 0);
    union {
        struct cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
    } control;
    std::memset(&control, 0, sizeof(control));
    struct msghdr message = {};
    message.msg_control = control.bytes;
    message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
    struct cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * count);
    std::memcpy(CMSG_DATA(c), fds, sizeof(int) * count);
    mylib::MutexLock lock(m_sendLock);
    if (!writeAll(m_fd, true, header, sizeof(header), nullptr, 0, message.msg_control,
                  message.msg_controllen)) {
        return false;
    }
    m_framesSent.fetch_add(1);
    return true;
}

bool HostChannel::receiveWithDescriptors(Frame& frame, std::vector<int>& fds) {
    const size_t before = fds.size();
    const auto fail = [&] {
        for (size_t i = before; i < fds.size(); ++i) {
            mylib::port::closeDescriptor(fds[i]);
        }
        fds.resize(before);
        return false;
    };
    // Exactly one header per read, so that no read takes the first byte (and
    // with it the descriptors) of the next frame.
    char header[kHeader];
    union {
        struct cmsghdr align;
        char bytes[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
    } control;
    struct iovec part = {header, sizeof(header)};
    struct msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof(control.bytes);
#ifdef MSG_CMSG_CLOEXEC
    const int flags = MSG_CMSG_CLOEXEC;
#else
    const int flags = 0;
#endif
    ssize_t n;
    while ((n = ::recvmsg(m_fd, &message, flags)) < 0 && errno == EINTR) {
    }
    if (n <= 0) {
        return false;
    }
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) {
            continue;
        }
        const size_t got = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < got; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
#ifndef MSG_CMSG_CLOEXEC
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
            fds.push_back(fd);
        }
    }
    if ((message.msg_flags & MSG_CTRUNC) != 0) {
        return fail();
    }
    // The rest of the header, if the read cut it, and the payload.
    const auto readAll = [this](char* into, size_t size) {
        size_t have = 0;
        while (have < size) {
            const ssize_t m = ::read(m_fd, into + have, size - have);
            if (m < 0 && errno == EINTR) {
                continue;
            }
            if (m <= 0) {
                return false;
            }
            have += static_cast<size_t>(m);
        }
        return true;
    };
    const size_t have = static_cast<size_t>(n);
    if (!readAll(header + have, sizeof(header) - have)) {
        return fail();
    }
    uint32_t length;
    std::memcpy(&length, header, 4);
    if (length > kMaxPayload) {
        m_faulted = true;
        return fail();
    }
    std::memcpy(&frame.kind, header + 4, 4);
    std::memcpy(&frame.id, header + 8, 8);
    std::memcpy(&frame.code, header + 16, 4);
    // The payload grows only as its bytes arrive, whatever the header claims.
    frame.payload.clear();
    char piece[4096];
    for (size_t left = length; left > 0;) {
        const size_t size = std::min(left, sizeof(piece));
        if (!readAll(piece, size)) {
            return fail();
        }
        frame.payload.append(piece, size);
        left -= size;
    }
    return true;
}

void HostChannel::reserve(size_t want) {
    if (m_begin == m_end) {
        m_begin = m_end = 0;
        if (m_capacity > kKeptBuffer) {
            // A large frame's buffer goes once it has been taken.
            m_buffer.reset();
            m_capacity = 0;
        }
    }
    if (m_capacity - m_end >= want) {
        return;
    }
    const size_t buffered = m_end - m_begin;
    if (m_capacity - buffered >= want && m_begin > 0) {
        std::memmove(m_buffer.get(), m_buffer.get() + m_begin, buffered);
    } else {
        const size_t capacity = std::max(buffered + want, std::min(2 * m_capacity, kMaxReadAtOnce));
        // Not value-initialised: only what a read fills is ever touched.
        std::unique_ptr<char[]> grown(new char[capacity]);
        if (buffered > 0) {
            std::memcpy(grown.get(), m_buffer.get() + m_begin, buffered);
        }
        m_buffer = std::move(grown);
        m_capacity = capacity;
    }
    m_begin = 0;
    m_end = buffered;
}

bool HostChannel::readSome() {
    if (m_faulted) {
        return false;
    }
    // Room for the rest of the frame being read, at least a chunk.
    size_t want = kReadChunk;
    const size_t buffered = m_end - m_begin;
    if (buffered >= kHeader) {
        uint32_t length;
        std::memcpy(&length, m_buffer.get() + m_begin, 4);
        if (length > kMaxPayload) {
            m_faulted = true;
            return false;
        }
        // The rest of the frame in one read, but the buffer grows only as
        // bytes arrive, whatever length a header claims.
        const size_t frame = kHeader + length;
        if (frame > buffered) {
            want = std::min(std::max(want, frame - buffered), kMaxReadAtOnce);
        }
    }
    reserve(want);
    ssize_t n;
    while ((n = ::read(m_fd, m_buffer.get() + m_end, want)) < 0 && errno == EINTR) {
    }
    if (n <= 0) {
        return false;
    }
    m_end += static_cast<size_t>(n);
    return true;
}

bool HostChannel::nextFrame(Frame& frame) {
    const size_t buffered = m_end - m_begin;
    if (buffered < kHeader) {
        return false;
    }
    const char* p = m_buffer.get() + m_begin;
    uint32_t length;
    std::memcpy(&length, p, 4);
    if (buffered < kHeader + length) {
        return false;
    }
    std::memcpy(&frame.kind, p + 4, 4);
    std::memcpy(&frame.id, p + 8, 8);
    std::memcpy(&frame.code, p + 16, 4);
    frame.payload.assign(p + kHeader, length);
    m_begin += kHeader + length;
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

HostChannel::Received HostChannel::receiveUntil(Frame& frame,
                                                std::chrono::steady_clock::time_point until) {
    while (!nextFrame(frame)) {
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() < 0) {
                return Received::TimedOut;
            }
            struct pollfd p = {m_fd, POLLIN, 0};
            // Rounded up, so that a wake-up never comes before `until`; an
            // hour at most per wait, within poll's range.
            const int ready =
                ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 3600000)));
            if (ready > 0) {
                break;
            }
            if (ready < 0 && errno != EINTR) {
                return Received::Ended;
            }
        }
        if (!readSome()) {
            return Received::Ended;
        }
    }
    return Received::Frame;
}
