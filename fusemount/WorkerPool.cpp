#include "fusemount/WorkerPool.h"

#include "baselib/exc.h"
#include "fusemount/MountLog.h"

#include <linux/fuse.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace fuselib::mount {

namespace {
// One reader to take the next request while another serves, and a spare.
constexpr unsigned IDLE_KEPT = 2;
// Leaving at the first request that finds a surplus would end and start
// threads all the time under a steady load of many clients, where the count
// of waiting readers swings.
constexpr unsigned SURPLUS_ROUNDS = 64;
}  // namespace

CWorkerPool::CWorkerPool(fuse_session* fuse, int device, unsigned maximum, std::string mountPoint,
                         std::shared_ptr<CMountCounters> counted, std::function<void()> whenEnded)
    : session(fuse),
      deviceFd(device),
      maxWorkers(maximum),
      path(std::move(mountPoint)),
      counters(std::move(counted)),
      onEnded(std::move(whenEnded)),
      workers(counters->workers),
      readers(counters->readers) {}

CWorkerPool::~CWorkerPool() {
    join();
}

void CWorkerPool::start() {
    locks::CLockGuard lock(mutex);
    addWorker();
}

void CWorkerPool::stopping() noexcept {
    locks::CLockGuard lock(mutex);
    quiet = true;
}

void CWorkerPool::leave() noexcept {
    locks::CLockGuard lock(mutex);
    leaving = true;
}

void CWorkerPool::waitForReaders() noexcept {
    locks::CUniqueLock lock(mutex);
    changed.wait(lock.native(), [this] { return readers == 0; });
}

void CWorkerPool::join() noexcept {
    std::vector<std::thread> all;
    {
        locks::CLockGuard lock(mutex);
        all.swap(threads);
        gone.clear();
    }
    for (std::thread& thread : all) thread.join();
}

bool CWorkerPool::connectionEnded() const noexcept {
    locks::CLockGuard lock(mutex);
    return ended;
}

// Under the lock. Joins the workers that left on their own first.
void CWorkerPool::addWorker() {
    for (const std::thread::id id : gone) {
        for (auto it = threads.begin(); it != threads.end(); ++it) {
            if (it->get_id() != id) continue;
            it->join();
            threads.erase(it);
            break;
        }
    }
    gone.clear();
    // Room for every worker's leaving note first: a worker that leaves must
    // not need memory.
    gone.reserve(threads.size() + 1);
    threads.emplace_back([this] { work(); });
    ++workers;
}

// Never throws. Before each read a worker counts itself among the readers,
// so that a request that finds no other reader adds one.
void CWorkerPool::work() noexcept {
    pthread_setname_np(pthread_self(), "fuselib-worker");
    // Read here rather than by libfuse, which prints its read errors (an
    // ended connection during a stop among them) on stderr itself. The size
    // is libfuse's own: the largest write request and its header.
    const std::size_t size = 256 * static_cast<std::size_t>(getpagesize()) + 0x1000;
    char* const mem = static_cast<char*>(std::malloc(size));
    bool endedHere = false;
    unsigned surplus = 0;
    locks::CUniqueLock lock(mutex);
    if (mem == nullptr) {
        logLoopError("a worker found no memory for its requests", ENOMEM);
        endedHere = workers == 1 && !leaving;
    }
    for (; mem != nullptr;) {
        if (leaving) break;
        ++readers;
        lock.unlock();
        const ssize_t received = read(deviceFd, mem, size);
        const int error = received < 0 ? errno : 0;
        lock.lock();
        --readers;
        // ENOENT: the request was interrupted before it was read.
        if (error == EINTR || error == ENOENT || error == EAGAIN) continue;
        if (received < static_cast<ssize_t>(sizeof(fuse_in_header))) {
            // ENODEV: the connection ended (an unmount); other errors during
            // a stop come from ending it (an abort).
            if (error != ENODEV && !quiet) {
                logLoopError("reading the FUSE device failed", error != 0 ? error : EIO);
            }
            endedHere = !leaving;
            break;
        }
        // No item is written to be interrupted, and libfuse keeps an
        // interrupt that comes after its request was answered until the
        // session ends (a leak per interrupted client): it never sees one.
        // The kernel asks no answer to it.
        fuse_in_header header;
        std::memcpy(&header, mem, sizeof header);
        if (header.opcode == FUSE_INTERRUPT) continue;
        if (readers == 0 && !leaving && workers < maxWorkers) {
            try {
                addWorker();
            } catch (std::exception& e) {
                logError(mount_log,
                         "The FUSE mount at [%1] could not start another worker; it serves "
                         "with those it has.",
                         path, e);
            }
        }
        lock.unlock();
        fuse_buf buf{};
        buf.mem = mem;
        buf.size = static_cast<std::size_t>(received);
        const CMountCounters::SRequest request = counters->begin(buf);
        fuse_session_process_buf(session, &buf);
        counters->served(request);
        lock.lock();
        if (fuse_session_exited(session) && !leaving) {
            endedHere = true;
            break;
        }
        surplus = readers > IDLE_KEPT ? surplus + 1 : 0;
        if (!leaving && surplus >= SURPLUS_ROUNDS && workers > 1) break;
    }
    --workers;
    gone.push_back(std::this_thread::get_id());
    if (endedHere) ended = true;
    lock.unlock();
    std::free(mem);
    changed.notify_all();
    if (endedHere && onEnded) onEnded();
}

void CWorkerPool::logLoopError(const char* what, int error) noexcept {
    try {
        exc::CRuntimeExc why(std::string(what) + ": %1.", std::strerror(error));
        logError(mount_log, "The FUSE mount at [%1] stops serving.", path, why);
    } catch (...) {
    }
}

}  // namespace fuselib::mount
