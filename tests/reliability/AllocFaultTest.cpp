// Walks an allocation failure through every allocation of each registration
// and each operation of the tree: the Nth allocation fails, for every N the
// call makes. Each run must end the way the operation's failure policy says,
// leave the tree whole (the old one, or the partial one a failed setItems
// leaves), free the lock, and leak nothing (the leak checker runs at exit).
#include "AllocFailure.h"

#include "fuselib/FuseExc.h"
#include "fuselib/FuseFs.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

using namespace fuselib;
using fuselib::test::armAllocations;
using fuselib::test::CLogCapture;
using fuselib::test::disarmAllocations;

namespace {

// Names long enough that every copy of them allocates.
const std::string DIR1 = "/alpha-directory-name";
const std::string DIR2 = DIR1 + "/beta-directory-name";
const std::string LONG_ITEM = DIR2 + "/item-with-a-long-name";
const std::string SIDE_ITEM = DIR1 + "/second-item-long-name";
// Short enough for the string's internal buffer, so copying this path allocates nothing and the
// walk also covers calls with fewer allocations.
const std::string SHORT_ITEM = "/s";
const std::string MISSING = DIR1 + "/missing-item-long-name";
// Neither of its two directories is in the fixture, so registering it has to create both.
const std::string NEW_DEEP = "/gamma-directory-name/delta-directory-name/new-item-long-name";

// Raised by each item's constructor and lowered by its destructor; the walk compares it before and
// after to find items still held by something.
std::atomic<int> itemsAlive{0};

class CFixtureItem : public IFuseFsItem {
public:
    CFixtureItem(std::string itemTag, const std::string& recordPath) : tag(std::move(itemTag)) {
        ++itemsAlive;
        info.type.set(4);
        info.mode.set(644);
        info.path = recordPath;
        // The long name and the 40-byte value make any copy of this record allocate.
        info.xattrs.push_back({"user.first-attribute-name", std::vector<char>(40, 'v')});
        info.xattrs.push_back({"user.second", {}});
    }
    ~CFixtureItem() override { --itemsAlive; }

    const SFuseAttributes& getFileInfo() override { return info; }
    // Ignores the offset and returns the tag, cut to size. That lets dump identify which item sits
    // at a path, not just that one does.
    unsigned long read(char* buf, unsigned long size, unsigned long) override {
        const unsigned long n = std::min<unsigned long>(size, tag.size());
        std::memcpy(buf, tag.data(), n);
        return n;
    }
    unsigned long write(const char*, unsigned long size, unsigned long) override { return size; }
    bool tryIoctl(int cmd, void*) override {
        // Allocates, so that a failure inside the item is walked too.
        lastRequest = "a control request with a long description " + std::to_string(cmd);
        return true;
    }

private:
    std::string tag;
    std::string lastRequest;
    SFuseAttributes info;
};

std::shared_ptr<IFuseFsItem> item(const std::string& tag, const std::string& recordPath = "") {
    return std::make_shared<CFixtureItem>(tag, recordPath);
}

// Gives five dump entries: two nested directories and three items tagged long, side and short.
void fillFixture(CFuseFs& fs) {
    fs.addItem(item("long", LONG_ITEM), LONG_ITEM);
    fs.addItem(item("side", SIDE_ITEM), SIDE_ITEM);
    fs.addItem(item("short", SHORT_ITEM), SHORT_ITEM);
}

std::string join(const std::string& dir, const std::string& name) {
    return dir == "/" ? "/" + name : dir + "/" + name;
}

void dumpInto(CFuseFs& fs, const std::string& dir, std::vector<std::string>& out) {
    const auto names = fs.readDirectory(dir);
    // Starts at 2 to step over "." and "..", which would otherwise send the recursion round in
    // circles.
    for (std::size_t i = 2; i < names.size(); ++i) {
        const std::string path = join(dir, names[i]);
        // A name listed twice stands for a directory and an item at the same path. getAttributes
        // can give only one type for it, so it is not asked; both a D and an F entry are written,
        // and the extra ++i below skips the second listing. This relies on equal names being next
        // to each other.
        const bool twice = i + 1 < names.size() && std::count(names.begin(), names.end(), names[i]) > 1;
        const bool isDir = twice || fs.getAttributes(path).type.value == 1;
        if (isDir) {
            out.push_back("D " + path);
            dumpInto(fs, path, out);
        }
        if (!isDir || twice) {
            char buf[64];
            // A tag over 64 bytes is cut here, such as "new " plus a 61-character path. Both dumps
            // being compared are cut alike, so they still match.
            const int n = fs.readFromFile(path, buf, sizeof buf, 0);
            out.push_back("F " + path + " " + std::string(buf, static_cast<std::size_t>(n)));
            if (twice) ++i;
        }
    }
}

// Every directory and item, with the tag of each item.
std::vector<std::string> dump(CFuseFs& fs) {
    std::vector<std::string> out;
    dumpInto(fs, "/", out);
    // Sorted so that two trees compare equal by content, whatever order the walk met the entries
    // in.
    std::sort(out.begin(), out.end());
    return out;
}

// Creates the directories of dirPath up to its first `depth` components, the
// way a registration that failed after them leaves them.
void createDirs(CFuseFs& fs, const std::string& dirPath, std::size_t depth) {
    std::string prefix;
    std::size_t taken = 0;
    std::size_t pos = 1;
    while (taken < depth && pos < dirPath.size()) {
        // For "/a/b", the first pass finds the slash at 2 and takes "/a"; the second finds none,
        // so min falls back to the length and takes "/a/b". Depth 1 stops after the first pass.
        const std::size_t next = std::min(dirPath.find('/', pos), dirPath.size());
        prefix = dirPath.substr(0, next);
        pos = next + 1;
        ++taken;
    }
    if (taken == 0) return;
    // There is no direct call here for making a directory, so a probe item is added below it and
    // removed again. This relies on removeItem leaving the emptied directories in place.
    fs.addItem(item("probe"), prefix + "/probe");
    fs.removeItem(prefix + "/probe");
}

// Counts slashes, which equals the number of components only with a leading slash and no trailing
// one: "/a/b" gives 2 and the empty string 0.
std::size_t depthOf(const std::string& dirPath) {
    return static_cast<std::size_t>(std::count(dirPath.begin(), dirPath.end(), '/'));
}

// An item directly under the root, such as "/n", gives the empty string and so depth 0: there is
// no directory to create.
std::string dirOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Waits for the lock from another thread; a held lock ends the test binary
// instead of hanging it.
void expectLockFree(CFuseFs& fs, const std::string& where) {
    // launch::async forces a real second thread; a deferred call would run on this one and never
    // time out.
    auto probe = std::async(std::launch::async, [&fs] { fs.readDirectory("/"); });
    if (probe.wait_for(std::chrono::seconds(10)) == std::future_status::timeout) {
        std::fprintf(stderr, "the tree's lock is still held after %s\n", where.c_str());
        // Leaves at once, because the destructor of a future from std::async waits for its thread,
        // which would be stuck on the lock for good.
        std::_Exit(3);
    }
    probe.get();
}

enum class EOp {
    Open, Release, Read, Write, Ioctl, ReadDir, GetAttr, ReadLink, GetXAttr, ListXAttr,
    AddPath, AddOwn, Remove, SetItems
};

// One call to walk. For AddOwn, path is also put into the item's own record, from which the
// registration takes it.
struct SCase {
    const char* name;
    EOp op;
    std::string path;
    std::vector<std::string> entries;  // for SetItems: the paths of the new tree
};

// outcome is "ok", "bad_alloc", or a prefix with detail: "code 5", "regen " plus the message, or
// "other " plus the description. judge compares these texts.
struct SResult {
    std::string outcome;
    std::vector<std::string> errors;
    std::vector<std::string> infos;
};

SResult runOp(CFuseFs& fs, const SCase& c, const std::shared_ptr<IFuseFsItem>& fresh,
              const std::map<std::string, std::shared_ptr<IFuseFsItem>>& newTree, long failAt,
              long* allocations) {
    CLogCapture log;
    SResult r;
    char buf[64] = {};
    // Armed only once the log capture, the result and the buffer exist, and the caller has built
    // fresh and newTree, so the count begins with the call itself.
    armAllocations(failAt);
    try {
        switch (c.op) {
            case EOp::Open: fs.openFile(c.path, 0); break;
            case EOp::Release: fs.releaseFile(c.path); break;
            case EOp::Read: fs.readFromFile(c.path, buf, sizeof buf, 0); break;
            case EOp::Write: fs.writeInFile(c.path, "data", 4, 0); break;
            case EOp::Ioctl: fs.ioctlFile(c.path, 7, nullptr, 0, buf); break;
            case EOp::ReadDir: fs.readDirectory(c.path); break;
            case EOp::GetAttr: fs.getAttributes(c.path); break;
            case EOp::ReadLink: fs.readLink(c.path, buf, sizeof buf); break;
            case EOp::GetXAttr: fs.getXAttr(c.path, "user.second", buf, sizeof buf); break;
            case EOp::ListXAttr: fs.listXAttr(c.path, buf, sizeof buf); break;
            case EOp::AddPath: fs.addItem(fresh, c.path); break;
            case EOp::AddOwn: fs.addItem(fresh); break;
            case EOp::Remove: fs.removeItem(c.path); break;
            case EOp::SetItems: fs.setItems(newTree); break;
        }
        *allocations = disarmAllocations();
        r.outcome = "ok";
    } catch (CFuseExc& e) {
        *allocations = disarmAllocations();
        r.outcome = "code " + std::to_string(e.GetErrorCode());
    } catch (exc::CRegenExc& e) {
        *allocations = disarmAllocations();
        r.outcome = std::string("regen ") + e.what();
    } catch (std::bad_alloc&) {
        *allocations = disarmAllocations();
        r.outcome = "bad_alloc";
    } catch (std::exception& e) {
        *allocations = disarmAllocations();
        r.outcome = std::string("other ") + exc::describe(e);
    }
    r.errors = log.errors();
    r.infos = log.infos();
    return r;
}

const char* templateOf(EOp op) {
    switch (op) {
        case EOp::Open: return "FUSE FS: unable to open file [%1].";
        case EOp::Release: return "FUSE FS: unable to release file [%1].";
        case EOp::Read: return "FUSE FS: unable to read from file [%1].";
        case EOp::Write: return "FuseFs: Unable to write in file [%1].";
        case EOp::Ioctl: return "FuseFs: Unable to ioctl on file [%1].";
        case EOp::ReadDir: return "FUSE FS: unable to read directory [%1].";
        case EOp::GetAttr: return "FuseFs: Unable to get attributes for file [%1].";
        case EOp::AddPath:
        case EOp::AddOwn:
        case EOp::SetItems: return "Failed to add FUSE FS item [%1].";
        case EOp::Remove: return "Failed to remove FUSE FS item [%1].";
        // Operations without a message get an empty text. filled must not be called for them: find
        // would return npos and replace would throw out_of_range.
        default: return "";
    }
}

// The full text expected when memory runs out, for example "FUSE FS: unable to open file [/s]. <-
// std::bad_alloc".
std::string filled(EOp op, const std::string& path) {
    std::string text = templateOf(op);
    text.replace(text.find("%1"), 2, path);
    return text + " <- std::bad_alloc";
}

// Takes the path back out of a registration message: "Failed to add FUSE FS item [/b]. <-
// std::bad_alloc" gives "/b". Text without both markers gives an empty string, which matches no
// entry of the new tree.
std::string keyOf(const std::string& regenText) {
    const std::size_t open = regenText.find('[');
    const std::size_t close = regenText.find("]. <- ");
    return open == std::string::npos || close == std::string::npos
               ? std::string()
               : regenText.substr(open + 1, close - open - 1);
}

std::map<std::string, std::shared_ptr<IFuseFsItem>> newTreeFor(const SCase& c) {
    std::map<std::string, std::shared_ptr<IFuseFsItem>> tree;
    // The "new " prefix keeps these tags apart from the fixture's, so a dump shows which tree an
    // item came from even where both use the same path.
    for (const auto& p : c.entries) tree[p] = item("new " + p);
    return tree;
}

// The trees a failed registration may leave, and for setItems the index of
// the entry whose failure leaves each (-1: the old tree).
std::vector<std::pair<std::vector<std::string>, int>> allowedAfterFailure(
    const SCase& c, const std::map<std::string, std::shared_ptr<IFuseFsItem>>& newTree) {
    std::vector<std::pair<std::vector<std::string>, int>> allowed;
    {
        CFuseFs before;
        fillFixture(before);
        // The old tree must stay first: judge reads allowed.front() to decide whether anything
        // changed.
        allowed.emplace_back(dump(before), -1);
    }
    if (c.op == EOp::AddPath || c.op == EOp::AddOwn) {
        // A registration may fail after creating any number of its missing directories. NEW_DEEP
        // adds depths 1 and 2 to the old tree; "/n" has depth 0 and adds nothing, so its failure
        // must leave the old tree.
        for (std::size_t depth = 1; depth <= depthOf(dirOf(c.path)); ++depth) {
            CFuseFs partial;
            fillFixture(partial);
            createDirs(partial, dirOf(c.path), depth);
            allowed.emplace_back(dump(partial), -1);
        }
    }
    if (c.op == EOp::SetItems) {
        int index = 0;
        // Starts from an empty tree and assumes setItems registers in map order: the entries
        // before the failing one are in, along with some of its directories. For the deep case the
        // four entries, sorted, add 3 + 1 + 3 + 2 = 9 trees.
        for (auto failing = newTree.begin(); failing != newTree.end(); ++failing, ++index) {
            for (std::size_t depth = 0; depth <= depthOf(dirOf(failing->first)); ++depth) {
                CFuseFs partial;
                for (auto e = newTree.begin(); e != failing; ++e) partial.addItem(e->second, e->first);
                createDirs(partial, dirOf(failing->first), depth);
                allowed.emplace_back(dump(partial), index);
            }
        }
    }
    return allowed;
}

// What a run that failed at allocation n may end with; empty when it did.
std::string judge(const SCase& c, const SResult& normal, const SResult& r,
                  const std::vector<std::string>& after,
                  const std::vector<std::pair<std::vector<std::string>, int>>& allowed,
                  const std::map<std::string, std::shared_ptr<IFuseFsItem>>& newTree, long n,
                  long& bodyAllocations) {
    // Stays empty unless the outcome is a regenerated exception, so a comparison with filled also
    // rejects every other kind of ending.
    const std::string text = r.outcome.substr(0, 6) == "regen " ? r.outcome.substr(6) : "";
    const bool unchanged = after == allowed.front().first;
    switch (c.op) {
        case EOp::Open:
        case EOp::Release:
            // Policy A: the failure is rethrown with the operation and path added, and nothing is
            // logged, since the caller receives the whole text.
            if (text != filled(c.op, c.path)) return "policy A: " + r.outcome;
            if (!r.errors.empty()) return "policy A logged";
            return unchanged ? "" : "tree changed";
        case EOp::Read:
        case EOp::Write:
        case EOp::ReadDir:
        case EOp::GetAttr:
            // Policy B: the caller gets only code 5 and the log holds exactly one error with the
            // full text. This also applies where the call fails anyway, as for a missing path:
            // running out of memory must not pass for its usual code.
            if (r.outcome != "code 5") return "policy B: " + r.outcome;
            if (r.errors != std::vector<std::string>{filled(c.op, c.path)}) return "policy B: wrong log";
            return unchanged ? "" : "tree changed";
        case EOp::Ioctl: {
            // Memory can run out in two places. Around the item it follows policy B; inside the
            // item's tryIoctl it gives code 22 with the bare exception text logged. The second is
            // accepted only if the normal run succeeded, because otherwise the item is not known
            // to have been reached.
            const bool outer = r.outcome == "code 5" && r.errors == std::vector<std::string>{filled(c.op, c.path)};
            const bool inner = normal.outcome == "ok" && r.outcome == "code 22" &&
                               r.errors == std::vector<std::string>{"std::bad_alloc"} && r.infos.size() == 1;
            if (!outer && !inner) return "ioctl: " + r.outcome;
            return unchanged ? "" : "tree changed";
        }
        case EOp::ReadLink:
        case EOp::GetXAttr:
        // These calls are expected to make no allocation, so the loop has no runs for them;
        // getting here is itself the failure.
        case EOp::ListXAttr: return "allocates: " + r.outcome;
        case EOp::AddOwn:
            // The copy of the record's path is the caller's, before any
            // registration: its failure leaves unchanged.
            if (n == 1 && c.path.size() > 15) {
                if (r.outcome != "bad_alloc") return "own path copy: " + r.outcome;
                return unchanged ? "" : "tree changed";
            }
            // From the second allocation on, or from the first when the path is too short for its
            // copy to allocate, the failure belongs to the registration and follows the same rule
            // as AddPath.
            [[fallthrough]];
        case EOp::AddPath: {
            if (text != filled(c.op, c.path)) return "registration: " + r.outcome;
            for (const auto& a : allowed) {
                if (a.first == after) return "";
            }
            return "registration left a tree it may not";
        }
        case EOp::Remove:
            // bodyAllocations holds how many leading runs ended with the regenerated message, and
            // it may grow only by one at a time. If runs 1 to 3 regenerate and run 4 ends as plain
            // bad_alloc, a regenerated run 5 finds 3 instead of 4 and is rejected.
            if (text == filled(c.op, c.path) && n > bodyAllocations) {
                if (bodyAllocations != n - 1) return "a regenerated failure after the message failed";
                bodyAllocations = n;
            }
            // A removal that fails anyway allocates its message after the
            // body: memory that runs out there leaves as it is.
            if (r.outcome == "bad_alloc" && normal.outcome.substr(0, 6) == "regen " && n > bodyAllocations)
                return unchanged ? "" : "tree changed";
            if (text != filled(c.op, c.path)) return "removal: " + r.outcome;
            return unchanged ? "" : "a failed removal changed the tree";
        case EOp::SetItems: {
            const std::string key = keyOf(text);
            if (!newTree.count(key) || text != filled(c.op, key)) return "setItems: " + r.outcome;
            // The message names the entry that failed, and the tree left behind must fit that
            // entry: a partial tree belonging to another index is refused. With an empty new tree
            // no key can match, so any failing run is reported.
            const int index = static_cast<int>(std::distance(newTree.begin(), newTree.find(key)));
            for (const auto& a : allowed) {
                if (a.first == after && (a.second == -1 || a.second == index)) return "";
            }
            return "setItems left a broken tree after failing on " + key;
        }
    }
    return "unknown operation";
}

const std::vector<SCase>& cases() {
    // Built on first use, which happens during static initialization when the suite below asks for
    // the size. The path constants are defined earlier in this file, so they are ready by then.
    static const std::vector<SCase> all = [] {
        std::vector<SCase> v;
        const std::vector<std::pair<const char*, EOp>> ops = {
            {"openFile", EOp::Open},       {"releaseFile", EOp::Release},
            {"readFromFile", EOp::Read},   {"writeInFile", EOp::Write},
            {"ioctlFile", EOp::Ioctl},     {"readDirectory", EOp::ReadDir},
            {"getAttributes", EOp::GetAttr}, {"readLink", EOp::ReadLink},
            {"getXAttr", EOp::GetXAttr},   {"listXAttr", EOp::ListXAttr}};
        for (const auto& op : ops) {
            // Ten operations on six paths give cases 0 to 59: a deep item, a short one, a
            // directory, a missing name, the root, and an item with a trailing slash.
            for (const std::string& p : {LONG_ITEM, SHORT_ITEM, DIR1, MISSING, std::string("/"), LONG_ITEM + "/"})
                v.push_back({op.first, op.second, p, {}});
        }
        v.push_back({"addItem new deep path", EOp::AddPath, NEW_DEEP, {}});
        v.push_back({"addItem beside existing", EOp::AddPath, DIR2 + "/another-item-long-name", {}});
        // The old item must survive a failed replacement: the dump still has to show the tag long,
        // not fresh.
        v.push_back({"addItem replacing", EOp::AddPath, LONG_ITEM, {}});
        v.push_back({"addItem short", EOp::AddPath, "/n", {}});
        v.push_back({"addItem(item) deep", EOp::AddOwn, NEW_DEEP, {}});
        v.push_back({"addItem(item) short", EOp::AddOwn, "/n", {}});
        v.push_back({"removeItem long", EOp::Remove, LONG_ITEM, {}});
        v.push_back({"removeItem short", EOp::Remove, SHORT_ITEM, {}});
        v.push_back({"removeItem missing", EOp::Remove, MISSING, {}});
        v.push_back({"removeItem directory", EOp::Remove, DIR2, {}});
        // Two entries share a new directory, one sits at the root, and one uses a path the old
        // tree also holds.
        v.push_back({"setItems deep", EOp::SetItems, "",
                     {NEW_DEEP, "/gamma-directory-name/other-item-long-name", "/b", LONG_ITEM}});
        v.push_back({"setItems one", EOp::SetItems, "", {"/single-item-with-long-name"}});
        v.push_back({"setItems empty", EOp::SetItems, "", {}});
        return v;
    }();
    return all;
}

class AllocFault : public ::testing::TestWithParam<std::size_t> {};

long totalRuns = 0;

TEST(AllocFaultSetup, TheLibraryAllocatesThroughTheReplacement) {
    ASSERT_TRUE(fuselib::test::allocationsReplaced());
    CFuseFs fs;
    // Counts without failing. A count of 0 would mean the library uses another operator new, and
    // every walk below would then pass without a single run.
    armAllocations(0);
    fs.readDirectory("/");
    EXPECT_GT(disarmAllocations(), 0) << "the library's operator new is not the test's";
}

TEST_P(AllocFault, EveryAllocationOfTheCall) {
    const SCase& c = cases()[GetParam()];
    SCOPED_TRACE(std::string(c.name) + " " + c.path);
    // Taken before the inner block, which owns all trees and items of the case, so by the
    // comparison after it every item must be gone.
    const int aliveBefore = itemsAlive;
    {
        auto newTree = newTreeFor(c);
        const auto allowed = allowedAfterFailure(c, newTree);

        long total = 0;
        SResult normal;
        {
            CFuseFs fs;
            fillFixture(fs);
            // The run without a failure: it sets how many allocations there are to walk and how
            // the call normally ends, which judge needs for ioctl and removal.
            normal = runOp(fs, c, item("fresh", c.path), newTree, 0, &total);
        }
        if (c.op == EOp::GetXAttr || c.op == EOp::ListXAttr || c.op == EOp::ReadLink) {
            EXPECT_EQ(total, 0) << "takes no lock and should need no memory";
        }
        long bodyAllocations = 0;  // the run of failures inside the body
        for (long n = 1; n <= total; ++n) {
            // Each run gets a new tree, since a failed call may leave directories or a partial
            // tree that would change the next run's allocations.
            CFuseFs fs;
            fillFixture(fs);
            long seen = 0;
            const SResult r = runOp(fs, c, item("fresh", c.path), newTree, n, &seen);
            ++totalRuns;
            // Comes before dump, which reads the tree on this thread and would hang on a lock left
            // held.
            expectLockFree(fs, std::string(c.name) + " failing at allocation " + std::to_string(n));
            const auto after = dump(fs);
            const std::string verdict = judge(c, normal, r, after, allowed, newTree, n, bodyAllocations);
            EXPECT_EQ(verdict, "") << "allocation " << n << " of " << total << ": " << r.outcome;
            // One bad verdict ends the walk, so that a single fault is not reported again for each
            // later allocation.
            if (!verdict.empty()) break;
        }
        RecordProperty("allocations", static_cast<int>(total));
    }
    EXPECT_EQ(itemsAlive, aliveBefore) << "items outlived their trees";
}

INSTANTIATE_TEST_SUITE_P(Tree, AllocFault, ::testing::Range<std::size_t>(0, cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                             // The index keeps names unique, as one operation name serves six
                             // paths, and other characters become underscores because test names
                             // allow only letters, digits and underscores: case 64 is
                             // "64_addItem_item__deep".
                             std::string name = std::to_string(param.param) + "_";
                             for (const char* p = cases()[param.param].name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

class CRunCount : public ::testing::Environment {
public:
    void TearDown() override { std::printf("allocation faults: %ld failing runs checked\n", totalRuns); }
};
// Registers the environment during static initialization, before the tests run. The test framework
// takes ownership and deletes it, so the new needs no matching delete here.
const auto* const runCount = ::testing::AddGlobalTestEnvironment(new CRunCount);

}  // namespace
