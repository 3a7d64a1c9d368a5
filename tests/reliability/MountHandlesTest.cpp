// Descriptors and access checks across changes of the tree, seen by another
// user: a descriptor held across a replacement never reaches the new object
// (ENODEV), and a fresh open obeys the new record at once, inside the
// attribute and entry timeouts.
#include "MountHarness.h"
#include "TestItem.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/types.h>

#include <grp.h>

#include <functional>

using namespace fuselib;
using namespace fuselib::test;

namespace {

constexpr uid_t OTHER_USER = 65534;  // nobody
constexpr std::size_t MAX_DATA = 256;

// One system call the other user's process makes; the answer carries the
// result, errno and the bytes read.
struct SCommand {
    enum EOp : int { Open, Pread, Pwrite, Ioctl, Close } op;
    int fd;
    int flags;
    std::size_t size;
    char path[1024];
    char data[MAX_DATA];
};

struct SAnswer {
    long result;
    int error;
    char data[MAX_DATA];
};

// A forked child as OTHER_USER that runs one system call per command, so the
// descriptors it opens are another user's. It uses system calls only, as a
// child forked from a threaded process must.
class COtherUser {
public:
    COtherUser() {
        int toChild[2];
        int toParent[2];
        if (pipe(toChild) != 0 || pipe(toParent) != 0) throw std::runtime_error("pipe failed");
        child = fork();
        if (child < 0) throw std::runtime_error("fork failed");
        if (child == 0) {
            ::close(toChild[1]);
            ::close(toParent[0]);
            serve(toChild[0], toParent[1]);
        }
        ::close(toChild[0]);
        ::close(toParent[1]);
        commands = toChild[1];
        answers = toParent[0];
    }
    ~COtherUser() {
        ::close(commands);
        ::close(answers);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    COtherUser(const COtherUser&) = delete;
    COtherUser& operator=(const COtherUser&) = delete;

    SAnswer run(SCommand command) {
        SAnswer answer{-1, ETIMEDOUT, {}};
        if (::write(commands, &command, sizeof command) != static_cast<ssize_t>(sizeof command)) {
            return answer;
        }
        pollfd ready{answers, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(CALL_BOUND.count() * 1000)) != 1) return answer;
        if (::read(answers, &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) {
            return SAnswer{-1, EPIPE, {}};
        }
        return answer;
    }
    // The descriptor, or -errno.
    int open(const std::string& path, int flags) {
        SCommand c{SCommand::Open, -1, flags, 0, {}, {}};
        path.copy(c.path, sizeof c.path - 1);
        const SAnswer a = run(c);
        return a.result < 0 ? -a.error : static_cast<int>(a.result);
    }
    // What pread at 0 gave, or "errno N".
    std::string pread(int fd, std::size_t size) {
        const SAnswer a = run(SCommand{SCommand::Pread, fd, 0, size, {}, {}});
        return a.result < 0 ? "errno " + std::to_string(a.error)
                            : std::string(a.data, static_cast<std::size_t>(a.result));
    }
    int pwrite(int fd, const std::string& text) {
        SCommand c{SCommand::Pwrite, fd, 0, text.size(), {}, {}};
        text.copy(c.data, sizeof c.data);
        const SAnswer a = run(c);
        return a.result < 0 ? -a.error : static_cast<int>(a.result);
    }
    int ioctl(int fd, unsigned cmd) {
        const SAnswer a = run(SCommand{SCommand::Ioctl, fd, static_cast<int>(cmd), 0, {}, {}});
        return a.result < 0 ? -a.error : static_cast<int>(a.result);
    }
    void close(int fd) { run(SCommand{SCommand::Close, fd, 0, 0, {}, {}}); }

private:
    [[noreturn]] static void serve(int in, int out) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (setgroups(0, nullptr) != 0 || setresgid(OTHER_USER, OTHER_USER, OTHER_USER) != 0 ||
            setresuid(OTHER_USER, OTHER_USER, OTHER_USER) != 0) {
            _exit(2);
        }
        SCommand c;
        while (::read(in, &c, sizeof c) == static_cast<ssize_t>(sizeof c)) {
            SAnswer a{};
            switch (c.op) {
                case SCommand::Open: a.result = ::open(c.path, c.flags); break;
                case SCommand::Pread: a.result = ::pread(c.fd, a.data, c.size, 0); break;
                case SCommand::Pwrite: a.result = ::pwrite(c.fd, c.data, c.size, 0); break;
                case SCommand::Ioctl:
                    a.result = ::ioctl(c.fd, static_cast<unsigned>(c.flags));
                    break;
                case SCommand::Close: a.result = ::close(c.fd); break;
            }
            a.error = a.result < 0 ? errno : 0;
            if (::write(out, &a, sizeof a) != static_cast<ssize_t>(sizeof a)) break;
        }
        _exit(0);
    }

    pid_t child = -1;
    int commands = -1;
    int answers = -1;
};

// How the owner puts a new object under the path.
struct SChange {
    const char* name;
    std::function<void(CFuseFs&, std::shared_ptr<IFuseFsItem>, const std::string&)> apply;
};

const SChange CHANGES[] = {
    {"addItem over it", [](CFuseFs& fs, std::shared_ptr<IFuseFsItem> item,
                           const std::string& path) { fs.addItem(std::move(item), path); }},
    {"removeItem, then addItem",
     [](CFuseFs& fs, std::shared_ptr<IFuseFsItem> item, const std::string& path) {
         fs.removeItem(path);
         fs.addItem(std::move(item), path);
     }},
    {"setItems",
     [](CFuseFs& fs, std::shared_ptr<IFuseFsItem> item, const std::string& path) {
         fs.setItems({{path, std::move(item)}, {"/other", std::make_shared<CTestItem>()}});
     }},
};

std::shared_ptr<CTestItem> makeItem(const std::string& content, unsigned mode, bool sized) {
    auto item = std::make_shared<CTestItem>(std::make_shared<SCounters>(), content);
    item->info.mode.set(mode);
    if (sized) item->info.value1.set(content.size());
    return item;
}

class MountHandles : public CMountedTest {
protected:
    void SetUp() override {
        CMountedTest::SetUp();
        if (IsSkipped()) return;
        SFuseMountOptions options;
        options.allowOther = true;  // let the other user in at all
        options.attrTimeout = 1.0;
        options.entryTimeout = 1.0;
        fs.addItem(makeItem("public", 666, true), "/file");
        mountTree(options);
    }
};

// The other user opened and read the old item, so the kernel holds its
// entry and attributes; the new record allows it nothing.
TEST_F(MountHandles, AFreshOpenObeysTheNewRecordAtOnce) {
    COtherUser other;
    for (const bool sized : {true, false}) {
        for (const SChange& change : CHANGES) {
            SCOPED_TRACE(std::string(change.name) + (sized ? ", sized" : ", size-less"));
            fs.addItem(makeItem("public", 444, sized), "/file");
            const int fd = other.open(at("/file"), O_RDONLY);
            ASSERT_GE(fd, 0) << std::strerror(-fd);
            EXPECT_EQ(other.pread(fd, 64), "public");
            other.close(fd);

            auto secret = makeItem("secret", 600, sized);
            change.apply(fs, secret, "/file");
            EXPECT_EQ(other.open(at("/file"), O_RDONLY), -EACCES);
            EXPECT_EQ(secret->counters->read, 0);
        }
    }
}

// The other user holds a descriptor on the old item across the change, while
// the owner reads the new one (through the page cache when sized).
TEST_F(MountHandles, AHeldDescriptorNeverReachesTheNewObject) {
    COtherUser other;
    for (const bool sized : {true, false}) {
        for (const SChange& change : CHANGES) {
            SCOPED_TRACE(std::string(change.name) + (sized ? ", sized" : ", size-less"));
            auto old = makeItem("public", 666, sized);
            fs.addItem(old, "/file");
            const int fd = other.open(at("/file"), O_RDWR);
            ASSERT_GE(fd, 0) << std::strerror(-fd);
            EXPECT_EQ(other.pread(fd, 64), "public");

            auto secret = makeItem("secret", 600, sized);
            change.apply(fs, secret, "/file");
            {
                std::ifstream owner(at("/file"));
                std::string seen;
                std::getline(owner, seen);
                EXPECT_EQ(seen, "secret");
            }
            EXPECT_EQ(other.pread(fd, 64), "errno " + std::to_string(ENODEV));
            EXPECT_EQ(other.pwrite(fd, "leaked"), -ENODEV);
            EXPECT_EQ(other.ioctl(fd, _IO('Z', 1)), -ENODEV);
            EXPECT_EQ(secret->locked([&] { return secret->content; }), "secret");
            EXPECT_EQ(secret->counters->write, 0);
            EXPECT_EQ(secret->counters->tryIoctl, 0);
            other.close(fd);
        }
    }
}

// Removed without a successor, the object stays unreachable; registered
// again, the same object is reachable through its descriptors again.
TEST_F(MountHandles, ADescriptorFollowsItsObjectOnly) {
    COtherUser other;
    auto item = makeItem("public", 666, true);
    fs.addItem(item, "/file");
    const int fd = other.open(at("/file"), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(-fd);
    fs.removeItem("/file");
    EXPECT_EQ(other.pread(fd, 64), "errno " + std::to_string(ENODEV));
    fs.addItem(item, "/file");
    EXPECT_EQ(other.pread(fd, 64), "public");
    other.close(fd);
}

}  // namespace
