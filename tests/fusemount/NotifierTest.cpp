// The notifier with a FIFO for the FUSE device: what it writes and in which
// order, how it merges notices, and what it does while the device blocks or
// refuses.
#include "LogCapture.h"
#include "fusemount/MountCounters.h"
#include "fusemount/Notifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fuselib::test {
namespace {

using mount::CNotifier;
using mount::SNotice;

constexpr auto GUARD = std::chrono::seconds(10);

bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + GUARD;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// One notice as read back from the device.
struct SWritten {
    std::int32_t code = 0;
    std::uint64_t ino = 0;
    std::string name;
    bool operator==(const SWritten& o) const {
        return code == o.code && ino == o.ino && name == o.name;
    }
    bool operator<(const SWritten& o) const {
        return std::tie(code, ino, name) < std::tie(o.code, o.ino, o.name);
    }
};

std::ostream& operator<<(std::ostream& out, const SWritten& w) {
    return out << "{" << w.code << ", " << w.ino << ", \"" << w.name << "\"}";
}

SWritten writtenOf(const SNotice& n) {
    const bool inode = n.kind == SNotice::EKind::Inode;
    return {inode ? FUSE_NOTIFY_INVAL_INODE : FUSE_NOTIFY_INVAL_ENTRY, n.ino, n.name};
}

SNotice entry(fuse_ino_t parent, std::string name) {
    return {SNotice::EKind::Entry, parent, std::move(name)};
}

SNotice inode(fuse_ino_t ino) {
    return {SNotice::EKind::Inode, ino, {}};
}

// A FIFO rather than a pipe: its writes block once it is full, fail with
// EPIPE while nobody reads it, and work again once somebody does.
class CFifoDevice {
public:
    CFifoDevice() {
        char pattern[] = "/tmp/fusemount-notifier.XXXXXX";
        if (!mkdtemp(pattern)) ADD_FAILURE() << std::strerror(errno);
        dir = pattern;
        path = dir + "/device";
        if (mkfifo(path.c_str(), 0600) != 0) ADD_FAILURE() << std::strerror(errno);
        openReader();
        writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (writer < 0) ADD_FAILURE() << std::strerror(errno);
        // As small as it gets, so that fill() writes little.
        fcntl(writer, F_SETPIPE_SZ, 4096);
    }
    ~CFifoDevice() {
        closeReader();
        closeWriter();
        unlink(path.c_str());
        rmdir(dir.c_str());
    }
    int writeEnd() const { return writer; }

    void openReader() {
        reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (reader < 0) ADD_FAILURE() << std::strerror(errno);
    }
    void closeReader() {
        if (reader >= 0) close(reader);
        reader = -1;
    }
    void closeWriter() {
        if (writer >= 0) close(writer);
        writer = -1;
    }

    // Until it is full, so that the next notice blocks; drain() skips what
    // this wrote.
    void fill() {
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const char byte = 0;
        while (write(fd, &byte, 1) == 1) ++filler;
        EXPECT_EQ(errno, EAGAIN);
        close(fd);
    }

    // Parses every whole notice readable now; a malformed one fails the test.
    std::vector<SWritten> drain() {
        char buf[4096];
        ssize_t n;
        while ((n = read(reader, buf, sizeof buf)) > 0) {
            const std::size_t skipped = std::min(filler, static_cast<std::size_t>(n));
            filler -= skipped;
            bytes.append(buf + skipped, static_cast<std::size_t>(n) - skipped);
        }
        std::vector<SWritten> out;
        while (bytes.size() >= sizeof(fuse_out_header)) {
            fuse_out_header header;
            std::memcpy(&header, bytes.data(), sizeof header);
            if (header.len < sizeof header || bytes.size() < header.len) break;
            const char* body = bytes.data() + sizeof header;
            const std::size_t length = header.len - sizeof header;
            EXPECT_EQ(header.unique, 0u);
            SWritten w;
            w.code = header.error;
            if (header.error == FUSE_NOTIFY_INVAL_INODE) {
                EXPECT_EQ(length, sizeof(fuse_notify_inval_inode_out));
                fuse_notify_inval_inode_out inode;
                std::memcpy(&inode, body, sizeof inode);
                EXPECT_EQ(inode.off, 0);
                EXPECT_EQ(inode.len, 0);
                w.ino = inode.ino;
            } else if (header.error == FUSE_NOTIFY_INVAL_ENTRY) {
                fuse_notify_inval_entry_out entry;
                std::memcpy(&entry, body, sizeof entry);
                // The name with its NUL, as the kernel insists.
                EXPECT_EQ(length, sizeof entry + entry.namelen + 1);
                EXPECT_EQ(body[sizeof entry + entry.namelen], '\0');
                w.ino = entry.parent;
                w.name.assign(body + sizeof entry, entry.namelen);
            } else {
                ADD_FAILURE() << "unexpected notice code " << header.error;
            }
            out.push_back(w);
            bytes.erase(0, header.len);
        }
        return out;
    }

    // Closes the test's own end and waits for the end of file, which comes
    // once every process that could write to the device has ended.
    bool allWritersEnd() {
        closeWriter();
        const auto end = std::chrono::steady_clock::now() + GUARD;
        while (std::chrono::steady_clock::now() < end) {
            pollfd fd{reader, POLLIN, 0};
            poll(&fd, 1, 100);
            char buf[4096];
            if (read(reader, buf, sizeof buf) == 0) return true;
        }
        return false;
    }

private:
    std::string dir;
    std::string path;
    int reader = -1;
    int writer = -1;
    std::size_t filler = 0;
    std::string bytes;
};

// Until a writer has written a notice of node 2 and is idle. A wait would
// not do: it returns early while a slow first writer makes the node count as
// stuck.
void warmUp(CNotifier& notifier, CFifoDevice& device) {
    notifier.post({inode(2)});
    std::vector<SWritten> written;
    EXPECT_TRUE(eventually([&] {
        for (const SWritten& w : device.drain()) written.push_back(w);
        return !written.empty();
    }));
    EXPECT_EQ(written, std::vector<SWritten>{writtenOf(inode(2))});
}

TEST(Notifier, WritesEachNoticeAsTheKernelReadsItAndWakesPollersOnlyAfterwards) {
    CFifoDevice device;
    std::mutex mutex;
    std::vector<SWritten> written;
    // Per woken inode: whether its notice was readable when the callback ran.
    std::vector<std::pair<fuse_ino_t, bool>> wakes;
    CNotifier notifier(device.writeEnd(), "/test", [&](fuse_ino_t ino) {
        std::lock_guard<std::mutex> lock(mutex);
        for (const SWritten& w : device.drain()) written.push_back(w);
        bool told = false;
        for (const SWritten& w : written) told |= w.code == FUSE_NOTIFY_INVAL_INODE && w.ino == ino;
        wakes.emplace_back(ino, told);
    });

    const std::vector<std::vector<SNotice>> batches = {
        {inode(5)},
        {entry(1, "name"), inode(1), inode(7)},
        {entry(9, "only an entry"), entry(9, std::string(255, 'n'))},
        {inode(12), inode(13)},
    };
    std::vector<SWritten> expected;
    std::vector<std::pair<fuse_ino_t, bool>> expectedWakes;
    // A name longer than any the kernel keeps is not written at all.
    notifier.post({entry(9, std::string(256, 'n'))});
    for (const auto& batch : batches) {
        for (const SNotice& n : batch) {
            expected.push_back(writtenOf(n));
            if (n.kind == SNotice::EKind::Inode) expectedWakes.emplace_back(n.ino, true);
        }
        notifier.post(batch);
    }
    EXPECT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(mutex);
        for (const SWritten& w : device.drain()) written.push_back(w);
        return written.size() >= expected.size() && wakes.size() >= expectedWakes.size();
    }));
    notifier.stop();

    std::lock_guard<std::mutex> lock(mutex);
    for (const SWritten& w : device.drain()) written.push_back(w);
    // Notices of different nodes may go through different writers.
    std::sort(written.begin(), written.end());
    std::sort(expected.begin(), expected.end());
    std::sort(wakes.begin(), wakes.end());
    std::sort(expectedWakes.begin(), expectedWakes.end());
    EXPECT_EQ(written, expected);
    EXPECT_EQ(wakes, expectedWakes);
}

// While the device blocks on a first notice, the later ones of the node
// wait, merged: each comes out once, oldest first, however often it was
// posted; one posted again while being written comes out once more.
TEST(Notifier, MergesWhatWaitsAndWritesItOldestFirst) {
    CFifoDevice device;
    CNotifier notifier(device.writeEnd(), "/test", [](fuse_ino_t) {});
    warmUp(notifier, device);

    device.fill();
    notifier.post({entry(1, "plug")});
    ASSERT_TRUE(eventually([&] { return notifier.stuck(1); }));

    std::vector<SNotice> keys;
    for (int i = 0; i < 10; ++i) keys.push_back(entry(1, "key" + std::to_string(i)));
    const struct {
        std::vector<SNotice> posted;
        std::vector<SNotice> written;
    } steps[] = {
        {{entry(1, "b"), inode(1)}, {entry(1, "b"), inode(1)}},
        {{entry(1, "a"), entry(1, "b")}, {entry(1, "a")}},
        {{entry(1, "plug")}, {entry(1, "plug")}},
        {keys, keys},
    };
    std::vector<SWritten> expected = {writtenOf(entry(1, "plug"))};
    CNotifier::STicket last;
    for (const auto& step : steps) {
        for (const SNotice& n : step.written) expected.push_back(writtenOf(n));
        last = notifier.post(step.posted);
    }
    for (int i = 0; i < 100000; ++i) last = notifier.post({keys[i % keys.size()]});

    std::vector<SWritten> written;
    EXPECT_TRUE(eventually([&] {
        for (const SWritten& w : device.drain()) written.push_back(w);
        return written.size() >= expected.size();
    }));
    notifier.waitFor(last, GUARD);
    notifier.stop();
    for (const SWritten& w : device.drain()) written.push_back(w);
    EXPECT_EQ(written, expected);
}

// A notice the kernel refuses leaves its node stuck until a later notice of
// it goes through; the node of a name is its directory.
TEST(Notifier, ARefusedNoticeLeavesItsNodeStuckUntilALaterOneIsWritten) {
    const CLogCapture log;
    const struct {
        SNotice refused;
        SNotice later;
    } cases[] = {
        {inode(5), entry(5, "x")},
        {entry(6, "y"), inode(6)},
    };
    std::size_t refusals = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(writtenOf(c.refused));
        CFifoDevice device;
        CNotifier notifier(device.writeEnd(), "/test", [](fuse_ino_t) {});
        warmUp(notifier, device);
        device.closeReader();
        notifier.post({c.refused});
        ++refusals;
        ASSERT_TRUE(eventually([&] { return log.errors().size() == refusals; }));
        EXPECT_TRUE(notifier.stuck(c.refused.ino));
        EXPECT_FALSE(notifier.stuck(c.refused.ino + 1));

        // A wait for a notice of a stuck node returns at once.
        device.openReader();
        notifier.post({c.later});
        EXPECT_TRUE(eventually([&] { return !notifier.stuck(c.refused.ino); }));
        EXPECT_EQ(device.drain(), std::vector<SWritten>{writtenOf(c.later)});
    }
    const std::vector<std::string> errors = log.errors();
    ASSERT_EQ(errors.size(), 2u);
    for (const std::string& error : errors)
        EXPECT_NE(error.find(std::strerror(EPIPE)), std::string::npos) << error;
}

// The kernel keeps a writer: waits give up, the node counts as stuck (said
// once, after a second), stop() returns, and the writer ends once the kernel
// lets it go.
TEST(Notifier, AWriterTheDeviceHoldsKeepsNobodyWaiting) {
    const CLogCapture log;
    CFifoDevice device;
    const auto counters = std::make_shared<mount::CMountCounters>();
    CNotifier notifier(device.writeEnd(), "/test", [](fuse_ino_t) {}, counters);
    warmUp(notifier, device);

    device.fill();
    notifier.waitFor(notifier.post({inode(7)}));
    EXPECT_TRUE(eventually([&] { return notifier.stuck(7); }));
    EXPECT_FALSE(notifier.stuck(2));
    notifier.waitFor(notifier.post({inode(7)}));
    EXPECT_GE(counters->snapshot().lateNotices, 1u);
    EXPECT_TRUE(eventually([&] { return !log.errors().empty(); }));

    notifier.stop();
    const std::vector<std::string> errors = log.errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("short timeouts"), std::string::npos) << errors[0];
    EXPECT_TRUE(device.allWritersEnd());
}

}  // namespace
}  // namespace fuselib::test
