// The mount's statistics through a real mount, the files that publish them,
// and a wrapping tree that keeps the descriptors, the notices and the items'
// open files.
#include "MountFixture.h"
#include "fuselib/FuseFsForwarder.h"
#include "fuselib/Items.h"
#include "fusemount/MountStats.h"

#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>

#include <atomic>
#include <functional>
#include <numeric>

namespace fuselib::test {
namespace {

// Returns 0 when the folder can't be opened. The callers below drop the count: they want the
// opendir and the readdir requests that reading to the end causes.
std::size_t listing(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (!d) return 0;
    std::size_t names = 0;
    while (readdir(d)) ++names;
    closedir(d);
    return names;
}

// An errno without an entry counts as 0, so a difference between two snapshots also works for the
// first failure of its kind.
std::uint64_t failures(const SFuseMountStats& stats, int error) {
    const auto found = stats.failures.find(error);
    return found == stats.failures.end() ? 0 : found->second;
}

// The typed start value makes the sum run in 64 bits; a plain 0 would add up in int.
std::uint64_t total(const std::array<std::uint64_t, SFuseMountStats::OPERATIONS>& requests) {
    return std::accumulate(requests.begin(), requests.end(), std::uint64_t{0});
}

// Builds the text that the published requests file must match byte for byte: one "name count" line
// per operation in enum order, zero counts included.
std::string requestsText(const SFuseMountStats& stats) {
    std::string text;
    for (std::size_t i = 0; i < SFuseMountStats::OPERATIONS; ++i) {
        text += std::string(SFuseMountStats::operationName(static_cast<EFuseOperation>(i))) + " " +
                std::to_string(stats.requests[i]) + "\n";
    }
    return text;
}

// The newline that ends the text adds no empty last entry: "a 1\nb 2\n" gives two lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The count on the line that starts with name and a space, or -1.
long long valueOf(const std::string& text, const std::string& name) {
    for (const std::string& line : lines(text)) {
        // rfind at position 0 tests only the start of the line. The space belongs to the match:
        // without it "read" would also accept the line "readdir 4".
        if (line.rfind(name + " ", 0) == 0) return std::stoll(line.substr(name.size() + 1));
    }
    return -1;
}

class CStatsTest : public CMountTest {
protected:
    // A tree that wraps the fixture's must outlive the mount, also one that
    // stop() left hanging.
    void TearDown() override {
        // One shared pointer carries both owners. A pair destroys its second member first, so if
        // these are the last owners, the wrapper goes before the tree it was built on.
        if (!stopsWithin(
                mount,
                std::make_shared<std::pair<std::shared_ptr<CFuseFs>, std::shared_ptr<IFuseFs>>>(
                    tree, wrapper))) {
            // This records the failure without leaving the function, so the fixture's own cleanup
            // still runs.
            ADD_FAILURE() << "stop() did not return within " << GUARD.count() << " s";
        }
        CMountTest::TearDown();
    }

    std::shared_ptr<IFuseFs> wrapper;
};

TEST_F(CStatsTest, CountsEveryKindOfRequestWithItsFailuresAndBytes) {
    add("/file", "eleven text");
    add("/target", "");
    add("/sub/item", "");
    // Made by hand because the counters must read zero between the construction and start().
    mount = std::make_unique<CFuseMount>(*tree, dir);
    const SFuseMountStats before = mount->statistics();
    EXPECT_EQ(total(before.requests), 0u);
    EXPECT_EQ(before.workers, 0u);
    mount->start();
    crash::arm(dir);

    // One row makes a real system call and names the counter that must grow by it.
    struct SCase {
        const char* name;
        std::function<void()> act;
        EFuseOperation operation;
        int error;  // the failure it counts, 0 for none
    };
    const SCase cases[] = {
        {"stat of a missing name",
         [&] {
             struct stat st;
             stat(at("/missing").c_str(), &st);
         },
         EFuseOperation::Lookup, ENOENT},
        {"opendir", [&] { listing(at("/")); }, EFuseOperation::Opendir, 0},
        // A folder not listed before: the kernel keeps the listings of a
        // tree that announces its changes.
        {"readdir", [&] { listing(at("/sub")); }, EFuseOperation::Readdir, 0},
        {"open", [&] { readAll(at("/file")); }, EFuseOperation::Open, 0},
        {"read", [&] { readAll(at("/file")); }, EFuseOperation::Read, 0},
        {"write",
         [&] {
             const int fd = open(at("/target").c_str(), O_WRONLY);
             // These 6 bytes are the only ones this test writes through the mount, so bytesWritten
             // can be compared with 6 itself below, not with a difference.
             EXPECT_EQ(write(fd, "abcdef", 6), 6);
             close(fd);
         },
         EFuseOperation::Write, 0},
        {"getxattr of a missing name",
         [&] {
             char buf[8];
             // The file exists and only the attribute is missing, so the error to count is ENODATA
             // and not the ENOENT of a failed lookup.
             getxattr(at("/file").c_str(), "user.none", buf, sizeof buf);
         },
         EFuseOperation::Getxattr, ENODATA},
        {"listxattr", [&] { listxattr(at("/file").c_str(), nullptr, 0); },
         EFuseOperation::Listxattr, 0},
        {"ioctl",
         [&] {
             const int fd = open(at("/file").c_str(), O_RDONLY);
             // The result is ignored: the row asks only that the request is counted, whatever the
             // item answers.
             ioctl(fd, _IO('Z', 99));
             close(fd);
         },
         EFuseOperation::Ioctl, 0},
        {"statfs",
         [&] {
             struct statvfs st;
             statvfs(dir.c_str(), &st);
         },
         EFuseOperation::Statfs, 0},
        {"mkdir", [&] { mkdir(at("/made").c_str(), 0755); }, EFuseOperation::Refused, EPERM},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row takes its own pair of snapshots, so what earlier rows counted can't satisfy it.
        // The checks ask for growth, not an exact step, as one call may cause several requests.
        const SFuseMountStats was = mount->statistics();
        c.act();
        const SFuseMountStats now = mount->statistics();
        EXPECT_GT(now.count(c.operation), was.count(c.operation));
        if (c.error != 0) {
            EXPECT_GT(failures(now, c.error), failures(was, c.error));
        }
    }

    // Size-less items are read with direct I/O: every byte read is counted once.
    const SFuseMountStats was = mount->statistics();
    EXPECT_EQ(readAll(at("/file")), "eleven text");
    const SFuseMountStats now = mount->statistics();
    // A difference, because the open and read rows have already read this file. "eleven text" is
    // 11 bytes long.
    EXPECT_EQ(now.bytesRead - was.bytesRead, 11u);
    EXPECT_EQ(now.bytesWritten, 6u);
    EXPECT_GE(now.workers, 1u);
    EXPECT_LE(now.waitingWorkers, now.workers);

    mount->stop();
    // The sums are compared only after the stop: with no workers left, no request can be counted
    // between one sum and the other.
    const SFuseMountStats final = mount->statistics();
    EXPECT_EQ(final.workers, 0u);
    EXPECT_EQ(final.waitingWorkers, 0u);
    // Each request served lands in one latency bucket.
    EXPECT_EQ(std::accumulate(final.latency.begin(), final.latency.end(), std::uint64_t{0}),
              total(final.requests));
    // A second snapshot must give the same text, as the counters stand still once the mount has
    // stopped.
    EXPECT_EQ(requestsText(mount->statistics()), requestsText(final));
}

TEST_F(CStatsTest, CountsFailuresByErrno) {
    struct SCase {
        int thrown;
        int answered;
    };
    // 5000 stands for a code that is no errno: the reader must get EIO, and the failure must be
    // counted under EIO, the error the reader saw.
    const SCase cases[] = {{EACCES, EACCES}, {EBUSY, EBUSY}, {ENOSPC, ENOSPC}, {5000, EIO}};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        auto item = add("/case" + std::to_string(i));
        item->readOutcome = EOutcome::FuseExc;
        item->failCode = cases[i].thrown;
    }
    mountFs();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].thrown);
        CLogCapture log;
        const int fd = open(at("/case" + std::to_string(i)).c_str(), O_RDONLY);
        // Only the read is set to fail, so the open has to succeed.
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // Taken after the open, with its counterpart before the close, so that a single read lies
        // between the two and the differences can be exactly 1.
        const SFuseMountStats was = mount->statistics();
        char buf[8];
        EXPECT_EQ(errnoOf(read(fd, buf, sizeof buf)), cases[i].answered);
        const SFuseMountStats now = mount->statistics();
        close(fd);
        EXPECT_EQ(failures(now, cases[i].answered) - failures(was, cases[i].answered), 1u);
        EXPECT_EQ(now.count(EFuseOperation::Read) - was.count(EFuseOperation::Read), 1u);
    }
}

TEST_F(CStatsTest, PublishedFilesShowTheNumbersAndOutliveTheMount) {
    add("/file", "some text");
    mountFs();
    // The files go into the tree that is being mounted, so the mount serves its own figures.
    // Reading them moves the counters, which is why most checks below are lower bounds.
    mount->publishStatistics(*tree, "/.mount/");
    EXPECT_EQ(readAll(at("/file")), "some text");
    struct stat st;
    // Provides the ENOENT that the errors file must show.
    EXPECT_NE(stat(at("/missing").c_str(), &st), 0);

    const std::string requests = readAll(at("/.mount/requests"));
    const std::vector<std::string> names = [&] {
        std::vector<std::string> out;
        for (const std::string& line : lines(requests))
            out.push_back(line.substr(0, line.find(' ')));
        return out;
    }();
    // Fixes the names and their order: an operation added, renamed or moved needs the same change
    // here.
    EXPECT_EQ(names, (std::vector<std::string>{"lookup", "getattr", "open", "read", "write",
                                               "flush", "release", "opendir", "readdir",
                                               "releasedir", "getxattr", "listxattr", "ioctl",
                                               "poll", "statfs", "forget", "refused", "other"}));
    EXPECT_GE(valueOf(requests, "read"), 2);
    EXPECT_GE(valueOf(requests, "open"), 2);
    EXPECT_GE(valueOf(readAll(at("/.mount/errors")), "ENOENT"), 1);
    const std::string bytes = readAll(at("/.mount/bytes"));
    // "some text" gives 9 bytes, and the published files read before this one add theirs. Nothing
    // is written, so the other count is exact.
    EXPECT_GE(valueOf(bytes, "read"), 9);
    EXPECT_EQ(valueOf(bytes, "written"), 0);
    const std::vector<std::string> latency = lines(readAll(at("/.mount/latency")));
    // Must end the test on a mismatch, as front() and back() on an empty vector are undefined.
    ASSERT_EQ(latency.size(), SFuseMountStats::LATENCY_BUCKETS);
    EXPECT_EQ(latency.front().rfind("<1us ", 0), 0u);
    EXPECT_EQ(latency.back().rfind(">=1048576us ", 0), 0u);
    const std::string workers = readAll(at("/.mount/workers"));
    EXPECT_GE(valueOf(workers, "running"), 1);
    // valueOf gives -1 for a missing line, so this checks that the line is there even when no
    // worker waits.
    EXPECT_GE(valueOf(workers, "waiting"), 0);
    EXPECT_GE(valueOf(readAll(at("/.mount/notices")), "sent"), 0);

    // Without the mount the files show its final figures.
    mount->stop();
    // Taken between stop() and reset(): the counters no longer move and the mount object still
    // exists.
    const SFuseMountStats final = mount->statistics();
    mount.reset();
    char buf[4096];
    // Read from the tree directly, as no mount is left to go through. 18 lines of at most 32
    // characters (name, space, 20 digits, newline) fit the buffer in one call.
    const int n = tree->readFromFile("/.mount/requests", buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), requestsText(final));
}

// A decorator as a program writes one: counts the opens it passes on.
class COpenCounter : public CFuseFsForwarder {
public:
    using CFuseFsForwarder::CFuseFsForwarder;
    void openResolved(const item_handle_t& item, const std::string& path, int flags,
                      std::unique_ptr<IFuseFsOpenFile>& file) override {
        // Counts before passing the call on, so an open that then fails is counted too.
        ++opens;
        CFuseFsForwarder::openResolved(item, path, flags, file);
    }
    // Atomic because the mount's workers may open files at the same time while the test reads the
    // count.
    std::atomic<int> opens{0};
};

TEST_F(CStatsTest, AForwardingDecoratorKeepsDescriptorsAndNotices) {
    auto old = add("/file", "old");
    old->info.value1.set(3);
    add("/gone");
    auto counter = std::make_shared<COpenCounter>(*tree);
    wrapper = counter;
    COpenCounter& counted = *counter;
    // Without the notices, the kernel would keep every entry and record for an hour.
    SFuseMountOptions options;
    options.entryTimeout = 3600;
    options.attrTimeout = 3600;
    mountFs(options, &counted);

    struct stat st;
    // The two stats put both names and their records into the kernel's caches. Without them the
    // later checks would pass even if no notice arrived.
    ASSERT_EQ(stat(at("/gone").c_str(), &st), 0) << std::strerror(errno);
    ASSERT_EQ(stat(at("/file").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 3);
    const int held = open(at("/file").c_str(), O_RDONLY);
    ASSERT_GE(held, 0) << std::strerror(errno);
    EXPECT_EQ(counted.opens, 1);

    const std::uint64_t noticesBefore = mount->statistics().notices;
    // The changes are made on the tree beneath, not on the decorator, so their notices must get
    // past it to reach the mount.
    add("/file", "REPLACED", [](CTestItem& i) { i.info.value1.set(8); });
    tree->removeItem("/gone");

    char buf[16];
    // The held descriptor belongs to the replaced item and must not read the new item's text.
    EXPECT_EQ(errnoOf(pread(held, buf, sizeof buf, 0)), ENODEV);
    close(held);
    ASSERT_EQ(stat(at("/file").c_str(), &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 8);
    EXPECT_EQ(readAll(at("/file")), "REPLACED");
    EXPECT_EQ(errnoOf(stat(at("/gone").c_str(), &st)), ENOENT);
    EXPECT_GT(mount->statistics().notices, noticesBefore);
    // The second open is the one in readAll; the stats and the pread add none.
    EXPECT_EQ(counted.opens, 2);
}

// What a ready-made file does in its own open file still happens behind a
// forwarder: a text value takes its text at close, a buffer empties on
// O_TRUNC only, is written in place otherwise and takes truncates, and a
// generated file reads one version per pass however small the reads.
TEST_F(CStatsTest, AForwarderKeepsTheItemsOpenFiles) {
    CValue<std::string> name{"old"};
    tree->addItem(makeValueFile(name), "/name");
    auto notes = makeBufferFile(64, "first note\n");
    tree->addItem(notes, "/notes");
    std::atomic<int> served{0};
    // Each version of its own length, so that a mix of two shows.
    auto generate = [&] {
        // The count sets both the digit and how often it appears: "served 1", then "served 22".
        // This works up to 9, the last single digit.
        const int n = ++served;
        return "served " + std::string(static_cast<std::size_t>(n), static_cast<char>('0' + n)) +
               "\n";
    };
    tree->addItem(makeGeneratedFile(generate), "/status");
    wrapper = std::make_shared<CFuseFsForwarder>(*tree);
    mountFs({}, wrapper.get());

    int fd = open(at("/name").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Written in two parts to show that neither write alone changes the value.
    for (const std::string part : {"new ", "name\n"}) {
        EXPECT_EQ(write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()))
            << std::strerror(errno);
        EXPECT_EQ(name.get(), "old") << "before the close";
    }
    EXPECT_EQ(close(fd), 0) << std::strerror(errno);
    // The newline that ended the last write is not part of the value.
    EXPECT_EQ(name.get(), "new name");
    // The shell's redirection truncates, writes and closes in another process; system() returns
    // after that, so the value can be checked at once.
    EXPECT_EQ(std::system(("echo echoed > '" + at("/name") + "'").c_str()), 0);
    EXPECT_EQ(name.get(), "echoed");

    fd = open(at("/notes").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Without O_TRUNC one byte at offset 0 changes only the first letter and the rest stays.
    EXPECT_EQ(pwrite(fd, "F", 1, 0), 1) << std::strerror(errno);
    close(fd);
    EXPECT_EQ(notes->content(), "First note\n");
    fd = open(at("/notes").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    close(fd);
    EXPECT_EQ(notes->content(), "");
    fd = open(at("/notes").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(pwrite(fd, "abcdef", 6, 0), 6) << std::strerror(errno);
    // First a truncate through the descriptor, "abcdef" to "abcd", then one by path with no
    // descriptor of its own, down to "ab".
    EXPECT_EQ(ftruncate(fd, 4), 0) << std::strerror(errno);
    close(fd);
    EXPECT_EQ(truncate(at("/notes").c_str(), 2), 0) << std::strerror(errno);
    EXPECT_EQ(notes->content(), "ab");

    // Two passes interleaved, each reading its own version to the end.
    const int first = open(at("/status").c_str(), O_RDONLY);
    const int second = open(at("/status").c_str(), O_RDONLY);
    ASSERT_GE(first, 0) << std::strerror(errno);
    ASSERT_GE(second, 0) << std::strerror(errno);
    // Reads byte by byte at the offset where text ends, so a later call with the same string
    // continues the pass. It stops early at the end of the file.
    auto readOn = [](int from, std::string& text, std::size_t bytes) {
        char c;
        while (bytes-- > 0 && pread(from, &c, 1, static_cast<off_t>(text.size())) == 1) text += c;
    };
    std::string firstText;
    std::string secondText;
    // Takes "ser" and pauses. The second descriptor then reads its whole version before the first
    // goes on, so a text shared between the two would show in the digits.
    readOn(first, firstText, 3);
    readOn(second, secondText, 100);
    readOn(first, firstText, 100);
    close(first);
    close(second);
    EXPECT_EQ(firstText, "served 1\n");
    EXPECT_EQ(secondText, "served 22\n");
}

}  // namespace
}  // namespace fuselib::test
