#include "service/session/CallRegistry.h"

#include "mylib/MutexLock.h"
#include "mylib/myLogManager.h"

#include <algorithm>

namespace {

// The calling thread's innermost call. Plain pointer: read without cost, and
// still valid while an exit handler runs on the thread (see ExitTrap).
thread_local CallRegistry::Scope* t_current = nullptr;

// Told of every plug-in a call enters, once set (see observePlugins).
std::atomic<void (*)(const char*)> s_observer{nullptr};

}  // namespace

CallRegistry::Scope::Scope(CallRegistry& registry, std::string_view funcname,
                           std::string_view taskid, std::string_view peer)
    : m_registry(registry),
      m_text(m_inline),
      m_funcnameLength(funcname.size()),
      m_taskidLength(taskid.size()),
      m_peerLength(peer.size()),
      m_started(Clock::now()),
      m_outer(t_current) {
    const size_t length = funcname.size() + taskid.size() + peer.size();
    char* text = m_inline;
    if (length > kInlineText) {
        m_longText.reset(new char[length]);
        text = m_longText.get();
        m_text = text;
    }
    funcname.copy(text, funcname.size());
    taskid.copy(text + funcname.size(), taskid.size());
    peer.copy(text + funcname.size() + taskid.size(), peer.size());
    m_registry.add(this);
    t_current = this;
}

CallRegistry::Scope::~Scope() {
    t_current = m_outer;
    m_registry.remove(this);
}

void CallRegistry::enterPlugin(const char* library) {
    if (t_current != nullptr) {
        t_current->m_plugin.store(library);
    }
    void (*const observer)(const char*) = s_observer.load();
    if (observer != nullptr && library != nullptr) {
        observer(library);
    }
}

void CallRegistry::enterPlugin(const Scope* call, const char* library) {
    call->m_plugin.store(library);
}

void CallRegistry::observePlugins(void (*observer)(const char* library)) {
    s_observer.store(observer);
}

const CallRegistry::Scope* CallRegistry::current() {
    return t_current;
}

size_t CallRegistry::stripeOfThisThread() {
    // Only a hint of where this thread's calls go, any stripe would be right:
    // a thread keeps the one the first registry it called through dealt it.
    thread_local const size_t t_stripe = m_nextStripe.fetch_add(1) % kStripes;
    return t_stripe;
}

void CallRegistry::add(Scope* scope) {
    scope->m_stripe = stripeOfThisThread();
    Stripe& stripe = m_stripes[scope->m_stripe];
    {
        mylib::MutexLock lock(stripe.lock);
        scope->m_prev = stripe.last;
        if (stripe.last != nullptr) {
            stripe.last->m_next = scope;
        } else {
            stripe.first = scope;
        }
        stripe.last = scope;
        ++stripe.count;
    }
}

void CallRegistry::remove(Scope* scope) {
    Stripe& stripe = m_stripes[scope->m_stripe];
    {
        mylib::MutexLock lock(stripe.lock);
        (scope->m_prev != nullptr ? scope->m_prev->m_next : stripe.first) = scope->m_next;
        (scope->m_next != nullptr ? scope->m_next->m_prev : stripe.last) = scope->m_prev;
        --stripe.count;
    }
    // A waiter counts itself before it looks at the stripes, and this call
    // looks at the waiters after it has left its stripe: one of the two sees
    // the other. The waiter finds out itself whether this was the last call.
    if (m_idleWaiters.load() > 0) {
        mylib::MutexLock lock(m_idleLock);
        m_idle.notifyAll();
    }
}

CallRegistry::Call CallRegistry::snapshot(const Scope& scope) {
    Call call;
    const char* plugin = scope.plugin();
    call.plugin = plugin != nullptr ? plugin : "";
    call.funcname = scope.funcname();
    call.taskid = scope.taskid();
    call.peer = scope.peer();
    call.started = scope.m_started;
    return call;
}

std::vector<CallRegistry::Call> CallRegistry::running() const {
    std::vector<Call> calls;
    for (const Stripe& stripe : m_stripes) {
        mylib::MutexLock lock(stripe.lock);
        // A scope in the list is alive, and so is the plug-in path it names:
        // the call holds the plug-ins, which cannot be unloaded meanwhile.
        for (const Scope* scope = stripe.first; scope != nullptr; scope = scope->m_next) {
            calls.push_back(snapshot(*scope));
        }
    }
    std::stable_sort(calls.begin(), calls.end(),
                     [](const Call& a, const Call& b) { return a.started < b.started; });
    return calls;
}

size_t CallRegistry::count() const {
    size_t calls = 0;
    for (const Stripe& stripe : m_stripes) {
        mylib::MutexLock lock(stripe.lock);
        calls += stripe.count;
    }
    return calls;
}

bool CallRegistry::waitIdle(Clock::time_point until) {
    mylib::MutexLock lock(m_idleLock);
    m_idleWaiters.fetch_add(1);
    while (count() != 0 && Clock::now() < until) {
        m_idle.waitUntil(m_idleLock, until);
    }
    m_idleWaiters.fetch_sub(1);
    return count() == 0;
}

void CallRegistry::warnSlow(Clock::time_point now) {
    const int seconds = m_slowSeconds.load();
    if (seconds <= 0) {
        return;
    }
    const Clock::time_point since = now - std::chrono::seconds(seconds);
    std::vector<Call> slow;
    for (Stripe& stripe : m_stripes) {
        mylib::MutexLock lock(stripe.lock);
        // Oldest first: the first one that is not slow ends the stripe's walk.
        for (Scope* scope = stripe.first; scope != nullptr && scope->m_started <= since;
             scope = scope->m_next) {
            if (!scope->m_warned) {
                scope->m_warned = true;
                slow.push_back(snapshot(*scope));
            }
        }
    }
    std::stable_sort(slow.begin(), slow.end(),
                     [](const Call& a, const Call& b) { return a.started < b.started; });
    for (const Call& call : slow) {
        g_Log.Log(LLWarnings, "", "Slow plug-in call: " + describe(call, now));
    }
}

std::string CallRegistry::describe(const Call& call, Clock::time_point now) {
    const long long age =
        std::chrono::duration_cast<std::chrono::seconds>(now - call.started).count();
    // Put together piece by piece: the texts come from clients and plug-ins,
    // and no specifier in them may take another's place.
    return "plug-in(" + call.plugin + ") funcname(" + call.funcname + ") taskid(" + call.taskid +
           ") peer(" + call.peer + ") running for " + std::to_string(age) + " s";
}
