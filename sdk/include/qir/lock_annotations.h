// Lock contracts the compiler checks: under clang, the attributes of its
// thread-safety analysis (checked with -Wthread-safety); under other
// compilers, nothing. The SDK's own locks (<qir/stdout_lock.h>) carry them, so
// a plug-in built with clang and -Wthread-safety has its use of them checked;
// the names are prefixed so that they meet no macro of a plug-in's own.
#pragma once

#if defined(__clang__)
#define QIR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QIR_THREAD_ANNOTATION(x)
#endif

#define QIR_CAPABILITY(name) QIR_THREAD_ANNOTATION(capability(name))
#define QIR_SCOPED_CAPABILITY QIR_THREAD_ANNOTATION(scoped_lockable)
#define QIR_GUARDED_BY(x) QIR_THREAD_ANNOTATION(guarded_by(x))
#define QIR_PT_GUARDED_BY(x) QIR_THREAD_ANNOTATION(pt_guarded_by(x))
#define QIR_ACQUIRED_BEFORE(...) QIR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define QIR_ACQUIRED_AFTER(...) QIR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define QIR_REQUIRES(...) QIR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QIR_REQUIRES_SHARED(...) QIR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define QIR_ACQUIRE(...) QIR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QIR_ACQUIRE_SHARED(...) QIR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define QIR_RELEASE(...) QIR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QIR_RELEASE_SHARED(...) QIR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define QIR_RELEASE_GENERIC(...) QIR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define QIR_TRY_ACQUIRE(...) QIR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QIR_EXCLUDES(...) QIR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QIR_ASSERT_CAPABILITY(x) QIR_THREAD_ANNOTATION(assert_capability(x))
#define QIR_RETURN_CAPABILITY(x) QIR_THREAD_ANNOTATION(lock_returned(x))
#define QIR_NO_THREAD_SAFETY_ANALYSIS QIR_THREAD_ANNOTATION(no_thread_safety_analysis)
