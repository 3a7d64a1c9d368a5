#include "fusemount/Notifier.h"

#include "baselib/Mutex.h"
#include "baselib/ThreadAnnotations.h"
#include "baselib/exc.h"
#include "fusemount/MountLog.h"
#include "fusemount/writer/NoticeWriter.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <tuple>

// The writer program, embedded by the build.
extern const unsigned char fuselib_notice_writer_image[];
extern const std::size_t fuselib_notice_writer_image_size;

namespace fuselib::mount {

using clock_type = std::chrono::steady_clock;

namespace {

// How long every writer must have been busy before another one starts.
constexpr auto START_AFTER = std::chrono::milliseconds(2);
// A writer forked from the program keeps the pages the program had then,
// and so a copy of each one the program changed since: an idle one goes at
// this age (the last one for a fresh one).
constexpr auto WRITER_LIFETIME = std::chrono::seconds(10);
// At most so many notices of one node go to a writer at once (in one write
// below PIPE_BUF), found among so many queued after the first.
constexpr std::size_t BATCH = 8;
constexpr int BATCH_LOOKAHEAD = 64;

using SRequest = fuselib_notice_request;
static_assert(BATCH * sizeof(SRequest) <= PIPE_BUF);
constexpr std::size_t MAX_NAME = FUSELIB_NOTICE_MAX_NAME;

// Moves the descriptors a writer works with to their places (the image,
// when given, to the one after them, closed at exec), closes every other
// one and blocks every signal. Async-signal-safe: it runs between fork (or
// vfork) and exec.
bool placeWriterDescriptors(int device, int requests, int results, int image) noexcept {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    // Above the three targets and the three sources, so that no move
    // overwrites a descriptor still to be moved.
    int lowest = FUSELIB_NOTICE_RESULTS + 1;
    for (const int fd : {device, requests, results, image})
        if (fd >= lowest) lowest = fd + 1;
    const int moved[3] = {fcntl(device, F_DUPFD, lowest), fcntl(requests, F_DUPFD, lowest),
                          fcntl(results, F_DUPFD, lowest)};
    if (moved[0] < 0 || moved[1] < 0 || moved[2] < 0) return false;
    if (dup2(moved[0], FUSELIB_NOTICE_DEVICE) < 0 || dup2(moved[1], FUSELIB_NOTICE_REQUESTS) < 0 ||
        dup2(moved[2], FUSELIB_NOTICE_RESULTS) < 0) {
        return false;
    }
    int last = FUSELIB_NOTICE_RESULTS;
    if (image >= 0) {
        const int program = fcntl(image, F_DUPFD, lowest);
        if (program < 0 || dup2(program, ++last) < 0 || fcntl(last, F_SETFD, FD_CLOEXEC) != 0)
            return false;
    }
    close_range(0, FUSELIB_NOTICE_DEVICE - 1, 0);
    close_range(static_cast<unsigned>(last) + 1, ~0u, 0);
    return true;
}

// The writer program in memory, sealed; -1 when the system refuses that
// (the writers are then forked copies of the program).
int writerImage() noexcept {
    const int fd = memfd_create("fuselib-notice-writer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return -1;
    const unsigned char* at = fuselib_notice_writer_image;
    std::size_t left = fuselib_notice_writer_image_size;
    while (left > 0) {
        const ssize_t n = write(fd, at, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return -1;
        }
        at += n;
        left -= static_cast<std::size_t>(n);
    }
    fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    return fd;
}

void closeFd(int& fd) noexcept {
    if (fd >= 0) close(fd);
    fd = -1;
}

void logRefusal(const std::string& mountPoint, const std::string& reason) noexcept {
    try {
        exc::CRuntimeExc why("%1", reason);
        logError(mount_log, "Failed to invalidate a node of the FUSE mount at [%1].", mountPoint,
                 why);
    } catch (...) {
    }
}

struct SNoticeLess {
    bool operator()(const SNotice& a, const SNotice& b) const noexcept {
        return std::tie(a.kind, a.ino, a.name) < std::tie(b.kind, b.ino, b.name);
    }
};

}  // namespace

struct CNotifier::SState {
    // Per pending notice. Generations are the posts'.
    struct SRecord {
        // The oldest post that no finished write began after; what waits
        // compare with.
        std::uint64_t unwritten = 0;
        // The oldest post that no write began after yet (0: none), its
        // place in the queue and since when it waits.
        std::uint64_t waiting = 0;
        std::uint64_t order = 0;
        clock_type::time_point since;
        bool writing = false;
    };
    using records_t = std::map<SNotice, SRecord, SNoticeLess>;

    struct SWriter {
        int requests = -1;
        int results = -1;
        // The notices it was handed, in order; the first is being written,
        // since started.
        std::deque<records_t::iterator> records;
        bool busy = false;
        clock_type::time_point started;
        clock_type::time_point born;
    };

    locks::CMutex mutex;
    std::condition_variable changed;
    records_t records FUSELIB_GUARDED_BY(mutex);
    // The records waiting for a writer, oldest first.
    std::map<std::uint64_t, records_t::iterator> queue FUSELIB_GUARDED_BY(mutex);
    std::uint64_t generation FUSELIB_GUARDED_BY(mutex) = 0;
    std::uint64_t nextOrder FUSELIB_GUARDED_BY(mutex) = 0;
    // Nodes whose notice a writer holds: the kernel takes the notices of
    // one node one after the other anyway, and a second writer would only
    // block behind the first.
    std::set<fuse_ino_t> busyNodes FUSELIB_GUARDED_BY(mutex);
    std::set<fuse_ino_t> refused FUSELIB_GUARDED_BY(mutex);
    std::set<fuse_ino_t> stuckNodes FUSELIB_GUARDED_BY(mutex);
    bool closing FUSELIB_GUARDED_BY(mutex) = false;
    bool stuckLogged FUSELIB_GUARDED_BY(mutex) = false;
    // Written under the mutex, read without it for the fast paths.
    std::atomic<std::size_t> pending{0};
    std::atomic<std::size_t> stuckCount{0};
    std::thread dispatcher FUSELIB_GUARDED_BY(mutex);

    // Started and ended by the dispatcher; a post hands notices to an idle
    // one at once, so that they are in the kernel before the dispatcher
    // even wakes.
    std::vector<SWriter> writers FUSELIB_GUARDED_BY(mutex);
    clock_type::time_point nextStart FUSELIB_GUARDED_BY(mutex);
    int device = -1;
    // The writer program; -1 once writers are forks of the program.
    int image = -1;

    // Wakes the dispatcher; open as long as the state, so that a post
    // racing with stop() never writes to a reused descriptor.
    int wake = -1;
    std::string mountPoint;
    std::function<void(fuse_ino_t)> woken;
    std::shared_ptr<CMountCounters> counters;

    ~SState() {
        closeFd(image);
        closeFd(device);
        closeFd(wake);
    }

    void late() noexcept {
        if (counters) counters->noticeLate();
    }

    void signal() noexcept {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = write(wake, &one, sizeof one);
    }

    // Whether a wait for the posts of ticket is over; sets gaveUp when it
    // is only because a node is stuck.
    bool written(const STicket& ticket, bool& gaveUp) FUSELIB_REQUIRES(mutex) {
        for (const SNotice& notice : ticket.notices) {
            const auto it = records.find(notice);
            if (it == records.end() || it->second.unwritten == 0 ||
                it->second.unwritten > ticket.generation) {
                continue;
            }
            if (stuckNodes.count(notice.ino) == 0) return false;
            gaveUp = true;
        }
        return true;
    }

    bool caughtUp(std::uint64_t before, bool& gaveUp) FUSELIB_REQUIRES(mutex) {
        for (const auto& [notice, record] : records) {
            if (record.unwritten == 0 || record.unwritten > before) continue;
            if (stuckNodes.count(notice.ino) == 0) return false;
            gaveUp = true;
        }
        return true;
    }

    void enqueue(records_t::iterator it) FUSELIB_REQUIRES(mutex) { queue.emplace(it->second.order, it); }

    void dispatch() noexcept;
    bool startWriter() noexcept;
    clock_type::time_point refresh(clock_type::time_point now, bool& logStuck)
        FUSELIB_REQUIRES(mutex);
    clock_type::time_point assign(clock_type::time_point now) FUSELIB_REQUIRES(mutex);
    void finish(SWriter& writer, bool ended, int error, std::vector<fuse_ino_t>& wake,
                std::vector<std::string>& refusals) FUSELIB_REQUIRES(mutex);
};

CNotifier::CNotifier(int device, std::string mountPoint, std::function<void(fuse_ino_t)> woken,
                     std::shared_ptr<CMountCounters> counters)
    : state(std::make_shared<SState>()) {
    state->mountPoint = std::move(mountPoint);
    state->woken = std::move(woken);
    state->counters = std::move(counters);
    // Above 0, 1 and 2, which a host may have started without.
    state->device = fcntl(device, F_DUPFD_CLOEXEC, 3);
    if (state->device < 0) {
        throw exc::CRuntimeExc("Failed to duplicate the FUSE device of [%1]: %2.",
                               state->mountPoint, std::strerror(errno));
    }
    state->image = writerImage();
    state->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake < 0) {
        throw exc::CRuntimeExc("Failed to make the notifier of the FUSE mount at [%1]: %2.",
                               state->mountPoint, std::strerror(errno));
    }
    locks::CLockGuard lock(state->mutex);
    state->dispatcher = std::thread([shared = state.get()] { shared->dispatch(); });
}

CNotifier::~CNotifier() {
    stop();
}

CNotifier::STicket CNotifier::post(std::vector<SNotice> notices) {
    STicket ticket;
    locks::CLockGuard lock(state->mutex);
    if (state->closing) return ticket;
    ticket.generation = ++state->generation;
    const auto now = clock_type::now();
    bool queued = false;
    for (const SNotice& notice : notices) {
        // Longer names cannot be in the kernel.
        if (notice.name.size() > MAX_NAME) continue;
        const auto it = state->records.try_emplace(notice).first;
        SState::SRecord& record = it->second;
        if (record.unwritten == 0) record.unwritten = ticket.generation;
        if (record.waiting != 0) continue;
        record.waiting = ticket.generation;
        record.order = ++state->nextOrder;
        record.since = now;
        if (!record.writing) {
            state->enqueue(it);
            queued = true;
        }
    }
    state->pending.store(state->records.size(), std::memory_order_release);
    if (queued) {
        state->assign(now);
        state->signal();
    }
    ticket.notices = std::move(notices);
    return ticket;
}

void CNotifier::waitFor(const STicket& ticket, std::chrono::milliseconds bound) noexcept {
    if (ticket.generation == 0 || state->pending.load(std::memory_order_acquire) == 0) return;
    locks::CUniqueLock lock(state->mutex);
    const auto deadline = clock_type::now() + bound;
    bool gaveUp = false;
    while (!state->closing && !state->written(ticket, gaveUp)) {
        if (state->changed.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
            if (!state->closing && !state->written(ticket, gaveUp)) gaveUp = true;
            break;
        }
    }
    if (gaveUp) state->late();
}

void CNotifier::catchUp() noexcept {
    if (state->pending.load(std::memory_order_acquire) == 0) return;
    locks::CUniqueLock lock(state->mutex);
    const std::uint64_t before = state->generation;
    const auto deadline = clock_type::now() + BOUND;
    bool gaveUp = false;
    while (!state->closing && !state->caughtUp(before, gaveUp)) {
        if (state->changed.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
            if (!state->closing && !state->caughtUp(before, gaveUp)) gaveUp = true;
            break;
        }
    }
    if (gaveUp) state->late();
}

bool CNotifier::stuck(fuse_ino_t ino) const noexcept {
    if (state->stuckCount.load(std::memory_order_acquire) == 0) return false;
    locks::CLockGuard lock(state->mutex);
    return state->stuckNodes.count(ino) != 0;
}

void CNotifier::stop() noexcept {
    std::thread dispatcher;
    {
        locks::CLockGuard lock(state->mutex);
        state->closing = true;
        dispatcher = std::move(state->dispatcher);
        state->changed.notify_all();
        state->signal();
    }
    if (dispatcher.joinable()) dispatcher.join();
}

// The one thread of the notifier. It never blocks in the kernel for a
// client: it only polls, and writes to pipes that have room.
void CNotifier::SState::dispatch() noexcept {
    pthread_setname_np(pthread_self(), "fuselib-notify");
    // Signals go to the host's threads; a request to a writer that died
    // raises SIGPIPE here, which waits blocked until it is taken back.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    startWriter();
    std::vector<pollfd> polled;
    std::vector<fuse_ino_t> wakeFor;
    std::vector<std::string> refusals;
    for (;;) {
        bool logStuck = false;
        bool start = false;
        int timeout = -1;
        {
            locks::CLockGuard lock(mutex);
            if (closing) break;
            // What the last poll found, before the waiters are told.
            for (std::size_t i = 1; i < polled.size(); ++i) {
                if (polled[i].revents == 0) continue;
                SWriter& writer = writers[i - 1];
                for (;;) {
                    int error = 0;
                    const ssize_t got = read(writer.results, &error, sizeof error);
                    if (got < 0 && errno == EINTR) continue;
                    if (got < 0 && errno == EAGAIN) break;
                    const bool ended = got != sizeof error;
                    finish(writer, ended, error, wakeFor, refusals);
                    if (ended) {
                        closeFd(writer.requests);
                        closeFd(writer.results);
                        break;
                    }
                }
            }
            polled.clear();
            const auto now = clock_type::now();
            auto writersDue = clock_type::time_point::max();
            for (SWriter& writer : writers) {
                if (writer.busy || image >= 0) continue;
                if (now - writer.born < WRITER_LIFETIME) {
                    writersDue = std::min(writersDue, writer.born + WRITER_LIFETIME);
                    continue;
                }
                closeFd(writer.requests);
                closeFd(writer.results);
            }
            writers.erase(std::remove_if(writers.begin(), writers.end(),
                                         [](const SWriter& w) { return w.results < 0; }),
                          writers.end());
            const auto due = assign(now);
            // One writer is always there, so that a change never waits for
            // a fork.
            if (writers.empty()) writersDue = nextStart;
            start = due <= now || (writers.empty() && nextStart <= now);
            const auto next = std::min({refresh(now, logStuck), due, writersDue});
            if (next != clock_type::time_point::max()) {
                timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(
                    0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
            }
            pending.store(records.size(), std::memory_order_release);
            changed.notify_all();
        }
        for (const std::string& refusal : refusals) logRefusal(mountPoint, refusal);
        refusals.clear();
        for (const fuse_ino_t ino : wakeFor) woken(ino);
        wakeFor.clear();
        if (logStuck) {
            try {
                exc::CRuntimeExc why(
                    "The kernel has not taken a notice for a second; a client holds the folder "
                    "or the pages it names.");
                logError(mount_log,
                         "Changes of the FUSE mount at [%1] show only after the short timeouts "
                         "in some folders.",
                         mountPoint, why);
            } catch (...) {
            }
        }
        if (start) {
            if (startWriter()) continue;
            timeout = timeout < 0 ? 1000 : std::min(timeout, 1000);
        }

        polled.push_back({wake, POLLIN, 0});
        {
            locks::CLockGuard lock(mutex);
            for (const SWriter& writer : writers) polled.push_back({writer.results, POLLIN, 0});
        }
        poll(polled.data(), polled.size(), timeout);
        std::uint64_t count;
        [[maybe_unused]] const ssize_t n = read(wake, &count, sizeof count);
    }
    // Writers end at the end of their requests; one the kernel holds, once
    // it lets go.
    locks::CLockGuard lock(mutex);
    for (SWriter& writer : writers) {
        closeFd(writer.requests);
        closeFd(writer.results);
    }
    writers.clear();
    closeFd(device);
}

// Hands each idle writer the oldest notice of a node no writer holds.
// Returns when another writer should start; max() for never.
clock_type::time_point CNotifier::SState::assign(clock_type::time_point now) {
    auto next = queue.begin();
    // Runs under the mutex that assign holds.
    const auto take = [&]() FUSELIB_REQUIRES(mutex) {
        while (next != queue.end() && busyNodes.count(next->second->first.ino) != 0) ++next;
        return next != queue.end();
    };
    bool idle = false;
    for (SWriter& writer : writers) {
        if (writer.busy) continue;
        if (!take()) {
            idle = true;
            break;
        }
        // With the first, the notices of the same node close behind it (a
        // change names an entry and its folder's listing): the kernel takes
        // them one after the other anyway, and one trip to the writer
        // serves them all.
        const fuse_ino_t ino = next->second->first.ino;
        std::vector<decltype(queue)::iterator> batch{next};
        auto more = std::next(next);
        for (int looked = 0; more != queue.end() && looked < BATCH_LOOKAHEAD &&
                             batch.size() < BATCH;
             ++more, ++looked) {
            if (more->second->first.ino == ino) batch.push_back(more);
        }
        SRequest requests[BATCH] = {};
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const SNotice& notice = batch[i]->second->first;
            SRequest& request = requests[i];
            request.kind = notice.kind == SNotice::EKind::Inode ? FUSELIB_NOTICE_INODE
                                                                : FUSELIB_NOTICE_ENTRY;
            request.ino = notice.ino;
            request.name_length = static_cast<std::uint32_t>(notice.name.size());
            std::memcpy(request.name, notice.name.c_str(), notice.name.size() + 1);
        }
        const std::size_t size = batch.size() * sizeof(SRequest);
        if (write(writer.requests, requests, size) != static_cast<ssize_t>(size)) {
            // Ended: its result pipe says so at the next poll.
            if (errno == EPIPE) {
                sigset_t pipe;
                sigemptyset(&pipe);
                sigaddset(&pipe, SIGPIPE);
                const timespec zero{};
                sigtimedwait(&pipe, nullptr, &zero);
            }
            continue;
        }
        // The first queued notice after the batch's first that the batch
        // does not take: where the next writer looks.
        auto after = std::next(batch.front());
        for (std::size_t k = 1; k < batch.size() && after == batch[k]; ++k) ++after;
        next = after;
        for (const auto& queued : batch) {
            const records_t::iterator it = queued->second;
            queue.erase(queued);
            it->second.writing = true;
            it->second.waiting = 0;
            writer.records.push_back(it);
        }
        busyNodes.insert(ino);
        writer.busy = true;
        writer.started = now;
    }
    if (idle || writers.size() >= MAX_WRITERS || !take()) return clock_type::time_point::max();
    // Not for writes the kernel takes in microseconds: a fork may take
    // longer than the notices it would help with.
    auto due = nextStart;
    for (const SWriter& writer : writers) due = std::max(due, writer.started + START_AFTER);
    return due;
}

// Which nodes are stuck now, and when that may change next.
clock_type::time_point CNotifier::SState::refresh(clock_type::time_point now, bool& logStuck) {
    auto next = clock_type::time_point::max();
    // Per node, since when its oldest late notice waits.
    std::map<fuse_ino_t, clock_type::time_point> late;
    const auto add = [&](fuse_ino_t ino, clock_type::time_point since) {
        const auto [it, added] = late.emplace(ino, since);
        if (!added && since < it->second) it->second = since;
    };
    unsigned held = 0;
    for (const SWriter& writer : writers) {
        if (!writer.busy) continue;
        if (now - writer.started >= BOUND) {
            ++held;
            add(writer.records.front()->first.ino, writer.started);
        } else {
            next = std::min(next, writer.started + BOUND);
        }
    }
    const bool allHeld = held == MAX_WRITERS;
    for (const auto& [order, it] : queue) {
        // In the order of their posts, so the first that waits less than
        // BOUND is the earliest to turn late.
        if (!allHeld && now - it->second.since < BOUND) {
            next = std::min(next, it->second.since + BOUND);
            break;
        }
        add(it->first.ino, it->second.since);
    }
    std::set<fuse_ino_t> now_stuck = refused;
    auto oldest = clock_type::time_point::max();
    for (const auto& [ino, since] : late) {
        now_stuck.insert(ino);
        oldest = std::min(oldest, since);
    }
    if (late.empty()) {
        stuckLogged = false;
    } else if (!stuckLogged) {
        if (now - oldest >= std::chrono::seconds(1)) {
            stuckLogged = logStuck = true;
        } else {
            next = std::min(next, oldest + std::chrono::seconds(1));
        }
    }
    if (now_stuck != stuckNodes) {
        stuckNodes = std::move(now_stuck);
        stuckCount.store(stuckNodes.size(), std::memory_order_release);
        changed.notify_all();
    }
    return next;
}

void CNotifier::SState::finish(SWriter& writer, bool ended, int error,
                               std::vector<fuse_ino_t>& wakeFor,
                               std::vector<std::string>& refusals) {
    if (writer.records.empty()) return;
    const fuse_ino_t ino = writer.records.front()->first.ino;
    // One result per notice; a writer that ended wrote none of the rest.
    do {
        const records_t::iterator it = writer.records.front();
        writer.records.pop_front();
        const SNotice& notice = it->first;
        if (ended) {
            refused.insert(ino);
            refusals.push_back("The process that wrote it ended.");
        } else {
            if (counters) counters->noticeSent();
            // ENOENT: the kernel holds nothing of it; ENOTCONN, ENODEV: the
            // mount is ending.
            if (error == 0 || error == ENOENT || error == ENOTCONN || error == ENODEV) {
                refused.erase(ino);
                if (notice.kind == SNotice::EKind::Inode && (error == 0 || error == ENOENT))
                    wakeFor.push_back(ino);
            } else {
                refused.insert(ino);
                refusals.push_back(std::string("The kernel refused it: ") +
                                   std::strerror(error) + ".");
            }
        }
        SRecord& record = it->second;
        record.writing = false;
        record.unwritten = record.waiting;
        if (record.waiting != 0) {
            enqueue(it);
        } else {
            records.erase(it);
        }
    } while (ended && !writer.records.empty());
    // The next of the batch is in the kernel from now on.
    writer.started = clock_type::now();
    if (writer.records.empty()) {
        writer.busy = false;
        busyNodes.erase(ino);
    }
}

// A writer runs the writer program, started from its image with vfork, so
// that the program's pages are never shared copy-on-write, and forks once
// itself; where the system refuses to run the image, it is forked twice from
// the program. Either way it is nobody's child here once it runs: no zombie
// stays, and no host's waitpid(-1) or SIGCHLD handler waits for it.
bool CNotifier::SState::startWriter() noexcept {
    int requests[2] = {-1, -1};
    int results[2] = {-1, -1};
    const auto failed = [&](const char* what) {
        const int error = errno;
        for (int& fd : requests) closeFd(fd);
        for (int& fd : results) closeFd(fd);
        {
            locks::CLockGuard lock(mutex);
            nextStart = clock_type::now() + std::chrono::seconds(1);
        }
        try {
            exc::CRuntimeExc why("%1: %2.", what, std::strerror(error));
            logError(mount_log,
                     "Failed to start a writer of the notices of the FUSE mount at [%1].",
                     mountPoint, why);
        } catch (...) {
        }
        return false;
    };
    if (pipe2(requests, O_CLOEXEC) != 0 || pipe2(results, O_CLOEXEC) != 0) return failed("pipe");
    static char name[] = "fuselib-notice-writer";
    static char* const argv[] = {name, nullptr};
    static char* const envp[] = {nullptr};
    for (;;) {
        const bool spawn = image >= 0;
        const pid_t middle = spawn ? vfork() : fork();
        if (middle < 0) return failed("fork");
        if (middle == 0) {
            if (!placeWriterDescriptors(device, requests[0], results[1], image)) _exit(126);
            if (spawn) {
                fexecve(FUSELIB_NOTICE_RESULTS + 1, argv, envp);
                _exit(127);
            }
            const pid_t writer = fork();
            if (writer == 0) fuselib_notice_serve();
            _exit(writer < 0 ? 1 : 0);
        }
        int status = 0;
        pid_t reaped;
        do {
            reaped = waitpid(middle, &status, 0);
        } while (reaped < 0 && errno == EINTR);
        // Not ours to reap when the host ignores SIGCHLD or reaped it first.
        const bool exited = reaped != middle || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (exited) break;
        if (!(spawn && WIFEXITED(status) && WEXITSTATUS(status) == 127)) {
            errno = EAGAIN;
            return failed("fork");
        }
        // Refused to run (a memfd without exec, a seccomp filter): forks,
        // from now on.
        closeFd(image);
    }
    closeFd(requests[0]);
    closeFd(results[1]);
    if (fcntl(requests[1], F_SETFL, O_NONBLOCK) != 0 ||
        fcntl(results[0], F_SETFL, O_NONBLOCK) != 0) {
        return failed("fcntl");
    }
    SWriter writer;
    writer.requests = requests[1];
    writer.results = results[0];
    writer.born = clock_type::now();
    locks::CLockGuard lock(mutex);
    writers.push_back(writer);
    return true;
}

}  // namespace fuselib::mount
