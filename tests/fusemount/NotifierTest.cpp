// The notifier with a pipe for the FUSE device: what it writes, and that a
// woken poller can already count on the kernel having been told.
#include "fusemount/Notifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fuse.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace fuselib::test {
namespace {

using mount::CNotifier;
using mount::SNotice;

// One notice as read back from the device.
struct SWritten {
    std::int32_t code = 0;
    std::uint64_t ino = 0;
    std::string name;
    bool operator==(const SWritten& o) const {
        return code == o.code && ino == o.ino && name == o.name;
    }
};

std::ostream& operator<<(std::ostream& out, const SWritten& w) {
    return out << "{" << w.code << ", " << w.ino << ", \"" << w.name << "\"}";
}

class CPipeDevice {
public:
    CPipeDevice() {
        if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) ADD_FAILURE() << std::strerror(errno);
    }
    ~CPipeDevice() {
        close(fds[0]);
        close(fds[1]);
    }
    int writeEnd() const { return fds[1]; }

    // Parses every whole notice readable now; a malformed one fails the test.
    std::vector<SWritten> drain() {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            bytes.append(buf, static_cast<std::size_t>(n));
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

private:
    int fds[2] = {-1, -1};
    std::string bytes;
};

TEST(Notifier, WakesPollersOnlyOnceTheKernelCanReadTheNotice) {
    CPipeDevice device;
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

    const struct {
        std::vector<SNotice> notices;
    } batches[] = {
        {{{SNotice::EKind::Inode, 5, {}}}},
        {{{SNotice::EKind::Entry, 1, "name"},
          {SNotice::EKind::Inode, 1, {}},
          {SNotice::EKind::Inode, 7, {}}}},
        {{{SNotice::EKind::Entry, 9, "only an entry"}}},
        {{{SNotice::EKind::Inode, 12, {}}, {SNotice::EKind::Inode, 13, {}}}},
    };
    std::vector<SWritten> expected;
    std::vector<std::pair<fuse_ino_t, bool>> expectedWakes;
    std::uint64_t ticket = 0;
    for (const auto& batch : batches) {
        for (const SNotice& n : batch.notices) {
            const bool inode = n.kind == SNotice::EKind::Inode;
            expected.push_back(
                {inode ? FUSE_NOTIFY_INVAL_INODE : FUSE_NOTIFY_INVAL_ENTRY, n.ino, n.name});
            if (inode) expectedWakes.emplace_back(n.ino, true);
        }
        ticket = notifier.post(batch.notices);
    }
    // A generous bound: only a stuck test waits that long.
    notifier.waitFor(ticket, std::chrono::seconds(10));
    notifier.stop();

    std::lock_guard<std::mutex> lock(mutex);
    for (const SWritten& w : device.drain()) written.push_back(w);
    EXPECT_EQ(written, expected);
    EXPECT_EQ(wakes, expectedWakes);
}

}  // namespace
}  // namespace fuselib::test
