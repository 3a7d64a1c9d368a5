#include "fusemount/FuseMount.h"

#include "baselib/exc.h"
#include "baselib/util.h"
#include "fuselib/FuseFsHandles.h"
#include "fusemount/MountLog.h"
#include "fusemount/MountPoint.h"
#include "fusemount/Operations.h"
#include "fusemount/StopSignals.h"
#include "fusemount/UnmountWatcher.h"

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <poll.h>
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

// While invalidations still run after a stop was asked, the workers keep
// answering the kernel, which may wait on a request before it lets an
// invalidation finish; they look for the end this often.
constexpr int DRAIN_POLL_MS = 20;
// The kernel sends INIT as it mounts; start() gives up when it does not come.
constexpr auto INIT_WAIT = std::chrono::seconds(10);

std::string optionText(const SFuseMountOptions& options, const std::string& path) {
    if (options.fsName.empty() || options.fsName.find(',') != std::string::npos) {
        throw exc::CRuntimeExc("The fsName [%1] of the FUSE mount at [%2] must be non-empty and "
                               "without commas.",
                               options.fsName, path);
    }
    std::string text = "fsname=" + options.fsName + ",subtype=fuselib,default_permissions";
    if (options.allowOther) text += ",allow_other";
    return text;
}

// The max_read among the extra options, 0 if none: libfuse refuses the INIT
// of a mount whose init() does not repeat it.
unsigned requestedMaxRead(const std::vector<std::string>& extraOptions) {
    unsigned maxRead = 0;
    for (const std::string& option : extraOptions) {
        std::vector<std::string> parts;
        std::size_t start = 0;
        for (std::size_t comma; (comma = option.find(',', start)) != std::string::npos;
             start = comma + 1) {
            parts.push_back(option.substr(start, comma - start));
        }
        parts.push_back(option.substr(start));
        for (const std::string& part : parts) {
            if (part.rfind("max_read=", 0) == 0) {
                maxRead = static_cast<unsigned>(std::strtoul(part.c_str() + 9, nullptr, 10));
            }
        }
    }
    return maxRead;
}

void checkTimeout(double seconds, const char* name, const std::string& path) {
    if (!(seconds >= 0)) {
        throw exc::CRuntimeExc("The " + std::string(name) +
                                   " of the FUSE mount at [%1] is %2, not seconds from 0 up.",
                               path, std::to_string(seconds));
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
        mount(workerCount(), false);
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
        mount(workerCount() - 1, true);
        {
            mount::CStopSignals signals(stopper);
            serve();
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
        if (runOwnsEnd) {
            changed.wait(lock, [this] { return state == EState::Finished; });
            return;
        }
        lock.unlock();
        finish();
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
        return state == EState::Serving && !ended;
    }

    const std::string& mountPoint() const { return path; }

private:
    unsigned workerCount() const {
        return options.multiThreaded && options.threads > 1 ? options.threads : 1;
    }

    // Mounts, then starts `helpers` workers; run() serves on its own thread
    // as well and ends the mount itself.
    void mount(unsigned helpers, bool ownedByRun) {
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
            for (unsigned i = 0; i < helpers; ++i) threads.emplace_back([this] { serve(); });
        } catch (std::exception& e) {
            state = EState::Serving;
            lock.unlock();
            changed.notify_all();
            finish();
            exc::RegenExc("Failed to start the FUSE workers of [%1].", path, e);
        }
        runOwnsEnd = ownedByRun;
        state = EState::Serving;
        lock.unlock();
        changed.notify_all();
        mount::logInfo("Mounted [" + path + "].");
    }

    void mountImpl() {
        checkTimeout(options.entryTimeout, "entryTimeout", path);
        checkTimeout(options.attrTimeout, "attrTimeout", path);
        std::vector<std::string> words{"fuselib", "-o", optionText(options, path)};
        for (const std::string& extra : options.extraOptions) {
            words.push_back("-o");
            words.push_back(extra);
        }
        if (options.debug) words.push_back("-d");
        mount::checkMountPoint(path);

        context.fs = &fs;
        context.handles = handles;
        context.defaults = SStatDefaults::forThisProcess();
        context.attrTimeout = options.attrTimeout;
        context.entryTimeout = options.entryTimeout;
        context.maxRead = requestedMaxRead(options.extraOptions);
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
        // Workers wait in poll() so that a stop can wake them; several may
        // see the same request, and all but one then get EAGAIN.
        // Close-on-exec: a program the owner starts must not keep the
        // connection alive after the mount stopped.
        const int flags = fcntl(deviceFd, F_GETFL);
        if (flags < 0 || fcntl(deviceFd, F_SETFL, flags | O_NONBLOCK) != 0 ||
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

    // One worker: waits for a request or the stop event; never throws.
    // After a request it reads again at once, since the next one is often
    // queued already, and polls only when the device is empty.
    void serve() noexcept {
        fuse_buf buf{};
        bool mayBeQueued = false;
        for (;;) {
            const bool stopping = stopper.requested;
            if (stopping && mayLeave()) break;
            if (!mayBeQueued) {
                pollfd fds[2] = {{deviceFd, POLLIN, 0}, {stopper.wakeFd, POLLIN, 0}};
                const int ready = poll(fds, stopping ? 1 : 2, stopping ? DRAIN_POLL_MS : -1);
                if (ready < 0) {
                    if (errno == EINTR) continue;
                    logLoopError("poll failed", errno);
                    break;
                }
                if (fds[0].revents == 0) continue;
            }
            const int received = fuse_session_receive_buf(session, &buf);
            mayBeQueued = received > 0;
            if (received == -EINTR || received == -EAGAIN) continue;
            if (received <= 0) {
                // 0: the kernel dropped the connection, e.g. fusermount3 -u.
                if (received < 0) logLoopError("reading the FUSE device failed", -received);
                break;
            }
            fuse_session_process_buf(session, &buf);
            if (fuse_session_exited(session)) break;
        }
        std::free(buf.mem);
        {
            std::lock_guard<std::mutex> lock(mutex);
            ended = true;
        }
        changed.notify_all();
        // One worker leaving ends them all.
        stopper.request();
    }

    bool mayLeave() {
        std::lock_guard<std::mutex> lock(mutex);
        closing = true;
        return invalidating == 0;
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
    // a request of this mount cannot be invalidated from there; it is logged
    // once and the kernel's cache then lasts up to its timeouts.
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

    // Joins the workers and unmounts; the first caller does it, later ones
    // wait for it.
    void finish() noexcept {
        {
            std::unique_lock<std::mutex> lock(mutex);
            if (finishing) {
                changed.wait(lock, [this] { return state == EState::Finished; });
                return;
            }
            finishing = true;
        }
        stopper.request();
        for (std::thread& thread : threads) thread.join();
        threads.clear();
        {
            std::unique_lock<std::mutex> lock(mutex);
            closing = true;
            changed.wait(lock, [this] { return invalidating == 0; });
        }
        unlisten();
        fuse_stop_cleanup_thread(handle);
        // libfuse closes the device, then unmounts lazily, so files held
        // open inside the mount cannot hold the unmount up.
        fuse_unmount(handle);
        // Closing the device ends the connection only when no forked child
        // holds a copy of it; until then every request on a file still open
        // inside the mount would wait for an answer that never comes. After
        // the unmount: libfuse skips it for a connection already ended.
        mount::abortConnection(connection);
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
    std::vector<std::thread> threads;

    mutable std::mutex mutex;
    std::condition_variable changed;
    EState state = EState::Idle;
    bool runOwnsEnd = false;
    bool initDone = false;
    bool finishing = false;
    bool closing = false;  // no new invalidations
    bool ended = false;    // a worker left its loop
    int invalidating = 0;
};

CFuseMount::CFuseMount(IFuseFs& fs, const std::string& mountPoint, SFuseMountOptions options)
    : impl(std::make_unique<CImpl>(fs, mountPoint, std::move(options))) {}

CFuseMount::~CFuseMount() = default;

void CFuseMount::start() { impl->start(); }
void CFuseMount::run() { impl->run(); }
void CFuseMount::stop() { impl->stop(); }
void CFuseMount::requestStop() noexcept { impl->requestStop(); }
void CFuseMount::invalidate(const std::string& path) { impl->invalidate(path); }
bool CFuseMount::isServing() const { return impl->isServing(); }
const std::string& CFuseMount::mountPoint() const { return impl->mountPoint(); }

}  // namespace fuselib
