// Process-wide standard-output lock shared by the QIR service and its plug-ins.
//
// The service hands the address of its lock to every plug-in in the "init"
// message ("params"."stdoutmutex"); a plug-in adopts it with
// mylib::resetstdoutmutex and then brackets each block of console output with
// mylib::lockstdout / mylib::unlockstdout, so its output never interleaves with
// the service's log echo or the operator console.
#pragma once

#include <qir/lock_annotations.h>

#include <cstdint>

// The SDK's own library is built with hidden visibility: what is declared
// below (and in <qir/plugin.h>) is what it exports (listed in exports.txt
// beside the SDK's README). Nothing changes for a plug-in, which never
// defines QIR_SDK_BUILD.
#if defined(QIR_SDK_BUILD) && defined(__GNUC__)
#pragma GCC visibility push(default)
#endif

namespace mylib {

// A lock that needs no construction: one 32-bit word, 0 when free, 1 when held,
// changed only by atomic exchange. Zero-filled static storage is a free lock.
// Not recursive, no owner: any thread may release it.
struct QIR_CAPABILITY("mutex") global_mutex_static_t {
    uint32_t word;
};

// Acquire: exchange the word with 1; when it was taken, sleep 50 ms and retry.
void global_mutex_static_lock(global_mutex_static_t* m) QIR_ACQUIRE(*m);
// Release: set the word to 0; never blocks.
void global_mutex_static_unlock(global_mutex_static_t* m) QIR_RELEASE(*m);

// Guards g_stdoutmutex and is held together with the output lock while writing.
extern global_mutex_static_t g_stdoutmutexex;
// The output lock in use; may point into another module. Null until initialised.
extern global_mutex_static_t* g_stdoutmutex QIR_GUARDED_BY(g_stdoutmutexex);

// Under g_stdoutmutexex: point g_stdoutmutex at this module's own lock if null.
void initstdoutmutex() QIR_EXCLUDES(g_stdoutmutexex);
// Under g_stdoutmutexex: the current value of g_stdoutmutex.
global_mutex_static_t* getstdoutmutex() QIR_EXCLUDES(g_stdoutmutexex);
// Under g_stdoutmutexex: adopt another module's output lock.
void resetstdoutmutex(void* m) QIR_EXCLUDES(g_stdoutmutexex);
// Take g_stdoutmutexex, then the lock g_stdoutmutex points to (if any). The
// annotations name the guard only: the output lock is whichever g_stdoutmutex
// points to, and the pair lockstdout/unlockstdout takes and gives back both.
void lockstdout() QIR_ACQUIRE(g_stdoutmutexex);
// Release g_stdoutmutexex, then the lock g_stdoutmutex points to (if any).
void unlockstdout() QIR_RELEASE(g_stdoutmutexex);

// Holds the standard-output lock for the rest of a scope: lockstdout when made,
// unlockstdout when it goes, so that an exception cannot leave the lock held.
class QIR_SCOPED_CAPABILITY StdoutLock {
public:
    StdoutLock() QIR_ACQUIRE(g_stdoutmutexex) { lockstdout(); }
    ~StdoutLock() QIR_RELEASE() { unlockstdout(); }
    StdoutLock(const StdoutLock&) = delete;
    StdoutLock& operator=(const StdoutLock&) = delete;
};

}  // namespace mylib

#if defined(QIR_SDK_BUILD) && defined(__GNUC__)
#pragma GCC visibility pop
#endif
