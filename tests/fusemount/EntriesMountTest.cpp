// Entries that clients make and remove with mkdir, open(O_CREAT), unlink,
// rmdir and rename, taken by a folder's handler through the mount.
#include "MountFixture.h"
#include "TestHandler.h"
#include "fuselib/FuseFsForwarder.h"

#include <dirent.h>
#include <grp.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

namespace fuselib::test {
namespace {

using EDoes = CTestHandler::EDoes;

std::vector<std::string> listing(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d) return {"<opendir: " + std::string(std::strerror(errno)) + ">"};
    while (const dirent* entry = readdir(d)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// "d" for a folder, "f" for a file, else the errno's text.
std::string kindAt(const std::string& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return std::strerror(errno);
    return S_ISDIR(st.st_mode) ? "d" : "f";
}

// Shows /jobs with the mode jobsMode (permission digits) instead of the
// tree's 755.
class CFolderModes : public CFuseFsForwarder {
public:
    using CFuseFsForwarder::CFuseFsForwarder;
    item_handle_t resolveEntry(const std::string& path, SFuseAttributes& record,
                               bool& announced) override {
        item_handle_t found = CFuseFsForwarder::resolveEntry(path, record, announced);
        if (path == "/jobs") record.mode.set(jobsMode);
        return found;
    }
    std::atomic<std::uint32_t> jobsMode{755};
};

// /jobs takes entries through its handler; it holds the item a and the
// folder d with the item f. /plain takes none.
class CEntriesMountTest : public CMountTest {
protected:
    void SetUp() override {
        CMountTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        add("/jobs/a", "content");
        add("/jobs/d/f");
        add("/plain/p");
        tree->setDirectoryHandler("/jobs", handler);
        SFuseMountOptions options;
        options.allowOther = true;
        mountFs(options, &shown);
        previousMask = umask(022);
    }
    void TearDown() override {
        umask(previousMask);
        CMountTest::TearDown();
    }

    // What the tree holds at path: "d", "f", "df" (both) or "".
    std::string treeKindAt(const std::string& path) {
        std::string kind;
        try {
            if (isDirectory(tree->getAttributes(path))) kind += "d";
            if (tree->openItem(path, 0).lock()) kind += "f";
        } catch (CFuseExc&) {
            // A folder alone, or nothing.
        }
        return kind;
    }

    std::shared_ptr<CTestHandler> handler = std::make_shared<CTestHandler>(*tree);
    CFolderModes shown{*tree};
    mode_t previousMask = 0;
};

struct SChange {
    const char* name;
    std::function<int(const std::string& root)> call;  // the errno, 0 for success
};

const SChange CHANGES[] = {
    {"mkdir", [](const std::string& r) { return errnoOf(mkdir((r + "/jobs/n").c_str(), 0750)); }},
    {"create",
     [](const std::string& r) {
         const int fd = open((r + "/jobs/n").c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
         if (fd >= 0) close(fd);
         return errnoOf(fd);
     }},
    {"unlink", [](const std::string& r) { return errnoOf(unlink((r + "/jobs/a").c_str())); }},
    {"rmdir", [](const std::string& r) { return errnoOf(rmdir((r + "/jobs/d").c_str())); }},
    {"rename",
     [](const std::string& r) {
         return errnoOf(std::rename((r + "/jobs/a").c_str(), (r + "/jobs/b").c_str()));
     }},
};

TEST_F(CEntriesMountTest, AcceptedChangesShowAtOnce) {
    const struct {
        const char* handlerCall;
        std::vector<std::string> jobs;  // listed after
    } expected[] = {
        {"mkdir /jobs/n 0750", {"a", "d", "n"}},
        {"create /jobs/n 0600", {"a", "d", "n"}},
        {"unlink /jobs/a", {"d"}},
        {"rmdir /jobs/d", {"a"}},
        {"rename /jobs/a /jobs/b 0", {"b", "d"}},
    };
    ASSERT_EQ(listing(at("/jobs")), (std::vector<std::string>{"a", "d"}));
    for (std::size_t i = 0; i < std::size(CHANGES); ++i) {
        SCOPED_TRACE(CHANGES[i].name);
        // Counted with the tree's other changes, not as a failure (the
        // kernel's lookup of a new name finds nothing: ENOENT).
        SFuseMountStats was = mount->statistics();
        const int error = CHANGES[i].call(dir);
        SFuseMountStats now = mount->statistics();
        was.failures.erase(ENOENT);
        now.failures.erase(ENOENT);
        ASSERT_EQ(error, 0) << std::strerror(error);
        EXPECT_GT(now.count(EFuseOperation::Refused), was.count(EFuseOperation::Refused));
        EXPECT_EQ(now.failures, was.failures);
        EXPECT_EQ(handler->calls().back(), expected[i].handlerCall);
        EXPECT_EQ(listing(at("/jobs")), expected[i].jobs);
        // Another process's lookups: the kernel's, or the mount's after a notice.
        const std::string seen = inChild([&] {
            std::string kinds;
            for (const char* name : {"a", "b", "d", "n"})
                kinds += kindAt(at("/jobs/") + name) + ",";
            return kinds;
        });
        std::string inTree;
        for (const char* name : {"a", "b", "d", "n"}) {
            const std::string kind = treeKindAt(std::string("/jobs/") + name);
            inTree += (kind.empty() ? std::strerror(ENOENT) : kind) + ",";
        }
        EXPECT_EQ(seen, inTree);
        // Back to the start, by the program.
        tree->setItems({});
        add("/jobs/a", "content");
        add("/jobs/d/f");
        tree->setDirectoryHandler("/jobs", handler);
        ASSERT_EQ(listing(at("/jobs")), (std::vector<std::string>{"a", "d"}));
    }
    EXPECT_EQ(readAll(at("/jobs/a")), "content");
}

// creat(2): the creator's descriptor writes though the new file's mode
// would refuse a later open for writing.
TEST_F(CEntriesMountTest, TheCreatorWritesWhatItCreated) {
    const std::string path = at("/jobs/new");
    const int fd = open(path.c_str(), O_CREAT | O_RDWR, 0444);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(write(fd, "written", 7), 7);
    EXPECT_EQ(fsync(fd), 0);
    close(fd);
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_mode, S_IFREG | 0444u);
    EXPECT_EQ(readAll(path), "written");
    const std::string later = inChild([&] {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            return std::string("<setresuid>");
        const int again = open(path.c_str(), O_WRONLY);
        if (again >= 0) close(again);
        return std::string(std::strerror(errnoOf(again)));
    });
    EXPECT_EQ(later, std::strerror(EACCES));
    // Without O_EXCL an open of a name the program took meanwhile opens it.
    add("/jobs/taken", "program's");
    const int opened = open(at("/jobs/taken").c_str(), O_CREAT | O_RDONLY, 0644);
    ASSERT_GE(opened, 0) << std::strerror(errno);
    close(opened);
    EXPECT_EQ(errnoOf(open(at("/jobs/taken").c_str(), O_CREAT | O_EXCL | O_RDONLY, 0644)), EEXIST);
    EXPECT_EQ(readAll(at("/jobs/taken")), "program's");
}

TEST_F(CEntriesMountTest, RefusalsLeaveNothing) {
    struct SRefusal {
        const char* name;
        std::function<void()> arrange;
        int code;
    };
    const SRefusal refusals[] = {
        {"by the handler", [&] { handler->does(EDoes::Refuse); }, EROFS},
        {"by a handler that made nothing", [&] { handler->does(EDoes::Nothing); }, EIO},
        {"for want of a handler", [&] { tree->setDirectoryHandler("/jobs", nullptr); }, EPERM},
    };
    CLogCapture log;
    for (const SRefusal& r : refusals) {
        r.arrange();
        for (const SChange& c : CHANGES) {
            SCOPED_TRACE(std::string(r.name) + ": " + c.name);
            EXPECT_EQ(c.call(dir), r.code);
            EXPECT_EQ(listing(at("/jobs")), (std::vector<std::string>{"a", "d"}));
            EXPECT_EQ(kindAt(at("/jobs/n")), std::strerror(ENOENT));
            EXPECT_EQ(kindAt(at("/jobs/d/f")), "f");
        }
    }
    EXPECT_EQ(handler->calls().size(), 10u);
    EXPECT_EQ(log.errors().size(), 5u);
    EXPECT_EQ(errnoOf(mkdir(at("/plain/n").c_str(), 0755)), EPERM);
    EXPECT_EQ(errnoOf(mkdir(at("/n").c_str(), 0755)), EPERM);
}

// Runs the changes from first to last as uid 65534 and gives their errnos.
std::string asNobody(const std::string& root, std::size_t first, std::size_t last) {
    return inChild([&] {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
            setresuid(65534, 65534, 65534) != 0)
            return std::string("<setresuid>");
        std::string codes;
        for (std::size_t i = first; i < last; ++i)
            codes += std::string(std::strerror(CHANGES[i].call(root))) + ",";
        return codes;
    });
}

// The folder's mode: its owner (the mount's) may change it, others only
// when it lets them write.
TEST_F(CEntriesMountTest, AnotherUserIsRefusedByTheFoldersMode) {
    std::string refused;
    for (std::size_t i = 0; i < std::size(CHANGES); ++i)
        refused += std::string(std::strerror(EACCES)) + ",";
    EXPECT_EQ(asNobody(dir, 0, std::size(CHANGES)), refused);
    EXPECT_TRUE(handler->calls().empty());
    EXPECT_EQ(listing(at("/jobs")), (std::vector<std::string>{"a", "d"}));
}

TEST_F(CEntriesMountTest, AFolderThatLetsOthersWriteTakesTheirChanges) {
    shown.jobsMode = 777;  // before anything looked at /jobs
    const std::string success = std::strerror(0);
    EXPECT_EQ(asNobody(dir, 0, 1), success + ",");  // mkdir
    EXPECT_EQ(asNobody(dir, 3, 4), success + ",");  // rmdir
    EXPECT_EQ(handler->calls(), (std::vector<std::string>{"mkdir /jobs/n 0750", "rmdir /jobs/d"}));
}

// The program registers the name a client makes at the same moment:
// whichever is first, the client gets success or EEXIST and the kernel
// shows what the tree holds.
TEST_F(CEntriesMountTest, RacingTheProgramsRegistrationEndsConsistently) {
    int made = 0;
    int taken = 0;
    for (int round = 0; round < 300; ++round) {
        SCOPED_TRACE(round);
        const std::string path = at("/jobs/r");
        std::atomic<bool> go{false};
        auto item = std::make_shared<CTestItem>(std::make_shared<SCounters>(), "program's");
        std::thread program([&] {
            while (!go) std::this_thread::yield();
            tree->addItem(item, "/jobs/r");
        });
        go = true;
        int error = 0;
        if (round % 2 == 0) {
            error = errnoOf(mkdir(path.c_str(), 0755));
        } else {
            const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644);
            error = errnoOf(fd);
            if (fd >= 0) close(fd);
        }
        program.join();
        ASSERT_TRUE(error == 0 || error == EEXIST) << std::strerror(error);
        (error == 0 ? made : taken) += 1;
        const std::string inTree = treeKindAt("/jobs/r");
        // A folder and an item of one name: stat answers for the folder.
        EXPECT_EQ(kindAt(path), inTree == "df" ? "d" : inTree);
        EXPECT_EQ(inTree, round % 2 == 0 && error == 0 ? "df" : "f");
        tree->removeItem("/jobs/r");
        if (inTree == "df") tree->removeDirectory("/jobs/r");
        ASSERT_EQ(kindAt(path), std::strerror(ENOENT));
    }
    EXPECT_EQ(made + taken, 300);
}

}  // namespace
}  // namespace fuselib::test
