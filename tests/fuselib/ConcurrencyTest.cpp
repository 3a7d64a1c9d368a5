#include "TestItem.h"

#include "fuselib/FuseExc.h"
#include "fuselib/FuseFs.h"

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
