#include "mylib/StdoutChannel.h"

#include "mylib/myfunction.h"

#include <qir/stdout_lock.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace mylib {

namespace {

// Bytes taken from the pipe per read.
const size_t kReadBytes = 64 * 1024;
// How soon the reader tries the standard-output lock again while posted text
// waits for it.
const int kLockRetryMs = 20;

bool makePipe(int ends[2]) {
    if (::pipe(ends) != 0) {
        return false;
    }
    for (int i = 0; i < 2; ++i) {
        ::fcntl(ends[i], F_SETFD, FD_CLOEXEC);
    }
    return true;
}

void closeQuietly(int& fd) {
    if (fd >= 0) {
        ::close(fd);
        fd = -1;
    }
}

// The standard-output lock, if it is free now; released by unlockstdout.
bool tryLockStdout() QIR_TRY_ACQUIRE(true, g_stdoutmutexex) QIR_NO_THREAD_SAFETY_ANALYSIS;

bool tryLockStdout() {
    if (__atomic_exchange_n(&g_stdoutmutexex.word, 1u, __ATOMIC_ACQUIRE) != 0u) {
        return false;
    }
    global_mutex_static_t* output = g_stdoutmutex;
    if (output != nullptr && __atomic_exchange_n(&output->word, 1u, __ATOMIC_ACQUIRE) != 0u) {
        global_mutex_static_unlock(&g_stdoutmutexex);
        return false;
    }
    return true;
}

}  // namespace

StdoutChannel::StdoutChannel(size_t capacity) : m_capacity(capacity) {}

bool StdoutChannel::start(int descriptor, Report report) {
    if (m_descriptor >= 0 || ::fcntl(descriptor, F_GETFD) < 0) {
        return false;
    }
    int ends[2] = {-1, -1};
    int real = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 3);
    if (real < 0 || !makePipe(ends)) {
        closeQuietly(real);
        return false;
    }
    if (!makePipe(m_wake)) {
        closeQuietly(real);
        closeQuietly(ends[0]);
        closeQuietly(ends[1]);
        return false;
    }
    // Only this channel reads the pipe: its read end alone waits for nothing.
    ::fcntl(ends[0], F_SETFL, ::fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(m_wake[0], F_SETFL, ::fcntl(m_wake[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(m_wake[1], F_SETFL, ::fcntl(m_wake[1], F_GETFL) | O_NONBLOCK);
    m_real = real;
    m_pipe = ends[0];
    m_report = std::move(report);
    try {
        std::thread(&StdoutChannel::readLoop, this).detach();
        std::thread(&StdoutChannel::writeLoop, this).detach();
    } catch (...) {
        // A reader without its writer would only fill the buffer: the
        // descriptor is not redirected then, and the channel stays unused.
        return false;
    }
    int rc;
    while ((rc = ::dup2(ends[1], descriptor)) < 0 && errno == EINTR) {
    }
    ::close(ends[1]);
    if (rc < 0) {
        return false;
    }
    m_descriptor = descriptor;
    return true;
}

void StdoutChannel::post(const std::string& text) {
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // What was written before this post goes first.
        drainPipe();
        admit(m_posted, m_postedCut, text.data(), text.size());
    }
    wakeReader();
}

bool StdoutChannel::flush(std::chrono::milliseconds limit) {
    if (!started()) {
        return true;
    }
    std::unique_lock<std::mutex> lock(m_lock);
    drainPipe();
    // What is in m_out now leaves with the next batch the writer takes; a
    // batch being written is the current one.
    const uint64_t last = m_out.empty() ? m_batchesTaken : m_batchesTaken + 1;
    m_changed.notify_all();
    return m_changed.wait_for(lock, limit, [this, last] { return m_batchesWritten >= last; });
}

bool StdoutChannel::finish(std::chrono::milliseconds limit) {
    bool written = true;
    if (started()) {
        std::unique_lock<std::mutex> lock(m_lock);
        drainPipe();
        m_changed.notify_all();
        written = m_changed.wait_for(
            lock, limit, [this] { return m_out.empty() && m_posted.empty() && !m_writing; });
    }
    // Taken while a report runs, so none is in progress once this returns.
    std::lock_guard<std::mutex> lock(m_reportLock);
    m_reporting = false;
    return written;
}

uint64_t StdoutChannel::dropped() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_dropped;
}

void StdoutChannel::admit(std::string& to, bool& cutLine, const char* data, size_t size) {
    if (!cutLine && to.size() + size <= m_capacity) {
        // Every line fits: what the walk below would keep, at once.
        to.append(data, size);
        return;
    }
    while (size > 0) {
        const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
        const size_t length = newline != nullptr ? static_cast<size_t>(newline - data) + 1 : size;
        if (cutLine) {
            // The rest of a line that was cut off goes the same way.
            if (newline != nullptr) {
                cutLine = false;
                ++m_dropped;
                ++m_unreported;
            }
        } else if (to.size() + length <= m_capacity) {
            to.append(data, length);
        } else {
            if (!to.empty() && to.back() != '\n') {
                // A line begun in the buffer is ended there, so that what
                // follows starts on a line of its own; one byte over the
                // capacity at most.
                to.push_back('\n');
            }
            if (newline != nullptr) {
                ++m_dropped;
                ++m_unreported;
            } else {
                cutLine = true;
            }
        }
        data += length;
        size -= length;
    }
}

void StdoutChannel::drainPipe() {
    char chunk[kReadBytes];
    for (;;) {
        const ssize_t n = ::read(m_pipe, chunk, sizeof(chunk));
        if (n > 0) {
            admit(m_out, m_outCut, chunk, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return;  // empty for now (EAGAIN)
    }
}

bool StdoutChannel::joinPosted() {
    if (!tryLockStdout()) {
        return false;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Whatever a writer wrote before it let go of the lock is in the
        // pipe: it goes first.
        drainPipe();
        if (m_postedCut && !m_posted.empty() && m_posted.back() != '\n') {
            m_posted.push_back('\n');
        }
        admit(m_out, m_outCut, m_posted.data(), m_posted.size());
        m_posted.clear();
    }
    unlockstdout();
    m_changed.notify_all();
    return true;
}

void StdoutChannel::wakeReader() {
    const char c = 'w';
    const ssize_t ignored = ::write(m_wake[1], &c, 1);  // full: a wake is pending anyway
    (void)ignored;
}

void StdoutChannel::readLoop() {
    bool postedWaits = false;
    for (;;) {
        struct pollfd fds[2] = {{m_pipe, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        const int rc = ::poll(fds, 2, postedWaits ? kLockRetryMs : -1);
        if (rc < 0 && errno != EINTR) {
            continue;
        }
        char sink[64];
        while (::read(m_wake[0], sink, sizeof(sink)) > 0) {
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            drainPipe();
            postedWaits = !m_posted.empty();
        }
        m_changed.notify_all();
        if (postedWaits) {
            postedWaits = !joinPosted();
        }
    }
}

void StdoutChannel::writeLoop() {
    std::string batch;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(m_lock);
            m_changed.wait(lock, [this] { return !m_out.empty(); });
            batch.swap(m_out);
            m_writing = true;
            ++m_batchesTaken;
        }
        // A real output that is gone (closed, an error) takes nothing more:
        // the batch is left out like any other the output does not take.
        writeAll(m_real, batch.data(), batch.size());
        batch.clear();
        uint64_t report = 0;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_writing = false;
            ++m_batchesWritten;
            // Drained again: the buffer has room for as much as it holds.
            if (m_unreported > 0 && m_out.size() <= m_capacity / 2) {
                report = m_unreported;
                m_unreported = 0;
            }
        }
        m_changed.notify_all();
        if (report > 0) {
            std::lock_guard<std::mutex> lock(m_reportLock);
            if (m_reporting && m_report) {
                m_report(report);
            }
        }
    }
}

}  // namespace mylib
