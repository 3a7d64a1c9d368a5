#include "fusemount/FuseMount.h"

#include "baselib/Mutex.h"
#include "baselib/ThreadAnnotations.h"
#include "baselib/exc.h"
#include "fuselib/FuseFsHandles.h"
#include "fusemount/Connection.h"
#include "fusemount/Invalidation.h"
#include "fusemount/MountLog.h"
#include "fusemount/MountOptions.h"
#include "fusemount/MountPoint.h"
#include "fusemount/Operations.h"
#include "fusemount/StopSignals.h"
#include "fusemount/WorkerPool.h"

#include <poll.h>
#include <pthread.h>
#include <sys/statfs.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace fuselib {

namespace {

// The kernel sends INIT as it mounts; start() gives up when it does not come.
constexpr auto INIT_WAIT = std::chrono::seconds(10);
// How long a stop waits for the kernel to drop what it kept.
constexpr auto STOP_NOTICE_WAIT = std::chrono::milliseconds(500);

std::string optionText(const SFuseMountOptions& options, const std::string& path) {
    if (options.fsName.empty() || options.fsName.find(',') != std::string::npos) {
        throw exc::CRuntimeExc(
            "The fsName [%1] of the FUSE mount at [%2] must be non-empty and "
            "without commas.",
            options.fsName, path);
    }
    std::string text = "fsname=" + options.fsName + ",subtype=fuselib,default_permissions";
    if (options.allowOther) text += ",allow_other";
    return text;
}

void checkTimeout(double seconds, const char* name, const std::string& path) {
    if (!(seconds >= 0)) {
        throw exc::CRuntimeExc(
            "The " + std::string(name) + " of the FUSE mount at [%1] is %2, not seconds from 0 up.",
            path, std::to_string(seconds));
    }
}

void checkOptions(const SFuseMountOptions& options, const std::string& path) {
    checkTimeout(options.entryTimeout, "entryTimeout", path);
    checkTimeout(options.attrTimeout, "attrTimeout", path);
    if (options.multiThreaded && options.threads == 0) {
        throw exc::CRuntimeExc("The FUSE mount at [%1] asks for 0 threads; at least 1 serves.",
                               path);
    }
}

}  // namespace

// The mount's life: Idle, then Mounting while start() or run() brings it
// up, Serving, Ending while one thread takes it down, Finished. Each step is
// one method; the parts it moves are the connection (session, device,
// unmount), the worker pool, the invalidation module and the stop event.
class CFuseMount::CImpl {
public:
    CImpl(IFuseFs& tree, const std::string& mountPoint, SFuseMountOptions chosen)
        : fs(tree),
          path(mount::absolutePath(mountPoint)),
          options(std::move(chosen)),
          invalidation(dynamic_cast<IFuseFsHandles*>(&tree), context, path) {}

    ~CImpl() { stop(); }

    void start() {
        mount(false);
        locks::CUniqueLock lock(mutex);
        if (!changed.wait_for(lock.native(), INIT_WAIT,
                              [this]() FUSELIB_REQUIRES(mutex) {
                                  return initDone || state != EState::Serving;
                              }) ||
            !initDone) {
            const bool stopped = state != EState::Serving || pool->connectionEnded();
            lock.unlock();
            stop();
            throw exc::CRuntimeExc(stopped ? "The FUSE mount at [%1] stopped before it answered."
                                           : "The FUSE mount at [%1] did not answer the kernel "
                                             "within 10 s.",
                                   path);
        }
        lock.unlock();
        // The kernel may still refuse the answer to INIT (and end the
        // connection): the mount serves once it answers a request. statfs,
        // since the kernel caches nothing of it.
        struct statfs answer {};
        if (::statfs(path.c_str(), &answer) != 0) {
            const std::string error = std::strerror(errno);
            stop();
            throw exc::CRuntimeExc("The kernel ended the FUSE mount at [%1] as it started: %2.",
                                   path, error);
        }
    }

    void waitForStop() {
        {
            locks::CLockGuard lock(mutex);
            if (state == EState::Idle) {
                throw exc::CRuntimeExc(
                    "waitForStop() on the FUSE mount at [%1], which was never started.", path);
            }
        }
        {
            mount::CStopSignals signals(stopper);
            waitForStopRequest();
        }
        stop();
    }

    void run() {
        mount(true);
        {
            mount::CStopSignals signals(stopper);
            waitForStopRequest();
        }
        finish();
    }

    // Idempotent: the first call ends the mount (through start()'s
    // controller, or waits for run() to), later ones wait for the end.
    void stop() noexcept {
        stopper.request();
        locks::CUniqueLock lock(mutex);
        changed.wait(lock.native(), [this]() FUSELIB_REQUIRES(mutex) { return state != EState::Mounting; });
        if (state == EState::Idle) {
            state = EState::Finished;
            return;
        }
        std::thread mine = std::move(controller);
        if (!mine.joinable()) {
            // run() or another stop() ends it.
            changed.wait(lock.native(), [this]() FUSELIB_REQUIRES(mutex) { return state == EState::Finished; });
            return;
        }
        lock.unlock();
        mine.join();
    }

    void requestStop() noexcept { stopper.request(); }

    void invalidate(const std::string& target) { invalidation.invalidate(target); }

    bool isServing() const {
        locks::CLockGuard lock(mutex);
        return state == EState::Serving && !pool->connectionEnded();
    }

    const std::string& mountPoint() const { return path; }

    SFuseMountStats statistics() const { return context.counters->snapshot(); }

    void publishStatistics(CFuseFs& tree, const std::string& folder) {
        mount::publish(context.counters, tree, folder);
    }

private:
    enum class EState { Idle, Mounting, Serving, Ending, Finished };

    // Idle -> Mounting -> Serving, or back to Idle when it fails. The thread
    // that ends the mount is run()'s caller, or for start() a controller of
    // its own.
    void mount(bool ownedByRun) {
        {
            locks::CLockGuard lock(mutex);
            if (state != EState::Idle) {
                throw exc::CRuntimeExc(
                    "The FUSE mount at [%1] was already started or stopped; it serves once.", path);
            }
            state = EState::Mounting;
        }
        try {
            invalidation.listen();
            connect();
            invalidation.open(connection->device());
        } catch (...) {
            invalidation.unlisten();
            invalidation.close();
            context.notifier.reset();
            connection.reset();
            {
                locks::CLockGuard lock(mutex);
                state = EState::Idle;
            }
            changed.notify_all();
            throw;
        }
        // Under the lock, so that a concurrent stop() finds every thread.
        locks::CUniqueLock lock(mutex);
        state = EState::Serving;
        try {
            pool->start();
            if (!ownedByRun) controller = std::thread([this] { control(); });
        } catch (std::exception& e) {
            lock.unlock();
            changed.notify_all();
            finish();
            exc::RegenExc("Failed to start the FUSE threads of [%1].", path, e);
        }
        lock.unlock();
        changed.notify_all();
        mount::logInfo("Mounted [" + path + "].");
    }

    void connect() {
        mount::routeLibfuseLog();
        checkOptions(options, path);
        const mount::SExtraOptions parsed = mount::parseExtraOptions(options.extraOptions, path);
        std::vector<std::string> words{"fuselib", "-o", optionText(options, path)};
        for (const std::string& extra : parsed.forLibfuse) {
            words.push_back("-o");
            words.push_back(extra);
        }
        if (options.debug) words.push_back("-d");
        mount::checkMountPoint(path, options.allowNonEmpty);

        context.fs = &fs;
        context.handles = dynamic_cast<IFuseFsHandles*>(&fs);
        context.defaults = SStatDefaults::forThisProcess();
        context.attrTimeout = options.attrTimeout;
        context.entryTimeout = options.entryTimeout;
        context.maxRead = parsed.maxRead;
        context.keepCache = options.keepCache || parsed.kernelCache;
        context.autoCache = parsed.autoCache;
        context.directIoFromSize = options.directIoFromSize;
        context.memory.setBound(options.maxOpenMemory, path);
        context.initialized = [this] {
            {
                locks::CLockGuard lock(mutex);
                initDone = true;
            }
            changed.notify_all();
        };
        connection = std::make_unique<mount::CConnection>(
            path, std::move(words), mount::operations(), &context, options.autoUnmount);
        pool = std::make_unique<mount::CWorkerPool>(connection->session(), connection->device(),
                                                    options.multiThreaded ? options.threads : 1,
                                                    path, context.counters, [this] {
                                                        // The mount ended under the workers:
                                                        // nothing more to tell the kernel; the
                                                        // controller unmounts.
                                                        invalidation.close();
                                                        changed.notify_all();
                                                        stopper.request();
                                                    });
    }

    void waitForStopRequest() noexcept {
        while (!stopper.requested) {
            pollfd event{stopper.wakeFd, POLLIN, 0};
            if (poll(&event, 1, -1) < 0 && errno != EINTR) {
                logWaitError(errno);
                return;
            }
        }
    }

    // start()'s thread that ends the mount once asked (by stop(), a signal
    // handler's requestStop(), or the end of the connection).
    void control() noexcept {
        pthread_setname_np(pthread_self(), "fuselib-control");
        waitForStopRequest();
        finish();
    }

    void logWaitError(int error) noexcept {
        try {
            exc::CRuntimeExc why("waiting for the stop event failed: %1.", std::strerror(error));
            mount::logError(mount::mount_log, "The FUSE mount at [%1] stops serving.", path, why);
        } catch (...) {
        }
    }

    // Serving -> Ending -> Finished; the first caller does it, later ones
    // wait for it. The connection ends before the workers are joined, so
    // that clients are answered while an item call still runs.
    void finish() noexcept {
        {
            locks::CUniqueLock lock(mutex);
            if (state == EState::Ending) {
                changed.wait(lock.native(), [this]() FUSELIB_REQUIRES(mutex) { return state == EState::Finished; });
                return;
            }
            state = EState::Ending;
        }
        stopper.request();
        pool->stopping();
        // Every later request fails with ENOTCONN; what the kernel kept goes.
        context.closing = true;
        invalidation.dropKeptPages(STOP_NOTICE_WAIT);
        connection->end();
        pool->leave();
        invalidation.unlisten();
        // Returns at once when a client keeps the notifier in the kernel.
        invalidation.close();
        // Quiets libfuse about replies that can no longer be sent.
        connection->exitSession();
        // The ended connection woke every reader (ENODEV).
        pool->waitForReaders();
        connection->releaseDevice();
        // Waits for item calls still running.
        pool->join();
        context.openFiles.clear();
        context.openDirs.clear();
        context.notifier.reset();
        pool.reset();
        connection.reset();
        {
            locks::CLockGuard lock(mutex);
            state = EState::Finished;
        }
        changed.notify_all();
        mount::logInfo("Unmounted [" + path + "].");
    }

    IFuseFs& fs;
    const std::string path;
    const SFuseMountOptions options;
    mount::SServeContext context;
    mount::SStopper stopper;
    mount::CInvalidation invalidation;
    std::unique_ptr<mount::CConnection> connection;
    std::unique_ptr<mount::CWorkerPool> pool;
    std::thread controller;  // start()'s

    mutable locks::CMutex mutex;
    std::condition_variable changed;
    EState state FUSELIB_GUARDED_BY(mutex) = EState::Idle;
    bool initDone FUSELIB_GUARDED_BY(mutex) = false;  // the kernel's INIT was answered
};

// Listens to a tree that offers IFuseFsHandles from the mount to its end and
// tells the kernel what to drop after each change: before the change returns
// (within the notifier's bound), or, for a change made inside a request of
// the mount, right after that request is answered and before any later one
// is. So no access check uses an old record and no read shows old content.
CFuseMount::CFuseMount(IFuseFs& fs, const std::string& mountPoint, SFuseMountOptions options)
    : impl(std::make_unique<CImpl>(fs, mountPoint, std::move(options))) {}

CFuseMount::~CFuseMount() = default;

void CFuseMount::start() {
    impl->start();
}
void CFuseMount::run() {
    impl->run();
}
void CFuseMount::stop() {
    impl->stop();
}
void CFuseMount::requestStop() noexcept {
    impl->requestStop();
}
void CFuseMount::waitForStop() {
    impl->waitForStop();
}
void CFuseMount::invalidate(const std::string& path) {
    impl->invalidate(path);
}
bool CFuseMount::isServing() const {
    return impl->isServing();
}
const std::string& CFuseMount::mountPoint() const {
    return impl->mountPoint();
}
SFuseMountStats CFuseMount::statistics() const {
    return impl->statistics();
}
void CFuseMount::publishStatistics(CFuseFs& tree, const std::string& folder) {
    impl->publishStatistics(tree, folder);
}

}  // namespace fuselib
