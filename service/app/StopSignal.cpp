/*
 * Turns SIGTERM into a callback on a dedicated thread. The signals have to be blocked before
 * start, so that they stay pending for the wait instead of acting on some thread. The wait is made
 * before the thread and dropped only after the join, so run uses it without a lock.
 */
#include "service/app/StopSignal.h"

#include "mylib/myLogManager.h"

#include <signal.h>

#include <exception>
#include <vector>

namespace {

// What the stop thread takes.
const std::vector<int> kTaken = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

void StopSignal::blockServiceSignals() {
    mylib::port::blockSignals({SIGTERM, SIGINT, SIGHUP, SIGPIPE});
}

StopSignal::~StopSignal() {
    stop();
}

bool StopSignal::start(boost::function<void()> onStop) {
    m_wait.reset(new mylib::port::SignalWait(kTaken));
    if (!m_wait->valid()) {
        g_Log.Log(LLError, "", "Error:SIGTERM handling not available (signal wait)");
        m_wait.reset();
        mylib::port::unblockSignals({SIGTERM});
        return false;
    }
    // Stored before the thread exists, since run reads it unguarded.
    m_onStop = std::move(onStop);
    try {
        m_thread = boost::thread(&StopSignal::run, this);
    } catch (const std::exception& e) {
        g_Log.Log(LLError, "", std::string("Error:SIGTERM handling not available: ") + e.what());
        m_wait.reset();
        mylib::port::unblockSignals({SIGTERM});
        return false;
    }
    return true;
}

void StopSignal::stop() {
    // Makes a second stop, such as the destructor's, or one after a failed start, do nothing.
    if (!m_thread.joinable()) {
        return;
    }
    m_wait->interrupt();
    m_thread.join();
    m_wait.reset();
}

void StopSignal::run() {
    for (;;) {
        const int signo = m_wait->wait();
        if (signo <= 0) {
            return;  // stop, or a wait that cannot go on
        }
        if (signo != SIGTERM) {
            continue;  // SIGINT and SIGHUP change nothing
        }
        // An exception that left the thread function would terminate the whole process.
        try {
            g_Log.Log(LLInfo, "", "SIGTERM received, stopping the service");
            m_onStop();
        } catch (...) {
            g_Log.Log(LLError, "", "SIGTERM stop exception...");
        }
    }
}
