#include "fusemount/FuseMount.h"

#include "baselib/exc.h"
#include "baselib/util.h"
#include "fuselib/FuseFsHandles.h"
#include "fusemount/MountLog.h"
#include "fusemount/MountOptions.h"
#include "fusemount/MountPoint.h"
#include "fusemount/Operations.h"
#include "fusemount/StopSignals.h"
#include "fusemount/UnmountWatcher.h"

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace fuselib {

namespace {

enum class EState { Idle, Mounting, Serving, Finished };

// A worker leaves once it has found more than IDLE_KEPT others waiting in
// read() after SURPLUS_ROUNDS of its requests in a row: one reader to take
// the next request while another serves, and a spare. Leaving at the first
// such request would end and start threads all the time under a steady load
// of many clients, where the count of waiting readers swings.
constexpr unsigned IDLE_KEPT = 2;
constexpr unsigned SURPLUS_ROUNDS = 64;
// The kernel sends INIT as it mounts; start() gives up when it does not come.
constexpr auto INIT_WAIT = std::chrono::seconds(10);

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

// Listens to a tree that offers IFuseFsHandles from the mount to its end and
// invalidates what the kernel holds of each changed path before the change
// returns, so that no access check uses the old record.
class CFuseMount::CImpl : private IFuseFsListener {
public:
    CImpl(IFuseFs& tree, const std::string& mountPoint, SFuseMountOptions chosen)
        : fs(tree),
          handles(dynamic_cast<IFuseFsHandles*>(&tree)),
          path(mount::absolutePath(mountPoint)),
          options(std::move(chosen)) {}

    ~CImpl() { stop(); }

    void start() {
        mount(false);
        std::unique_lock<std::mutex> lock(mutex);
        if (!changed.wait_for(lock, INIT_WAIT, [this] { return initDone || ended; }) || !initDone) {
            const bool stopped = ended;
            lock.unlock();
            stop();
            throw exc::CRuntimeExc(stopped ? "The FUSE mount at [%1] stopped before it answered."
                                           : "The FUSE mount at [%1] did not answer the kernel "
                                             "within 10 s.",
                                   path);
        }
    }

    void run() {
        mount(true);
        {
            mount::CStopSignals signals(stopper);
            waitForStop();
        }
        finish();
    }

    void stop() noexcept {
        stopper.request();
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return state != EState::Mounting; });
        if (state == EState::Idle) {
            state = EState::Finished;
            return;
        }
        std::thread mine = std::move(controller);
        if (!mine.joinable()) {
            // run() or another stop() ends it.
            changed.wait(lock, [this] { return state == EState::Finished; });
            return;
        }
        lock.unlock();
        mine.join();
    }

    void requestStop() noexcept { stopper.request(); }

    void invalidate(const std::string& target) {
        if (mount::insideRequest()) {
            throw exc::CRuntimeExc(
                "invalidate([%1]) was called from inside a request of the FUSE mount at [%2]; the "
                "kernel would wait for that very request.",
                target, path);
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (state != EState::Serving || closing || ended) return;
            ++invalidating;
        }
        try {
            invalidateImpl(target);
        } catch (...) {
            leaveInvalidation();
            throw;
        }
        leaveInvalidation();
    }

    bool isServing() const {
        std::lock_guard<std::mutex> lock(mutex);
        return state == EState::Serving && !ended && !closing;
    }

    const std::string& mountPoint() const { return path; }

private:
    unsigned maxWorkers() const { return options.multiThreaded ? options.threads : 1; }

    // Mounts and starts the first worker; the thread that ends the mount is
    // run()'s caller, or for start() a controller of its own.
    void mount(bool ownedByRun) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (state != EState::Idle) {
                throw exc::CRuntimeExc(
                    "The FUSE mount at [%1] was already started or stopped; it serves once.", path);
            }
            state = EState::Mounting;
        }
        try {
            listen();
            mountImpl();
        } catch (...) {
            unlisten();
            {
                std::lock_guard<std::mutex> lock(mutex);
                state = EState::Idle;
            }
            changed.notify_all();
            throw;
        }
        // Under the lock, so that a concurrent stop() finds every thread.
        std::unique_lock<std::mutex> lock(mutex);
        try {
            addWorker();
            if (!ownedByRun) controller = std::thread([this] { control(); });
        } catch (std::exception& e) {
            state = EState::Serving;
            lock.unlock();
            changed.notify_all();
            finish();
            exc::RegenExc("Failed to start the FUSE threads of [%1].", path, e);
        }
        state = EState::Serving;
        lock.unlock();
        changed.notify_all();
        mount::logInfo("Mounted [" + path + "].");
    }

    void mountImpl() {
        mount::routeLibfuseLog();
        checkOptions(options, path);
        const mount::SExtraOptions parsed = mount::parseExtraOptions(options.extraOptions, path);
        std::vector<std::string> words{"fuselib", "-o", optionText(options, path)};
        for (const std::string& extra : options.extraOptions) {
            words.push_back("-o");
            words.push_back(extra);
        }
        if (options.debug) words.push_back("-d");
        mount::checkMountPoint(path, options.allowNonEmpty);

        context.fs = &fs;
        context.handles = handles;
        context.defaults = SStatDefaults::forThisProcess();
        context.attrTimeout = options.attrTimeout;
        context.entryTimeout = options.entryTimeout;
        context.maxRead = parsed.maxRead;
        context.keepCache = options.keepCache || parsed.kernelCache;
        context.autoCache = parsed.autoCache;
        context.directIoFromSize = options.directIoFromSize;
        context.initialized = [this] {
            {
                std::lock_guard<std::mutex> lock(mutex);
                initDone = true;
            }
            changed.notify_all();
        };

        std::string shown;
        for (std::size_t i = 1; i < words.size(); ++i) shown += (i > 1 ? " " : "") + words[i];
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
        handle = fuse_new(&args, &mount::operations(), sizeof(fuse_operations), &context);
        fuse_opt_free_args(&args);
        if (!handle) {
            throw exc::CRuntimeExc(
                "libfuse refused the options [%1] of the mount at [%2]; its message on stderr "
                "names the bad one.",
                shown, path);
        }
        // Before the mount, so that no moment is left in which a death of
        // the process would leave a dead mount.
        if (options.autoUnmount) {
            try {
                watcher = std::make_unique<mount::CUnmountWatcher>(path);
            } catch (...) {
                fuse_destroy(handle);
                handle = nullptr;
                throw;
            }
        }
        if (fuse_mount(handle, path.c_str()) != 0) {
            watcher.reset();
            fuse_destroy(handle);
            handle = nullptr;
            throw exc::CRuntimeExc(
                "Failed to mount FUSE at [%1]; libfuse's message on stderr tells why.", path);
        }
        session = fuse_get_session(handle);
        deviceFd = fuse_session_fd(session);
        // Workers block in read(): each request wakes exactly one.
        // Close-on-exec: a program the owner starts must not keep the
        // connection alive after the mount stopped.
        const int flags = fcntl(deviceFd, F_GETFL);
        if (flags < 0 || fcntl(deviceFd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
            fcntl(deviceFd, F_SETFD, FD_CLOEXEC) != 0 || fuse_start_cleanup_thread(handle) != 0) {
            const std::string error = std::strerror(errno);
            fuse_unmount(handle);
            watcher.reset();
            fuse_destroy(handle);
            handle = nullptr;
            throw exc::CRuntimeExc("Failed to prepare the FUSE device of [%1]: %2.", path, error);
        }
        connection = mount::connectionId(path);
    }

    // Under the lock. Joins the workers that left on their own first.
    void addWorker() {
        for (const std::thread::id id : gone) {
            for (auto it = threads.begin(); it != threads.end(); ++it) {
                if (it->get_id() != id) continue;
                it->join();
                threads.erase(it);
                break;
            }
        }
        gone.clear();
        threads.emplace_back([this] { work(); });
        ++workers;
    }

    // One worker; never throws. Before each read it counts itself among the
    // readers, so that a request that finds no other reader adds one (up to
    // the maximum), and a worker that keeps finding more than IDLE_KEPT
    // others waiting after its requests leaves.
    void work() noexcept {
        pthread_setname_np(pthread_self(), "fuselib-worker");
        fuse_buf buf{};
        bool endedHere = false;
        unsigned surplus = 0;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            if (leaving) break;
            ++readers;
            lock.unlock();
            const int received = fuse_session_receive_buf(session, &buf);
            lock.lock();
            --readers;
            if (received == -EINTR) continue;
            if (received <= 0) {
                // 0: the connection ended (ENODEV): an unmount, an abort.
                if (received < 0 && !leaving)
                    logLoopError("reading the FUSE device failed", -received);
                endedHere = !leaving;
                break;
            }
            if (readers == 0 && !leaving && workers < maxWorkers()) {
                try {
                    addWorker();
                } catch (std::exception& e) {
                    mount::logError(mount::mount_log,
                                    "The FUSE mount at [%1] could not start another worker; it "
                                    "serves with those it has.",
                                    path, e);
                }
            }
            lock.unlock();
            fuse_session_process_buf(session, &buf);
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
        std::free(buf.mem);
        changed.notify_all();
        // The mount ended under the workers: the controller unmounts.
        if (endedHere) stopper.request();
    }

    void waitForStop() noexcept {
        while (!stopper.requested) {
            pollfd event{stopper.wakeFd, POLLIN, 0};
            if (poll(&event, 1, -1) < 0 && errno != EINTR) {
                logLoopError("waiting for the stop event failed", errno);
                return;
            }
        }
    }

    // start()'s thread that ends the mount once asked (by stop(), a signal
    // handler's requestStop(), or the end of the connection).
    void control() noexcept {
        pthread_setname_np(pthread_self(), "fuselib-control");
        waitForStop();
        finish();
    }

    void logLoopError(const char* what, int error) noexcept {
        try {
            exc::CRuntimeExc why(std::string(what) + ": %1.", std::strerror(error));
            mount::logError(mount::mount_log, "The FUSE mount at [%1] stops serving.", path, why);
        } catch (...) {
        }
    }

    // Before the mount, so that no change made while it comes up is missed;
    // invalidate() skips what comes before serving.
    void listen() {
        if (handles) handles->addListener(*this);
    }

    // After `closing`: a call in flight then returns without waiting for the
    // kernel, so that removeListener, which waits for it, cannot hang.
    void unlisten() noexcept {
        if (!handles) return;
        try {
            handles->removeListener(*this);
        } catch (std::exception& e) {
            mount::logError(mount::mount_log, "Failed to stop listening to the tree of [%1].", path,
                            e);
        } catch (...) {
        }
    }

    // In the changing thread, outside the tree's lock. A change made inside
    // a request of this mount cannot be invalidated from there; it is logged,
    // and the kernel's cache then lasts up to its timeouts.
    void treeChanged(const std::vector<std::string>& paths) noexcept override {
        mount::treeChanged(context, paths);
        try {
            for (const std::string& target : paths) invalidate(target);
        } catch (std::exception& e) {
            mount::logError(mount::mount_log,
                            "Failed to invalidate the kernel's cache of the FUSE mount at [%1] "
                            "after a change of its tree.",
                            path, e);
        } catch (...) {
        }
    }

    // The kernel knows a node by the inode number the mount gave it; the
    // parent's tells which entry to forget. A path libfuse has no node for
    // was never handed to the kernel, which then holds no entry of it.
    void invalidateImpl(const std::string& target) {
        const int nodeResult = fuse_invalidate_path(handle, target.c_str());
        if (nodeResult == -ENOENT) return;
        if (nodeResult != 0) logInvalidateError(target, nodeResult);
        std::string dir;
        std::string name;
        util::fs_split_path(target, dir, name);
        if (name.empty()) return;
        struct stat parent {};
        const std::string parentPath = dir.empty() || dir == "/" ? path : path + dir;
        if (stat(parentPath.c_str(), &parent) != 0) return;
        const int entryResult =
            fuse_lowlevel_notify_inval_entry(session, parent.st_ino, name.c_str(), name.size());
        if (entryResult != 0 && entryResult != -ENOENT) logInvalidateError(target, entryResult);
    }

    void logInvalidateError(const std::string& target, int result) {
        exc::CRuntimeExc why("The kernel refused the invalidation: %1.", std::strerror(-result));
        mount::logError(mount::mount_log, "Failed to invalidate [%1].", target, why);
    }

    void leaveInvalidation() noexcept {
        {
            std::lock_guard<std::mutex> lock(mutex);
            --invalidating;
        }
        changed.notify_all();
    }

    // Puts a FUSE device without a connection in place of the mount's: the
    // kernel ends the connection as the last descriptor of it goes (unless
    // a child forked without exec holds a copy), so every client waiting on
    // it is answered now, even while an item call still runs. Replies that
    // come late go nowhere (EPERM), and libfuse sees an ended connection
    // (POLLERR) and skips its own unmount. /dev/null where /dev/fuse cannot
    // be opened.
    void releaseDevice() noexcept {
        int blank = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (blank < 0) blank = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (blank < 0) return;
        dup3(blank, deviceFd, O_CLOEXEC);
        close(blank);
    }

    // Ends the mount; the first caller does it, later ones wait for it.
    // The mount goes and the connection ends before the workers are joined,
    // so that clients are answered while an item call still runs.
    void finish() noexcept {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (finishing) {
                changed.wait(lock, [this] { return state == EState::Finished; });
                return;
            }
            finishing = true;
            closing = true;
        }
        stopper.request();
        // Without files held open inside, the unmount alone ends the
        // connection: the kernel drops the mount's last reference.
        const std::string mounted = mount::connectionId(path);
        if (!mounted.empty() && (connection.empty() || mounted == connection)) {
            mount::unmountLazily(path);
        }
        // With files held open inside, the connection outlives the unmount.
        pollfd device{deviceFd, 0, 0};
        if (poll(&device, 1, 0) != 1 || !(device.revents & POLLERR)) {
            mount::abortConnection(connection);
        }
        {
            // The workers serve on while invalidations run: the kernel may
            // wait on a request before it lets one finish. The abort above
            // ended any such wait where fusectl is mounted.
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return invalidating == 0; });
            leaving = true;
        }
        unlisten();
        // Quiets libfuse about replies that can no longer be sent.
        fuse_session_exit(session);
        {
            // The ended connection woke every reader (ENODEV).
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return readers == 0; });
        }
        releaseDevice();
        std::vector<std::thread> all;
        {
            std::lock_guard<std::mutex> lock(mutex);
            all.swap(threads);
            gone.clear();
        }
        // Waits for item calls still running.
        for (std::thread& thread : all) thread.join();
        fuse_stop_cleanup_thread(handle);
        fuse_unmount(handle);
        watcher.reset();
        fuse_destroy(handle);
        handle = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex);
            state = EState::Finished;
        }
        changed.notify_all();
        mount::logInfo("Unmounted [" + path + "].");
    }

    IFuseFs& fs;
    IFuseFsHandles* const handles;  // null when the tree offers none
    const std::string path;
    const SFuseMountOptions options;
    mount::SServeContext context;
    mount::SStopper stopper;

    fuse* handle = nullptr;
    fuse_session* session = nullptr;
    int deviceFd = -1;
    std::string connection;  // the kernel's name for it, "" if unknown
    std::unique_ptr<mount::CUnmountWatcher> watcher;
    std::thread controller;  // start()'s
    std::vector<std::thread> threads;
    std::vector<std::thread::id> gone;  // workers that left, to be joined

    mutable std::mutex mutex;
    std::condition_variable changed;
    EState state = EState::Idle;
    bool initDone = false;
    bool finishing = false;
    bool closing = false;  // no new invalidations
    bool leaving = false;  // workers leave after their request
    bool ended = false;    // the connection ended under the workers
    int invalidating = 0;
    unsigned workers = 0;  // running
    unsigned readers = 0;  // in read() or about to be
};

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
void CFuseMount::invalidate(const std::string& path) {
    impl->invalidate(path);
}
bool CFuseMount::isServing() const {
    return impl->isServing();
}
const std::string& CFuseMount::mountPoint() const {
    return impl->mountPoint();
}

}  // namespace fuselib
