#include "fusemount/FuseMount.h"

#include "baselib/exc.h"
#include "baselib/util.h"
#include "fuselib/FuseFsHandles.h"
#include "fusemount/MountLog.h"
#include "fusemount/MountOptions.h"
#include "fusemount/MountPoint.h"
#include "fusemount/Operations.h"
#include "fusemount/Request.h"
#include "fusemount/StopSignals.h"
#include "fusemount/UnmountWatcher.h"

#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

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

// Listens to a tree that offers IFuseFsHandles from the mount to its end and
// tells the kernel what to drop after each change: before the change returns
// (within the notifier's bound), or, for a change made inside a request of
// the mount, right after that request is answered and before any later one
// is. So no access check uses an old record and no read shows old content.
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
            std::lock_guard<std::mutex> lock(mutex);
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
        std::vector<mount::SNotice> notices = registrationNotices({target}, false);
        const fuse_ino_t ino = context.inodes.find(target);
        if (ino != 0) notices.push_back({mount::SNotice::EKind::Inode, ino, {}});
        deliver(std::move(notices), true);
    }

    bool isServing() const {
        std::lock_guard<std::mutex> lock(mutex);
        return state == EState::Serving && !ended && !finishing;
    }

    const std::string& mountPoint() const { return path; }

    SFuseMountStats statistics() const { return context.counters->snapshot(); }

    void publishStatistics(CFuseFs& tree, const std::string& folder) {
        mount::publish(context.counters, tree, folder);
    }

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
        for (const std::string& extra : parsed.forLibfuse) {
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
        context.memory.setBound(options.maxOpenMemory, path);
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
        mount::CLibfuseMessages said;
        session =
            fuse_session_new(&args, &mount::operations(), sizeof(fuse_lowlevel_ops), &context);
        fuse_opt_free_args(&args);
        if (!session) {
            exc::CRuntimeExc why("The options were [%1]; libfuse says: %2", shown, said.text());
            exc::RegenExc("libfuse refused the options of the FUSE mount at [%1].", path, why);
        }
        // Before the mount, so that no moment is left in which a death of
        // the process would leave a dead mount.
        if (options.autoUnmount) {
            try {
                watcher = std::make_unique<mount::CUnmountWatcher>(path);
            } catch (...) {
                fuse_session_destroy(session);
                session = nullptr;
                throw;
            }
        }
        if (fuse_session_mount(session, path.c_str()) != 0) {
            watcher.reset();
            fuse_session_destroy(session);
            session = nullptr;
            exc::CRuntimeExc why("libfuse says: %1", said.text());
            exc::RegenExc("Failed to mount FUSE at [%1].", path, why);
        }
        deviceFd = fuse_session_fd(session);
        // Workers block in read(): each request wakes exactly one.
        // Close-on-exec: a program the owner starts must not keep the
        // connection alive after the mount stopped.
        const int flags = fcntl(deviceFd, F_GETFL);
        try {
            if (flags < 0 || fcntl(deviceFd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
                fcntl(deviceFd, F_SETFD, FD_CLOEXEC) != 0) {
                throw exc::CRuntimeExc("Failed to prepare the FUSE device of [%1]: %2.", path,
                                       std::strerror(errno));
            }
            notifier = std::make_shared<mount::CNotifier>(
                deviceFd, path, [this](fuse_ino_t ino) { context.openFiles.changed(ino); },
                context.counters);
        } catch (...) {
            fuse_session_unmount(session);
            watcher.reset();
            fuse_session_destroy(session);
            session = nullptr;
            throw;
        }
        context.notifier = notifier;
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
        // Read here rather than by libfuse, which prints its read errors
        // (an ended connection during a stop among them) on stderr itself.
        // The size is libfuse's own: the largest write request and its
        // header.
        const std::size_t size = 256 * static_cast<std::size_t>(getpagesize()) + 0x1000;
        char* const mem = static_cast<char*>(std::malloc(size));
        bool endedHere = false;
        unsigned surplus = 0;
        std::unique_lock<std::mutex> lock(mutex);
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
                // ENODEV: the connection ended (an unmount); other errors
                // during a stop come from ending it (an abort).
                if (error != ENODEV && !finishing) {
                    logLoopError("reading the FUSE device failed", error != 0 ? error : EIO);
                }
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
            fuse_buf buf{};
            buf.mem = mem;
            buf.size = static_cast<std::size_t>(received);
            const mount::CMountCounters::SRequest request = context.counters->begin(buf);
            fuse_session_process_buf(session, &buf);
            context.counters->served(request);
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
        // The mount ended under the workers: the controller unmounts.
        if (endedHere) stopper.request();
    }

    void waitForStopRequest() noexcept {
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
        waitForStopRequest();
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
    // notices need a serving mount and skip what comes before.
    void listen() {
        if (handles) handles->addListener(*this);
    }

    // removeListener waits for a call in flight, which never waits long:
    // the notifier bounds every wait.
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

    // In the changing thread, outside the tree's lock.
    void treeChanged(const std::vector<std::string>& paths) noexcept override {
        mount::treeChanged(context, paths);
        try {
            deliver(registrationNotices(paths, true), true);
        } catch (std::exception& e) {
            logNoticeFailure(e);
        } catch (...) {
        }
    }

    // Possibly inside an item call, under the tree's lock: then no wait,
    // since the kernel may need a request that waits for that lock.
    void itemsChanged(const std::vector<std::string>& paths,
                      bool insideItemCall) noexcept override {
        try {
            std::vector<mount::SNotice> notices;
            for (const std::string& target : paths) {
                const fuse_ino_t ino = context.inodes.find(target);
                if (ino != 0) notices.push_back({mount::SNotice::EKind::Inode, ino, {}});
            }
            deliver(std::move(notices), !insideItemCall);
        } catch (std::exception& e) {
            logNoticeFailure(e);
        } catch (...) {
        }
    }

    void logNoticeFailure(std::exception& e) noexcept {
        mount::logError(mount::mount_log,
                        "Failed to tell the kernel of a change of the tree of the FUSE mount at "
                        "[%1]; it shows after the timeouts.",
                        path, e);
    }

    // What the kernel must drop after the registrations at paths changed:
    // each path's entry in its directory and that directory's listing, and
    // its node (which later lookups no longer get: another object never
    // shares the old one's pages). When checkAncestors, the same for the
    // directories above: of those the kernel holds as items, the ones that
    // are directories now; of those it holds no node of, the absence it may
    // keep (a new folder). A vanished directory is named itself (a removed
    // folder, every folder of a tree that setItems replaced). Never asks the
    // tree: the tree's listeners mutex is held.
    std::vector<mount::SNotice> registrationNotices(const std::vector<std::string>& paths,
                                                    bool checkAncestors) {
        SNotices notices;
        std::set<std::string> ancestors;
        for (const std::string& target : paths) {
            addEntryNotices(target, true, notices);
            if (!checkAncestors) continue;
            for (std::size_t slash = target.rfind('/'); slash != 0 && slash != std::string::npos;
                 slash = target.rfind('/', slash - 1)) {
                if (!ancestors.insert(target.substr(0, slash)).second) break;
            }
        }
        for (const std::string& dir : ancestors) {
            if (context.inodes.find(dir) == 0) {
                addEntryNotices(dir, false, notices);
            } else if (!context.inodes.isDirectory(dir)) {
                // An item's name now also names a directory, which stat shows.
                addEntryNotices(dir, true, notices);
            }
        }
        return std::move(notices.list);
    }

    struct SNotices {
        std::vector<mount::SNotice> list;
        std::unordered_set<fuse_ino_t> listings;  // directories already told
    };

    void addEntryNotices(const std::string& target, bool detach, SNotices& notices) {
        if (detach) {
            const fuse_ino_t old = context.inodes.detach(target);
            if (old != 0) notices.list.push_back({mount::SNotice::EKind::Inode, old, {}});
        }
        std::string dir;
        std::string name;
        util::fs_split_path(target, dir, name);
        if (name.empty()) return;
        const fuse_ino_t parent = context.inodes.find(dir.empty() ? "/" : dir);
        if (parent == 0) return;
        notices.list.push_back({mount::SNotice::EKind::Entry, parent, name});
        if (notices.listings.insert(parent).second) {
            notices.list.push_back({mount::SNotice::EKind::Inode, parent, {}});
        }
    }

    // From inside a request of a mount the notices wait for its reply;
    // otherwise they go now, and the caller waits (bounded) when it may.
    void deliver(std::vector<mount::SNotice> notices, bool wait) {
        if (notices.empty()) return;
        std::shared_ptr<mount::CNotifier> target;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (state != EState::Serving || finishing || ended) return;
            target = notifier;
        }
        if (!target) return;
        if (mount::insideRequest()) {
            mount::deferNotices(target, std::move(notices));
            return;
        }
        const std::uint64_t ticket = target->post(std::move(notices));
        if (wait) target->waitFor(ticket);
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

    // A descriptor held across the stop must not go on reading what the
    // kernel kept: once the pages and attributes are dropped, its reads ask
    // the ended connection and fail. Bounded like every wait on the kernel.
    void dropKeptPages() noexcept {
        context.closing = true;
        if (!notifier) return;
        try {
            std::vector<mount::SNotice> notices;
            for (const fuse_ino_t ino : context.inodes.keptNodes())
                notices.push_back({mount::SNotice::EKind::Inode, ino, {}});
            if (notices.empty()) return;
            notifier->waitFor(notifier->post(std::move(notices)), STOP_NOTICE_WAIT);
        } catch (std::exception& e) {
            logNoticeFailure(e);
        }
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
        }
        stopper.request();
        dropKeptPages();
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
            std::lock_guard<std::mutex> lock(mutex);
            leaving = true;
        }
        unlisten();
        // Returns at once when a client keeps the notifier in the kernel.
        if (notifier) notifier->stop();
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
        context.openFiles.clear();
        context.openDirs.clear();
        fuse_session_unmount(session);
        watcher.reset();
        context.notifier.reset();
        notifier.reset();
        fuse_session_destroy(session);
        session = nullptr;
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

    fuse_session* session = nullptr;
    std::shared_ptr<mount::CNotifier> notifier;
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
    bool finishing = false;  // also: no new notices
    bool leaving = false;    // workers leave after their request
    bool ended = false;      // the connection ended under the workers
    // Kept under mutex; the statistics read them without it.
    std::atomic<unsigned>& workers = context.counters->workers;  // running
    std::atomic<unsigned>& readers = context.counters->readers;  // in read() or about to be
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
