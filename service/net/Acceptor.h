// Takes connections off the listening socket for whoever accepts them, the
// gathering loops and the workers alike: one decision on which accept errors
// pass, which connections the cap refuses (closed at once), how long
// accepting pauses after an error, and one report a second of what was
// refused or failed, for all of them together.
//
// Threads: every call on any thread, by many at once.
#pragma once

#include "service/net/Connection.h"
#include "service/net/ConnectionCount.h"
#include "service/net/ConnectionLimits.h"

#include "mylib/Clock.h"

#include <atomic>
#include <cstddef>
#include <memory>

class Acceptor {
public:
    // Arranges for report to be called about a second from now, on a thread
    // of its own choosing (a gathering loop's timer). Any thread.
    class Reporter {
    public:
        virtual void reportSoon() = 0;

    protected:
        ~Reporter() = default;
    };

    // Who takes a connection: the gatherers leave the listening socket to
    // the workers while the workers keep taking connections.
    enum Taker { ByGatherer, ByWorker };

    struct Accepted {
        // Admitted: `connection` holds it, counted; Refused: closed at the
        // cap; Empty: nothing waits; Retry: try again at once (interrupted,
        // or the peer gave up); Failed: the socket stays readable but cannot
        // accept (out of descriptors or memory): the caller accepts nothing
        // before `resumeAt`.
        enum Outcome { Admitted, Refused, Empty, Retry, Failed } outcome = Empty;
        int error = 0;
        std::unique_ptr<Connection> connection;
        // Admitted: when, on the limits' clock (its deadline is this plus the
        // time-out).
        mylib::Clock::TimePoint at;
        mylib::Clock::TimePoint resumeAt;
    };

    // limits: the listening socket, the cap, the time-out and the pause, on
    // the limits' clock; count: where admitted connections are counted. Both
    // outlive the acceptor.
    Acceptor(const ConnectionLimits& limits, ConnectionCount& count);
    Acceptor(const Acceptor&) = delete;
    Acceptor& operator=(const Acceptor&) = delete;

    // Who writes the report; null (the default) leaves it to the next call
    // of report. Not owned; outlives its use here (set null before it goes).
    void setReporter(Reporter* reporter) { m_reporter.store(reporter); }

    // One connection taken off the listening socket; a refusal and an error
    // are counted for the report.
    Accepted acceptOne(Taker taker);
    // Writes the report's lines for what was refused or failed since the last
    // one; nothing when nothing was.
    void report();

    // Connections the workers took (admitted or refused): while it grows, the
    // workers keep up with the listening socket.
    size_t workerAccepts() const { return m_workerAccepts.load(std::memory_order_relaxed); }
    // Connections refused at the cap, and accepts that failed, since the
    // acceptor was made.
    size_t refusals() const { return m_refusals.load(std::memory_order_relaxed); }
    size_t failures() const { return m_failures.load(std::memory_order_relaxed); }
    ConnectionCount& count() { return m_count; }
    const ConnectionCount& count() const { return m_count; }

private:
    void reportSoon();

    const ConnectionLimits m_limits;
    ConnectionCount& m_count;
    std::atomic<Reporter*> m_reporter{nullptr};
    std::atomic<size_t> m_refused{0};
    std::atomic<size_t> m_acceptErrors{0};
    std::atomic<int> m_lastAcceptError{0};
    // Set from asking the reporter until its report is written.
    std::atomic<bool> m_reportArmed{false};
    std::atomic<size_t> m_workerAccepts{0};
    std::atomic<size_t> m_refusals{0};
    std::atomic<size_t> m_failures{0};
};
