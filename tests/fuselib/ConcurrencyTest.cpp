#include "TestItem.h"

#include "fuselib/FuseExc.h"
#include "fuselib/FuseFs.h"
#include "fuselib/Items.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace fuselib;
using fuselib::test::CTestItem;
using fuselib::test::SCounters;

// Readers serve data and attributes while writers add, replace and remove
// items. Every answer is a whole one, and every item dies exactly once.
TEST(Concurrency, ServingWhileTheOwnerChangesTheTree) {
    auto counters = std::make_shared<SCounters>();
    std::atomic<int> created{0};
    std::atomic<int> unexpected{0};
    {
        CFuseFs fs;
        const std::vector<std::string> paths = {"/a/f", "/a/g", "/b/c/f", "/f"};
        std::vector<std::thread> threads;
        for (int w = 0; w < 2; ++w) {
            threads.emplace_back([&, w] {
                for (int i = 0; i < 3000; ++i) {
                    const std::string& path = paths[(i + w) % paths.size()];
                    try {
                        if (i % 7 == 3) {
                            fs.removeItem(path);
                        } else if (i % 500 == 0) {
                            ++created;
                            fs.setItems({{path, std::make_shared<CTestItem>(counters)}});
                        } else {
                            ++created;
                            fs.addItem(std::make_shared<CTestItem>(counters), path);
                        }
                    } catch (exc::CRegenExc&) {
                        // removing what another writer removed first
                    }
                }
            });
        }
        for (int r = 0; r < 4; ++r) {
            threads.emplace_back([&, r] {
                char buf[16];
                for (int i = 0; i < 5000; ++i) {
                    const std::string& path = paths[(i + r) % paths.size()];
                    try {
                        if (fs.readFromFile(path, buf, sizeof buf, 0) != 7) ++unexpected;
                        if (fs.getAttributes(path).type.value != 4) ++unexpected;
                        if (fs.readDirectory("/").size() < 2) ++unexpected;
                    } catch (CFuseExc& e) {
                        if (e.GetErrorCode() != 2) ++unexpected;
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
    }
    EXPECT_EQ(unexpected, 0);
    EXPECT_EQ(counters->destroyed, created);
}

// One ready-made item registered in two trees: each tree copies the record
// under its own lock only, so threads of both ask the item at once while
// the program changes it. Every copy is one whole record (TSan, in its
// preset, sees the two trees' copies never touch the same record).
TEST(Concurrency, AnItemInTwoTreesHandsEachTreeAWholeRecord) {
    constexpr std::size_t MAX = 64;
    auto buffer = makeBufferFile(MAX, "x", CFileRecord(0644).xattr("user.origin", "both trees"));
    CValue<std::string> value("x");
    std::atomic<long> level{1};
    auto valueFile = makeValueFile(value);
    auto levelFile = makeValueFile(level);
    CFuseFs trees[2];
    for (CFuseFs& fs : trees) {
        fs.addItem(buffer, "/buffer");
        fs.addItem(valueFile, "/value");
        fs.addItem(levelFile, "/level");
    }
    std::atomic<bool> done{false};
    std::atomic<int> broken{0};
    std::vector<std::thread> threads;
    for (CFuseFs& fs : trees) {
        for (int t = 0; t < 2; ++t) {
            threads.emplace_back([&] {
                while (!done) {
                    const SFuseAttributes b = fs.getAttributes("/buffer");
                    if (!b.value1.isSet || b.value1.value < 1 || b.value1.value > MAX ||
                        b.xattrs.size() != 1 ||
                        std::string(b.xattrs[0].value.begin(), b.xattrs[0].value.end()) !=
                            "both trees")
                        ++broken;
                    const SFuseAttributes v = fs.getAttributes("/value");
                    if (!v.value1.isSet || v.value1.value < 2 || v.value1.value > MAX + 1) ++broken;
                    const SFuseAttributes l = fs.getAttributes("/level");
                    if (!l.value1.isSet || l.value1.value < 2) ++broken;
                }
            });
        }
    }
    for (int i = 0; i < 3000; ++i) {
        const std::string text(static_cast<std::size_t>(i) % MAX + 1, 'a');
        buffer->setContent(text);
        value.set(text);
        level = i;
    }
    done = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(broken, 0);
}
