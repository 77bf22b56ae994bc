// Lock contracts the compiler checks, by their short names for our own code:
// the SDK's annotations (<qir/lock_annotations.h>), which expand to clang's
// thread-safety attributes under clang (checked with -Wthread-safety, which
// the QIR_THREAD_SAFETY build turns into errors) and to nothing under other
// compilers, so they cost nothing and change no behaviour.
//
// A lock type is marked CAPABILITY; data it protects GUARDED_BY (the member
// itself) or PT_GUARDED_BY (what a pointer member points to); a function that
// must be called with a lock held REQUIRES (or REQUIRES_SHARED) it, one that
// takes the lock itself EXCLUDES it.
#pragma once

#include <qir/lock_annotations.h>

#define CAPABILITY(name) QIR_CAPABILITY(name)
#define SCOPED_CAPABILITY QIR_SCOPED_CAPABILITY
#define GUARDED_BY(x) QIR_GUARDED_BY(x)
#define PT_GUARDED_BY(x) QIR_PT_GUARDED_BY(x)
#define ACQUIRED_BEFORE(...) QIR_ACQUIRED_BEFORE(__VA_ARGS__)
#define ACQUIRED_AFTER(...) QIR_ACQUIRED_AFTER(__VA_ARGS__)
#define REQUIRES(...) QIR_REQUIRES(__VA_ARGS__)
#define REQUIRES_SHARED(...) QIR_REQUIRES_SHARED(__VA_ARGS__)
#define ACQUIRE(...) QIR_ACQUIRE(__VA_ARGS__)
#define ACQUIRE_SHARED(...) QIR_ACQUIRE_SHARED(__VA_ARGS__)
#define RELEASE(...) QIR_RELEASE(__VA_ARGS__)
#define RELEASE_SHARED(...) QIR_RELEASE_SHARED(__VA_ARGS__)
#define RELEASE_GENERIC(...) QIR_RELEASE_GENERIC(__VA_ARGS__)
#define TRY_ACQUIRE(...) QIR_TRY_ACQUIRE(__VA_ARGS__)
#define EXCLUDES(...) QIR_EXCLUDES(__VA_ARGS__)
#define ASSERT_CAPABILITY(x) QIR_ASSERT_CAPABILITY(x)
#define RETURN_CAPABILITY(x) QIR_RETURN_CAPABILITY(x)
#define NO_THREAD_SAFETY_ANALYSIS QIR_NO_THREAD_SAFETY_ANALYSIS
