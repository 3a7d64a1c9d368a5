// Symbolic links of the tree on a real mount: the kernel reads and follows
// them as it does a disk's.
#include "MountFixture.h"

#include "fuselib/FuseExc.h"
#include "fuselib/Items.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <climits>
#include <cstdio>
#include <map>

namespace fuselib::test {
namespace {

// The link's own target text, unresolved. readlink writes no terminating zero, so the string is
// built from the returned length; a failure comes back as text, which then shows up in the failed
// comparison.
std::string readLinkAt(const std::string& path) {
    char buf[PATH_MAX];
    const ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    if (n < 0) return "<readlink: " + std::string(std::strerror(errno)) + ">";
    return std::string(buf, static_cast<std::size_t>(n));
}

// What a stat through the link arrives at; it picks the branch of checks in the test over all
// targets.
enum class EFollows { file, folder, nothing };

// One link to plant and what must be found behind it. The path starts with a slash and counts from
// the mount point, so shell commands put a dot before it.
struct SLinkCase {
    const char* path;
    std::string target;  // with "@" for the mount point
    EFollows follows;
    const char* seen;  // the file's content, or an entry of the folder
};

class CLinksMountTest : public CMountTest {
protected:
    // The base set-up runs first because targetOf needs dir. Everything is added before mountFs,
    // so each test starts on a mount that already has all links.
    void SetUp() override {
        CMountTest::SetUp();
        if (dir.empty()) return;
        tree->addItem(makeFixedFile("hello\n"), "/hello");
        tree->addItem(makeFixedFile("inner\n"), "/folder/inner");
        for (const SLinkCase& link : cases()) tree->addItem(makeSymlink(targetOf(link)), link.path);
        mountFs();
    }

    // Relative targets count from the folder that holds the link: /links/deep/up lies in
    // /links/deep, so "../../folder/inner" climbs to the mount's root and reaches /folder/inner.
    // The chain passes through /links/folder, itself a link, so two links are followed.
    static const std::vector<SLinkCase>& cases() {
        static const std::vector<SLinkCase> all = {
            {"/links/file", "../hello", EFollows::file, "hello\n"},
            {"/links/folder", "../folder", EFollows::folder, "inner"},
            {"/links/inside", "@/folder/inner", EFollows::file, "inner\n"},
            {"/links/outside", "/proc/self", EFollows::folder, "status"},
            {"/links/dangling", "../nothing/here", EFollows::nothing, ""},
            {"/links/deep/up", "../../folder/inner", EFollows::file, "inner\n"},
            {"/links/chain", "../links/../links/folder", EFollows::folder, "inner"},
        };
        return all;
    }

    // The table is static and shared by the tests, while dir belongs to the fixture object, so the
    // mount point is filled in here: with dir "/tmp/m", "@/folder/inner" becomes
    // "/tmp/m/folder/inner".
    std::string targetOf(const SLinkCase& link) const {
        return link.target[0] == '@' ? dir + link.target.substr(1) : link.target;
    }

    // The && keeps the command from running in some other folder when the cd fails.
    std::string sh(const std::string& command) { return shell("cd '" + dir + "' && " + command); }
};

TEST_F(CLinksMountTest, EveryTargetReadsStatsAndFollows) {
    for (const SLinkCase& link : cases()) {
        SCOPED_TRACE(link.path);
        const std::string path = at(link.path);
        const std::string target = targetOf(link);
        EXPECT_EQ(readLinkAt(path), target);
        struct stat st {};
        // lstat stops at the link itself. Its size is the length of the target text, 8 for
        // "../hello", whatever the target holds.
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_mode, S_IFLNK | 0777);
        EXPECT_EQ(st.st_size, static_cast<off_t>(target.size()));
        EXPECT_EQ(st.st_nlink, 1u);

        // stat follows the link and overwrites st. The branches read errno for this call, so no
        // other call may come in between.
        const int followed = stat(path.c_str(), &st);
        switch (link.follows) {
            case EFollows::file:
                ASSERT_EQ(followed, 0) << std::strerror(errno);
                EXPECT_TRUE(S_ISREG(st.st_mode));
                EXPECT_EQ(readAll(path), link.seen);
                EXPECT_EQ(sh("cat '." + std::string(link.path) + "'"), link.seen);
                break;
            case EFollows::folder: {
                ASSERT_EQ(followed, 0) << std::strerror(errno);
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                DIR* listing = opendir(path.c_str());
                ASSERT_NE(listing, nullptr) << std::strerror(errno);
                bool found = false;
                while (const dirent* entry = readdir(listing))
                    found |= link.seen == std::string(entry->d_name);
                closedir(listing);
                EXPECT_TRUE(found);
                // The shell enters the folder through the link. For /proc/self it lands in its own
                // process's folder, which has a status entry too.
                EXPECT_EQ(sh("cd '." + std::string(link.path) + "' && ls -d " + link.seen),
                          link.seen + std::string("\n"));
                break;
            }
            case EFollows::nothing:
                EXPECT_EQ(errnoOf(followed), ENOENT);
                EXPECT_EQ(readAll(path), "<open: No such file or directory>");
                break;
        }
    }
}

TEST_F(CLinksMountTest, ToolsSeeLinksAndListingsTypeThem) {
    EXPECT_EQ(sh("ls -l links/file | cut -c1-10"), "lrwxrwxrwx\n");
    // With -L find descends through the starting link; without it, it would stay at the link and
    // print nothing.
    EXPECT_EQ(sh("find -L links/folder -type f"), "links/folder/inner\n");

    std::map<std::string, unsigned char> types;
    DIR* listing = opendir(at("/links").c_str());
    ASSERT_NE(listing, nullptr) << std::strerror(errno);
    while (const dirent* entry = readdir(listing)) types[entry->d_name] = entry->d_type;
    closedir(listing);
    // Comparing whole maps also catches a missing or surplus name. The types are the listing's
    // own, so a link to a folder is still DT_LNK; deep is a folder that exists through
    // /links/deep/up.
    EXPECT_EQ(types, (std::map<std::string, unsigned char>{{".", DT_DIR},
                                                           {"..", DT_DIR},
                                                           {"deep", DT_DIR},
                                                           {"chain", DT_LNK},
                                                           {"dangling", DT_LNK},
                                                           {"file", DT_LNK},
                                                           {"folder", DT_LNK},
                                                           {"inside", DT_LNK},
                                                           {"outside", DT_LNK}}));

    // The path-based tree still knows no links.
    char buf[1];
    try {
        tree->readLink("/links/file", buf, sizeof buf);
    } catch (CFuseExc& e) {
        EXPECT_EQ(e.GetErrorCode(), ENOENT);
    }
}

TEST_F(CLinksMountTest, AReplacedLinkShowsItsSuccessorToOtherProcessesAtOnce) {
    const std::string path = at("/links/file");
    // This first look lets the kernel see the old link, so that the checks below would notice
    // anything stale.
    ASSERT_EQ(shell("readlink '" + path + "' && cat '" + path + "'"), "../hello\nhello\n");

    tree->removeItem("/links/file");
    tree->addItem(makeSymlink("../folder/inner"), "/links/file");
    // No wait precedes this, so the change must show immediately. With -L stat gives the 6 bytes
    // of "inner\n", without it the 15 characters of the new target.
    EXPECT_EQ(shell("readlink '" + path + "' && cat '" + path + "' && stat -c %s '" + path +
                    "' -L && stat -c %s '" + path + "'"),
              "../folder/inner\ninner\n6\n15\n");

    // Here the path is still occupied: the file takes the link's place without a removeItem, and
    // its type must change along with its content.
    tree->addItem(makeFixedFile("no link\n"), "/links/file");
    EXPECT_EQ(shell("stat -c %F '" + path + "' && cat '" + path + "'"), "regular file\nno link\n");
}

}  // namespace
}  // namespace fuselib::test
