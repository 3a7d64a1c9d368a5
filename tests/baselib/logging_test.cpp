#include "baselib/logging.h"

#include "baselib/exc.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using logging::ELevel;
using logging::SLogEntry;

// Installs a collecting sink for its lifetime.
class CSinkScope {
public:
    CSinkScope()
        : previous(
              logging::setLogSink([this](const SLogEntry& entry) { entries.push_back(entry); })) {}
    ~CSinkScope() { logging::setLogSink(previous); }
    CSinkScope(const CSinkScope&) = delete;
    CSinkScope& operator=(const CSinkScope&) = delete;

    // Written only by the sink, which is never called concurrently.
    std::vector<SLogEntry> entries;
    logging::log_sink_t previous;
};

struct SilentError : std::exception {
    const char* what() const noexcept override { return ""; }
};

TEST(LogSink, ReplaceAndRestore) {
    logging::log_section_t section("fuse");
    std::vector<std::string> first;
    const logging::log_sink_t original =
        logging::setLogSink([&first](const SLogEntry& entry) { first.push_back(entry.text); });
    EXPECT_TRUE(original) << "a default sink is installed";

    section.info("one");
    const logging::log_sink_t mine = logging::setLogSink(logging::log_sink_t());
    section.info("dropped by the empty sink");
    const logging::log_sink_t empty = logging::setLogSink(original);
    EXPECT_FALSE(empty);

    // What came back is the sink we installed.
    ASSERT_TRUE(mine);
    mine(SLogEntry{ELevel::Info, "x", "two"});
    EXPECT_EQ(first, (std::vector<std::string>{"one", "two"}));
}

TEST(LogSection, EntryTexts) {
    std::runtime_error plain("Empty item name.");
    SilentError silent;
    exc::CRuntimeExc tmplInCause("Bad %1 here");

    CSinkScope scope;
    logging::log_section_t section("fuse");
    EXPECT_EQ(section.name(), "fuse");
    section.info("Mounted [%1].");
    section.err("Failed to add FUSE FS item [%1].", "a/b", plain);
    section.err("Failed [%1] with %2.", "x", tmplInCause);
    section.err("No arg [%1].", "", silent);
    section.err(plain);
    section.err(silent);

    const struct {
        ELevel level;
        const char* text;
    } expected[] = {
        {ELevel::Info, "Mounted [%1]."},
        {ELevel::Error, "Failed to add FUSE FS item [a/b]. <- Empty item name."},
        {ELevel::Error, "Failed [x] with %2. <- Bad %1 here"},
        {ELevel::Error, "No arg []. <- (anonymous namespace)::SilentError"},
        {ELevel::Error, "Empty item name."},
        {ELevel::Error, "(anonymous namespace)::SilentError"},
    };
    ASSERT_EQ(scope.entries.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(scope.entries[i].level, expected[i].level);
        EXPECT_EQ(scope.entries[i].section, "fuse");
        EXPECT_EQ(scope.entries[i].text, expected[i].text);
    }
}

long long nowMillis() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

constexpr int BOUND_SECONDS = 30;  // a hang guard, not a speed target
constexpr std::size_t LINE_BYTES = 1024;
constexpr long long LINES_PER_SECOND = 50;

// The default sink writes to fd 2 from a thread of its own and stops at
// exit, so it is driven in a forked child whose stderr is a pipe of one page
// and which leaves through exit() like any program. The child waits for
// go() before it runs body; body's result is its exit status.
class CChild {
public:
    explicit CChild(const std::function<int(CChild&)>& body) {
        std::fflush(nullptr);
        if (pipe2(err, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0 ||
            pipe2(up, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        fcntl(err[1], F_SETPIPE_SZ, 4096);
        pid = fork();
        if (pid == 0) {
            dup2(err[1], 2);
            closeFd(err[0]);  // the parent's ends: the child is no reader of its stderr
            closeFd(down[1]);
            closeFd(up[0]);
            awaitParent();
            std::exit(body(*this));
        }
        closeFd(err[1]);
        closeFd(down[0]);
        closeFd(up[1]);
    }
    ~CChild() {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int* fds : {err, down, up}) {
            closeFd(fds[0]);
            closeFd(fds[1]);
        }
    }
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;

    // In the child.
    void awaitParent() {
        char c = 0;
        [[maybe_unused]] const ssize_t n = read(down[0], &c, 1);
    }
    void tellParent(const std::string& message) {
        const std::string line = message + "\n";
        [[maybe_unused]] const ssize_t n = write(up[1], line.data(), line.size());
    }

    // In the parent.
    void go() { [[maybe_unused]] const ssize_t n = write(down[1], "g", 1); }
    void closeReader() { closeFd(err[0]); }
    // One line from tellParent, or "" when none came within the bound.
    std::string heard() {
        std::string line;
        char c = 0;
        while (readable(up[0]) && read(up[0], &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // Reads stderr until it holds needle or its end (false then).
    bool readUntil(const std::string& needle) {
        while (output.find(needle) == std::string::npos) {
            char buf[65536];
            if (!readable(err[0])) return false;
            const ssize_t n = read(err[0], buf, sizeof buf);
            if (n <= 0) return false;
            output.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    void readToEnd() { readUntil(std::string(1, '\0') + "never"); }
    // The wait status; kills the child once the bound is over.
    int wait() {
        int status = 0;
        for (int i = 0; i < BOUND_SECONDS * 100; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                reaped = true;
                return status;
            }
            usleep(10000);
        }
        ADD_FAILURE() << "the child did not end within " << BOUND_SECONDS << " s";
        return -1;
    }

    std::string output;

private:
    static void closeFd(int& fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    static bool readable(int fd) {
        struct pollfd in {
            fd, POLLIN, 0
        };
        return poll(&in, 1, BOUND_SECONDS * 1000) == 1;
    }

    int err[2] = {-1, -1};
    int down[2] = {-1, -1};
    int up[2] = {-1, -1};
    pid_t pid = -1;
    bool reaped = false;
};

// An error entry of the text alone.
void logText(logging::log_section_t& section, const std::string& text) {
    std::runtime_error e(text);
    section.err(e);
}

std::vector<std::string> linesOf(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) {
        lines.push_back(out.substr(from, nl - from));
    }
    if (from < out.size()) lines.push_back(out.substr(from));
    return lines;
}

// The text after "<stamp> <LEVEL> <section> ".
std::string textOf(const std::string& line) {
    std::size_t at = 0;
    for (int field = 0; field < 3 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    return at == std::string::npos ? "" : line.substr(at + 1);
}

// The sum of the numbers that follow (or precede) the marker in the lines.
struct SCounts {
    long long plain = 0;     // lines of entries
    long long repeated = 0;  // "(repeated N more times)"
    long long dropped = 0;   // "N log entries dropped."
};
SCounts countLines(const std::vector<std::string>& lines) {
    const std::regex repeated(R"( \(repeated (\d+) more times\)$)");
    const std::regex dropped(R"(^\S+ ERROR logging (\d+) log entries dropped\.$)");
    SCounts counts;
    for (const auto& line : lines) {
        std::smatch m;
        if (std::regex_search(line, m, repeated)) {
            counts.repeated += std::stoll(m[1]);
        } else if (std::regex_match(line, m, dropped)) {
            counts.dropped += std::stoll(m[1]);
        } else {
            ++counts.plain;
        }
    }
    return counts;
}

TEST(DefaultSink, ErrorsOnlyUnlessAskedOneLineEachInOrder) {
    const long long before = nowMillis();
    CChild child([](CChild&) {
        logging::log_section_t section("fuse");
        std::runtime_error cause("boom");
        section.info("hidden");
        section.err("Failed [%1].", "f", cause);
        logging::showInfoEntries(true);
        section.info("hello world");
        logging::showInfoEntries(false);
        section.info("hidden again");
        for (int i = 0; i < 20; ++i) logText(section, "entry " + std::to_string(i));
        for (int i = 0; i < 7; ++i) logText(section, "same");
        return 0;
    });
    child.go();
    child.readToEnd();
    EXPECT_EQ(child.wait(), 0);
    const long long after = nowMillis();

    std::vector<std::pair<std::string, std::string>> expected = {{"ERROR", "Failed [f]. <- boom"},
                                                                 {"INFO", "hello world"}};
    for (int i = 0; i < 20; ++i) expected.emplace_back("ERROR", "entry " + std::to_string(i));
    for (int i = 0; i < 5; ++i) expected.emplace_back("ERROR", "same");
    // The sum of what the second held back comes at exit.
    expected.emplace_back("ERROR", "same (repeated 2 more times)");

    const std::regex line(
        R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{3})Z (INFO|ERROR) fuse ([^\n]*))");
    const std::vector<std::string> lines = linesOf(child.output);
    ASSERT_EQ(lines.size(), expected.size()) << child.output;
    EXPECT_EQ(child.output.back(), '\n');
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, line));
        EXPECT_EQ(m[8], expected[i].first);
        EXPECT_EQ(m[9], expected[i].second);

        // The stamp is UTC and lies between the clock readings around the run.
        struct tm parts {};
        parts.tm_year = std::stoi(m[1]) - 1900;
        parts.tm_mon = std::stoi(m[2]) - 1;
        parts.tm_mday = std::stoi(m[3]);
        parts.tm_hour = std::stoi(m[4]);
        parts.tm_min = std::stoi(m[5]);
        parts.tm_sec = std::stoi(m[6]);
        const long long stamp = static_cast<long long>(timegm(&parts)) * 1000 + std::stoi(m[7]);
        EXPECT_LE(before, stamp);
        EXPECT_LE(stamp, after);
    }
}

TEST(DefaultSink, EscapesWhatCouldForgeALine) {
    const std::string longText(5000, 'a');
    const struct {
        std::string text;
        std::string written;
    } cases[] = {
        {"a\nb", R"(a\nb)"},
        {"cr\rtab\t", R"(cr\rtab\t)"},
        {"\x1b[31mred", R"(\x1b[31mred)"},
        {"del\x7f", R"(del\x7f)"},
        {std::string("nul\0.", 5), R"(nul\x00.)"},
        {"back\\slash", R"(back\\slash)"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"c1 \xc2\x9b", R"(c1 \xc2\x9b)"},  // CSI as a C1 control
        {"bad \xff\xfe", R"(bad \xff\xfe)"},
        {"short \xe2\x82", R"(short \xe2\x82)"},
        {"overlong \xc0\xaf", R"(overlong \xc0\xaf)"},
        {"surrogate \xed\xa0\x80", R"(surrogate \xed\xa0\x80)"},
    };
    CChild child([&](CChild&) {
        logging::log_section_t section("fuse");
        logging::showInfoEntries(true);
        for (const auto& c : cases) section.info(c.text);
        section.info(longText);
        return 0;
    });
    child.go();
    child.readToEnd();
    EXPECT_EQ(child.wait(), 0);

    const std::vector<std::string> lines = linesOf(child.output);
    ASSERT_EQ(lines.size(), std::size(cases) + 1) << child.output;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(textOf(lines[i]), cases[i].written);
    // Cut to a line of LINE_BYTES with the newline, with the entry's length.
    const std::string& cut = lines.back();
    EXPECT_EQ(cut.size() + 1, LINE_BYTES);
    const std::string marker = "... [5000 bytes]";
    ASSERT_GT(cut.size(), marker.size());
    EXPECT_EQ(cut.substr(cut.size() - marker.size()), marker);
    EXPECT_EQ(textOf(cut), std::string(textOf(cut).size() - marker.size(), 'a') + marker);
}

// stderr filled by a reader that does not read: logging goes on at once,
// and once the reader drains the pipe the drops are reported, summing with
// the lines written to every entry.
TEST(DefaultSink, FullStderrNeverBlocksAndDropsAreReported) {
    constexpr int ENTRIES = 100000;
    CChild child([](CChild& self) {
        logging::log_section_t section("fuse");
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < ENTRIES; ++i) logText(section, "entry " + std::to_string(i));
        const auto took = std::chrono::steady_clock::now() - start;
        self.tellParent(
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
        self.awaitParent();
        return 0;
    });
    child.go();
    const std::string took = child.heard();
    ASSERT_FALSE(took.empty()) << "logging into a full stderr did not return";
    RecordProperty("ms_for_100000_entries", took);
    EXPECT_TRUE(child.readUntil("log entries dropped.\n")) << child.output;
    child.go();
    child.readToEnd();
    EXPECT_EQ(child.wait(), 0);

    const SCounts counts = countLines(linesOf(child.output));
    EXPECT_GT(counts.dropped, 0);
    EXPECT_EQ(counts.plain + counts.dropped, ENTRIES) << child.output;
}

volatile sig_atomic_t pipeSignals = 0;
void countPipeSignal(int) {
    pipeSignals = pipeSignals + 1;
}

// What a child sees at its very end, after the sink stopped.
struct SAtExit {
    void (*handler)(int) = SIG_DFL;
};
SAtExit atExit;

void checkSignalsAtExit() {
    struct sigaction now {};
    sigaction(SIGPIPE, nullptr, &now);
    sigset_t pending;
    sigset_t mask;
    sigpending(&pending);
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (now.sa_handler != atExit.handler || pipeSignals != 0 || sigismember(&pending, SIGPIPE) ||
        sigismember(&mask, SIGPIPE)) {
        _exit(3);
    }
}

// The reader of stderr is gone: the writes fail with EPIPE, and the
// process lives with the SIGPIPE disposition and mask it had.
TEST(DefaultSink, ReaderGoneLeavesSigpipeToTheProgram) {
    for (void (*handler)(int) : {SIG_DFL, &countPipeSignal}) {
        SCOPED_TRACE(handler == SIG_DFL ? "SIG_DFL" : "a handler");
        CChild child([handler](CChild&) {
            atExit.handler = handler;
            signal(SIGPIPE, handler);
            std::atexit(checkSignalsAtExit);  // runs after the sink stopped
            logging::log_section_t section("fuse");
            for (int i = 0; i < 1000; ++i) {
                logText(section, "entry " + std::to_string(i));
                if (i % 100 == 0) usleep(1000);
            }
            return 0;
        });
        child.closeReader();
        child.go();
        const int status = child.wait();
        EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// Whatever floods it, the sink writes no more than LINES_PER_SECOND lines a
// second of at most LINE_BYTES each, plus one last line at exit.
TEST(DefaultSink, FloodStaysWithinTheBound) {
    constexpr int ENTRIES = 100000;
    CChild child([](CChild&) {
        logging::log_section_t section("fuse");
        std::runtime_error same("the same failure");
        for (int i = 0; i < ENTRIES; ++i) section.err("Failed [%1].", "/same", same);
        for (int i = 0; i < ENTRIES; ++i) logText(section, "entry " + std::to_string(i));
        return 0;
    });
    const auto start = std::chrono::steady_clock::now();
    child.go();
    child.readToEnd();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(child.wait(), 0);

    const std::vector<std::string> lines = linesOf(child.output);
    const auto windows = static_cast<long long>(seconds) + 1;
    EXPECT_LE(static_cast<long long>(lines.size()), LINES_PER_SECOND * windows + 1);
    EXPECT_LE(child.output.size(), (LINES_PER_SECOND * windows + 1) * LINE_BYTES);
    for (const auto& line : lines) EXPECT_LT(line.size(), LINE_BYTES);
    const SCounts counts = countLines(lines);
    EXPECT_EQ(counts.plain + counts.repeated + counts.dropped, 2 * ENTRIES) << child.output;
    RecordProperty("lines", static_cast<int>(lines.size()));
    RecordProperty("bytes", static_cast<int>(child.output.size()));
}

TEST(LogSink, CalledFromManyThreadsNeverConcurrently) {
    constexpr int kThreads = 8;
    constexpr int kEntriesPerThread = 500;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<int> perThread(kThreads, 0);  // unguarded on purpose: the sink lock guards it

    const logging::log_sink_t previous = logging::setLogSink([&](const SLogEntry& entry) {
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        std::this_thread::yield();
        ++perThread[static_cast<std::size_t>(std::stoi(entry.text))];
        inside.fetch_sub(1);
    });

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            logging::log_section_t section("worker");
            for (int i = 0; i < kEntriesPerThread; ++i) section.info(std::to_string(t));
        });
    }
    for (auto& thread : threads) thread.join();
    logging::setLogSink(previous);

    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_EQ(perThread, std::vector<int>(kThreads, kEntriesPerThread));
}

}  // namespace
