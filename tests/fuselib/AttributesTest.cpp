#include "FuseAssert.h"
#include "LogCapture.h"
#include "TestItem.h"

#include "fuselib/FuseFs.h"

#include <gtest/gtest.h>

using namespace fuselib;
using fuselib::test::CTestItem;
using Names = std::vector<std::string>;

namespace {

SFuseAttributes directoryRecord() {
    SFuseAttributes record;
    record.type.set(1);
    record.mode.set(755);
    record.linkCount.set(2);
    return record;
}

void expectSameRecord(const SFuseAttributes& actual, const SFuseAttributes& expected) {
    EXPECT_EQ(actual.type, expected.type);
    EXPECT_EQ(actual.mode, expected.mode);
    EXPECT_EQ(actual.value1, expected.value1);
    EXPECT_EQ(actual.path, expected.path);
    EXPECT_EQ(actual.flag, expected.flag);
    EXPECT_EQ(actual.value2, expected.value2);
    EXPECT_EQ(actual.value3, expected.value3);
    EXPECT_EQ(actual.linkCount, expected.linkCount);
    EXPECT_EQ(actual.value4, expected.value4);
    EXPECT_EQ(actual.time1, expected.time1);
    EXPECT_EQ(actual.time2, expected.time2);
    EXPECT_EQ(actual.time3, expected.time3);
    ASSERT_EQ(actual.xattrs.size(), expected.xattrs.size());
    for (std::size_t i = 0; i < actual.xattrs.size(); ++i) {
        EXPECT_EQ(actual.xattrs[i].name, expected.xattrs[i].name);
        EXPECT_EQ(actual.xattrs[i].value, expected.xattrs[i].value);
    }
    EXPECT_EQ(actual.extra, expected.extra);
}

class Attributes : public ::testing::Test {
protected:
    void SetUp() override {
        item = std::make_shared<CTestItem>();
        item->info.path = "/its/own/path";
        item->info.mode.set(644);
        item->info.value1.set(7);
        item->info.time2 = datetime::CDateTime::now();
        item->info.xattrs = {{"user.a", {'x'}}};
        item->info.extra = 99;
        fs.addItem(item, "/a/f");
    }

    test::CLogCapture log;
    CFuseFs fs;
    std::shared_ptr<CTestItem> item;
};

}  // namespace

TEST_F(Attributes, DirectoriesShareOneFixedRecord) {
    CFuseFs empty;
    expectSameRecord(empty.getAttributes("/"), directoryRecord());
    expectSameRecord(fs.getAttributes("/"), directoryRecord());
    expectSameRecord(fs.getAttributes("/a"), directoryRecord());
    EXPECT_EQ(fs.getAttributes("/a").mode.value, 755u);
}

TEST_F(Attributes, AnItemAnswersWithACopyOfItsRecord) {
    const SFuseAttributes answer = fs.getAttributes("/a/f");
    expectSameRecord(answer, item->info);
    item->info.xattrs[0].value[0] = 'y';
    EXPECT_EQ(answer.xattrs[0].value[0], 'x');
}

TEST_F(Attributes, ADirectoryWinsOverAnItemOfTheSameName) {
    fs.addItem(std::make_shared<CTestItem>(), "/a");
    const int calls = item->counters->getFileInfo;
    expectSameRecord(fs.getAttributes("/a"), directoryRecord());
    EXPECT_EQ(item->counters->getFileInfo, calls);
}

TEST_F(Attributes, FailuresByKind) {
    EXPECT_FUSE_CODE(fs.getAttributes("/nope"), 2);
    EXPECT_FUSE_CODE(fs.getAttributes("/nope/f"), 2);
    EXPECT_FUSE_CODE(fs.getAttributes(""), 2);
    EXPECT_TRUE(log.errors().empty());

    item->infoOutcome = test::EOutcome::FuseExc;
    EXPECT_FUSE_CODE(fs.getAttributes("/a/f"), 13);
    EXPECT_TRUE(log.errors().empty());

    item->infoOutcome = test::EOutcome::RuntimeError;
    EXPECT_FUSE_CODE(fs.getAttributes("/a/f"), 5);
    EXPECT_EQ(log.errors(),
              (Names{"FuseFs: Unable to get attributes for file [/a/f]. <- item failure"}));
}

TEST(Listing, ShowsSubdirectoriesThenItemsEachInByteOrder) {
    CFuseFs fs;
    EXPECT_EQ(fs.readDirectory("/"), (Names{".", ".."}));
    for (const char* path : {"/b", "/a", "/c/x"}) fs.addItem(std::make_shared<CTestItem>(), path);
    EXPECT_EQ(fs.readDirectory("/"), (Names{".", "..", "c", "a", "b"}));
    EXPECT_EQ(fs.readDirectory(""), fs.readDirectory("/"));
    EXPECT_EQ(fs.readDirectory("/c"), (Names{".", "..", "x"}));
    EXPECT_FUSE_CODE(fs.readDirectory("/a"), 2);
    EXPECT_FUSE_CODE(fs.readDirectory("/nope"), 2);

    fs.addItem(std::make_shared<CTestItem>(), "/d/x");
    fs.addItem(std::make_shared<CTestItem>(), "/d/x/y");
    EXPECT_EQ(fs.readDirectory("/d"), (Names{".", "..", "x", "x"}));
}
