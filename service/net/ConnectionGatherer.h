// Accepts connections and reads their requests without blocking, for all
// connections at once, on one Boost.Asio event loop (epoll on Linux, kqueue on
// macOS). A connection is handed on only when its request is complete or its
// input has ended: the peer closed it, it failed, or its time-out passed. Runs
// on the thread that calls run; stop may be called from any thread. Several
// gatherers may share one listening socket and one Acceptor, each on its own
// thread: whichever accepts a connection gathers it.
#pragma once

#include "service/net/Acceptor.h"
#include "service/net/Connection.h"
#include "service/net/ConnectionLimits.h"
#include "service/net/LoopTimer.h"
#include "service/net/RequestReader.h"
#include "service/net/RequestScanner.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <thread>

class ConnectionGatherer final : public Acceptor::Reporter {
public:
    struct Settings : ConnectionLimits {
        // Connections accepted per wake-up before reads get their turn, and
        // the number in one wake-up at which the helper is asked to listen:
        // they had piled up while this gatherer was busy.
        int acceptBatch = 0;
        int helperBacklog = 0;
        // With workers that accept themselves (see Acceptor::workerAccepts): how
        // long a waiting connection is left to them before this gatherer
        // takes it; 0 takes it at once.
        int acceptDelayMicroseconds = 0;
        // Listens only while asked by another gatherer (see setHelper).
        bool listenWhenAsked = false;
    };
    // Receives each gathered connection, on the loop's thread.
    typedef std::function<void(std::unique_ptr<Connection>)> Deliver;

    // acceptor: takes the connections off the listening socket (the
    // settings'), shared with the other gatherers and the workers; it
    // outlives the gatherer.
    ConnectionGatherer(const Settings& settings, Acceptor& acceptor, Deliver deliver);
    // Closes the connections still being gathered.
    ~ConnectionGatherer();
    ConnectionGatherer(const ConnectionGatherer&) = delete;
    ConnectionGatherer& operator=(const ConnectionGatherer&) = delete;

    // The gatherer asked to listen as well when this one finds connections
    // waiting for it; the helper then listens until it finds none. So one
    // gatherer serves the listening socket at low load, and others join as the
    // load grows instead of all waking for every connection. Call before run;
    // the helper must outlive this gatherer's loop.
    void setHelper(ConnectionGatherer& helper);

    // Runs the loop until stop, or until a drain has delivered everything,
    // then writes the acceptor's report still due. Exceptions of
    // handlers reach the caller, who may call run again.
    void run();
    // Ends the loop at once; what is being gathered stays until destruction.
    void stop();
    // The gathering part of a graceful stop; any thread, before or during run.
    // Stops accepting at once and closes the connections that have sent
    // nothing; every other one is delivered when its request is complete, or
    // with its input ended, as at its time-out, at `deadline` (on the
    // settings' clock) at the latest. run returns once nothing is left.
    void drain(std::chrono::steady_clock::time_point deadline);

    // Takes over a connection that another thread accepted but whose request
    // has not arrived in full, with the scanner that has read what did; its
    // time-out stays the connection's deadline. Any thread, before a drain
    // begins.
    void adopt(std::unique_ptr<Connection> connection, const RequestScanner& scanner);

    // The acceptor's report, written a second from now on this loop (see
    // Acceptor::Reporter). Any thread.
    void reportSoon() override;

private:
    // Debug builds stop at once when a loop entry runs on another thread than
    // the one in run: everything below but the any-thread calls is the loop's.
    void assertOnLoopThread() const;

    struct Pending;
    typedef std::shared_ptr<Pending> PendingPtr;
    typedef RequestReader::Progress Progress;

    void waitForListener();
    // The listening socket has a connection: taken at once, or after the
    // accept delay unless the workers have been taking connections meanwhile.
    void listenerReady();
    void acceptUnlessWorkersKeepUp(size_t workerAccepts);
    // Any thread: makes a gatherer that listens when asked listen.
    void askToListen();
    // The listening socket on this loop or off it; the loop's thread.
    void startListening();
    void stopListening();
    void acceptReady();
    void admit(std::unique_ptr<Connection> connection);
    // Starts gathering a connection whose request has begun to arrive.
    void keep(std::unique_ptr<Connection> connection, const RequestScanner& scanner,
              Progress progress);
    void waitForData(const PendingPtr& pending);
    void readMore(const PendingPtr& pending);
    void finish(const PendingPtr& pending);
    // Takes the connection off the loop.
    std::unique_ptr<Connection> detach(const PendingPtr& pending);
    // Keeps the time-out timer at the oldest connection's deadline.
    void armTimeouts();
    void expire();
    // On the loop's thread: the first steps of drain.
    void beginDrain(std::chrono::steady_clock::time_point deadline);
    // Closes a connection without a word: one that has sent nothing at a
    // drain, or any that is left when the gatherer goes.
    void drop(const PendingPtr& pending);
    // Ends the loop when a drain has nothing left to deliver.
    void endIfDrained();
    Settings m_settings;
    Acceptor& m_acceptor;
    Deliver m_deliver;
    boost::asio::io_context m_io;
    // Keeps run going while nothing is pending; only stop ends it.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    // Holds m_listenFd while this gatherer listens; a registered descriptor
    // wakes the loop for every connection that finds no worker waiting.
    boost::asio::posix::stream_descriptor m_listener;
    // On the settings' clock: the oldest connection's time-out, the pause
    // after an accept error or before taking what the workers leave, and the
    // acceptor's report.
    LoopTimer m_timeouts;
    LoopTimer m_acceptPause;
    LoopTimer m_reportTimer;
    // Set by drain, from any thread; from then on nothing is accepted.
    std::atomic<bool> m_draining{false};
    // The drain's deadline, once it has begun on the loop.
    std::chrono::steady_clock::time_point m_drainDeadline;
    ConnectionGatherer* m_helper = nullptr;
    // Readable when a connection waits on the listening socket; woken only
    // when no worker sleeps on the socket (see mylib::port::IdleWait).
    int m_listenFd = -1;
    // Set from asking until the helper stops listening; one request at a time.
    std::atomic<bool> m_asked{false};
    // Connections being gathered, oldest first: their deadlines come in this order.
    std::list<PendingPtr> m_pending;
    RequestReader m_reader;
    std::atomic<std::thread::id> m_loopThread{};  // set by run
};
