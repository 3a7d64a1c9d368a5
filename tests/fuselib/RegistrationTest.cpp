/*
 * Exercises CFuseFs as a tree in memory, without a mount: items are added, replaced and removed,
 * and the result is read back through readDirectory and getAttributes. The counters are shared
 * between test and item and outlive the item, so destroyed shows whether the tree let go of its
 * reference. Failures are compared by their whole text, the attempted action followed by its
 * cause, and the tree is then listed again to show what a refused call left in place.
 */
#include "FuseAssert.h"
#include "TestItem.h"

#include "baselib/exc.h"
#include "fuselib/FuseFs.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace fuselib;
using fuselib::test::CTestItem;
using fuselib::test::failure;
using fuselib::test::SCounters;
using Names = std::vector<std::string>;

namespace {

// A test that passes its own counters can still read them after the item is gone. ownPath goes
// into the item's record, where the addItem call without a path finds it.
std::shared_ptr<CTestItem> makeItem(std::shared_ptr<SCounters> counters = std::make_shared<SCounters>(),
                                    const std::string& ownPath = "") {
    auto item = std::make_shared<CTestItem>(std::move(counters));
    item->info.path = ownPath;
    return item;
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty tree.
class Registration : public ::testing::Test {
protected:
    CFuseFs fs;
};

}  // namespace

TEST_F(Registration, CreatesParentDirectories) {
    fs.addItem(makeItem(), "/a/b/f");
    EXPECT_EQ(fs.readDirectory("/"), (Names{".", "..", "a"}));
    EXPECT_EQ(fs.readDirectory("/a"), (Names{".", "..", "b"}));
    EXPECT_EQ(fs.readDirectory("/a/b"), (Names{".", "..", "f"}));
    // A path without its leading slash is taken from the root as well.
    EXPECT_EQ(fs.readDirectory("a/b"), fs.readDirectory("/a/b"));
}

TEST_F(Registration, ReplacingDropsThePreviousItem) {
    auto first = std::make_shared<SCounters>();
    auto second = std::make_shared<SCounters>();
    fs.addItem(makeItem(first), "/a/b/f");
    fs.addItem(makeItem(second), "/a/b/f");
    // The tree held the only reference to the first item, so replacing the entry destroys it at
    // once.
    EXPECT_EQ(first->destroyed, 1);
    EXPECT_EQ(second->destroyed, 0);
    EXPECT_EQ(fs.readDirectory("/a/b"), (Names{".", "..", "f"}));

    auto again = fs.getAttributes("/a/b/f");
    // Exactly 1: neither addItem with an explicit path nor the listing above asked the item for
    // its record.
    EXPECT_EQ(second->getFileInfo, 1);
    (void)again;
}

TEST_F(Registration, RegisteringTheSameItemTwiceKeepsIt) {
    auto counters = std::make_shared<SCounters>();
    auto item = makeItem(counters);
    fs.addItem(item, "/f");
    fs.addItem(item, "/f");
    // From here the tree alone keeps the item alive; a second registration that released the first
    // without holding its own reference would show up as destroyed.
    item.reset();
    EXPECT_EQ(counters->destroyed, 0);
    EXPECT_EQ(fs.readDirectory("/"), (Names{".", "..", "f"}));
}

TEST_F(Registration, AnItemMayStandBesideADirectoryOfTheSameName) {
    fs.addItem(makeItem(), "/a/b/f");
    fs.addItem(makeItem(), "/a");
    // Directories and items are kept apart, so the name appears once for each. Listing "/a" still
    // reaches the directory.
    EXPECT_EQ(fs.readDirectory("/"), (Names{".", "..", "a", "a"}));
    EXPECT_EQ(fs.readDirectory("/a"), (Names{".", "..", "b"}));
}

TEST_F(Registration, RefusesWhatCouldNeverBeReachedAndChangesNothing) {
    fs.addItem(makeItem(), "/keep");
    struct {
        std::string path;
        bool nullItem;
        std::string message;
    } const cases[] = {
        {"", false, "Failed to add FUSE FS item []. <- Empty item name."},
        {"/", false, "Failed to add FUSE FS item [/]. <- Empty item name."},
        {"//", false, "Failed to add FUSE FS item [//]. <- Empty item name."},
        {"/x/f", true, "Failed to add FUSE FS item [/x/f]. <- Empty item pointer."},
    };
    for (const auto& c : cases) {
        auto item = c.nullItem ? nullptr : makeItem();
        EXPECT_EQ(failure([&] { fs.addItem(item, c.path); }), c.message) << c.path;
        // For "/x/f" this also shows that the refused call left no parent directory "x" behind.
        EXPECT_EQ(fs.readDirectory("/"), (Names{".", "..", "keep"})) << c.path;
    }
}

TEST_F(Registration, TrailingAndDoubledSlashesNameTheSameEntry) {
    fs.addItem(makeItem(), "/a//b/");
    EXPECT_EQ(fs.readDirectory("/a"), (Names{".", "..", "b"}));
    EXPECT_NO_THROW(fs.getAttributes("/a/b"));
}

TEST_F(Registration, AddItemUsesTheItemsOwnPathOnce) {
    auto item = makeItem(std::make_shared<SCounters>(), "/own/f");
    fs.addItem(item);
    // The path was read when the item was registered; changing the record afterwards does not move
    // the entry. Code 2 below is ENOENT.
    item->info.path = "/elsewhere";
    EXPECT_EQ(fs.readDirectory("/own"), (Names{".", "..", "f"}));
    EXPECT_FUSE_CODE(fs.getAttributes("/elsewhere"), 2);

    EXPECT_EQ(failure([&] { fs.addItem(nullptr); }),
              "Failed to add FUSE FS item []. <- Empty item pointer.");

    auto broken = makeItem();
    // This item throws when asked for its record, which is where addItem would get the path, so
    // the error reaches the caller and nothing is added.
    broken->infoOutcome = test::EOutcome::RuntimeError;
    EXPECT_THROW(fs.addItem(broken), std::runtime_error);
    EXPECT_EQ(fs.readDirectory("/"), (Names{".", "..", "own"}));
}

TEST_F(Registration, SetItemsReplacesTheWholeTree) {
    auto old = std::make_shared<SCounters>();
    fs.addItem(makeItem(old), "/old/f");
    fs.addItem(makeItem(old), "/g");
    // The map's key decides the place; the item's own path "/ignored" plays no part.
    fs.setItems({{"/x/1", makeItem(std::make_shared<SCounters>(), "/ignored")},
                 {"/y/2", makeItem()}});
    // Both old items share one set of counters, so 2 means one destruction each.
    EXPECT_EQ(old->destroyed, 2);
    EXPECT_EQ(fs.readDirectory("/"), (Names{".", "..", "x", "y"}));
    EXPECT_EQ(fs.readDirectory("/x"), (Names{".", "..", "1"}));
    EXPECT_EQ(fs.readDirectory("/y"), (Names{".", "..", "2"}));

    fs.setItems({});
    EXPECT_EQ(fs.readDirectory("/"), (Names{".", ".."}));
}

TEST_F(Registration, SetItemsWithABadEntryKeepsTheOldTreeWhole) {
    auto old = std::make_shared<SCounters>();
    fs.addItem(makeItem(old), "/old/f");
    const std::string message = failure([&] {
        fs.setItems({{"/a", makeItem()}, {"/b/", nullptr}, {"/c/", makeItem()}, {"/", makeItem()}});
    });
    // Map order: "/" comes first.
    EXPECT_EQ(message, "Failed to add FUSE FS item [/]. <- Empty item name.");
    // The whole set is refused: the good entry "/a" does not appear, and the old item is neither
    // released nor moved.
    EXPECT_EQ(old->destroyed, 0);
    EXPECT_EQ(fs.readDirectory("/"), (Names{".", "..", "old"}));

    // Here the good entry sorts before the bad one, so the failure comes later in the set; the old
    // tree must survive that too.
    EXPECT_EQ(failure([&] { fs.setItems({{"/a", makeItem()}, {"/b", nullptr}}); }),
              "Failed to add FUSE FS item [/b]. <- Empty item pointer.");
    EXPECT_EQ(fs.readDirectory("/old"), (Names{".", "..", "f"}));
}

TEST_F(Registration, RemoveItemDropsTheEntryAndKeepsDirectories) {
    auto counters = std::make_shared<SCounters>();
    fs.addItem(makeItem(counters), "/a/b/f");
    fs.removeItem("/a/b/f");
    EXPECT_EQ(counters->destroyed, 1);
    // The parents made for the item stay as empty directories; removing the last item does not
    // prune them.
    EXPECT_EQ(fs.readDirectory("/a/b"), (Names{".", ".."}));
}

TEST_F(Registration, RemoveItemFailuresNameWhatWasMissing) {
    fs.addItem(makeItem(), "/a/b/f");
    struct {
        std::string path;
        std::string message;
    } const cases[] = {
        {"/no/f", "Failed to remove FUSE FS item [/no/f]. <- Directory not found [/no]."},
        {"/a/b", "Failed to remove FUSE FS item [/a/b]. <- File not found [/a/b]."},
        {"/a/b/g", "Failed to remove FUSE FS item [/a/b/g]. <- File not found [/a/b/g]."},
    };
    // A missing parent is named by the parent's path, a missing entry by the full path. "/a/b"
    // exists but is a directory, which removeItem does not count as a file.
    for (const auto& c : cases) {
        EXPECT_EQ(failure([&] { fs.removeItem(c.path); }), c.message);
    }
    EXPECT_EQ(fs.readDirectory("/"), (Names{".", "..", "a"}));
    // Looking for the parent must not create it, as addItem would.
    EXPECT_FUSE_CODE(fs.readDirectory("/no"), 2);

    fs.removeItem("/a/b/f");
    EXPECT_EQ(failure([&] { fs.removeItem("/a/b/f"); }),
              "Failed to remove FUSE FS item [/a/b/f]. <- File not found [/a/b/f].");
}

TEST_F(Registration, TheRegeneratedExceptionKeepsItsCause) {
    try {
        fs.removeItem("/missing");
        FAIL() << "removeItem returned";
    } catch (exc::CRegenExc& e) {
        ASSERT_TRUE(e.cause());
        try {
            // The cause is held as an exception pointer, so it has to be thrown again to be
            // examined. It carries only the inner text, without the sentence about the failed
            // removal.
            std::rethrow_exception(e.cause());
        } catch (exc::CRuntimeExc& cause) {
            EXPECT_STREQ(cause.what(), "File not found [/missing].");
        }
    }
}

TEST(TreeLifetime, DestroyingTheTreeReleasesOnlyItsReferences) {
    auto dropped = std::make_shared<SCounters>();
    auto kept = std::make_shared<SCounters>();
    auto keptItem = makeItem(kept);
    {
        CFuseFs fs;
        fs.addItem(makeItem(dropped), "/d/e/dropped");
        fs.addItem(keptItem, "/kept");
    }
    // Only the tree referred to this item, while keptItem still holds the other, which must stay
    // usable after the tree is gone.
    EXPECT_EQ(dropped->destroyed, 1);
    EXPECT_EQ(kept->destroyed, 0);
    EXPECT_EQ(keptItem->content, "content");
}

TEST(TreeOrder, NamesAreListedInByteOrder) {
    CFuseFs fs;
    for (const char* path : {"/ab", "/a", "/B", "/\xc3\xa9", "/z/x", "/A/x"}) {
        fs.addItem(makeItem(), path);
    }
    // Directories come first, then items, each group in byte order: "z" precedes "B" because it is
    // a directory. Bytes count as unsigned, so the name starting with 0xc3 follows "ab".
    EXPECT_EQ(fs.readDirectory("/"), (Names{".", "..", "A", "z", "B", "a", "ab", "\xc3\xa9"}));
}
