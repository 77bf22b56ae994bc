// The request server: listening socket, the connection gatherers on the accept
// thread and its helpers, the worker pool and the queue of complete requests
// between them.
//
// Owns the listening context, the gatherers, the ready queue and the workers.
// Threads: onInit, Run (which blocks on the accept thread), Stop and onUninit
// are called by the launcher; each gatherer runs on a gathering thread of its
// own (the first on the accept thread) and hands complete requests to the
// ready queue, which is lock-free for them;
// each worker serves one request at a time with contexts it keeps for itself.
// giveBack, stopAllowed and dispatch are called by sessions on their worker;
// requestStop from a worker starts the stop on m_stopper (m_stopLock).
#pragma once

#include "service/net/ConnectionGatherer.h"
#include "service/engine/OriginPolicy.h"
#include "service/engine/SessionHost.h"

#include "mylib/ThreadPool.h"
#include "mylib/myLauncher.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct soap;
class GatheredRequest;
class PluginCalls;
class ReadyQueue;
namespace mylib {
class Config;
}
class WorkerPool;

class IOEngine : public mylib::IService, public SessionHost {
public:
    // plugins: loaded by onInit, dispatched to by every session, unloaded when
    // the engine stops. config: the INI file onInit points at QIRConfig.ini
    // and reads. stopService: stops the whole service (the launcher's stop),
    // called for a client's stop request on a thread of its own. All three
    // outlive the engine.
    IOEngine(PluginCalls& plugins, mylib::Config& config, std::function<void()> stopService);
    ~IOEngine();
    IOEngine(const IOEngine&) = delete;
    IOEngine& operator=(const IOEngine&) = delete;

    int onInit() override;
    bool Run() override;
    // Stops accepting at once and waits until what was taken in has been
    // served or ended (see stop_grace_seconds) and the workers have ended. On
    // the thread that asks for the stop, never a worker: a client's stop comes
    // through requestStop.
    int Stop() override;
    int onUninit() override;

    // Connections the service holds: being gathered, waiting for a worker or
    // being served.
    size_t clientCount();
    // Body of the accept thread: runs the connection gatherers until they have
    // drained after Stop, the first on this thread and each further one on a
    // thread of its own.
    void Accept();
    // Body of each worker: serves the connections it accepts itself and the
    // complete requests the gatherers queue, oldest first, until Stop has
    // closed the ready queue and it is empty.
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
    const OriginPolicy& originPolicy() const override { return m_originPolicy; }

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
    // Closes what the gatherers and the queue still hold.
    void dropConnections();

    // Runs one gatherer until it has drained, on the calling thread.
    void gather(ConnectionGatherer& gatherer);
    // Whether the grace of a stop has run out; any thread, once stopped is set.
    bool graceOver() const;

    PluginCalls& m_plugins;
    mylib::Config& m_config;
    const std::function<void()> m_stopService;

    ConnectionGatherer::Tally m_tally;
    // Created by onInit with room for every connection the cap allows.
    std::unique_ptr<ReadyQueue> m_ready;
    // Created by onInit before the gatherers, so that a connection wakes a
    // sleeping worker before any gatherer.
    std::unique_ptr<WorkerPool> m_pool;
    // Created by onInit; each runs on one gathering thread only.
    std::vector<std::unique_ptr<ConnectionGatherer>> m_gatherers;
    // Spreads the connections the workers hand on over the gatherers.
    std::atomic<size_t> m_nextAdopter{0};

    boost::mutex m_stopLock;
    boost::thread m_stopper;  // guarded by m_stopLock

    // [Base] remote_stop; written by onInit before any worker runs.
    bool m_remoteStop;
    // [Base] allowed_origins, allow_credentials and access_token; written by
    // onInit before any worker runs.
    OriginPolicy m_originPolicy;
    // [Base] stop_grace_seconds; written by onInit.
    int m_stopGraceSeconds = 5;
    // When the grace of the stop ends, on the steady clock; set by the first Stop.
    std::atomic<std::chrono::steady_clock::rep> m_graceEnd{0};

    // Run and Stop meet here: Stop waits until the gatherers that Run started
    // have handed on everything, before it closes the ready queue.
    boost::mutex m_runLock;
    boost::condition_variable m_gatheringEnded;
    bool m_gathering = false;      // Run has started the gatherers; guarded by m_runLock
    bool m_gatheringOver = false;  // and they have ended; guarded by m_runLock
};
