// Six client threads drive a mounted tree with ordinary system calls while
// the owner swaps or re-registers the whole tree 500 times. Every call is
// bounded and classified: ok, an errno the situation explains (a path that
// went away), or unexpected. Afterwards the process is back to its
// descriptors and threads.
#include "MountHarness.h"

#include "fuselib/FuseExc.h"

#include <sys/ioctl.h>
#include <sys/xattr.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <random>
#include <set>

using namespace fuselib;
using namespace fuselib::test;

namespace {

// Each client draws a path and one of six operations from its own seeded generator, makes the
// calls through the watchdog and books the result in its own STally. The owner's thread paces its
// swaps by the shared progress counter, and adds up the tallies once the clients are joined.
// Content, attribute and ioctl answer depend on the path or a constant alone, so an answer can be
// checked without knowing which registration gave it. The tree is filled before it is mounted, and
// the process counts are taken before the mount and compared after the mount and the watchdog are
// gone.
constexpr int CLIENTS = 6;
constexpr int CALLS_PER_CLIENT = 2000;
constexpr int SWAPS = 500;
// _IOR puts the direction and the 8-byte size into the number, which is what tells FUSE to copy
// the result back into the caller's value.
constexpr unsigned long QUERY = _IOR('R', 1, std::uint64_t);
constexpr std::uint64_t ANSWER = 0x1234abcdULL;

// The order matters: itemFor gives a size to the even positions, so /top, /d1/f1, /d2/f0 and
// /d2/deep/f0 are sized and the other three are not.
const std::vector<std::string> PATHS = {"/top", "/d1/f0", "/d1/f1", "/d1/f2", "/d2/f0", "/d2/f1", "/d2/deep/f0"};
const std::vector<std::string> DIRS = {"/", "/d1", "/d2", "/d2/deep"};
// One set for all directories: a listing is wrong when it holds a name the tree cannot have. A
// missing name is not counted, since a swap may have taken it away.
const std::set<std::string> NAMES = {".", "..", "top", "d1", "d2", "deep", "f0", "f1", "f2"};

std::string contentOf(const std::string& path) {
    std::string text = "content of " + path + "\n";
    // The longest path gives 11 + 11 + 1 = 23 characters, so this pads with dots and cuts nothing;
    // each item is exactly 64 bytes.
    text.resize(64, '.');
    return text;
}

// Same content for every registration under one path, so that whichever
// item answers, the answer is right.
class CContentItem : public IFuseFsItem {
public:
    CContentItem(const std::string& path, bool sized) : content(contentOf(path)) {
        // Decimal digits, not an octal literal: the stat check expects them to arrive as 0644.
        info.mode.set(644);
        if (sized) info.value1.set(content.size());
        // The value has no terminating zero, so the length getxattr returns is the length of the
        // path.
        info.xattrs.push_back({"user.tag", std::vector<char>(path.begin(), path.end())});
    }
    const SFuseAttributes& getFileInfo() override { return info; }
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        // Must come before the subtraction, which would wrap for an offset past the end. A read of
        // 128 bytes at 0 gives 64, at offset 60 it gives 4.
        if (offset >= content.size()) return 0;
        const unsigned long n = std::min<unsigned long>(size, content.size() - offset);
        std::memcpy(buf, content.data() + offset, n);
        return n;
    }
    // Claims the full size but stores nothing, so content stays constant and needs no lock between
    // threads.
    unsigned long write(const char*, unsigned long size, unsigned long) override { return size; }
    bool tryIoctl(int cmd, void* data) override {
        // QUERY has its top bit set, so as an int it is negative. Without the cast to unsigned it
        // would be sign-extended to 64 bits and match nothing.
        if (static_cast<unsigned>(cmd) != QUERY || data == nullptr) return false;
        std::memcpy(data, &ANSWER, sizeof ANSWER);
        return true;
    }

private:
    const std::string content;
    SFuseAttributes info;
};

std::shared_ptr<IFuseFsItem> itemFor(const std::string& path) {
    // Every other path has a size (page cache), the rest use direct I/O.
    const auto index = std::find(PATHS.begin(), PATHS.end(), path) - PATHS.begin();
    return std::make_shared<CContentItem>(path, index % 2 == 0);
}

struct STally {
    long ok = 0;
    std::map<int, long> expected;  // errno -> count
    std::vector<std::string> unexpected;
    void bad(const std::string& what) {
        // The cap keeps the report short. A call dropped here still shows, because it is missing
        // from the total checked at the end.
        if (unexpected.size() < 20) unexpected.push_back(what);
    }
};

class MountStress : public CMountedTest {};

}  // namespace

TEST_F(MountStress, ClientsWhileTheOwnerSwapsTheTree) {
    std::map<std::string, std::shared_ptr<IFuseFsItem>> initial;
    for (const auto& p : PATHS) initial[p] = itemFor(p);
    fs.setItems(initial);

    const SProcessCounts before = SProcessCounts::now();
    std::vector<STally> tallies(CLIENTS);
    std::atomic<long> progress{0};
    int swaps = 0;
    int hung = 0;
    {
        SFuseMountOptions options;
        // With zero timeouts the kernel looks names and attributes up again for each use; cached
        // ones would hide the swaps from the clients.
        options.entryTimeout = 0;
        options.attrTimeout = 0;
        mountTree(options);
        CWatchdog watchdog(dir, CLIENTS);

        std::vector<std::thread> clients;
        for (int c = 0; c < CLIENTS; ++c) {
            clients.emplace_back([&, c] {
                // The vector has its full size before the first thread starts, so the reference
                // stays valid and no lock is needed.
                STally& t = tallies[static_cast<std::size_t>(c)];
                std::minstd_rand rng(static_cast<unsigned>(77 + c));
                // A break below leaves just the switch, so each call advances progress, failed or
                // not. The owner waits on this count and would spin for ever if some were skipped.
                for (int i = 0; i < CALLS_PER_CLIENT; ++i, ++progress) {
                    const std::string& p = PATHS[rng() % PATHS.size()];
                    const std::string full = at(p);
                    const int op = static_cast<int>(rng() % 6);
                    // 0 means no failure, a positive value is an errno, and -1 marks a refusal
                    // that was the right answer.
                    int error = 0;
                    bool wrong = false;
                    std::string what;
                    switch (op) {
                        case 0: {
                            what = "stat " + p;
                            struct stat st {};
                            if (watchdog.bounded(c, [&] { return stat(full.c_str(), &st); }) != 0) error = errno;
                            else wrong = !S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0644;
                            break;
                        }
                        case 1: {
                            const std::string& d = DIRS[rng() % DIRS.size()];
                            what = "readdir " + d;
                            DIR* handle = watchdog.bounded(c, [&] { return opendir(at(d).c_str()); });
                            if (handle == nullptr) {
                                error = errno;
                                break;
                            }
                            // readdir returns null at the end as well as on failure; errno cleared
                            // beforehand tells the two apart.
                            errno = 0;
                            while (dirent* e = watchdog.bounded(c, [&] { return readdir(handle); })) {
                                if (NAMES.count(e->d_name) == 0) wrong = true;
                            }
                            // Saved before closedir, which may change errno.
                            error = errno;
                            closedir(handle);
                            break;
                        }
                        case 2: {
                            what = "open/read/write/close " + p;
                            const int fd = watchdog.bounded(c, [&] { return open(full.c_str(), O_RDWR); });
                            if (fd < 0) {
                                error = errno;
                                break;
                            }
                            // Twice the content's size, so that a read running past the 64 bytes
                            // would show as a longer string.
                            char buf[128];
                            const ssize_t n = watchdog.bounded(c, [&] { return pread(fd, buf, sizeof buf, 0); });
                            if (n < 0) error = errno;
                            else wrong = std::string(buf, static_cast<std::size_t>(n)) != contentOf(p);
                            if (error == 0 && !wrong) {
                                // The bytes that are there: a cached file keeps what it
                                // was written, the items do not.
                                const std::string same = contentOf(p).substr(3, 2);
                                // Offset 3 of "content of" holds "te", and the same two bytes are
                                // written back there, so later readers still find contentOf(p).
                                const ssize_t w = watchdog.bounded(c, [&] { return pwrite(fd, same.data(), 2, 3); });
                                if (w < 0) error = errno;
                                else wrong = w != 2;
                            }
                            // Closes whatever happened before, but an earlier error is the one
                            // kept.
                            if (watchdog.bounded(c, [&] { return close(fd); }) != 0 && error == 0) error = errno;
                            break;
                        }
                        case 3: {
                            what = "getxattr " + p;
                            char value[64];
                            const ssize_t n = watchdog.bounded(
                                c, [&] { return getxattr(full.c_str(), "user.tag", value, sizeof value); });
                            if (n < 0) error = errno;
                            else wrong = std::string(value, static_cast<std::size_t>(n)) != p;
                            break;
                        }
                        default: {
                            const bool known = op == 4;
                            what = std::string(known ? "ioctl " : "unknown ioctl ") + p;
                            const int fd = watchdog.bounded(c, [&] { return open(full.c_str(), O_RDONLY); });
                            if (fd < 0) {
                                error = errno;
                                break;
                            }
                            std::uint64_t value = 0;
                            // The items do not know command 9, so tryIoctl returns false for it;
                            // if the call succeeds all the same, !known makes it a wrong answer.
                            const unsigned long cmd = known ? QUERY : _IOR('R', 9, std::uint64_t);
                            if (watchdog.bounded(c, [&] { return ioctl(fd, cmd, &value); }) != 0) error = errno;
                            else wrong = !known || value != ANSWER;
                            close(fd);
                            if (!known && error == EINVAL) error = -1;  // the refusal is the answer
                            break;
                        }
                    }
                    if (error == -1 || (error == 0 && !wrong)) {
                        ++t.ok;
                    } else if (error == ENOENT || error == ENODEV || error == ESTALE) {
                        // The owner removed or swapped it just then; ENODEV: the
                        // object a descriptor opened was swapped away; ESTALE:
                        // an open lost the race with a swap twice (the kernel
                        // looks again once on its own).
                        ++t.expected[error];
                    } else {
                        t.bad(what + (wrong ? ": wrong answer" : std::string(": ") + std::strerror(error)));
                    }
                }
            });
        }

        std::minstd_rand rng(5);
        // 6 * 2000 / 500 = 24 client calls for each swap.
        const long perSwap = static_cast<long>(CLIENTS) * CALLS_PER_CLIENT / SWAPS;
        for (swaps = 0; swaps < SWAPS; ++swaps) {
            // Spread over the clients' run, whatever their speed.
            while (progress < swaps * perSwap) std::this_thread::yield();
            if (swaps % 2 == 0) {
                std::map<std::string, std::shared_ptr<IFuseFsItem>> next;
                for (const auto& p : PATHS) {
                    // Each path is kept with a chance of three in four; one left out answers
                    // ENOENT until the next odd round adds it again.
                    if (rng() % 4 != 0) next[p] = itemFor(p);
                }
                fs.setItems(next);
            } else {
                for (const auto& p : PATHS) {
                    try {
                        fs.removeItem(p);
                    } catch (exc::CRegenExc&) {
                        // not registered since the last swap
                    }
                    // Also reached when removeItem threw, so all seven paths are registered after
                    // an odd round.
                    fs.addItem(itemFor(p), p);
                }
            }
        }
        for (auto& c : clients) c.join();
        hung = watchdog.hung();
        // The clients are joined first, so none of their calls is under way when the mount stops.
        EXPECT_TRUE(stopsWithin(mount));
    }
    EXPECT_FALSE(isFuseMountedAt(dir));
    EXPECT_EQ(hung, 0) << "calls took longer than " << CALL_BOUND.count() << " s";

    long ok = 0;
    std::map<int, long> expected;
    for (const auto& t : tallies) {
        ok += t.ok;
        for (const auto& e : t.expected) expected[e.first] += e.second;
        for (const auto& u : t.unexpected) ADD_FAILURE() << u;
    }
    const long enoent = expected[ENOENT];
    const long enodev = expected[ENODEV];
    const long estale = expected[ESTALE];
    // Each call lands in one bucket, so the four sums must make 12,000; an unexpected one leaves
    // them short.
    EXPECT_EQ(ok + enoent + enodev + estale, static_cast<long>(CLIENTS) * CALLS_PER_CLIENT);
    EXPECT_GT(ok, 0);
    EXPECT_EQ(SProcessCounts::now(), before);
    std::printf(
        "mount stress: %d clients x %d calls, %d swaps: %ld ok, %ld ENOENT, %ld ENODEV, "
        "%ld ESTALE, 0 unexpected\n",
        CLIENTS, CALLS_PER_CLIENT, swaps, ok, enoent, enodev, estale);
}
