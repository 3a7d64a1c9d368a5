/*
 * Checks how a record of optional attributes becomes a struct stat, and how decimal permission
 * digits become mode bits. The table tests give each case a fresh record, let the case fill it,
 * and pass it to toStat with one shared set of defaults. A field left unset must come from those
 * defaults or from the file type, and a value that stat cannot hold must throw.
 */
#include "fusemount/FuseStat.h"

#include "baselib/exc.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace fuselib::test {
namespace {

// The uid and gid differ, so swapping them would show, and the 5 nanoseconds show whether the
// fraction of the time survives.
SStatDefaults defaults() {
    SStatDefaults d;
    d.uid = 1000;
    d.gid = 100;
    d.time = {1700000000, 5};
    return d;
}

// The decimal digits are reread as octal: decimal 755 becomes 0755, which is 493.
TEST(PermissionBits, ReadsTheDigitsAsChmodWritesThem) {
    const struct {
        std::uint32_t digits;
        std::uint32_t bits;
    } cases[] = {{0, 0}, {755, 0755}, {644, 0644}, {7, 07}, {4755, 04755}, {7777, 07777}};
    for (const auto& c : cases) EXPECT_EQ(permissionBits(c.digits), c.bits) << c.digits;
}

TEST(PermissionBits, RefusesWhatAreNotPermissionDigits) {
    // 8, 758, 999 and 7778 hold a digit above 7, and 10000 has a fifth digit. An octal literal
    // passed by mistake arrives as decimal 493, whose 9 gives it away.
    for (std::uint32_t digits : {8u, 758u, 999u, 7778u, 10000u, 0755u /* 493 */}) {
        EXPECT_THROW(permissionBits(digits), exc::CRuntimeExc) << digits;
    }
}

struct SStatCase {
    const char* name;
    std::function<void(SFuseAttributes&)> fill;
    std::function<void(const struct stat&)> check;
};

TEST(ToStat, ShowsEachFieldOrItsDefault) {
    // Type 1 alone yields a directory here; unset, 0 and 7 all yield a regular file.
    const SStatCase cases[] = {
        {"empty record: a 644 file of the process, dated at the mount", [](SFuseAttributes&) {},
         [](const struct stat& st) {
             EXPECT_EQ(st.st_mode, S_IFREG | 0644u);
             EXPECT_EQ(st.st_size, 0);
             EXPECT_EQ(st.st_nlink, 1u);
             EXPECT_EQ(st.st_uid, 1000u);
             EXPECT_EQ(st.st_gid, 100u);
             EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
             EXPECT_EQ(st.st_ctim.tv_nsec, 5);
         }},
        {"the tree's directory record",
         [](SFuseAttributes& r) {
             r.type.set(1);
             r.mode.set(755);
             r.linkCount.set(2);
         },
         [](const struct stat& st) {
             EXPECT_EQ(st.st_mode, S_IFDIR | 0755u);
             EXPECT_EQ(st.st_nlink, 2u);
         }},
        {"a directory without mode or link count", [](SFuseAttributes& r) { r.type.set(1); },
         [](const struct stat& st) {
             // The type picks these defaults: an unset mode gives 0755 and two links here, against
             // 0644 and one link for a file.
             EXPECT_EQ(st.st_mode, S_IFDIR | 0755u);
             EXPECT_EQ(st.st_nlink, 2u);
         }},
        {"any other type is a file", [](SFuseAttributes& r) { r.type.set(7); },
         [](const struct stat& st) { EXPECT_TRUE(S_ISREG(st.st_mode)); }},
        {"type 0 is a file", [](SFuseAttributes& r) { r.type.set(0); },
         [](const struct stat& st) { EXPECT_TRUE(S_ISREG(st.st_mode)); }},
        {"every field set",
         [](SFuseAttributes& r) {
             r.mode.set(4750);
             r.value1.set(1025);
             r.value2.set(42);
             r.value3.set(43);
             r.linkCount.set(3);
             r.time1 = datetime::CDateTime::fromTimespec({10, 1});
             r.time2 = datetime::CDateTime::fromTimespec({20, 2});
             r.time3 = datetime::CDateTime::fromTimespec({30, 3});
         },
         [](const struct stat& st) {
             EXPECT_EQ(st.st_mode, S_IFREG | 04750u);
             EXPECT_EQ(st.st_size, 1025);
             // Blocks count 512 bytes and round up: 1025 bytes fill two and start a third.
             EXPECT_EQ(st.st_blocks, 3);
             EXPECT_EQ(st.st_uid, 42u);
             EXPECT_EQ(st.st_gid, 43u);
             EXPECT_EQ(st.st_nlink, 3u);
             EXPECT_EQ(st.st_atim.tv_sec, 10);
             EXPECT_EQ(st.st_mtim.tv_sec, 20);
             EXPECT_EQ(st.st_ctim.tv_sec, 30);
             EXPECT_EQ(st.st_ctim.tv_nsec, 3);
         }},
    };
    for (const SStatCase& c : cases) {
        SCOPED_TRACE(c.name);
        SFuseAttributes record;
        c.fill(record);
        c.check(toStat(record, defaults()));
    }
}

// Narrowing would hide these values: 1 << 40 cut to 32 bits is gid 0, which is root, and ~0 as a
// signed size is -1.
TEST(ToStat, RefusesValuesStatCannotShow) {
    const struct {
        const char* name;
        std::function<void(SFuseAttributes&)> fill;
        const char* message;
    } cases[] = {
        {"digit above 7", [](SFuseAttributes& r) { r.mode.set(758); }, "758"},
        {"above 7777", [](SFuseAttributes& r) { r.mode.set(17777); }, "17777"},
        {"size beyond off_t", [](SFuseAttributes& r) { r.value1.set(~0ull); }, "size"},
        {"uid -1", [](SFuseAttributes& r) { r.value2.set(0xffffffffu); }, "uid"},
        {"gid beyond 32 bits", [](SFuseAttributes& r) { r.value3.set(1ull << 40); }, "gid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SFuseAttributes record;
        c.fill(record);
        try {
            toStat(record, defaults());
            ADD_FAILURE() << "no exception";
        } catch (exc::CRuntimeExc& e) {
            // The text must name the offending value or field, so a case refused for another
            // reason still fails.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(HasKnownSize, IsTheSizeField) {
    SFuseAttributes record;
    EXPECT_FALSE(hasKnownSize(record));
    // A size set to 0 counts as known, although toStat shows 0 for an unset size too.
    record.value1.set(0);
    EXPECT_TRUE(hasKnownSize(record));
}

}  // namespace
}  // namespace fuselib::test
