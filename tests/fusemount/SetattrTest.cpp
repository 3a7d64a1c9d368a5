// truncate, ftruncate, touch and chmod on each ready-made file through a
// real mount.
#include "MountFixture.h"

#include "fuselib/Items.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

namespace fuselib::test {
namespace {

using CSetattrTest = CMountTest;

// An old time the files start with, and the time touch -d gives them.
constexpr std::time_t STARTED = 1'000'000'000;
constexpr std::time_t TOUCHED = 1'200'000'000;

enum class EKind { buffer, value, fixed, generated };
enum class EChange { truncateTo0, truncateTo4, ftruncateTo4, touch, touchAt, chmod };

int change(EChange what, const std::string& path) {
    switch (what) {
        case EChange::truncateTo0: return errnoOf(truncate(path.c_str(), 0));
        case EChange::truncateTo4: return errnoOf(truncate(path.c_str(), 4));
        case EChange::ftruncateTo4: {
            const int fd = open(path.c_str(), O_RDWR);
            if (fd < 0) return errno;
            const int error = errnoOf(ftruncate(fd, 4));
            close(fd);
            return error;
        }
        case EChange::touch: return errnoOf(utimensat(AT_FDCWD, path.c_str(), nullptr, 0));
        case EChange::touchAt: {
            const struct timespec times[2] = {{TOUCHED, 0}, {TOUCHED, 0}};
            return errnoOf(utimensat(AT_FDCWD, path.c_str(), times, 0));
        }
        case EChange::chmod: return errnoOf(::chmod(path.c_str(), 0600));
    }
    return -1;
}

TEST_F(CSetattrTest, EachKindTakesWhatItCanAndRefusesTheRest) {
    const CFileRecord old =
        CFileRecord().modified(datetime::CDateTime::fromTimespec(timespec{STARTED, 0}));
    std::vector<std::unique_ptr<CValue<int>>> numbers;
    auto make = [&](EKind kind) -> std::shared_ptr<IFuseFsItem> {
        switch (kind) {
            case EKind::buffer: return makeBufferFile(16, "first note\n", CFileRecord(old));
            case EKind::value:
                numbers.push_back(std::make_unique<CValue<int>>(7));
                return makeValueFile(*numbers.back(), CFileRecord(old));
            case EKind::fixed: return makeFixedFile("1.2.0\n", CFileRecord(old));
            case EKind::generated:
                return makeGeneratedFile([] { return "made\n"; }, CFileRecord(old));
        }
        return nullptr;
    };
    // What the change returns, the size after, and the modification time
    // after. Root passes the kernel's permission checks: what a file cannot
    // take, it refuses itself.
    const struct {
        EKind kind;
        EChange what;
        int error;
        off_t size;
        std::time_t modified;  // 0: changed to about now
    } cases[] = {
        {EKind::buffer, EChange::truncateTo0, 0, 0, 0},
        {EKind::buffer, EChange::truncateTo4, 0, 4, 0},
        {EKind::buffer, EChange::ftruncateTo4, 0, 4, 0},
        {EKind::buffer, EChange::touch, 0, 11, 0},
        {EKind::buffer, EChange::touchAt, 0, 11, TOUCHED},
        {EKind::buffer, EChange::chmod, EPERM, 11, STARTED},
        // A value is a line: 0 is an empty text, which stores nothing.
        {EKind::value, EChange::truncateTo0, 0, 2, STARTED},
        {EKind::value, EChange::truncateTo4, EINVAL, 2, STARTED},
        {EKind::value, EChange::ftruncateTo4, EINVAL, 2, STARTED},
        {EKind::value, EChange::touch, 0, 2, 0},
        {EKind::value, EChange::touchAt, 0, 2, TOUCHED},
        {EKind::value, EChange::chmod, EPERM, 2, STARTED},
        {EKind::fixed, EChange::truncateTo0, EPERM, 6, STARTED},
        {EKind::fixed, EChange::truncateTo4, EPERM, 6, STARTED},
        {EKind::fixed, EChange::ftruncateTo4, EPERM, 6, STARTED},
        {EKind::fixed, EChange::touch, 0, 6, STARTED},
        {EKind::fixed, EChange::touchAt, 0, 6, STARTED},
        {EKind::fixed, EChange::chmod, EPERM, 6, STARTED},
        {EKind::generated, EChange::truncateTo0, EPERM, 0, STARTED},
        {EKind::generated, EChange::truncateTo4, EPERM, 0, STARTED},
        {EKind::generated, EChange::ftruncateTo4, EPERM, 0, STARTED},
        {EKind::generated, EChange::touch, 0, 0, STARTED},
        {EKind::generated, EChange::touchAt, 0, 0, STARTED},
        {EKind::generated, EChange::chmod, EPERM, 0, STARTED},
    };
    // A path of its own per case, so that no case meets another's node.
    std::vector<std::string> paths;
    for (const auto& c : cases) {
        paths.push_back("/" + std::to_string(paths.size()));
        tree->addItem(make(c.kind), paths.back());
    }
    mountFs();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        const time_t before = std::time(nullptr);
        EXPECT_EQ(change(c.what, at(paths[i])), c.error);
        struct stat st {};
        ASSERT_EQ(stat(at(paths[i]).c_str(), &st), 0) << std::strerror(errno);
        EXPECT_EQ(st.st_size, c.size);
        EXPECT_EQ(st.st_mode & 07777,
                  c.kind == EKind::fixed || c.kind == EKind::generated ? 0444u : 0644u);
        if (c.modified == 0) {
            EXPECT_GE(st.st_mtim.tv_sec, before);
        } else {
            EXPECT_EQ(st.st_mtim.tv_sec, c.modified);
        }
    }
    for (const auto& number : numbers) EXPECT_EQ(number->get(), 7);
    // A folder has no times of its own either.
    EXPECT_EQ(change(EChange::touch, dir), 0);
    EXPECT_EQ(change(EChange::chmod, dir), EPERM);
    // A buffer grows with zero bytes, up to its maximum.
    EXPECT_EQ(shell("cd '" + dir + "' && truncate -s 7 1 && od -An -c 1 | tr -s ' '"),
              " f i r s \\0 \\0 \\0\n");
    EXPECT_EQ(errnoOf(truncate(at("/1").c_str(), 17)), EFBIG);
    EXPECT_EQ(errnoOf(truncate(at("/1").c_str(), 16)), 0);
}

// Another process sees what a truncate left at once, and the program too,
// though the kernel kept the pages of the first read.
TEST_F(CSetattrTest, ATruncatedBufferReadsShortElsewhere) {
    auto notes = makeBufferFile(64, "first note\nsecond note\n");
    tree->addItem(notes, "/notes");
    mountFs();
    const std::string in = "cd '" + dir + "' && ";
    EXPECT_EQ(shell(in + "cat notes"), "first note\nsecond note\n");
    EXPECT_EQ(shell(in + "truncate -s 11 notes"), "");
    EXPECT_EQ(shell(in + "cat notes && stat -c %s notes"), "first note\n11\n");
    EXPECT_EQ(notes->content(), "first note\n");
}

// A descriptor's ftruncate reaches the object it opened, never the one
// registered under its path since.
TEST_F(CSetattrTest, FtruncateOfAReplacedFileLeavesItsSuccessor) {
    auto first = makeBufferFile(64, "first\n");
    auto second = makeBufferFile(64, "second\n");
    tree->addItem(first, "/notes");
    mountFs();
    const int fd = open(at("/notes").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    tree->addItem(second, "/notes");
    EXPECT_EQ(errnoOf(ftruncate(fd, 0)), ENODEV);
    close(fd);
    EXPECT_EQ(second->content(), "second\n");
    EXPECT_EQ(first->content(), "first\n");
    EXPECT_EQ(readAll(at("/notes")), "second\n");
}

// Python's f.seek(0); f.write(text); f.truncate() on a value: the length
// written keeps the text, 0 starts it anew.
TEST_F(CSetattrTest, AValueTakesTheTruncateOfItsOwnText) {
    CValue<int> number(7);
    tree->addItem(makeValueFile(number), "/number");
    mountFs();
    const int fd = open(at("/number").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(pwrite(fd, "12\n", 3, 0), 3);
    EXPECT_EQ(errnoOf(ftruncate(fd, 3)), 0);
    EXPECT_EQ(errnoOf(ftruncate(fd, 2)), EINVAL);
    EXPECT_EQ(errnoOf(ftruncate(fd, 0)), 0);
    EXPECT_EQ(pwrite(fd, "5\n", 2, 0), 2);
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(number.get(), 5);
    EXPECT_EQ(readAll(at("/number")), "5\n");
}

}  // namespace
}  // namespace fuselib::test
