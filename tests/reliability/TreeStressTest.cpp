// Eight threads drive every operation of one tree while they add, remove and
// swap its items. Each answer is checked against what the tree may answer at
// any moment, every item must die exactly once, and no item may be called
// after it died.
#include "fuselib/FuseExc.h"
#include "fuselib/FuseFs.h"
#include "fuselib/logging.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace fuselib;

namespace {

// Eight threads call one CFuseFs directly, without a mount, each running runClient with its own
// seed and STally. The items they add register in a shared SRegistry, which gives each an id, and
// the id modulo 8 decides whether the item answers, throws or returns bad counts. Answers carry
// that id back, so a client can check that the item belongs to the path it asked for. Items count
// the calls they receive while clients count the calls that must have reached one, and the test
// compares both sides after the threads are joined and the tree is destroyed. The registry has to
// outlive every item, because destructors write to it.
constexpr int THREADS = 8;
constexpr int OPS_PER_THREAD = 20000;
constexpr int SWAP_EVERY = 1000;
// Enough for the worst case: of 160,000 steps, 160 are swaps with up to 8 items and the rest
// create at most one, 159,840 + 1,280 = 161,120 against 262,144.
constexpr int MAX_ITEMS = 1 << 18;

constexpr std::uint32_t ALIVE = 0xA11BE5u;
constexpr std::uint32_t DEAD = 0xDEADu;

// Where items live: some names stand for both an item and a directory.
const std::vector<std::string> ITEM_PATHS = {"/a", "/b", "/d", "/d/a", "/d/b", "/d/e", "/d/e/a", "/e/c"};
// Looked up, listed and asked about; spelled with extra slashes too.
const std::vector<std::string> LOOKUP_PATHS = {
    "/a", "/b", "/d", "/d/a", "/d/b", "/d/e", "/d/e/a", "/e/c", "/", "", "/e",
    "//d/a", "/d/e/", "/d//e/a", "/nope", "/d/nope/x", "/a/x"};

struct SDirNames {
    std::string path;
    std::vector<std::string> subdirs;  // in byte order
    std::vector<std::string> items;    // in byte order
};
// What each directory can ever hold, given ITEM_PATHS.
const std::vector<SDirNames> DIRS = {
    {"/", {"d", "e"}, {"a", "b", "d"}},
    {"/d", {"e"}, {"a", "b", "e"}},
    {"/d/e", {}, {"a"}},
    {"/e", {}, {"c"}},
};

// Brings the spellings of one path together by dropping empty components: "//d/a" gives "/d/a",
// "/d/e/" gives "/d/e", and "" gives "/".
std::string normalise(const std::string& path) {
    std::string out;
    std::size_t pos = 0;
    while (pos < path.size()) {
        // find returns npos after the last slash; min turns that into the end of the string, so
        // the last component is taken and the loop ends.
        const std::size_t next = std::min(path.find('/', pos), path.size());
        if (next > pos) out += "/" + path.substr(pos, next - pos);
        pos = next + 1;
    }
    return out.empty() ? "/" : out;
}

// The order is used: kindOf casts id % 8 to it, and isPlain relies on the four plain kinds coming
// first. Id 13 gives 5, RaisesStd.
enum EKind { Plain0, Plain1, Plain2, Plain3, RaisesCode, RaisesStd, RaisesInt, BadCounts };

EKind kindOf(std::uint64_t id) { return static_cast<EKind>(id % 8); }
bool isPlain(std::uint64_t id) { return kindOf(id) <= Plain3; }

struct SRegistry {
    // The state is 0 for an unused id, 1 while the item lives, 2 after one destruction and more
    // after a second. The trailing parentheses set the whole array to zero.
    std::unique_ptr<std::atomic<int>[]> state{new std::atomic<int>[MAX_ITEMS]()};
    // Full size from the start: threads write different elements at the same time, and a growing
    // vector would move them under a reader.
    std::vector<std::string> paths = std::vector<std::string>(MAX_ITEMS);
    std::atomic<int> next{0};
    std::atomic<long> callsOnDead{0};
    std::atomic<long> reads{0}, writes{0}, infos{0}, ioctls{0};

    int create(const std::string& path) {
        // The atomic increment gives each caller an id of its own, so the writes below need no
        // lock.
        const int id = next++;
        if (id >= MAX_ITEMS) std::abort();
        // Written before the constructor finishes, thus before an answer can carry the id to a
        // thread that looks the path up.
        paths[static_cast<std::size_t>(id)] = path;
        state[id] = 1;
        return id;
    }
};

class CStressItem : public IFuseFsItem {
public:
    CStressItem(SRegistry& registry, const std::string& path)
        : reg(registry), id(static_cast<std::uint64_t>(registry.create(path))) {
        info.type.set(4);
        info.mode.set(644);
        // The id travels in value1, which is how the getAttributes check learns who answered.
        info.value1.set(id);
        info.path = path;
    }
    std::uint64_t itemId() const { return id; }

    ~CStressItem() override {
        magic = DEAD;
        // Takes the state from 1 to 2; a second destruction would make it 3 and fail the final
        // check.
        ++reg.state[id];
    }

    const SFuseAttributes& getFileInfo() override {
        // Counts before fail() can throw, so a call that ends in an exception is counted too; the
        // client's catch blocks do the same on their side.
        enter(reg.infos);
        fail();
        return info;
    }
    unsigned long read(char* buf, unsigned long size, unsigned long) override {
        enter(reg.reads);
        fail();
        // One more than an int can hold, and buf is left alone. The client accepts a count of 8
        // and nothing else, so the tree has to turn this into an error.
        if (kindOf(id) == BadCounts) return 1UL << 31;
        const unsigned long n = std::min<unsigned long>(size, sizeof id);
        std::memcpy(buf, &id, n);
        return n;
    }
    unsigned long write(const char*, unsigned long size, unsigned long) override {
        enter(reg.writes);
        fail();
        // Comes back through writeInFile as -3, which the client accepts besides the size it asked
        // for.
        if (kindOf(id) == BadCounts) return static_cast<unsigned long>(-3L);
        return size;
    }
    bool tryIoctl(int cmd, void* data) override {
        enter(reg.ioctls);
        fail();
        // Clients send commands 0 to 2, so about two in three are refused here. BadCounts has no
        // special case in this method, so such an item answers like a plain one.
        if (cmd != 1 || data == nullptr) return false;
        std::memcpy(data, &id, sizeof id);
        return true;
    }

private:
    void enter(std::atomic<long>& counter) {
        // Two independent signs of death: the object's own mark and the registry's state, which
        // stays readable after the object is gone.
        if (magic != ALIVE || reg.state[id] != 1) ++reg.callsOnDead;
        ++counter;
    }
    void fail() const {
        switch (kindOf(id)) {
            case RaisesCode: throw CFuseExc(13);
            case RaisesStd:
                // Both kinds of standard exception get their turn: id 5 gives 5 / 8 = 0 and a
                // runtime_error, id 13 gives 1 and bad_alloc.
                if ((id / 8) % 2 == 0) throw std::runtime_error("item failure");
                throw std::bad_alloc();
            case RaisesInt: throw 42;
            default: return;
        }
    }

    std::atomic<std::uint32_t> magic{ALIVE};
    SRegistry& reg;
    const std::uint64_t id;
    SFuseAttributes info;
};

// One thread's account of what it saw.
struct STally {
    // The plain counters are attempts, raised before the call. The Reached ones are calls that an
    // item must have seen, and ioctlsPast those that did not end in ENOENT.
    long ops = 0, swaps = 0, reads = 0, readsReached = 0, writes = 0, writesReached = 0;
    long infosReached = 0, ioctls = 0, ioctlsPast = 0, eio = 0;
    std::vector<std::string> unexpected;

    void bad(const std::string& what) {
        // From the 21st entry on, the last slot is overwritten, so the list stays at 20 and says
        // that it was cut.
        if (unexpected.size() < 20) unexpected.push_back(what);
        else unexpected.back() = "... and more";
    }
};

// Accepts ".", "..", then some subdirectories, then some items, each group in order; any subset
// will do, since items come and go.
bool listingAllowed(const std::string& path, const std::vector<std::string>& names) {
    const std::string dir = normalise(path);
    const auto known = std::find_if(DIRS.begin(), DIRS.end(), [&](const SDirNames& d) { return d.path == dir; });
    if (known == DIRS.end() || names.size() < 2 || names[0] != "." || names[1] != "..") return false;
    // An ordered pick of the possible subdirectories, then one of the items.
    auto isOrderedPick = [](auto first, auto last, const std::vector<std::string>& pool) {
        auto cursor = pool.begin();
        for (; first != last; ++first) {
            cursor = std::find(cursor, pool.end(), *first);
            if (cursor == pool.end()) return false;
            // Moving past the match makes a repeated or misplaced name fail, as it is then
            // searched for in the rest of the pool.
            ++cursor;
        }
        return true;
    };
    // "d" and "e" can be directory or item, so every border between the groups is tried. For ".",
    // "..", "d", "e", "a", "d" the split at 4 fits: directories d and e, items a and d.
    for (std::size_t split = 2; split <= names.size(); ++split) {
        const auto mid = names.begin() + static_cast<std::ptrdiff_t>(split);
        if (isOrderedPick(names.begin() + 2, mid, known->subdirs) &&
            isOrderedPick(mid, names.end(), known->items))
            return true;
    }
    return false;
}

// The record the tree makes up for a directory without an item. A CStressItem sets value1 and its
// path, so its record cannot pass for one.
bool isDirectoryRecord(const SFuseAttributes& a) {
    return a.type.isSet && a.type.value == 1 && a.mode.isSet && a.mode.value == 755 &&
           a.linkCount.isSet && a.linkCount.value == 2 && a.path.empty() && !a.value1.isSet &&
           a.xattrs.empty();
}

// The item id that answered, if its identity matches the path asked for.
bool itemMatches(const SRegistry& reg, std::uint64_t id, const std::string& path) {
    // The range check comes first because the id may be bytes that no item wrote, and it is used
    // as an index next.
    return id < static_cast<std::uint64_t>(reg.next.load()) &&
           normalise(reg.paths[static_cast<std::size_t>(id)]) == normalise(path);
}

std::string describeCode(unsigned op, const std::string& path, int code) {
    return "operation " + std::to_string(op) + " (" + path + ") gave code " + std::to_string(code);
}

void runClient(CFuseFs& fs, SRegistry& reg, unsigned seed, STally& t) {
    std::minstd_rand rng(seed);
    auto pick = [&](const std::vector<std::string>& v) -> const std::string& {
        return v[rng() % v.size()];
    };
    for (int i = 0; i < OPS_PER_THREAD; ++i) {
        ++t.ops;
        // The first swap comes at i = 999, which makes 20 for each thread and 160 in all.
        if ((i + 1) % SWAP_EVERY == 0) {
            std::map<std::string, std::shared_ptr<IFuseFsItem>> next;
            for (const auto& p : ITEM_PATHS) {
                if (rng() % 3 != 0) next[p] = std::make_shared<CStressItem>(reg, p);
            }
            fs.setItems(next);
            ++t.swaps;
            continue;
        }
        // Out of 100, 6 add with a path, 3 add without one, 4 remove and 87 query.
        const auto r = static_cast<unsigned>(rng() % 100);
        if (r < 6) {
            const std::string& p = pick(ITEM_PATHS);
            // infosReached is not raised here, so the final comparison also demands that adding
            // with an explicit path does not call getFileInfo.
            fs.addItem(std::make_shared<CStressItem>(reg, p), p);
            continue;
        }
        if (r < 9) {
            const std::string& p = pick(ITEM_PATHS);
            auto item = std::make_shared<CStressItem>(reg, p);
            const EKind kind = kindOf(item->itemId());
            try {
                // Without a path the tree has to ask the record for it, so getFileInfo runs and
                // what a failing item throws must arrive here unchanged.
                fs.addItem(item);
                if (kind == RaisesCode || kind == RaisesStd || kind == RaisesInt)
                    t.bad("addItem(item) of a failing record succeeded");
            } catch (CFuseExc& e) {
                if (kind != RaisesCode || e.GetErrorCode() != 13) t.bad("addItem(item) code");
            } catch (std::exception&) {
                if (kind != RaisesStd) t.bad("addItem(item) std::exception");
            } catch (int v) {
                if (kind != RaisesInt || v != 42) t.bad("addItem(item) int");
            }
            ++t.infosReached;  // the call above, made outside the tree
            continue;
        }
        if (r < 13) {
            const std::string& p = pick(ITEM_PATHS);
            try {
                fs.removeItem(p);
            } catch (exc::CRegenExc& e) {
                // Just the wrapper's own text is compared; the cause after the arrow may vary.
                const std::string prefix = "Failed to remove FUSE FS item [" + p + "]. <- ";
                if (std::string(e.what()).compare(0, prefix.size(), prefix) != 0)
                    t.bad(std::string("removeItem: ") + e.what());
            }
            continue;
        }
        const std::string& p = pick(LOOKUP_PATHS);
        // r runs from 13 to 99 here, so operations 0 to 2 get 8 of the 87 values and 3 to 9 get 9
        // each.
        const unsigned op = r % 10;
        try {
            switch (op) {
                case 0:
                    fs.openFile(p, 0);
                    break;
                case 1:
                    fs.releaseFile(p);
                    break;
                case 2: {
                    ++t.reads;
                    char buf[16];
                    // From 8 to 16 bytes, so a whole id fits and a good read returns exactly 8.
                    const unsigned long size = 8 + rng() % 9;
                    const int n = fs.readFromFile(p, buf, size, rng() % 64);
                    ++t.readsReached;
                    std::uint64_t id = 0;
                    std::memcpy(&id, buf, sizeof id);
                    if (n != 8 || !isPlain(id) || !itemMatches(reg, id, p))
                        t.bad("read(" + p + ") gave " + std::to_string(n) + " from item " + std::to_string(id));
                    break;
                }
                case 3: {
                    ++t.writes;
                    // From 0 to 16, within the literal. A write of size 0 counts as reaching the
                    // item as well.
                    const unsigned long size = rng() % 17;
                    const int n = fs.writeInFile(p, "0123456789abcdef", size, 0);
                    ++t.writesReached;
                    if (n != static_cast<int>(size) && n != -3)
                        t.bad("write(" + p + ") gave " + std::to_string(n));
                    break;
                }
                case 4: {
                    ++t.ioctls;
                    // If the tree leaves this unset, its kind comes out as BadCounts and passes
                    // that test, but the value is far out of range and itemMatches rejects it.
                    std::uint64_t id = ~0ULL;
                    const int cmd = static_cast<int>(rng() % 3);
                    const int result = fs.ioctlFile(p, cmd, nullptr, 0, &id);
                    ++t.ioctlsPast;
                    if (result != 0 || cmd != 1 || !(isPlain(id) || kindOf(id) == BadCounts) ||
                        !itemMatches(reg, id, p))
                        t.bad("ioctl(" + p + ") accepted command " + std::to_string(cmd));
                    break;
                }
                case 5: {
                    const auto names = fs.readDirectory(p);
                    if (!listingAllowed(p, names)) t.bad("readDirectory(" + p + ") listing");
                    break;
                }
                case 6: {
                    const SFuseAttributes a = fs.getAttributes(p);
                    // Leaves the switch before infosReached is raised, since no item was asked for
                    // this record.
                    if (isDirectoryRecord(a)) break;
                    ++t.infosReached;
                    const auto id = a.value1.value;
                    // The order of the tests matters: itemMatches checks the range of id before
                    // the last one uses it as an index into paths.
                    if (!a.value1.isSet || a.type.value != 4 || a.mode.value != 644 ||
                        kindOf(id) == RaisesCode || kindOf(id) == RaisesStd || kindOf(id) == RaisesInt ||
                        !itemMatches(reg, id, p) || a.path != reg.paths[static_cast<std::size_t>(id)])
                        t.bad("getAttributes(" + p + ") record");
                    break;
                }
                case 7: {
                    char buf[8] = {};
                    fs.readLink(p, buf, sizeof buf);
                    t.bad("readLink returned");
                    break;
                }
                case 8: {
                    // The 'x' shows whether the buffer was touched: the accepted answer is 0 with
                    // nothing written.
                    char buf[8] = {'x'};
                    if (fs.getXAttr(p, "user.x", buf, sizeof buf) != 0 || buf[0] != 'x')
                        t.bad("getXAttr answered");
                    break;
                }
                case 9: {
                    char buf[8] = {'x'};
                    if (fs.listXAttr(p, buf, sizeof buf) != 0 || buf[0] != 'x') t.bad("listXAttr answered");
                    break;
                }
            }
        } catch (CFuseExc& e) {
            const int code = e.GetErrorCode();
            bool allowed = code == ENOENT;
            const bool itemCode = code == 13 || code == EIO;
            switch (op) {
                case 2: allowed = allowed || itemCode; break;
                case 3: allowed = allowed || itemCode; break;
                // Neither 13 nor EIO is accepted for an ioctl, so an item that throws CFuseExc or
                // a standard exception there has to show as EINVAL.
                case 4: allowed = allowed || code == EINVAL; break;
                case 5: break;
                case 6: allowed = allowed || itemCode; break;
                default: break;
            }
            if (!allowed) t.bad(describeCode(op, p, code));
            // For these four operations ENOENT means that no item was found; with another code the
            // call counts as having got past the lookup.
            if (code != ENOENT) {
                if (op == 2) ++t.readsReached;
                if (op == 3) ++t.writesReached;
                if (op == 6) ++t.infosReached;
                if (op == 4) ++t.ioctlsPast;
            }
            if (code == EIO) ++t.eio;
        } catch (int v) {
            // The thrown int is not turned into a code; it may come through, but just from the
            // four operations that call into an item.
            if (v != 42 || (op != 2 && op != 3 && op != 4 && op != 6)) t.bad("int escaped op " + std::to_string(op));
            if (op == 2) ++t.readsReached;
            if (op == 3) ++t.writesReached;
            if (op == 6) ++t.infosReached;
            if (op == 4) ++t.ioctlsPast;
        } catch (std::exception& e) {
            t.bad("op " + std::to_string(op) + "(" + p + ") raised " + exc::describe(e));
        }
    }
}

}  // namespace

// A lock left held makes the run wait for ever; end it with a reason.
class CHangGuard {
public:
    explicit CHangGuard(std::chrono::seconds bound)
        : thread([this, bound] {
              std::unique_lock<std::mutex> lock(mutex);
              // The predicate is tested before waiting and after each wake-up, so neither an early
              // finish nor a spurious wake-up ends in the report.
              if (!finished.wait_for(lock, bound, [this] { return done; })) {
                  std::fprintf(stderr, "tree stress did not finish within %d s: a lock left held?\n",
                               static_cast<int>(bound.count()));
                  // Ends the process without running destructors, which would join the stuck
                  // threads and hang as well.
                  std::_Exit(1);
              }
          }) {}
    ~CHangGuard() {
        {
            // Setting done under the mutex keeps the waiter from missing it between its test and
            // its sleep.
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        finished.notify_all();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    // Has to stay the last member: the thread starts during construction and uses the three above,
    // which must exist by then.
    std::thread thread;
};

TEST(TreeStress, EveryOperationWhileTheOwnerSwapsTheTree) {
    // Declared first and so destroyed last, which puts the tree's destruction and the checks under
    // the time limit too.
    CHangGuard guard(std::chrono::seconds(120));
    SRegistry reg;
    test::CLogCapture log;
    std::vector<STally> tallies(THREADS);
    {
        // The block ends the tree's life before the checks, so the items it still holds are
        // destroyed by then.
        CFuseFs fs;
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            threads.emplace_back(runClient, std::ref(fs), std::ref(reg), 1000u + static_cast<unsigned>(t),
                                 std::ref(tallies[static_cast<std::size_t>(t)]));
        }
        for (auto& thread : threads) thread.join();
        // The lock is free: this would wait for ever otherwise.
        EXPECT_NO_THROW(fs.readDirectory("/"));
    }

    STally sum;
    for (const auto& t : tallies) {
        sum.ops += t.ops;
        sum.swaps += t.swaps;
        sum.reads += t.reads;
        sum.readsReached += t.readsReached;
        sum.writesReached += t.writesReached;
        sum.infosReached += t.infosReached;
        sum.ioctls += t.ioctls;
        sum.ioctlsPast += t.ioctlsPast;
        sum.eio += t.eio;
        for (const auto& u : t.unexpected) ADD_FAILURE() << u;
    }

    const int created = reg.next.load();
    int destroyedOnce = 0;
    for (int id = 0; id < created; ++id) {
        // The tree and the threads are gone, so an item still in state 1 was leaked and one in
        // state 3 destroyed twice.
        if (reg.state[id] == 2) ++destroyedOnce;
        else ADD_FAILURE() << "item " << id << " ended in state " << reg.state[id];
        if (destroyedOnce + 1 < id) break;  // one report is enough
    }
    EXPECT_EQ(destroyedOnce, created);
    EXPECT_EQ(reg.callsOnDead, 0);
    // Every call an item counted is one that an answer showed, and back.
    EXPECT_EQ(reg.reads, sum.readsReached);
    EXPECT_EQ(reg.writes, sum.writesReached);
    EXPECT_EQ(reg.infos, sum.infosReached);
    // An upper bound, because the client counts an EINVAL as past the lookup without knowing
    // whether tryIoctl ran.
    EXPECT_LE(reg.ioctls, sum.ioctlsPast);
    // One info entry is expected for each ioctl, also for one that fails with ENOENT, since ioctls
    // is raised before the call.
    EXPECT_EQ(static_cast<long>(log.infos().size()), sum.ioctls);
    // Each EIO needs at least one error entry; other failures may add more.
    EXPECT_GE(static_cast<long>(log.errors().size()), sum.eio);

    EXPECT_EQ(sum.ops, static_cast<long>(THREADS) * OPS_PER_THREAD);
    std::printf("tree stress: %ld operations, %ld swaps, %d items created and destroyed once, %ld EIO\n",
                sum.ops, sum.swaps, created, sum.eio);
    RecordProperty("operations", static_cast<int>(sum.ops));
    RecordProperty("swaps", static_cast<int>(sum.swaps));
    RecordProperty("items", created);
}
