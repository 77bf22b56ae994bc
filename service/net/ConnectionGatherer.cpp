#include "service/net/ConnectionGatherer.h"

#include "service/net/RequestScanner.h"

#include "mylib/port.h"

#include <boost/asio/post.hpp>

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <chrono>

// One connection being gathered. Handlers hold it by shared pointer; `done`
// tells a handler that ran late that the connection has moved on.
struct ConnectionGatherer::Pending {
    Pending(boost::asio::io_context& io, std::unique_ptr<Connection> c, const RequestScanner& s)
        : socket(io, c->request().socket()), connection(std::move(c)), scanner(s) {}

    boost::asio::posix::stream_descriptor socket;  // the connection's socket, not owned
    std::unique_ptr<Connection> connection;
    RequestScanner scanner;
    // The connection's own node in m_pending, so that detach erases it without a search. List
    // iterators stay valid while other nodes come and go.
    std::list<PendingPtr>::iterator place;
    bool done = false;
};

ConnectionGatherer::ConnectionGatherer(const Settings& settings, Acceptor& acceptor,
                                       Deliver deliver)
    : m_settings(settings),
      m_acceptor(acceptor),
      m_deliver(std::move(deliver)),
      m_io(1),
      m_work(boost::asio::make_work_guard(m_io)),
      m_listener(m_io),
      m_timeouts(m_io, *settings.clock),
      m_acceptPause(m_io, *settings.clock),
      m_reportTimer(m_io, *settings.clock),
      m_reader(settings.readTurnBytes) {
    const int fd = mylib::port::exclusiveListenDescriptor(settings.listenSocket);
    if (fd >= 0) {
        // Shared with the listening context and the workers: the socket
        // itself becomes non-blocking.
        mylib::port::setNonBlocking(settings.listenSocket);
        m_listenFd = fd;
        if (!settings.listenWhenAsked) {
            startListening();
        }
    }
}

// The listener has to release the descriptor first, or its own destructor would close the same
// number a second time. Each connection left is closed and taken off the tally, as nobody will
// receive it.
ConnectionGatherer::~ConnectionGatherer() {
    stopListening();
    if (m_listenFd >= 0) {
        mylib::port::closeDescriptor(m_listenFd);
    }
    while (!m_pending.empty()) {
        drop(m_pending.front());
    }
}

void ConnectionGatherer::run() {
    m_loopThread.store(std::this_thread::get_id());
    m_io.run();
    // The loop has ended (a stop, or a drain with nothing left): the report
    // its timer would have written is written now, so connections refused or
    // accepts failed just before a stop are not left unsaid.
    m_reportTimer.cancel();
    m_acceptor.report();
}

void ConnectionGatherer::assertOnLoopThread() const {
#ifndef NDEBUG
    if (m_loopThread.load() != std::this_thread::get_id()) {
        std::fprintf(stderr, "ConnectionGatherer: a loop entry ran off the loop's thread\n");
        std::abort();
    }
#endif
}

void ConnectionGatherer::stop() {
    m_io.stop();
}

void ConnectionGatherer::drain(std::chrono::steady_clock::time_point deadline) {
    // Raised before the post, so that an acceptReady already queued ahead of beginDrain takes no
    // more connections.
    m_draining.store(true);
    boost::asio::post(m_io, [this, deadline] { beginDrain(deadline); });
}

void ConnectionGatherer::beginDrain(std::chrono::steady_clock::time_point deadline) {
    assertOnLoopThread();
    m_drainDeadline = deadline;
    stopListening();
    m_acceptPause.cancel();
    for (auto it = m_pending.begin(); it != m_pending.end();) {
        const PendingPtr pending = *it++;
        if (pending->connection->request().bytes.empty()) {
            drop(pending);
        } else {
            // The list stays ordered by deadline: each one only comes earlier.
            pending->connection->bringForward(deadline);
        }
    }
    armTimeouts();
    endIfDrained();
}

void ConnectionGatherer::drop(const PendingPtr& pending) {
    detach(pending).reset();  // closes the socket
}

void ConnectionGatherer::endIfDrained() {
    if (m_draining.load() && m_pending.empty()) {
        // The work guard keeps run going even when nothing is pending, so the loop has to be
        // stopped explicitly.
        m_io.stop();
    }
}

// A plain pointer that acceptReady reads on the loop without a lock, which is why it has to be set
// before run.
void ConnectionGatherer::setHelper(ConnectionGatherer& helper) {
    m_helper = &helper;
}

// The exchange lets one request through until the helper gives up listening and clears the flag;
// repeated asks in between post nothing.
void ConnectionGatherer::askToListen() {
    if (m_asked.exchange(true)) {
        return;
    }
    boost::asio::post(m_io, [this] { startListening(); });
}

void ConnectionGatherer::startListening() {
    // Assigning to a descriptor object that is already open is an error in Asio, so a second start
    // has to be ignored.
    if (m_listenFd < 0 || m_listener.is_open() || m_draining.load()) {
        return;
    }
    m_listener.assign(m_listenFd);
    waitForListener();
}

// Releases instead of closing: m_listenFd stays open for a later startListening. A wait still
// outstanding ends with an error, which its handler ignores.
void ConnectionGatherer::stopListening() {
    if (m_listener.is_open()) {
        m_listener.release();
    }
}

void ConnectionGatherer::waitForListener() {
    m_listener.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                          [this](const boost::system::error_code& ec) {
                              if (!ec) {
                                  listenerReady();
                              }
                          });
}

void ConnectionGatherer::listenerReady() {
    assertOnLoopThread();
    if (m_settings.acceptDelayMicroseconds <= 0 || m_draining.load()) {
        acceptReady();
        return;
    }
    // Off the loop meanwhile, so that further connections do not wake it.
    stopListening();
    acceptUnlessWorkersKeepUp(m_acceptor.workerAccepts());
}

void ConnectionGatherer::acceptUnlessWorkersKeepUp(size_t workerAccepts) {
    m_acceptPause.after(std::chrono::microseconds(m_settings.acceptDelayMicroseconds),
                        [this, workerAccepts] {
                            const size_t now = m_acceptor.workerAccepts();
                            if (now != workerAccepts) {
                                acceptUnlessWorkersKeepUp(now);
                                return;
                            }
                            // The workers took nothing: they are all busy. What waits is ours.
                            if (!m_draining.load() && m_listenFd >= 0 && !m_listener.is_open()) {
                                m_listener.assign(m_listenFd);
                            }
                            acceptReady();
                        });
}

void ConnectionGatherer::acceptReady() {
    assertOnLoopThread();
    if (m_draining.load()) {
        return;  // beginDrain follows and stops listening
    }
    int accepted = 0;
    for (int i = 0; i < m_settings.acceptBatch; ++i) {
        Acceptor::Accepted taken = m_acceptor.acceptOne(Acceptor::ByGatherer);
        typedef Acceptor::Accepted Accepted;
        if (taken.outcome == Accepted::Admitted || taken.outcome == Accepted::Refused) {
            if (++accepted == m_settings.helperBacklog && m_helper != nullptr) {
                m_helper->askToListen();
            }
            if (taken.outcome == Accepted::Admitted) {
                admit(std::move(taken.connection));
            }
            continue;
        }
        if (taken.outcome == Accepted::Empty) {
            if (accepted == 0 && m_settings.listenWhenAsked) {
                // Another gatherer took what came: not needed for now. Off
                // the loop, so that connections no longer wake it.
                stopListening();
                m_asked.store(false);
                return;
            }
            waitForListener();
            return;
        }
        if (taken.outcome == Accepted::Retry) {
            continue;
        }
        // The listener stays readable: pause instead of trying again at once.
        m_acceptPause.at(taken.resumeAt, [this] { waitForListener(); });
        return;
    }
    // A full batch may leave connections waiting; their arrival will not be
    // signalled again, so the next batch follows the reads now due.
    boost::asio::post(m_io, [this] { acceptReady(); });
}

void ConnectionGatherer::admit(std::unique_ptr<Connection> connection) {
    RequestScanner scanner(m_settings.maxBodyBytes, m_settings.callerCheck);
    // The request often is there already: read before waiting.
    const Progress first = m_reader.pull(connection->request(), scanner);
    if (first == RequestReader::Done || first == RequestReader::Ended) {
        m_deliver(std::move(connection));
        return;
    }
    keep(std::move(connection), scanner, first);
}

void ConnectionGatherer::adopt(std::unique_ptr<Connection> connection,
                               const RequestScanner& scanner) {
    // The handler owns the connection until it runs; a loop that ends first
    // closes it with the handler.
    auto given = std::make_shared<std::unique_ptr<Connection>>(std::move(connection));
    boost::asio::post(
        m_io, [this, given, scanner] { keep(std::move(*given), scanner, RequestReader::Turn); });
}

void ConnectionGatherer::keep(std::unique_ptr<Connection> connection, const RequestScanner& scanner,
                              Progress progress) {
    assertOnLoopThread();
    if (m_draining.load()) {
        // Taken over after a drain began: its grace is the drain's.
        connection->bringForward(m_drainDeadline);
    }
    const auto deadline = connection->deadline();
    PendingPtr pending = std::make_shared<Pending>(m_io, std::move(connection), scanner);
    // Oldest deadline first: an adopted connection may be older than the
    // last ones accepted here.
    auto place = m_pending.end();
    while (place != m_pending.begin() && (*std::prev(place))->connection->deadline() > deadline) {
        --place;
    }
    pending->place = m_pending.insert(place, pending);
    armTimeouts();
    if (progress == RequestReader::Turn) {
        readMore(pending);
    } else {
        waitForData(pending);
    }
}

// Each wait reports once, so readMore has to start the next. The handler's own pointer keeps the
// connection's state alive, and done is checked as well as the error because a wait may have
// succeeded and been queued just before detach.
void ConnectionGatherer::waitForData(const PendingPtr& pending) {
    pending->socket.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                               [this, pending](const boost::system::error_code& ec) {
                                   if (pending->done || ec) {
                                       return;
                                   }
                                   readMore(pending);
                               });
}

void ConnectionGatherer::readMore(const PendingPtr& pending) {
    assertOnLoopThread();
    switch (m_reader.pull(pending->connection->request(), pending->scanner)) {
        case RequestReader::More:
            waitForData(pending);
            break;
        case RequestReader::Turn:
            // More may be waiting, and its arrival will not be signalled
            // again: read on after the others have had their turn.
            boost::asio::post(m_io, [this, pending] {
                if (!pending->done) {
                    readMore(pending);
                }
            });
            break;
        default:
            finish(pending);
    }
}

std::unique_ptr<Connection> ConnectionGatherer::detach(const PendingPtr& given) {
    // Our own reference: the caller's may be the list's, which erase destroys.
    const PendingPtr pending = given;
    pending->done = true;
    pending->socket.release();
    m_pending.erase(pending->place);
    return std::move(pending->connection);
}

void ConnectionGatherer::finish(const PendingPtr& pending) {
    assertOnLoopThread();
    m_deliver(detach(pending));
    endIfDrained();
}

void ConnectionGatherer::armTimeouts() {
    if (m_pending.empty()) {
        return;
    }
    const auto due = m_pending.front()->connection->deadline();
    if (m_timeouts.armed() && m_timeouts.due() <= due) {
        return;
    }
    // A drain brings deadlines forward: the later one is replaced.
    m_timeouts.at(due, [this] { expire(); });
}

void ConnectionGatherer::expire() {
    assertOnLoopThread();
    const auto now = m_settings.clock->now();
    while (!m_pending.empty() && m_pending.front()->connection->deadline() <= now) {
        PendingPtr oldest = m_pending.front();
        GatheredRequest& request = oldest->connection->request();
        // What arrived in time is read; then the input ends, as at a time-out.
        if (m_reader.pull(request, oldest->scanner) != RequestReader::Done) {
            request.frame(oldest->scanner.begin(), std::string::npos);
            request.caller = oldest->scanner.caller();
        }
        request.endInput(0);
        finish(oldest);
    }
    armTimeouts();
}

void ConnectionGatherer::reportSoon() {
    boost::asio::post(m_io, [this] {
        m_reportTimer.after(std::chrono::seconds(1), [this] { m_acceptor.report(); });
    });
}
