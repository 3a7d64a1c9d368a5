// What open files and listings hold has a bound per mount: descriptors that
// see one version share one copy, and past the bound the mount refuses with
// ENOMEM instead of growing.
#include "MountFixture.h"
#include "fuselib/Items.h"

#include <dirent.h>

#include <atomic>

namespace fuselib::test {
namespace {

constexpr std::size_t MIB = std::size_t{1} << 20;

class COpenMemoryTest : public CMountTest {
protected:
    void mountBounded(std::size_t bound) {
        SFuseMountOptions options;
        options.maxOpenMemory = bound;
        mountFs(options);
    }

    // Opens count descriptors of path and reads each whole; the errno of
    // the first failure, 0 when all read size bytes.
    int readThroughMany(const std::string& path, int count, std::size_t size) {
        int error = 0;
        std::vector<char> buf(size + 1);
        for (int i = 0; i < count && error == 0; ++i) {
            const int fd = open(at(path).c_str(), O_RDONLY);
            if (fd < 0) {
                error = errno;
                break;
            }
            held.push_back(fd);
            std::size_t got = 0;
            ssize_t n;
            while ((n = read(fd, buf.data() + got, buf.size() - got)) > 0)
                got += static_cast<std::size_t>(n);
            if (n < 0)
                error = errno;
            else if (got != size)
                error = -1;
        }
        return error;
    }

    void TearDown() override {
        for (const int fd : held) close(fd);
        CMountTest::TearDown();
    }

    std::vector<int> held;
};

TEST_F(COpenMemoryTest, DescriptorsOfOneVersionShareOneCopy) {
    const std::string report(MIB, 'r');
    tree->addItem(makeGeneratedFile([&] { return report; }), "/report");
    // A copy shared by n descriptors counts 1/n to each as of its last
    // read, 4.7 MiB here in all; 64 copies would be 64 MiB.
    mountBounded(8 * MIB);
    EXPECT_EQ(readThroughMany("/report", 64, MIB), 0);
}

TEST_F(COpenMemoryTest, PastTheBoundOpensAreRefusedWithENOMEM) {
    std::atomic<int> generation{0};
    // Every copy another version: nothing to share.
    tree->addItem(makeGeneratedFile([&] {
                      std::string text(MIB, 'g');
                      text[0] = static_cast<char>('a' + generation++ % 26);
                      return text;
                  }),
                  "/report");
    mountBounded(4 * MIB);
    EXPECT_EQ(readThroughMany("/report", 64, MIB), ENOMEM);
    // Each copy counts from the read that made it: the bound, one copy
    // over it, and the refused open or read.
    EXPECT_LE(held.size(), 6u);
    // Closing gives the room back.
    for (const int fd : held) close(fd);
    held.clear();
    EXPECT_EQ(readThroughMany("/report", 2, MIB), 0);
}

TEST_F(COpenMemoryTest, OpenListingsOfAnUnchangedFolderShareOneCopy) {
    std::map<std::string, std::shared_ptr<IFuseFsItem>> items;
    for (int i = 0; i < 5000; ++i)
        items["/big/file-with-a-long-name-" + std::to_string(i)] = makeFixedFile("x");
    tree->setItems(items);
    mountBounded(2 * MIB);
    std::vector<DIR*> dirs;
    for (int i = 0; i < 100; ++i) {
        DIR* d = opendir(at("/big").c_str());
        ASSERT_NE(d, nullptr) << i << ": " << std::strerror(errno);
        dirs.push_back(d);
    }
    for (DIR* d : dirs) closedir(d);
}

}  // namespace
}  // namespace fuselib::test
