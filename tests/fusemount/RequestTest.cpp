// Requests on a real mount, made with plain system calls.
#include "MountFixture.h"
#include "fuselib/Items.h"
#include "fusemount/Caller.h"
#include "fusemount/Operations.h"

#include <dirent.h>
#include <grp.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdint>
#include <functional>

namespace fuselib::test {
namespace {

// Sorted: the mount lists in the order of its offsets, a hash of each name.
std::vector<std::string> listing(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d) return {"<opendir: " + std::string(std::strerror(errno)) + ">"};
    while (const dirent* entry = readdir(d)) names.emplace_back(entry->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// In a forked child: becomes uid and gid id (65534 unless told) with the
// given supplementary groups, then, with ownNamespace, root of a user
// namespace of its own (every capability there, none outside). False when a
// step fails.
bool becomeCaller(bool dropRoot, const std::vector<gid_t>& groups, bool ownNamespace,
                  uid_t id = 65534) {
    if (dropRoot) {
        if (setgroups(groups.size(), groups.data()) != 0) return false;
        if (setresgid(id, id, id) != 0 || setresuid(id, id, id) != 0) return false;
        // Lets the new uid write its own /proc/self maps.
        prctl(PR_SET_DUMPABLE, 1);
    }
    if (!ownNamespace) return true;
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER) != 0) return false;
    const auto put = [](const char* file, const std::string& text) {
        const int fd = open(file, O_WRONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
        close(fd);
        return written;
    };
    return put("/proc/self/setgroups", "deny") &&
           put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
           put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

using CRequestTest = CMountTest;

TEST_F(CRequestTest, StatShowsTheRecord) {
    auto full = add("/full");
    full->info.mode.set(640);
    full->info.value1.set(7);
    full->info.value2.set(1234);
    full->info.value3.set(5678);
    full->info.linkCount.set(3);
    full->info.time2 = datetime::CDateTime::fromTimespec({1600000000, 0});
    add("/dir/plain");
    add("/bad")->info.mode.set(758);
    const std::time_t before = std::time(nullptr);
    mountFs();
    CLogCapture log;

    struct stat st {};
    ASSERT_EQ(stat(at("/full").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_mode, S_IFREG | 0640u);
    EXPECT_EQ(st.st_size, 7);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_nlink, 3u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);

    ASSERT_EQ(stat(at("/dir/plain").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_GE(st.st_mtim.tv_sec, before);  // the mount's time, not the epoch

    ASSERT_EQ(stat(at("/dir").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_mode, S_IFDIR | 0755u);
    EXPECT_EQ(st.st_nlink, 2u);

    EXPECT_EQ(errnoOf(stat(at("/missing").c_str(), &st)), ENOENT);
    EXPECT_EQ(errnoOf(stat(at("/bad").c_str(), &st)), EIO);
    ASSERT_EQ(log.errors().size(), 1u);
    EXPECT_NE(log.errors()[0].find("/bad"), std::string::npos) << log.errors()[0];
}

// Names of 256 to 1024 bytes: the kernel looks them up on FUSE, but programs
// size their buffers by NAME_MAX, which statfs gives as 255.
TEST_F(CRequestTest, ListingShowsEveryNameOnceAndLeavesOutWhatTheKernelRefuses) {
    const std::string longName(256, 'x');
    add("/b");
    add("/a");
    add("/same");  // an item and a directory of one name
    add("/same/inner");
    add("/" + longName);
    add("/" + std::string(1024, 'y'));
    mountFs();
    CLogCapture log;

    const std::vector<std::string> shown{".", "..", "a", "b", "same"};
    EXPECT_EQ(listing(dir), shown);
    ASSERT_EQ(log.errors().size(), 2u);
    EXPECT_NE(log.errors()[0].find("255"), std::string::npos) << log.errors()[0];
    // Once per registration, not per listing.
    EXPECT_EQ(listing(dir), shown);
    EXPECT_EQ(log.errors().size(), 2u);
    tree->removeItem("/" + longName);
    add("/" + longName);
    EXPECT_EQ(listing(dir), shown);
    EXPECT_EQ(log.errors().size(), 3u);

    struct stat st {};
    EXPECT_EQ(stat(at("/" + longName).c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(stat(at("/" + std::string(1024, 'y')).c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(listing(at("/same")), (std::vector<std::string>{".", "..", "inner"}));
    EXPECT_EQ(listing(at("/missing")),
              std::vector<std::string>{"<opendir: No such file or directory>"});
}

TEST_F(CRequestTest, ReadsAndWritesReachTheItems) {
    auto sized = add("/sized", "sized text");
    sized->info.value1.set(10);
    // No size: st_size says 0, direct I/O still reads it all.
    add("/unsized", "longer than what stat shows");
    auto target = add("/target", "content");
    mountFs();

    EXPECT_EQ(readAll(at("/sized")), "sized text");
    EXPECT_EQ(readAll(at("/unsized")), "longer than what stat shows");

    // O_TRUNC comes with the open; the item sees the write at offset 0.
    const int fd = open(at("/target").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(write(fd, "new", 3), 3);
    EXPECT_EQ(pwrite(fd, "!", 1, 7), 1);
    close(fd);
    // Through the mount: the item's state belongs to the serving threads.
    EXPECT_EQ(readAll(at("/target")), "newtent!");
    EXPECT_EQ(target->counters->write, 2);
}

// O_TRUNC empties a buffer with either access mode that writes, through the
// mount as the kernel passes it with the open; a read-only open keeps it.
TEST_F(CRequestTest, ATruncatingOpenEmptiesABuffer) {
    const int modes[] = {O_WRONLY | O_TRUNC, O_RDWR | O_TRUNC};
    for (std::size_t i = 0; i < std::size(modes); ++i) {
        tree->addItem(makeBufferFile(64, "content"), "/buffer" + std::to_string(i));
    }
    tree->addItem(makeBufferFile(64, "content"), "/kept");
    mountFs();
    for (std::size_t i = 0; i < std::size(modes); ++i) {
        SCOPED_TRACE("flags " + std::to_string(modes[i]));
        const int fd = open(at("/buffer" + std::to_string(i)).c_str(), modes[i]);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        close(fd);
        EXPECT_EQ(readAll(at("/buffer" + std::to_string(i))), "");
    }
    const int fd = open(at("/kept").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    close(fd);
    EXPECT_EQ(readAll(at("/kept")), "content");
}

// A name added to a folder that was only listed, never looked up, shows in
// the next listing: the folder's listing is not kept across registrations.
TEST_F(CRequestTest, ANewNameShowsInTheNextListing) {
    add("/dir/a");
    mountFs();
    EXPECT_EQ(listing(at("/dir")), (std::vector<std::string>{".", "..", "a"}));
    add("/dir/b");
    EXPECT_EQ(listing(at("/dir")), (std::vector<std::string>{".", "..", "a", "b"}));
}

// libfuse wants the mount's max_read repeated at INIT; without it the mount
// would end at its first request.
TEST_F(CRequestTest, AMaxReadOptionStillServes) {
    add("/unsized", std::string(200000, 'x'));
    SFuseMountOptions options;
    options.extraOptions = {"noatime,max_read=65536"};
    mountFs(options);
    EXPECT_EQ(readAll(at("/unsized")), std::string(200000, 'x'));
}

TEST_F(CRequestTest, FailuresBecomeErrnos) {
    struct SCase {
        const char* name;
        std::function<void(CTestItem&)> arrange;
        bool viaWrite;
        int expected;
        std::size_t errorEntries;
    };
    const SCase cases[] = {
        {"CFuseExc(13) from read", [](CTestItem& i) { i.readOutcome = EOutcome::FuseExc; }, false,
         EACCES, 0},
        {"std::runtime_error from read",
         [](CTestItem& i) { i.readOutcome = EOutcome::RuntimeError; }, false, EIO, 1},
        {"not a std::exception from read", [](CTestItem& i) { i.readOutcome = EOutcome::Int; },
         false, EIO, 1},
        {"CFuseExc(0)",
         [](CTestItem& i) {
             i.readOutcome = EOutcome::FuseExc;
             i.failCode = 0;
         },
         false, EIO, 1},
        {"CFuseExc(1000)",
         [](CTestItem& i) {
             i.readOutcome = EOutcome::FuseExc;
             i.failCode = 1000;
         },
         false, EIO, 1},
        {"a count larger than the request", [](CTestItem& i) { i.readResult = 4096; }, false, EIO,
         1},
        {"a negative count is the item's errno",
         [](CTestItem& i) { i.readResult = static_cast<unsigned long>(-EBUSY); }, false, EBUSY, 0},
        {"a negative count beyond -999",
         [](CTestItem& i) { i.readResult = static_cast<unsigned long>(-5000); }, false, EIO, 1},
        {"CFuseExc(28) from write",
         [](CTestItem& i) {
             i.writeOutcome = EOutcome::FuseExc;
             i.failCode = ENOSPC;
         },
         true, ENOSPC, 0},
        {"write claims more than it got", [](CTestItem& i) { i.writeResult = 4; }, true, EIO, 1},
    };
    std::vector<std::shared_ptr<CTestItem>> items;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        items.push_back(add("/case" + std::to_string(i)));
        cases[i].arrange(*items.back());
    }
    mountFs();

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        CLogCapture log;
        const int fd = open(at("/case" + std::to_string(i)).c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        char buf[3] = {'a', 'b', 'c'};
        const long result =
            cases[i].viaWrite ? write(fd, buf, sizeof buf) : read(fd, buf, sizeof buf);
        EXPECT_EQ(errnoOf(result), cases[i].expected) << "result " << result;
        close(fd);
        EXPECT_EQ(log.errors().size(), cases[i].errorEntries);
    }
}

// Keeps what the control requests brought and answers GET with a value.
class CDeviceItem : public CTestItem {
public:
    static constexpr unsigned RESET = _IO('Z', 1);
    static constexpr unsigned GET = _IOR('Z', 2, std::uint64_t);
    static constexpr unsigned SET = _IOW('Z', 3, std::uint64_t);

    bool tryIoctl(int cmd, void* data) override {
        switch (static_cast<unsigned>(cmd)) {
            case RESET: value = 0; return data == nullptr;
            case GET: std::memcpy(data, &value, sizeof value); return true;
            case SET: std::memcpy(&value, data, sizeof value); return true;
            default: return false;
        }
    }
    std::uint64_t value = 7;
};

// ioctl(fd, cmd, 0) through the 32-bit system call entry; the negative
// errno on failure.
#if defined(__x86_64__)
long compatIoctl(int fd, unsigned cmd) {
    long result = 0;
    asm volatile("int $0x80" : "=a"(result) : "a"(54L), "b"(fd), "c"(cmd), "d"(0) : "memory");
    return result;
}
#endif

TEST_F(CRequestTest, IoctlReachesTheItemWithItsData) {
    tree->addItem(std::make_shared<CDeviceItem>(), "/device");
    add("/dir/file");
    mountFs();
    const int fd = open(at("/device").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);

    auto get = [&] {
        std::uint64_t value = 0;
        EXPECT_EQ(ioctl(fd, CDeviceItem::GET, &value), 0) << std::strerror(errno);
        return value;
    };
    EXPECT_EQ(get(), 7u);
    std::uint64_t value = 0x1122334455667788;
    EXPECT_EQ(ioctl(fd, CDeviceItem::SET, &value), 0) << std::strerror(errno);
    EXPECT_EQ(get(), 0x1122334455667788u);
    EXPECT_EQ(ioctl(fd, CDeviceItem::RESET), 0) << std::strerror(errno);
    EXPECT_EQ(get(), 0u);
    EXPECT_EQ(errnoOf(ioctl(fd, _IO('Z', 99))), EINVAL);
    // A 32-bit caller's (the compat entry, int 0x80, takes this process for
    // one: no 32-bit build is needed) is refused before the item sees it.
#if defined(__x86_64__)
    EXPECT_EQ(ioctl(fd, CDeviceItem::SET, &value), 0) << std::strerror(errno);
    EXPECT_EQ(compatIoctl(fd, CDeviceItem::RESET), -ENOTTY);
    EXPECT_EQ(get(), 0x1122334455667788u);
#endif
    close(fd);

    const int dirFd = open(at("/dir").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirFd, 0) << std::strerror(errno);
    EXPECT_EQ(errnoOf(ioctl(dirFd, CDeviceItem::RESET)), EINVAL);
    close(dirFd);
}

TEST_F(CRequestTest, ExtendedAttributesComeFromTheRecord) {
    auto item = add("/item");
    item->info.xattrs = {{"user.b", {'2'}}, {"user.a", {'o', 'n', 'e'}}, {"user.empty", {}}};
    mountFs();
    const std::string path = at("/item");
    char buf[64];

    const std::string names("user.b\0user.a\0user.empty\0", 25);
    EXPECT_EQ(listxattr(path.c_str(), nullptr, 0), 25);
    ASSERT_EQ(listxattr(path.c_str(), buf, sizeof buf), 25) << std::strerror(errno);
    EXPECT_EQ(std::string(buf, 25), names);
    EXPECT_EQ(errnoOf(listxattr(path.c_str(), buf, 24)), ERANGE);

    EXPECT_EQ(getxattr(path.c_str(), "user.a", nullptr, 0), 3);
    ASSERT_EQ(getxattr(path.c_str(), "user.a", buf, sizeof buf), 3) << std::strerror(errno);
    EXPECT_EQ(std::string(buf, 3), "one");
    EXPECT_EQ(getxattr(path.c_str(), "user.empty", buf, sizeof buf), 0);
    EXPECT_EQ(errnoOf(getxattr(path.c_str(), "user.a", buf, 2)), ERANGE);
    EXPECT_EQ(errnoOf(getxattr(path.c_str(), "user.none", buf, sizeof buf)), ENODATA);
    EXPECT_EQ(errnoOf(setxattr(path.c_str(), "user.a", "x", 1, 0)), EOPNOTSUPP);
    EXPECT_EQ(errnoOf(removexattr(path.c_str(), "user.a")), EOPNOTSUPP);
    EXPECT_EQ(listxattr(dir.c_str(), nullptr, 0), 0);
}

// An ordinary user who is root of a user namespace of its own gets what its
// uid outside gets: no trusted.* names, no root-only item.
TEST_F(CRequestTest, AUserNamespaceGrantsNothing) {
    auto item = add("/secret", "secret");
    item->info.mode.set(400);
    item->info.value2.set(0);
    item->info.xattrs = {{"user.a", {'1'}}, {"trusted.b", {'2'}}};
    SFuseMountOptions options;
    options.allowOther = true;
    mountFs(options);

    const std::string answer = inChild([&] {
        if (!becomeCaller(true, {}, true)) return std::string("no user namespace");
        const std::string path = at("/secret");
        char names[64];
        const ssize_t length = listxattr(path.c_str(), names, sizeof names);
        std::string seen = length < 0 ? "listxattr: " + std::string(std::strerror(errno))
                                      : std::string(names, static_cast<std::size_t>(length));
        const int fd = open(path.c_str(), O_RDONLY);
        seen += fd < 0 ? "|open: " + std::string(std::strerror(errno)) : "|opened";
        return seen;
    });
    if (answer == "no user namespace") GTEST_SKIP() << "user namespaces are not available here";
    EXPECT_EQ(answer, std::string("user.a\0", 7) + "|open: " + std::strerror(EACCES));
}

// Page-cache freshness: whatever the kernel may keep of a sized item, an open
// after a change sees the new content.
TEST_F(CRequestTest, AnOpenAfterAChangeSeesTheNewContent) {
    auto item = add("/file", "content");
    item->info.value1.set(7);
    mountFs();
    EXPECT_EQ(readAll(at("/file")), "content");

    item->locked([&] { item->content = "CONTENT"; });
    mount->invalidate("/file");
    EXPECT_EQ(readAll(at("/file")), "CONTENT");

    // Another object: the mount hears of it from the tree.
    const int held = open(at("/file").c_str(), O_RDONLY);
    ASSERT_GE(held, 0) << std::strerror(errno);
    add("/file", "REPLACE", [](CTestItem& i) { i.info.value1.set(7); });
    EXPECT_EQ(readAll(at("/file")), "REPLACE");
    char buf[8];
    EXPECT_EQ(errnoOf(pread(held, buf, sizeof buf, 0)), ENODEV);
    close(held);
    EXPECT_EQ(readAll(at("/file")), "REPLACE");
}

// The callbacks driven directly, as libfuse would call them.
class CDirectCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        context.fs = tree.get();
        context.handles = tree.get();
        context.defaults = SStatDefaults::forThisProcess();
    }
    void TearDown() override {
        for (const pid_t child : children) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }

    // A child that dropped its capabilities (as uid 65534), waiting to be
    // killed: a caller whose /proc status the callbacks read.
    pid_t startUnprivileged(const std::vector<gid_t>& groups = {}) {
        return startCaller(true, groups, false);
    }

    // A child waiting to be killed, as becomeCaller() made it; -1 when that
    // failed.
    pid_t startCaller(bool dropRoot, const std::vector<gid_t>& groups, bool ownNamespace,
                      uid_t id = 65534) {
        int ready[2];
        if (pipe(ready) != 0) return -1;
        const pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (!becomeCaller(dropRoot, groups, ownNamespace, id)) _exit(1);
            [[maybe_unused]] const ssize_t n = write(ready[1], "x", 1);
            pause();
            _exit(0);
        }
        if (child > 0) children.push_back(child);
        close(ready[1]);
        char byte = 0;
        const bool started = child > 0 && read(ready[0], &byte, 1) == 1;
        close(ready[0]);
        return started ? child : -1;
    }

    std::shared_ptr<CFuseFs> tree = std::make_shared<CFuseFs>();
    mount::SServeContext context;
    std::vector<pid_t> children;
};

bool statusShowsCapability(pid_t pid, int cap) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) == 0) {
            return ((std::strtoull(line.c_str() + 7, nullptr, 16) >> cap) & 1) != 0;
        }
    }
    return false;
}

// A process that made a user namespace of its own shows every capability in
// its status; they count only in that namespace, not in the mount's. It is
// treated as its uid outside, whether that is an ordinary user or root.
TEST_F(CDirectCallTest, CapabilitiesCountOnlyInTheMountsUserNamespace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to start callers as other users";
    const pid_t user = startCaller(true, {}, true);
    if (user < 0) GTEST_SKIP() << "user namespaces are not available to an ordinary user here";
    const pid_t root = startCaller(false, {}, true);
    ASSERT_GT(root, 0);
    const pid_t plain = startUnprivileged();
    ASSERT_GT(plain, 0);
    ASSERT_TRUE(statusShowsCapability(user, CAP_SYS_ADMIN));
    ASSERT_TRUE(statusShowsCapability(root, CAP_DAC_OVERRIDE));

    const struct {
        const char* name;
        pid_t pid;
        uid_t uid;
        int cap;
        bool expected;
    } cases[] = {
        {"this process (root)", getpid(), 0, CAP_SYS_ADMIN, true},
        {"this process (root)", getpid(), 0, CAP_DAC_OVERRIDE, true},
        {"this process, for a request of another uid", getpid(), 65534, CAP_SYS_ADMIN, false},
        {"65534 as root of its own namespace", user, 65534, CAP_SYS_ADMIN, false},
        {"65534 as root of its own namespace", user, 65534, CAP_DAC_OVERRIDE, false},
        {"65534 as root of its own namespace", user, 65534, CAP_DAC_READ_SEARCH, false},
        {"root in a namespace of its own", root, 0, CAP_SYS_ADMIN, false},
        {"65534 without capabilities", plain, 65534, CAP_SYS_ADMIN, false},
        {"a caller in another pid namespace (pid 0)", 0, 0, CAP_SYS_ADMIN, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", capability " + std::to_string(c.cap));
        EXPECT_EQ(mount::callerHasCapability(c.pid, c.uid, c.cap), c.expected);
    }

    // Through the callbacks: no trusted.* names, and a root-only item stays
    // closed to it.
    auto item = std::make_shared<CTestItem>();
    item->info.mode.set(400);
    item->info.value2.set(0);
    item->info.xattrs = {{"user.a", {'1'}}, {"trusted.b", {'2'}}};
    tree->addItem(item, "/item");
    const mount::SCaller caller{user, 65534, 65534};
    std::string names;
    ASSERT_EQ(mount::direct::listXattr(context, "/item", caller, names), 0);
    EXPECT_EQ(names, std::string("user.a\0", 7));
    fuse_file_info fi{};
    fi.flags = O_RDONLY;
    EXPECT_EQ(mount::direct::open(context, "/item", fi, caller), -EACCES);
}

// The request's group first, then the supplementary groups of the caller.
TEST_F(CDirectCallTest, GroupsComeFromTheRequestAndTheCallersStatus) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to start a caller with other groups";
    const pid_t other = startUnprivileged({4242, 4343});
    ASSERT_GT(other, 0);
    const struct {
        pid_t pid;
        uid_t uid;
        gid_t primary;
        gid_t gid;
        bool expected;
    } cases[] = {
        {other, 65534, 65534, 65534, true},
        {other, 65534, 65534, 4343, true},
        {other, 65534, 65534, 4242, true},
        {other, 65534, 65534, 4244, false},
        {other, 65534, 65534, 0, false},
        {0, 65534, 65534, 65534, true},
        {0, 65534, 65534, 4242, false},
        // A pid whose process is not the request's uid lends it no groups.
        {other, 1000, 65534, 4242, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("pid " + std::to_string(c.pid) + ", uid " + std::to_string(c.uid) +
                     ", primary " + std::to_string(c.primary) + ", group " + std::to_string(c.gid));
        EXPECT_EQ(mount::callerInGroup(c.pid, c.uid, c.primary, c.gid), c.expected);
    }
}


// A server in a pid namespace of its own that kept the host's /proc reads
// other processes under the numbers the kernel gives: there it grants no
// capability, whoever /proc/PID shows. With a /proc of its namespace it
// finds its callers again.
TEST_F(CDirectCallTest, AProcOfAnotherPidNamespaceGrantsNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to make a pid namespace";
    auto item = std::make_shared<CTestItem>();
    item->info.xattrs = {{"user.a", {'1'}}, {"trusted.b", {'2'}}};
    item->info.mode.set(400);
    item->info.value2.set(0);
    tree->addItem(item, "/item");
    // Root with every capability, under its number in the host's /proc.
    const pid_t host = getpid();
    for (const bool ownProc : {false, true}) {
        SCOPED_TRACE(ownProc ? "with a /proc of its own" : "with the host's /proc");
        const std::string answer = inChild([&]() -> std::string {
            if (unshare(CLONE_NEWPID | (ownProc ? CLONE_NEWNS : 0)) != 0) return "no namespace";
            return inChild([&]() -> std::string {
                if (ownProc && (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                                ::mount("proc", "/proc", "proc", 0, nullptr) != 0)) {
                    return "no /proc";
                }
                // Pid 1 is this process in its namespace, the host's init in
                // the host's /proc; host is the test in the host's /proc only.
                const pid_t caller = ownProc ? 1 : host;
                std::string names;
                mount::direct::listXattr(context, "/item", {caller, 0, 0}, names);
                fuse_file_info fi{};
                fi.flags = O_RDONLY;
                const int opened = mount::direct::open(context, "/item", fi, {caller, 1, 1});
                if (opened == 0) mount::direct::release(context, fi);
                return std::to_string(mount::procIsOwnPidNamespace()) +
                       std::to_string(mount::callerHasCapability(caller, 0, CAP_SYS_ADMIN)) +
                       std::to_string(mount::callerHasCapability(caller, 0, CAP_DAC_OVERRIDE)) +
                       "|" + names + "|" + std::to_string(opened);
            });
        });
        if (answer == "no namespace" || answer == "no /proc") GTEST_SKIP() << answer;
        if (ownProc) {
            // Its own capabilities, found again; the open asked for uid 1,
            // which it is not.
            EXPECT_EQ(answer,
                      std::string("111|user.a\0trusted.b\0|", 22) + std::to_string(-EACCES));
        } else {
            EXPECT_EQ(answer, std::string("000|user.a\0|", 12) + std::to_string(-EACCES));
        }
    }
}

// A server that is not root cannot read other users' namespace links and
// compares uid maps instead: root's map is the server's, the map of a
// namespace an ordinary user made is not.
TEST_F(CDirectCallTest, TheUidMapDecidesWhereTheNamespaceLinkIsClosed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to start callers as other users";
    const pid_t user = startCaller(true, {}, true, 65533);
    if (user < 0) GTEST_SKIP() << "user namespaces are not available to an ordinary user here";
    const pid_t plain = startCaller(true, {}, false, 65533);
    ASSERT_GT(plain, 0);
    const pid_t root = getpid();
    const std::string answer = inChild([&]() -> std::string {
        if (!becomeCaller(true, {}, false)) return "no uid 65534";
        struct stat st {};
        if (stat(("/proc/" + std::to_string(root) + "/ns/user").c_str(), &st) == 0) {
            return "the link is open";
        }
        std::string shown;
        for (const auto& [pid, uid] : {std::pair{root, 0u}, {user, 65533u}, {plain, 65533u}}) {
            shown += std::to_string(mount::callerHasCapability(pid, uid, CAP_SYS_ADMIN));
        }
        return shown;
    });
    ASSERT_EQ(answer, "100");
}

// trusted.* names are listed to a caller with CAP_SYS_ADMIN only, as local
// filesystems list them; the caller is found by its pid.
TEST_F(CDirectCallTest, ListedXattrNamesDependOnTheCallersCapabilities) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to have a caller without CAP_SYS_ADMIN";
    auto item = std::make_shared<CTestItem>();
    // Names no listing can carry (empty, with a NUL) are left out, a second
    // one of the same name too.
    item->info.xattrs = {{"user.a", {'1'}},    {"trusted.b", {'2'}},
                         {"", {'x'}},          {"security.c", {'3'}},
                         {"trusted.d", {'4'}}, {std::string("user.\0z", 7), {'y'}},
                         {"user.a", {'5'}},    {"trusted.b", {'6'}}};
    tree->addItem(item, "/item");
    const pid_t other = startUnprivileged();
    ASSERT_GT(other, 0);

    const std::string all("user.a\0trusted.b\0security.c\0trusted.d\0", 38);
    const std::string plain("user.a\0security.c\0", 18);
    const struct {
        const char* name;
        pid_t caller;
        std::string expected;
    } cases[] = {
        {"this process (root)", getpid(), all},
        {"a process without CAP_SYS_ADMIN", other, plain},
        {"a caller in another pid namespace (pid 0)", 0, plain},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string names;
        ASSERT_EQ(mount::direct::listXattr(context, "/item", {c.caller, 0, 0}, names), 0);
        EXPECT_EQ(names, c.expected);
    }
}

// The object opened may be another than the one whose record the kernel
// checked: the open checks the record of the object it got.
TEST_F(CDirectCallTest, AnOpenChecksTheRecordOfTheObjectItGot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to have a caller without capabilities";
    const pid_t other = startUnprivileged();
    ASSERT_GT(other, 0);
    const struct {
        unsigned mode;
        std::uint64_t owner;
        std::uint64_t group;
        int flags;
        int expected;
    } cases[] = {
        {600, 0, 0, O_RDONLY, -EACCES}, {644, 0, 0, O_RDONLY, 0},
        {644, 0, 0, O_WRONLY, -EACCES}, {444, 0, 0, O_RDONLY | O_TRUNC, -EACCES},
        {600, 65534, 0, O_RDWR, 0},     {066, 65534, 65534, O_RDONLY, -EACCES},
        {640, 0, 65534, O_RDONLY, 0},   {620, 0, 65534, O_RDONLY, -EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + ", owner " + std::to_string(c.owner) +
                     ", group " + std::to_string(c.group) + ", flags " + std::to_string(c.flags));
        auto item = std::make_shared<CTestItem>();
        item->info.mode.set(c.mode);
        item->info.value2.set(c.owner);
        item->info.value3.set(c.group);
        tree->addItem(item, "/item");
        fuse_file_info fi{};
        fi.flags = c.flags;
        EXPECT_EQ(mount::direct::open(context, "/item", fi, {other, 65534, 65534}), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(mount::direct::release(context, fi), 0);
        }
    }
    // Root's capabilities pass over the mode, as the kernel lets them.
    tree->addItem(std::make_shared<CTestItem>(), "/item");
    auto locked = std::make_shared<CTestItem>();
    locked->info.mode.set(0);
    locked->info.value2.set(65534);
    tree->addItem(locked, "/item");
    fuse_file_info fi{};
    fi.flags = O_RDWR;
    EXPECT_EQ(mount::direct::open(context, "/item", fi, {getpid(), 0, 0}), 0);
    EXPECT_EQ(mount::direct::release(context, fi), 0);
}

// An item whose open does something: counts the opens it made.
class COpenCountingItem : public CTestItem, public IFuseFsOpenable {
public:
    std::unique_ptr<IFuseFsOpenFile> open(int) override {
        ++opens;
        return nullptr;
    }
    int opens = 0;
};

// A refused open leaves no trace: the check runs before the object's own
// open, which for a buffer empties it (O_TRUNC).
TEST_F(CDirectCallTest, ARefusedOpenChangesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to have a caller without capabilities";
    const pid_t other = startUnprivileged();
    ASSERT_GT(other, 0);
    const mount::SCaller nobody{other, 65534, 65534};
    auto buffer = makeBufferFile(64, "secret", CFileRecord(0600));
    tree->addItem(buffer, "/buffer");
    auto counting = std::make_shared<COpenCountingItem>();
    counting->info.mode.set(600);
    tree->addItem(counting, "/counting");
    for (const int flags : {O_WRONLY | O_TRUNC, O_RDWR | O_TRUNC, O_RDONLY | O_TRUNC, O_RDONLY}) {
        SCOPED_TRACE("flags " + std::to_string(flags));
        for (const char* path : {"/buffer", "/counting"}) {
            fuse_file_info fi{};
            fi.flags = flags;
            EXPECT_EQ(mount::direct::open(context, path, fi, nobody), -EACCES) << path;
        }
    }
    EXPECT_EQ(buffer->content(), "secret");
    EXPECT_EQ(counting->opens, 0);
    // Allowed, the same opens act.
    fuse_file_info fi{};
    fi.flags = O_WRONLY | O_TRUNC;
    ASSERT_EQ(mount::direct::open(context, "/buffer", fi, {getpid(), 0, 0}), 0);
    EXPECT_EQ(mount::direct::release(context, fi), 0);
    EXPECT_EQ(buffer->content(), "");
}

// A 32-bit caller's data layout differs from what items expect: refused
// before the item is asked.
TEST_F(CDirectCallTest, ThirtyTwoBitIoctlsAreRefused) {
    auto item = std::make_shared<CTestItem>();
    tree->addItem(item, "/device");
    fuse_file_info fi{};
    ASSERT_EQ(mount::direct::open(context, "/device", fi, {getpid(), 0, 0}), 0);
    EXPECT_EQ(mount::direct::ioctl(context, fi, _IO('Z', 1), FUSE_IOCTL_COMPAT, nullptr), -ENOTTY);
    EXPECT_EQ(item->counters->tryIoctl, 0);
    EXPECT_EQ(mount::direct::ioctl(context, fi, _IO('Z', 1), 0, nullptr), 0);
    EXPECT_EQ(item->counters->tryIoctl, 1);
    EXPECT_EQ(mount::direct::release(context, fi), 0);
}

// A listing shows every name once, whatever order the tree gives them in.
TEST_F(CDirectCallTest, ListingsDropSecondNamesInAnyOrder) {
    class CListing : public CFuseFs {
    public:
        std::vector<std::string> readDirectory(const std::string&) override { return names; }
        std::vector<std::string> names;
    } fs;
    context.fs = &fs;
    using names_t = std::vector<std::string>;
    const struct {
        const char* name;
        names_t given;
        names_t shown;
    } cases[] = {
        {"directories and items apart",
         {".", "..", "a", "c", "b", "d"},
         {".", "..", "a", "c", "b", "d"}},
        {"an item named as a directory",
         {".", "..", "b", "x", "a", "b", "x"},
         {".", "..", "b", "x", "a"}},
        {"one run ascending through both", {".", "..", "a", "b", "c"}, {".", "..", "a", "b", "c"}},
        {"dot names among them", {".", "..", ".", "a", "..", "b"}, {".", "..", "a", "b"}},
        {"another order altogether",
         {"z", ".", "y", "z", "..", "y", "a"},
         {"z", ".", "y", "..", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs.names = c.given;
        names_t shown;
        EXPECT_EQ(mount::direct::list(context, "/", shown), 0);
        EXPECT_EQ(shown, c.shown);
    }
}

}  // namespace
}  // namespace fuselib::test
