// poll, select and epoll on files of the mount: a descriptor of an announced
// item wakes once per change since it last read from offset 0; any other
// file is ready at once.
#include "MountFixture.h"

#include "fuselib/Items.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/select.h>

#include <atomic>
#include <functional>

namespace fuselib::test {
namespace {

// How long a wait that must not end is watched, and how long one that must
// end may take.
constexpr int QUIET_MS = 100;
constexpr int WAKE_MS = 10000;

std::string textOf(int round) {
    return std::string(static_cast<std::size_t>(round % 5 + 1), 'v') + std::to_string(round) + "\n";
}

std::string readFromStart(int fd) {
    char buf[256];
    const ssize_t n = pread(fd, buf, sizeof buf, 0);
    if (n < 0) return "<" + std::string(std::strerror(errno)) + ">";
    return std::string(buf, static_cast<std::size_t>(n));
}

// The revents of fd after waiting up to timeoutMs; 0 when nothing came.
short pollFor(int fd, int timeoutMs, short events = POLLIN | POLLPRI) {
    pollfd entry{fd, events, 0};
    const int n = poll(&entry, 1, timeoutMs);
    return n > 0 ? entry.revents : 0;
}

// Registers an announced item at /f and returns the change of each round,
// after which /f reads textOf(round).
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
         auto value =
             std::make_shared<CValue<std::string>>(textOf(-1).substr(0, textOf(-1).size() - 1));
         tree.addItem(makeValueFile(*value), "/f");
         return [value](int round) {
             const std::string text = textOf(round);
             value->set(text.substr(0, text.size() - 1));
         };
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
         return [file](int round) {
             const int fd = open(file.c_str(), O_WRONLY | O_TRUNC);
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
};

class CPollTest : public CMountTest, public ::testing::WithParamInterface<SAnnounced> {};

// A poller waiting when the change comes wakes for it and not before; the
// descriptor stays ready until it reads from offset 0, which shows the new
// text, then waits for the next change.
TEST_P(CPollTest, ADescriptorWakesOncePerChangeSinceItsLastReadFromTheStart) {
    const auto change = GetParam().arrange(*tree, at("/f"));
    mountFs();
    const int fd = open(at("/f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(readFromStart(fd), textOf(-1));
    EXPECT_EQ(pollFor(fd, 0), 0);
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
        EXPECT_EQ(woke & (POLLIN | POLLPRI | POLLERR), POLLIN | POLLPRI | POLLERR) << woke;
        // Still ready: nothing was read since.
        EXPECT_NE(pollFor(fd, 0) & POLLPRI, 0);
        EXPECT_EQ(readFromStart(fd), textOf(round));
        EXPECT_EQ(pollFor(fd, QUIET_MS), 0) << "woke again without a change";
    }
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Items, CPollTest, ::testing::ValuesIn(ANNOUNCED),
                         [](const auto& kind) { return kind.param.name; });

using CPollWaysTest = CMountTest;

// select's exceptfds and epoll's EPOLLPRI are the same wake.
TEST_F(CPollWaysTest, SelectAndEpollWakeAtAChange) {
    CValue<int> value(1);
    tree->addItem(makeValueFile(value), "/value");
    mountFs();
    const int fd = open(at("/value").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(readFromStart(fd), "1\n");

    auto selectFor = [fd](int timeoutMs) {
        fd_set exceptional;
        FD_ZERO(&exceptional);
        FD_SET(fd, &exceptional);
        timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
        const int n = select(fd + 1, nullptr, nullptr, &exceptional, &timeout);
        return n > 0 && FD_ISSET(fd, &exceptional);
    };
    EXPECT_FALSE(selectFor(QUIET_MS));
    value.set(2);
    EXPECT_TRUE(selectFor(WAKE_MS));
    EXPECT_EQ(readFromStart(fd), "2\n");

    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epoll, 0) << std::strerror(errno);
    epoll_event wanted{};
    wanted.events = EPOLLPRI;
    wanted.data.fd = fd;
    ASSERT_EQ(epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &wanted), 0) << std::strerror(errno);
    epoll_event got{};
    EXPECT_EQ(epoll_wait(epoll, &got, 1, QUIET_MS), 0);
    value.set(3);
    ASSERT_EQ(epoll_wait(epoll, &got, 1, WAKE_MS), 1);
    EXPECT_NE(got.events & EPOLLPRI, 0u);
    EXPECT_EQ(readFromStart(fd), "3\n");
    close(epoll);
    close(fd);
}

// Files whose changes nobody announces are ready at once, as on a disk.
TEST_F(CPollWaysTest, AnUnannouncedItemIsReadyAtOnce) {
    add("/plain");
    tree->addItem(makeGeneratedFile([] { return std::string("now\n"); }), "/generated");
    auto sized = add("/sized");
    sized->info.value1.set(sized->content.size());
    mountFs();
    for (const char* path : {"/plain", "/generated", "/sized"}) {
        SCOPED_TRACE(path);
        const int fd = open(at(path).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_NE(pollFor(fd, 0, POLLIN) & POLLIN, 0);
        close(fd);
    }
}

}  // namespace
}  // namespace fuselib::test
