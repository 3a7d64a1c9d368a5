/*
 * Checks the attributes an item reports about itself: the values of a fresh record, what copying
 * and partial assignment carry over, and which permission bits a CFileRecord takes. The permission
 * cases run one table through several ways of making a record and expect the same message from
 * each. One test stands apart and sends ioctl commands to an item that handles none. Nothing is
 * mounted here; the tests work on the objects directly.
 */
#include "TestItem.h"
#include "baselib/exc.h"
#include "fuselib/FileRecord.h"
#include "fuselib/FuseFs.h"
#include "fuselib/Items.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace fuselib;

TEST(Record, DefaultsAreUnsetWithTheirDefaultValues) {
    const SFuseAttributes record;
    // Unlike the other optionals, type holds 4 while its flag still says unset, so a reader must
    // look at the flag to tell this from a 4 that was set.
    EXPECT_EQ(record.type, (SOptional<std::uint32_t>{4, false}));
    for (const auto* field : {&record.mode, &record.linkCount, &record.value4}) {
        EXPECT_EQ(*field, SOptional<std::uint32_t>{});
    }
    for (const auto* field : {&record.value1, &record.value2, &record.value3}) {
        EXPECT_EQ(*field, SOptional<std::uint64_t>{});
    }
    EXPECT_TRUE(record.path.empty());
    EXPECT_FALSE(record.flag);
    EXPECT_TRUE(record.xattrs.empty());
    for (const auto* time : {&record.time1, &record.time2, &record.time3}) {
        EXPECT_EQ(*time, datetime::CDateTime(true));
        EXPECT_TRUE(time->isNull());
    }
    EXPECT_EQ(record.extra, 0u);
}

TEST(Record, CopiesAreDeepAndKeepExtra) {
    SFuseAttributes original;
    original.path = "/a/f";
    original.xattrs = {{"user.one", {'1'}}, {"user.empty", {}}};
    original.extra = 0xfeedULL;

    const SFuseAttributes copy = original;
    // Written through the element, not by assigning a new list: a copy that shared the value's
    // storage would show the 'X' below.
    original.xattrs[0].value[0] = 'X';
    original.path = "/moved";

    ASSERT_EQ(copy.xattrs.size(), 2u);
    EXPECT_EQ(copy.xattrs[0].name, "user.one");
    EXPECT_EQ(copy.xattrs[0].value, std::vector<char>{'1'});
    EXPECT_EQ(copy.xattrs[1].name, "user.empty");
    EXPECT_TRUE(copy.xattrs[1].value.empty());
    EXPECT_EQ(copy.path, "/a/f");
    EXPECT_EQ(copy.extra, 0xfeedULL);
}

TEST(Record, AssigningTheFileInfoPartLeavesExtra) {
    SFuseAttributes record;
    record.extra = 7;
    SFuseFileInfo info;
    info.mode.set(644);
    // The cast picks the base class's assignment, so only the SFuseFileInfo part is overwritten;
    // extra belongs to the derived record and keeps its 7.
    static_cast<SFuseFileInfo&>(record) = info;
    EXPECT_EQ(record.mode, (SOptional<std::uint32_t>{644, true}));
    EXPECT_EQ(record.extra, 7u);
}

TEST(Record, AnItemWithoutIoctlRefusesEveryCommand) {
    test::CPlainItem item;
    int data = 42;
    EXPECT_FALSE(item.tryIoctl(0, nullptr));
    EXPECT_FALSE(item.tryIoctl(-1, &data));
    EXPECT_EQ(data, 42);
}

// Set-user-ID, set-group-ID and sticky bits are refused where a record is
// made, with the octal form and, for a mode written in decimal, the slip.
TEST(Record, PermissionsRefuseSpecialBitsAndNameTheDecimalSlip) {
    const std::string special =
        " hold set-user-ID, set-group-ID or sticky bits, which these files cannot use";
    // Decimal 644 is 512 + 128 + 4, octal 01204, whose leading 1 is the sticky bit. The message
    // adds the hint only for such numbers; 04755 is plainly octal already and gets the plain
    // refusal.
    const struct {
        mode_t bits;
        std::string message;  // "" for permissions a record takes
    } cases[] = {
        {644, "The permissions 01204" + special +
                  "; 644 written without its leading 0 is 01204: write 0644."},
        {664, "The permissions 01230" + special +
                  "; 664 written without its leading 0 is 01230: write 0664."},
        {666, "The permissions 01232" + special +
                  "; 666 written without its leading 0 is 01232: write 0666."},
        {640, "The permissions 01200" + special +
                  "; 640 written without its leading 0 is 01200: write 0640."},
        {600, "The permissions 01130" + special +
                  "; 600 written without its leading 0 is 01130: write 0600."},
        {755, "The permissions 01363" + special +
                  "; 755 written without its leading 0 is 01363: write 0755."},
        {04755, "The permissions 04755" + special + "."},
        {02755, "The permissions 02755" + special + "."},
        {01777, "The permissions 01777" + special + "."},
        {0644, ""},
        {0755, ""},
        {0400, ""},
        {0777, ""},
        {0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("bits " + std::to_string(c.bits));
        // Serves both outcomes: a call that returns must belong to a case with an empty message,
        // and one that throws must carry exactly the listed text. An exception of another type
        // leaves the lambda and fails the test.
        const auto expectMessage = [&](const std::function<void()>& make) {
            try {
                make();
                EXPECT_EQ(c.message, "");
            } catch (const exc::CRuntimeExc& e) {
                EXPECT_EQ(e.what(), c.message);
            }
        };
        expectMessage([&] { CFileRecord record(c.bits); });
        expectMessage([&] { CFileRecord().permissions(c.bits); });
        // The ready-made files take their permissions through a record.
        expectMessage([&] { makeBufferFile(16, "", c.bits); });
        // The record's own field keeps every mode chmod knows.
        EXPECT_EQ(permissionBits(permissionDigits(c.bits)), c.bits);
    }
}
