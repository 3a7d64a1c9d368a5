// The default sink's bound per second, on a clock the test moves. This binary
// interposes clock_gettime, so that CLOCK_MONOTONIC runs ahead of the real
// one by what a test adds (or a second more at every reading), and write, so
// that each write to fd 2 is recorded with the time it began. Both pass
// through until a test turns them on, in its forked child.
#include "LogChild.h"

#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <string>

namespace {

std::atomic<bool> faked{false};
std::atomic<bool> ticking{false};
std::atomic<long long> aheadNs{0};

constexpr long long SECOND_NS = 1000000000;

using clock_fn = int (*)(clockid_t, struct timespec*);
using write_fn = ssize_t (*)(int, const void*, size_t);

clock_fn realClock() {
    static const auto real = reinterpret_cast<clock_fn>(dlsym(RTLD_NEXT, "clock_gettime"));
    return real;
}
write_fn realWrite() {
    static const auto real = reinterpret_cast<write_fn>(dlsym(RTLD_NEXT, "write"));
    return real;
}

long long fakeNow() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * SECOND_NS + ts.tv_nsec;
}

void advance(long long ns) {
    aheadNs += ns;
}

struct SWrite {
    long long at;
    long long bytes;
    bool endsLine;
};
constexpr std::size_t MAX_WRITES = 1 << 16;
SWrite writes[MAX_WRITES];
std::atomic<std::size_t> writeCount{0};
std::atomic<bool> recording{false};

}  // namespace

extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t id,
                                                                    struct timespec* ts) {
    const int rc = realClock()(id, ts);
    if (rc != 0 || id != CLOCK_MONOTONIC || !faked.load()) return rc;
    const long long ahead = ticking.load() ? aheadNs += SECOND_NS : aheadNs.load();
    const long long ns = static_cast<long long>(ts->tv_sec) * SECOND_NS + ts->tv_nsec + ahead;
    ts->tv_sec = static_cast<time_t>(ns / SECOND_NS);
    ts->tv_nsec = static_cast<long>(ns % SECOND_NS);
    return rc;
}

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* buf, size_t n) {
    if (fd != 2 || !recording.load()) return realWrite()(fd, buf, n);
    const long long at = fakeNow();
    const ssize_t done = realWrite()(fd, buf, n);
    const std::size_t i = writeCount.fetch_add(1);
    if (done > 0 && i < MAX_WRITES) {
        writes[i] = {at, done, static_cast<const char*>(buf)[done - 1] == '\n'};
    }
    return done;
}

namespace {

using namespace logtest;

// The most bytes that began to be written within one second, wherever it
// starts; the line written last is left out, the one that the bound lets
// past at exit.
long long worstSecond() {
    std::size_t n = std::min(writeCount.load(), MAX_WRITES);
    while (n > 0 && !writes[n - 1].endsLine) --n;
    if (n > 0) --n;
    while (n > 0 && !writes[n - 1].endsLine) --n;
    long long worst = 0;
    long long inWindow = 0;
    for (std::size_t first = 0, last = 0; first < n; inWindow -= writes[first++].bytes) {
        for (; last < n && writes[last].at < writes[first].at + SECOND_NS; ++last) {
            inWindow += writes[last].bytes;
        }
        worst = std::max(worst, inWindow);
    }
    return worst;
}

CChild* boundChild = nullptr;
void reportWorstSecond() {
    boundChild->tellParent(std::to_string(worstSecond()));
}

// Distinct entries that make lines of LINE_BYTES.
std::string longEntry(int i) {
    const std::string number = std::to_string(i) + " ";
    return number + std::string(2 * LINE_BYTES, 'x');
}

// The reader of stderr stops while the program logs for several seconds,
// then reads again while it goes on: no second of the output holds more than
// the bound, also when the queue fills during the stall.
TEST(DefaultSinkClock, NoSecondPastTheBoundAfterAStall) {
    constexpr int STALL_SECONDS = 5;
    constexpr int AFTER_SECONDS = 5;
    constexpr int ENTRIES_PER_QUARTER = 50;
    CChild child([](CChild& self) {
        boundChild = &self;
        std::atexit(reportWorstSecond);  // runs after the sink stopped
        faked = true;
        recording = true;
        logging::log_section_t section("fuse");
        int entry = 0;
        const auto logFor = [&](int seconds) {
            for (int quarter = 0; quarter < 4 * seconds; ++quarter) {
                for (int i = 0; i < ENTRIES_PER_QUARTER; ++i) logText(section, longEntry(entry++));
                advance(SECOND_NS / 4);
            }
        };
        logFor(STALL_SECONDS);
        self.tellParent("read");
        self.awaitParent();
        logFor(AFTER_SECONDS);
        return 0;
    });
    child.go();
    ASSERT_EQ(child.heard(), "read");
    child.go();
    child.readToEnd();
    EXPECT_EQ(child.wait(), 0);
    const std::string worst = child.heard();
    ASSERT_FALSE(worst.empty());
    RecordProperty("worst_second_bytes", worst);
    EXPECT_LE(std::stoll(worst), LINES_PER_SECOND * static_cast<long long>(LINE_BYTES));
    EXPECT_GT(std::stoll(worst), 0);
}

// The queue holds QUEUE_LINES lines, the one being written among them.
TEST(DefaultSinkClock, QueueHoldsItsBoundWithTheLineBeingWritten) {
    constexpr long long QUEUE_LINES = 256;
    constexpr int SECONDS = 8;
    constexpr long long ENTRIES = 1 + SECONDS * LINES_PER_SECOND;
    CChild child([](CChild& self) {
        faked = true;
        // A full pipe: the first line stays with the writer thread.
        const std::string fill(4095, '#');
        realWrite()(2, (fill + "\n").data(), fill.size() + 1);
        logging::log_section_t section("fuse");
        logText(section, "first");
        usleep(100000);  // lets the writer thread take it
        for (int s = 0; s < SECONDS; ++s) {
            for (int i = 0; i < LINES_PER_SECOND; ++i) {
                logText(section, "entry " + std::to_string(s) + " " + std::to_string(i));
            }
            advance(SECOND_NS);
        }
        // Every reading of the clock from now on is a second later: the
        // queue goes out whole.
        ticking = true;
        self.tellParent("read");
        self.awaitParent();
        return 0;
    });
    child.go();
    ASSERT_EQ(child.heard(), "read");
    std::vector<std::string> lines;
    SCounts counts;
    do {
        lines = linesOf(child.output.substr(0, child.output.rfind('\n') + 1));
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.rfind('#', 0) == 0; }),
                    lines.end());
        counts = countLines(lines);
    } while (counts.plain + counts.dropped < ENTRIES && child.readMore());
    child.go();
    child.readToEnd();
    EXPECT_EQ(child.wait(), 0);

    EXPECT_EQ(counts.plain + counts.dropped, ENTRIES);
    EXPECT_EQ(linesOf(child.output).size(), lines.size() + 1) << "more came at exit";
    // The queue's lines, then the note of what did not fit.
    EXPECT_LE(static_cast<long long>(lines.size()), QUEUE_LINES + 1);
    EXPECT_GT(counts.dropped, 0);
}

}  // namespace
