// The threads that serve a mount. Workers block in read() of the FUSE
// device themselves, so the kernel wakes exactly one per request. The pool
// works like libfuse's own loop: it starts with one reader; a worker that
// takes a request and finds no other reader waiting starts one, up to the
// maximum; a worker leaves after SURPLUS_ROUNDS of its requests in a row
// that each found more than IDLE_KEPT others waiting. A blocked reader sees
// no stop event: what wakes it is the end of the connection (ENODEV).
#pragma once

#include "baselib/Mutex.h"
#include "baselib/ThreadAnnotations.h"
#include "fusemount/MountCounters.h"

#include <fuse_lowlevel.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fuselib::mount {

class CWorkerPool {
public:
    // ended runs on the worker that found the connection ended under the
    // pool (an unmount from outside, a kill of the connection), once.
    CWorkerPool(fuse_session* session, int device, unsigned maxWorkers, std::string mountPoint,
                std::shared_ptr<CMountCounters> counters, std::function<void()> ended);
    ~CWorkerPool();
    CWorkerPool(const CWorkerPool&) = delete;
    CWorkerPool& operator=(const CWorkerPool&) = delete;

    // Starts the first worker. Throws when no thread can be started.
    void start() FUSELIB_EXCLUDES(mutex);
    // From here read errors are the stop's own and not logged.
    void stopping() noexcept;
    // Workers leave after the request they serve.
    void leave() noexcept;
    // Until no worker is in read() (the ended connection woke them all).
    void waitForReaders() noexcept;
    // Waits for every worker, item calls still running included.
    void join() noexcept;
    // True when the connection ended under the workers.
    bool connectionEnded() const noexcept;

private:
    void addWorker() FUSELIB_REQUIRES(mutex);
    void work() noexcept FUSELIB_EXCLUDES(mutex);
    void logLoopError(const char* what, int error) noexcept;

    fuse_session* const session;
    const int deviceFd;
    const unsigned maxWorkers;
    const std::string path;
    const std::shared_ptr<CMountCounters> counters;
    const std::function<void()> onEnded;

    mutable locks::CMutex mutex;
    std::condition_variable changed;
    std::vector<std::thread> threads FUSELIB_GUARDED_BY(mutex);
    // Workers that left, to be joined.
    std::vector<std::thread::id> gone FUSELIB_GUARDED_BY(mutex);
    bool quiet FUSELIB_GUARDED_BY(mutex) = false;    // a stop is under way
    bool leaving FUSELIB_GUARDED_BY(mutex) = false;  // workers leave after their request
    bool ended FUSELIB_GUARDED_BY(mutex) = false;    // the connection ended under them
    // Changed under mutex; the statistics read them without it.
    std::atomic<unsigned>& workers;  // running
    std::atomic<unsigned>& readers;  // in read() or about to be
};

}  // namespace fuselib::mount
