// Removing folders, descriptors bound to the object they opened, and the
// listeners that hear of every change.
#include "FuseAssert.h"
#include "TestItem.h"

#include "fuselib/FuseFs.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

using namespace fuselib;
using fuselib::test::CTestItem;
using fuselib::test::failure;
using fuselib::test::SCounters;
using Names = std::vector<std::string>;

namespace {

std::shared_ptr<CTestItem> makeItem(
    const std::string& content,
    std::shared_ptr<SCounters> counters = std::make_shared<SCounters>()) {
    return std::make_shared<CTestItem>(std::move(counters), content);
}

std::string readAll(CFuseFs& fs, const item_handle_t& handle, const std::string& path) {
    char buf[64];
    const int n = fs.readFromItem(handle, path, buf, sizeof buf, 0);
    return std::string(buf, static_cast<std::size_t>(n));
}

// Records what it hears, and proves it runs outside the tree's lock by
// taking it.
class CRecorder : public IFuseFsListener {
public:
    explicit CRecorder(CFuseFs& tree) : fs(tree) {}
    void treeChanged(const std::vector<std::string>& paths) noexcept override {
        heard.push_back(paths);
        fs.readDirectory("/");
    }
    CFuseFs& fs;
    std::vector<Names> heard;
};

}  // namespace

TEST(RemoveDirectory, DropsTheFolderWithEverythingBelow) {
    CFuseFs fs;
    auto counters = std::make_shared<SCounters>();
    auto kept = makeItem("kept");
    fs.addItem(makeItem("a", counters), "/jobs/42/state");
    fs.addItem(makeItem("b", counters), "/jobs/42/logs/1");
    fs.addItem(kept, "/jobs/42/logs/2");
    fs.addItem(makeItem("c"), "/jobs/43/state");

    fs.removeDirectory("/jobs/42");
    EXPECT_EQ(counters->destroyed, 2);
    EXPECT_EQ(kept.use_count(), 1);  // the caller's own reference survives
    EXPECT_EQ(fs.readDirectory("/jobs"), (Names{".", "..", "43"}));
    EXPECT_FUSE_CODE(fs.getAttributes("/jobs/42"), ENOENT);

    fs.removeDirectory("jobs/43/");  // same paths as every other operation
    EXPECT_EQ(fs.readDirectory("/jobs"), (Names{".", ".."}));
}

TEST(RemoveDirectory, RefusesWhatIsNoDirectory) {
    CFuseFs fs;
    fs.addItem(makeItem("x"), "/a/f");
    const struct {
        std::string path;
        std::string message;
    } cases[] = {
        {"/a/f", "Failed to remove FUSE FS directory [/a/f]. <- Directory not found [/a/f]."},
        {"/missing/dir",
         "Failed to remove FUSE FS directory [/missing/dir]. <- Directory not "
         "found [/missing/dir]."},
        {"/",
         "Failed to remove FUSE FS directory [/]. <- The root directory cannot be removed; "
         "setItems with no entries empties the tree."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failure([&] { fs.removeDirectory(c.path); }), c.message);
    }
    EXPECT_EQ(fs.readDirectory("/a"), (Names{".", "..", "f"}));
    // removeItem still removes items only.
    EXPECT_NE(failure([&] { fs.removeItem("/a"); }), "");
}

TEST(Handles, ReachOnlyTheObjectTheyOpened) {
    CFuseFs fs;
    auto original = makeItem("public");
    fs.addItem(original, "/f");
    const item_handle_t handle = fs.openItem("/f", 0);
    EXPECT_EQ(readAll(fs, handle, "/f"), "public");

    // Registering the same object again keeps the descriptor working.
    fs.addItem(original, "/f");
    EXPECT_EQ(readAll(fs, handle, "/f"), "public");

    auto secret = makeItem("secret");
    secret->info.mode.set(600);
    fs.addItem(secret, "/f");
    char buf[8];
    int data = 0;
    EXPECT_FUSE_CODE(fs.readFromItem(handle, "/f", buf, sizeof buf, 0), ENODEV);
    EXPECT_FUSE_CODE(fs.writeInItem(handle, "/f", "x", 1, 0), ENODEV);
    EXPECT_FUSE_CODE(fs.ioctlItem(handle, "/f", 1, nullptr, 0, &data), ENODEV);
    EXPECT_FUSE_CODE(fs.getItemAttributes(handle, "/f"), ENODEV);
    EXPECT_EQ(secret->counters->read + secret->counters->write + secret->counters->tryIoctl, 0);
    EXPECT_EQ(original->content, "public");

    // A fresh open reaches the new object; the path-based calls follow the path.
    EXPECT_EQ(readAll(fs, fs.openItem("/f", 0), "/f"), "secret");
    EXPECT_EQ(fs.getItemAttributes(fs.openItem("/f", 0), "/f").mode.value, 600u);
}

TEST(Handles, FailAfterRemovalAndKeepNothingAlive) {
    CFuseFs fs;
    auto counters = std::make_shared<SCounters>();
    fs.addItem(makeItem("x", counters), "/d/f");
    const item_handle_t handle = fs.openItem("/d/f", 0);
    char buf[8];

    fs.removeItem("/d/f");
    EXPECT_EQ(counters->destroyed, 1);
    EXPECT_FUSE_CODE(fs.readFromItem(handle, "/d/f", buf, sizeof buf, 0), ENODEV);

    fs.addItem(makeItem("y"), "/d/f");
    const item_handle_t second = fs.openItem("/d/f", 0);
    fs.removeDirectory("/d");
    EXPECT_FUSE_CODE(fs.readFromItem(second, "/d/f", buf, sizeof buf, 0), ENODEV);
    EXPECT_FUSE_CODE(fs.openItem("/d/f", 0), ENOENT);
}

TEST(Listeners, HearEveryChangeOutsideTheLock) {
    CFuseFs fs;
    CRecorder recorder(fs);
    fs.addItem(makeItem("x"), "/old/1");  // before the listener: not heard
    fs.addListener(recorder);
    fs.addListener(recorder);  // once only

    fs.addItem(makeItem("x"), "a//b/f");
    fs.removeItem("/a/b/f");
    fs.addItem(makeItem("x"), "/jobs/1/state");
    fs.removeDirectory("/jobs/1");
    fs.setItems({{"/new/1", makeItem("x")}});
    EXPECT_THROW(fs.removeItem("/none"), std::exception);  // nothing changed, nothing heard

    const std::vector<Names> expected{
        {"/a/b/f"},           {"/a/b/f"}, {"/jobs/1/state"}, {"/jobs/1", "/jobs/1/state"},
        {"/old/1", "/new/1"},
    };
    EXPECT_EQ(recorder.heard, expected);

    fs.removeListener(recorder);
    fs.addItem(makeItem("x"), "/later");
    EXPECT_EQ(recorder.heard.size(), expected.size());
}
