// The standard-output lock family of <qir/stdout_lock.h>. It lives in the SDK's
// shared library so that the service, mylib and every plug-in run the same
// code; a plug-in adopts the service's lock through the pointer handed over in
// the "init" message.
#include <qir/stdout_lock.h>

#include <time.h>

namespace mylib {

global_mutex_static_t g_stdoutmutexex = {0};
global_mutex_static_t* g_stdoutmutex = nullptr;

namespace {

void sleep50ms() {
    struct timespec ts = {0, 50 * 1000 * 1000};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace

// The word is the lock: the analysis sees its exchange as no acquisition.
QIR_NO_THREAD_SAFETY_ANALYSIS void global_mutex_static_lock(global_mutex_static_t* m) {
    while (__atomic_exchange_n(&m->word, 1u, __ATOMIC_ACQUIRE) != 0u) {
        sleep50ms();
    }
}

QIR_NO_THREAD_SAFETY_ANALYSIS void global_mutex_static_unlock(global_mutex_static_t* m) {
    __atomic_exchange_n(&m->word, 0u, __ATOMIC_RELEASE);
}

void initstdoutmutex() {
    static global_mutex_static_t s_stdoutmutex = {0};
    global_mutex_static_lock(&g_stdoutmutexex);
    if (g_stdoutmutex == nullptr) {
        g_stdoutmutex = &s_stdoutmutex;
    }
    global_mutex_static_unlock(&g_stdoutmutexex);
}

global_mutex_static_t* getstdoutmutex() {
    global_mutex_static_lock(&g_stdoutmutexex);
    global_mutex_static_t* current = g_stdoutmutex;
    global_mutex_static_unlock(&g_stdoutmutexex);
    return current;
}

void resetstdoutmutex(void* m) {
    global_mutex_static_lock(&g_stdoutmutexex);
    g_stdoutmutex = static_cast<global_mutex_static_t*>(m);
    global_mutex_static_unlock(&g_stdoutmutexex);
}

// The output lock taken here and released by unlockstdout is the one the
// guard's pointer names, which the analysis cannot follow from one call to
// the other; both functions are checked by their callers' pairing instead.
QIR_NO_THREAD_SAFETY_ANALYSIS void lockstdout() {
    global_mutex_static_lock(&g_stdoutmutexex);
    if (g_stdoutmutex != nullptr) {
        global_mutex_static_lock(g_stdoutmutex);
    }
}

QIR_NO_THREAD_SAFETY_ANALYSIS void unlockstdout() {
    // The pointer is read while the guard still protects it, so the lock that
    // lockstdout took is the one released.
    global_mutex_static_t* held = g_stdoutmutex;
    global_mutex_static_unlock(&g_stdoutmutexex);
    if (held != nullptr) {
        global_mutex_static_unlock(held);
    }
}

}  // namespace mylib
