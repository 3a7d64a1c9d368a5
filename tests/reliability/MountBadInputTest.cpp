// The mount's side of awkward input (the tree's side is in
// BadInputTreeTest.cpp): names a kernel would refuse or shadow, paths with
// doubled and trailing slashes, control commands of every shape,
// extended-attribute buffers of every size, and unusual codes from items.
#include "MountHarness.h"

#include "fuselib/FuseExc.h"

#include <sys/ioctl.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>

using namespace fuselib;
using namespace fuselib::test;

namespace {

class CItem : public IFuseFsItem {
public:
    CItem() { info.mode.set(644); }
    const SFuseAttributes& getFileInfo() override {
        if (failCode != 1) throw CFuseExc(failCode);
        return info;
    }
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        if (readCode != 1) throw CFuseExc(readCode);
        if (offset > 0 || size < 2) return 0;
        std::memcpy(buf, "ok", 2);
        return 2;
    }
    unsigned long write(const char*, unsigned long size, unsigned long) override { return size; }
    bool tryIoctl(int cmd, void* data) override {
        const auto number = static_cast<unsigned>(cmd);
        // The test reads what the command brought from its own thread.
        std::lock_guard<std::mutex> lock(seenMutex);
        lastCmd = number;
        const unsigned size = _IOC_SIZE(number);
        if (_IOC_TYPE(number) != 'T') return false;
        if (_IOC_DIR(number) & _IOC_WRITE) {
            seen.assign(static_cast<char*>(data), size);
        }
        if (_IOC_DIR(number) & _IOC_READ) {
            for (unsigned i = 0; i < size; ++i) static_cast<char*>(data)[i] = static_cast<char>(0x10 + i);
        }
        return true;
    }

    unsigned lastCommand() {
        std::lock_guard<std::mutex> lock(seenMutex);
        return lastCmd;
    }
    std::string seenData() {
        std::lock_guard<std::mutex> lock(seenMutex);
        return seen;
    }

    SFuseAttributes info;
    int failCode = 1;  // 1: no failure
    int readCode = 1;

private:
    std::mutex seenMutex;
    unsigned lastCmd = 0;
    std::string seen;
};

std::set<std::string> listing(const std::string& path, int* count = nullptr) {
    std::set<std::string> names;
    int n = 0;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d)) {
            names.insert(e->d_name);
            ++n;
        }
        closedir(d);
    }
    if (count) *count = n;
    return names;
}

int statErrno(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? 0 : errno;
}

class MountBadInput : public CMountedTest {};

const std::string N255(255, 'x');
const std::string N256(256, 'y');
const std::string N1025(1025, 'z');

}  // namespace

// A listing never fails because of one name: what the kernel would refuse
// or could never look up is left out and logged; the rest is listed once.
TEST_F(MountBadInput, RegistrationNamesInAListing) {
    struct SName {
        std::string name;
        bool shown;
    };
    const std::vector<SName> names = {
        {".", false},  // the tree's own "." stands first; a second never shows
        {"..", false},
        {N255, true},
        {N256, false},
        {N1025, false},
        {"\xc3\xa9t\xc3\xa9", true},
        {"\xff\xfe", true},
        {"plain", true},
    };
    for (const auto& n : names) fs.addItem(std::make_shared<CItem>(), "/names/" + n.name);
    // A name that is a directory and an item at once shows once.
    fs.addItem(std::make_shared<CItem>(), "/names/both");
    fs.addItem(std::make_shared<CItem>(), "/names/both/inner");
    mountTree();

    int count = 0;
    const auto shown = listing(at("/names"), &count);
    EXPECT_EQ(count, static_cast<int>(shown.size())) << "a name came twice";
    EXPECT_EQ(shown.count("."), 1u);
    EXPECT_EQ(shown.count(".."), 1u);
    EXPECT_EQ(shown.count("both"), 1u);
    for (const auto& n : names) {
        if (n.name == "." || n.name == "..") continue;
        SCOPED_TRACE(n.name.substr(0, 20) + " (" + std::to_string(n.name.size()) + " bytes)");
        EXPECT_EQ(shown.count(n.name), n.shown ? 1u : 0u);
        if (n.shown) {
            EXPECT_EQ(statErrno(at("/names/" + n.name)), 0);
        } else {
            // Longer than NAME_MAX, so never listed; whether the kernel
            // still looks it up depends on its FUSE name limit (6.x: yes).
            const int error = statErrno(at("/names/" + n.name));
            EXPECT_TRUE(error == 0 || error == ENAMETOOLONG) << std::strerror(error);
        }
    }
    // One entry per name left out for its length, and none for the rest.
    int dropped = 0;
    for (const auto& e : log.errors()) {
        if (e.find("Dropped an entry of the FUSE listing of [/names]") != std::string::npos) ++dropped;
    }
    EXPECT_GE(dropped, 2);
    // The directory wins over the item of the same name.
    struct stat st {};
    ASSERT_EQ(stat(at("/names/both").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(MountBadInput, DoubledAndTrailingSlashes) {
    fs.addItem(std::make_shared<CItem>(), "/d/f");
    mountTree();
    const std::vector<std::pair<std::string, int>> cases = {
        {"/d/f", 0}, {"//d//f", 0}, {"/d///f", 0}, {"/d/", 0}, {"/d//", 0}, {"//d", 0},
        // The kernel takes a trailing slash as "must be a directory".
        {"/d/f/", ENOTDIR}, {"/d/f//", ENOTDIR}, {"/d/./f", 0}, {"/d/../d/f", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(statErrno(at(c.first)), c.second) << c.first;
}

// Commands of every shape reach the item with their data; a refused or
// unknown one is EINVAL, and so is one on a directory.
TEST_F(MountBadInput, ControlCommands) {
    auto item = std::make_shared<CItem>();
    fs.addItem(item, "/dev");
    mountTree();
    const int fd = open(at("/dev").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);

    EXPECT_EQ(ioctl(fd, _IO('T', 1)), 0);
    EXPECT_EQ(item->lastCommand(), _IO('T', 1));

    std::uint32_t four = 0;
    EXPECT_EQ(ioctl(fd, _IOR('T', 2, std::uint32_t), &four), 0);
    EXPECT_EQ(four, 0x13121110u);
    std::uint64_t eight = 0;
    EXPECT_EQ(ioctl(fd, _IOR('T', 4, std::uint64_t), &eight), 0);
    EXPECT_EQ(eight, 0x1716151413121110ull);

    four = 0xaabbccdd;
    EXPECT_EQ(ioctl(fd, _IOW('T', 3, std::uint32_t), &four), 0);
    EXPECT_EQ(item->seenData(), std::string(reinterpret_cast<char*>(&four), 4));
    eight = 0x0102030405060708ull;
    EXPECT_EQ(ioctl(fd, _IOW('T', 5, std::uint64_t), &eight), 0);
    EXPECT_EQ(item->seenData(), std::string(reinterpret_cast<char*>(&eight), 8));

    errno = 0;
    EXPECT_EQ(ioctl(fd, _IOR('Q', 9, std::uint64_t), &eight), -1);
    EXPECT_EQ(errno, EINVAL) << "unknown command";
    close(fd);

    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirFd, 0);
    errno = 0;
    EXPECT_EQ(ioctl(dirFd, _IO('T', 1)), -1);
    EXPECT_EQ(errno, EINVAL) << "directory";
    close(dirFd);
    // A 32-bit caller (FUSE_IOCTL_COMPAT) needs a 32-bit binary; the build
    // has no 32-bit toolchain, so that refusal (ENOTTY) is not driven here.
}

TEST_F(MountBadInput, ExtendedAttributeSizes) {
    auto item = std::make_shared<CItem>();
    item->info.xattrs.push_back({"user.a", {'a', 'b', 'c'}});
    item->info.xattrs.push_back({"user.empty", {}});
    item->info.xattrs.push_back({"user.big", std::vector<char>(65536, 'b')});
    item->info.xattrs.push_back({"user.huge", std::vector<char>(65537, 'h')});
    fs.addItem(item, "/f");
    mountTree();
    const std::string f = at("/f");
    std::vector<char> buf(70000);

    struct SCase {
        const char* name;
        std::size_t size;
        long result;  // >= 0: the length; < 0: -errno
    };
    const std::vector<SCase> cases = {
        {"user.a", 0, 3},           {"user.a", 2, -ERANGE},       {"user.a", 3, 3},
        {"user.a", 100, 3},         {"user.empty", 0, 0},         {"user.empty", 10, 0},
        {"user.big", 0, 65536},     {"user.big", 65535, -ERANGE}, {"user.big", 65536, 65536},
        {"user.huge", 0, -E2BIG},   {"user.missing", 0, -ENODATA}, {"user.missing", 10, -ENODATA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " size " + std::to_string(c.size));
        errno = 0;
        const ssize_t n = getxattr(f.c_str(), c.name, c.size ? buf.data() : nullptr, c.size);
        EXPECT_EQ(n >= 0 ? static_cast<long>(n) : -errno, c.result);
    }
    EXPECT_EQ(std::string(buf.data(), 3), "bbb");  // the last good read was user.big

    const std::string names = std::string("user.a") + '\0' + "user.empty" + '\0' + "user.big" + '\0' + "user.huge" + '\0';
    EXPECT_EQ(listxattr(f.c_str(), nullptr, 0), static_cast<ssize_t>(names.size()));
    errno = 0;
    EXPECT_EQ(listxattr(f.c_str(), buf.data(), names.size() - 1), -1);
    EXPECT_EQ(errno, ERANGE);
    ASSERT_EQ(listxattr(f.c_str(), buf.data(), names.size()), static_cast<ssize_t>(names.size()));
    EXPECT_EQ(std::string(buf.data(), names.size()), names) << "names in record order";
}

// Codes an item raises that are not errnos become EIO, each with one entry
// in the log; a real errno passes.
TEST_F(MountBadInput, UnusualCodesFromItems) {
    const std::vector<std::pair<int, int>> codes = {{5, EIO}, {0, EIO}, {-3, EIO}, {5000, EIO}, {13, EACCES}};
    for (std::size_t i = 0; i < codes.size(); ++i) {
        auto item = std::make_shared<CItem>();
        item->readCode = codes[i].first;
        fs.addItem(item, "/read" + std::to_string(i));
        auto broken = std::make_shared<CItem>();
        broken->failCode = codes[i].first;
        fs.addItem(broken, "/stat" + std::to_string(i));
    }
    SFuseMountOptions options;
    options.attrTimeout = 0;
    mountTree(options);
    for (std::size_t i = 0; i < codes.size(); ++i) {
        SCOPED_TRACE("code " + std::to_string(codes[i].first));
        const int fd = open(at("/read" + std::to_string(i)).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        char buf[8];
        errno = 0;
        EXPECT_EQ(pread(fd, buf, sizeof buf, 0), -1);
        EXPECT_EQ(errno, codes[i].second);
        close(fd);
        EXPECT_EQ(statErrno(at("/stat" + std::to_string(i))), codes[i].second);
    }
}
