#include "fuselib/FuseFs.h"
#include "TestItem.h"

#include <gtest/gtest.h>

using namespace fuselib;

TEST(Record, DefaultsAreUnsetWithTheirDefaultValues) {
    const SFuseAttributes record;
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
