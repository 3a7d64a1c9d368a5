// poll, select and epoll on files of the mount: every file is readable at
// once, as on a disk; POLLPRI | POLLERR say, once, that it changed since the
// descriptor last read from offset 0, and a poller asking for POLLPRI alone
// waits for that.
#include "MountFixture.h"

#include "fuselib/Items.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace fuselib::test {
namespace {

// How long a wait that must not end is watched, and how long one that must
// end may take.
constexpr int QUIET_MS = 100;
constexpr int WAKE_MS = 10000;

// Numbers of a growing length, so that a size that is not renewed shows.
long numberOf(int round) {
    long n = 10;
    for (int i = -1; i < round; ++i) n *= 10;
    return n + round + 1;
}

std::string textOf(int round) {
    return std::to_string(numberOf(round)) + "\n";
}

std::string readFromStart(int fd) {
    char buf[256];
    const ssize_t n = pread(fd, buf, sizeof buf, 0);
    if (n < 0) return "<" + std::string(std::strerror(errno)) + ">";
    return std::string(buf, static_cast<std::size_t>(n));
}

// The revents of fd after waiting up to timeoutMs; 0 when nothing came. A
// waiter for a change asks for POLLPRI alone, as the one-liner of
// docs/items.md does.
short pollFor(int fd, int timeoutMs, short events = POLLPRI) {
    pollfd entry{fd, events, 0};
    const int n = poll(&entry, 1, timeoutMs);
    return n > 0 ? entry.revents : 0;
}

// Registers an item at /f and returns the change of each round, after which
// /f reads textOf(round).
struct SAnnounced {
    std::string name;
    std::function<std::function<void(int)>(CFuseFs&, const std::string& file)> arrange;
};

void PrintTo(const SAnnounced& kind, std::ostream* out) {
    *out << kind.name;
}

const SAnnounced ANNOUNCED[] = {
    {"ValueSet",
     [](CFuseFs& tree, const std::string&) -> std::function<void(int)> {
         auto value = std::make_shared<CValue<long>>(numberOf(-1));
         tree.addItem(makeValueFile(*value), "/f");
         return [value](int round) { value->set(numberOf(round)); };
     }},
    {"BufferSetContent",
     [](CFuseFs& tree, const std::string&) -> std::function<void(int)> {
         auto buffer = makeBufferFile(64, textOf(-1));
         tree.addItem(buffer, "/f");
         return [buffer](int round) { buffer->setContent(textOf(round)); };
     }},
    {"BufferWrittenThroughTheMount",
     [](CFuseFs& tree, const std::string& file) -> std::function<void(int)> {
         tree.addItem(makeBufferFile(64, textOf(-1)), "/f");
         // One change a round: a longer text over the last, since an
         // O_TRUNC open would be a change of its own.
         return [file](int round) {
             const int fd = open(file.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0) << std::strerror(errno);
             const std::string text = textOf(round);
             EXPECT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
             close(fd);
         };
     }},
    {"ProgramAnnounced",
     [](CFuseFs& tree, const std::string&) -> std::function<void(int)> {
         auto item = std::make_shared<CProgramItem>(true, textOf(-1));
         tree.addItem(item, "/f");
         return [item, &tree](int round) {
             item->set(textOf(round));
             tree.announceChange("/f");
         };
     }},
    // Files that are not announced wake at an announceChange all the same.
    {"AtomicValueAnnounceChange",
     [](CFuseFs& tree, const std::string&) -> std::function<void(int)> {
         // Outlives the mount, which the fixture stops after the test.
         static std::atomic<long> value;
         value = numberOf(-1);
         tree.addItem(makeValueFile(value), "/f");
         return [&tree](int round) {
             value.store(numberOf(round));
             tree.announceChange("/f");
         };
     }},
    {"GeneratedAnnounceChange",
     [](CFuseFs& tree, const std::string&) -> std::function<void(int)> {
         auto round = std::make_shared<std::atomic<int>>(-1);
         tree.addItem(makeGeneratedFile([round] { return textOf(*round); }), "/f");
         return [round, &tree](int next) {
             *round = next;
             tree.announceChange("/f");
         };
     }},
};

class CPollTest : public CMountTest, public ::testing::WithParamInterface<SAnnounced> {};

// A poller asking for POLLPRI waits for the change and wakes with exactly
// POLLPRI | POLLERR; the descriptor, readable all along, reads the new text
// from offset 0 and then waits for the next change.
TEST_P(CPollTest, ADescriptorWakesOncePerChangeSinceItsLastReadFromTheStart) {
    const auto change = GetParam().arrange(*tree, at("/f"));
    mountFs();
    const int fd = open(at("/f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(readFromStart(fd), textOf(-1));
    EXPECT_EQ(pollFor(fd, 0, POLLIN | POLLPRI), POLLIN);
    EXPECT_EQ(pollFor(fd, QUIET_MS), 0);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<bool> changed{false};
        std::atomic<bool> early{false};
        std::atomic<short> woke{0};
        std::thread poller([&] {
            const short events = pollFor(fd, WAKE_MS);
            early = !changed;
            woke = events;
        });
        // Most often the poller waits by now; a change before it polls
        // must make it ready just the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(QUIET_MS));
        changed = true;
        change(round);
        poller.join();
        EXPECT_FALSE(early) << "woke before the change";
        EXPECT_EQ(woke, POLLPRI | POLLERR) << woke;
        EXPECT_EQ(readFromStart(fd), textOf(round));
        EXPECT_EQ(pollFor(fd, QUIET_MS), 0) << "woke again without a change";
        EXPECT_EQ(pollFor(fd, 0, POLLIN | POLLPRI), POLLIN);
    }
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Items, CPollTest, ::testing::ValuesIn(ANNOUNCED),
                         [](const auto& kind) { return kind.param.name; });

// The same object registered again at its path, which gives later lookups
// a new node while a descriptor stays on the old one.
struct SRegisteredAgain {
    std::string name;
    std::function<void(CFuseFs&, const std::shared_ptr<IFuseFsItem>&)> again;
};

void PrintTo(const SRegisteredAgain& way, std::ostream* out) {
    *out << way.name;
}

const SRegisteredAgain REGISTERED_AGAIN[] = {
    {"AddedOverItself",
     [](CFuseFs& tree, const std::shared_ptr<IFuseFsItem>& item) { tree.addItem(item, "/f"); }},
    {"RemovedAndAdded",
     [](CFuseFs& tree, const std::shared_ptr<IFuseFsItem>& item) {
         tree.removeItem("/f");
         tree.addItem(item, "/f");
     }},
};

// Texts of one size, and the item keeps its modification time: only the
// node's notice makes the kernel drop the pages it keeps.
std::string sameSizeOf(int round) {
    return "v" + std::to_string(round + 1) + "\n";
}

class CPollRegisteredAgainTest : public CMountTest,
                                 public ::testing::WithParamInterface<SRegisteredAgain> {};

// A descriptor opened before the object was registered again still wakes at
// each of its changes and reads the new text from offset 0, not what the
// kernel kept of its node (an announced item that the kernel reads through
// its pages), whether or not a later open looked the path up again.
TEST_P(CPollRegisteredAgainTest, ADescriptorFromBeforeWakesAtEachChange) {
    const auto item = std::make_shared<CProgramItem>(true, sameSizeOf(-1));
    tree->addItem(item, "/f");
    mountFs();
    const int fd = open(at("/f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(readFromStart(fd), sameSizeOf(-1));
    GetParam().again(*tree, item);
    EXPECT_EQ(readFromStart(fd), sameSizeOf(-1));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::atomic<short> woke{0};
        std::thread poller([&] { woke = pollFor(fd, WAKE_MS); });
        std::this_thread::sleep_for(std::chrono::milliseconds(QUIET_MS));
        item->set(sameSizeOf(round));
        tree->announceChange("/f");
        poller.join();
        EXPECT_EQ(woke, POLLPRI | POLLERR) << woke;
        EXPECT_EQ(readFromStart(fd), sameSizeOf(round));
        // From the second round on, the path's new node is held too.
        EXPECT_EQ(readAll(at("/f")), sameSizeOf(round));
    }
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Ways, CPollRegisteredAgainTest, ::testing::ValuesIn(REGISTERED_AGAIN),
                         [](const auto& way) { return way.param.name; });

using CPollWaysTest = CMountTest;

// Two descriptors of one file, each waiting in its own loop (poll, read
// from offset 0, poll): the second read of a change comes from the kernel's
// pages and never reaches the mount, yet each descriptor wakes once per
// change and then waits.
TEST_F(CPollWaysTest, TwoDescriptorsOfOneFileWakeOncePerChange) {
    constexpr int CHANGES = 5;
    const auto item = std::make_shared<CProgramItem>(true, textOf(-1));
    tree->addItem(item, "/f");
    mountFs();
    struct SReader {
        int fd = -1;
        int wakes = 0;
        int seen = -2;  // the round whose text it read last
        std::thread loop;
        ~SReader() {
            if (loop.joinable()) loop.join();
            if (fd >= 0) close(fd);
        }
    };
    std::mutex mutex;
    std::condition_variable progressed;
    SReader readers[2];
    for (SReader& reader : readers) {
        reader.fd = open(at("/f").c_str(), O_RDONLY);
        ASSERT_GE(reader.fd, 0) << std::strerror(errno);
    }
    for (SReader& reader : readers) {
        reader.loop = std::thread([&] {
            for (;;) {
                const std::string text = readFromStart(reader.fd);
                int round = -1;
                while (round < CHANGES && textOf(round) != text) ++round;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    reader.seen = round;
                }
                progressed.notify_all();
                if (round >= CHANGES - 1) return;
                if (!(pollFor(reader.fd, WAKE_MS) & POLLPRI)) return;
                ++reader.wakes;
            }
        });
    }
    for (int round = 0; round < CHANGES; ++round) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            ASSERT_TRUE(progressed.wait_for(
                lock, GUARD,
                [&] { return readers[0].seen == round - 1 && readers[1].seen == round - 1; }))
                << "before round " << round << ": " << readers[0].seen << ", " << readers[1].seen;
        }
        item->set(textOf(round));
        tree->announceChange("/f");
    }
    for (SReader& reader : readers) reader.loop.join();
    for (SReader& reader : readers) {
        EXPECT_EQ(reader.seen, CHANGES - 1);
        EXPECT_EQ(reader.wakes, CHANGES);
        EXPECT_EQ(pollFor(reader.fd, QUIET_MS), 0) << "woke again without a change";
    }
}

// select's exceptfds waits for a change while its readfds is ready at once,
// and the change is reported once, read or not; an edge-triggered epoll,
// told readable at once, still wakes at the change.
TEST_F(CPollWaysTest, SelectAndEpollWakeAtAChange) {
    CValue<int> value(1);
    tree->addItem(makeValueFile(value), "/value");
    mountFs();
    const int fd = open(at("/value").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(readFromStart(fd), "1\n");

    // Which of readable and exceptional select reports.
    auto selectFor = [fd](int timeoutMs) {
        fd_set readable;
        fd_set exceptional;
        FD_ZERO(&readable);
        FD_ZERO(&exceptional);
        FD_SET(fd, &readable);
        FD_SET(fd, &exceptional);
        timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        const int n = select(fd + 1, &readable, nullptr, &exceptional, &timeout);
        return std::make_pair(n > 0 && FD_ISSET(fd, &readable),
                              n > 0 && FD_ISSET(fd, &exceptional));
    };
    auto exceptionalFor = [fd](int timeoutMs) {
        fd_set exceptional;
        FD_ZERO(&exceptional);
        FD_SET(fd, &exceptional);
        timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        const int n = select(fd + 1, nullptr, nullptr, &exceptional, &timeout);
        return n > 0 && FD_ISSET(fd, &exceptional);
    };
    EXPECT_EQ(selectFor(WAKE_MS), std::make_pair(true, false));
    EXPECT_FALSE(exceptionalFor(QUIET_MS));
    value.set(2);
    EXPECT_TRUE(exceptionalFor(WAKE_MS));
    EXPECT_EQ(selectFor(0), std::make_pair(true, false));
    EXPECT_EQ(readFromStart(fd), "2\n");

    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epoll, 0) << std::strerror(errno);
    epoll_event wanted{};
    wanted.events = EPOLLIN | EPOLLPRI | EPOLLET;
    wanted.data.fd = fd;
    ASSERT_EQ(epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &wanted), 0) << std::strerror(errno);
    epoll_event got{};
    ASSERT_EQ(epoll_wait(epoll, &got, 1, WAKE_MS), 1);
    EXPECT_EQ(got.events, static_cast<std::uint32_t>(EPOLLIN));
    EXPECT_EQ(epoll_wait(epoll, &got, 1, QUIET_MS), 0);
    value.set(3);
    ASSERT_EQ(epoll_wait(epoll, &got, 1, WAKE_MS), 1);
    EXPECT_EQ(got.events, static_cast<std::uint32_t>(EPOLLIN | EPOLLPRI | EPOLLERR));
    EXPECT_EQ(readFromStart(fd), "3\n");
    close(epoll);
    close(fd);
}

// A reader that waits for readable (pv, socat, selectors) goes on at once
// on every kind of file, announced or not; a writer that waits for
// writable too.
TEST_F(CPollWaysTest, EveryFileIsReadableAtOnce) {
    static std::atomic<int> level{3};
    static std::string name = "app";
    static std::mutex nameMutex;
    CValue<int> announced(4);
    auto buffer = makeBufferFile(64, "notes\n");
    tree->addItem(makeFixedFile("1.2.0\n"), "/fixed");
    tree->addItem(makeGeneratedFile([] { return std::string("now\n"); }), "/generated");
    tree->addItem(makeValueFile(level), "/atomic");
    tree->addItem(makeValueFile(name, nameMutex), "/variable");
    tree->addItem(makeValueFile([] { return 5; }), "/getter");
    tree->addItem(makeValueFile(announced), "/cvalue");
    tree->addItem(buffer, "/buffer");
    tree->addItem(std::make_shared<CProgramItem>(true, "program\n"), "/program");
    add("/plain");
    mountFs();
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epoll, 0) << std::strerror(errno);
    for (const char* path : {"/fixed", "/generated", "/atomic", "/variable", "/getter", "/cvalue",
                             "/buffer", "/program", "/plain"}) {
        SCOPED_TRACE(path);
        const int fd = open(at(path).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(pollFor(fd, WAKE_MS, POLLIN | POLLPRI), POLLIN);
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd, &readable);
        timeval timeout{WAKE_MS / 1000, 0};
        EXPECT_EQ(select(fd + 1, &readable, nullptr, nullptr, &timeout), 1);
        epoll_event wanted{};
        wanted.events = EPOLLIN;
        ASSERT_EQ(epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &wanted), 0) << std::strerror(errno);
        epoll_event got{};
        EXPECT_EQ(epoll_wait(epoll, &got, 1, WAKE_MS), 1);
        EXPECT_EQ(got.events, static_cast<std::uint32_t>(EPOLLIN));
        close(fd);  // leaves the epoll set with it
    }
    close(epoll);
    const int writer = open(at("/buffer").c_str(), O_WRONLY);
    ASSERT_GE(writer, 0) << std::strerror(errno);
    EXPECT_EQ(pollFor(writer, WAKE_MS, POLLOUT), POLLOUT);
    close(writer);
}

}  // namespace
}  // namespace fuselib::test
