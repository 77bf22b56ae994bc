/*
 * Writes the unsent remainder of answers on a single loop thread. finish posts each one to that
 * loop, keep lists it and arms its deadline, and writeSome sends until the socket is full, then
 * waits and resumes. Success, a failed send and the deadline all lead to end, which must run only
 * once for an answer. The list and m_closing are used on the loop without a lock; the destructor
 * touches the list only after joining the thread.
 */
#include "service/net/AnswerFinisher.h"

#include "mylib/myFormat.h"
#include "mylib/myLogManager.h"
#include "mylib/port.h"

#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/socket.h>

#include <cerrno>

// One answer being written. Handlers hold it by shared pointer; `done` tells
// one that runs late that the connection has ended.
struct AnswerFinisher::Answer {
    Answer(boost::asio::io_context& io, int fd, ConnectionCount::Slot s)
        : slot(std::move(s)), socket(io, fd), timer(io) {}
    ConnectionCount::Slot slot;                    // given back once it ends
    boost::asio::posix::stream_descriptor socket;  // owned: closed with it
    boost::asio::steady_timer timer;
    std::string rest;
    size_t offset = 0;  // of rest, written
    size_t sent = 0;    // before rest
    std::string peer;
    Clock::time_point deadline;
    std::list<AnswerPtr>::iterator place;
    bool done = false;
};

AnswerFinisher::AnswerFinisher(ConnectionCount& count)
    : m_count(count), m_io(1), m_work(boost::asio::make_work_guard(m_io)) {}

AnswerFinisher::~AnswerFinisher() {
    m_running.store(false);
    m_io.stop();
    if (m_thread.joinable()) {
        m_thread.join();
    }
    // What is left is closed, and no longer counted, with its handlers and the list.
    m_answers.clear();
}

bool AnswerFinisher::start() {
    try {
        m_thread = boost::thread([this] {
            for (;;) {
                try {
                    // An exception from a handler does not stop the loop, so run can be called
                    // again; it returns normally only after a stop, since m_work keeps an idle
                    // loop alive.
                    m_io.run();
                    return;
                } catch (...) {
                    g_Log.Log(LLError, "", "answer finisher exception...");
                }
            }
        });
    } catch (const std::exception&) {
        return false;
    }
    m_running.store(true);
    return true;
}

void AnswerFinisher::finish(int socket, std::string rest, size_t sent, std::string peer,
                            Clock::time_point deadline) {
    // The handler owns the connection until it runs: a loop that ends first
    // closes it with the handler.
    struct Given {
        Given(ConnectionCount::Slot s, int fd) : slot(std::move(s)), fd(fd) {}
        ~Given() { mylib::port::closeDescriptor(fd); }
        ConnectionCount::Slot slot;
        int fd;
        std::string rest;
        size_t sent = 0;
        std::string peer;
        Clock::time_point deadline;
    };
    // Counted here, on the caller's thread, so the connection is covered while the handler still
    // waits in the queue.
    auto given = std::make_shared<Given>(m_count.hold(), socket);
    given->rest = std::move(rest);
    given->sent = sent;
    given->peer = std::move(peer);
    given->deadline = deadline;
    boost::asio::post(m_io, [this, given] {
        AnswerPtr answer = std::make_shared<Answer>(m_io, given->fd, std::move(given->slot));
        // The descriptor now belongs to the Answer; left set, ~Given would close it during the
        // write.
        given->fd = -1;
        answer->rest = std::move(given->rest);
        answer->sent = given->sent;
        answer->peer = std::move(given->peer);
        answer->deadline = given->deadline;
        keep(answer);
    });
}

void AnswerFinisher::keep(const AnswerPtr& answer) {
    answer->place = m_answers.insert(m_answers.end(), answer);
    // Armed before the first write, because writeSome may end the answer at once and end must find
    // the timer to cancel.
    answer->timer.expires_at(answer->deadline);
    answer->timer.async_wait([this, answer](const boost::system::error_code& ec) {
        // A cancelled wait arrives with ec set, but one already queued when end ran does not; done
        // keeps it from erasing place twice.
        if (!ec && !answer->done) {
            end(answer, false);
        }
    });
    writeSome(answer);
}

void AnswerFinisher::writeSome(const AnswerPtr& answer) {
    const int fd = answer->socket.native_handle();
    // With 1000 bytes in rest and 600 taken, offset is 600 and the next send covers the last 400;
    // an empty rest counts as delivered.
    while (answer->offset < answer->rest.size()) {
        const ssize_t n = mylib::port::sendSome(fd, answer->rest.data() + answer->offset,
                                                answer->rest.size() - answer->offset,
                                                mylib::port::sendNoSignalFlag());
        if (n > 0) {
            answer->offset += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            answer->socket.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                                      [this, answer](const boost::system::error_code& ec) {
                                          if (!answer->done && !ec) {
                                              writeSome(answer);
                                          }
                                      });
            return;
        }
        // The peer is gone: nothing more can be delivered.
        end(answer, false);
        return;
    }
    end(answer, true);
}

void AnswerFinisher::end(const AnswerPtr& answer, bool delivered) {
    answer->done = true;
    answer->timer.cancel();
    // release cancels a pending write wait and hands back the descriptor, so that it can be shut
    // down or set to reset before it is closed.
    const int fd = answer->socket.release();
    if (delivered) {
        ::shutdown(fd, SHUT_WR);
    } else {
        // Reset: what the system still holds of the answer is not sent either.
        const struct linger reset = {1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
        // With sent 200, offset 600 and 1000 bytes in rest, the line says 800 of 1200.
        g_Log.Log(LLError, "",
                  mylib::format(
                      "Answer to peer(%s) not delivered in time: %d of %d bytes sent, "
                      "connection closed",
                      answer->peer, static_cast<unsigned long long>(answer->sent + answer->offset),
                      static_cast<unsigned long long>(answer->sent + answer->rest.size())));
    }
    mylib::port::closeDescriptor(fd);
    m_answers.erase(answer->place);
    // Given back now, as cancelled handlers may still hold the Answer for a while.
    answer->slot = ConnectionCount::Slot();
    endIfClosed();
}

void AnswerFinisher::close(Clock::time_point until) {
    // Without a started thread, or on a second call, there is nothing to wait for.
    if (!m_thread.joinable()) {
        return;
    }
    m_running.store(false);
    boost::asio::post(m_io, [this, until] {
        m_closing = true;
        for (const AnswerPtr& answer : m_answers) {
            if (answer->deadline > until) {
                answer->deadline = until;
                // Moving the expiry cancels the wait set by keep, so a new one is needed.
                answer->timer.expires_at(until);
                answer->timer.async_wait([this, answer](const boost::system::error_code& ec) {
                    if (!ec && !answer->done) {
                        end(answer, false);
                    }
                });
            }
        }
        // With nothing being written no end will follow, so the loop is stopped from here.
        endIfClosed();
    });
    m_thread.join();
}

void AnswerFinisher::endIfClosed() {
    if (m_closing && m_answers.empty()) {
        m_io.stop();
    }
}
