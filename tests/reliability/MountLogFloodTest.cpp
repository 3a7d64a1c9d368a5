// Clients flood the log of a mount whose stderr is a pipe that nobody reads:
// ioctls (one info entry each, shown) and lookups of items that fail (one
// error entry each, a thousand different texts). The mount must keep answering every call, and once
// the pipe is read again the drops must be reported and what was written must stay within the
// default sink's bound (50 lines of 1024 bytes a second).
#include "MountHarness.h"
#include "TestItem.h"

#include <poll.h>
#include <sys/ioctl.h>

using namespace fuselib;
using namespace fuselib::test;

namespace {

constexpr int CLIENTS = 8;
constexpr int IOCTLS_PER_CLIENT = 12500;  // 100,000 in all
constexpr int IOCTLS_PER_STAT = 10;
constexpr int FAILING_ITEMS = 1000;
constexpr unsigned long ACCEPTED = _IO('F', 100);
constexpr long long BYTES_PER_SECOND = 50 * 1024;
constexpr std::size_t LINE_BYTES = 1024;

// fd 2 on a pipe of one page for the life of the object, the default sink
// installed with info entries shown; all of it undone at the end, also when
// the test failed.
class CStderrOnPipe {
public:
    explicit CStderrOnPipe(const logging::log_sink_t& defaultSink) {
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        fcntl(fds[1], F_SETPIPE_SZ, 4096);
        saved = dup(2);
        dup2(fds[1], 2);
        close(fds[1]);
        replaced = logging::setLogSink(defaultSink);
        logging::showInfoEntries(true);
    }
    ~CStderrOnPipe() {
        logging::showInfoEntries(false);
        if (replaced) logging::setLogSink(replaced);
        if (saved >= 0) {
            dup2(saved, 2);
            close(saved);
        }
        if (fds[0] >= 0) close(fds[0]);
    }
    CStderrOnPipe(const CStderrOnPipe&) = delete;
    CStderrOnPipe& operator=(const CStderrOnPipe&) = delete;

    bool ready() const { return saved >= 0; }
    // Reads the pipe until it holds needle; false when nothing more came
    // within CALL_BOUND.
    bool readUntil(const std::string& needle) {
        while (output.find(needle) == std::string::npos) {
            struct pollfd in {
                fds[0], POLLIN, 0
            };
            if (poll(&in, 1, static_cast<int>(CALL_BOUND.count()) * 1000) != 1) return false;
            char buf[65536];
            const ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0) return false;
            output.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

    std::string output;

private:
    int fds[2] = {-1, -1};
    int saved = -1;
    logging::log_sink_t replaced;
};

class MountLogFlood : public CMountedTest {};

TEST_F(MountLogFlood, UnreadStderrNeitherStopsTheMountNorGrowsPastTheBound) {
    auto good = std::make_shared<CTestItem>();
    good->info.mode.set(644);
    fs.addItem(good, "/good");
    for (int i = 0; i < FAILING_ITEMS; ++i) {
        auto failing = std::make_shared<CTestItem>();
        failing->infoOutcome = EOutcome::RuntimeError;
        fs.addItem(failing, "/failing" + std::to_string(i));
    }
    SFuseMountOptions options;
    options.entryTimeout = 0;  // every stat looks the item up
    options.attrTimeout = 0;
    options.threads = CLIENTS;
    mountTree(options);

    const auto start = std::chrono::steady_clock::now();
    CStderrOnPipe stderrPipe(log.replaced());
    ASSERT_TRUE(stderrPipe.ready()) << std::strerror(errno);

    CWatchdog watchdog(dir, CLIENTS);
    std::atomic<int> unexpected{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&, c] {
            const int fd = open(at("/good").c_str(), O_RDONLY);
            if (fd < 0) {
                ++unexpected;
                return;
            }
            for (int i = 0; i < IOCTLS_PER_CLIENT; ++i) {
                if (watchdog.bounded(c, [&] { return ioctl(fd, ACCEPTED, 0); }) != 0) ++unexpected;
                if (i % IOCTLS_PER_STAT != 0) continue;
                const std::string failing =
                    at("/failing" + std::to_string((c * IOCTLS_PER_CLIENT + i) % FAILING_ITEMS));
                struct stat st {};
                if (watchdog.bounded(c, [&] { return stat(failing.c_str(), &st); }) != -1 ||
                    errno != EIO) {
                    ++unexpected;
                }
            }
            close(fd);
        });
    }
    for (auto& client : clients) client.join();
    EXPECT_EQ(watchdog.hung(), 0);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(good->counters->tryIoctl.load(), CLIENTS * IOCTLS_PER_CLIENT);
    struct stat st {};
    EXPECT_EQ(stat(at("/good").c_str(), &st), 0) << "the mount no longer answers";

    EXPECT_TRUE(stderrPipe.readUntil("log entries dropped.\n")) << stderrPipe.output;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const auto windows = static_cast<long long>(seconds) + 1;
    EXPECT_LE(static_cast<long long>(stderrPipe.output.size()), BYTES_PER_SECOND * windows);
    std::istringstream lines(stderrPipe.output);
    for (std::string line; std::getline(lines, line);) EXPECT_LT(line.size(), LINE_BYTES);
    RecordProperty("seconds", std::to_string(seconds));
    RecordProperty("bytes", std::to_string(stderrPipe.output.size()));
}

}  // namespace
