// Announced changes: CFuseFs::announceChange and the signals the tree
// connects to every path it registers an item under.
#include "TestItem.h"

#include "fuselib/ChangeSignal.h"
#include "fuselib/FuseFs.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

using namespace fuselib;
using fuselib::test::CTestItem;

namespace {

struct SHeard {
    std::vector<std::string> paths;
    bool insideItemCall;
    bool operator==(const SHeard& other) const {
        return paths == other.paths && insideItemCall == other.insideItemCall;
    }
};

std::ostream& operator<<(std::ostream& out, const SHeard& heard) {
    for (const std::string& path : heard.paths) out << path << " ";
    return out << (heard.insideItemCall ? "inside" : "outside");
}

class CAnnouncements : public IFuseFsListener {
public:
    void treeChanged(const std::vector<std::string>&) noexcept override {}
    void itemsChanged(const std::vector<std::string>& paths, bool inside) noexcept override {
        heard.push_back({paths, inside});
    }
    std::vector<SHeard> take() { return std::exchange(heard, {}); }
    std::vector<SHeard> heard;
};

// An item with a signal of its own; its read runs onRead first, inside the
// tree's call.
class CAnnouncedItem : public CTestItem, public IFuseFsAnnounced {
public:
    CChangeSignal* changeSignal() noexcept override { return &signal; }
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        if (onRead) onRead();
        return CTestItem::read(buf, size, offset);
    }
    CChangeSignal signal;
    std::function<void()> onRead;
};

void readOnce(IFuseFs& fs, const std::string& path) {
    char buf[8];
    fs.readFromFile(path, buf, sizeof buf, 0);
}

}  // namespace

TEST(AnnounceChange, ReachesListenersWithTheCanonicalPath) {
    CFuseFs fs;
    CAnnouncements listener;
    fs.announceChange("/unheard");  // nobody listens yet
    fs.addListener(listener);
    fs.announceChange("a//b/");
    fs.announceChange("/missing");  // passed on all the same
    EXPECT_EQ(listener.take(), (std::vector<SHeard>{{{"/a/b"}, false}, {{"/missing"}, false}}));

    // Inside an item call of this tree the thread holds its lock; inside one
    // of another tree it does not hold this one's.
    CFuseFs other;
    auto item = std::make_shared<CAnnouncedItem>();
    item->onRead = [&] {
        fs.announceChange("/f");
        item->signal.fire();
    };
    fs.addItem(item, "/f");
    readOnce(fs, "/f");
    EXPECT_EQ(listener.take(), (std::vector<SHeard>{{{"/f"}, true}, {{"/f"}, true}}));
    other.addItem(item, "/g");
    readOnce(other, "/g");
    EXPECT_EQ(listener.take(), (std::vector<SHeard>{{{"/f"}, false}, {{"/f"}, false}}));

    fs.removeListener(listener);
    fs.announceChange("/f");
    EXPECT_TRUE(listener.take().empty());
}

TEST(ChangeSignal, FiresAtEveryRegisteredPathUntilItLeaves) {
    CAnnouncements listener;
    auto item = std::make_shared<CAnnouncedItem>();
    auto plain = std::make_shared<CTestItem>();
    using Heard = std::vector<SHeard>;
    {
        CFuseFs fs;
        fs.addListener(listener);
        const struct {
            const char* step;
            std::function<void()> change;
            Heard expected;
        } steps[] = {
            {"two paths",
             [&] {
                 fs.addItem(item, "a");
                 fs.addItem(item, "/d//b");
             },
             {{{"/a"}, false}, {{"/d/b"}, false}}},
            {"registered again",
             [&] { fs.addItem(item, "/a"); },
             {{{"/a"}, false}, {{"/d/b"}, false}}},
            {"replaced", [&] { fs.addItem(plain, "/a"); }, {{{"/d/b"}, false}}},
            {"directory removed", [&] { fs.removeDirectory("/d"); }, {}},
            {"added, removed",
             [&] {
                 fs.addItem(item, "/c");
                 fs.removeItem("/c");
             },
             {}},
            {"new tree",
             [&] {
                 fs.setItems({{"/s", item}, {"/t", plain}});
             },
             {{{"/s"}, false}}},
            {"empty tree", [&] { fs.setItems({}); }, {}},
            {"kept by the tree's end", [&] { fs.addItem(item, "/e"); }, {{{"/e"}, false}}},
        };
        for (const auto& step : steps) {
            step.change();
            listener.take();  // registration changes are treeChanged's business
            item->signal.fire();
            EXPECT_EQ(listener.take(), step.expected) << step.step;
        }
    }
    item->signal.fire();  // the tree is gone: nothing may reach it
    EXPECT_TRUE(listener.take().empty());
}
