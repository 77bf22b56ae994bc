// The request server: listening socket, the connection gatherers, the worker
// pool and the ready queue between them.
//
// Owns the listening context, the gatherers, the ready queue and the workers.
// Threads: onInit, Run (which blocks on the accept thread until Stop), Stop
// and onUninit are called by the launcher. The workers take turns at running
// the gatherers' loops: each loop's turn circulates through the ready queue
// (lock-free), and a worker runs the loop until a request is complete, passes
// the turn on and serves that request itself. Each worker serves one request
// at a time with contexts it keeps for itself.
// giveBack, stopAllowed and dispatch are called by sessions on their worker;
// requestStop from a worker starts the stop on m_stopper (m_stopLock).
#pragma once

#include "service/ConnectionGatherer.h"
#include "service/SessionHost.h"

#include "mylib/ThreadPool.h"
#include "mylib/myLauncher.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

struct soap;
class GatheredRequest;
class ReadyQueue;

class IOEngine : public mylib::IService, public SessionHost {
public:
    IOEngine();
    ~IOEngine();
    IOEngine(const IOEngine&) = delete;
    IOEngine& operator=(const IOEngine&) = delete;

    int onInit() override;
    bool Run() override;
    int Stop() override;
    int onUninit() override;

    // Connections the service holds: being gathered, waiting for a worker or
    // being served.
    size_t clientCount();
    // Body of the accept thread: waits until Stop.
    void Accept();
    // Body of each worker: takes work from the ready queue, oldest first (a
    // request to serve or a turn at a loop), until Stop.
    void RWThread();

    // A client's stop request: carried out on a thread of its own, so that no
    // worker ever has to join itself.
    void requestStop() override;
    // Waits until a stop started by requestStop has finished.
    void waitStopRequest();
    // Whether a stop request from this connection's peer is honoured.
    bool stopAllowed(const struct soap* connection) const override;
    // A finished connection's context: kept by the worker for its next
    // connection, or freed. On the worker that served it.
    void giveBack(struct soap* connection) override;
    int dispatch(value request, value* result) override;

    boost::thread acceptThread;
    boost::shared_ptr<mylib::ThreadPool> workers;
    struct soap* listener;
    std::atomic<bool> stopped;

private:
    // Options every accepted socket inherits, set once on the listening socket.
    void prepareListener();
    // Serves one gathered connection on the calling worker.
    void serve(std::unique_ptr<GatheredRequest> request);
    // A context for a connection: the worker's spare one or a fresh copy of the listener.
    struct soap* takeContext();
    // Frees the listening context, which closes the listening socket.
    void freeListener();
    // Closes what the gatherer and the queue still hold.
    void dropConnections();

    // One turn at a gatherer's loop, on the calling worker: runs it until a
    // request is complete, passes the turn on and serves that request.
    void gather(ConnectionGatherer& gatherer);

    ConnectionGatherer::Tally m_tally;
    // Created by onInit with room for every connection the cap allows.
    std::unique_ptr<ReadyQueue> m_ready;
    // Created by onInit; each is run by one worker at a time, the one holding its turn.
    std::vector<std::unique_ptr<ConnectionGatherer>> m_gatherers;
    // The accept thread waits on m_stopWake until `stopped` (set under m_acceptLock).
    boost::mutex m_acceptLock;
    boost::condition_variable m_stopWake;
    size_t (*m_socketRecv)(struct soap*, char*, size_t);

    boost::mutex m_stopLock;
    boost::thread m_stopper;  // guarded by m_stopLock

    // [Base] remote_stop; written by onInit before any worker runs.
    bool m_remoteStop;
};
