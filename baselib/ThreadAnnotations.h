// Clang's thread-safety analysis (-Wthread-safety): macros that say which
// mutex guards a field and which mutex a function needs, takes or gives
// back, so that the clang builds check the locking at compile time. Other
// compilers see nothing: every macro is empty where the attributes are
// missing.
//
//   CMutex mutex;
//   int count FUSELIB_GUARDED_BY(mutex);
//   void bump() FUSELIB_REQUIRES(mutex);     // caller holds mutex
//   void report() FUSELIB_EXCLUDES(mutex);   // takes mutex itself
#pragma once

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(capability)
#define FUSELIB_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef FUSELIB_THREAD_ANNOTATION
#define FUSELIB_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex" in the warnings).
#define FUSELIB_CAPABILITY(name) FUSELIB_THREAD_ANNOTATION(capability(name))
// An RAII type that holds a lock from construction to destruction.
#define FUSELIB_SCOPED_CAPABILITY FUSELIB_THREAD_ANNOTATION(scoped_lockable)

// A field read or written only under the lock.
#define FUSELIB_GUARDED_BY(x) FUSELIB_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose target is read or written only under the lock.
#define FUSELIB_PT_GUARDED_BY(x) FUSELIB_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken before / after the ones named.
#define FUSELIB_ACQUIRED_BEFORE(...) FUSELIB_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define FUSELIB_ACQUIRED_AFTER(...) FUSELIB_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// The caller holds the lock (exclusively / at least shared).
#define FUSELIB_REQUIRES(...) FUSELIB_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define FUSELIB_REQUIRES_SHARED(...) \
    FUSELIB_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// The function takes / gives back the lock and returns holding / without it.
#define FUSELIB_ACQUIRE(...) FUSELIB_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define FUSELIB_ACQUIRE_SHARED(...) \
    FUSELIB_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define FUSELIB_RELEASE(...) FUSELIB_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define FUSELIB_RELEASE_SHARED(...) \
    FUSELIB_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define FUSELIB_RELEASE_GENERIC(...) \
    FUSELIB_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// Takes the lock only when it returns the given value.
#define FUSELIB_TRY_ACQUIRE(...) FUSELIB_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))

// The caller must not hold the lock: the function takes it itself.
#define FUSELIB_EXCLUDES(...) FUSELIB_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Checks at run time that the lock is held, and tells the analysis so.
#define FUSELIB_ASSERT_CAPABILITY(x) FUSELIB_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the lock named.
#define FUSELIB_RETURN_CAPABILITY(x) FUSELIB_THREAD_ANNOTATION(lock_returned(x))

// Leaves a function out of the analysis: for locking the analysis cannot
// follow (a lock handed between functions, a condition wait); say why.
#define FUSELIB_NO_THREAD_SAFETY_ANALYSIS FUSELIB_THREAD_ANNOTATION(no_thread_safety_analysis)
