// The service's side of the plug-in host process: starts the host (this
// program with the host's argument vector), hands it the calls, reads its
// log lines and output, and supervises it. A host that ends costs only the
// calls it was running (-7012); the next is started at once, or after a
// doubling delay once hosts keep ending, while the service keeps answering.
//
// One supervising thread owns the host process, its shared channel and its
// output pipes, and is the only one to signal or reap it. A call goes over a
// slot: a channel to one serving thread of the host, taken by one caller at a
// time and opened when a caller finds none free. The caller (a worker, the
// console) writes its call frame on its slot and reads its own answer there,
// so a call costs one write and one read on each side and no hand-off between
// threads. Calls in the host never outnumber its serving threads: callers are
// bounded by PluginHosting::callers, which bounds the slots.
//
// Locks: m_lock guards the host's state, the slots and the calls in flight;
// no lock is held while writing to or reading from the host.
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
        uint64_t id = 0;
        uint64_t generation = 0;
        size_t slot = 0;
        // The host's process, for the memory check after the answer.
        int pid = -1;
        // Its slot's channel ended before an answer came: the supervisor
        // answers it once it has reaped the host (done).
        bool ended = false;
        bool done = false;
        int code = 0;
        std::string funcname;
        std::string taskid;
        // The caller's entry among the running calls, told which plug-in the
        // call is in; null when the caller registered none.
        const CallRegistry::Scope* scope = nullptr;
    };

    // One serving thread's channel in the running host, and the call on it.
    struct Slot {
        std::shared_ptr<HostChannel> channel;
        PendingCall* call = nullptr;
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
    // Reads the call's frames on its slot until its answer; how the call ended
    // and, in frame, the answer.
    enum class Outcome { Answered, Ended, TimedOut };
    Outcome awaitAnswer(PendingCall& pending, HostChannel& slot, HostChannel::Frame& frame,
                        uint64_t& logMark) EXCLUDES(m_lock);
    // How many slots a host may have: one per thread that may call.
    size_t slotLimit() const;
    // Whether a caller may open one more slot in the running host: there is
    // room, and it has not failed to open one in this host.
    bool mayOpenSlot(uint64_t openFailed) const REQUIRES(m_lock);
    // Registers the call on its slot (pending.slot) in the running host.
    void takeSlot(PendingCall& pending) REQUIRES(m_lock);
    // Makes a new slot and hands the host its ends over the shared channel;
    // the service's end, or null (logged) when no pipe could be made.
    std::shared_ptr<HostChannel> openSlot(HostChannel& shared) EXCLUDES(m_lock);
    // Gives the slot of a call that has ended back (or, when it may still get
    // an answer, retires it); wakes whoever waits for a slot or for the host
    // to empty.
    void releaseSlot(const PendingCall& pending, bool reusable) REQUIRES(m_lock);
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
    // The resident memory check after an answer from the host pid.
    void checkMemory(int pid) EXCLUDES(m_lock);

    PluginHosting m_hosting;
    std::string m_executable;
    std::thread m_supervisor;
    // The supervisor's wake-up pipe: [0] read by it, [1] written by anyone.
    int m_wake[2] = {-1, -1};

    // The running host and its shared channel; the supervisor's alone.
    int m_pid = -1;
    std::shared_ptr<HostChannel> m_channel;
    int m_streams[kStreams] = {-1, -1, -1};
    std::string m_partial[kStreams];
    // "in metaCall of plug-in(<path>), funcname(<name>)" from the crash
    // trail of the running host, when it left one.
    std::string m_crashPlace;

    mutable mylib::Mutex m_lock;
    // The state changed, or a slot became free for a caller waiting for one.
    mylib::ConditionVariable m_stateChanged;
    State m_state GUARDED_BY(m_lock) = State::NotStarted;
    uint64_t m_generation GUARDED_BY(m_lock) = 0;
    uint64_t m_nextId GUARDED_BY(m_lock) = 0;
    // The running host's pid (the supervisor's m_pid, for the callers).
    int m_hostPid GUARDED_BY(m_lock) = -1;
    // The running host's shared channel, for callers that open a slot.
    std::shared_ptr<HostChannel> m_sharedChannel GUARDED_BY(m_lock);
    // The running host's slots, opened as callers need them, up to
    // slotLimit(); those that no call holds are in m_freeSlots, the last freed
    // on top (its serving thread ran last). A slot whose call gave up on its
    // answer is not free again in this host; m_opening slots are being opened.
    std::vector<Slot> m_slots GUARDED_BY(m_lock);
    std::vector<size_t> m_freeSlots GUARDED_BY(m_lock);
    size_t m_opening GUARDED_BY(m_lock) = 0;
    size_t m_running GUARDED_BY(m_lock) = 0;
    int m_slotWaiters GUARDED_BY(m_lock) = 0;
    // Frames of the running host that the supervisor has handled (its log
    // lines are in the log), for the callers whose answer came after lines;
    // m_framesGeneration is the host they count for (0: none any more).
    mylib::ConditionVariable m_framesHandled;
    uint64_t m_framesTaken GUARDED_BY(m_lock) = 0;
    uint64_t m_framesGeneration GUARDED_BY(m_lock) = 0;
    int m_frameWaiters GUARDED_BY(m_lock) = 0;
    // A call's slot ended: the reaping supervisor waits for every call of
    // the ended host to have learnt its fate.
    mylib::ConditionVariable m_callEnded;
    bool m_reaping GUARDED_BY(m_lock) = false;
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
    // When the running host reported itself ready, and whether it has.
    std::chrono::steady_clock::time_point m_readySince;
    bool m_hostReady = false;
};
