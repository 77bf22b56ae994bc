// The request server's life cycle: reads the configuration, binds the
// listening socket, loads the plug-ins, builds the Server (the workers, the
// gatherers and the queue between them) and the host its sessions are served
// with, starts the threads that run it and stops them. It serves nothing
// itself.
//
// Threads: onInit, Run (which blocks on the accept thread), Stop and onUninit
// are called by the launcher; the gatherers run on the accept thread and
// helpers of its own; each worker runs RWThread; clientCount and
// waitStopRequest on any thread.
#pragma once

#include "service/engine/PeriodicCheck.h"
#include "service/engine/Server.h"
#include "service/engine/ServiceHost.h"
#include "service/engine/ServiceOptions.h"
#include "service/engine/StopPolicy.h"
#include "service/net/ConnectionCount.h"

#include "mylib/Clock.h"
#include "mylib/ThreadPool.h"
#include "mylib/myLauncher.h"

#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct soap;
class AnswerFinisher;
class CallRegistry;
class Connection;
class PluginCalls;
namespace mylib {
class Config;
}

class IOEngine : public mylib::IService {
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

    // QIRConfig.ini in the working directory: the file onInit reads.
    static std::string configPath();

    int onInit() override;
    bool Run() override;
    // Stops accepting at once and waits until what was taken in has been
    // served or ended (see stop_grace_seconds) and the workers have ended. On
    // the thread that asks for the stop, never a worker: a client's stop comes
    // through the stop policy's thread.
    int Stop() override;
    int onUninit() override;

    // Connections the service holds: being gathered, waiting for a worker or
    // being served.
    size_t clientCount();
    // Body of the accept thread (see Server::gather).
    void Accept();
    // Body of each worker (see Server::work).
    void RWThread();
    // Waits until a stop that a client requested has finished.
    void waitStopRequest();

    // The plug-in calls running now (the console lists them).
    CallRegistry& calls() { return m_host.calls(); }
    // The connections the service holds, for a reader that may not lock (the
    // fatal-signal trail); clientCount reads the same.
    const std::atomic<size_t>& heldConnections() const { return m_count.value(); }
    // Whether the last stop gave up on plug-in calls that did not end in
    // time: their threads still run, the plug-ins stay loaded (no "deinit"),
    // and the process can only end without running its exit handlers.
    bool callsAbandoned() const { return m_abandoned.load(); }

private:
    // Options every accepted socket inherits, set once on the listening socket.
    void prepareListener(const ServiceOptions& options);
    // Builds the server; false (logged) on failure.
    bool buildServer(const ServiceOptions& options);
    // Frees the listening context, which closes the listening socket.
    void freeListener();
    // Closes what the server still holds.
    void dropConnections();
    // The periodic check: slow calls, and requests that waited too long.
    void check();
    // Answers a request that no worker took in time (fault -7013), on the
    // calling thread.
    void answerUnserved(std::unique_ptr<Connection> connection);
    // After a stop's wait for the calls ran out: logs each call still
    // running, answers what is still queued, and leaves the workers be.
    void abandonCalls();

    // What the grace, the connections' time-outs and the waits for a worker
    // are measured on.
    mylib::Clock& m_clock;
    // The members the launcher's interface is built on, as their names say.
    boost::thread m_acceptThread;
    boost::shared_ptr<mylib::ThreadPool> m_workers;
    struct soap* m_listener = nullptr;
    std::atomic<bool> m_stopped{true};

    PluginCalls& m_plugins;
    mylib::Config& m_config;
    StopPolicy m_stops;
    ServiceHost m_host;

    // Counts every connection the service holds; outlives what holds them.
    ConnectionCount m_count;
    // Made by onInit; ends after the workers (see Stop).
    std::unique_ptr<AnswerFinisher> m_finisher;
    PeriodicCheck m_checks;
    std::atomic<bool> m_abandoned{false};
    // Set by Stop: until when the calls still running then may run (on
    // m_clock); onUninit waits for those that no worker runs (the console's).
    mylib::Clock::TimePoint m_callsEnd{};
    // Created by onInit; kept until the next onInit or the engine's end, as
    // workers given up on at a stop may still run in it.
    std::unique_ptr<Server> m_server;
};
