#include "fusemount/Notifier.h"

#include "baselib/Mutex.h"
#include "baselib/ThreadAnnotations.h"
#include "baselib/exc.h"
#include "fusemount/MountLog.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fuselib::mount {

using clock_type = std::chrono::steady_clock;

struct CNotifier::SState {
    locks::CMutex mutex;
    std::condition_variable changed;
    struct SBatch {
        std::uint64_t ticket = 0;
        bool held = false;
        std::vector<SNotice> notices;
    };
    std::deque<SBatch> queue FUSELIB_GUARDED_BY(mutex);
    // Written under the mutex, read without it for the waits' fast paths.
    std::atomic<std::uint64_t> posted{0};
    std::atomic<std::uint64_t> done{0};
    // Since when the thread has been in the kernel with a notice; zero when
    // it is not.
    std::atomic<clock_type::rep> busySince{0};
    bool closing FUSELIB_GUARDED_BY(mutex) = false;
    bool finished FUSELIB_GUARDED_BY(mutex) = false;
    bool stuckLogged FUSELIB_GUARDED_BY(mutex) = false;
    // Set before the thread starts, closed by it as it ends.
    int fd = -1;
    std::string mountPoint;
    std::function<void(fuse_ino_t)> woken;
    // Shared, since a thread stuck in the kernel outlives the notifier.
    std::shared_ptr<CMountCounters> counters;

    void late() noexcept {
        if (counters) counters->noticeLate();
    }

    bool stuck() const noexcept {
        const clock_type::rep since = busySince.load(std::memory_order_acquire);
        return since != 0 && clock_type::now().time_since_epoch().count() - since >
                                 std::chrono::duration_cast<clock_type::duration>(BOUND).count();
    }
};

namespace {

// One notice as the kernel reads it: the header with the notice's code in
// place of an error, then its record, then the name with its NUL.
int write(int fd, const SNotice& notice) noexcept {
    fuse_out_header header{};
    fuse_notify_inval_inode_out inode{};
    fuse_notify_inval_entry_out entry{};
    iovec parts[3];
    int count = 2;
    parts[0] = {&header, sizeof header};
    if (notice.kind == SNotice::EKind::Inode) {
        header.error = FUSE_NOTIFY_INVAL_INODE;
        inode.ino = notice.ino;
        inode.off = 0;
        inode.len = 0;
        parts[1] = {&inode, sizeof inode};
    } else {
        header.error = FUSE_NOTIFY_INVAL_ENTRY;
        entry.parent = notice.ino;
        entry.namelen = static_cast<std::uint32_t>(notice.name.size());
        parts[1] = {&entry, sizeof entry};
        parts[2] = {const_cast<char*>(notice.name.c_str()), notice.name.size() + 1};
        count = 3;
    }
    std::size_t length = 0;
    for (int i = 0; i < count; ++i) length += parts[i].iov_len;
    header.len = static_cast<std::uint32_t>(length);
    for (;;) {
        if (writev(fd, parts, count) >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

void logRefusal(const std::string& mountPoint, int error) noexcept {
    try {
        exc::CRuntimeExc why("The kernel refused it: %1.", std::strerror(error));
        logError(mount_log, "Failed to invalidate a node of the FUSE mount at [%1].", mountPoint,
                 why);
    } catch (...) {
    }
}

}  // namespace

CNotifier::CNotifier(int device, std::string mountPoint, std::function<void(fuse_ino_t)> woken,
                     std::shared_ptr<CMountCounters> counters)
    : state(std::make_shared<SState>()) {
    // Above 0, 1 and 2, which a host may have started without.
    state->fd = fcntl(device, F_DUPFD_CLOEXEC, 3);
    if (state->fd < 0) {
        throw exc::CRuntimeExc("Failed to duplicate the FUSE device of [%1]: %2.", mountPoint,
                               std::strerror(errno));
    }
    state->mountPoint = std::move(mountPoint);
    state->woken = std::move(woken);
    state->counters = std::move(counters);
    try {
        thread = std::thread([shared = state] { serve(shared); });
    } catch (...) {
        close(state->fd);
        throw;
    }
}

CNotifier::~CNotifier() {
    stop();
}

std::uint64_t CNotifier::post(std::vector<SNotice> notices) {
    locks::CLockGuard lock(state->mutex);
    if (state->closing) return 0;
    const std::uint64_t ticket = state->posted.load() + 1;
    state->queue.push_back({ticket, false, std::move(notices)});
    state->posted.store(ticket, std::memory_order_release);
    state->changed.notify_all();
    return ticket;
}

std::uint64_t CNotifier::hold() {
    locks::CLockGuard lock(state->mutex);
    if (state->closing) return 0;
    const std::uint64_t ticket = state->posted.load() + 1;
    state->queue.push_back({ticket, true, {}});
    state->posted.store(ticket, std::memory_order_release);
    return ticket;
}

void CNotifier::release(std::uint64_t ticket, std::vector<SNotice> notices) noexcept {
    locks::CLockGuard lock(state->mutex);
    for (SState::SBatch& batch : state->queue) {
        if (batch.ticket != ticket) continue;
        batch.held = false;
        batch.notices = std::move(notices);
        state->changed.notify_all();
        return;
    }
}

void CNotifier::waitFor(std::uint64_t ticket, std::chrono::milliseconds bound) noexcept {
    if (state->done.load(std::memory_order_acquire) >= ticket) return;
    locks::CUniqueLock lock(state->mutex);
    const auto deadline = clock_type::now() + bound;
    while (state->done.load() < ticket && !state->closing) {
        if (state->stuck()) {
            if (!state->stuckLogged) {
                state->stuckLogged = true;
                try {
                    // Held by a client, or only kept busy: the write cannot
                    // tell, so the entry says both.
                    exc::CRuntimeExc why(
                        "The kernel has not taken a notice for 20 ms: a client holds the folder "
                        "or pages it names, or keeps them busy; the change shows once the kernel "
                        "takes it.");
                    logError(mount_log,
                             "An invalidation of the FUSE mount at [%1] waits in the kernel.",
                             state->mountPoint, why);
                } catch (...) {
                }
            }
            state->late();
            return;
        }
        if (state->changed.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
            if (state->done.load() < ticket) state->late();
            return;
        }
    }
}

void CNotifier::catchUp() noexcept {
    const std::uint64_t posted = state->posted.load(std::memory_order_acquire);
    if (state->done.load(std::memory_order_acquire) >= posted) return;
    waitFor(posted);
}

void CNotifier::stop() noexcept {
    if (!thread.joinable()) return;
    locks::CUniqueLock lock(state->mutex);
    state->closing = true;
    state->changed.notify_all();
    // Waits written out, not with a predicate: the analysis sees the
    // guarded fields read under the lock.
    const auto deadline = clock_type::now() + BOUND * 5;
    while (!state->finished) {
        if (state->changed.wait_until(lock.native(), deadline) == std::cv_status::timeout) break;
    }
    const bool ended = state->finished;
    lock.unlock();
    if (ended) {
        thread.join();
    } else {
        thread.detach();
    }
}

void CNotifier::serve(const std::shared_ptr<SState>& state) noexcept {
    pthread_setname_np(pthread_self(), "fuselib-notify");
    locks::CUniqueLock lock(state->mutex);
    for (;;) {
        while (!state->closing && (state->queue.empty() || state->queue.front().held)) {
            state->changed.wait(lock.native());
        }
        if (state->closing) break;
        std::vector<SNotice> notices = std::move(state->queue.front().notices);
        state->queue.pop_front();
        lock.unlock();
        std::vector<fuse_ino_t> woken;
        for (const SNotice& notice : notices) {
            state->busySince.store(clock_type::now().time_since_epoch().count(),
                                   std::memory_order_release);
            const int error = write(state->fd, notice);
            state->busySince.store(0, std::memory_order_release);
            if (state->counters) state->counters->noticeSent();
            // ENOENT: the kernel holds nothing of it.
            if (error != 0 && error != ENOENT && error != ENOTCONN && error != ENODEV) {
                logRefusal(state->mountPoint, error);
            }
            if (notice.kind == SNotice::EKind::Inode) woken.push_back(notice.ino);
        }
        lock.lock();
        state->stuckLogged = false;
        if (state->closing) break;
        for (const fuse_ino_t ino : woken) state->woken(ino);
        state->done.fetch_add(1, std::memory_order_release);
        state->changed.notify_all();
    }
    state->finished = true;
    state->changed.notify_all();
    lock.unlock();
    close(state->fd);
}

}  // namespace fuselib::mount
