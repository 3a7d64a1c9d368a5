// A std::mutex that clang's thread-safety analysis knows as a lock, and its
// scoped locks: libstdc++ does not annotate std::mutex, so fields guarded by
// one could not be checked (baselib/ThreadAnnotations.h).
#pragma once

#include "baselib/ThreadAnnotations.h"

#include <mutex>

namespace locks {

class FUSELIB_CAPABILITY("mutex") CMutex {
public:
    CMutex() = default;
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    void lock() FUSELIB_ACQUIRE() { m.lock(); }
    void unlock() FUSELIB_RELEASE() { m.unlock(); }
    bool try_lock() FUSELIB_TRY_ACQUIRE(true) { return m.try_lock(); }

    // The std::mutex itself, for a std::unique_lock that a condition
    // variable waits on (CUniqueLock::native).
    std::mutex& native() FUSELIB_RETURN_CAPABILITY(this) { return m; }

private:
    std::mutex m;
};

// Holds the mutex from construction to destruction.
class FUSELIB_SCOPED_CAPABILITY CLockGuard {
public:
    explicit CLockGuard(CMutex& mutex) FUSELIB_ACQUIRE(mutex) : held(mutex) { held.lock(); }
    ~CLockGuard() FUSELIB_RELEASE() { held.unlock(); }
    CLockGuard(const CLockGuard&) = delete;
    CLockGuard& operator=(const CLockGuard&) = delete;

private:
    CMutex& held;
};

// A lock that may be given up and taken again before it goes, and that a
// std::condition_variable waits on through native(). A wait gives the mutex
// up only inside the call and holds it again when it returns, so for the
// analysis the mutex stays held across it.
class FUSELIB_SCOPED_CAPABILITY CUniqueLock {
public:
    explicit CUniqueLock(CMutex& mutex) FUSELIB_ACQUIRE(mutex) : held(mutex.native()) {}
    ~CUniqueLock() FUSELIB_RELEASE() {}
    CUniqueLock(const CUniqueLock&) = delete;
    CUniqueLock& operator=(const CUniqueLock&) = delete;

    void lock() FUSELIB_ACQUIRE() { held.lock(); }
    void unlock() FUSELIB_RELEASE() { held.unlock(); }

    std::unique_lock<std::mutex>& native() { return held; }

private:
    std::unique_lock<std::mutex> held;
};

}  // namespace locks
