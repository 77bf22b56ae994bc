// Accepts connections and reads their requests without blocking, for all
// connections at once, on one Boost.Asio event loop (epoll on Linux, kqueue on
// macOS). A connection is handed on only when its request is complete or its
// input has ended: the peer closed it, it failed, or its time-out passed. Runs
// on the thread that calls run or runForOne, one thread at a time (successive
// calls may come from different threads when the caller orders them); stop
// may be called from any thread. Several gatherers may share one listening
// socket and one Tally, each run by one thread at a time: whichever accepts a
// connection gathers it.
#pragma once

#include "service/GatheredRequest.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>

class ConnectionGatherer {
public:
    struct Settings {
        int listenSocket = -1;      // bound and listening; not owned
        size_t maxConnections = 0;  // connections held at most (gathered or served)
        unsigned long long maxBodyBytes = 0;
        int timeoutSeconds = 60;  // from acceptance to the complete request
    };
    // Receives each gathered connection that runForOne does not return, on
    // the thread running the loop.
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
    };

    ConnectionGatherer(const Settings& settings, Tally& tally, Deliver deliver);
    // Closes the connections still being gathered.
    ~ConnectionGatherer();
    ConnectionGatherer(const ConnectionGatherer&) = delete;
    ConnectionGatherer& operator=(const ConnectionGatherer&) = delete;

    // Runs the loop until stop. Exceptions of handlers reach the caller, who
    // may call run again.
    void run();
    // Runs the loop until a connection is handed on, and returns that one to
    // the caller instead of delivering it; the turn ends there, and whatever
    // else is due waits for the next turn. Null once stopped. Exceptions as
    // for run.
    std::unique_ptr<GatheredRequest> runForOne();
    void stop();

private:
    struct Pending;
    typedef std::shared_ptr<Pending> PendingPtr;
    // More: wait for the socket; Turn: more may be there, read again soon;
    // Done: the request is complete; Ended: the input ended.
    enum Progress { More, Turn, Done, Ended };

    void waitForListener();
    void acceptReady();
    void admit(int socket, const struct sockaddr_storage& peer, socklen_t peerLength);
    // Reads what the socket has, up to one turn.
    Progress pull(GatheredRequest& request, class RequestScanner& scanner);
    void waitForData(const PendingPtr& pending);
    void readMore(const PendingPtr& pending);
    void finish(const PendingPtr& pending);
    // A gathered connection for the runForOne caller, or else for Deliver.
    void handOn(std::unique_ptr<GatheredRequest> request);
    // Whether this turn of runForOne has its connection: handlers then stop
    // and leave the rest of their work queued for the next turn.
    bool turnTaken() const { return m_keep != nullptr && *m_keep; }
    void armTimeouts();
    void expire();
    // Counts a refused connection or an accept error; one log line a second
    // for all gatherers of the tally.
    void noteRefused();
    void noteAcceptError(int error);
    void scheduleReport();
    // Counts a connection as held unless the cap is reached.
    bool hold();
    void report();

    Settings m_settings;
    Tally& m_tally;
    Deliver m_deliver;
    // Where runForOne's caller wants the next connection; set only during it.
    std::unique_ptr<GatheredRequest>* m_keep = nullptr;
    boost::asio::io_context m_io;
    // Keeps run going while nothing is pending; only stop ends it.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    boost::asio::posix::stream_descriptor m_listener;
    boost::asio::steady_timer m_timeouts;
    boost::asio::steady_timer m_acceptPause;
    boost::asio::steady_timer m_reportTimer;
    bool m_timeoutsArmed = false;
    // Connections being gathered, oldest first: their deadlines come in this order.
    std::list<PendingPtr> m_pending;
    char m_scratch[64 * 1024];
};
