// The open files of the ready-made items: what a value written in many
// pieces costs and leaves, and what opens that read the same version hold.
#include "FuseAssert.h"

#include "fuselib/Items.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

using namespace fuselib;

namespace {

std::unique_ptr<IFuseFsOpenFile> openOf(IFuseFsItem& item, int flags = O_RDWR) {
    return dynamic_cast<IFuseFsOpenable&>(item).open(flags);
}

unsigned long writeText(IFuseFsOpenFile& file, const std::string& text, unsigned long offset) {
    return file.write(text.data(), text.size(), offset);
}

// Reads from offset to the end in blocks of block bytes.
std::string readAll(IFuseFsOpenFile& file, unsigned long block = 4096, unsigned long offset = 0) {
    std::string text;
    std::vector<char> buf(block);
    for (unsigned long n; (n = file.read(buf.data(), block, offset + text.size())) > 0;) {
        text.append(buf.data(), n);
    }
    return text;
}

std::string shown(IFuseFsItem& item) {
    return readAll(*openOf(item, O_RDONLY));
}

// Writes text in pieces of block bytes at increasing offsets.
void writeInPieces(IFuseFsOpenFile& file, const std::string& text, std::size_t block,
                   unsigned long& offset) {
    for (std::size_t at = 0; at < text.size(); at += block) {
        const std::string piece = text.substr(at, block);
        ASSERT_EQ(writeText(file, piece, offset), piece.size()) << "at " << at;
        offset += piece.size();
    }
}

constexpr std::size_t MAX_TEXT = std::size_t{16} << 20;

}  // namespace

// Each write hands the parse at most the number's word, and a string once,
// at the close: 4 MiB in 4 KiB pieces costs its length, not its square.
TEST(ValueWrites, CostTheirLengthInAnyNumberOfPieces) {
    int number = 7;
    std::size_t parsed = 0, takes = 0;
    auto counted = detail::makeValueItem(
        [&] { return std::to_string(number); },
        [&](const std::string& text) {
            parsed += text.size();
            ++takes;
            number = parseValue<int>(text);
        },
        detail::valueSyntax<int>(EFormat::decimal), {});
    const std::string blanks(2u << 20, ' ');
    auto file = openOf(*counted);
    unsigned long offset = 0;
    writeInPieces(*file, blanks, 4096, offset);
    for (const char* digit : {"1", "2", "3"}) writeInPieces(*file, digit, 1, offset);
    EXPECT_EQ(number, 123);  // stored as it completes
    writeInPieces(*file, blanks + "\n", 4096, offset);
    EXPECT_NO_THROW(file->flush());
    EXPECT_EQ(number, 123);
    EXPECT_EQ(takes, 3u);
    EXPECT_EQ(parsed, 1u + 2u + 3u);

    std::string name = "old";
    std::size_t sets = 0, setBytes = 0;
    auto text = makeValueFile([&] { return name; },
                              [&](const std::string& v) {
                                  ++sets;
                                  setBytes += v.size();
                                  name = v;
                              });
    const std::string big(4u << 20, 'n');
    file = openOf(*text);
    offset = 0;
    writeInPieces(*file, big, 4096, offset);
    EXPECT_EQ(sets, 0u);
    EXPECT_GE(file->heldBytes(), big.size());  // pending text counts whole
    EXPECT_NO_THROW(file->flush());
    EXPECT_NO_THROW(file->flush());  // nothing new: not stored again
    EXPECT_EQ(sets, 1u);
    EXPECT_EQ(setBytes, big.size());
    EXPECT_EQ(name, big);
}

// The write that crosses 16 MiB fails whole, the open is spent, and the
// value is what it was before the open, also when parts had been stored.
TEST(ValueWrites, PastTheLimitTheOpenIsSpentAndTheValueRestored) {
    std::atomic<int> level{7};
    auto number = makeValueFile(level);
    std::string name = "old";
    std::mutex mutex;
    auto text = makeValueFile(name, mutex);
    const struct {
        const char* kind;
        IFuseFsItem& item;
        std::string stored;  // written and closed through the open first
        std::string fill;    // then 16 MiB of this byte
    } cases[] = {
        {"number, nothing stored", *number, "", " "},
        {"number after a stored part", *number, "5", " "},
        {"string, nothing stored", *text, "", "s"},
        {"string after a close stored a part", *text, "new", "s"},
    };
    for (const auto& c : cases) {
        const std::string before = shown(c.item);
        auto file = openOf(c.item);
        unsigned long offset = 0;
        if (!c.stored.empty()) {
            writeInPieces(*file, c.stored, 64, offset);
            EXPECT_NO_THROW(file->flush());
            EXPECT_EQ(shown(c.item), c.stored + "\n") << c.kind;
        }
        const std::string mebibyte(1u << 20, c.fill[0]);
        while (offset + mebibyte.size() <= MAX_TEXT) writeInPieces(*file, mebibyte, 1u << 20, offset);
        const std::string rest(MAX_TEXT - offset, c.fill[0]);
        writeInPieces(*file, rest, 4096, offset);
        EXPECT_FUSE_CODE(writeText(*file, "x", offset), EFBIG);
        EXPECT_EQ(file->heldBytes(), 0u) << c.kind;
        EXPECT_EQ(shown(c.item), before) << c.kind;
        EXPECT_FUSE_CODE(writeText(*file, "\n", offset), EFBIG);
        EXPECT_FUSE_CODE(file->flush(), EFBIG);
        EXPECT_EQ(shown(c.item), before) << c.kind;
    }
    EXPECT_EQ(level, 7);
    EXPECT_EQ(name, "old");
}

TEST(ValueWrites, AppendingOpensStartTheirOwnText) {
    CValue<int> sized(3);
    std::atomic<int> atomic{3};
    std::string name = "old";
    std::mutex mutex;
    const struct {
        const char* kind;
        std::shared_ptr<IFuseFsItem> item;
        std::vector<std::string> pieces;
        std::string shown;
    } cases[] = {
        {"CValue", makeValueFile(sized), {"4", "2\n"}, "42\n"},
        {"atomic", makeValueFile(atomic), {"42\n"}, "42\n"},
        {"string", makeValueFile(name, mutex), {"new ", "name\n"}, "new name\n"},
    };
    for (const auto& c : cases) {
        auto file = openOf(*c.item, O_WRONLY | O_APPEND);
        for (const std::string& piece : c.pieces) {
            // The kernel writes at the size it knows: the file's, not the text's.
            const SFuseAttributes record = c.item->getFileInfo();
            const unsigned long offset = record.value1.isSet ? record.value1.value : 0;
            EXPECT_EQ(writeText(*file, piece, offset), piece.size()) << c.kind;
        }
        EXPECT_NO_THROW(file->flush()) << c.kind;
        EXPECT_EQ(shown(*c.item), c.shown) << c.kind;
    }
    EXPECT_EQ(sized.get(), 42);
}

// The prefixes that may still become a value pass; the first character that
// makes that impossible gets the error the whole text would.
TEST(ValueWrites, EveryPrefixOfAValueMayStillBecomeOne) {
    const struct {
        detail::SValueSyntax syntax;
        std::vector<std::string> values;
        std::vector<std::pair<std::string, int>> dead;
    } cases[] = {
        {detail::valueSyntax<int>(EFormat::decimal),
         {"-2147483648", "+7", "010"},
         {{"x", EINVAL}, {"1-", EINVAL}, {"--", EINVAL}, {"2147483648", ERANGE},
          {"-2147483649", ERANGE}, {std::string(300, '0'), EINVAL}}},
        {detail::valueSyntax<std::uint8_t>(EFormat::decimal),
         {"255", "-0"},
         {{"256", ERANGE}, {"-1", ERANGE}, {"0x1", EINVAL}}},
        {detail::valueSyntax<std::uint32_t>(EFormat::hex),
         {"0x2A", "0Xff", "ffffffff"},
         {{"+1", EINVAL}, {"0xg", EINVAL}, {"00x", EINVAL}, {"0x100000000", ERANGE}}},
        {detail::valueSyntax<bool>(EFormat::decimal),
         {"yes", "TRUE", "off", "n"},
         {{"yess", EINVAL}, {"x", EINVAL}, {"tru3", EINVAL}}},
        {detail::valueSyntax<double>(EFormat::decimal),
         {"-1.5e-3", ".5", "1E+30", "inf", "-Infinity", "nan", "nan(x_1)"},
         {{"1.2.3", EINVAL}, {"1e5e", EINVAL}, {"+1", EINVAL}, {"e5", EINVAL},
          {"0x1", EINVAL}, {"info", EINVAL}, {"nan()x", EINVAL}}},
    };
    for (const auto& c : cases) {
        for (const std::string& value : c.values) {
            for (std::size_t n = 0; n <= value.size(); ++n) {
                EXPECT_EQ(detail::wordProspect(c.syntax, value.substr(0, n)), 0) << value << " " << n;
            }
        }
        for (const auto& [word, error] : c.dead) {
            EXPECT_EQ(detail::wordProspect(c.syntax, word), error) << word;
        }
    }
    EXPECT_EQ(detail::wordProspect(detail::SValueSyntax{}, "any text\n"), 0);
}

// A thousand opens reading one version of a 1 MiB file hold about one copy.
TEST(OpenFiles, OpensOfOneVersionShareOneCopy) {
    int version = 1;
    const std::size_t size = 1u << 20;
    auto item = makeGeneratedFile([&] { return std::string(size, static_cast<char>('a' + version)); });
    std::vector<std::unique_ptr<IFuseFsOpenFile>> files;
    for (int i = 0; i < 1000; ++i) {
        files.push_back(openOf(*item, O_RDONLY));
        char c = 0;
        ASSERT_EQ(files.back()->read(&c, 1, 0), 1u);
    }
    std::size_t held = 0;
    for (const auto& file : files) held += file->heldBytes();
    EXPECT_LE(held, size);
    EXPECT_GE(held, size / 2);

    // A new version is a new copy; those still on the old one keep it.
    version = 2;
    EXPECT_EQ(readAll(*files[0]), std::string(size, 'c'));
    char c = 0;
    EXPECT_EQ(files[1]->read(&c, 1, size - 1), 1u);
    EXPECT_EQ(c, 'b');
    // Its only holder: the item keeps no version alive by itself.
    EXPECT_EQ(files[0]->heldBytes(), size);
}

// A pass in 1-byte blocks reads one version while the program changes the
// buffer between reads; a write through the open is read back at once.
TEST(OpenFiles, ABufferPassReadsOneVersion) {
    auto buffer = makeBufferFile(64, "version 0");
    auto file = openOf(*buffer);
    std::string text;
    char c = 0;
    for (int i = 1; file->read(&c, 1, text.size()) == 1; ++i) {
        text += c;
        buffer->setContent("version " + std::to_string(i) + std::string(i % 3, '!'));
    }
    EXPECT_EQ(text, "version 0");
    // Only this open holds the version it read: the buffer moved on.
    EXPECT_EQ(file->heldBytes(), text.size());
    EXPECT_EQ(readAll(*file, 1), buffer->content());

    // Another open still reads the version it took; a write through this one
    // copies it away rather than changing it underneath.
    buffer->setContent("abcdef");
    auto reader = openOf(*buffer, O_RDONLY);
    ASSERT_EQ(reader->read(&c, 1, 0), 1u);
    EXPECT_EQ(reader->heldBytes(), 3u);  // shared with the buffer
    ASSERT_EQ(file->read(&c, 1, 0), 1u);
    EXPECT_EQ(writeText(*file, "XY", 2), 2u);
    EXPECT_EQ(file->heldBytes(), 0u);
    EXPECT_EQ(file->read(&c, 1, 2), 1u);
    EXPECT_EQ(c, 'X');
    EXPECT_EQ(readAll(*reader, 1, 1), "bcdef");
    EXPECT_EQ(reader->heldBytes(), 6u);
    EXPECT_EQ(buffer->content(), "abXYef");
}
