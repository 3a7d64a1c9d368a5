// Requests on a real mount, made with plain system calls.
#include "MountFixture.h"

#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <cstdint>
#include <functional>

namespace fuselib::test {
namespace {

std::vector<std::string> listing(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d) return {"<opendir: " + std::string(std::strerror(errno)) + ">"};
    while (const dirent* entry = readdir(d)) names.emplace_back(entry->d_name);
    closedir(d);
    return names;
}

// Reads until end of file in small requests, as cat would.
std::string readAll(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<open: " + std::string(std::strerror(errno)) + ">";
    std::string text;
    char buf[7];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    if (n < 0) text += "<read: " + std::string(std::strerror(errno)) + ">";
    close(fd);
    return text;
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

TEST_F(CRequestTest, ListingShowsEveryNameOnceAndLeavesOutWhatTheKernelRefuses) {
    add("/b");
    add("/a");
    add("/same");        // an item and a directory of one name
    add("/same/inner");
    add("/" + std::string(256, 'x'));
    mountFs();
    CLogCapture log;

    EXPECT_EQ(listing(dir), (std::vector<std::string>{".", "..", "same", "a", "b"}));
    ASSERT_EQ(log.errors().size(), 1u);
    EXPECT_NE(log.errors()[0].find("255"), std::string::npos) << log.errors()[0];
    EXPECT_EQ(listing(at("/same")), (std::vector<std::string>{".", "..", "inner"}));
    EXPECT_EQ(listing(at("/missing")), std::vector<std::string>{"<opendir: No such file or directory>"});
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
        const long result = cases[i].viaWrite ? write(fd, buf, sizeof buf) : read(fd, buf, sizeof buf);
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

TEST_F(CRequestTest, OperationsTheTreeLacksAreRefused) {
    add("/file");
    add("/dir/inner");
    mountFs();
    const std::string file = at("/file");
    const std::string sub = at("/dir");
    const std::string fresh = at("/fresh");
    const struct timespec times[2] = {{1, 0}, {2, 0}};
    const struct {
        const char* name;
        std::function<long()> call;
        int expected;
    } cases[] = {
        {"create", [&] { return long(open(fresh.c_str(), O_CREAT | O_WRONLY, 0644)); }, EPERM},
        {"mknod", [&] { return long(mknod(fresh.c_str(), S_IFIFO | 0644, 0)); }, EPERM},
        {"mkdir", [&] { return long(mkdir(fresh.c_str(), 0755)); }, EPERM},
        {"unlink", [&] { return long(unlink(file.c_str())); }, EPERM},
        {"rmdir", [&] { return long(rmdir(sub.c_str())); }, EPERM},
        {"rename", [&] { return long(rename(file.c_str(), fresh.c_str())); }, EPERM},
        {"link", [&] { return long(link(file.c_str(), fresh.c_str())); }, EPERM},
        {"symlink", [&] { return long(symlink("file", fresh.c_str())); }, EPERM},
        {"chmod", [&] { return long(chmod(file.c_str(), 0600)); }, EPERM},
        {"chown", [&] { return long(chown(file.c_str(), 1, 1)); }, EPERM},
        {"truncate", [&] { return long(truncate(file.c_str(), 0)); }, EPERM},
        {"utimensat", [&] { return long(utimensat(AT_FDCWD, file.c_str(), times, 0)); }, EPERM},
        {"readlink of a file", [&] {
             char buf[8];
             return long(readlink(file.c_str(), buf, sizeof buf));
         }, EINVAL},
    };
    for (const auto& c : cases) EXPECT_EQ(errnoOf(c.call()), c.expected) << c.name;

    struct statvfs fs {};
    ASSERT_EQ(statvfs(dir.c_str(), &fs), 0) << std::strerror(errno);
    EXPECT_EQ(fs.f_namemax, 255u);
}

}  // namespace
}  // namespace fuselib::test
