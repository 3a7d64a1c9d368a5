#include "baselib/logging.h"

#include "LogChild.h"
#include "baselib/exc.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
#define LOGTEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define LOGTEST_TSAN 1
#endif
#endif

namespace {

using logging::ELevel;
using logging::SLogEntry;
using namespace logtest;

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

// A late entry at exit, after the writer thread stopped, is written by the
// thread that logs; its reader is gone by then.
CChild* lateChild = nullptr;
void logLateIntoClosedPipe() {
    lateChild->tellParent("stopped");
    lateChild->awaitParent();  // the parent closed its end of stderr
    logging::log_section_t section("fuse");
    logText(section, "late");
}

// The program blocks SIGPIPE and one sent to the whole process is pending:
// that one stays, and only that one.
void checkOwnSigpipeAtExit() {
    sigset_t pending;
    sigpending(&pending);
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipeOnly, nullptr);
    if (!sigismember(&pending, SIGPIPE) || pipeSignals != 1) _exit(3);
}

TEST(DefaultSink, LateWriteIntoClosedPipeLeavesSigpipeToTheProgram) {
    const struct {
        const char* name;
        void (*handler)(int);
        bool ownPending;
    } cases[] = {
        {"SIG_DFL", SIG_DFL, false},
        {"a handler", &countPipeSignal, false},
        {"blocked, one pending for the process", &countPipeSignal, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CChild child([&c](CChild& self) {
            atExit.handler = c.handler;
            signal(SIGPIPE, c.handler);
            if (c.ownPending) {
                sigset_t pipeOnly;
                sigemptyset(&pipeOnly);
                sigaddset(&pipeOnly, SIGPIPE);
                pthread_sigmask(SIG_BLOCK, &pipeOnly, nullptr);
                kill(getpid(), SIGPIPE);
            }
            lateChild = &self;
            // Both run after the sink stopped, in reverse order.
            std::atexit(c.ownPending ? checkOwnSigpipeAtExit : checkSignalsAtExit);
            std::atexit(logLateIntoClosedPipe);
            logging::log_section_t section("fuse");
            logText(section, "early");
            return 0;
        });
        child.go();
        EXPECT_TRUE(child.readUntil("early\n"));
        ASSERT_EQ(child.heard(), "stopped");
        child.closeReader();
        child.go();
        const int status = child.wait();
        EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// Entries that differ only past the part a line shows are not repeats.
TEST(DefaultSink, RepeatsAreWholeEntries) {
    constexpr int EACH = 4;
    CChild child([](CChild&) {
        logging::log_section_t section("fuse");
        const std::string head(3 * LINE_BYTES, 'a');
        for (int i = 0; i < EACH; ++i) {
            logText(section, head + "1");
            logText(section, head + "2");
        }
        return 0;
    });
    child.go();
    child.readToEnd();
    EXPECT_EQ(child.wait(), 0);

    const SCounts counts = countLines(linesOf(child.output));
    EXPECT_EQ(counts.plain, 2 * EACH) << child.output;
    EXPECT_EQ(counts.repeated, 0);
}

// The writer thread names itself, whichever thread logged first.
TEST(DefaultSink, WriterThreadHasItsOwnName) {
    CChild child([](CChild&) {
        std::thread worker([] {
            pthread_setname_np(pthread_self(), "fuselib-worker");
            logging::log_section_t section("fuse");
            logText(section, "first");
        });
        worker.join();
        for (int i = 0; i < BOUND_SECONDS * 100; ++i) {
            std::vector<std::string> names;
            for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
                std::ifstream comm(task.path() / "comm");
                std::string name;
                std::getline(comm, name);
                names.push_back(name);
            }
            if (std::count(names.begin(), names.end(), "fuselib-log") == 1 &&
                std::count(names.begin(), names.end(), "fuselib-worker") == 0) {
                return 0;
            }
            usleep(10000);
        }
        return 1;
    });
    child.go();
    child.readToEnd();
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(child.output.find("first"), child.output.rfind("first")) << child.output;
}

// A child forked while another thread is inside the logging finds every lock
// it needs free: its first entry returns and it exits, with the default sink
// and with one of the program's. The other thread's entries describe an
// exception without a text, so it also passes through the describers' lock.
TEST(LogFork, ChildForkedWhileAnotherThreadLogsLogsAndExits) {
    constexpr int FORKS = 200;
    constexpr int CHILD_BOUND_SECONDS = 10;  // a hang guard, the outer child's is longer
#ifdef LOGTEST_TSAN
    // TSan's runtime does not take a threaded process's fork this often
    // (nor a thread started in its child, as the default sink does).
    GTEST_SKIP() << "forks of a threaded process under TSan";
#endif
    const struct {
        const char* name;
        bool ownSink;
    } cases[] = {{"the default sink", false}, {"a sink of the program", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CChild child([&c](CChild& self) {
            std::atomic<long long> sunk{0};
            if (c.ownSink) logging::setLogSink([&sunk](const SLogEntry&) { ++sunk; });
            std::atomic<bool> done{false};
            std::thread logger([&done] {
                logging::log_section_t section("busy");
                SilentError silent;
                while (!done.load()) {
                    logText(section, "busy");
                    section.err(silent);
                }
            });
            int hung = 0;
            int failed = 0;
            for (int i = 0; i < FORKS && hung == 0; ++i) {
                const pid_t pid = fork();
                if (pid == 0) {
                    const int null = open("/dev/null", O_WRONLY);
                    dup2(null, 2);
                    logging::log_section_t section("child");
                    SilentError silent;
                    section.err(silent);
                    // The entry is what may hang; leak checks at 200 exits
                    // (ASan) would take longer than the bound.
                    _exit(0);
                }
                int status = -1;
                int tries = 0;
                while (waitpid(pid, &status, WNOHANG) == 0 && ++tries < CHILD_BOUND_SECONDS * 1000) {
                    usleep(1000);
                }
                if (tries == CHILD_BOUND_SECONDS * 1000) {
                    ++hung;
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                    ++failed;
                }
            }
            done.store(true);
            logger.join();
            self.tellParent("hung " + std::to_string(hung) + ", failed " + std::to_string(failed));
            return c.ownSink && sunk.load() == 0 ? 1 : 0;
        });
        child.go();
        EXPECT_EQ(child.heard(), "hung 0, failed 0");
        EXPECT_EQ(child.wait(), 0);
    }
}

// An entry logged from inside the sink goes to the default sink, once,
// instead of back into the sink that is running.
TEST(LogSink, EntryLoggedInsideTheSinkGoesToTheDefaultSink) {
    CChild child([](CChild&) {
        logging::log_section_t section("fuse");
        std::vector<std::string> seen;
        logging::setLogSink([&](const SLogEntry& entry) {
            seen.push_back(entry.text);
            logText(section, "inside " + entry.text);
        });
        logText(section, "outer");
        logging::setLogSink(logging::log_sink_t());
        return seen == std::vector<std::string>{"outer"} ? 0 : 1;
    });
    child.go();
    child.readToEnd();
    EXPECT_EQ(child.wait(), 0);
    const std::vector<std::string> lines = linesOf(child.output);
    ASSERT_EQ(lines.size(), 1u) << child.output;
    EXPECT_EQ(textOf(lines[0]), "inside outer");
}

// A sink cannot replace itself: that would wait for the call it runs in.
TEST(LogSink, ReplacingTheSinkFromInsideItFails) {
    CChild child([](CChild& self) {
        std::string failure;
        logging::setLogSink([&](const SLogEntry&) {
            try {
                logging::setLogSink(logging::log_sink_t());
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        logging::log_section_t section("fuse");
        section.info("x");
        logging::setLogSink(logging::log_sink_t());
        self.tellParent(failure);
        return 0;
    });
    child.go();
    EXPECT_NE(child.heard().find("inside the log sink"), std::string::npos);
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
