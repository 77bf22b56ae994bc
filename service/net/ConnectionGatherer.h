// Accepts connections and reads their requests without blocking, for all
// connections at once, on one Boost.Asio event loop (epoll on Linux, kqueue on
// macOS). A connection is handed on only when its request is complete or its
// input has ended: the peer closed it, it failed, or its time-out passed. Runs
// on the thread that calls run; stop may be called from any thread. Several
// gatherers may share one listening socket and one Tally, each on its own
// thread: whichever accepts a connection gathers it.
#pragma once

#include "service/net/ConnectionLimits.h"
#include "service/net/GatheredRequest.h"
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

class ConnectionGatherer {
public:
    struct Settings : ConnectionLimits {
        // Connections accepted per wake-up before reads get their turn, and
        // the number in one wake-up at which the helper is asked to listen:
        // they had piled up while this gatherer was busy.
        int acceptBatch = 0;
        int helperBacklog = 0;
        // With workers that accept themselves (see Tally::workerAccepts): how
        // long a waiting connection is left to them before this gatherer
        // takes it; 0 takes it at once.
        int acceptDelayMicroseconds = 0;
        // Listens only while asked by another gatherer (see setHelper).
        bool listenWhenAsked = false;
    };
    // Receives each gathered connection, on the loop's thread.
    typedef std::function<void(std::unique_ptr<GatheredRequest>)> Deliver;

    // What the gatherers of one listening socket count together, so that the
    // cap and the once-a-second report hold for all of them.
    struct Tally {
        // Connections the service holds: raised by a gatherer for each one it
        // accepts; whoever closes a delivered connection lowers it.
        std::atomic<size_t> held{0};
        std::atomic<size_t> refused{0};
        std::atomic<size_t> acceptErrors{0};
        std::atomic<int> lastAcceptError{0};
        // Set while one gatherer's report timer runs.
        std::atomic<bool> reportArmed{false};
        // Connections the workers accepted themselves: while it grows, the
        // workers keep up with the listening socket and the gatherers leave
        // it to them.
        std::atomic<size_t> workerAccepts{0};

        // Counts a connection as held unless `cap` are held already. Any thread.
        bool tryHold(size_t cap);
    };

    ConnectionGatherer(const Settings& settings, Tally& tally, Deliver deliver);
    // Closes the connections still being gathered.
    ~ConnectionGatherer();
    ConnectionGatherer(const ConnectionGatherer&) = delete;
    ConnectionGatherer& operator=(const ConnectionGatherer&) = delete;

    // One connection taken off the listening socket under the cap, by a
    // gatherer or by a worker: both decide alike which accept errors pass and
    // which connections the cap refuses (closed at once; the caller notes it).
    struct Accepted {
        // Admitted: `request` holds it; Refused: closed at the cap; Empty:
        // nothing waits; Retry: try again at once (interrupted, or the peer
        // gave up); Failed: the socket stays readable but cannot accept (out
        // of descriptors or memory), `error` says why.
        enum Outcome { Admitted, Refused, Empty, Retry, Failed } outcome = Empty;
        int error = 0;
        std::unique_ptr<GatheredRequest> request;
    };
    static Accepted acceptOne(const ConnectionLimits& limits, Tally& tally);

    // The gatherer asked to listen as well when this one finds connections
    // waiting for it; the helper then listens until it finds none. So one
    // gatherer serves the listening socket at low load, and others join as the
    // load grows instead of all waking for every connection. Call before run;
    // the helper must outlive this gatherer's loop.
    void setHelper(ConnectionGatherer& helper);

    // Runs the loop until stop, or until a drain has delivered everything,
    // then writes the report still due (see noteRefused). Exceptions of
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

    // Takes over a connection that another thread accepted (and holds in the
    // tally) but whose request has not arrived in full; its time-out runs from
    // `deadline` as set at its acceptance. Any thread, before a drain begins.
    void adopt(std::unique_ptr<GatheredRequest> request, const RequestScanner& scanner,
               std::chrono::steady_clock::time_point deadline);
    // Counts a connection refused at the cap, or an accept error, for the
    // once-a-second report of all gatherers of the tally. Any thread.
    void noteRefused();
    void noteAcceptError(int error);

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
    void admit(std::unique_ptr<GatheredRequest> request);
    // Starts gathering a connection whose request has begun to arrive.
    void keep(std::unique_ptr<GatheredRequest> request, const RequestScanner& scanner,
              std::chrono::steady_clock::time_point deadline, Progress progress);
    void waitForData(const PendingPtr& pending);
    void readMore(const PendingPtr& pending);
    void finish(const PendingPtr& pending);
    // Takes the connection off the loop; its request, socket included.
    std::unique_ptr<GatheredRequest> detach(const PendingPtr& pending);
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
    // One log line a second for all gatherers of the tally.
    void scheduleReport();
    void report();

    Settings m_settings;
    Tally& m_tally;
    Deliver m_deliver;
    boost::asio::io_context m_io;
    // Keeps run going while nothing is pending; only stop ends it.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    // Holds m_listenFd while this gatherer listens; a registered descriptor
    // wakes the loop for every connection that finds no worker waiting.
    boost::asio::posix::stream_descriptor m_listener;
    // On the settings' clock: the oldest connection's time-out, the pause
    // after an accept error or before taking what the workers leave, and the
    // once-a-second report.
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
    // Whether the tally's report timer is this gatherer's (set with
    // Tally::reportArmed, cleared when its report is written).
    std::atomic<bool> m_reportArmedHere{false};
    // Connections being gathered, oldest first: their deadlines come in this order.
    std::list<PendingPtr> m_pending;
    RequestReader m_reader;
    std::atomic<std::thread::id> m_loopThread{};  // set by run
};
