// Removing folders, descriptors bound to the object they opened, and the
// listeners that hear of every change.
#include "FuseAssert.h"
#include "TestItem.h"

#include "fuselib/ChangeSignal.h"
#include "fuselib/FuseFs.h"
#include "fuselib/FuseFsForwarder.h"
#include "fuselib/OpenFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace fuselib;
using fuselib::test::CTestItem;
using fuselib::test::failure;
using fuselib::test::SCounters;
using Names = std::vector<std::string>;

namespace {

// Without the second argument each item gets counters of its own; pass one shared set to count the
// destruction of several items together.
std::shared_ptr<CTestItem> makeItem(
    const std::string& content,
    std::shared_ptr<SCounters> counters = std::make_shared<SCounters>()) {
    return std::make_shared<CTestItem>(std::move(counters), content);
}

// Reads at most 64 bytes from the start, enough for the short texts used here. The tree reports
// failure by throwing, so n is a byte count.
std::string readAll(CFuseFs& fs, const item_handle_t& handle, const std::string& path) {
    char buf[64];
    const int n = fs.readFromItem(handle, path, buf, sizeof buf, 0);
    return std::string(buf, static_cast<std::size_t>(n));
}

// Records what it hears and in which thread, and nothing else: a listener
// never calls the tree.
class CRecorder : public IFuseFsListener {
public:
    // Keeps each batch as an entry of its own, so a test can check which paths were reported
    // together.
    void treeChanged(const std::vector<std::string>& paths) noexcept override {
        heard.push_back(paths);
        threads.push_back(std::this_thread::get_id());
    }
    std::vector<Names> heard;
    // Filled in step with heard: the entry at an index is the thread that delivered the batch at
    // the same index.
    std::vector<std::thread::id> threads;
};

// Each open gets its own text, "open N:" followed by what was written
// through it; flush fails with flushCode when set.
class COpenableItem : public CTestItem, public IFuseFsOpenable {
public:
    class COpen : public IFuseFsOpenFile {
    public:
        // Holds a plain reference to the item, so the item must outlive its open files. The tests
        // ensure this by keeping a shared_ptr to it.
        COpen(COpenableItem& owner, std::string start) : item(owner), text(std::move(start)) {}
        unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
            // The offset is cut to the length first, because substr throws when it starts past the
            // end. With the text "open 1:" and offset 9 it starts at 7 and yields an empty part,
            // so the read returns 0.
            const std::string part = text.substr(std::min<std::size_t>(offset, text.size()), size);
            part.copy(buf, part.size());
            return part.size();
        }
        unsigned long write(const char* buf, unsigned long size, unsigned long offset) override {
            // Replaces everything from offset to the end, so a write also cuts off what followed.
            // "xy" at offset 7 turns "open 1:" into "open 1:xy"; an offset past the end makes
            // replace throw.
            text.replace(offset, std::string::npos, buf, size);
            return size;
        }
        void flush() override {
            // Counted before the possible failure, so a flush that throws is counted as well.
            ++item.flushes;
            if (item.flushCode != 0) throw CFuseExc(item.flushCode);
        }
        COpenableItem& item;
        std::string text;
    };
    // Numbers the opens from 1, which makes every open file's text different and shows which one
    // answered a read.
    std::unique_ptr<IFuseFsOpenFile> open(int flags) override {
        lastFlags = flags;
        return std::make_unique<COpen>(*this, "open " + std::to_string(++opens) + ":");
    }
    int opens = 0;
    int flushes = 0;
    int flushCode = 0;
    // Holds the flags of the latest open only. No open passes -1 here, so that value means that
    // none has happened yet.
    int lastFlags = -1;
};

// Has no members of its own: the IFuseFsAnnounced base alone makes getEntryAttributes report the
// item as announced.
class CAnnouncedItem : public CTestItem, public IFuseFsAnnounced {};

// Reads through an open file instead of the item. The handle goes along because the tree still
// checks it against the path first.
std::string readAll(CFuseFs& fs, const item_handle_t& handle, const std::string& path,
                    IFuseFsOpenFile& file) {
    char buf[64];
    const int n = fs.readFromOpenFile(handle, path, file, buf, sizeof buf, 0);
    return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

// Two items share the counters, so their destruction can be counted; kept is also held by the
// test, which shows that the tree gives up its reference without destroying what others own.
TEST(RemoveDirectory, DropsTheFolderWithEverythingBelow) {
    CFuseFs fs;
    auto counters = std::make_shared<SCounters>();
    auto kept = makeItem("kept");
    fs.addItem(makeItem("a", counters), "/jobs/42/state");
    fs.addItem(makeItem("b", counters), "/jobs/42/logs/1");
    fs.addItem(kept, "/jobs/42/logs/2");
    fs.addItem(makeItem("c"), "/jobs/43/state");

    fs.removeDirectory("/jobs/42");
    // Already true when removeDirectory returns: items that nobody else holds are not left for
    // later.
    EXPECT_EQ(counters->destroyed, 2);
    EXPECT_EQ(kept.use_count(), 1);  // the caller's own reference survives
    // The folder above stays, and so does the neighbour 43.
    EXPECT_EQ(fs.readDirectory("/jobs"), (Names{".", "..", "43"}));
    EXPECT_FUSE_CODE(fs.getAttributes("/jobs/42"), ENOENT);

    fs.removeDirectory("jobs/43/");  // same paths as every other operation
    EXPECT_EQ(fs.readDirectory("/jobs"), (Names{".", ".."}));
}

// Compares whole messages: the first part names the operation and the path, the part after the
// arrow the reason. An item and a missing path get the same reason.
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

// Replaces the object under an open handle's path and checks that neither reads, writes, ioctl nor
// attribute calls through the old handle reach the new object.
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
    // The last check looks for this value in the attributes read through a fresh handle.
    secret->info.mode.set(600);
    fs.addItem(secret, "/f");
    char buf[8];
    int data = 0;
    // The path is right and an item stands there, yet the answer is ENODEV, since the handle was
    // given out for another object.
    EXPECT_FUSE_CODE(fs.readFromItem(handle, "/f", buf, sizeof buf, 0), ENODEV);
    EXPECT_FUSE_CODE(fs.writeInItem(handle, "/f", "x", 1, 0), ENODEV);
    EXPECT_FUSE_CODE(fs.ioctlItem(handle, "/f", 1, nullptr, 0, &data), ENODEV);
    EXPECT_FUSE_CODE(fs.getItemAttributes(handle, "/f"), ENODEV);
    SFuseAttributeChange empty;
    // A change of size to 0 would empty the new object, so it has to be stopped by the same check
    // as a write.
    empty.size.set(0);
    EXPECT_FUSE_CODE(fs.setItemAttributes(handle, "/f", empty), ENODEV);
    // The sum is zero only if the new item was never asked to read, write or handle an ioctl: the
    // refusal comes before the item is called.
    EXPECT_EQ(secret->counters->read + secret->counters->write + secret->counters->tryIoctl, 0);
    // The refused write did not land in the old object either, although the test still keeps that
    // one alive.
    EXPECT_EQ(original->content, "public");

    // A fresh open reaches the new object; the path-based calls follow the path.
    EXPECT_EQ(readAll(fs, fs.openItem("/f", 0), "/f"), "secret");
    EXPECT_EQ(fs.getItemAttributes(fs.openItem("/f", 0), "/f").mode.value, 600u);
}

TEST(Handles, FailAfterRemovalAndKeepNothingAlive) {
    CFuseFs fs;
    auto counters = std::make_shared<SCounters>();
    // The item is a temporary, so the tree holds the only lasting reference to it.
    fs.addItem(makeItem("x", counters), "/d/f");
    const item_handle_t handle = fs.openItem("/d/f", 0);
    char buf[8];

    fs.removeItem("/d/f");
    // The item is gone although the handle still exists: a handle recognises its object but does
    // not own it.
    EXPECT_EQ(counters->destroyed, 1);
    EXPECT_FUSE_CODE(fs.readFromItem(handle, "/d/f", buf, sizeof buf, 0), ENODEV);

    fs.addItem(makeItem("y"), "/d/f");
    const item_handle_t second = fs.openItem("/d/f", 0);
    fs.removeDirectory("/d");
    // Removing the folder has the same effect on a handle as removing the item itself.
    EXPECT_FUSE_CODE(fs.readFromItem(second, "/d/f", buf, sizeof buf, 0), ENODEV);
    // Opening goes by the path and finds nothing, hence ENOENT; a handle that lost its object
    // gives ENODEV.
    EXPECT_FUSE_CODE(fs.openItem("/d/f", 0), ENOENT);
}

// Makes one change of each kind and compares the batches, their order and the delivering thread.
// Five changes succeed, so five batches are expected.
TEST(Listeners, HearEveryChangeInTheChangingThread) {
    CFuseFs fs;
    CRecorder recorder;
    fs.addItem(makeItem("x"), "/old/1");  // before the listener: not heard
    fs.addListener(recorder);
    fs.addListener(recorder);  // once only

    // The path is spelt loosely on purpose; listeners get it in its normal form, "/a/b/f".
    fs.addItem(makeItem("x"), "a//b/f");
    fs.removeItem("/a/b/f");
    fs.addItem(makeItem("x"), "/jobs/1/state");
    fs.removeDirectory("/jobs/1");
    fs.setItems({{"/new/1", makeItem("x")}});
    EXPECT_THROW(fs.removeItem("/none"), std::exception);  // nothing changed, nothing heard

    // One inner list per successful change. Removing a folder reports the folder, then the items
    // below it. Setting a new tree reports the old items, the old top folders, then the new items;
    // /a and /jobs are among them because removing their contents had left them standing empty.
    const std::vector<Names> expected{
        {"/a/b/f"},
        {"/a/b/f"},
        {"/jobs/1/state"},
        {"/jobs/1", "/jobs/1/state"},
        {"/old/1", "/a", "/jobs", "/old", "/new/1"},  // with the old top folders
    };
    EXPECT_EQ(recorder.heard, expected);
    // Five times this thread's id: the listener is called within the change itself and not from a
    // thread of the tree's own.
    EXPECT_EQ(recorder.threads,
              std::vector<std::thread::id>(expected.size(), std::this_thread::get_id()));

    fs.removeListener(recorder);
    fs.addItem(makeItem("x"), "/later");
    EXPECT_EQ(recorder.heard.size(), expected.size());
}

// Opens one item twice and checks that reads, writes and flushes go to the file of the right open,
// and that these files are cut off once the path holds another object.
TEST(OpenFiles, ServeEachOpenThroughItsOwnFile) {
    CFuseFs fs;
    auto item = std::make_shared<COpenableItem>();
    fs.addItem(item, "/f");
    std::unique_ptr<IFuseFsOpenFile> first;
    std::unique_ptr<IFuseFsOpenFile> second;
    const item_handle_t handle = fs.openItem("/f", O_RDWR | O_TRUNC, first);
    // The returned handle is not kept. Both opens reached the same object, so the first handle
    // serves for both files below.
    fs.openItem("/f", O_RDONLY, second);
    ASSERT_TRUE(first && second);
    // The second open came last and replaced the flags noted for the first.
    EXPECT_EQ(item->lastFlags, O_RDONLY);

    // Offset 7 is the length of "open 1:", so the text is appended.
    EXPECT_EQ(fs.writeInOpenFile(handle, "/f", *first, "xy", 2, 7), 2);
    EXPECT_EQ(readAll(fs, handle, "/f", *first), "open 1:xy");
    EXPECT_EQ(readAll(fs, handle, "/f", *second), "open 2:");
    EXPECT_EQ(item->counters->read + item->counters->write, 0);  // the item itself is not asked
    fs.flushOpenFile(handle, "/f", *first);
    item->flushCode = ENOSPC;
    EXPECT_FUSE_CODE(fs.flushOpenFile(handle, "/f", *first), ENOSPC);
    // The flush that failed with ENOSPC did reach the file and is counted too.
    EXPECT_EQ(item->flushes, 2);

    // Once another object is registered, the open file is not reached.
    fs.addItem(makeItem("new"), "/f");
    char buf[8];
    EXPECT_FUSE_CODE(fs.readFromOpenFile(handle, "/f", *first, buf, sizeof buf, 0), ENODEV);
    EXPECT_FUSE_CODE(fs.writeInOpenFile(handle, "/f", *first, "x", 1, 0), ENODEV);
    EXPECT_FUSE_CODE(fs.flushOpenFile(handle, "/f", *first), ENODEV);
    // Still 2, so the last flush was refused before the file was called.
    EXPECT_EQ(item->flushes, 2);

    // A plain item makes no open file; a missing one opens nothing.
    std::unique_ptr<IFuseFsOpenFile> none = std::make_unique<COpenableItem::COpen>(*item, "");
    EXPECT_EQ(readAll(fs, fs.openItem("/f", 0, none), "/f"), "new");
    EXPECT_EQ(none, nullptr);
    EXPECT_FUSE_CODE(fs.openItem("/missing", 0, none), ENOENT);
}

TEST(EntryAttributes, TellWhetherEveryChangeIsAnnounced) {
    CFuseFs fs;
    fs.addItem(makeItem("x"), "/d/plain");
    auto announced = std::make_shared<CAnnouncedItem>();
    announced->info.mode.set(600);
    fs.addItem(announced, "/d/announced");
    const struct {
        std::string path;
        bool announced;
    } cases[] = {{"/", true}, {"/d", true}, {"/d/plain", false}, {"/d/announced", true}};
    for (const auto& c : cases) {
        // Starts as the opposite of what is expected, so a call that leaves the flag untouched
        // fails the test.
        bool flag = !c.announced;
        const SFuseAttributes record = fs.getEntryAttributes(c.path, flag);
        EXPECT_EQ(flag, c.announced) << c.path;
        EXPECT_EQ(record.mode, fs.getAttributes(c.path).mode) << c.path;
    }
    bool flag = false;
    EXPECT_FUSE_CODE(fs.getEntryAttributes("/d/missing", flag), ENOENT);
    announced->infoOutcome = fuselib::test::EOutcome::FuseExc;
    // The item's own error code comes through unchanged.
    EXPECT_FUSE_CODE(fs.getEntryAttributes("/d/announced", flag), 13);
}

// A handle record checked once answers without a walk while no registration
// went or was replaced, and fails with ENODEV after any change that took its
// object from the path, whichever change it was.
TEST(ItemRefs, PassOnlyWhileTheirObjectStandsUnderThePath) {
    struct SCase {
        const char* change;
        std::function<void(CFuseFs&, const std::shared_ptr<COpenableItem>&)> apply;
        bool stands;
    };
    // What counts is which object stands under the path, not whether it stood there all the time:
    // an item removed and added again passes, while another object in its place does not.
    const std::vector<SCase> cases{
        {"nothing", [](CFuseFs&, const auto&) {}, true},
        {"an item added elsewhere",
         [](CFuseFs& fs, const auto&) { fs.addItem(makeItem("o"), "/d/g"); }, true},
        {"another removed", [](CFuseFs& fs, const auto&) { fs.removeItem("/other"); }, true},
        {"registered again", [](CFuseFs& fs, const auto& item) { fs.addItem(item, "/d/f"); }, true},
        {"removed and added again",
         [](CFuseFs& fs, const auto& item) {
             fs.removeItem("/d/f");
             fs.addItem(item, "/d/f");
         },
         true},
        {"the same tree set again",
         [](CFuseFs& fs, const auto& item) {
             fs.setItems({{"/d/f", item}});
         },
         true},
        {"replaced", [](CFuseFs& fs, const auto&) { fs.addItem(makeItem("new"), "/d/f"); }, false},
        {"removed", [](CFuseFs& fs, const auto&) { fs.removeItem("/d/f"); }, false},
        {"removed, another added",
         [](CFuseFs& fs, const auto&) {
             fs.removeItem("/d/f");
             fs.addItem(makeItem("new"), "/d/f");
         },
         false},
        {"its folder removed", [](CFuseFs& fs, const auto&) { fs.removeDirectory("/d"); }, false},
        {"another tree set",
         [](CFuseFs& fs, const auto&) {
             fs.setItems({{"/d/f", makeItem("new")}});
         },
         false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.change);
        CFuseFs fs;
        auto item = std::make_shared<COpenableItem>();
        item->content = "old";
        fs.addItem(item, "/d/f");
        fs.addItem(makeItem("x"), "/other");
        const SItemRef ref(fs.openItem("/d/f", 0));
        std::unique_ptr<IFuseFsOpenFile> file;
        // This first call through the record checks it and leaves the mark that the later calls
        // rely on.
        fs.openRef(ref, "/d/f", O_RDONLY, file);
        // ASSERT, because the file is dereferenced below.
        ASSERT_TRUE(file);
        const std::uint64_t mark = ref.verified.load();
        EXPECT_NE(mark, 0u);
        c.apply(fs, item);

        char buf[16];
        if (c.stands) {
            // 3 is the length of "old" and 7 that of "open 1:", so the two results show that the
            // first read asked the item and the second the open file.
            EXPECT_EQ(fs.readFromRef(ref, "/d/f", buf, sizeof buf, 0), 3);
            EXPECT_EQ(fs.readFromOpenRef(ref, "/d/f", *file, buf, sizeof buf, 0), 7);
            EXPECT_EQ(fs.getRefAttributes(ref, "/d/f").type.value, 4u);
            fs.openRef(ref, "/d/f", O_RDONLY, file);
            // One open during the setup and one just above: the second went through to the item as
            // well.
            EXPECT_EQ(item->opens, 2);
        } else {
            // The test still holds the item and its open file, so the refusal comes from the
            // tree's check and not from an object that has died.
            EXPECT_FUSE_CODE(fs.readFromRef(ref, "/d/f", buf, sizeof buf, 0), ENODEV);
            EXPECT_FUSE_CODE(fs.readFromOpenRef(ref, "/d/f", *file, buf, sizeof buf, 0), ENODEV);
            EXPECT_FUSE_CODE(fs.getRefAttributes(ref, "/d/f"), ENODEV);
            EXPECT_FUSE_CODE(fs.openRef(ref, "/d/f", O_RDONLY, file), ENODEV);
            // A failed check leaves the mark as it was and does not renew it.
            EXPECT_EQ(ref.verified.load(), mark);
        }
    }
}

// A mark of one tree never passes in another, and a handle whose object is
// gone never passes at all.
TEST(ItemRefs, KeepToTheirTreeAndObject) {
    CFuseFs first;
    CFuseFs second;
    first.addItem(makeItem("a"), "/f");
    second.addItem(makeItem("b"), "/f");
    const SItemRef ref(first.openItem("/f", 0));
    // Passes in its own tree first, so the record already carries a mark when the second tree sees
    // it.
    EXPECT_EQ(first.getRefAttributes(ref, "/f").type.value, 4u);
    // The second tree has an item under the same path, so only the object or the mark can be the
    // reason for the refusal.
    EXPECT_FUSE_CODE(second.getRefAttributes(ref, "/f"), ENODEV);

    // Built from an empty handle, it must fail although an item stands at /f.
    const SItemRef empty(item_handle_t{});
    EXPECT_EQ(empty.object, nullptr);
    EXPECT_FUSE_CODE(first.getRefAttributes(empty, "/f"), ENODEV);
}

// A folder's mark finds the folder without a walk only while it still
// stands at its path: after a removal or a new tree the lookup walks again,
// and never reaches the folder that went (ASan sees a stale one). The handle
// a lookup gives is marked, so the next request on it needs no walk either.
TEST(ItemRefs, FolderMarksFindTheFolderThatStandsNow) {
    struct SCase {
        const char* change;
        std::function<void(CFuseFs&)> apply;
        const char* content;  // of /d/f afterwards; null for none
    };
    const std::vector<SCase> cases{
        {"nothing", [](CFuseFs&) {}, "one"},
        {"an item added beside", [](CFuseFs& fs) { fs.addItem(makeItem("x"), "/d/g"); }, "one"},
        {"its folder made again",
         [](CFuseFs& fs) {
             fs.removeDirectory("/d");
             fs.addItem(makeItem("two"), "/d/f");
         },
         "two"},
        {"another tree set", [](CFuseFs& fs) { fs.setItems({{"/e/f", makeItem("x")}}); }, nullptr},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.change);
        CFuseFs fs;
        fs.addItem(makeItem("one"), "/d/f");
        fs.addItem(makeItem("x"), "/d/sub/x");
        // Starts without a mark. The first lookup fills it in with the folder /d, the parent of
        // the path asked for, and the lookups after the change reuse it.
        const SItemRef folder;
        SFuseAttributes record;
        bool announced = false;
        std::shared_ptr<IFuseFsItem> keep;
        // The child is itself a folder, so there is no item to hand out; the lookup still succeeds
        // and marks the parent.
        EXPECT_EQ(fs.resolveChild(folder, "/d/sub", record, announced, keep).object, nullptr);
        EXPECT_EQ(record.type.value, 1u);
        EXPECT_NE(folder.folder.load(), nullptr);
        EXPECT_NE(folder.verified.load(), 0u);
        c.apply(fs);

        char buf[8];
        if (c.content == nullptr) {
            // The whole folder is gone, and the old mark must not lead back to it.
            EXPECT_FUSE_CODE(fs.resolveChild(folder, "/d/f", record, announced, keep), ENOENT);
            continue;
        }
        const SItemRef found = fs.resolveChild(folder, "/d/f", record, announced, keep);
        EXPECT_NE(found.verified.load(), 0u);
        EXPECT_EQ(fs.readFromRef(found, "/d/f", buf, sizeof buf, 0), 3);
        // "one" and "two" are equally long, so only the text tells the folder that stands now from
        // the one removed.
        EXPECT_EQ(std::string(buf, 3), c.content);
    }
}

// A decorator that overrides only the plain handle methods sees the calls
// made through records too.
TEST(ItemRefs, ReachADecoratorsPlainMethods) {
    // Overrides a single method and counts its calls. If the record version went straight to the
    // tree, the decorator would miss the read.
    class CCounting : public CFuseFsForwarder {
    public:
        using CFuseFsForwarder::CFuseFsForwarder;
        int readFromItem(const item_handle_t& item, const std::string& path, char* buf,
                         unsigned long size, unsigned long offset) override {
            ++reads;
            // Names the base class explicitly; a plain call would come back to this override.
            return CFuseFsForwarder::readFromItem(item, path, buf, size, offset);
        }
        int reads = 0;
    };
    CFuseFs fs;
    fs.addItem(makeItem("abc"), "/f");
    CCounting counting(fs);
    const SItemRef ref(fs.openItem("/f", 0));
    char buf[8];
    // Called through the interface: the record version has to end in the virtual readFromItem,
    // which the count below confirms.
    EXPECT_EQ(static_cast<IFuseFsHandles&>(counting).readFromRef(ref, "/f", buf, sizeof buf, 0), 3);
    EXPECT_EQ(counting.reads, 1);

    // And a lookup through a folder's mark reaches its resolveEntry.
    class CLookups : public CFuseFsForwarder {
    public:
        using CFuseFsForwarder::CFuseFsForwarder;
        item_handle_t resolveEntry(const std::string& path, SFuseAttributes& record,
                                   bool& announced) override {
            ++lookups;
            return CFuseFsForwarder::resolveEntry(path, record, announced);
        }
        int lookups = 0;
    };
    CLookups lookups(fs);
    SFuseAttributes record;
    bool announced = false;
    std::shared_ptr<IFuseFsItem> keep;
    // The record is new and carries no folder mark, and the lookup must arrive at the overridden
    // resolveEntry exactly once.
    static_cast<IFuseFsHandles&>(lookups).resolveChild(SItemRef(), "/f", record, announced, keep);
    EXPECT_EQ(lookups.lookups, 1);
}
