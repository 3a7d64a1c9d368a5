// A path nested a million levels deep: nothing that walks, reports or tears
// down the tree may need a stack frame per level.
#include "TestItem.h"
#include "fuselib/FuseFs.h"
#include "fuselib/FuseFsHandles.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fuselib::test {
namespace {

constexpr std::size_t DEPTH = 1000000;

// "/d/d/.../d" with DEPTH components.
std::string deepDir() {
    std::string path;
    path.reserve(2 * DEPTH);
    for (std::size_t i = 0; i < DEPTH; ++i) path += "/d";
    return path;
}

class CHeard : public IFuseFsListener {
public:
    void treeChanged(const std::vector<std::string>& paths) noexcept override {
        heard.insert(heard.end(), paths.begin(), paths.end());
    }
    std::vector<std::string> heard;
};

// Each case builds a deep tree with an item at the bottom and one beside the
// top, then takes it down its own way.
TEST(DeepTree, IsBuiltReportedAndTornDownWithoutRecursion) {
    const std::string bottom = deepDir() + "/leaf";
    const struct {
        const char* name;
        void (*takeDown)(std::unique_ptr<CFuseFs>&);
        int destroyed;                   // items gone right after
        std::vector<std::string> heard;  // after the registrations
    } cases[] = {
        {"destructor", [](std::unique_ptr<CFuseFs>& fs) { fs.reset(); }, 2, {}},
        {"removeDirectory of the top",
         [](std::unique_ptr<CFuseFs>& fs) { fs->removeDirectory("/d"); },
         1,
         {"/d", bottom}},
        {"setItems",
         [](std::unique_ptr<CFuseFs>& fs) { fs->setItems({}); },
         2,
         {"/top", bottom, "/d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto counters = std::make_shared<SCounters>();
        auto fs = std::make_unique<CFuseFs>();
        CHeard listener;
        fs->addListener(listener);
        fs->addItem(std::make_shared<CTestItem>(counters), bottom);
        fs->addItem(std::make_shared<CTestItem>(counters), "/top");
        EXPECT_EQ(fs->readDirectory(deepDir()), (std::vector<std::string>{".", "..", "leaf"}));
        listener.heard.clear();

        c.takeDown(fs);
        EXPECT_EQ(counters->destroyed, c.destroyed);
        EXPECT_EQ(listener.heard, c.heard);
        if (fs) {
            fs->removeListener(listener);
            fs.reset();
        }
        EXPECT_EQ(counters->destroyed, 2);
    }
}

}  // namespace
}  // namespace fuselib::test
