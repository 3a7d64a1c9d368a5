// What the tree does with awkward input: names that a kernel would refuse or
// treat specially, paths with doubled and trailing slashes, every kind of
// control command, extended-attribute buffers of every size and unusual
// error codes from items. The mount's side of the same input is in
// MountBadInputTest.cpp.
#include "FuseAssert.h"
#include "LogCapture.h"
#include "TestItem.h"

#include "fuselib/FuseFs.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace fuselib;
using fuselib::test::CLogCapture;
using fuselib::test::CTestItem;
using fuselib::test::EOutcome;

namespace {

std::string addOutcome(CFuseFs& fs, const std::string& path) {
    try {
        fs.addItem(std::make_shared<CTestItem>(), path);
        return "ok";
    } catch (exc::CRegenExc& e) {
        return e.what();
    }
}

std::vector<std::string> list(CFuseFs& fs, const std::string& path) {
    try {
        return fs.readDirectory(path);
    } catch (CFuseExc& e) {
        return {"code " + std::to_string(e.GetErrorCode())};
    }
}

std::string kindAt(CFuseFs& fs, const std::string& path) {
    try {
        return fs.getAttributes(path).type.value == 1 ? "dir" : "item";
    } catch (CFuseExc& e) {
        return "code " + std::to_string(e.GetErrorCode());
    }
}

using names_t = std::vector<std::string>;

struct SNameCase {
    std::string path;
    std::string added;    // "ok" or the regenerated message
    std::string listed;   // the directory that then holds the name
    names_t listing;      // its listing
    std::string lookup;   // another spelling that reaches the item
};

const std::string N255(255, 'x');
const std::string N256(256, 'y');
const std::string N1025(1025, 'z');

}  // namespace

// The tree keeps any name that is not empty; it is the mount that decides
// what a kernel may see.
TEST(BadInputTree, RegistrationNames) {
    const std::vector<SNameCase> cases = {
        {"", "Failed to add FUSE FS item []. <- Empty item name.", "/", {".", ".."}, ""},
        {"/", "Failed to add FUSE FS item [/]. <- Empty item name.", "/", {".", ".."}, ""},
        {"//", "Failed to add FUSE FS item [//]. <- Empty item name.", "/", {".", ".."}, ""},
        {"/d/.", "ok", "/d", {".", "..", "."}, "//d/./"},
        {"/d/..", "ok", "/d", {".", "..", ".."}, "/d//.."},
        {"/d/" + N255, "ok", "/d", {".", "..", N255}, "/d//" + N255},
        {"/d/" + N256, "ok", "/d", {".", "..", N256}, "d/" + N256},
        {"/d/" + N1025, "ok", "/d", {".", "..", N1025}, "/d/" + N1025 + "/"},
        {"/d/\xc3\xa9", "ok", "/d", {".", "..", "\xc3\xa9"}, "/d/\xc3\xa9//"},
        {"/d/\xff\xfe", "ok", "/d", {".", "..", "\xff\xfe"}, "///d/\xff\xfe"},
        // A trailing slash is ignored: "/d/" registers an item named d.
        {"/d/", "ok", "/", {".", "..", "d"}, "/d"},
        {"/d//f", "ok", "/d", {".", "..", "f"}, "/d/f"},
        {"d/f", "ok", "/d", {".", "..", "f"}, "/d/f"},
        {"///d///f///", "ok", "/d", {".", "..", "f"}, "/d/f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("path [" + c.path + "]");
        CFuseFs fs;
        EXPECT_EQ(addOutcome(fs, c.path), c.added);
        EXPECT_EQ(list(fs, c.listed), c.listing);
        if (!c.lookup.empty()) {
            EXPECT_EQ(kindAt(fs, c.lookup), "item") << c.lookup;
        }
    }
}

// Names above 127 sort as unsigned bytes, after every ASCII name.
TEST(BadInputTree, HighBytesSortAfterAscii) {
    CFuseFs fs;
    for (const std::string name : {"\xff\xfe", "z", "\xc3\xa9", "A", "\x7f"})
        fs.addItem(std::make_shared<CTestItem>(), "/" + name);
    EXPECT_EQ(list(fs, "/"), (names_t{".", "..", "A", "z", "\x7f", "\xc3\xa9", "\xff\xfe"}));
}

struct SSpelling {
    std::string path;
    std::string attributes;
    std::string listing;  // "list N" or the code
    std::string open;
};

// One tree, /d/f and /d/e/g, asked with every spelling.
TEST(BadInputTree, DoubledAndTrailingSlashes) {
    CFuseFs fs;
    fs.addItem(std::make_shared<CTestItem>(), "/d/f");
    fs.addItem(std::make_shared<CTestItem>(), "/d/e/g");
    const std::vector<SSpelling> cases = {
        {"/", "dir", "list 3", "code 2"},
        // Only the exact "/" is the root's record; the kernel never sends
        // the others.
        {"", "code 2", "list 3", "code 2"},
        {"//", "code 2", "list 3", "code 2"},
        {"/d", "dir", "list 4", "code 2"},
        {"/d/", "dir", "list 4", "code 2"},
        {"//d", "dir", "list 4", "code 2"},
        {"/d//", "dir", "list 4", "code 2"},
        {"/d/f", "item", "code 2", "ok"},
        {"/d/f/", "item", "code 2", "ok"},
        {"/d//f", "item", "code 2", "ok"},
        {"//d//f//", "item", "code 2", "ok"},
        {"d/f", "item", "code 2", "ok"},
        {"/d/e//g", "item", "code 2", "ok"},
        {"/d/./f", "code 2", "code 2", "code 2"},
        {"/d/../d/f", "code 2", "code 2", "code 2"},
        {"/d/f/x", "code 2", "code 2", "code 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("path [" + c.path + "]");
        EXPECT_EQ(kindAt(fs, c.path), c.attributes);
        const auto names = list(fs, c.path);
        EXPECT_EQ(names.size() == 1 ? names[0] : "list " + std::to_string(names.size()), c.listing);
        std::string opened = "ok";
        try {
            fs.openFile(c.path, 0);
        } catch (CFuseExc& e) {
            opened = "code " + std::to_string(e.GetErrorCode());
        }
        EXPECT_EQ(opened, c.open);
    }
}

// Every command reaches the item as the int it is, and is logged in decimal.
TEST(BadInputTree, ControlCommandsPassUnchanged) {
    struct SCmd {
        const char* what;
        unsigned long cmd;
    };
    const std::vector<SCmd> cmds = {
        {"_IO", _IO('T', 1)},
        {"_IOR 4 bytes", _IOR('T', 2, std::uint32_t)},
        {"_IOW 4 bytes", _IOW('T', 3, std::uint32_t)},
        {"_IOR 8 bytes", _IOR('T', 4, std::uint64_t)},
        {"_IOW 8 bytes", _IOW('T', 5, std::uint64_t)},
        {"_IOWR 8 bytes", _IOWR('T', 6, std::uint64_t)},
        {"unknown", 0x12345678UL},
        {"32-bit compat of an 8-byte read", _IOR('f', 1, std::uint32_t)},
        {"top bit only", 0x80000000UL},
    };
    for (const auto& c : cmds) {
        SCOPED_TRACE(c.what);
        CFuseFs fs;
        auto item = std::make_shared<CTestItem>();
        fs.addItem(item, "/dev");
        CLogCapture log;
        char data[8] = {};
        const int cmd = static_cast<int>(static_cast<std::uint32_t>(c.cmd));
        EXPECT_EQ(fs.ioctlFile("/dev", cmd, nullptr, 0, data), 0);
        EXPECT_EQ(item->lastIoctlCmd, cmd);
        EXPECT_EQ(item->lastIoctlData, data);
        EXPECT_EQ(log.infos(), std::vector<std::string>{"IOCTL [/dev] [" + std::to_string(cmd) + "]."});
    }
}

// The tree serves no extended attributes: whatever the size, the answer is 0
// and the buffer stays as it was.
TEST(BadInputTree, ExtendedAttributeBuffers) {
    CFuseFs fs;
    auto item = std::make_shared<CTestItem>();
    item->info.xattrs.push_back({"user.a", {'1', '2', '3'}});
    item->info.xattrs.push_back({"user.empty", {}});
    fs.addItem(item, "/f");
    for (const unsigned long size : {0UL, 2UL, 3UL, 65536UL}) {
        for (const char* name : {"user.a", "user.empty", "user.missing", ""}) {
            SCOPED_TRACE(std::to_string(size) + " " + name);
            std::vector<char> buf(size + 1, '#');
            EXPECT_EQ(fs.getXAttr("/f", name, size ? buf.data() : nullptr, size), 0);
            EXPECT_EQ(fs.listXAttr("/f", size ? buf.data() : nullptr, size), 0);
            EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(size + 1, '#'));
        }
    }
    EXPECT_EQ(fs.getXAttr("/missing", nullptr, nullptr, 0), 0);
}

// An item's own code passes unchanged, whatever it is; control requests
// never show it.
TEST(BadInputTree, UnusualItemCodes) {
    CLogCapture log;
    for (const int code : {5, 0, -3, 5000}) {
        SCOPED_TRACE(code);
        CFuseFs fs;
        auto item = std::make_shared<CTestItem>();
        item->failCode = code;
        item->readOutcome = item->writeOutcome = item->infoOutcome = item->ioctlOutcome = EOutcome::FuseExc;
        fs.addItem(item, "/f");
        char buf[4];
        EXPECT_FUSE_CODE(fs.readFromFile("/f", buf, sizeof buf, 0), code);
        EXPECT_FUSE_CODE(fs.writeInFile("/f", buf, sizeof buf, 0), code);
        EXPECT_FUSE_CODE(fs.getAttributes("/f"), code);
        EXPECT_FUSE_CODE(fs.ioctlFile("/f", 1, nullptr, 0, nullptr), 22);
    }
}
