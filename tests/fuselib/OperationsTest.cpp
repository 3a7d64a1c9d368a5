/*
 * Drives a CFuseFs holding scriptable items through its file operations and checks the result, the
 * error code and the log entries of each call. The fixture keeps pointers to two of the registered
 * items, so a test can choose how an item behaves before a call and read its counters or content
 * afterwards. A table of failures runs through outcome(), which turns any ending into comparable
 * text; the remaining tests call the file system directly. The codes are errno values: 2 is
 * ENOENT, 5 EIO, 13 EACCES and 22 EINVAL.
 */
#include "FuseAssert.h"
#include "LogCapture.h"
#include "OperationOutcome.h"
#include "TestItem.h"

#include "fuselib/FuseFs.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

using namespace fuselib;
using namespace fuselib::test;
using Names = std::vector<std::string>;

namespace {

// /d holds the item f and the directory sub; /d/both is an item and a
// directory at once.
class Operations : public ::testing::Test {
protected:
    void SetUp() override {
        item = std::make_shared<CTestItem>();
        both = std::make_shared<CTestItem>();
        fs.addItem(item, "/d/f");
        fs.addItem(std::make_shared<CTestItem>(), "/d/sub/x");
        // Registered as an item first; the next path then needs the same name as a directory,
        // which gives /d/both its two roles.
        fs.addItem(both, "/d/both");
        fs.addItem(std::make_shared<CTestItem>(), "/d/both/inner");
    }
    // Sets all four outcomes alike, so a table row needs only one fault, whichever of the item's
    // calls its operation ends up making.
    void failItemWith(EOutcome fault) {
        item->infoOutcome = item->readOutcome = item->writeOutcome = item->ioctlOutcome = fault;
    }
    // The tree's lock is free again: a following call returns.
    void expectUnlocked() { EXPECT_NO_THROW(fs.getAttributes("/")); }

    // Declared before fs, so it is constructed first and destroyed last and is in place for the
    // whole life of the file system.
    CLogCapture log;
    CFuseFs fs;
    std::shared_ptr<CTestItem> item;
    std::shared_ptr<CTestItem> both;
};

struct SFailureCase {
    EOp op;
    std::string path;
    EOutcome fault;
    std::string expected;
    // The exact list of error entries: an empty one demands that nothing was logged as an error,
    // not that logging is ignored.
    Names errors;
};

}  // namespace

TEST_F(Operations, FailuresLeaveByEachOperationsPolicy) {
    const EOutcome none = EOutcome::Return;
    const EOutcome fuseExc = EOutcome::FuseExc;
    const EOutcome runtime = EOutcome::RuntimeError;
    const EOutcome intExc = EOutcome::Int;
    // Rows with the fault none fail in the lookup and stay out of the error log. For ioctl the
    // lookup distinguishes two cases: a missing path gives code 2, a directory code 22.
    const SFailureCase cases[] = {
        // Missing directory part, missing item, a directory instead of an item.
        {EOp::Open, "/no/f", none, "code 2", {}},
        {EOp::Open, "/d/g", none, "code 2", {}},
        {EOp::Open, "/d/sub", none, "code 2", {}},
        {EOp::Release, "/no/f", none, "code 2", {}},
        {EOp::Release, "/d/sub", none, "code 2", {}},
        {EOp::Read, "/no/f", none, "code 2", {}},
        {EOp::Read, "/d/sub", none, "code 2", {}},
        {EOp::Write, "/d/g", none, "code 2", {}},
        {EOp::Write, "/d/sub", none, "code 2", {}},
        {EOp::Ioctl, "/no/f", none, "code 2", {}},
        {EOp::Ioctl, "/d/g", none, "code 2", {}},
        {EOp::Ioctl, "/d/sub", none, "code 22", {}},
        {EOp::Ioctl, "/", none, "code 22", {}},
        {EOp::ReadDirectory, "/d/f", none, "code 2", {}},
        {EOp::ReadDirectory, "/no", none, "code 2", {}},
        {EOp::GetAttributes, "/no/f", none, "code 2", {}},
        // The item raises a CFuseExc: its code passes, except through ioctl.
        {EOp::Read, "/d/f", fuseExc, "code 13", {}},
        {EOp::Write, "/d/f", fuseExc, "code 13", {}},
        {EOp::GetAttributes, "/d/f", fuseExc, "code 13", {}},
        {EOp::Ioctl, "/d/f", fuseExc, "code 22", {"fuselib::CFuseExc (code 13)"}},
        // The item raises another std::exception.
        {EOp::Read, "/d/f", runtime, "code 5",
         {"FUSE FS: unable to read from file [/d/f]. <- item failure"}},
        {EOp::Write, "/d/f", runtime, "code 5",
         {"FuseFs: Unable to write in file [/d/f]. <- item failure"}},
        {EOp::GetAttributes, "/d/f", runtime, "code 5",
         {"FuseFs: Unable to get attributes for file [/d/f]. <- item failure"}},
        {EOp::Ioctl, "/d/f", runtime, "code 22", {"item failure"}},
        // Open and release never call the item.
        {EOp::Open, "/d/f", runtime, "ok", {}},
        {EOp::Release, "/d/f", runtime, "ok", {}},
        // What is not a std::exception passes unchanged.
        {EOp::Read, "/d/f", intExc, "int 13", {}},
        {EOp::Write, "/d/f", intExc, "int 13", {}},
        {EOp::GetAttributes, "/d/f", intExc, "int 13", {}},
        {EOp::Ioctl, "/d/f", intExc, "int 13", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(name(c.op)) + " " + c.path);
        failItemWith(c.fault);
        log.clear();
        EXPECT_EQ(outcome(fs, c.op, c.path), c.expected);
        EXPECT_EQ(log.errors(), c.errors);
        // The fault is cleared before the probe, so a throw there points at the tree and not at
        // the item. Probing after every row catches a lock kept by an exception path right behind
        // the call that kept it.
        failItemWith(EOutcome::Return);
        expectUnlocked();
    }
}

TEST_F(Operations, ANameThatIsBothDirectoryAndItemReachesTheItemForData) {
    char buf[16] = {};
    // The item's content is the 7 bytes "content", so a 16-byte request comes back short with 7.
    EXPECT_EQ(fs.readFromFile("/d/both", buf, sizeof buf, 0), 7);
    EXPECT_EQ(both->counters->read, 1);
    // Unlike read, ioctl treats the name as a directory and refuses before the item is asked,
    // hence the zero counter below.
    EXPECT_FUSE_CODE(fs.ioctlFile("/d/both", 1, nullptr, 0, nullptr), 22);
    EXPECT_EQ(both->counters->tryIoctl, 0);
}

TEST_F(Operations, OpenAndReleaseOnlyCheckThatTheItemExists) {
    for (int flags : {0, 1, 2, 0100 | 01000 | 02000}) EXPECT_NO_THROW(fs.openFile("/d/f", flags));
    EXPECT_NO_THROW(fs.releaseFile("/d/f"));
    // The flags do not matter for a missing path either: the open fails and, as the last check
    // shows, leaves no /d/new behind.
    EXPECT_FUSE_CODE(fs.openFile("/d/new", 0100), 2);
    EXPECT_EQ(item->counters->getFileInfo + item->counters->read + item->counters->write, 0);
    EXPECT_FUSE_CODE(fs.readDirectory("/d/new"), 2);
}

TEST_F(Operations, ReadAndWritePassTheRequestThroughUnchanged) {
    char buf[4] = {};
    EXPECT_EQ(fs.readFromFile("/d/f", buf, 3, 2), 3);
    // Offset 2 in "content" starts at 'n', and three bytes from there are "nte".
    EXPECT_EQ(std::string(buf, 3), "nte");
    EXPECT_EQ(fs.writeInFile("/d/f", "XY", 2, 9), 2);
    // Writing at offset 9 into 7 bytes leaves a gap of two zero bytes: 7 + 2 + 2 = 11. The
    // explicit length is needed because a plain literal would end at the first zero.
    EXPECT_EQ(item->content, std::string("content\0\0XY", 11));
    EXPECT_EQ(fs.readFromFile("/d/f", buf, 4, 100), 0);
}

// A count passes if its value, read as a signed number, fits an int. With a 64-bit unsigned long,
// max - 2147483647 is 2^64 - 2^31 and comes out as -2147483648, while one less would be
// -2147483649 and is refused. The table relies on that width.
TEST_F(Operations, CountsMustFitAnInt) {
    const unsigned long max = ULONG_MAX;
    struct {
        unsigned long count;
        std::string expected;
    } const cases[] = {
        {0, "0"},
        {2147483647UL, "2147483647"},
        {2147483648UL, "code 5"},
        {max - 2147483648UL, "code 5"},
        {max - 2147483647UL, "-2147483648"},
        {max, "-1"},
    };
    for (const auto& c : cases) {
        for (bool reading : {true, false}) {
            SCOPED_TRACE(std::to_string(c.count) + (reading ? " read" : " write"));
            log.clear();
            item->readResult = c.count;
            item->writeResult = c.count;
            std::string result;
            try {
                char buf[1];
                // Only one byte is requested, yet 2147483647 must be passed on: the item's count
                // is not clamped to the size of the request.
                result = std::to_string(reading ? fs.readFromFile("/d/f", buf, 1, 0)
                                                : fs.writeInFile("/d/f", "x", 1, 0));
            } catch (CFuseExc& e) {
                result = "code " + std::to_string(e.GetErrorCode());
            }
            EXPECT_EQ(result, c.expected);
            if (c.expected == "code 5") {
                const std::string tmpl = reading ? "FUSE FS: unable to read from file [/d/f]."
                                                 : "FuseFs: Unable to write in file [/d/f].";
                EXPECT_EQ(log.errors(),
                          (Names{tmpl + " <- Unable to cast value from [m] to [i]."}));
            } else {
                EXPECT_TRUE(log.errors().empty());
            }
        }
    }
}

TEST_F(Operations, IoctlLogsEveryRequestAndLetsTheItemDecide) {
    int data = 0;
    // The third argument is no valid address, so the call must not dereference it. Only the
    // command and the last pointer are seen to reach the item.
    EXPECT_EQ(fs.ioctlFile("/d/f", 5, reinterpret_cast<void*>(0x1), 0xffffffffu, &data), 0);
    EXPECT_EQ(item->lastIoctlCmd, 5);
    EXPECT_EQ(item->lastIoctlData, &data);

    EXPECT_EQ(fs.ioctlFile("/d/f", INT_MIN, nullptr, 0, nullptr), 0);
    EXPECT_EQ(item->lastIoctlData, nullptr);

    item->ioctlAccepts = false;
    EXPECT_FUSE_CODE(fs.ioctlFile("/d/f", 6, nullptr, 0, nullptr), 22);
    EXPECT_FUSE_CODE(fs.ioctlFile("/nope", 7, nullptr, 0, nullptr), 2);
    EXPECT_FUSE_CODE(fs.ioctlFile("/d", 8, nullptr, 0, nullptr), 22);
    // Five calls give five lines in call order, including the refused command, the missing path
    // and the directory, so the request is logged whatever its result. The command is printed as a
    // signed int.
    EXPECT_EQ(log.infos(), (Names{"IOCTL [/d/f] [5].", "IOCTL [/d/f] [-2147483648].",
                                  "IOCTL [/d/f] [6].", "IOCTL [/nope] [7].", "IOCTL [/d] [8]."}));
    EXPECT_TRUE(log.errors().empty());

    for (const auto& entry : log.entries()) EXPECT_EQ(entry.section, "fuse");
}

TEST_F(Operations, AnItemWithoutIoctlRefusesWithoutAnErrorEntry) {
    fs.addItem(std::make_shared<CPlainItem>(), "/plain");
    EXPECT_FUSE_CODE(fs.ioctlFile("/plain", 1, nullptr, 0, nullptr), 22);
    EXPECT_TRUE(log.errors().empty());
}

TEST_F(Operations, LinksAndExtendedAttributesHaveFixedAnswers) {
    char buf[8];
    // The fill pattern lets the last check prove that none of these calls wrote to the buffer.
    std::memset(buf, 'q', sizeof buf);
    EXPECT_FUSE_CODE(fs.readLink("/d/f", buf, sizeof buf), 2);
    EXPECT_FUSE_CODE(fs.readLink("/nope", buf, sizeof buf), 2);
    EXPECT_EQ(fs.getXAttr("/nope", "user.x", buf, sizeof buf), 0);
    EXPECT_EQ(fs.listXAttr("/nope", buf, sizeof buf), 0);
    EXPECT_EQ(fs.getXAttr("/d/f", "user.x", buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf, sizeof buf), "qqqqqqqq");
}

TEST_F(Operations, MessagesNameThePathExactlyAsReceived) {
    item->readOutcome = EOutcome::RuntimeError;
    // The doubled and trailing slashes still lead to the item, since its own failure is what gets
    // logged, but the message keeps the path as it was given.
    EXPECT_FUSE_CODE(fs.readFromFile("/d//f/", nullptr, 0, 0), 5);
    EXPECT_EQ(log.errors(), (Names{"FUSE FS: unable to read from file [/d//f/]. <- item failure"}));
}
