// Data through the mount: a fixed-capacity read-write buffer driven by
// random pread and pwrite of random sizes at random offsets, some of them
// across or beyond the end, compared with an in-memory model after every
// operation, once through the page cache (the record tells the size) and
// once with direct I/O (it does not).
#include "MountHarness.h"

#include <cstdint>
#include <mutex>
#include <random>

using namespace fuselib;
using namespace fuselib::test;

namespace {

// Sixteen pages of 4096 bytes. The item's buffer and the model both start as this many zeros, and
// neither is meant to grow.
constexpr unsigned long CAPACITY = 64 * 1024;
constexpr int OPERATIONS = 5000;

class CBufferItem : public IFuseFsItem {
public:
    // With sized set, the record carries the capacity and the file goes through the page cache;
    // without it, the mount uses direct I/O.
    explicit CBufferItem(bool sized) : data(CAPACITY, '\0') {
        info.mode.set(644);
        if (sized) info.value1.set(CAPACITY);
    }
    const SFuseAttributes& getFileInfo() override { return info; }
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        std::lock_guard<std::mutex> lock(mutex);
        // This test must come before the subtraction: the operands are unsigned, so an offset past
        // the end would wrap to a huge length. At offset 65000, a request for 1000 bytes gets 536.
        if (offset >= CAPACITY) return 0;
        const unsigned long n = std::min(size, CAPACITY - offset);
        std::memcpy(buf, data.data() + offset, n);
        return n;
    }
    unsigned long write(const char* buf, unsigned long size, unsigned long offset) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (offset >= CAPACITY) return 0;
        const unsigned long n = std::min(size, CAPACITY - offset);
        std::memcpy(data.data() + offset, buf, n);
        return n;
    }
    // Hands out a copy made under the lock, so the test thread can compare it while the mount's
    // threads are free to call the item.
    std::string snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return data;
    }

private:
    std::mutex mutex;
    std::string data;
    SFuseAttributes info;
};

struct SParam {
    unsigned seed;
    bool directIo;
};

class MountData : public CMountedTest, public ::testing::WithParamInterface<SParam> {};

// Sizes run from 0 to 19999. Every case but the whole-page one can give 0, so empty reads and
// writes are exercised too.
unsigned long randomSize(std::minstd_rand& rng) {
    switch (rng() % 4) {
        case 0: return rng() % 16;              // tiny
        case 1: return rng() % 4097;            // up to a page
        case 2: return 4096 * (1 + rng() % 4);  // whole pages
        default: return rng() % 20000;          // several pages, unaligned
    }
}

}  // namespace

TEST_P(MountData, RandomReadsAndWritesMatchTheModel) {
    const SParam param = GetParam();
    auto item = std::make_shared<CBufferItem>(!param.directIo);
    fs.addItem(item, "/buffer");
    mountTree();

    const int fd = open(at("/buffer").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string model(CAPACITY, '\0');
    std::minstd_rand rng(param.seed);
    CWatchdog watchdog(dir, 1);
    int mismatches = 0;
    long bytesWritten = 0, bytesRead = 0;
    // Stops at the first mismatch, because once the model and the item differ, later operations
    // would fail for the same cause.
    for (int i = 0; i < OPERATIONS && mismatches == 0; ++i) {
        const unsigned long size = randomSize(rng);
        // Mostly inside, some across the end, a few past it.
        const unsigned long offset = rng() % 10 == 0 ? CAPACITY - 4096 + rng() % 8192 : rng() % CAPACITY;
        // One offset in ten is drawn from 61440 to 69631, so it may lie past the end, where
        // nothing can be moved.
        const unsigned long inside = offset >= CAPACITY ? 0 : std::min(size, CAPACITY - offset);
        std::string buf(size, '\0');
        if (rng() % 2 == 0) {
            for (auto& ch : buf) ch = static_cast<char>(rng());
            const ssize_t n = watchdog.bounded(0, [&] { return pwrite(fd, buf.data(), size, static_cast<off_t>(offset)); });
            // The model takes only the bytes the call reports as written; whether that number is
            // right is judged separately below.
            if (n > 0) model.replace(offset, static_cast<std::size_t>(n), buf, 0, static_cast<std::size_t>(n));
            // Through the page cache the kernel turns a write the item takes
            // none of into EIO; with direct I/O it passes the 0 on.
            const bool refused = !param.directIo && inside == 0 && size > 0;
            // An empty write is not a refusal: inside is 0 and the call must return 0 in both
            // modes.
            const bool right = refused ? n == -1 && errno == EIO : n == static_cast<ssize_t>(inside);
            if (!right) {
                ++mismatches;
                ADD_FAILURE() << "op " << i << ": pwrite of " << size << " at " << offset << " gave " << n
                              << (n < 0 ? std::string(" ") + std::strerror(errno) : "") << ", want "
                              << (refused ? "EIO" : std::to_string(inside));
            }
            bytesWritten += n > 0 ? n : 0;
        } else {
            const ssize_t n = watchdog.bounded(0, [&] { return pread(fd, buf.data(), size, static_cast<off_t>(offset)); });
            // The inside > 0 test also protects compare, which throws std::out_of_range when the
            // offset is beyond the model's length.
            if (n != static_cast<ssize_t>(inside) || (inside > 0 && buf.compare(0, inside, model, offset, inside) != 0)) {
                ++mismatches;
                ADD_FAILURE() << "op " << i << ": pread of " << size << " at " << offset << " gave " << n
                              << ", want " << inside << " bytes of the model";
            }
            bytesRead += n > 0 ? n : 0;
        }
        // Checked after reads as well, so a read that disturbs the buffer is caught. After a write
        // it also demands that the bytes have reached the item by the time pwrite returns.
        if (item->snapshot() != model) {
            ++mismatches;
            ADD_FAILURE() << "op " << i << ": the item's buffer differs from the model";
        }
    }
    close(fd);
    EXPECT_EQ(mismatches, 0);
    EXPECT_EQ(watchdog.hung(), 0);
    std::printf("data integrity (seed %u, %s): %d operations, %ld bytes written, %ld read, %d mismatches\n",
                param.seed, param.directIo ? "direct I/O" : "page cache", OPERATIONS, bytesWritten, bytesRead,
                mismatches);
}

// Each seed runs in both modes, and the same seed gives the same sizes and offsets again.
INSTANTIATE_TEST_SUITE_P(Seeds, MountData,
                         ::testing::Values(SParam{1, false}, SParam{2, false}, SParam{3, false}, SParam{1, true},
                                           SParam{2, true}, SParam{3, true}),
                         [](const ::testing::TestParamInfo<SParam>& p) {
                             // Test names may hold only letters, digits and underscores and must
                             // be unique, as in cached_seed1.
                             return std::string(p.param.directIo ? "direct" : "cached") + "_seed" +
                                    std::to_string(p.param.seed);
                         });
