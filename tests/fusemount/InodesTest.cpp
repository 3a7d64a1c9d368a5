// The node table without a mount: nodes by path and by id, detached nodes
// that the kernel still holds, and its shards under many threads.
#include "fusemount/Inodes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using fuselib::IFuseFsItem;
using fuselib::item_handle_t;
using fuselib::SItemRef;
using fuselib::mount::CInodes;

namespace {

std::shared_ptr<IFuseFsItem> object() {
    // Only compared, never called.
    return std::shared_ptr<IFuseFsItem>(reinterpret_cast<IFuseFsItem*>(new char),
                                        [](IFuseFsItem* p) { delete reinterpret_cast<char*>(p); });
}

SItemRef refTo(const std::shared_ptr<IFuseFsItem>& object) {
    return SItemRef(item_handle_t(object));
}

}  // namespace

TEST(Inodes, KeepANodeForItsObjectUntilForgotten) {
    CInodes inodes;
    const auto first = object();
    const fuse_ino_t ino = inodes.lookedUp("/d/f", false, true, refTo(first));
    EXPECT_EQ(inodes.lookedUp("/d/f", false, true, refTo(first)), ino);
    EXPECT_EQ(inodes.find("/d/f"), ino);
    std::string path;
    fuselib::SItemRef ref;
    bool directory = true;
    ASSERT_TRUE(inodes.nodeOf(ino, path, ref, directory));
    EXPECT_EQ(path, "/d/f");
    EXPECT_EQ(ref.object, first.get());
    EXPECT_FALSE(directory);

    // The tree's mark on a copy stays with the node, for its object only.
    ref.verified = 7;
    inodes.verified(ino, ref);
    fuselib::SItemRef stranger(object());
    stranger.verified = 9;
    inodes.verified(ino, stranger);
    fuselib::SItemRef again;
    ASSERT_TRUE(inodes.nodeOf(ino, path, again, directory));
    EXPECT_EQ(again.verified.load(), 7u);
    // So does the mark of a later lookup of the same object.
    SItemRef looked = refTo(first);
    looked.verified = 8;
    EXPECT_EQ(inodes.lookedUp("/d/f", false, true, looked), ino);
    ASSERT_TRUE(inodes.nodeOf(ino, path, again, directory));
    EXPECT_EQ(again.verified.load(), 8u);
    EXPECT_FALSE(inodes.forget(ino, 1));
    std::string child;
    EXPECT_TRUE(inodes.childPathOf(ino, "x", child));
    EXPECT_EQ(child, "/d/f/x");

    // Another object at the path gets a node of its own; the old one is
    // detached until the kernel forgets it.
    const fuse_ino_t other = inodes.lookedUp("/d/f", false, true, refTo(object()));
    EXPECT_NE(other, ino);
    EXPECT_FALSE(inodes.attached(ino));
    EXPECT_EQ(inodes.detachedFrom("/d/f"), std::vector<fuse_ino_t>{ino});
    EXPECT_FALSE(inodes.forget(ino, 1));
    EXPECT_TRUE(inodes.forget(ino, 1));
    EXPECT_TRUE(inodes.detachedFrom("/d/f").empty());
    EXPECT_FALSE(inodes.pathOf(ino, path));

    EXPECT_EQ(inodes.detach("/d/f"), other);
    EXPECT_EQ(inodes.find("/d/f"), 0u);
    EXPECT_TRUE(inodes.forget(other, 1));
    EXPECT_FALSE(inodes.forget(FUSE_ROOT_ID, 1));
    EXPECT_TRUE(inodes.isDirectory("/"));
}

// Enough nodes that every shard's path index grows a few times.
TEST(Inodes, DetachEverythingBelowAFolder) {
    CInodes inodes;
    const fuse_ino_t dir = inodes.lookedUp("/d", true, true);
    std::vector<fuse_ino_t> below;
    for (int i = 0; i < 2000; ++i)
        below.push_back(inodes.lookedUp("/d/" + std::to_string(i), false, true, refTo(object())));
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(inodes.find("/d/" + std::to_string(i)), below[i]);
    const fuse_ino_t beside = inodes.lookedUp("/dx", false, true, refTo(object()));
    std::vector<fuse_ino_t> detached = inodes.detachBelow("/d");
    std::vector<fuse_ino_t> expected = below;
    std::sort(detached.begin(), detached.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(detached, expected);
    EXPECT_TRUE(inodes.attached(dir));
    EXPECT_TRUE(inodes.attached(beside));
    EXPECT_EQ(inodes.detachedFrom("/d/7"), std::vector<fuse_ino_t>{below[7]});
    EXPECT_EQ(inodes.find("/d/7"), 0u);
    for (const fuse_ino_t ino : below) EXPECT_TRUE(inodes.forget(ino, 1));
    EXPECT_TRUE(inodes.detachedFrom("/d/7").empty());
    EXPECT_EQ(inodes.find("/dx"), beside);
}

// Lookups and forgets of many threads meet in the shards: every node goes
// with its last forget, and the table ends as it began.
TEST(Inodes, TakeLookupsAndForgetsFromManyThreads) {
    CInodes inodes;
    std::vector<std::shared_ptr<IFuseFsItem>> objects;
    for (int i = 0; i < 32; ++i) objects.push_back(object());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int round = 0; round < 200; ++round) {
                for (int i = 0; i < 32; ++i) {
                    const std::string path = "/f" + std::to_string(i);
                    const fuse_ino_t ino =
                        inodes.lookedUp(std::string(path), false, false, refTo(objects[i]));
                    std::string seen;
                    EXPECT_TRUE(inodes.pathOf(ino, seen));
                    EXPECT_EQ(seen, path);
                    inodes.forget(ino, 1);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int i = 0; i < 32; ++i) EXPECT_EQ(inodes.find("/f" + std::to_string(i)), 0u);
}
