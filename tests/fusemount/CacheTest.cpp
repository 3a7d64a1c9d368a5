// What the kernel keeps of an item between opens and reads, and the -o words
// the mount refuses.
#include "MountFixture.h"

#include "fuselib/ChangeSignal.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <functional>
#include <optional>

namespace fuselib::test {
namespace {

std::string readOnce(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<open: " + std::string(std::strerror(errno)) + ">";
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n < 0) return "<read: " + std::string(std::strerror(errno)) + ">";
    return std::string(buf, static_cast<std::size_t>(n));
}

using CCacheTest = CMountTest;

enum class EChange { Content, ContentAndInvalidate, NewItem };

std::shared_ptr<CTestItem> sizedItem(const std::string& content) {
    auto item = std::make_shared<CTestItem>(std::make_shared<SCounters>(), content);
    item->info.value1.set(content.size());
    item->info.time2 = datetime::CDateTime::fromTimespec({1700000000, 0});
    return item;
}

// Between two opens the content changes, with the same size and
// modification time: behind the mount, or by an item put in its place.
TEST_F(CCacheTest, AnOpenSeesNewContentUnlessThePagesAreKept) {
    struct SCase {
        const char* name;
        bool keepCache;
        std::vector<std::string> extraOptions;
        EChange change;
        const char* expected;
    };
    const SCase cases[] = {
        {"default: every open reads again", false, {}, EChange::Content, "new-content"},
        {"keepCache and invalidate", true, {}, EChange::ContentAndInvalidate, "new-content"},
        // Nothing told the kernel: the pages of the first open are shown.
        {"keepCache without invalidate", true, {}, EChange::Content, "old-content"},
        // The tree's change invalidates the path.
        {"keepCache, another item put there", true, {}, EChange::NewItem, "new-content"},
        {"-o kernel_cache without invalidate",
         false,
         {"kernel_cache"},
         EChange::Content,
         "old-content"},
        {"-o kernel_cache and invalidate",
         false,
         {"kernel_cache"},
         EChange::ContentAndInvalidate,
         "new-content"},
        // Size and modification time stayed, so libfuse keeps them too.
        {"-o auto_cache", false, {"auto_cache,ac_attr_timeout=0"}, EChange::Content, "old-content"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        tree = std::make_shared<CFuseFs>();
        auto item = sizedItem("old-content");
        tree->addItem(item, "/f");
        SFuseMountOptions options;
        options.attrTimeout = options.entryTimeout = 60;
        options.keepCache = c.keepCache;
        options.extraOptions = c.extraOptions;
        mountFs(options);

        EXPECT_EQ(readOnce(at("/f")), "old-content");
        if (c.change == EChange::NewItem) {
            tree->addItem(sizedItem("new-content"), "/f");
        } else {
            item->locked([&] { item->content = "new-content"; });
        }
        if (c.change == EChange::ContentAndInvalidate) mount->invalidate("/f");
        EXPECT_EQ(readOnce(at("/f")), c.expected);
        ASSERT_TRUE(stopsWithin(mount, tree));
    }
}

// libfuse's auto_cache drops the pages when the modification time moved.
TEST_F(CCacheTest, AutoCacheReadsAgainAfterAChangeOfModificationTime) {
    auto item = sizedItem("old-content");
    tree->addItem(item, "/f");
    SFuseMountOptions options;
    options.attrTimeout = options.entryTimeout = 60;
    options.extraOptions = {"auto_cache", "ac_attr_timeout=0"};
    mountFs(options);

    EXPECT_EQ(readOnce(at("/f")), "old-content");
    item->locked([&] {
        item->content = "new-content";
        item->info.time2 = datetime::CDateTime::fromTimespec({1700000001, 0});
    });
    EXPECT_EQ(readOnce(at("/f")), "new-content");
}

// A direct read reaches the item every time; a cached one only the first.
TEST_F(CCacheTest, DirectIoFromSizeChoosesWhichItemsBypassThePageCache) {
    struct SCase {
        const char* name;
        std::optional<std::uint64_t> threshold;
        std::optional<std::uint64_t> size;  // unset: the record shows none
        bool direct;
    };
    const SCase cases[] = {
        {"default, sized", std::nullopt, 100, false},
        {"default, no size", std::nullopt, std::nullopt, true},
        {"below the threshold", 100, 99, false},
        {"at the threshold", 100, 100, true},
        {"threshold 0", 0, 16, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        tree = std::make_shared<CFuseFs>();
        auto item = add("/f", std::string(c.size.value_or(100), 'x'));
        if (c.size) item->info.value1.set(*c.size);
        SFuseMountOptions options;
        options.directIoFromSize = c.threshold;
        mountFs(options);

        const int fd = open(at("/f").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        char buf[16];
        EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 16);
        const int before = item->counters->read;
        EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 16);
        close(fd);
        EXPECT_EQ(item->counters->read > before, c.direct);
        ASSERT_TRUE(stopsWithin(mount, tree));
    }
}

// A test item whose every change is announced, as a fixed file's.
class CAnnouncedTestItem : public CTestItem, public IFuseFsAnnounced {
public:
    using CTestItem::CTestItem;
};

// What the steady state costs the tree: the kernel keeps an announced
// item's entry, attributes and pages, so stats and reads after the first
// reach no item; an unannounced one with timeouts 0 is asked every time.
TEST_F(CCacheTest, StatsAndReadsOfAnAnnouncedItemReachItOnlyOnce) {
    constexpr int N = 50;
    auto announced = std::make_shared<CAnnouncedTestItem>(std::make_shared<SCounters>(), "fixed");
    announced->info.value1.set(5);
    tree->addItem(announced, "/announced");
    auto plain = sizedItem("plain");
    tree->addItem(plain, "/plain");
    SFuseMountOptions options;
    options.entryTimeout = options.attrTimeout = 0;
    mountFs(options);

    auto stats = [&](const char* path) {
        struct stat st {};
        for (int i = 0; i < N; ++i) ASSERT_EQ(stat(at(path).c_str(), &st), 0) << path;
    };
    auto openReads = [&](const char* path, const std::string& content) {
        for (int i = 0; i < N; ++i) EXPECT_EQ(readOnce(at(path)), content) << path;
    };
    // A read makes the kernel ask for the access time at the next stat, so
    // the warm-up reads first.
    openReads("/announced", "fixed");
    stats("/announced");
    int infos = announced->counters->getFileInfo;
    const int reads = announced->counters->read;
    stats("/announced");
    EXPECT_EQ(announced->counters->getFileInfo - infos, 0);
    infos = announced->counters->getFileInfo;
    openReads("/announced", "fixed");
    EXPECT_EQ(announced->counters->read - reads, 0);
    // An open still asks for the record it checks access against, once.
    EXPECT_LE(announced->counters->getFileInfo - infos, N);

    const int plainInfos = plain->counters->getFileInfo;
    stats("/plain");
    EXPECT_GE(plain->counters->getFileInfo - plainInfos, N);
}

// A client that holds a folder the owner removed and made again reaches the
// old node, which no notice names any more: the kernel may keep its
// attributes only for the timeout, never as an announced node's.
TEST_F(CCacheTest, AHeldFolderMadeAgainIsAskedForEveryStat) {
    add("/d/x");
    SFuseMountOptions options;
    options.entryTimeout = options.attrTimeout = 0;
    mountFs(options);
    const int fd = open(at("/d").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    tree->removeDirectory("/d");
    add("/d/y");

    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const struct {
        const char* name;
        std::function<int(struct stat&)> stat;
    } ways[] = {
        {"fstat", [&](struct stat& st) { return fstat(fd, &st); }},
        {"stat of /proc/self/fd", [&](struct stat& st) { return ::stat(link.c_str(), &st); }},
    };
    auto eachStatAsks = [&] {
        for (const auto& way : ways) {
            SCOPED_TRACE(way.name);
            for (int i = 0; i < 3; ++i) {
                const std::uint64_t before = mount->statistics().count(EFuseOperation::Getattr);
                struct stat st {};
                ASSERT_EQ(way.stat(st), 0) << std::strerror(errno);
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                EXPECT_GT(mount->statistics().count(EFuseOperation::Getattr), before);
            }
        }
    };
    eachStatAsks();
    // Gone for good: still a directory, as a removed one on disk.
    tree->removeDirectory("/d");
    eachStatAsks();
    close(fd);
}

// And a max_read without a number of bytes, which the mount reads itself.
TEST_F(CCacheTest, WordsTheMountOverridesAreRefusedBeforeMounting) {
    struct SCase {
        const char* given;
        const char* named;
        const char* instead;
    };
    const SCase cases[] = {
        {"entry_timeout=5", "entry_timeout=5", "SFuseMountOptions::entryTimeout"},
        {"attr_timeout=5", "attr_timeout=5", "SFuseMountOptions::attrTimeout"},
        {"negative_timeout=5", "negative_timeout=5", "never caches a missing name"},
        {"noatime,fsname=other", "fsname=other", "SFuseMountOptions::fsName"},
        {"auto_unmount", "auto_unmount", "SFuseMountOptions::autoUnmount"},
        {"direct_io", "direct_io", "SFuseMountOptions::directIoFromSize"},
        {"max_threads=8", "max_threads=8", "SFuseMountOptions::threads"},
        {"max_idle_threads=2", "max_idle_threads=2", "SFuseMountOptions::threads"},
        {"clone_fd", "clone_fd", "share one device descriptor"},
        {"use_ino", "use_ino", "no inode numbers"},
        {"readdir_ino", "readdir_ino", "no inode numbers"},
        {"hard_remove", "hard_remove", "nothing is removed"},
        {"nullpath_ok", "nullpath_ok", "needs the path"},
        {"intr", "intr", "interrupted"},
        {"modules=subdir,subdir=/x", "modules=subdir", "changes the paths"},
        {"blkdev", "blkdev", "block device"},
        {"blksize=4096", "blksize=4096", "block device"},
        {"ac_attr_timeout=1", "ac_attr_timeout=1", "only with auto_cache"},
        {"max_read", "max_read", "a number of bytes"},
        {"noatime,max_read=", "max_read=", "a number of bytes"},
        {"max_read=64k", "max_read=64k", "a number of bytes"},
        {"max_read=-1", "max_read=-1", "a number of bytes"},
        {"max_read=99999999999", "max_read=99999999999", "a number of bytes"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.given);
        SFuseMountOptions options;
        options.extraOptions = {c.given};
        CFuseMount refused(*tree, dir, options);
        std::string error = "<no exception>";
        try {
            refused.start();
        } catch (exc::CRuntimeExc& e) {
            error = e.what();
        }
        EXPECT_NE(error.find("-o " + std::string(c.named) + " "), std::string::npos) << error;
        EXPECT_NE(error.find(c.instead), std::string::npos) << error;
        EXPECT_NE(error.find(dir), std::string::npos) << error;
        EXPECT_FALSE(isFuseMountedAt(dir));
    }
}

}  // namespace
}  // namespace fuselib::test
