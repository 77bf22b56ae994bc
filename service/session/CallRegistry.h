// The plug-in calls running now: one entry per request or console line being
// dispatched, with its plug-in, funcname, taskid, peer and start, for the
// slow-call warnings ([Base] slow_call_seconds), the console's list and a
// stop that has to give up on calls that do not end.
//
// A Scope registers the calling thread's call for as long as it lives; the
// plug-in manager names the plug-in it is in through enterPlugin. Threads:
// scopes and enterPlugin on the calling thread; everything else on any
// thread. The list is kept in a few stripes, each under its own lock, so that
// calls starting and ending at once on different threads rarely wait for each
// other; a call pays for its stripe's lock twice, and for no string: a scope
// keeps its texts in a buffer of its own, and only running and warnSlow make
// strings of them.
#pragma once

#include "mylib/ConditionVariable.h"
#include "mylib/LockAnnotations.h"
#include "mylib/Mutex.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CallRegistry {
public:
    typedef std::chrono::steady_clock Clock;

    // What is known of one running call.
    struct Call {
        std::string plugin;  // the library path of the plug-in it is in, or empty
        std::string funcname;
        std::string taskid;
        std::string peer;  // "IP:PORT", or "console"
        Clock::time_point started;
    };

    class Scope;

    CallRegistry() = default;
    CallRegistry(const CallRegistry&) = delete;
    CallRegistry& operator=(const CallRegistry&) = delete;

    // The calling thread's call: the plug-in it is in from now on (a path
    // that stays valid until the call leaves it, or null between plug-ins).
    static void enterPlugin(const char* library);
    // The plug-in a call served elsewhere is in from now on (library as
    // above), set by the thread that learns it: for a call handed to the
    // plug-in host, its caller, as the host's answer stream names the plug-in.
    // The call must be running.
    static void enterPlugin(const Scope* call, const char* library);
    // observer is told, on the calling thread, of every plug-in that thread's
    // calls enter (enterPlugin with a library): how a plug-in host names the
    // plug-in of each call to the service. Set once, before any call.
    static void observePlugins(void (*observer)(const char* library));
    // The calling thread's call, or null outside one. The pointer is valid
    // while that call runs; read it on the calling thread only.
    static const Scope* current();

    // The calls running now, oldest first.
    std::vector<Call> running() const;
    size_t count() const;
    // Waits until no call runs or `until` passes; true when none runs.
    bool waitIdle(Clock::time_point until) EXCLUDES(m_idleLock);

    // Calls running longer than `seconds` (0: none) get one warning each.
    void setSlowSeconds(int seconds) { m_slowSeconds.store(seconds); }
    // Logs the warning of every call that has become slow by `now`.
    void warnSlow(Clock::time_point now);

    // "plug-in(P) funcname(F) taskid(T) peer(IP:PORT) running for N s" of a
    // call at `now`: how the service's lines name a call.
    static std::string describe(const Call& call, Clock::time_point now);

private:
    static const size_t kStripes = 8;
    // The calls of the threads dealt to it, oldest first.
    struct alignas(64) Stripe {
        mutable mylib::Mutex lock;
        Scope* first GUARDED_BY(lock) = nullptr;
        Scope* last GUARDED_BY(lock) = nullptr;
        size_t count GUARDED_BY(lock) = 0;
    };

    void add(Scope* scope);
    void remove(Scope* scope) EXCLUDES(m_idleLock);
    // The stripe of the calling thread: threads are dealt round-robin over
    // the stripes at their first call.
    size_t stripeOfThisThread();
    static Call snapshot(const Scope& scope);

    Stripe m_stripes[kStripes];
    std::atomic<unsigned> m_nextStripe{0};
    // The threads in waitIdle.
    std::atomic<size_t> m_idleWaiters{0};
    mylib::Mutex m_idleLock;
    mylib::ConditionVariable m_idle;
    std::atomic<int> m_slowSeconds{0};
};

// One call, registered from construction to destruction on the calling thread.
class CallRegistry::Scope {
public:
    // The texts are copied: they need not outlive the constructor.
    Scope(CallRegistry& registry, std::string_view funcname, std::string_view taskid,
          std::string_view peer);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

    std::string_view funcname() const { return std::string_view(m_text, m_funcnameLength); }
    std::string_view taskid() const {
        return std::string_view(m_text + m_funcnameLength, m_taskidLength);
    }
    std::string_view peer() const {
        return std::string_view(m_text + m_funcnameLength + m_taskidLength, m_peerLength);
    }
    // The plug-in's library path, or null between plug-ins.
    const char* plugin() const { return m_plugin.load(); }
    Clock::time_point started() const { return m_started; }

private:
    friend class CallRegistry;
    // Room for the texts of a usual call (a funcname, a taskid and an IPv6
    // peer with its port); longer ones take a heap block.
    static constexpr size_t kInlineText = 112;

    CallRegistry& m_registry;
    // funcname, taskid and peer back to back, in m_inline or m_longText.
    char m_inline[kInlineText];
    std::unique_ptr<char[]> m_longText;
    const char* m_text;
    size_t m_funcnameLength;
    size_t m_taskidLength;
    size_t m_peerLength;
    const Clock::time_point m_started;
    // Set by the calling thread, or by the thread serving it elsewhere.
    mutable std::atomic<const char*> m_plugin{nullptr};
    Scope* m_outer;  // the thread's call this one runs inside, if any
    // The registry's stripe and its list, under the stripe's lock.
    size_t m_stripe = 0;
    Scope* m_prev = nullptr;
    Scope* m_next = nullptr;
    bool m_warned = false;
};
