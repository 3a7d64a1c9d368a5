// Computed folders on a real mount: lookups while the set changes, listings
// resumed at saved offsets, descriptors of removed children, links.
#include "ComputedTable.h"
#include "MountFixture.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>

#include <climits>
#include <set>

namespace fuselib::test {
namespace {

// Shows one table through two folders of a mounted tree: "/procs", which announces nothing, and
// "/announced", whose changes the test has to announce itself.
class CComputedMountTest : public CMountTest {
protected:
    void SetUp() override {
        CMountTest::SetUp();
        // An empty dir means the base set-up left no place to mount on. Returning from the base
        // function does not end this one, so it checks for itself.
        if (dir.empty()) return;
        for (std::uint64_t id = 0; id < 10; ++id) table.set(id, "row " + std::to_string(id) + "\n");
        tree->addItem(table.folder(), "/procs");
        tree->addItem(table.folder(true), "/announced");
        SFuseMountOptions options;
        // The kernel keeps what a folder that does not announce tells it
        // for the timeouts; none here, so every stat asks.
        options.entryTimeout = 0;
        options.attrTimeout = 0;
        mountFs(options);
    }

    // Gives 0 when the path can be reached, otherwise the error of the failed stat.
    int statError(const std::string& path) {
        struct stat st {};
        return errnoOf(stat(at(path).c_str(), &st));
    }

    // Changes of an announcing folder reach the kernel as registrations do.
    void change(const std::string& folder, std::uint64_t id, bool present) {
        if (present) {
            table.set(id, "row " + std::to_string(id) + "\n");
        } else {
            table.erase(id);
        }
        // Announced after the table has changed: a lookup arriving between the two steps in the
        // other order could bring the old state back into the kernel.
        if (folder == "/announced") tree->announceEntries(folder, {std::to_string(id)});
    }

    CComputedTable table;
};

TEST_F(CComputedMountTest, LookupsFollowTheChangingSet) {
    // Both folders show the one table: each changes elements of its own.
    struct SCase {
        std::string folder;
        std::uint64_t added;
        std::uint64_t removed;
    };
    // The added ids lie outside the 0 to 9 made in SetUp and the removed ones inside.
    for (const SCase& c : {SCase{"/procs", 12, 5}, SCase{"/announced", 13, 4}}) {
        SCOPED_TRACE(c.folder);
        const std::string added = c.folder + "/" + std::to_string(c.added);
        const std::string removed = c.folder + "/" + std::to_string(c.removed);
        struct stat st {};
        ASSERT_EQ(stat(at(c.folder).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        ASSERT_EQ(stat(at(removed).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(readAll(at(removed + "/state")), "row " + std::to_string(c.removed) + "\n");
        // Asked before the id exists on purpose: if the kernel remembered the missing name, the
        // same lookup would still fail after the addition below.
        EXPECT_EQ(statError(added), ENOENT);
        EXPECT_EQ(statError(removed + "/nothing"), ENOENT);
        EXPECT_EQ(statError(removed + "/state/more"), ENOTDIR);

        // With -x grep matches whole lines, so 12 is not found in a longer number. When it counts
        // none it prints 0 and exits with 1, which explains the first expected text.
        const std::string list =
            "ls -f '" + at(c.folder) + "' | grep -cx " + std::to_string(c.added);
        EXPECT_EQ(shell(list), "0\n<exit 1>");
        change(c.folder, c.added, true);
        EXPECT_EQ(shell(list), "1\n");
        EXPECT_EQ(statError(added + "/state"), 0);
        EXPECT_EQ(readAll(at(added + "/state")), "row " + std::to_string(c.added) + "\n");
        change(c.folder, c.removed, false);
        EXPECT_EQ(statError(removed), ENOENT);
        EXPECT_EQ(statError(removed + "/state"), ENOENT);
        // A name that was just reported missing must be found again when its row returns.
        change(c.folder, c.removed, true);
        EXPECT_EQ(readAll(at(removed + "/state")), "row " + std::to_string(c.removed) + "\n");
    }
}

// The count is checked before readdir is called, so no entry beyond the limit is consumed and
// telldir afterwards gives the position right behind the last name returned.
std::vector<std::string> readNames(DIR* listing, std::size_t most = SIZE_MAX) {
    std::vector<std::string> names;
    while (names.size() < most) {
        const dirent* entry = readdir(listing);
        if (entry == nullptr) break;
        names.emplace_back(entry->d_name);
    }
    return names;
}

// A listing read in pieces, resumed at a saved offset after removals and
// additions, shows no entry twice and misses none present throughout.
TEST_F(CComputedMountTest, ListingsResumeAtSavedOffsets) {
    for (std::uint64_t id = 10; id < 3000; ++id) table.set(id, "row\n");
    DIR* listing = opendir(at("/procs").c_str());
    ASSERT_NE(listing, nullptr);
    // The two dot entries and 1000 of the 3000 children, which leaves the listing in the middle of
    // the folder.
    std::vector<std::string> seen = readNames(listing, 1002);
    ASSERT_EQ(seen.size(), 1002u);
    EXPECT_EQ(seen[0], ".");
    EXPECT_EQ(seen[1], "..");
    EXPECT_EQ(seen[2], "0");
    const long saved = telldir(listing);
    // Reads past the saved position, so that seekdir later has to go back; the names serve only to
    // check where it lands.
    const std::vector<std::string> more = readNames(listing, 500);

    std::set<std::uint64_t> removed;
    // Every seventh id from 100 to 2998, 415 in all, spread over both the part already listed and
    // the part still to come.
    for (std::uint64_t id = 100; id < 3000; id += 7) {
        table.erase(id);
        removed.insert(id);
    }
    for (std::uint64_t id = 5000; id < 5100; ++id) table.set(id, "row\n");
    seekdir(listing, saved);
    const std::vector<std::string> rest = readNames(listing);
    closedir(listing);
    ASSERT_FALSE(more.empty());
    // The first entry behind the offset must be one that was not removed. In ascending order that
    // is 1000, and 900 is no multiple of 7.
    EXPECT_EQ(rest.front(), more.front());

    seen.insert(seen.end(), rest.begin(), rest.end());
    std::set<std::string> unique(seen.begin(), seen.end());
    EXPECT_EQ(unique.size(), seen.size()) << "an entry came twice";
    for (std::uint64_t id = 0; id < 3000; ++id) {
        // Removed ids are left out of this check: whether one was seen depends on whether the
        // listing had passed it before the removal.
        if (removed.count(id) == 0) {
            EXPECT_EQ(unique.count(std::to_string(id)), 1u) << id;
        }
    }
    for (std::uint64_t id = 5000; id < 5100; ++id) EXPECT_EQ(unique.count(std::to_string(id)), 1u);
    // Removed before the listing reached it: not shown.
    EXPECT_EQ(unique.count("2998"), 0u);
    // The dot entries count too, since ls -f shows them: 2 + 3000 - 415 + 100 = 2687 lines.
    EXPECT_EQ(shell("ls -f '" + at("/procs") + "' | wc -l"),
              std::to_string(2 + 3000 - removed.size() + 100) + "\n");
    EXPECT_EQ(shell("ls '" + at("/procs/7") + "'"), "link\nstate\n");
}

TEST_F(CComputedMountTest, RemovedChildFailsItsOpenDescriptors) {
    const int fd = open(at("/procs/5/state").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char buf[16];
    EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 6);
    table.erase(5);
    // The open descriptor does not keep a removed row readable, as it would for a deleted file on
    // disk; the next read fails with ENODEV.
    EXPECT_EQ(errnoOf(pread(fd, buf, sizeof buf, 0)), ENODEV);
    close(fd);

    // A held child stays the same object: its descriptors go on.
    const int kept = open(at("/procs/6/state").c_str(), O_RDONLY);
    ASSERT_GE(kept, 0) << std::strerror(errno);
    EXPECT_EQ(readAll(at("/procs/6/state")), "row 6\n");
    table.set(6, "row six\n");
    // The descriptor opened before the change returns the new row, 8 bytes for "row six" and its
    // newline instead of 6.
    EXPECT_EQ(pread(kept, buf, sizeof buf, 0), 8);
    close(kept);
}

// A change the program announces wakes a poller of a computed child.
TEST_F(CComputedMountTest, AnnouncedChangeWakesAPoller) {
    const int fd = open(at("/procs/8/state").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char buf[16];
    // The read comes first so that the descriptor has seen the current content; the poll with
    // timeout 0 then has nothing to report.
    EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 6);
    pollfd entry{fd, POLLPRI, 0};
    EXPECT_EQ(poll(&entry, 1, 0), 0);
    table.set(8, "row eight\n");
    // Setting the row does not tell the kernel anything. Announcing comes second, so a woken
    // reader finds the new text.
    tree->announceChange("/procs/8/state");
    entry.revents = 0;
    EXPECT_EQ(poll(&entry, 1, static_cast<int>(GUARD.count() * 1000)), 1);
    // POLLERR was not requested, but poll reports it regardless of the events asked for.
    EXPECT_EQ(entry.revents, POLLPRI | POLLERR);
    EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 10);
    close(fd);
}

TEST_F(CComputedMountTest, LinksOfComputedFoldersReadAndFollow) {
    char target[PATH_MAX];
    const ssize_t n = readlink(at("/procs/3/link").c_str(), target, sizeof target);
    ASSERT_GT(n, 0) << std::strerror(errno);
    // readlink adds no terminating zero, so the string is built from the returned length. The
    // target is relative and resolves inside "/procs/3", which is why reading the link gives that
    // row.
    EXPECT_EQ(std::string(target, static_cast<std::size_t>(n)), "state");
    EXPECT_EQ(readAll(at("/procs/3/link")), "row 3\n");
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it to the file.
    ASSERT_EQ(lstat(at("/announced/3/link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(shell("find '" + at("/procs/3") + "' -type l"), at("/procs/3/link") + "\n");
}

}  // namespace
}  // namespace fuselib::test
