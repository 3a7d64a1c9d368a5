// Readers while the program changes what they read: every pass of reads, in
// any block size, is one whole version of one object, never cut to another
// version's size, padded with NULs or mixed.
#include "MountFixture.h"
#include "fuselib/Items.h"

#include <sys/stat.h>

#include <atomic>
#include <set>

namespace fuselib::test {
namespace {

constexpr const char* SHORT_TEXT = "2\n";
constexpr const char* LONG_TEXT = "1111111111111111111111111111111111111111\n";

// A pass of reads from offset 0 to the end in blocks of block bytes; with
// fd >= 0 through that held descriptor, else through a fresh open.
std::string readPass(const std::string& path, int fd, std::size_t block) {
    const bool own = fd < 0;
    if (own) fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<open: " + std::string(std::strerror(errno)) + ">";
    std::string text;
    std::vector<char> buf(block);
    off_t at = 0;
    ssize_t n;
    while ((n = pread(fd, buf.data(), block, at)) > 0) {
        text.append(buf.data(), static_cast<std::size_t>(n));
        at += n;
    }
    if (n < 0) text += "<read: " + std::string(std::strerror(errno)) + ">";
    if (own) close(fd);
    return text;
}

class CVersionsTest : public CMountTest {
protected:
    // Readers in several block sizes, fresh opens and held descriptors,
    // while change() flips the file between its versions. Returns what was
    // read that is no version, with how often.
    std::map<std::string, int> readWhileChanging(const std::string& path,
                                                 const std::function<void(bool)>& change,
                                                 const std::set<std::string>& allowed) {
        std::atomic<bool> done{false};
        std::thread changer([&] {
            for (bool flip = false; !done; flip = !flip) {
                change(flip);
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        std::mutex badMutex;
        std::map<std::string, int> bad;
        std::vector<std::thread> readers;
        for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
            for (const bool held : {false, true}) {
                readers.emplace_back([&, block, held] {
                    const int fd = held ? open(at(path).c_str(), O_RDONLY) : -1;
                    for (int i = 0; i < 400; ++i) {
                        const std::string text = readPass(at(path), fd, block);
                        if (allowed.count(text) != 0) continue;
                        std::lock_guard<std::mutex> lock(badMutex);
                        ++bad[text];
                    }
                    if (fd >= 0) close(fd);
                });
            }
        }
        for (std::thread& reader : readers) reader.join();
        done = true;
        changer.join();
        return bad;
    }
};

TEST_F(CVersionsTest, AValueChangingBetweenLengthsReadsWhole) {
    CValue<std::string> value{"1111111111111111111111111111111111111111"};
    tree->addItem(makeValueFile(value), "/value");
    mountFs();
    const auto bad = readWhileChanging(
        "/value",
        [&](bool flip) { value.set(flip ? "2" : "1111111111111111111111111111111111111111"); },
        {SHORT_TEXT, LONG_TEXT});
    EXPECT_TRUE(bad.empty()) << bad.size() << " kinds of torn reads, e.g. [" << bad.begin()->first
                             << "]";
    ASSERT_TRUE(stopsWithin(mount, tree));
}

TEST_F(CVersionsTest, ABufferChangingBetweenLengthsReadsWhole) {
    auto buffer = makeBufferFile(128, LONG_TEXT);
    tree->addItem(buffer, "/buffer");
    mountFs();
    const auto bad = readWhileChanging(
        "/buffer", [&](bool flip) { buffer->setContent(flip ? SHORT_TEXT : LONG_TEXT); },
        {SHORT_TEXT, LONG_TEXT});
    EXPECT_TRUE(bad.empty()) << bad.size() << " kinds of torn reads, e.g. [" << bad.begin()->first
                             << "]";
    ASSERT_TRUE(stopsWithin(mount, tree));
}

// A node stays on the object its lookup found: an open never reaches the
// next object with the old one's size. A descriptor whose object went may
// fail (ENODEV), and an open that lost the race twice ESTALE.
TEST_F(CVersionsTest, AnItemReplacedBetweenSizesReadsWhole) {
    const auto shortFile = makeFixedFile(SHORT_TEXT);
    const auto longFile = makeFixedFile(LONG_TEXT);
    tree->addItem(longFile, "/item");
    mountFs();
    const auto bad = readWhileChanging(
        "/item", [&](bool flip) { tree->addItem(flip ? shortFile : longFile, "/item"); },
        {SHORT_TEXT, LONG_TEXT, "<read: No such device>", "<open: Stale file handle>",
         std::string(SHORT_TEXT) + "<read: No such device>",
         std::string(LONG_TEXT) + "<read: No such device>"});
    std::string kinds;
    for (const auto& [text, count] : bad) {
        if (text.find("<read: No such device>") != std::string::npos &&
            (std::string(LONG_TEXT).rfind(text.substr(0, text.find('<')), 0) == 0 ||
             std::string(SHORT_TEXT).rfind(text.substr(0, text.find('<')), 0) == 0)) {
            continue;  // a pass cut short by the object's removal, not a torn one
        }
        kinds += "[" + text + "] x" + std::to_string(count) + " ";
    }
    EXPECT_TRUE(kinds.empty()) << kinds;
    ASSERT_TRUE(stopsWithin(mount, tree));
}

// A descriptor whose item was removed reaches nothing: its reads get
// ENODEV, its fstat ESTALE (the node names an object that went).
TEST_F(CVersionsTest, ADescriptorOfARemovedItemReachesNothing) {
    tree->addItem(makeFixedFile(SHORT_TEXT), "/gone");
    mountFs();
    const int fd = open(at("/gone").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    tree->removeItem("/gone");
    char buf[8];
    struct stat st {};
    EXPECT_EQ(errnoOf(pread(fd, buf, sizeof buf, 0)), ENODEV);
    EXPECT_EQ(errnoOf(fstat(fd, &st)), ESTALE);
    close(fd);
    ASSERT_TRUE(stopsWithin(mount, tree));
}

// An item that gives at most 10 bytes a call, as an item may.
class CTrickleItem : public IFuseFsItem {
public:
    explicit CTrickleItem(std::string text) : content(std::move(text)) {
        record.value1.set(content.size());
    }
    const SFuseAttributes& getFileInfo() override { return record; }
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        if (offset >= content.size()) return 0;
        const unsigned long n = std::min<unsigned long>({size, 10, content.size() - offset});
        std::memcpy(buf, content.data() + offset, n);
        return n;
    }
    unsigned long write(const char*, unsigned long, unsigned long) override { return 0; }

private:
    const std::string content;
    SFuseAttributes record;
};

// Through the pages a short read is the end of the file for the kernel: the
// mount asks again until the request is full.
TEST_F(CVersionsTest, ASizedItemsShortReadsAreContinued) {
    std::string text;
    for (int i = 0; i < 100; ++i) text += static_cast<char>('a' + i % 26);
    tree->addItem(std::make_shared<CTrickleItem>(text), "/trickle");
    mountFs();
    EXPECT_EQ(readPass(at("/trickle"), -1, 4096), text);
    EXPECT_EQ(readAll(at("/trickle")), text);
    ASSERT_TRUE(stopsWithin(mount, tree));
}

}  // namespace
}  // namespace fuselib::test
