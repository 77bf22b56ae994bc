// The request server: listening socket, the connection gatherer on the accept
// thread, the worker pool and the queue of complete requests between them.
#pragma once

#include "SessionHost.h"

#include "mylib/ThreadPool.h"
#include "mylib/myLauncher.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

struct soap;
class ConnectionGatherer;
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
    // Body of the accept thread: runs the connection gatherer until Stop.
    void Accept();
    // Body of each worker: serves complete requests, oldest first, until Stop.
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

    std::atomic<size_t> m_held;
    // Created by onInit with room for every connection the cap allows.
    std::unique_ptr<ReadyQueue> m_ready;
    // Created by onInit; runs on the accept thread only.
    std::unique_ptr<ConnectionGatherer> m_gatherer;
    size_t (*m_socketRecv)(struct soap*, char*, size_t);

    boost::mutex m_stopLock;
    boost::thread m_stopper;  // guarded by m_stopLock

    bool m_remoteStop;
    unsigned long long m_maxBodyBytes;
    int m_maxJsonDepth;
    size_t m_maxConnections;
};

extern IOEngine g_IOEngine;
