#include "service/net/ConnectionGatherer.h"

#include "service/net/RequestScanner.h"

#include "mylib/myFormat.h"
#include "mylib/myLogManager.h"
#include "mylib/port.h"

#include <boost/asio/post.hpp>

#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <cstring>

// One connection being gathered. Handlers hold it by shared pointer; `done`
// tells a handler that ran late that the connection has moved on.
struct ConnectionGatherer::Pending {
    Pending(boost::asio::io_context& io, std::unique_ptr<GatheredRequest> r,
            const RequestScanner& s, std::chrono::steady_clock::time_point d)
        : socket(io, r->socket()), request(std::move(r)), scanner(s), deadline(d) {}

    boost::asio::posix::stream_descriptor socket;  // the request's socket, not owned
    std::unique_ptr<GatheredRequest> request;
    RequestScanner scanner;
    std::chrono::steady_clock::time_point deadline;
    std::list<PendingPtr>::iterator place;
    bool done = false;
};

ConnectionGatherer::ConnectionGatherer(const Settings& settings, Tally& tally, Deliver deliver)
    : m_settings(settings),
      m_tally(tally),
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
    if (m_reportArmedHere.exchange(false)) {
        m_tally.reportArmed.store(false);
    }
    report();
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
        if (pending->request->bytes.empty()) {
            drop(pending);
        } else if (pending->deadline > deadline) {
            // The list stays ordered by deadline: each one only comes earlier.
            pending->deadline = deadline;
        }
    }
    armTimeouts();
    endIfDrained();
}

void ConnectionGatherer::drop(const PendingPtr& pending) {
    detach(pending).reset();  // closes the socket
    m_tally.held.fetch_sub(1);
}

void ConnectionGatherer::endIfDrained() {
    if (m_draining.load() && m_pending.empty()) {
        m_io.stop();
    }
}

void ConnectionGatherer::setHelper(ConnectionGatherer& helper) {
    m_helper = &helper;
}

void ConnectionGatherer::askToListen() {
    if (m_asked.exchange(true)) {
        return;
    }
    boost::asio::post(m_io, [this] { startListening(); });
}

void ConnectionGatherer::startListening() {
    if (m_listenFd < 0 || m_listener.is_open() || m_draining.load()) {
        return;
    }
    m_listener.assign(m_listenFd);
    waitForListener();
}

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
    acceptUnlessWorkersKeepUp(m_tally.workerAccepts.load());
}

void ConnectionGatherer::acceptUnlessWorkersKeepUp(size_t workerAccepts) {
    m_acceptPause.after(std::chrono::microseconds(m_settings.acceptDelayMicroseconds),
                        [this, workerAccepts] {
                            const size_t now = m_tally.workerAccepts.load();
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
        Accepted taken = acceptOne(m_settings, m_tally);
        if (taken.outcome == Accepted::Admitted || taken.outcome == Accepted::Refused) {
            if (++accepted == m_settings.helperBacklog && m_helper != nullptr) {
                m_helper->askToListen();
            }
            if (taken.outcome == Accepted::Refused) {
                noteRefused();
            } else {
                admit(std::move(taken.request));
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
        noteAcceptError(taken.error);
        m_acceptPause.after(std::chrono::milliseconds(m_settings.acceptPauseMilliseconds),
                            [this] { waitForListener(); });
        return;
    }
    // A full batch may leave connections waiting; their arrival will not be
    // signalled again, so the next batch follows the reads now due.
    boost::asio::post(m_io, [this] { acceptReady(); });
}

ConnectionGatherer::Accepted ConnectionGatherer::acceptOne(const ConnectionLimits& limits,
                                                           Tally& tally) {
    Accepted taken;
    struct sockaddr_storage peer;
    socklen_t length = sizeof(peer);
    const int fd = mylib::port::acceptNonBlocking(limits.listenSocket, &peer, &length);
    if (fd < 0) {
        taken.error = errno;
        if (taken.error == EAGAIN || taken.error == EWOULDBLOCK) {
            taken.outcome = Accepted::Empty;
        } else if (taken.error == EINTR || taken.error == ECONNABORTED) {
            taken.outcome = Accepted::Retry;
        } else {
            taken.outcome = Accepted::Failed;
        }
        return taken;
    }
    if (!tally.tryHold(limits.maxConnections)) {
        mylib::port::closeDescriptor(fd);
        taken.outcome = Accepted::Refused;
        return taken;
    }
    taken.outcome = Accepted::Admitted;
    taken.request.reset(new GatheredRequest(fd, peer, length));
    return taken;
}

void ConnectionGatherer::admit(std::unique_ptr<GatheredRequest> request) {
    RequestScanner scanner(m_settings.maxBodyBytes, m_settings.callerCheck);
    const auto deadline = m_settings.clock->now() + std::chrono::seconds(m_settings.timeoutSeconds);
    // The request often is there already: read before waiting.
    const Progress first = m_reader.pull(*request, scanner);
    if (first == RequestReader::Done || first == RequestReader::Ended) {
        m_deliver(std::move(request));
        return;
    }
    keep(std::move(request), scanner, deadline, first);
}

void ConnectionGatherer::adopt(std::unique_ptr<GatheredRequest> request,
                               const RequestScanner& scanner,
                               std::chrono::steady_clock::time_point deadline) {
    // The handler owns the request until it runs; a loop that ends first
    // closes it with the handler.
    auto given = std::make_shared<std::unique_ptr<GatheredRequest>>(std::move(request));
    boost::asio::post(m_io, [this, given, scanner, deadline] {
        keep(std::move(*given), scanner, deadline, RequestReader::Turn);
    });
}

void ConnectionGatherer::keep(std::unique_ptr<GatheredRequest> request,
                              const RequestScanner& scanner,
                              std::chrono::steady_clock::time_point deadline, Progress progress) {
    assertOnLoopThread();
    if (m_draining.load() && m_drainDeadline < deadline) {
        // Taken over after a drain began: its grace is the drain's.
        deadline = m_drainDeadline;
    }
    PendingPtr pending = std::make_shared<Pending>(m_io, std::move(request), scanner, deadline);
    // Oldest deadline first: an adopted connection may be older than the
    // last ones accepted here.
    auto place = m_pending.end();
    while (place != m_pending.begin() && (*std::prev(place))->deadline > deadline) {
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
    switch (m_reader.pull(*pending->request, pending->scanner)) {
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

std::unique_ptr<GatheredRequest> ConnectionGatherer::detach(const PendingPtr& given) {
    // Our own reference: the caller's may be the list's, which erase destroys.
    const PendingPtr pending = given;
    pending->done = true;
    pending->socket.release();
    m_pending.erase(pending->place);
    return std::move(pending->request);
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
    const auto due = m_pending.front()->deadline;
    if (m_timeouts.armed() && m_timeouts.due() <= due) {
        return;
    }
    // A drain brings deadlines forward: the later one is replaced.
    m_timeouts.at(due, [this] { expire(); });
}

void ConnectionGatherer::expire() {
    assertOnLoopThread();
    const auto now = m_settings.clock->now();
    while (!m_pending.empty() && m_pending.front()->deadline <= now) {
        PendingPtr oldest = m_pending.front();
        // What arrived in time is read; then the input ends, as at a time-out.
        if (m_reader.pull(*oldest->request, oldest->scanner) != RequestReader::Done) {
            oldest->request->frame(oldest->scanner.begin(), std::string::npos);
            oldest->request->caller = oldest->scanner.caller();
        }
        oldest->request->endInput(0);
        finish(oldest);
    }
    armTimeouts();
}

bool ConnectionGatherer::Tally::tryHold(size_t cap) {
    size_t now = held.load();
    do {
        if (now >= cap) {
            return false;
        }
    } while (!held.compare_exchange_weak(now, now + 1));
    return true;
}

void ConnectionGatherer::noteRefused() {
    m_tally.refused.fetch_add(1);
    scheduleReport();
}

void ConnectionGatherer::noteAcceptError(int error) {
    m_tally.lastAcceptError.store(error);
    m_tally.acceptErrors.fetch_add(1);
    scheduleReport();
}

void ConnectionGatherer::scheduleReport() {
    if (m_tally.reportArmed.exchange(true)) {
        return;  // this or another gatherer reports within the second
    }
    m_reportArmedHere.store(true);
    boost::asio::post(m_io, [this] {
        m_reportTimer.after(std::chrono::seconds(1), [this] {
            m_reportArmedHere.store(false);
            m_tally.reportArmed.store(false);
            report();
        });
    });
}

void ConnectionGatherer::report() {
    assertOnLoopThread();
    const size_t refused = m_tally.refused.exchange(0);
    if (refused > 0) {
        g_Log.Log(LLWarnings, "",
                  mylib::format("max_connections = %d reached: %d new connections closed",
                                static_cast<unsigned long long>(m_settings.maxConnections),
                                static_cast<unsigned long long>(refused)));
    }
    const size_t acceptErrors = m_tally.acceptErrors.exchange(0);
    if (acceptErrors > 0) {
        g_Log.Log(LLError, "",
                  mylib::format("accept failed %d times: %s",
                                static_cast<unsigned long long>(acceptErrors),
                                std::string(std::strerror(m_tally.lastAcceptError.load()))));
    }
}
