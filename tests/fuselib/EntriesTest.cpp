// Entries that clients make and remove in a folder, through the folder's
// handler: what the tree checks before and after the handler runs.
#include "FuseAssert.h"
#include "LogCapture.h"
#include "TestHandler.h"

#include "fuselib/Directory.h"
#include "fuselib/FuseFs.h"
#include "fuselib/FuseFsForwarder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace fuselib;
using fuselib::test::CLogCapture;
using fuselib::test::CTestHandler;
using fuselib::test::CTestItem;
using fuselib::test::failure;
using Names = std::vector<std::string>;
using EDoes = CTestHandler::EDoes;

namespace {

// These are the values of Linux renameat2's RENAME_NOREPLACE and RENAME_EXCHANGE. They are
// separate bits, so a caller can pass both at once as 3, which the tree refuses with EINVAL.
constexpr unsigned int NOREPLACE = 1;
constexpr unsigned int EXCHANGE = 2;

// Flattens the batches into one list, so a test sees paths and their order but not which call
// brought them. It takes no lock and suits changes made in the test's own thread.
class CRecorder : public IFuseFsListener {
public:
    void treeChanged(const std::vector<std::string>& paths) noexcept override {
        for (const std::string& path : paths) heard.push_back(path);
    }
    Names heard;
};

// "/jobs" with a handler, the item "/jobs/a" and the folder "/jobs/d" with
// the item "/jobs/d/f"; "/other" with a handler of its own, "/plain" with none.
struct STree {
    // Items come before handlers here, but a handler needs no folder to be there first: "/other"
    // holds no item and comes into being with its handler.
    STree() {
        tree.addItem(std::make_shared<CTestItem>(), "/jobs/a");
        tree.addItem(std::make_shared<CTestItem>(), "/jobs/d/f");
        tree.addItem(std::make_shared<CTestItem>(), "/plain/p");
        tree.setDirectoryHandler("/jobs", handler);
        tree.setDirectoryHandler("/other", other);
    }

    // Every path below dir, folders with a slash at the end.
    Names shape(const std::string& dir = "/") {
        // Walks down by calling itself and reads the tree once per folder, so the result is one
        // consistent picture only while no other thread changes the tree. For "/jobs" it gives
        // "/jobs/a", "/jobs/d/" and "/jobs/d/f".
        Names paths;
        for (const std::string& name : tree.readDirectory(dir)) {
            // readDirectory lists both dot names; following "." would walk the same folder without
            // end.
            if (name == "." || name == "..") continue;
            // The root already ends in a slash, so adding another would give "//jobs" instead of
            // "/jobs".
            const std::string path = (dir == "/" ? "/" : dir + "/") + name;
            if (isDirectory(tree.getAttributes(path))) {
                // The slash is what tells a made folder from a made file: mkdir of n shows as
                // "/jobs/n/", create as "/jobs/n".
                paths.push_back(path + "/");
                for (const std::string& below : shape(path)) paths.push_back(below);
            } else {
                paths.push_back(path);
            }
        }
        // The expected lists are written in sorted order, so the tests do not depend on the order
        // in which the tree lists names.
        std::sort(paths.begin(), paths.end());
        return paths;
    }

    // Must stay the first member: both handlers are given the tree when they are constructed, and
    // members are initialised in the order of their declaration.
    CFuseFs tree;
    std::shared_ptr<CTestHandler> handler = std::make_shared<CTestHandler>(tree);
    std::shared_ptr<CTestHandler> other = std::make_shared<CTestHandler>(tree);
};

// Test bodies use tree, handler and shape() directly, and gtest builds a new fixture for each
// test, so changes never carry over from one test to the next.
class CEntriesTest : public ::testing::Test, protected STree {};

// One client request that can be run on whichever tree is passed in, the fixture's or one made for
// a single case.
struct SCall {
    // More than a label: the failure test cuts the expected log path out of it, so it must keep
    // the form "verb path", with a second path after another space.
    const char* name;
    std::function<void(CFuseFs&)> call;
};

const SCall MKDIR{"mkdir /jobs/n",
                  [](CFuseFs& t) { t.makeEntry("/jobs", "n", EFuseEntryKind::Directory, 0750); }};
const SCall CREATE{"create /jobs/n",
                   [](CFuseFs& t) { t.makeEntry("/jobs", "n", EFuseEntryKind::File, 0600); }};
const SCall UNLINK{"unlink /jobs/a",
                   [](CFuseFs& t) { t.removeEntry("/jobs", "a", EFuseEntryKind::File); }};
// The folder still holds f. The tree does not answer ENOTEMPTY for that but leaves the decision to
// the handler.
const SCall RMDIR{"rmdir /jobs/d",
                  [](CFuseFs& t) { t.removeEntry("/jobs", "d", EFuseEntryKind::Directory); }};
const SCall RENAME{"rename /jobs/a /jobs/b",
                   [](CFuseFs& t) { t.renameEntry("/jobs", "a", "/jobs", "b", 0); }};

// Goes through the ways a folder can lack a willing handler: none set, one that overrides nothing,
// the root, and a computed folder. In each the tree must stay as it was.
TEST_F(CEntriesTest, WithoutAHandlerEveryChangeIsRefusedWithEPERM) {
    // Null takes the handler away, so /jobs now answers like a folder that never had one.
    tree.setDirectoryHandler("/jobs", nullptr);
    const Names before = shape();
    for (const SCall& c : {MKDIR, CREATE, UNLINK, RMDIR, RENAME}) {
        SCOPED_TRACE(c.name);
        EXPECT_FUSE_CODE(c.call(tree), EPERM);
    }
    // A handler's defaults refuse alike.
    tree.setDirectoryHandler("/jobs", std::make_shared<IFuseFsDirectoryHandler>());
    // The refusal now comes out of the handler itself. A handler that overrides only some of the
    // methods therefore refuses the other changes with EPERM.
    for (const SCall& c : {MKDIR, CREATE, UNLINK, RMDIR, RENAME}) {
        SCOPED_TRACE(std::string("defaults: ") + c.name);
        EXPECT_FUSE_CODE(c.call(tree), EPERM);
    }
    EXPECT_FUSE_CODE(tree.makeEntry("/plain", "n", EFuseEntryKind::Directory, 0755), EPERM);
    // The handler of /jobs does not speak for the folder above it.
    EXPECT_FUSE_CODE(tree.makeEntry("/", "n", EFuseEntryKind::File, 0644), EPERM);
    // A computed folder's children are the program's to compute.
    tree.addItem(makeComputedDirectory([](const std::string&) { return nullptr; },
                                       [](std::uint64_t, std::size_t, auto&) {}),
                 "/computed");
    // The lookup function returns null for every name, so n is not taken there; EPERM comes from
    // the kind of folder.
    EXPECT_FUSE_CODE(tree.makeEntry("/computed", "n", EFuseEntryKind::Directory, 0755), EPERM);
    // The computed folder would show up in the root's listing and spoil the comparison with the
    // earlier shape.
    tree.removeItem("/computed");
    EXPECT_EQ(shape(), before);
    // This handler was replaced before the first call, so even one recorded call would mean that
    // the tree still held on to it.
    EXPECT_TRUE(handler->calls().empty());
    EXPECT_TRUE(other->calls().empty());
}

// Runs each accepted request on a tree of its own and checks three things: the handler got exactly
// one call with the joined path, the tree shows the result once the request returns, and no error
// was logged.
TEST(Entries, AnAcceptedChangeIsTheHandlersWithTheFullPath) {
    struct SCase {
        SCall call;
        // The handler's own record of the call: verb, full path, then the mode in octal for a new
        // entry or the flags for a rename.
        const char* handlerCall;
        Names jobs;  // the shape of /jobs after
    };
    const std::vector<SCase> cases{
        {MKDIR, "mkdir /jobs/n 0750", {"/jobs/a", "/jobs/d/", "/jobs/d/f", "/jobs/n/"}},
        {CREATE, "create /jobs/n 0600", {"/jobs/a", "/jobs/d/", "/jobs/d/f", "/jobs/n"}},
        {UNLINK, "unlink /jobs/a", {"/jobs/d/", "/jobs/d/f"}},
        // The folder's files are the program's: dropping them is the handler's call.
        {RMDIR, "rmdir /jobs/d", {"/jobs/a"}},
        {RENAME, "rename /jobs/a /jobs/b 0", {"/jobs/b", "/jobs/d/", "/jobs/d/f"}},
        {{"rename over an item, paths spelt loosely",
          [](CFuseFs& t) {
              // The target has to exist beforehand, or this would be a plain rename. Afterwards
              // only b is left of the two.
              t.addItem(std::make_shared<CTestItem>(), "/jobs/b");
              // Both spellings mean /jobs; the handler must still be given "/jobs/a" and
              // "/jobs/b".
              t.renameEntry("jobs", "a", "//jobs/", "b", 0);
          }},
         "rename /jobs/a /jobs/b 0",
         {"/jobs/b", "/jobs/d/", "/jobs/d/f"}},
        {{"exchange",
          [](CFuseFs& t) {
              t.addItem(std::make_shared<CTestItem>(), "/jobs/b");
              // Both names exist before and after, so the shape cannot show the swap; the flag 2
              // in the recorded call shows that the handler was asked for one.
              t.renameEntry("/jobs", "a", "/jobs", "b", EXCHANGE);
          }},
         "rename /jobs/a /jobs/b 2",
         {"/jobs/a", "/jobs/b", "/jobs/d/", "/jobs/d/f"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.call.name);
        // Accepted requests change the tree, so a shared one would hand the next case a different
        // start.
        STree t;
        CLogCapture log;
        c.call.call(t.tree);
        EXPECT_EQ(t.handler->calls(), Names{c.handlerCall});
        EXPECT_EQ(t.shape("/jobs"), c.jobs);
        EXPECT_TRUE(log.errors().empty());
    }
}

// Checked under the tree's lock before the handler is asked, as a disk
// answers them.
TEST_F(CEntriesTest, WhatADiskRefusesNeverReachesTheHandler) {
    // Adding g creates /jobs/e, and removing g leaves that folder standing. The renames onto and
    // from an empty folder need it.
    tree.addItem(std::make_shared<CTestItem>(), "/jobs/e/g");
    tree.removeItem("/jobs/e/g");  // an empty folder
    tree.addItem(std::make_shared<CTestItem>(), "/other/o");
    // The cases share one tree, which works only because each is refused without effect. Some rows
    // also fix the order of the checks: a onto the folder d with NOREPLACE gives EEXIST, not the
    // EISDIR of an item over a folder.
    const struct {
        const char* name;
        std::function<void()> call;
        int code;
    } cases[] = {
        {"mkdir on an item", [&] { tree.makeEntry("/jobs", "a", EFuseEntryKind::Directory, 0755); },
         EEXIST},
        {"mkdir on a folder",
         [&] { tree.makeEntry("/jobs", "d", EFuseEntryKind::Directory, 0755); }, EEXIST},
        {"create on a folder", [&] { tree.makeEntry("/jobs", "d", EFuseEntryKind::File, 0644); },
         EEXIST},
        {"create on an item", [&] { tree.makeEntry("/jobs", "a", EFuseEntryKind::File, 0644); },
         EEXIST},
        {"mkdir in a missing folder",
         [&] { tree.makeEntry("/jobs/x", "n", EFuseEntryKind::Directory, 0755); }, ENOENT},
        {"a name with a slash", [&] { tree.makeEntry("/jobs", "a/b", EFuseEntryKind::File, 0644); },
         EINVAL},
        {"unlink of nothing", [&] { tree.removeEntry("/jobs", "x", EFuseEntryKind::File); },
         ENOENT},
        {"unlink of a folder", [&] { tree.removeEntry("/jobs", "d", EFuseEntryKind::File); },
         EISDIR},
        {"rmdir of nothing", [&] { tree.removeEntry("/jobs", "x", EFuseEntryKind::Directory); },
         ENOENT},
        {"rmdir of an item", [&] { tree.removeEntry("/jobs", "a", EFuseEntryKind::Directory); },
         ENOTDIR},
        {"rename of nothing", [&] { tree.renameEntry("/jobs", "x", "/jobs", "y", 0); }, ENOENT},
        {"rename to another handler's folder",
         [&] { tree.renameEntry("/jobs", "a", "/other", "a", 0); }, EXDEV},
        {"rename to a folder without a handler",
         [&] { tree.renameEntry("/jobs", "a", "/plain", "a", 0); }, EPERM},
        {"rename without replacing",
         [&] { tree.renameEntry("/jobs", "a", "/jobs", "d", NOREPLACE); }, EEXIST},
        {"exchange with nothing", [&] { tree.renameEntry("/jobs", "a", "/jobs", "x", EXCHANGE); },
         ENOENT},
        {"exchange and no replacing",
         [&] { tree.renameEntry("/jobs", "a", "/jobs", "d", EXCHANGE | NOREPLACE); }, EINVAL},
        {"an item over a folder", [&] { tree.renameEntry("/jobs", "a", "/jobs", "e", 0); }, EISDIR},
        {"a folder over an item", [&] { tree.renameEntry("/jobs", "e", "/jobs", "a", 0); },
         ENOTDIR},
        {"a folder over a full one", [&] { tree.renameEntry("/jobs", "e", "/jobs", "d", 0); },
         ENOTEMPTY},
        {"a folder into itself", [&] { tree.renameEntry("/jobs", "d", "/jobs/d", "in", 0); },
         EINVAL},
    };
    // One handler for both folders, so that only the folder's place refuses.
    tree.setDirectoryHandler("/jobs/d", handler);
    const Names before = shape();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FUSE_CODE(c.call(), c.code);
    }
    // One comparison after the loop is enough, since a change let through by one of the cases
    // would still show here.
    EXPECT_EQ(shape(), before);
    EXPECT_TRUE(handler->calls().empty());
    EXPECT_TRUE(other->calls().empty());
    // Onto itself: nothing to do, as on a disk.
    tree.renameEntry("/jobs", "a", "/jobs", "a", 0);
    EXPECT_TRUE(handler->calls().empty());
}

// Sends the five requests to a handler that refuses, fails, or reports success without doing the
// work. A refusal keeps its own code and is not logged; the other two become EIO with one log
// entry naming the path.
TEST_F(CEntriesTest, ARefusalPassesAndLeavesNothingAFailureOrALieIsEIOAndLogged) {
    const struct {
        EDoes does;
        int code;
        const char* logged;  // in the one error entry, or null for none
    } cases[] = {
        {EDoes::Refuse, EROFS, nullptr},
        {EDoes::Fail, EIO, "the handler failed"},
        {EDoes::Nothing, EIO, "The directory handler reported success, but"},
    };
    // Taken once for the whole test: as no request may leave a trace, a and d are still there for
    // every later one.
    const Names before = shape();
    for (const auto& c : cases) {
        handler->does(c.does);
        for (const SCall& call : {MKDIR, CREATE, UNLINK, RMDIR, RENAME}) {
            SCOPED_TRACE(std::string(call.name) + " " + std::to_string(c.code));
            // A new capture for each request, so that the count below covers this request only.
            CLogCapture log;
            EXPECT_FUSE_CODE(call.call(tree), c.code);
            EXPECT_EQ(shape(), before);
            const Names errors = log.errors();
            if (c.logged == nullptr) {
                EXPECT_TRUE(errors.empty());
                continue;
            }
            // ASSERT and not EXPECT, because errors[0] below would be out of range on an empty
            // list.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_NE(errors[0].find(c.logged), std::string::npos) << errors[0];
            // Drops the verb: "rename /jobs/a /jobs/b" becomes "/jobs/a /jobs/b".
            const std::string path =
                std::string(call.name).substr(std::string(call.name).find(' ') + 1);
            // Keeps the first path, here "/jobs/a". With a single path find gives npos, and substr
            // then returns the whole text.
            const std::string first = path.substr(0, path.find(' '));
            EXPECT_NE(errors[0].find("[" + first + "]"), std::string::npos) << errors[0];
        }
    }
    // Three behaviours times five requests: each one passed the tree's checks and reached the
    // handler once.
    EXPECT_EQ(handler->calls().size(), 15u);
}

// A folder made for a handler needs no entries to stay, and the handler lasts exactly as long as
// the folder's registration: removing a folder above it or setting a new tree ends both.
TEST_F(CEntriesTest, AHandlersFolderStandsUntilRemovedAndGoesWithIt) {
    CRecorder recorder;
    tree.addListener(recorder);
    tree.setDirectoryHandler("/made/here", handler);
    // The folder above, /made, is created too but is not reported by itself.
    EXPECT_EQ(recorder.heard, Names{"/made/here"});
    EXPECT_EQ(tree.readDirectory("/made/here"), (Names{".", ".."}));
    tree.makeEntry("/made/here", "n", EFuseEntryKind::File, 0644);
    tree.removeEntry("/made/here", "n", EFuseEntryKind::File);
    EXPECT_EQ(tree.readDirectory("/made/here"), (Names{".", ".."}));

    // A forwarder passes them on.
    CFuseFsForwarder forwarder(tree);
    // The three calls build on one another: n exists for the removal only because the rename moved
    // m there.
    forwarder.makeEntry("/made/here", "m", EFuseEntryKind::Directory, 0700);
    forwarder.renameEntry("/made/here", "m", "/made/here", "n", 0);
    forwarder.removeEntry("/made/here", "n", EFuseEntryKind::Directory);
    EXPECT_EQ(handler->calls(),
              (Names{"create /made/here/n 0644", "unlink /made/here/n", "mkdir /made/here/m 0700",
                     "rename /made/here/m /made/here/n 0", "rmdir /made/here/n"}));

    // Removes the folder above, so the handler has to go along with a folder that is not named in
    // the call.
    tree.removeDirectory("/made");
    tree.addDirectory("/made/here");
    // EPERM and not ENOENT: the folder stands again at the same path, but without the old handler.
    EXPECT_FUSE_CODE(tree.makeEntry("/made/here", "n", EFuseEntryKind::File, 0644), EPERM);
    tree.setItems({});
    EXPECT_FUSE_CODE(tree.makeEntry("/jobs", "n", EFuseEntryKind::File, 0644), ENOENT);
    tree.setDirectoryHandler("/", handler);
    tree.makeEntry("/", "top", EFuseEntryKind::Directory, 0755);
    EXPECT_EQ(shape(), Names{"/top/"});
    // The root itself cannot go, so the loss of its handler shows as EPERM, where the vanished
    // /jobs gave ENOENT.
    tree.setItems({});
    EXPECT_FUSE_CODE(tree.makeEntry("/", "n", EFuseEntryKind::File, 0644), EPERM);
    // The recorder is a local while the tree belongs to the fixture and outlives it, so the tree
    // must let go of it before the test returns.
    tree.removeListener(recorder);

    // An empty path is an error and does not stand for the root, which is spelt "/".
    EXPECT_EQ(failure([&] { tree.setDirectoryHandler("", handler); }),
              "Failed to set the handler of FUSE FS directory []. <- Empty directory path.");
    EXPECT_EQ(failure([&] { tree.addDirectory(""); }),
              "Failed to add FUSE FS directory []. <- Empty directory path.");
}

// Clients making one name at once: one of them gets it, the others EEXIST,
// as on a disk; the program registering it meanwhile makes no difference.
TEST_F(CEntriesTest, OneOfTheClientsMakingANameGetsIt) {
    // One round may happen to run the clients one after another; many rounds give them the chance
    // to overlap.
    for (int round = 0; round < 200; ++round) {
        std::atomic<int> made{0};
        std::atomic<int> taken{0};
        std::vector<std::thread> clients;
        for (int i = 0; i < 4; ++i) {
            // The number i is captured by value because the loop goes on changing it; the
            // references stay valid because the threads are joined within the round.
            clients.emplace_back([&, i] {
                try {
                    // Two clients want a file and two a folder. Both kinds compete for the same
                    // name, so there is one winner among the four.
                    tree.makeEntry("/jobs", "n",
                                   i % 2 ? EFuseEntryKind::File : EFuseEntryKind::Directory, 0755);
                    ++made;
                } catch (CFuseExc& e) {
                    // Another code is counted nowhere, so it shows up as fewer than three taken.
                    if (e.GetErrorCode() == EEXIST) ++taken;
                }
            });
        }
        for (std::thread& client : clients) client.join();
        EXPECT_EQ(made, 1);
        EXPECT_EQ(taken, 3);
        // Frees the name for the next round. The handler goes with the folder and has to be set
        // again, which also creates /jobs anew, without a and d.
        tree.removeDirectory("/jobs");
        tree.setDirectoryHandler("/jobs", handler);
    }
}

}  // namespace
