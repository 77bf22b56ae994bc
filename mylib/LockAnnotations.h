// Lock contracts the compiler checks. Under clang these expand to the
// thread-safety analysis attributes (checked with -Wthread-safety, which the
// QIR_THREAD_SAFETY build turns into errors); under other compilers they
// expand to nothing, so they cost nothing and change no behaviour.
//
// A lock type is marked CAPABILITY; data it protects GUARDED_BY (the member
// itself) or PT_GUARDED_BY (what a pointer member points to); a function that
// must be called with a lock held REQUIRES (or REQUIRES_SHARED) it, one that
// takes the lock itself EXCLUDES it.
#pragma once

#if defined(__clang__)
#define QIR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QIR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) QIR_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY QIR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) QIR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) QIR_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) QIR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QIR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) QIR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QIR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QIR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QIR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QIR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QIR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QIR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QIR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) QIR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) QIR_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) QIR_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS QIR_THREAD_ANNOTATION(no_thread_safety_analysis)
