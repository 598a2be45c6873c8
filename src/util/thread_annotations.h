#pragma once
// Clang's thread-safety attributes (-Wthread-safety), so that the compiler
// checks which lock guards what: a member declared GUARDED_BY(mu_) may be
// read or written only with mu_ held, a function declared REQUIRES(mu_)
// may be called only with it held. They expand to nothing under other
// compilers. scripts/thread-safety.sh parses src/ with Clang and fails on
// any finding. The capability types are in util/mutex.h.
//
// https://clang.llvm.org/docs/ThreadSafetyAnalysis.html

#if defined(__clang__)
#define UNICORN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define UNICORN_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (Mutex), or an object that holds one for its
// lifetime (MutexLock).
#define CAPABILITY(x) UNICORN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY UNICORN_THREAD_ANNOTATION(scoped_lockable)

// A data member read and written only with the lock held.
#define GUARDED_BY(x) UNICORN_THREAD_ANNOTATION(guarded_by(x))

// The caller holds the locks on entry, and still on return.
#define REQUIRES(...) UNICORN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller does not hold them (the function takes them itself).
#define EXCLUDES(...) UNICORN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function takes the locks (held on return) or lets them go.
#define ACQUIRE(...) UNICORN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) UNICORN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function takes the locks when it returns `result` (true or false),
// and holds none of them otherwise.
#define TRY_ACQUIRE(...) UNICORN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
