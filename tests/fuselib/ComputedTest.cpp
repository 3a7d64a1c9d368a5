// Computed folders in process: paths resolved through their findChild step
// by step, listings from their pages, and descriptors bound to the objects
// they make.
#include "ComputedTable.h"
#include "OperationOutcome.h"

#include "fuselib/Directory.h"
#include "fuselib/FileRecord.h"
#include "fuselib/FuseExc.h"
#include "fuselib/FuseFs.h"
#include "fuselib/FuseFsForwarder.h"
#include "fuselib/OpenFile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

using namespace fuselib;
using fuselib::test::CComputedTable;
using fuselib::test::EOp;
using fuselib::test::outcome;
using Names = std::vector<std::string>;

namespace {

class Computed : public ::testing::Test {
protected:
    void SetUp() override {
        table.set(5, "five\n");
        table.set(7, "seven\n");
        fs.addItem(table.folder(), "/procs");
    }

    std::string read(const std::string& path) {
        char buf[64];
        const int n = fs.readFromFile(path, buf, sizeof buf, 0);
        return std::string(buf, static_cast<std::size_t>(n));
    }

    int errorOf(const std::function<void()>& call) {
        try {
            call();
        } catch (CFuseExc& e) {
            return e.GetErrorCode();
        }
        return 0;
    }

    CComputedTable table;
    CFuseFs fs;
};

struct SRecorder : IFuseFsListener {
    void treeChanged(const std::vector<std::string>& paths) noexcept override {
        heard.insert(heard.end(), paths.begin(), paths.end());
    }
    Names heard;
};

}  // namespace

TEST_F(Computed, ResolvesThroughNestedFolders) {
    EXPECT_EQ(fs.getAttributes("/procs").type.value, TYPE_DIRECTORY);
    EXPECT_EQ(fs.getAttributes("/procs").mode.value, 555u);
    EXPECT_EQ(fs.getAttributes("procs/5").type.value, TYPE_DIRECTORY);
    EXPECT_EQ(fs.getAttributes("/procs/5/state").type.value, 4u);
    EXPECT_EQ(fs.getAttributes("/procs/5/link").type.value, TYPE_LINK);
    EXPECT_EQ(read("/procs/5/state"), "five\n");
    EXPECT_EQ(read("//procs/7//state"), "seven\n");
    fs.openFile("/procs/7/state", 0);
    table.set(7, "changed\n");
    EXPECT_EQ(read("/procs/7/state"), "changed\n");
}

TEST_F(Computed, ListsInCookieOrder) {
    table.set(12, "twelve\n");
    EXPECT_EQ(fs.readDirectory("/procs"), (Names{".", "..", "5", "7", "12"}));
    EXPECT_EQ(fs.readDirectory("/procs/5"), (Names{".", "..", "state", "link"}));
    // A registered folder beside it lists as it always did.
    fs.addItem(makeFixedFile("x"), "/other/f");
    EXPECT_EQ(fs.readDirectory("/"), (Names{".", "..", "other", "procs"}));

    std::vector<SDirectoryEntry> page;
    ASSERT_TRUE(fs.listEntries("/procs", 8, 10, page));
    ASSERT_EQ(page.size(), 2u);
    EXPECT_EQ(page[0].name, "7");
    EXPECT_EQ(page[0].cookie, 10u);
    EXPECT_EQ(page[1].name, "12");
    page.clear();
    EXPECT_TRUE(fs.listEntries("/procs", 0, 1, page));
    EXPECT_EQ(page.size(), 1u);
    EXPECT_FALSE(fs.listEntries("/other", 0, 10, page));
    EXPECT_FALSE(fs.listEntries("/", 0, 10, page));
}

TEST_F(Computed, MissingAndMisplacedPathsFailAsTheTreeDoes) {
    struct SCase {
        EOp op;
        const char* path;
        const char* expected;
    };
    const SCase cases[] = {
        {EOp::GetAttributes, "/procs/6", "code 2"},
        {EOp::GetAttributes, "/procs/05", "code 2"},
        {EOp::GetAttributes, "/procs/5/nothing", "code 2"},
        {EOp::GetAttributes, "/procs/5/state/more", "code 2"},
        {EOp::Read, "/procs/6/state", "code 2"},
        {EOp::Open, "/procs/6/state", "code 2"},
        {EOp::ReadDirectory, "/procs/6", "code 2"},
        {EOp::ReadDirectory, "/procs/5/state", "code 2"},
        {EOp::Read, "/procs", "code 21"},
        {EOp::Read, "/procs/5", "code 21"},
        {EOp::Ioctl, "/procs/5", "code 22"},
        {EOp::Read, "/procs/5/link", "code 40"},
    };
    for (const SCase& c : cases) {
        EXPECT_EQ(outcome(fs, c.op, c.path).rfind(c.expected, 0), 0u)
            << name(c.op) << " " << c.path << ": " << outcome(fs, c.op, c.path);
    }
    std::vector<SDirectoryEntry> page;
    EXPECT_EQ(errorOf([&] { fs.listEntries("/procs/6", 0, 1, page); }), ENOENT);
    EXPECT_EQ(errorOf([&] { fs.listEntries("/procs/5/state", 0, 1, page); }), ENOTDIR);
}

// A child made on demand stays the same object while someone holds it, and
// its descriptors fail once the table no longer has it.
TEST_F(Computed, DescriptorsStayOnTheObjectTheyOpened) {
    SFuseAttributes record;
    bool announced = true;
    std::shared_ptr<IFuseFsItem> keep;
    const item_handle_t state = fs.resolveEntry("/procs/5/state", record, announced, keep);
    ASSERT_TRUE(keep);
    EXPECT_FALSE(announced);
    std::shared_ptr<IFuseFsItem> again;
    fs.resolveEntry("/procs/5/state", record, announced, again);
    EXPECT_EQ(again, keep);
    char buf[16];
    EXPECT_EQ(fs.readFromItem(state, "/procs/5/state", buf, sizeof buf, 0), 5);

    // Registered items keep nothing: the tree holds them.
    fs.resolveEntry("/procs", record, announced, again);
    EXPECT_FALSE(again);

    // Nobody holds it: it is gone, and a new lookup makes another.
    const item_handle_t seven = fs.resolveEntry("/procs/7/state", record, announced);
    EXPECT_TRUE(seven.expired());
    EXPECT_EQ(errorOf([&] { fs.readFromItem(seven, "/procs/7/state", buf, sizeof buf, 0); }),
              ENODEV);

    table.erase(5);
    EXPECT_EQ(errorOf([&] { fs.readFromItem(state, "/procs/5/state", buf, sizeof buf, 0); }),
              ENODEV);
    EXPECT_EQ(errorOf([&] { fs.getItemAttributes(state, "/procs/5/state"); }), ENODEV);
    table.set(5, "back\n");
    // The element came back as a new folder: the old descriptor stays gone.
    EXPECT_EQ(errorOf([&] { fs.readFromItem(state, "/procs/5/state", buf, sizeof buf, 0); }),
              ENODEV);
}

TEST_F(Computed, ReplacedChildrenAreNewObjectsAfterForget) {
    auto folder = makeComputedDirectory(
        [](const std::string& name) { return name == "f" ? makeFixedFile("f") : nullptr; },
        [](std::uint64_t, std::size_t, std::vector<SDirectoryEntry>&) {});
    fs.addItem(folder, "/d");
    SFuseAttributes record;
    bool announced = false;
    std::shared_ptr<IFuseFsItem> first;
    const item_handle_t handle = fs.resolveEntry("/d/f", record, announced, first);
    std::shared_ptr<IFuseFsItem> second;
    fs.resolveEntry("/d/f", record, announced, second);
    EXPECT_EQ(first, second);
    folder->forget("f");
    fs.resolveEntry("/d/f", record, announced, second);
    EXPECT_NE(first, second);
    char buf[4];
    EXPECT_EQ(errorOf([&] { fs.readFromItem(handle, "/d/f", buf, sizeof buf, 0); }), ENODEV);
}

TEST_F(Computed, AnnouncedChildrenAndAnnouncedEntries) {
    fs.addItem(table.folder(true), "/announced");
    SFuseAttributes record;
    bool announced = false;
    fs.getEntryAttributes("/announced", announced);
    EXPECT_TRUE(announced);
    fs.getEntryAttributes("/announced/5", announced);
    EXPECT_TRUE(announced);
    // A generated file's changes are not announced.
    fs.getEntryAttributes("/announced/5/state", announced);
    EXPECT_FALSE(announced);
    fs.getEntryAttributes("/announced/5/link", announced);
    EXPECT_TRUE(announced);
    fs.getEntryAttributes("/procs/5/link", announced);
    EXPECT_FALSE(announced);

    SRecorder recorder;
    fs.addListener(recorder);
    fs.announceEntries("announced/", {"5", "9"});
    fs.removeListener(recorder);
    EXPECT_EQ(recorder.heard, (Names{"/announced/5", "/announced/9"}));
}

// A wrapper passes both on: a mount of it keeps computed children too.
TEST_F(Computed, AForwarderPassesPagesAndKeptChildrenOn) {
    CFuseFsForwarder forwarder(fs);
    std::vector<SDirectoryEntry> page;
    ASSERT_TRUE(forwarder.listEntries("/procs", 0, 10, page));
    EXPECT_EQ(page.size(), 2u);
    SFuseAttributes record;
    bool announced = false;
    std::shared_ptr<IFuseFsItem> keep;
    const item_handle_t handle = forwarder.resolveEntry("/procs/5/state", record, announced, keep);
    EXPECT_EQ(handle.lock(), keep);
    EXPECT_EQ(forwarder.readDirectory("/procs/5"), (Names{".", "..", "state", "link"}));
}
