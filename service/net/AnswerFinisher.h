// Finishes answers that did not fit their socket at once, so that no worker
// waits on a slow reader: one Boost.Asio event loop on a thread of its own
// writes the rest of each answer as its socket takes it, then closes the
// connection. An answer not delivered by its deadline ends its connection
// with one log line naming the peer and how much was sent.
//
// Threads: start, close and the destructor on the engine's starting and
// stopping thread; finish on any thread (a worker).
#pragma once

#include "service/net/ConnectionCount.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>

class AnswerFinisher {
public:
    typedef std::chrono::steady_clock Clock;

    // count: the service's count of held connections; an answer being
    // finished holds a slot in it until it ends. Outlives the finisher.
    explicit AnswerFinisher(ConnectionCount& count);
    // Ends the loop and closes what is still being written.
    ~AnswerFinisher();
    AnswerFinisher(const AnswerFinisher&) = delete;
    AnswerFinisher& operator=(const AnswerFinisher&) = delete;

    // Starts the loop's thread; false when it cannot be made.
    bool start();
    // Whether finish takes answers: started and not closed.
    bool running() const { return m_running.load(); }
    // Takes over a non-blocking socket whose answer has `rest` still to go
    // after `sent` bytes; it is closed once the rest is written or at
    // `deadline`. peer names it in the log line.
    void finish(int socket, std::string rest, size_t sent, std::string peer,
                Clock::time_point deadline);
    // No answer is taken from now on; those being written get until `until`
    // at the latest. Returns once they have ended, then ends the loop.
    void close(Clock::time_point until);

private:
    struct Answer;
    typedef std::shared_ptr<Answer> AnswerPtr;

    void keep(const AnswerPtr& answer);
    void writeSome(const AnswerPtr& answer);
    void end(const AnswerPtr& answer, bool delivered);
    void endIfClosed();

    ConnectionCount& m_count;
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    boost::thread m_thread;
    std::atomic<bool> m_running{false};
    // The loop's own.
    std::list<AnswerPtr> m_answers;
    bool m_closing = false;
};
