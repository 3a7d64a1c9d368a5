#include "baselib/logging.h"

#include "baselib/exc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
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
        : previous(logging::setLogSink([this](const SLogEntry& entry) { entries.push_back(entry); })) {}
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

TEST(LogSink, DefaultSinkWritesOneLinePerEntry) {
    // Make sure the default sink is the one installed, whatever ran before.
    const logging::log_sink_t defaultSink = logging::setLogSink(logging::log_sink_t());
    logging::setLogSink(defaultSink);

    logging::log_section_t section("fuse");
    std::runtime_error cause("boom");
    const long long before = nowMillis();
    testing::internal::CaptureStderr();
    section.info("hello world");
    section.err("Failed [%1].", "f", cause);
    const std::string out = testing::internal::GetCapturedStderr();
    const long long after = nowMillis();

    const std::regex line(
        R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{3})Z (INFO|ERROR) fuse ([^\n]*)\n)");
    const struct {
        const char* level;
        const char* text;
    } expected[] = {{"INFO", "hello world"}, {"ERROR", "Failed [f]. <- boom"}};

    auto it = std::sregex_iterator(out.begin(), out.end(), line);
    std::size_t consumed = 0;
    for (const auto& e : expected) {
        ASSERT_NE(it, std::sregex_iterator()) << out;
        const std::smatch& m = *it;
        EXPECT_EQ(static_cast<std::size_t>(m.position(0)), consumed) << out;
        consumed += static_cast<std::size_t>(m.length(0));
        EXPECT_EQ(m[8], e.level);
        EXPECT_EQ(m[9], e.text);

        // The stamp is UTC and lies between the clock readings around the call.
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
        ++it;
    }
    EXPECT_EQ(consumed, out.size()) << out;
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
