// Cases that each catch a fault planted by hand: a read-only file checked
// for the owner's write bit only, hex without the upper-case 0X form, and
// a removeListener that silences every listener.
#include "FuseAssert.h"
#include "fuselib/FuseFs.h"
#include "fuselib/FuseFsHandles.h"
#include "fuselib/Items.h"
#include "fuselib/ValueText.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fuselib::test {
namespace {

// Any write bit, the owner's, the group's or the others', makes a file
// writable to someone: a file that cannot be written refuses each.
TEST(ReadOnlyFiles, RefuseEveryWriteBit) {
    const struct {
        const char* kind;
        std::function<std::shared_ptr<IFuseFsItem>(mode_t)> make;
    } kinds[] = {
        {"fixed file", [](mode_t mode) { return makeFixedFile("x", mode); }},
        {"generated file",
         [](mode_t mode) { return makeGeneratedFile([] { return std::string("x"); }, mode); }},
    };
    const struct {
        mode_t mode;
        bool refused;
    } modes[] = {
        {0444, false}, {0400, false}, {0440, false}, {0555, false}, {0000, false},
        {0644, true},  {0446, true},  {0464, true},  {0200, true},  {0020, true},
        {0002, true},  {0666, true},  {0777, true},
    };
    for (const auto& kind : kinds) {
        for (const auto& m : modes) {
            SCOPED_TRACE(std::string(kind.kind) + " " + std::to_string(m.mode));
            const std::string error = failure([&] { kind.make(m.mode); });
            if (m.refused) {
                EXPECT_NE(error.find("must hold no write bit"), std::string::npos) << error;
            } else {
                EXPECT_EQ(error, "");
            }
        }
    }
}

// Hex takes 0x and 0X alike, or no prefix at all, with an optional '-'.
TEST(HexValues, TakeBothSpellingsOfThePrefix) {
    const struct {
        const char* text;
        std::int64_t value;  // when code is 0
        int code;
    } cases[] = {
        {"0x1f", 31, 0},           {"0X1F", 31, 0},     {"0X1f", 31, 0},      {"1F", 31, 0},
        {"-0X1F", -31, 0},         {" 0X1F\n", 31, 0},  {"0X0", 0, 0},        {"0X", 0, EINVAL},
        {"0x", 0, EINVAL},         {"0X-1", 0, EINVAL}, {"0X0X1", 0, EINVAL}, {"X1F", 0, EINVAL},
        {"0X80000000", 0, ERANGE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.code == 0) {
            EXPECT_EQ(parseValue<std::int32_t>(c.text, EFormat::hex), c.value);
        } else {
            EXPECT_FUSE_CODE(parseValue<std::int32_t>(c.text, EFormat::hex), c.code);
        }
    }
    EXPECT_EQ(parseValue<std::uint8_t>("0XFF", EFormat::hex), 255);
    EXPECT_FUSE_CODE(parseValue<std::uint8_t>("0X100", EFormat::hex), ERANGE);
    EXPECT_FUSE_CODE(parseValue<int>("0X1F"), EINVAL);  // decimal knows no prefix
}

class CCounting : public IFuseFsListener {
public:
    void treeChanged(const std::vector<std::string>& paths) noexcept override {
        heard += static_cast<int>(paths.size());
    }
    int heard = 0;
};

// Each listener leaves alone: whichever is removed, and however often, the
// other still hears every change.
TEST(Listeners, RemovingOneLeavesTheOthersListening) {
    for (const bool removeFirst : {true, false}) {
        SCOPED_TRACE(removeFirst ? "the first removed" : "the second removed");
        CFuseFs fs;
        CCounting first;
        CCounting second;
        CCounting stranger;
        fs.addListener(first);
        fs.addListener(second);
        CCounting& removed = removeFirst ? first : second;
        CCounting& kept = removeFirst ? second : first;
        fs.removeListener(removed);
        fs.removeListener(removed);
        fs.removeListener(stranger);
        fs.addItem(makeFixedFile("x"), "/a");
        fs.removeItem("/a");
        EXPECT_EQ(kept.heard, 2);
        EXPECT_EQ(removed.heard, 0);
        EXPECT_EQ(stranger.heard, 0);
    }
}

}  // namespace
}  // namespace fuselib::test
