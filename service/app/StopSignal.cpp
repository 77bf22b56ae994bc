/*
 * Turns SIGTERM into a callback on an ordinary thread. The handler finds the pipe through
 * s_writeFd and writes a byte; run reads it and calls m_onStop. stop uses the same pipe with a
 * different byte to end that thread, then joins it and closes both ends.
 */
#include "service/app/StopSignal.h"

#include "mylib/myLogManager.h"
#include "mylib/port.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace {

const char kTerm = 'T';
const char kQuit = 'Q';

// The write end of the pipe while a StopSignal runs, else -1.
std::atomic<int> s_writeFd{-1};

void onTerm(int) {
    // The interrupted code may be about to read errno, which write can change.
    const int savedErrno = errno;
    const int fd = s_writeFd.load();
    if (fd >= 0) {
        // Non-blocking: should the pipe ever be full, a stop is pending anyway.
        ssize_t ignored = write(fd, &kTerm, 1);
        (void)ignored;
    }
    errno = savedErrno;
}

}  // namespace

StopSignal::~StopSignal() {
    stop();
}

bool StopSignal::start(boost::function<void()> onStop) {
    if (!mylib::port::openPipe(m_pipe, mylib::port::PipeWrite::NonBlocking)) {
        g_Log.Log(LLError, "", "Error:SIGTERM handling not available (pipe)");
        return false;
    }
    m_onStop = std::move(onStop);
    try {
        m_thread = boost::thread(&StopSignal::run, this);
    } catch (const std::exception& e) {
        g_Log.Log(LLError, "", std::string("Error:SIGTERM handling not available: ") + e.what());
        closePipe();
        return false;
    }
    // Published before the handler is installed, so the first SIGTERM already finds the pipe.
    s_writeFd.store(m_pipe[1]);
    mylib::port::setSignalHandler(SIGTERM, onTerm, mylib::port::kSignalRestart);
    return true;
}

// Must not be called from onStop, which runs on the thread joined here. Does nothing when no
// thread runs.
void StopSignal::stop() {
    if (!m_thread.joinable()) {
        return;
    }
    // From here the handler writes nothing, so it cannot use the descriptor once it is closed.
    s_writeFd.store(-1);
    char quit = kQuit;
    while (write(m_pipe[1], &quit, 1) < 0 && errno == EINTR) {
    }
    m_thread.join();
    closePipe();
}

void StopSignal::closePipe() {
    for (int& fd : m_pipe) {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
    }
}

void StopSignal::run() {
    for (;;) {
        char c = 0;
        const ssize_t n = read(m_pipe[0], &c, 1);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0 || c == kQuit) {
            return;
        }
        // An exception must not leave the thread, or later SIGTERMs would go unread.
        try {
            g_Log.Log(LLInfo, "", "SIGTERM received, stopping the service");
            m_onStop();
        } catch (...) {
            g_Log.Log(LLError, "", "SIGTERM stop exception...");
        }
    }
}
