// The service's side of the plug-in host process: starts the host (this
// program with the host's argument vector), hands it the calls, reads its
// answers, log lines and output, and supervises it. A host that ends costs only
// the calls it was running (-7012); the next is started at once, or after a
// doubling delay once hosts keep ending, while the service keeps answering.
//
// One supervising thread owns the host process, its channel and its output
// pipes, and is the only one to read, signal or reap it. Callers (the workers,
// the console) send their call themselves and sleep on their own condition
// until the supervisor hands them the answer. Calls in the host never
// outnumber its serving threads: callers are bounded by PluginHosting::callers.
//
// Locks: m_lock guards the host's state, the calls in flight and the requests
// to the supervisor; no lock is held while writing to or reading from the host.
#pragma once

#include "service/session/CallRegistry.h"
#include "service/session/PluginCalls.h"
#include "service/plugins/HostChannel.h"

#include "mylib/ConditionVariable.h"
#include "mylib/LockAnnotations.h"
#include "mylib/Mutex.h"

#include <qir/plugin.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class PluginHostProcess {
public:
    PluginHostProcess() = default;
    ~PluginHostProcess();
    PluginHostProcess(const PluginHostProcess&) = delete;
    PluginHostProcess& operator=(const PluginHostProcess&) = delete;

    // Starts the supervisor, which starts the host; returns once the first
    // host has loaded the plug-ins and sent them "init", or has ended, or
    // hosting.waitSeconds have passed. On the starting thread, once.
    void start(const PluginHosting& hosting, const std::string& executable) EXCLUDES(m_lock);
    // A call in the host, as SDKManager::metaCall in this process: the code,
    // with the result's JSON text in *result (as raw data in its context), or
    // a plug-in's exception thrown on as std::runtime_error. -7012 when the
    // host ended while serving it, or none runs and none is being started
    // (a message without result does not wait for one); -7014 when it ran
    // longer than the call time-out (the host is then ended).
    int call(value msg, value* result) EXCLUDES(m_lock);
    // Sends "deinit" to the host and waits until it has ended (killed when it
    // takes longer than waitSeconds); ends the supervisor. On the stopping
    // thread, after the last request's call.
    void stop() EXCLUDES(m_lock);
    // A stop that gives up on the calls running in the host: the host is
    // killed without "deinit" and reaped, its callers get no answer (their
    // threads are abandoned with the process); ends the supervisor. On the
    // stopping thread, instead of stop.
    void abandon() EXCLUDES(m_lock);

    // The host's plug-in paths in load order, as its last start reported them.
    std::vector<std::string> modules() const EXCLUDES(m_lock);

private:
    enum class State {
        NotStarted,
        Starting,  // a host is being started (loading, "init")
        Ready,     // it serves calls
        Draining,  // it takes no more calls and is replaced once they are done
        Waiting,   // none runs: the delay before the next start
        Stopping,
        Stopped,
    };

    struct PendingCall {
        uint64_t generation = 0;
        bool done = false;
        int code = 0;
        std::string payload;
        std::string funcname;
        std::string taskid;
        // The caller's entry among the running calls, told which plug-in the
        // call is in; null when the caller registered none.
        const CallRegistry::Scope* scope = nullptr;
        mylib::ConditionVariable answered;
    };

    // How one host's life ended, as the supervisor learnt it.
    struct HostEnd {
        bool unloaded = false;   // it answered "deinit"
        std::string killReason;  // the service ended it, and why
    };

    void supervise();
    // Starts one host process; false (logged) when none could be started.
    bool launch() EXCLUDES(m_lock);
    // Serves the running host until it has ended; how it ended.
    HostEnd serveHost() EXCLUDES(m_lock);
    void handleFrame(HostChannel::Frame& frame) EXCLUDES(m_lock);
    // What the host writes besides the channel: its standard output and
    // error, and its crash trail (a finished log line).
    enum Stream { Out, Err, Trail, kStreams };
    // Logs what has arrived on one stream, line by line (all: until none is
    // left); closes it at its end.
    void drainOutput(Stream stream, bool all);
    // Reaps the ended host, fails its calls and logs how it ended; the delay
    // before the next start.
    std::chrono::seconds reap(const HostEnd& end) EXCLUDES(m_lock);
    // Wakes the supervisor (from any thread).
    void wake();
    // Asks the supervisor to end the host of this generation.
    void requestKill(uint64_t generation, const std::string& reason) REQUIRES(m_lock);
    void setState(State state) REQUIRES(m_lock);
    // The resident memory check after an answer.
    void checkMemory() EXCLUDES(m_lock);

    PluginHosting m_hosting;
    std::string m_executable;
    std::thread m_supervisor;
    // The supervisor's wake-up pipe: [0] read by it, [1] written by anyone.
    int m_wake[2] = {-1, -1};

    // The running host; the supervisor's alone, apart from m_channel, which
    // callers copy under m_lock to send their call.
    int m_pid = -1;
    int m_streams[kStreams] = {-1, -1, -1};
    std::string m_partial[kStreams];
    // "in metaCall of plug-in(<path>), funcname(<name>)" from the crash
    // trail of the running host, when it left one.
    std::string m_crashPlace;

    mutable mylib::Mutex m_lock;
    mylib::ConditionVariable m_stateChanged;
    State m_state GUARDED_BY(m_lock) = State::NotStarted;
    uint64_t m_generation GUARDED_BY(m_lock) = 0;
    uint64_t m_nextId GUARDED_BY(m_lock) = 0;
    std::shared_ptr<HostChannel> m_channel GUARDED_BY(m_lock);
    std::unordered_map<uint64_t, PendingCall*> m_calls GUARDED_BY(m_lock);
    std::vector<std::string> m_modules GUARDED_BY(m_lock);
    // Every plug-in path a host has named, kept for the process's life so that
    // the running calls may point at them (as few as the plug-in files).
    std::set<std::string> m_pluginPaths GUARDED_BY(m_lock);
    // The first loaded plug-in's entry in m_pluginPaths (null: none), where a
    // call is until the host names another.
    const char* m_firstPlugin GUARDED_BY(m_lock) = nullptr;
    // The stop gave up on the host's calls: they are left unanswered.
    bool m_abandoned GUARDED_BY(m_lock) = false;
    bool m_stopRequested GUARDED_BY(m_lock) = false;
    uint64_t m_killGeneration GUARDED_BY(m_lock) = 0;
    std::string m_killReason GUARDED_BY(m_lock);
    // Ends of hosts within the last 10 s, and the next delay once they are 3.
    std::deque<std::chrono::steady_clock::time_point> m_recentEnds;
    std::chrono::seconds m_backoff{0};
    // When the running host reported itself ready.
    std::chrono::steady_clock::time_point m_readySince;
};
