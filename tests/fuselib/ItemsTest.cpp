// The record builder and the ready-made files, called as the tree calls them.
#include "FuseAssert.h"

#include "baselib/exc.h"
#include "fuselib/FileRecord.h"
#include "fuselib/Items.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/limits.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

using namespace fuselib;

namespace {

// Reads from offset to the end in blocks of block bytes.
std::string readFrom(IFuseFsItem& item, unsigned long block, unsigned long offset = 0) {
    std::string text;
    std::vector<char> buf(block);
    // The next position is the start plus what has been collected, so a short read just leads to
    // another one. The loop ends at a read of 0 bytes, which is how the end shows.
    for (unsigned long n; (n = item.read(buf.data(), block, offset + text.size())) > 0;) {
        text.append(buf.data(), n);
    }
    return text;
}

// One call to write, with no retry for the rest, so the returned count is what that single call
// accepted. A refusal arrives as an exception and has no count.
unsigned long writeText(IFuseFsItem& item, const std::string& text, unsigned long offset = 0) {
    return item.write(text.data(), text.size(), offset);
}

// The fallback 07777 stands in when the record has no mode, so a missing mode fails a comparison
// with 0444 or 0644 instead of passing by chance.
mode_t modeOf(IFuseFsItem& item) {
    return permissionsOf(item.getFileInfo(), 07777);
}

// Gives null when the item does not offer opens, so a caller that expects one should check before
// use. The caller owns the open, and a temporary one ends with its statement.
std::unique_ptr<IFuseFsOpenFile> openOf(IFuseFsItem& item, int flags = O_RDWR) {
    auto* openable = dynamic_cast<IFuseFsOpenable*>(&item);
    if (openable == nullptr) return nullptr;
    return openable->open(flags);
}

unsigned long writeText(IFuseFsOpenFile& file, const std::string& text, unsigned long offset) {
    return file.write(text.data(), text.size(), offset);
}

// Starts at offset 0, which for generated and value files begins a new pass over the current text;
// later blocks follow from the bytes collected so far.
std::string readAll(IFuseFsOpenFile& file, unsigned long block = 4096) {
    std::string text;
    std::vector<char> buf(block);
    for (unsigned long n; (n = file.read(buf.data(), block, text.size())) > 0;) {
        text.append(buf.data(), n);
    }
    return text;
}

}  // namespace

TEST(FileRecord, EachSetterFillsItsField) {
    const datetime::CDateTime a = datetime::CDateTime::fromTimespec({1, 0});
    const datetime::CDateTime m = datetime::CDateTime::fromTimespec({2, 0});
    const datetime::CDateTime c = datetime::CDateTime::fromTimespec({3, 0});
    // Each setter gets a different number, so two setters that filled each other's field would
    // show. The finished chain converts to the plain attribute record.
    const SFuseAttributes r = CFileRecord(0640)
                                  .size(12)
                                  .owner(1000)
                                  .group(100)
                                  .linkCount(3)
                                  .accessed(a)
                                  .modified(m)
                                  .changed(c)
                                  .xattr("user.a", "x")
                                  .path("/p");
    // The mode is kept as decimal digits that read like the octal notation: 0640, which is 416, is
    // stored as the number 640. The true beside it says the field is set.
    EXPECT_EQ(r.mode, (SOptional<std::uint32_t>{640, true}));
    EXPECT_EQ(r.value1, (SOptional<std::uint64_t>{12, true}));
    EXPECT_EQ(r.value2, (SOptional<std::uint64_t>{1000, true}));
    EXPECT_EQ(r.value3, (SOptional<std::uint64_t>{100, true}));
    EXPECT_EQ(r.linkCount, (SOptional<std::uint32_t>{3, true}));
    EXPECT_EQ(r.time1, a);
    EXPECT_EQ(r.time2, m);
    EXPECT_EQ(r.time3, c);
    ASSERT_EQ(r.xattrs.size(), 1u);
    EXPECT_EQ(r.xattrs[0].name, "user.a");
    EXPECT_EQ(r.xattrs[0].value, std::vector<char>{'x'});
    EXPECT_EQ(r.path, "/p");
    EXPECT_FALSE(isDirectory(r));
}

TEST(FileRecord, PermissionsAreModeBitsAndRoundTrip) {
    for (mode_t bits : {0u, 0644u, 0755u, 0444u, 0777u}) {
        const SFuseAttributes r = CFileRecord(bits);
        // permissionBits turns the stored digits back into bits: 0755 becomes the number 755 and
        // comes back as 0755, which is 493.
        EXPECT_EQ(permissionBits(r.mode.value), bits) << bits;
        EXPECT_EQ(permissionsOf(r, 0), bits) << bits;
    }
    // CFileRecord refuses 07000 (RecordTest); the field itself holds them.
    for (mode_t bits : {04755u, 07777u}) {
        EXPECT_EQ(permissionBits(permissionDigits(bits)), bits) << bits;
    }
    EXPECT_EQ(CFileRecord(0644).record().mode.value, 644u);
    // An empty record has no mode, so the fallback is returned as it is, in bits and not in
    // digits.
    EXPECT_EQ(permissionsOf(SFuseAttributes{}, 0600), 0600u);
}

TEST(FileRecord, RefusesWhatTheMountCannotShow) {
    // 010000 is the first bit above the permission and special bits, where a file type would
    // begin.
    EXPECT_THROW(CFileRecord(010000), exc::CRuntimeExc);
    EXPECT_THROW(CFileRecord().permissions(0177777), exc::CRuntimeExc);
    // All bits set is the id that chown reads as "leave unchanged", so it cannot name an owner;
    // the same holds for the group.
    EXPECT_THROW(CFileRecord().owner(static_cast<uid_t>(-1)), exc::CRuntimeExc);
    EXPECT_THROW(CFileRecord().group(static_cast<gid_t>(-1)), exc::CRuntimeExc);
    EXPECT_THROW(CFileRecord().size(UINT64_MAX), exc::CRuntimeExc);
}

TEST(FixedFile, ReadsAtAnyOffsetAndBlockSizeAndRefusesWrites) {
    // The length is given because a string made from the bare literal would stop at the zero byte,
    // after 6 of the 22 bytes.
    const std::string text = std::string("binary\0bytes and text\n", 22);
    auto item = makeFixedFile(text);
    const struct {
        // The offsets cover the last byte (21), the exact end (22) and a place far behind it
        // (1000). At or past the end a read gives 0 bytes and no error.
        unsigned long block, offset;
        std::string expected;
    } cases[] = {{1, 0, text},  {3, 0, text}, {4096, 0, text}, {2, 5, text.substr(5)},
                 {7, 21, "\n"}, {1, 22, ""},  {9, 1000, ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(readFrom(*item, c.block, c.offset), c.expected) << c.block << "@" << c.offset;
    }
    EXPECT_EQ(item->getFileInfo().value1, (SOptional<std::uint64_t>{22, true}));
    EXPECT_EQ(modeOf(*item), 0444u);
    EXPECT_FUSE_CODE(writeText(*item, "x"), EACCES);
    // The refused write has left the content as it was.
    EXPECT_EQ(readFrom(*item, 64), text);
}

TEST(ReadyFiles, RefuseRecordsTheyCannotHonour) {
    EXPECT_THROW(makeFixedFile("x", 0644), exc::CRuntimeExc);  // write bits, read-only file
    EXPECT_THROW(makeFixedFile("x", 444), exc::CRuntimeExc);   // decimal 444 = 0674
    EXPECT_THROW(makeGeneratedFile([] { return std::string(); }, 0664), exc::CRuntimeExc);
    // The file derives its size from its text, so a record that brings one is refused even though
    // 1 is the right size for "x".
    EXPECT_THROW(makeFixedFile("x", CFileRecord().size(1)), exc::CRuntimeExc);
    // An empty function is refused when the file is made, not at the first read.
    EXPECT_THROW(makeGeneratedFile(nullptr), exc::CRuntimeExc);
    EXPECT_THROW(makeValueFile([] { return 1; }, 0644), exc::CRuntimeExc);  // no setter
    std::atomic<bool> flag{false};
    // The hex format is refused for a bool, whose text is 0 or 1.
    EXPECT_THROW(makeValueFile(flag, {}, EFormat::hex), exc::CRuntimeExc);
    EXPECT_THROW(makeBufferFile(2, "abc"), exc::CRuntimeExc);
    // The counterpart that must pass: tighter read permissions and an extended attribute do not
    // conflict with a read-only file.
    EXPECT_EQ(modeOf(*makeFixedFile("x", CFileRecord(0400).xattr("user.a", "b"))), 0400u);
}

TEST(Symlink, RefusesTargetsSymlinkCouldNotMake) {
    // An empty target, one of PATH_MAX bytes and one with a zero byte inside are refused. The last
    // needs its length spelled out, or the string would be just "a".
    for (const std::string& target :
         {std::string(), std::string(PATH_MAX, 'a'), std::string("a\0b", 3)}) {
        EXPECT_THROW(makeSymlink(target), exc::CRuntimeExc) << target.size() << " bytes";
    }
    EXPECT_THROW(makeSymlink("x", 0644), exc::CRuntimeExc);
    EXPECT_THROW(makeSymlink("x", CFileRecord().size(1)), exc::CRuntimeExc);
    // PATH_MAX counts the closing zero byte, so the longest target has one byte less. The link's
    // size is the length of its target.
    const SFuseAttributes longest = makeSymlink(std::string(PATH_MAX - 1, 'a'))->getFileInfo();
    EXPECT_TRUE(isLink(longest));
    EXPECT_EQ(longest.value1.value, PATH_MAX - 1u);
}

TEST(GeneratedFile, AReaderFromZeroToTheEndSeesOneVersion) {
    int version = 0;
    // Each version has another length, so a mix would show.
    auto item = makeGeneratedFile([&] {
        // Counts the calls, so the expectations below can tell how often the text was made as well
        // as which one was read.
        ++version;
        return "version " + std::to_string(version) + std::string(version, '.') + "\n";
    });
    EXPECT_EQ(modeOf(*item), 0444u);
    // The text does not exist until somebody reads, so no size is claimed.
    EXPECT_FALSE(item->getFileInfo().value1.isSet);
    for (unsigned long block : {1ul, 2ul, 5ul, 4096ul}) {
        const int before = version;
        const std::string text = readFrom(*item, block);
        // The read at offset 0 makes the text and the later ones use that copy, including the
        // last, which returns 0. With blocks of 1 byte that is still a single call.
        EXPECT_EQ(version, before + 1) << "one call per reader, block " << block;
        EXPECT_EQ(text, "version " + std::to_string(version) + std::string(version, '.') + "\n");
    }
    // A first read past 0 makes a snapshot too.
    char c = 0;
    // "version " takes 8 bytes, so offset 8 is the first digit of the number.
    EXPECT_EQ(item->read(&c, 1, 8), 1u);
    EXPECT_FUSE_CODE(writeText(*item, "x"), EACCES);
}

namespace {

// One row of a table for expectWrites. The whole text goes in a single write at offset 0, and
// shown leaves out the newline that the file adds.
struct SWrite {
    std::string text;
    int error;          // 0: accepted
    std::string shown;  // what a read shows afterwards
};

// Every case starts from the same value, so a refused write must leave it.
template <typename T>
void expectWrites(T initial, EFormat format, const std::vector<SWrite>& cases) {
    for (const SWrite& c : cases) {
        std::atomic<T> value{initial};
        auto item = makeValueFile(value, {}, format);
        if (c.error == 0) {
            EXPECT_EQ(writeText(*item, c.text), c.text.size()) << c.text;
        } else {
            EXPECT_FUSE_CODE(writeText(*item, c.text), c.error);
        }
        // Reading one byte at a time also checks that the text holds together across many reads.
        // The file ends the value with a newline, whether or not the writer sent one.
        EXPECT_EQ(readFrom(*item, 1), c.shown + "\n") << "after " << c.text;
    }
}

}  // namespace

TEST(ValueFile, Integers) {
    // An 8-bit integer is treated as a number, not as a character. Blanks around it and a newline
    // are dropped, and a leading zero does not mean octal: "010" is 10. Well-formed numbers
    // outside -128 to 127 give ERANGE, and text that is no decimal number gives EINVAL.
    expectWrites<std::int8_t>(5, EFormat::decimal,
                              {{"-128", 0, "-128"},
                               {"127\n", 0, "127"},
                               {"  42 \n", 0, "42"},
                               {"+7", 0, "7"},
                               {"010", 0, "10"},
                               {"128", ERANGE, "5"},
                               {"-129", ERANGE, "5"},
                               {"12abc", EINVAL, "5"},
                               {"", EINVAL, "5"},
                               {"\n", EINVAL, "5"},
                               {"0x10", EINVAL, "5"},
                               {"4 2", EINVAL, "5"},
                               {"--1", EINVAL, "5"},
                               {"1.5", EINVAL, "5"}});
    // A negative number for an unsigned type is out of range and does not wrap to 255, while "-0"
    // is simply zero.
    expectWrites<std::uint8_t>(
        5, EFormat::decimal,
        {{"255", 0, "255"}, {"256", ERANGE, "5"}, {"-1", ERANGE, "5"}, {"-0", 0, "0"}});
    expectWrites<std::int16_t>(0, EFormat::decimal,
                               {{"-32768", 0, "-32768"}, {"32768", ERANGE, "0"}});
    expectWrites<std::uint32_t>(0, EFormat::decimal,
                                {{"4294967295", 0, "4294967295"}, {"4294967296", ERANGE, "0"}});
    // The smallest value has no positive counterpart in the type, so a parser that reads the
    // digits first and negates later would fail on it. Digits beyond 64 bits are still a number,
    // hence ERANGE and not EINVAL.
    expectWrites<std::int64_t>(0, EFormat::decimal,
                               {{"-9223372036854775808", 0, "-9223372036854775808"},
                                {"9223372036854775808", ERANGE, "0"},
                                {"99999999999999999999999", ERANGE, "0"}});
    expectWrites<std::uint64_t>(1, EFormat::decimal,
                                {{"18446744073709551615", 0, "18446744073709551615"},
                                 {"18446744073709551616", ERANGE, "1"}});
    // On writing, the prefix is optional and the case is free; on reading, the text has "0x" and
    // small letters. A plus sign is refused here, although decimal takes it, and a prefix without
    // digits is no number.
    expectWrites<std::uint32_t>(0x1f, EFormat::hex,
                                {{"0x2A\n", 0, "0x2a"},
                                 {"ff", 0, "0xff"},
                                 {"0xffffffff", 0, "0xffffffff"},
                                 {"0x100000000", ERANGE, "0x1f"},
                                 {"0x", EINVAL, "0x1f"},
                                 {"0xg", EINVAL, "0x1f"},
                                 {"+1", EINVAL, "0x1f"}});
    // Hex shows a sign and a magnitude, not the bit pattern: -16 reads "-0x10". So "0x80" means
    // 128, which is past 127, and is not taken as another spelling of -128.
    expectWrites<std::int8_t>(
        -16, EFormat::hex, {{"-0x80", 0, "-0x80"}, {"0x7f", 0, "0x7f"}, {"0x80", ERANGE, "-0x10"}});
}

TEST(ValueFile, BoolFloatAndString) {
    std::vector<SWrite> bools;
    for (const char* yes : {"1", "y", "Y", "yes", "true", "TRUE", "on", " on\n"})
        bools.push_back({yes, 0, "1"});
    // The cases start from true, so an accepted "no" must turn the 1 into a 0, while a refused
    // word leaves the 1.
    for (const char* no : {"0", "n", "no", "False", "off"}) bools.push_back({no, 0, "0"});
    // Words must match whole, so "t" and "yess" fail, and a number other than 0 and 1 does not
    // count as true.
    for (const char* bad : {"", "2", "yess", "t", "ja"}) bools.push_back({bad, EINVAL, "1"});
    expectWrites<bool>(true, EFormat::decimal, bools);
    // The text is a short one that reads back as the same number: 0.1 is not spelled out to all
    // its binary digits.
    expectWrites<double>(0.5, EFormat::decimal,
                         {{"0.1\n", 0, "0.1"},
                          {"1e300", 0, "1e+300"},
                          {"-2", 0, "-2"},
                          {"1e999", ERANGE, "0.5"},
                          {"1,5", EINVAL, "0.5"},
                          {"x", EINVAL, "0.5"}});
    // 1e39 fits a double but exceeds the largest float, about 3.4e38. Formatting must also work on
    // the float itself, as 0.1f widened to double would show more digits than "0.1".
    expectWrites<float>(0.5f, EFormat::decimal, {{"0.1", 0, "0.1"}, {"1e39", ERANGE, "0.5"}});

    // A string cannot be atomic, so its file takes a mutex beside it. The file works on these two
    // variables, so both have to outlive it.
    std::string name = "blue";
    std::mutex mutex;
    auto item = makeValueFile(name, mutex);
    EXPECT_EQ(readFrom(*item, 3), "blue\n");
    // The count includes the newline, as the writer expects all 11 bytes to be taken, but the
    // stored string has 10.
    EXPECT_EQ(writeText(*item, "dark green\n"), 11u);
    EXPECT_EQ(name, "dark green");
    // Unlike numbers, strings keep their blanks, since these may be part of the value.
    EXPECT_EQ(writeText(*item, " spaced  "), 9u);
    EXPECT_EQ(name, " spaced  ");
}

TEST(ValueFile, OneWriteAtOffsetZeroHoldsTheValue) {
    std::atomic<int> value{7};
    auto item = makeValueFile(value);
    EXPECT_EQ(modeOf(*item), 0644u);
    // "2" would be a valid number, but a write straight to the item has to begin at offset 0.
    EXPECT_FUSE_CODE(writeText(*item, "2", 1), EINVAL);
    EXPECT_EQ(value, 7);
    // A reader half way keeps its snapshot while the value changes.
    char c = 0;
    ASSERT_EQ(item->read(&c, 1, 0), 1u);
    value = 1234;
    // The snapshot is "7\n", so one byte is left after offset 1. Taking the new text half way
    // would give "234\n".
    EXPECT_EQ(readFrom(*item, 1, 1), "\n");
    EXPECT_EQ(readFrom(*item, 1), "1234\n");
}

TEST(ValueFile, ReadOnlyAndCallbacks) {
    std::atomic<unsigned> hits{3};
    auto readOnly = makeValueFile(hits, 0444);
    EXPECT_EQ(modeOf(*readOnly), 0444u);
    EXPECT_FUSE_CODE(writeText(*readOnly, "4"), EACCES);
    EXPECT_EQ(hits, 3u);

    // With a getter and no setter the file becomes read-only by default, 0444, and its text
    // follows the current count: 3 * 2.
    auto getter = makeValueFile([&] { return hits.load() * 2; });
    EXPECT_EQ(modeOf(*getter), 0444u);
    EXPECT_EQ(readFrom(*getter, 16), "6\n");
    EXPECT_FUSE_CODE(writeText(*getter, "4"), EACCES);

    int level = 1;
    auto checked = makeValueFile([&] { return level; },
                                 [&](int v) {
                                     // The setter may turn down a value that parsed well, and the
                                     // code it throws reaches the writer.
                                     if (v > 9) throw CFuseExc(EINVAL);
                                     level = v;
                                 },
                                 0600);
    EXPECT_EQ(modeOf(*checked), 0600u);
    EXPECT_EQ(writeText(*checked, "9"), 1u);
    EXPECT_FUSE_CODE(writeText(*checked, "10"), EINVAL);
    // This one fails while being parsed, before there is an int to hand to the setter.
    EXPECT_FUSE_CODE(writeText(*checked, "ten"), EINVAL);
    EXPECT_EQ(level, 9);
}

// Every value shows the size of its text now, so that tools trusting
// st_size copy it whole; a generated file stays size-less.
TEST(ValueFile, EveryKindIsSizedByItsCurrentText) {
    std::atomic<long> atomic{7};
    std::string text = "blue";
    std::mutex textMutex;
    // Shared by the getter and the callbacks rows, so the second of them starts from -1234. The
    // check before the change therefore compares with the text read, not with a fixed size.
    long got = 7;
    CValue<long> value(7);
    struct SKind {
        const char* name;
        std::shared_ptr<IFuseFsItem> item;
        std::function<void()> change;  // to a text of 6 bytes
    };
    const SKind kinds[] = {
        {"atomic", makeValueFile(atomic), [&] { atomic = 12345; }},
        {"variable", makeValueFile(text, textMutex), [&] { text = "green"; }},
        {"getter", makeValueFile([&] { return got; }), [&] { got = -1234; }},
        {"callbacks", makeValueFile([&] { return got; }, [&](long v) { got = v; }),
         [&] { got = 99999; }},
        {"cvalue", makeValueFile(value), [&] { value.set(12345); }},
    };
    for (const SKind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        const SFuseAttributes before = kind.item->getFileInfo();
        EXPECT_EQ(before.value1, (SOptional<std::uint64_t>{readFrom(*kind.item, 64).size(), true}));
        kind.change();
        // No read or open comes between the change and this call, so the size has to be worked out
        // from the value when the record is asked for.
        EXPECT_EQ(kind.item->getFileInfo().value1, (SOptional<std::uint64_t>{6, true}));
        EXPECT_EQ(readFrom(*kind.item, 64).size(), 6u);
    }
    // When the getter throws, asking for the attributes still succeeds but gives no size, while a
    // read passes the code on.
    auto refusing = makeValueFile([]() -> int { throw CFuseExc(EAGAIN); });
    EXPECT_FALSE(refusing->getFileInfo().value1.isSet);
    EXPECT_FUSE_CODE(readFrom(*refusing, 64), EAGAIN);
    EXPECT_FALSE(
        makeGeneratedFile([] { return std::string("made\n"); })->getFileInfo().value1.isSet);
}

TEST(BufferFile, WritesReadsAndItsLimit) {
    auto buffer = makeBufferFile(10, "hello");
    EXPECT_EQ(modeOf(*buffer), 0644u);
    EXPECT_EQ(buffer->getFileInfo().value1.value, 5u);
    EXPECT_EQ(readFrom(*buffer, 2, 1), "ello");

    const struct {
        std::string text;
        unsigned long offset;
        int error;
        std::string content;
    } cases[] = {
        {"hi", 0, 0, "hi"},                       // offset 0 starts over
        {"!", 6, 0, std::string("hello\0!", 7)},  // a gap fills with zero bytes
        {"LL", 2, 0, "heLLo"},                    // continues in place
        {"0123456789", 0, 0, "0123456789"},       // up to the maximum
        {"0123456789X", 0, EFBIG, "hello"},       // past it: nothing changes
        {"x", 10, EFBIG, "hello"},
        {"x", ~0ul, EFBIG, "hello"},
    };
    for (const auto& c : cases) {
        // Puts back the same 5 bytes before each row, as one buffer serves them all.
        buffer->setContent("hello");
        if (c.error == 0) {
            EXPECT_EQ(writeText(*buffer, c.text, c.offset), c.text.size()) << c.text;
        } else {
            EXPECT_FUSE_CODE(writeText(*buffer, c.text, c.offset), c.error);
        }
        EXPECT_EQ(buffer->content(), c.content) << c.text << "@" << c.offset;
        EXPECT_EQ(buffer->getFileInfo().value1.value, c.content.size());
    }
    // Eleven bytes against a limit of ten. The program's own call gets a runtime exception where a
    // writer through the file gets EFBIG; both leave the content alone.
    EXPECT_THROW(buffer->setContent("01234567890"), exc::CRuntimeExc);
    EXPECT_EQ(buffer->content(), "hello");

    auto shown = makeBufferFile(4, "abc", 0444);
    EXPECT_FUSE_CODE(writeText(*shown, "x"), EACCES);
    EXPECT_EQ(shown->content(), "abc");
}

// A read from offset 0 starts a new pass, as a reader does after a poll;
// reads past it stay on the pass's version.
TEST(GeneratedFile, AReadFromTheStartOfAnOpenTakesTheCurrentVersion) {
    std::atomic<int> level{1};
    CValue<int> value(1);
    const std::shared_ptr<IFuseFsItem> items[] = {
        makeGeneratedFile([&] { return std::to_string(level.load()) + "\n"; }),
        makeValueFile(level), makeValueFile(value)};
    for (const auto& item : items) {
        // Both sources go back to 1, because the previous item left them at 22.
        level = 1;
        value.set(1);
        auto file = openOf(*item, O_RDONLY);
        ASSERT_NE(file, nullptr);
        char buf[8];
        EXPECT_EQ(file->read(buf, 1, 0), 1u);
        level = 22;
        value.set(22);
        // Eight bytes are asked for, but "1\n" has one left. The new text "22\n" would have given
        // two.
        EXPECT_EQ(file->read(buf, 8, 1), 1u);
        EXPECT_EQ(std::string(buf, 1), "\n");
        // Same open, but from offset 0 again, so it moves on to the current text.
        EXPECT_EQ(readAll(*file), "22\n");
    }
}

TEST(GeneratedFile, EveryOpenReadsOneWholeVersion) {
    int version = 0;
    // Each version has another length, so a mix would show.
    auto item = makeGeneratedFile([&] {
        ++version;
        return "version " + std::to_string(version) + std::string(version * 50, '.') + "\n";
    });
    // Rebuilds the text from the number after "version " and compares the whole: number 2 must be
    // followed by 100 dots and a newline. stoul stops at the first dot, and text without a dot is
    // turned down before anything is parsed.
    const auto isVersion = [](const std::string& text) {
        const std::size_t dots = text.find('.');
        return dots != std::string::npos &&
               text ==
                   text.substr(0, dots) + std::string(std::stoul(text.substr(8)) * 50, '.') + "\n";
    };
    for (unsigned long block : {1ul, 7ul, 100ul, 4096ul}) {
        for (std::size_t opens : {1u, 4u}) {
            std::vector<std::unique_ptr<IFuseFsOpenFile>> files;
            std::vector<std::string> texts(opens);
            for (std::size_t i = 0; i < opens; ++i) files.push_back(openOf(*item, O_RDONLY));
            // The opens read in turn, one block each, so the content changes
            // between any two reads of one open.
            std::vector<char> buf(block);
            // Goes on until a full round in which each open returned 0. Opens that finished
            // earlier are read again meanwhile, and append nothing.
            for (bool more = true; more;) {
                more = false;
                for (std::size_t i = 0; i < opens; ++i) {
                    const unsigned long n = files[i]->read(buf.data(), block, texts[i].size());
                    texts[i].append(buf.data(), n);
                    more = more || n > 0;
                }
            }
            for (const std::string& text : texts) {
                EXPECT_TRUE(isVersion(text)) << block << " x " << opens << ": " << text;
            }
        }
    }
}

namespace {

// One write in a row of SOpenWrites, with the error it must meet.
struct SPiece {
    std::string text;
    int error;              // 0: accepted
    unsigned long gap = 0;  // bytes skipped before it
};

// The pieces go in order through a single open, which is then flushed. flushError is the code the
// flush must throw, or 0 when it must succeed.
struct SOpenWrites {
    const char* name;
    std::vector<SPiece> pieces;
    int flushError;
    std::string shown;  // what the file shows after the flush
};

}  // namespace

TEST(ValueFile, TakesTheWholeTextWrittenThroughOneOpen) {
    // Two bytes short of 1 MiB, so that with "12" behind it the first write is exactly 1 MiB and
    // the number is cut in the middle.
    const std::string blanks((1u << 20) - 2, ' ');
    // All rows start from 7, and any failure brings 7 back, even if an earlier piece was a valid
    // number. "30000" fits an int, but with "00000" behind it, it is 3000000000, past 2147483647.
    // A lone "-" may still become a number, so its error waits for the flush. After a refusal even
    // a plain newline is refused.
    const SOpenWrites cases[] = {
        {"blanks first, in 1 MiB chunks", {{blanks + "12", 0}, {"34\n", 0}}, 0, "1234"},
        {"a sign alone is pending", {{"-", 0}, {"5\n", 0}}, 0, "-5"},
        {"pending until the close", {{"-", 0}}, EINVAL, "7"},
        {"blanks only", {{" \n", 0}}, EINVAL, "7"},
        {"no number at the first write", {{"x", EINVAL}}, EINVAL, "7"},
        {"no number after a stored one", {{"5", 0}, {"x", EINVAL}}, EINVAL, "7"},
        {"a second line", {{"5\n", 0}, {"6\n", EINVAL}}, EINVAL, "7"},
        {"past the range at the write", {{"30000", 0}, {"00000", ERANGE}}, ERANGE, "7"},
        {"too long for a number", {{std::string(300, '0'), EINVAL}}, EINVAL, "7"},
        {"an offset out of order", {{"5", 0}, {"1", EINVAL, 1}}, EINVAL, "7"},
        {"a failure ends the open", {{"5\n", 0}, {"x", EINVAL}, {"\n", EINVAL}}, EINVAL, "7"},
    };
    for (const auto& c : cases) {
        std::atomic<int> value{7};
        auto item = makeValueFile(value);
        auto file = openOf(*item);
        unsigned long offset = 0;
        for (const SPiece& piece : c.pieces) {
            offset += piece.gap;
            if (piece.error == 0) {
                EXPECT_EQ(writeText(*file, piece.text, offset), piece.text.size()) << c.name;
                // The position moves just for accepted pieces, as it would for a writer whose
                // failed write took nothing.
                offset += piece.text.size();
            } else {
                EXPECT_FUSE_CODE(writeText(*file, piece.text, offset), piece.error);
            }
        }
        if (c.flushError == 0) {
            EXPECT_NO_THROW(file->flush()) << c.name;
        } else {
            // The flush repeats the code of the failed write, so a writer that checks nothing but
            // its close still learns of it.
            EXPECT_FUSE_CODE(file->flush(), c.flushError);
        }
        EXPECT_EQ(readAll(*openOf(*item)), c.shown + "\n") << c.name;
    }

    // A string is stored at the close, whole.
    std::string name = "old";
    std::mutex mutex;
    auto item = makeValueFile(name, mutex);
    auto file = openOf(*item);
    const std::string mebibyte(1u << 20, 'x');
    EXPECT_EQ(writeText(*file, mebibyte, 0), mebibyte.size());
    EXPECT_EQ(writeText(*file, mebibyte, mebibyte.size()), mebibyte.size());
    // Any part of a string is itself a valid string, so nothing is stored while more may follow; 2
    // MiB have been accepted and the old value stands.
    EXPECT_EQ(name, "old");
    EXPECT_NO_THROW(file->flush());
    EXPECT_EQ(name, mebibyte + mebibyte);
}

TEST(BufferFile, OpenFilesWriteInPlaceAndTruncateOnlyWhenAsked) {
    const std::string pages = std::string(4096, 'A') + std::string(4096, 'B') + "CC";
    auto buffer = makeBufferFile(3 * 4096, pages);
    auto file = openOf(*buffer);
    // Through an open, a write at offset 0 changes just its own bytes; the same write straight to
    // the item would have dropped the rest.
    EXPECT_EQ(writeText(*file, std::string(4096, 'a'), 0), 4096u);  // page 0 written back alone
    EXPECT_EQ(buffer->content(), std::string(4096, 'a') + pages.substr(4096));
    // The content is 8194 bytes long, so 8193 is the second "C". The next write, at 8195, leaves a
    // zero byte at 8194 and makes the size 8196.
    EXPECT_EQ(writeText(*file, "c", 8193), 1u);
    EXPECT_EQ(writeText(*file, "!", 8195), 1u);  // past the end: a gap of zero bytes
    EXPECT_EQ(buffer->content().substr(8192), std::string("Cc\0!", 4));
    EXPECT_EQ(readAll(*file, 1000), buffer->content());

    // The order matters, as the rows share one buffer and the last one empties it. O_TRUNC takes
    // effect together with write access; on a read-only open the content stays.
    const struct {
        int flags;
        std::size_t size;
    } opens[] = {
        {O_RDONLY, 8196}, {O_RDONLY | O_TRUNC, 8196}, {O_RDWR, 8196}, {O_WRONLY | O_TRUNC, 0}};
    for (const auto& open : opens) {
        EXPECT_NE(openOf(*buffer, open.flags), nullptr);
        EXPECT_EQ(buffer->getFileInfo().value1.value, open.size) << open.flags;
    }
    auto shown = makeBufferFile(4, "abc", 0444);
    // The open is refused before the truncation takes effect, so the content survives.
    EXPECT_FUSE_CODE(openOf(*shown, O_WRONLY | O_TRUNC), EACCES);
    EXPECT_EQ(shown->content(), "abc");
}

namespace {

// Collects the paths of changed items in the order they are announced, repeats included. Changes
// of the tree are ignored, so adding a file leaves no entry.
class CChanges : public IFuseFsListener {
public:
    void treeChanged(const std::vector<std::string>&) noexcept override {}
    void itemsChanged(const std::vector<std::string>& paths, bool) noexcept override {
        heard.insert(heard.end(), paths.begin(), paths.end());
    }
    std::vector<std::string> heard;
};

}  // namespace

TEST(CValue, AnnouncesEveryChangeAndShowsItsSize) {
    // Declared before the tree, so it is destroyed after the tree that holds its file.
    CValue<int> level(3);
    CFuseFs fs;
    CChanges changes;
    fs.addListener(changes);
    fs.addItem(makeValueFile(level), "/level");
    const SFuseAttributes before = fs.getAttributes("/level");
    EXPECT_EQ(before.value1, (SOptional<std::uint64_t>{2, true}));  // "3\n"
    EXPECT_EQ(permissionsOf(before, 0), 0644u);

    // Set from the program and not through the file, yet the tree's listener hears of it and both
    // the size and the times follow.
    level.set(12345);
    EXPECT_EQ(changes.heard, std::vector<std::string>{"/level"});
    const SFuseAttributes after = fs.getAttributes("/level");
    EXPECT_EQ(after.value1.value, 6u);
    EXPECT_FALSE(after.time2.isNull());
    EXPECT_EQ(after.time2, after.time3);

    std::unique_ptr<IFuseFsOpenFile> file;
    const item_handle_t handle = fs.openItem("/level", O_WRONLY, file);
    ASSERT_NE(file, nullptr);
    // The write is stored and announced at once, without waiting for the flush, because "-8\n" is
    // already a complete number.
    EXPECT_EQ(fs.writeInOpenFile(handle, "/level", *file, "-8\n", 3, 0), 3);
    EXPECT_EQ(level.get(), -8);
    EXPECT_EQ(changes.heard, (std::vector<std::string>{"/level", "/level"}));
    // The first line was complete, so this is a second one and fails the whole open.
    EXPECT_FUSE_CODE(fs.writeInOpenFile(handle, "/level", *file, "9\n", 2, 3), EINVAL);
    EXPECT_EQ(level.get(), 12345);  // back to what it was before this open
    // Putting the old value back is a change too, and is announced like the two before it.
    EXPECT_EQ(changes.heard.size(), 3u);
    // The listener is destroyed before the tree, being declared after it, so it has to be taken
    // out first.
    fs.removeListener(changes);
}

TEST(ReadyFiles, AnnouncedKindsAndCreationTimes) {
    std::atomic<int> atomic{1};
    CValue<double> value(0.5);
    auto buffer = makeBufferFile(8);
    const datetime::CDateTime set = datetime::CDateTime::fromTimespec({5, 0});
    const struct {
        const char* kind;
        std::shared_ptr<IFuseFsItem> item;
        // Whether the tree can report changes of this kind. A plain atomic or a getter can change
        // without the file noticing, whereas a CValue or a buffer is changed through its own
        // calls.
        bool announced;
    } cases[] = {
        {"fixed", makeFixedFile("x"), true},
        {"buffer", buffer, true},
        {"CValue", makeValueFile(value), true},
        {"generated", makeGeneratedFile([] { return std::string("g"); }), false},
        {"atomic value", makeValueFile(atomic), false},
        {"getter", makeValueFile([] { return 2; }), false},
    };
    CFuseFs fs;
    for (const auto& c : cases) {
        fs.addItem(c.item, std::string("/") + c.kind);
        // Starts as the opposite of the expected answer, so the call has to set it for the check
        // to pass.
        bool announced = !c.announced;
        const SFuseAttributes record = fs.getEntryAttributes(std::string("/") + c.kind, announced);
        EXPECT_EQ(announced, c.announced) << c.kind;
        // None of these files was given a time, so all three must have been filled in.
        EXPECT_FALSE(record.time1.isNull() || record.time2.isNull() || record.time3.isNull())
            << c.kind;
    }
    // A time given in the record is kept, and the ones left out are still filled in.
    const SFuseAttributes given = makeFixedFile("x", CFileRecord().modified(set))->getFileInfo();
    EXPECT_EQ(given.time2, set);
    EXPECT_FALSE(given.time1.isNull());
}
