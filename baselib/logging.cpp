#include "baselib/logging.h"

#include "baselib/exc.h"
#include "baselib/exc_fork.h"
#include "baselib/util.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace logging {

namespace {

// The bound of the default sink (logging.h says it to the program).
constexpr std::size_t LINE_BYTES = 1024;
constexpr std::size_t SECTION_BYTES = 64;
constexpr int LINES_PER_WINDOW = 50;
constexpr int REPEATS_PER_WINDOW = 5;
constexpr std::size_t QUEUE_LINES = 256;
constexpr long long WINDOW_NS = 1000000000;
constexpr long long EXIT_FLUSH_NS = 1000000000;
// How often a writer stuck on a full stderr looks whether it should stop.
constexpr long long POLL_SLICE_NS = 100000000;
constexpr int STDERR_FD = 2;

std::atomic<bool> infoShown{false};

const char* levelName(ELevel level) {
    return level == ELevel::Error ? "ERROR" : "INFO";
}

long long monotonicNs() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// "2026-12-20T23:20:58.123Z"
std::string utcTimestamp() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm parts {};
    gmtime_r(&ts.tv_sec, &parts);
    char buf[40];
    const int n =
        std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                      parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                      static_cast<int>(ts.tv_nsec / 1000000));
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

// Length of the UTF-8 sequence at s that is well formed and no C1 control
// (which some terminals take as the start of an escape sequence), else 0.
std::size_t printableUtf8(const unsigned char* s, std::size_t n) {
    std::size_t len = 0;
    unsigned cp = 0;
    if (s[0] >= 0xC2 && s[0] <= 0xDF) {
        len = 2;
        cp = s[0] & 0x1Fu;
    } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
        len = 3;
        cp = s[0] & 0x0Fu;
    } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
        len = 4;
        cp = s[0] & 0x07u;
    } else {
        return 0;
    }
    if (n < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0u) != 0x80u) return 0;
        cp = (cp << 6) | (s[i] & 0x3Fu);
    }
    if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
    if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
    return cp < 0xA0 ? 0 : len;
}

// Appends text escaped as long as out stays within limit bytes; false when
// it had to stop before the end.
bool appendEscaped(std::string& out, std::string_view text, std::size_t limit) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        char unit[5];
        std::size_t unitLen = 2;
        std::size_t consumed = 1;
        const unsigned char c = s[i];
        unit[0] = '\\';
        if (c == '\\') {
            unit[1] = '\\';
        } else if (c == '\n') {
            unit[1] = 'n';
        } else if (c == '\r') {
            unit[1] = 'r';
        } else if (c == '\t') {
            unit[1] = 't';
        } else if (c >= 0x20 && c < 0x7F) {
            unit[0] = static_cast<char>(c);
            unitLen = 1;
        } else if (const std::size_t len = c >= 0x80 ? printableUtf8(s + i, text.size() - i) : 0) {
            unitLen = consumed = len;
            text.copy(unit, len, i);
        } else {
            static const char hex[] = "0123456789abcdef";
            unit[1] = 'x';
            unit[2] = hex[c >> 4];
            unit[3] = hex[c & 0xFu];
            unitLen = 4;
        }
        if (out.size() + unitLen > limit) return false;
        out.append(unit, unitLen);
        i += consumed;
    }
    return true;
}

// One line of at most LINE_BYTES, newline included. text may be the head of
// a longer entry of textSize bytes; tail is kept whole after it.
std::string formatLine(ELevel level, const std::string& section, std::string_view text,
                       std::size_t textSize, const std::string& tail) {
    std::string line = utcTimestamp();
    line.reserve(LINE_BYTES);
    line += ' ';
    line += levelName(level);
    line += ' ';
    if (!appendEscaped(line, section, line.size() + SECTION_BYTES)) line += "...";
    line += ' ';
    const std::size_t start = line.size();
    const std::size_t limit = LINE_BYTES - 1 - tail.size();
    if (!appendEscaped(line, text, limit) || textSize != text.size()) {
        const std::string cut = "... [" + std::to_string(textSize) + " bytes]";
        line.resize(start);
        appendEscaped(line, text, limit - cut.size());
        line += cut;
    }
    line += tail;
    line += '\n';
    return line;
}

enum class EWrite { Done, Busy, Failed, Gone };

// Whether SIGPIPE is pending for this thread itself. sigpending() adds what
// is pending for the whole process, and a SIGPIPE sent to the process would
// hide the one a write raises here. When the thread's own set cannot be read
// the program's signal is the one kept.
bool pipePendingInThread() {
    const int fd = open("/proc/thread-self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    char buf[4096];
    std::size_t got = 0;
    for (ssize_t n; got < sizeof buf - 1 && (n = read(fd, buf + got, sizeof buf - 1 - got)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        got += static_cast<std::size_t>(n);
    }
    close(fd);
    buf[got] = '\0';
    const char* field = std::strstr(buf, "\nSigPnd:");
    if (field == nullptr) return true;
    const unsigned long long bits = std::strtoull(field + std::strlen("\nSigPnd:"), nullptr, 16);
    return ((bits >> (SIGPIPE - 1)) & 1u) != 0;
}

// Writes data to stderr unless it stays full until deadline (Busy), a write
// fails (Failed) or its reader is gone (Gone). SIGPIPE is blocked in this
// thread meanwhile and the one that the write raised is taken back, so that
// it reaches neither the process nor the program's handler.
EWrite writeAll(const std::string& data, long long deadline) {
    sigset_t pipeOnly;
    sigset_t saved;
    sigset_t pending;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &saved);
    sigpending(&pending);
    const bool pendingBefore = sigismember(&pending, SIGPIPE) == 1 && pipePendingInThread();

    EWrite result = EWrite::Done;
    std::size_t done = 0;
    while (done < data.size()) {
        struct pollfd out {
            STDERR_FD, POLLOUT, 0
        };
        const long long left = deadline - monotonicNs();
        const int ready = poll(&out, 1, left > 0 ? static_cast<int>((left + 999999) / 1000000) : 0);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (out.revents & POLLNVAL) != 0) {
            result = EWrite::Gone;
            break;
        }
        if (ready == 0) {
            result = EWrite::Busy;
            break;
        }
        const ssize_t n = ::write(STDERR_FD, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;  // EAGAIN: the program made stderr non-blocking; poll waits
        } else {
            result = n < 0 && (errno == EPIPE || errno == EBADF) ? EWrite::Gone : EWrite::Failed;
            if (n < 0 && errno == EPIPE && !pendingBefore) {
                const struct timespec now {};
                sigtimedwait(&pipeOnly, nullptr, &now);
            }
            break;
        }
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return result;
}

// The bound held when lines are written, not only when they are queued:
// lines that waited in the queue behind a stalled reader of stderr would
// otherwise go out all at once. A line may start once fewer than
// LINES_PER_WINDOW lines ended in the second before; each counts from when
// its write ended, so no second of the output, wherever it starts, holds
// more than LINES_PER_WINDOW lines.
class CWriteBudget {
public:
    CWriteBudget() { ends.fill(-WINDOW_NS); }
    bool allows(long long now) const { return now - ends[oldest] >= WINDOW_NS; }
    void spend(long long end) {
        ends[oldest] = end;
        oldest = (oldest + 1) % ends.size();
    }

private:
    std::array<long long, LINES_PER_WINDOW> ends{};
    std::size_t oldest = 0;
};

class CHeld {
public:
    explicit CHeld(pthread_mutex_t& m) : mutex(m) { pthread_mutex_lock(&mutex); }
    ~CHeld() { pthread_mutex_unlock(&mutex); }
    CHeld(const CHeld&) = delete;
    CHeld& operator=(const CHeld&) = delete;

private:
    pthread_mutex_t& mutex;
};

// The default sink's state: the limits, the queue and its writer thread.
// Never destroyed, since objects destroyed at exit may still log; the thread
// is stopped at exit (or when the library is unloaded) and later entries are
// written directly, as far as stderr takes them at once.
class CStderrWriter {
public:
    CStderrWriter() {
        pthread_mutex_init(&mutex, nullptr);
        initWake();
    }

    static CStderrWriter& instance() {
        static auto* writer = new CStderrWriter;
        return *writer;
    }

    void log(const SLogEntry& entry) {
        if (broken.load(std::memory_order_relaxed)) return;
        const CHeld held(mutex);
        if (broken.load()) return;
        start();
        admit(entry, monotonicNs());
        if (running) {
            pthread_cond_signal(&wake);
        } else {
            writeQueuedNow();
        }
    }

    // Around fork() (see installForkHandlers): the lock is held across it,
    // so no other thread is inside the state, or in gmtime_r, meanwhile.
    bool lockForFork() noexcept { return pthread_mutex_lock(&mutex) == 0; }
    void unlockInParent() noexcept { pthread_mutex_unlock(&mutex); }

    // The parent's writer thread does not exist here, and its queue and
    // counts are the parent's to write. locked: this thread holds the lock
    // from lockForFork and lets go of it; otherwise it is made anew.
    void restartInChild(bool locked) noexcept {
        if (locked) {
            pthread_mutex_unlock(&mutex);
        } else {
            pthread_mutex_init(&mutex, nullptr);
        }
        initWake();
        running = false;
        stopping.store(false);
        queue.clear();
        writing = false;
        budget = CWriteBudget();
        recent.clear();
        dropped = 0;
        windowEnd = 0;
        linesInWindow = 0;
        notedInWindow = false;
    }

    void stop() {
        bool joinable = false;
        {
            const CHeld held(mutex);
            joinable = running;
            stopDeadline.store(monotonicNs() + EXIT_FLUSH_NS);
            stopping.store(true);
            pthread_cond_signal(&wake);
        }
        if (joinable) pthread_join(thread, nullptr);
    }

private:
    // What the writer thread queues of what it held back: in a window, the
    // sums and the note of drops; at exit, first the sums, then the last note.
    enum class EHeldBack { InWindow, SumsAtExit, LastNote };

    struct SQueued {
        std::string line;
        long long entries;  // how many entries the line stands for
        bool pastBound;     // the one last line at exit
    };
    struct SRecent {
        ELevel level;
        std::string section;
        std::string text;  // the head kept of the entry
        std::size_t textSize;
        std::size_t textHash;  // of the whole text: entries alike in their head differ
        int written;
        long long repeated;
    };

    class CStopAtExit {
    public:
        ~CStopAtExit() { instance().stop(); }
    };

    void initWake() {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&wake, &attr);
        pthread_condattr_destroy(&attr);
    }

    void start() {
        if (running || stopping.load()) return;
        // The thread takes none of the program's signals; SIGPIPE above all.
        sigset_t all;
        sigset_t saved;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved);
        const int rc = pthread_create(&thread, nullptr, &CStderrWriter::serveThread, this);
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        if (rc != 0) return;  // without a thread, log() writes what it can at once
        running = true;
        static CStopAtExit stopAtExit;
    }

    static void* serveThread(void* self) {
        // Else it keeps the name of whichever thread logged first.
        pthread_setname_np(pthread_self(), "fuselib-log");
        static_cast<CStderrWriter*>(self)->serve();
        return nullptr;
    }

    // The limits, applied when the entry comes.
    void admit(const SLogEntry& entry, long long now) {
        roll(now);
        noteDrops();
        const std::string_view head = std::string_view(entry.text).substr(0, LINE_BYTES);
        const std::size_t hash = std::hash<std::string_view>()(entry.text);
        SRecent* seen = nullptr;
        for (auto& r : recent) {
            if (r.level == entry.level && r.textSize == entry.text.size() && r.textHash == hash &&
                r.text == head && r.section == entry.section) {
                seen = &r;
                break;
            }
        }
        if (seen != nullptr && seen->written >= REPEATS_PER_WINDOW) {
            ++seen->repeated;
            return;
        }
        if (linesInWindow >= LINES_PER_WINDOW) {
            ++dropped;
            return;
        }
        if (!emit(formatLine(entry.level, entry.section, head, entry.text.size(), ""), 1)) return;
        if (seen != nullptr) {
            ++seen->written;
        } else {
            recent.push_back(
                {entry.level, entry.section, std::string(head), entry.text.size(), hash, 1, 0});
        }
    }

    // Queues a line within the window's budget; what does not fit is
    // counted as dropped.
    bool emit(std::string line, long long entries) {
        if (linesInWindow >= LINES_PER_WINDOW) {
            dropped += entries;
            return false;
        }
        ++linesInWindow;
        if (queueFull()) {
            dropped += entries;
            return false;
        }
        queue.push_back({std::move(line), entries, false});
        return true;
    }

    // The line being written is still held, so it counts.
    bool queueFull() const { return queue.size() + (writing ? 1 : 0) >= QUEUE_LINES; }

    void noteDrops() {
        if (dropped == 0 || notedInWindow || linesInWindow >= LINES_PER_WINDOW || queueFull()) {
            return;
        }
        const long long count = dropped;
        dropped = 0;
        notedInWindow = true;
        emit(dropNote(count), count);
    }

    static std::string dropNote(long long count) {
        const std::string text = std::to_string(count) + " log entries dropped.";
        return formatLine(ELevel::Error, "logging", text, text.size(), "");
    }

    // A new window once the last one is over; it begins with the sums of
    // the entries that the last one held back.
    void roll(long long now) {
        if (now < windowEnd) return;
        windowEnd = now + WINDOW_NS;
        linesInWindow = 0;
        notedInWindow = false;
        summarize();
        recent.clear();
    }

    void summarize() {
        for (auto& r : recent) {
            if (r.repeated == 0) continue;
            const std::string tail = " (repeated " + std::to_string(r.repeated) + " more times)";
            emit(formatLine(r.level, r.section, r.text, r.textSize, tail), r.repeated);
            r.repeated = 0;
        }
    }

    bool heldBack() const {
        if (dropped > 0) return true;
        for (const auto& r : recent) {
            if (r.repeated > 0) return true;
        }
        return false;
    }

    // At exit, once the sums that fit are written: one last note of
    // everything else, past the bound.
    void noteLastDrops() {
        if (dropped == 0) return;
        queue.push_back({dropNote(dropped), dropped, true});
        dropped = 0;
    }

    void account(EWrite result, long long entries) {
        if (result == EWrite::Done) return;
        dropped += entries;
        if (result != EWrite::Gone) return;
        broken.store(true);
        for (const auto& q : queue) dropped += q.entries;
        queue.clear();
    }

    // Whether the line at the front may be written now; if not, it is
    // dropped.
    bool admitFront(long long now) {
        if (queue.front().pastBound || budget.allows(now)) return true;
        dropped += queue.front().entries;
        queue.pop_front();
        return false;
    }

    // Without a writer thread: what stderr takes at once, the rest stays.
    void writeQueuedNow() {
        while (!queue.empty() && !broken.load()) {
            if (!admitFront(monotonicNs())) continue;
            const EWrite result = writeAll(queue.front().line, 0);
            if (result == EWrite::Busy) return;
            budget.spend(monotonicNs());
            const long long entries = queue.front().entries;
            queue.pop_front();
            account(result, entries);
        }
    }

    EWrite writeWaiting(const std::string& line) {
        for (;;) {
            const bool last = stopping.load();
            const EWrite result =
                writeAll(line, last ? stopDeadline.load() : monotonicNs() + POLL_SLICE_NS);
            if (result != EWrite::Busy || last) return result;
        }
    }

    // Runs with the mutex held; lets go of it only to write.
    void serve() {
        const CHeld held(mutex);
        int exitSteps = 0;
        for (;;) {
            if (!queue.empty()) {
                if (!admitFront(monotonicNs())) continue;
                SQueued next = std::move(queue.front());
                queue.pop_front();
                writing = true;
                pthread_mutex_unlock(&mutex);
                const EWrite result = writeWaiting(next.line);
                const long long end = monotonicNs();
                pthread_mutex_lock(&mutex);
                writing = false;
                budget.spend(end);
                account(result, next.entries);
                continue;
            }
            if (broken.load()) {
                if (stopping.load()) break;
                pthread_cond_wait(&wake, &mutex);
                continue;
            }
            const long long now = monotonicNs();
            if (stopping.load()) {
                if (exitSteps == 2) break;
                heldBackToQueue(now,
                                ++exitSteps == 1 ? EHeldBack::SumsAtExit : EHeldBack::LastNote);
                continue;
            }
            heldBackToQueue(now, EHeldBack::InWindow);
            if (!queue.empty()) continue;
            if (heldBack()) {
                const struct timespec until {
                    static_cast<time_t>(windowEnd / 1000000000),
                        static_cast<long>(windowEnd % 1000000000)
                };
                pthread_cond_timedwait(&wake, &mutex, &until);
            } else {
                pthread_cond_wait(&wake, &mutex);
            }
        }
        running = false;
    }

    // Without memory for a summary its entries are lost, not the thread.
    void heldBackToQueue(long long now, EHeldBack what) {
        try {
            switch (what) {
                case EHeldBack::InWindow:
                    roll(now);
                    noteDrops();
                    break;
                case EHeldBack::SumsAtExit:
                    roll(now);
                    summarize();
                    break;
                case EHeldBack::LastNote: noteLastDrops(); break;
            }
        } catch (const std::bad_alloc&) {
        }
    }

    pthread_mutex_t mutex;
    pthread_cond_t wake;
    pthread_t thread{};
    bool running = false;
    std::atomic<bool> stopping{false};
    std::atomic<long long> stopDeadline{0};
    std::atomic<bool> broken{false};

    std::deque<SQueued> queue;
    bool writing = false;  // the writer thread holds a line taken from the queue
    CWriteBudget budget;
    std::vector<SRecent> recent;  // the entries written in this window
    long long dropped = 0;
    long long windowEnd = 0;
    int linesInWindow = 0;
    bool notedInWindow = false;
};

void stderrSink(const SLogEntry& entry) {
    if (entry.level == ELevel::Info && !infoShown.load(std::memory_order_relaxed)) return;
    CStderrWriter::instance().log(entry);
}

struct SSinkState {
    std::mutex mutex;
    log_sink_t sink = stderrSink;
};

// Never destroyed: objects destroyed at exit may still log.
SSinkState& sinkState() {
    static auto* state = new SSinkState;
    return *state;
}

// Whether this thread runs the sink, and so holds its lock.
thread_local bool inSink = false;

class CInSink {
public:
    CInSink() { inSink = true; }
    ~CInSink() { inSink = false; }
    CInSink(const CInSink&) = delete;
    CInSink& operator=(const CInSink&) = delete;
};

void dispatch(const SLogEntry& entry) {
    if (inSink) {
        stderrSink(entry);  // the sink logs from inside itself; its lock is ours already
        return;
    }
    auto& state = sinkState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.sink) return;
    const CInSink running;
    state.sink(entry);
}

// A child of a threaded program has only the thread that forked: a lock
// that another thread held at fork() would stay held there for good. So
// every lock that logging takes is held across fork(), in the order in
// which logging takes them (the sink's, then the describers' and the
// writer's, which a sink may take inside its own), and let go on both sides.
// The forking thread may itself run the sink, and then holds its lock already.
// The handlers are C callbacks: nothing in them throws, and a lock that could
// not be taken is not let go.
struct SForkLocks {
    bool sink = false;
    bool describers = false;
    bool writer = false;
};
thread_local SForkLocks forkLocks;

void lockForFork() noexcept {
    forkLocks.sink = !inSink && pthread_mutex_lock(sinkState().mutex.native_handle()) == 0;
    forkLocks.describers = exc::forking::lockDescribers();
    forkLocks.writer = CStderrWriter::instance().lockForFork();
}

void unlockInParent() noexcept {
    if (forkLocks.writer) CStderrWriter::instance().unlockInParent();
    if (forkLocks.describers) exc::forking::unlockDescribers();
    if (forkLocks.sink) pthread_mutex_unlock(sinkState().mutex.native_handle());
}

void unlockInChild() noexcept {
    CStderrWriter::instance().restartInChild(forkLocks.writer);
    if (forkLocks.describers) exc::forking::unlockDescribers();
    if (forkLocks.sink) pthread_mutex_unlock(sinkState().mutex.native_handle());
}

// At load, while no other thread can be inside the logging yet: a child
// forked during the first entry would otherwise find the state half made,
// and the handlers would have to make it. Without memory at load the
// program has no fork handlers, as before the first entry.
bool installForkHandlers() noexcept {
    try {
        sinkState();
        CStderrWriter::instance();
    } catch (...) {
        return false;
    }
    if (!exc::forking::lockDescribers()) return false;  // makes the registry as well
    exc::forking::unlockDescribers();
    return pthread_atfork(lockForFork, unlockInParent, unlockInChild) == 0;
}

[[maybe_unused]] const bool forkHandlersInstalled = installForkHandlers();

}  // namespace

log_sink_t setLogSink(log_sink_t sink) {
    if (inSink) throw exc::CRuntimeExc("Cannot replace the log sink from inside the log sink.");
    auto& state = sinkState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        std::swap(state.sink, sink);
    }
    return sink;  // the previous sink, destroyed by the caller outside the lock
}

void showInfoEntries(bool show) {
    infoShown.store(show, std::memory_order_relaxed);
}

ILogSection::~ILogSection() = default;

log_section_t::log_section_t(const std::string& name) : sectionName(name) {}

log_section_t::~log_section_t() = default;

void log_section_t::info(const std::string& text) {
    dispatch(SLogEntry{ELevel::Info, sectionName, text});
}

void log_section_t::err(const std::string& tmpl, const std::string& arg, std::exception& e) {
    std::string text = util::str_format(tmpl, {arg});
    text += exc::REGEN_SEPARATOR;
    text += exc::describe(e);
    dispatch(SLogEntry{ELevel::Error, sectionName, std::move(text)});
}

void log_section_t::err(std::exception& e) {
    dispatch(SLogEntry{ELevel::Error, sectionName, exc::describe(e)});
}

}  // namespace logging
