// In-process cost of the tree's operations, each case beside its floor: the
// same tree of maps walked with no lock and no copies (BareMapTree.h).
//
//   fuselib_bench [google benchmark flags]
//   FUSELIB_BENCH_SMALL=1 shrinks every size so that each case runs in
//   milliseconds (CI).
#include "BareMapTree.h"
#include "BenchItems.h"
#include "baselib/logging.h"
#include "fuselib/FuseFs.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace fb = fuselib::bench;
using fuselib::CFuseFs;
using fuselib::IFuseFsItem;
using fuselib::SFuseAttributes;

namespace {

// Unset, empty and exactly "0" count as off; other values, "false" and "00" among them, count as
// on. The null test has to come first, because both the dereference and the std::string
// constructor need a real pointer.
bool envFlag(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' && std::string(value) != "0";
}

bool smallRun() { return envFlag("FUSELIB_BENCH_SMALL"); }

// Each case runs right beside its floor; FUSELIB_BENCH_FLOOR_FIRST=1 puts
// the floor first, so that alternate runs cancel any advantage of going
// second.
bool floorFirst() { return envFlag("FUSELIB_BENCH_FLOOR_FIRST"); }

// Registers both halves of a pair under names that differ only in "/ours" and "/floor". Google
// Benchmark runs cases in the order they were registered, so the order of the calls here decides
// which half runs first. The values are stored with each case and handed to the function after the
// state.
template <typename Fn, typename... Args>
std::pair<benchmark::internal::Benchmark*, benchmark::internal::Benchmark*> registerPair(
    const std::string& op, const std::string& args, Fn ours, Fn floor, Args... values) {
    benchmark::internal::Benchmark* a = nullptr;
    benchmark::internal::Benchmark* b = nullptr;
    if (floorFirst()) b = benchmark::RegisterBenchmark((op + "/floor" + args).c_str(), floor, values...);
    a = benchmark::RegisterBenchmark((op + "/ours" + args).c_str(), ours, values...);
    if (!floorFirst()) b = benchmark::RegisterBenchmark((op + "/floor" + args).c_str(), floor, values...);
    // Ours is first in the result whichever half was registered first, so callers can set options
    // without asking floorFirst.
    return {a, b};
}

// The power of two lets the loops wrap their index with a mask instead of a division: at i = 1024,
// 1024 & 1023 is 0 and the cycle starts again.
constexpr std::size_t LOOKUPS = 1024;  // a power of two

// One tree, registered both in a CFuseFs and in the bare map, and the paths the
// lookups cycle through (random, so that large trees miss the caches as a
// real workload would).
struct STreeCase {
    CFuseFs fs;
    // The bare map has no lock of its own, so it must not change once treeCase has handed it out:
    // the contention cases walk it from several threads at once.
    fb::CBareMapTree floor;
    // Exactly LOOKUPS paths, drawn with repetition, so a tree of 100 items still fills all 1024
    // places.
    std::vector<std::string> items;
    std::vector<std::string> dirs;  // the parent of each item
};

// Builds the tree for a depth and size on first use and keeps it until the program ends. The
// library may call a case several times while it looks for a good iteration count, and the grid
// operations share their trees, so rebuilding each time would cost far more than the measurements.
STreeCase& treeCase(unsigned depth, std::size_t count) {
    static std::mutex mutex;
    static std::map<std::pair<unsigned, std::size_t>, std::unique_ptr<STreeCase>> cases;
    // Threads of one contention case arrive here together; the lock lets one build the tree while
    // the others wait for it finished. It is released on return, before the timed loop, so it adds
    // nothing to the figures.
    std::lock_guard<std::mutex> lock(mutex);
    // The unique_ptr keeps the tree at a fixed address, so the reference returned below stays good
    // when later cases add entries to the map.
    auto& slot = cases[{depth, count}];
    if (!slot) {
        slot = std::make_unique<STreeCase>();
        const std::vector<std::string> paths = fb::gridPaths(depth, count);
        for (const std::string& path : paths) {
            // Both trees register the same item object, so a difference between the halves comes
            // from reaching the item and not from the item itself.
            auto item = fb::makeSmallFile();
            slot->fs.addItem(item, path);
            slot->floor.insert(path, item);
        }
        // A fixed seed for each case makes both halves, and repeated runs, look up the same paths.
        // The factor is larger than the largest size in use, 1000000, so no two depth and size
        // pairs share a seed: depth 1 with 1000000 items gives 2000003, depth 2 with 1000 gives
        // 2001006.
        std::mt19937_64 random(depth * 1000003u + count);
        // Both bounds are inclusive, hence the minus one; it needs at least one path, as zero
        // would wrap round to a huge upper bound.
        std::uniform_int_distribution<std::size_t> pick(0, paths.size() - 1);
        for (std::size_t i = 0; i < LOOKUPS; ++i) {
            const std::string& path = paths[pick(random)];
            slot->items.push_back(path);
            const std::size_t slash = path.rfind('/');
            // For "/a/b" the last slash is at 2 and the parent is "/a". For "/a" it is at 0, where
            // substr would give an empty string, so the root is spelled out.
            slot->dirs.push_back(slash == 0 ? "/" : path.substr(0, slash));
        }
    }
    return *slot;
}

// The record is built once, on the first call, and then shared. The floor for directories thus
// pays for finding the directory and for touching a finished record, not for filling one in.
const SFuseAttributes& floorDirectoryRecord() {
    static const SFuseAttributes record = [] {
        SFuseAttributes dir;
        dir.type.set(1);
        dir.mode.set(755);
        dir.linkCount.set(2);
        return dir;
    }();
    return record;
}

// ---- single operations on a grid tree --------------------------------------

void attrItemOurs(benchmark::State& state, unsigned depth, std::size_t count) {
    // Fetching the tree ahead of the loop keeps its construction out of the figure, since the
    // clock starts only when the loop does.
    STreeCase& tree = treeCase(depth, count);
    std::size_t i = 0;
    for (auto _ : state) {
        // The record comes back by value, so producing that copy is part of what is timed.
        SFuseAttributes record = tree.fs.getAttributes(tree.items[i++ & (LOOKUPS - 1)]);
        benchmark::DoNotOptimize(record);
    }
    state.SetItemsProcessed(state.iterations());
}

void attrItemFloor(benchmark::State& state, unsigned depth, std::size_t count) {
    STreeCase& tree = treeCase(depth, count);
    std::size_t i = 0;
    for (auto _ : state) {
        // Binding a reference avoids taking a copy here, and passing on its address keeps the
        // lookup from being optimised away.
        const SFuseAttributes& record =
            tree.floor.findItem(tree.items[i++ & (LOOKUPS - 1)])->getFileInfo();
        benchmark::DoNotOptimize(&record);
    }
    state.SetItemsProcessed(state.iterations());
}

// The same few paths again and again: every node stays in the caches, so
// what is left is the map's log2(n) comparisons.
constexpr std::size_t HOT = 16;

void attrHotOurs(benchmark::State& state, std::size_t count) {
    // Depth 1 shares its trees with the grid cases of the same size. The mask of 15 limits the
    // loop to the first 16 drawn paths, which may repeat: with 10 items at least six of them must.
    STreeCase& tree = treeCase(1, count);
    std::size_t i = 0;
    for (auto _ : state) {
        SFuseAttributes record = tree.fs.getAttributes(tree.items[i++ & (HOT - 1)]);
        benchmark::DoNotOptimize(record);
    }
}

void attrHotFloor(benchmark::State& state, std::size_t count) {
    STreeCase& tree = treeCase(1, count);
    std::size_t i = 0;
    for (auto _ : state) {
        const SFuseAttributes& record =
            tree.floor.findItem(tree.items[i++ & (HOT - 1)])->getFileInfo();
        benchmark::DoNotOptimize(&record);
    }
}

void attrDirOurs(benchmark::State& state, unsigned depth, std::size_t count) {
    STreeCase& tree = treeCase(depth, count);
    std::size_t i = 0;
    for (auto _ : state) {
        SFuseAttributes record = tree.fs.getAttributes(tree.dirs[i++ & (LOOKUPS - 1)]);
        benchmark::DoNotOptimize(record);
    }
}

void attrDirFloor(benchmark::State& state, unsigned depth, std::size_t count) {
    STreeCase& tree = treeCase(depth, count);
    std::size_t i = 0;
    for (auto _ : state) {
        fb::CBareMapTree::SDir* dir = tree.floor.findDir(tree.dirs[i++ & (LOOKUPS - 1)]);
        benchmark::DoNotOptimize(dir);
        // Nothing links the record to the directory found, so each needs its own sink; without the
        // one above, the compiler could drop a lookup whose result is unused.
        benchmark::DoNotOptimize(&floorDirectoryRecord());
    }
}

void readOurs(benchmark::State& state, unsigned depth, std::size_t count) {
    STreeCase& tree = treeCase(depth, count);
    char buf[4096];
    std::size_t i = 0;
    for (auto _ : state) {
        int n = tree.fs.readFromFile(tree.items[i++ & (LOOKUPS - 1)], buf, sizeof buf, 0);
        benchmark::DoNotOptimize(n);
        // Makes the compiler treat memory as read at this point, so the bytes written to buf
        // cannot be discarded as unused.
        benchmark::ClobberMemory();
    }
}

void readFloor(benchmark::State& state, unsigned depth, std::size_t count) {
    STreeCase& tree = treeCase(depth, count);
    char buf[4096];
    std::size_t i = 0;
    for (auto _ : state) {
        unsigned long n =
            tree.floor.findItem(tree.items[i++ & (LOOKUPS - 1)])->read(buf, sizeof buf, 0);
        benchmark::DoNotOptimize(n);
        benchmark::ClobberMemory();
    }
}

void openReleaseOurs(benchmark::State& state, unsigned depth, std::size_t count) {
    STreeCase& tree = treeCase(depth, count);
    std::size_t i = 0;
    for (auto _ : state) {
        // The path is bound once because the index advances on each use; a second i++ would
        // release a different file from the one opened.
        const std::string& path = tree.items[i++ & (LOOKUPS - 1)];
        tree.fs.openFile(path, 0);
        tree.fs.releaseFile(path);
    }
}

void openReleaseFloor(benchmark::State& state, unsigned depth, std::size_t count) {
    STreeCase& tree = treeCase(depth, count);
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& path = tree.items[i++ & (LOOKUPS - 1)];
        // One walk stands for the open and one for the release, as each call in the other half is
        // given the path afresh.
        benchmark::DoNotOptimize(tree.floor.findItem(path));
        benchmark::DoNotOptimize(tree.floor.findItem(path));
    }
}

void ioctlOurs(benchmark::State& state, unsigned depth, std::size_t count) {
    STreeCase& tree = treeCase(depth, count);
    std::size_t i = 0;
    for (auto _ : state) {
        int result =
            tree.fs.ioctlFile(tree.items[i++ & (LOOKUPS - 1)], 1, nullptr, 0, nullptr);
        benchmark::DoNotOptimize(result);
    }
}

void ioctlFloor(benchmark::State& state, unsigned depth, std::size_t count) {
    STreeCase& tree = treeCase(depth, count);
    std::size_t i = 0;
    for (auto _ : state) {
        const std::string& path = tree.items[i++ & (LOOKUPS - 1)];
        // A directory is refused first, as the tree does.
        if (tree.floor.findDir(path) != nullptr) state.SkipWithError("not a file");
        bool accepted = tree.floor.findItem(path)->tryIoctl(1, nullptr);
        benchmark::DoNotOptimize(accepted);
    }
}

// ---- listings ---------------------------------------------------------------

struct SListingCase {
    // Both trees hold the same entries directly under /dir, and a case is kept for each size just
    // as treeCase keeps its trees.
    CFuseFs fs;
    fb::CBareMapTree floor;
};

SListingCase& listingCase(std::size_t count) {
    static std::mutex mutex;
    static std::map<std::size_t, std::unique_ptr<SListingCase>> cases;
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = cases[count];
    if (!slot) {
        slot = std::make_unique<SListingCase>();
        // One item serves every entry, because a listing hands out names and never reads the
        // items; 100000 separate objects would only use memory.
        auto item = fb::makeSmallFile();
        // The paths run from /dir/e0 upwards. The count must be at least 1, since listFloor uses
        // the /dir it finds without a null check; the registered sizes start at 10.
        for (std::size_t i = 0; i < count; ++i) {
            const std::string path = "/dir/e" + std::to_string(i);
            slot->fs.addItem(item, path);
            slot->floor.insert(path, item);
        }
    }
    return *slot;
}

void listOurs(benchmark::State& state, std::size_t count) {
    SListingCase& tree = listingCase(count);
    const std::string path = "/dir";
    for (auto _ : state) {
        // The vector lives inside the loop body, so freeing the names is timed along with making
        // them, in both halves.
        std::vector<std::string> names = tree.fs.readDirectory(path);
        benchmark::DoNotOptimize(names.data());
    }
    // Counts entries, not listings: 50 iterations over 1000 entries report 50000 items. The two
    // dot names are left out of the count.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

// Copying the names: what any listing that hands out strings must do.
void listFloor(benchmark::State& state, std::size_t count) {
    SListingCase& tree = listingCase(count);
    for (auto _ : state) {
        fb::CBareMapTree::SDir* dir = tree.floor.findDir("/dir");
        std::vector<std::string> names;
        // Room for all names at once, 1002 of them for 1000 entries, so the vector never grows and
        // moves its strings during the copy.
        names.reserve(2 + dir->subdirs.size() + dir->items.size());
        names.emplace_back(".");
        names.emplace_back("..");
        for (const auto& subdir : dir->subdirs) names.push_back(subdir.first);
        for (const auto& item : dir->items) names.push_back(item.first);
        benchmark::DoNotOptimize(names.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

// ---- registration -----------------------------------------------------------

constexpr unsigned REGISTRATION_DEPTH = 4;

struct SRegistrationInput {
    // paths[i] belongs to items[i], and the map holds the same pairs keyed by path. The add cases
    // therefore register in shuffled order, while the setItems cases walk the map in sorted order.
    std::vector<std::string> paths;
    std::vector<std::shared_ptr<IFuseFsItem>> items;
    std::map<std::string, std::shared_ptr<IFuseFsItem>> map;
};

const SRegistrationInput& registrationInput(std::size_t count) {
    static std::mutex mutex;
    static std::map<std::size_t, std::unique_ptr<SRegistrationInput>> inputs;
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = inputs[count];
    if (!slot) {
        slot = std::make_unique<SRegistrationInput>();
        slot->paths = fb::gridPaths(REGISTRATION_DEPTH, count);
        // Registration in an order the tree did not choose.
        std::mt19937_64 random(count);
        // The shuffle must come before the items are made, as the loop below pairs them by
        // position. Seeding with the count gives both halves the same order.
        std::shuffle(slot->paths.begin(), slot->paths.end(), random);
        for (const std::string& path : slot->paths) {
            slot->items.push_back(fb::makeSmallFile());
            slot->map.emplace(path, slot->items.back());
        }
    }
    return *slot;
}

// The library multiplies count by the iterations, divides by the timed seconds and then inverts
// the rate, which leaves seconds per item. With 1000 items and 2 ms per iteration the rate is
// 500000 per second, shown inverted as 2 microseconds.
void perItem(benchmark::State& state, std::size_t count) {
    state.counters["per_item"] = benchmark::Counter(
        static_cast<double>(count),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void addOurs(benchmark::State& state, std::size_t count) {
    const SRegistrationInput& input = registrationInput(count);
    for (auto _ : state) {
        // Only the registrations are timed. Building the empty tree falls in this pause and
        // tearing it down in the next one.
        state.PauseTiming();
        auto fs = std::make_unique<CFuseFs>();
        state.ResumeTiming();
        for (std::size_t i = 0; i < count; ++i) fs->addItem(input.items[i], input.paths[i]);
        state.PauseTiming();
        // Destroyed by hand while the clock is stopped; left to the end of the loop body, the
        // teardown would run after ResumeTiming and be counted. The input keeps its own pointers
        // to the items, so they outlive each tree.
        fs.reset();
        state.ResumeTiming();
    }
    perItem(state, count);
}

void addFloor(benchmark::State& state, std::size_t count) {
    const SRegistrationInput& input = registrationInput(count);
    for (auto _ : state) {
        state.PauseTiming();
        auto tree = std::make_unique<fb::CBareMapTree>();
        state.ResumeTiming();
        for (std::size_t i = 0; i < count; ++i) tree->insert(input.paths[i], input.items[i]);
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
    perItem(state, count);
}

void setItemsOurs(benchmark::State& state, std::size_t count) {
    const SRegistrationInput& input = registrationInput(count);
    for (auto _ : state) {
        state.PauseTiming();
        auto fs = std::make_unique<CFuseFs>();
        state.ResumeTiming();
        fs->setItems(input.map);
        state.PauseTiming();
        fs.reset();
        state.ResumeTiming();
    }
    perItem(state, count);
}

void setItemsFloor(benchmark::State& state, std::size_t count) {
    const SRegistrationInput& input = registrationInput(count);
    for (auto _ : state) {
        state.PauseTiming();
        auto tree = std::make_unique<fb::CBareMapTree>();
        state.ResumeTiming();
        // The tree has just been built, so there is nothing to drop, but the call is inside the
        // timed part, ahead of the inserts.
        tree->clear();
        for (const auto& entry : input.map) tree->insert(entry.first, entry.second);
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
    perItem(state, count);
}

void removeOurs(benchmark::State& state, std::size_t count) {
    const SRegistrationInput& input = registrationInput(count);
    for (auto _ : state) {
        state.PauseTiming();
        auto fs = std::make_unique<CFuseFs>();
        // A full tree is needed for every iteration, since the loop below empties it; filling it
        // is paused so that only the removals count.
        fs->setItems(input.map);
        state.ResumeTiming();
        // The paths are shuffled while the tree was filled from a sorted map, so removal does not
        // follow the order of insertion.
        for (const std::string& path : input.paths) fs->removeItem(path);
        state.PauseTiming();
        fs.reset();
        state.ResumeTiming();
    }
    perItem(state, count);
}

void removeFloor(benchmark::State& state, std::size_t count) {
    const SRegistrationInput& input = registrationInput(count);
    for (auto _ : state) {
        state.PauseTiming();
        auto tree = std::make_unique<fb::CBareMapTree>();
        for (const auto& entry : input.map) tree->insert(entry.first, entry.second);
        state.ResumeTiming();
        for (const std::string& path : input.paths) benchmark::DoNotOptimize(tree->erase(path));
        state.PauseTiming();
        tree.reset();
        state.ResumeTiming();
    }
    perItem(state, count);
}

// ---- memory -----------------------------------------------------------------

std::size_t heapInUse() {
    // uordblks covers the bytes in use inside the heap and hblkhd those in blocks that malloc
    // mapped separately. The sum counts an allocation wherever it was placed.
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Heap bytes the registrations take, beyond the items themselves (which the
// owning program holds either way).
void memoryOurs(benchmark::State& state, std::size_t count) {
    const SRegistrationInput& input = registrationInput(count);
    double perEntry = 0;
    for (auto _ : state) {
        // Taken after the input exists, so its paths, items and map are in both readings and
        // cancel out.
        const std::size_t before = heapInUse();
        auto fs = std::make_unique<CFuseFs>();
        for (std::size_t i = 0; i < count; ++i) fs->addItem(input.items[i], input.paths[i]);
        // Read while the tree is still alive. Growth of 200000 bytes over 1000 items gives 200 per
        // item. Each iteration overwrites the result, and registerSized asks for just one.
        perEntry = static_cast<double>(heapInUse() - before) / static_cast<double>(count);
    }
    state.counters["bytes_per_item"] = perEntry;
}

void memoryFloor(benchmark::State& state, std::size_t count) {
    const SRegistrationInput& input = registrationInput(count);
    double perEntry = 0;
    for (auto _ : state) {
        const std::size_t before = heapInUse();
        auto tree = std::make_unique<fb::CBareMapTree>();
        for (std::size_t i = 0; i < count; ++i) tree->insert(input.paths[i], input.items[i]);
        perEntry = static_cast<double>(heapInUse() - before) / static_cast<double>(count);
    }
    state.counters["bytes_per_item"] = perEntry;
}

// ---- registration of the cases ---------------------------------------------

using grid_fn = void (*)(benchmark::State&, unsigned, std::size_t);
using size_fn = void (*)(benchmark::State&, std::size_t);

// Registers a pair for each size and depth, so three sizes make twelve pairs. A full name reads
// like readFromFile/ours/depth:4/items:1000.
void registerGrid(const std::string& op, grid_fn ours, grid_fn floor,
                  const std::vector<std::size_t>& sizes) {
    for (std::size_t count : sizes) {
        for (unsigned depth : {1u, 2u, 4u, 8u}) {
            const std::string args = "/depth:" + std::to_string(depth) + "/items:" +
                                     std::to_string(count);
            registerPair(op, args, ours, floor, depth, count);
        }
    }
}

void registerSized(const std::string& op, size_fn ours, size_fn floor,
                   const std::vector<std::size_t>& sizes, const std::string& arg) {
    for (std::size_t count : sizes) {
        const std::string args = "/" + arg + ":" + std::to_string(count);
        auto [a, b] = registerPair(op, args, ours, floor, count);
        if (op == "memory") {
            // The figure is heap growth, not time, so a single iteration is enough and the library
            // need not search for a count.
            a->Iterations(1);
            b->Iterations(1);
        } else if (op != "readDirectory") {
            // Registering or removing a whole tree is shown in milliseconds, while readDirectory
            // stays in the default nanoseconds.
            a->Unit(benchmark::kMillisecond);
            b->Unit(benchmark::kMillisecond);
        }
    }
}

void registerAll() {
    const bool small = smallRun();
    const std::vector<std::size_t> trees =
        small ? std::vector<std::size_t>{100, 1000} : std::vector<std::size_t>{1000, 100000, 1000000};
    const std::vector<std::size_t> listings =
        small ? std::vector<std::size_t>{10, 100} : std::vector<std::size_t>{10, 1000, 100000};
    const std::vector<std::size_t> registrations =
        small ? std::vector<std::size_t>{100} : std::vector<std::size_t>{1000, 100000, 1000000};
    const std::size_t memoryItems = small ? 1000 : 1000000;
    const std::size_t contentionItems = small ? 1000 : 100000;

    registerGrid("getAttributes_item", attrItemOurs, attrItemFloor, trees);
    const std::vector<std::size_t> hot =
        small ? std::vector<std::size_t>{10, 100} : std::vector<std::size_t>{10, 1000, 100000, 1000000};
    for (std::size_t count : hot) {
        const std::string args = "/depth:1/entries:" + std::to_string(count);
        registerPair("getAttributes_hot", args, attrHotOurs, attrHotFloor, count);
    }
    registerGrid("getAttributes_dir", attrDirOurs, attrDirFloor, trees);
    registerGrid("readFromFile", readOurs, readFloor, trees);
    registerGrid("openFile_releaseFile", openReleaseOurs, openReleaseFloor, trees);
    registerGrid("ioctlFile", ioctlOurs, ioctlFloor, trees);
    registerSized("readDirectory", listOurs, listFloor, listings, "entries");
    registerSized("addItem", addOurs, addFloor, registrations, "items");
    registerSized("setItems", setItemsOurs, setItemsFloor, registrations, "items");
    registerSized("removeItem", removeOurs, removeFloor, registrations, "items");
    registerSized("memory", memoryOurs, memoryFloor, {memoryItems}, "items");

    // One tree, many readers: the tree serialises on its lock, the bare map
    // does not lock at all.
    for (int threads : {1, 2, 4, 8}) {
        // This is also a size and depth of the grid cases, in small runs and full ones, so the
        // contention cases reuse that tree if it has been built.
        const std::string args = "/depth:4/items:" + std::to_string(contentionItems);
        auto [a, b] = registerPair("contention_getAttributes", args, attrItemOurs, attrItemFloor,
                                   4u, contentionItems);
        // Threads waiting for a lock use little CPU time, so a figure based on it would hide the
        // wait; wall-clock time shows it. The library adds the thread count to the name, which
        // keeps the four pairs apart.
        a->Threads(threads)->UseRealTime();
        b->Threads(threads)->UseRealTime();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Large blocks (a listing of 100,000 names is a 3 MB vector) come from the
    // heap and stay there, so that no case pays page faults that another case
    // left it: what glibc would otherwise decide depends on which case ran
    // before.
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    // Freed memory at the top of the heap goes back to the system only beyond 1 GiB. Trimmed
    // sooner, it would have to be faulted in again by the next case.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    // ioctlFile logs one entry per request; the entries are built but dropped,
    // so that the figure is the library's and not the terminal's.
    logging::setLogSink({});
    // This only records the cases. Trees and inputs are built when a case first runs, so those
    // left out by a filter flag cost nothing.
    registerAll();
    // Initialize takes the flags it knows out of argv; whatever remains is unknown and ends the
    // program before any case runs.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
