/*
 * Spells a mount point as the mount table does, checks that it can be mounted on, and takes a FUSE
 * mount down by ending its connection or detaching it. Lookups compare the path as text with
 * /proc/self/mountinfo, so they need the form that absolutePath returns. connectionId reads the
 * same table: take the id before unmountLazily, which removes the entry, if abortConnection is to
 * use it afterwards.
 */
#include "fusemount/MountPoint.h"

#include "baselib/exc.h"
#include "fusemount/Descriptors.h"
#include "fusemount/MountTableField.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace fuselib::mount {

namespace {

std::string currentDirectory(const std::string& path) {
    std::vector<char> buf(PATH_MAX);
    if (!getcwd(buf.data(), buf.size())) {
        throw exc::CRuntimeExc("Cannot make the mount point [%1] absolute: %2.", path,
                               std::strerror(errno));
    }
    return buf.data();
}

// Joins and drops "." and ".." without touching the filesystem.
std::string normalised(const std::string& path) {
    // The parts serve as a stack that ".." pops, and at the root ".." does nothing: "/a/./b/../c"
    // gives "/a/c" and "/../x" gives "/x".
    std::vector<std::string> parts;
    std::istringstream in(path);
    for (std::string part; std::getline(in, part, '/');) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::string out;
    for (const std::string& part : parts) out += "/" + part;
    return out.empty() ? "/" : out;
}

// A mount with a subtype shows as "fuse.<subtype>". The dot in the prefix keeps "fusectl", the
// control filesystem, from counting as a FUSE mount.
bool isFuseType(const std::string& type) {
    return type == "fuse" || type == "fuseblk" || type.rfind("fuse.", 0) == 0;
}

// path is passed twice so that why can name it again as %2, as the suggested commands do.
[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw exc::CRuntimeExc("Cannot mount at [%1]: " + why, path, path);
}

// Names up to SHOWN entries of a directory that is not empty, sorted.
void checkEmpty(const std::string& path) {
    constexpr std::size_t SHOWN = 3;
    const int fd = aboveStandardStreams(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (!dir) {
        // Saved before close, which may overwrite errno.
        const int error = errno;
        // A failed fdopendir leaves the descriptor to us; after a successful one it belongs to
        // dir, and closedir closes it.
        if (fd >= 0) close(fd);
        throw exc::CRuntimeExc("Cannot list the mount point [%1] to check that it is empty: " +
                                   std::string(std::strerror(error)) +
                                   "; skip the check with SFuseMountOptions::allowNonEmpty.",
                               path);
    }
    std::vector<std::string> names;
    // Reads the directory to its end before sorting, so that the names shown are the first in
    // order and not those readdir happened to return first: d, b, a, c shows as "a, b, c, ...".
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    if (names.empty()) return;
    std::sort(names.begin(), names.end());
    std::string shown;
    for (std::size_t i = 0; i < names.size() && i < SHOWN; ++i) {
        shown += (i > 0 ? ", " : "") + names[i];
    }
    if (names.size() > SHOWN) shown += ", ...";
    throw exc::CRuntimeExc(
        "The mount point [%1] is not empty: it holds [%2]; mount over it with "
        "SFuseMountOptions::allowNonEmpty.",
        path, shown);
}

}  // namespace

std::string absolutePath(const std::string& path) {
    if (path.empty()) throw exc::CRuntimeExc("The mount point is an empty path.");
    const std::string absolute =
        normalised(path[0] == '/' ? path : currentDirectory(path) + "/" + path);
    // The root has no last component to split off.
    if (absolute == "/") return absolute;
    const std::size_t slash = absolute.rfind('/');
    const std::string parent = slash == 0 ? "/" : absolute.substr(0, slash);
    // Resolves the parent alone, so a mount at the path itself is not asked anything. If /srv/link
    // points to /data, "/srv/link/mnt" becomes "/data/mnt".
    char* resolved = realpath(parent.c_str(), nullptr);
    // A parent that cannot be resolved is not an error here; the path goes back unresolved, and
    // the stat in checkMountPoint can report the reason.
    if (!resolved) return absolute;
    std::string out = resolved;
    // realpath allocated the result with malloc, because it was given no buffer.
    std::free(resolved);
    if (out != "/") out += "/";
    return out + absolute.substr(slash + 1);
}

namespace {

struct SMountEntry {
    std::string device;  // major:minor
    std::string type;
};

// The last mount on a path is the one that is visible.
SMountEntry lastMountAt(const std::string& path) {
    // If the table cannot be opened, the loop does not run and the result is empty, the same as
    // for a path with nothing mounted.
    std::ifstream table("/proc/self/mountinfo");
    SMountEntry found;
    for (std::string line; std::getline(table, line);) {
        // id parent major:minor root MOUNTPOINT options [optional...] - TYPE source super
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        std::string field;
        // The number of optional fields varies, so the type is found by the "-" that ends them.
        while (fields >> field && field != "-") {
        }
        std::string type;
        fields >> type;
        // The table writes blanks in a path as octal escapes, a space as \040, so the field is
        // decoded before it is compared. A later match overwrites an earlier one.
        if (unescapeMountField(point) == path) found = {device, type};
    }
    return found;
}

}  // namespace

std::string mountedType(const std::string& path) {
    return lastMountAt(path).type;
}

std::string connectionId(const std::string& path) {
    const SMountEntry entry = lastMountAt(path);
    const std::size_t colon = entry.device.find(':');
    if (!isFuseType(entry.type) || colon == std::string::npos) return "";
    try {
        // The kernel's dev_t: 12 bits of major above 20 bits of minor.
        const unsigned long major = std::stoul(entry.device.substr(0, colon));
        const unsigned long minor = std::stoul(entry.device.substr(colon + 1));
        // fusectl names a connection's directory by this number: device "0:52" gives "52", and
        // "1:3" would give 1048576 + 3 = "1048579".
        return std::to_string((major << 20) | minor);
    } catch (std::exception&) {
        // stoul throws when a part is not a number or is too large; that counts as no connection.
        return "";
    }
}

void abortConnection(const std::string& id) noexcept {
    // connectionId returns "" when it finds no FUSE mount, and there is nothing to abort then.
    if (id.empty()) return;
    const std::string control = "/sys/fs/fuse/connections/" + id + "/abort";
    int fd = aboveStandardStreams(open(control.c_str(), O_WRONLY | O_CLOEXEC));
    // A container may come without fusectl; root can mount it where the
    // kernel documents it, and it shows the connections made before.
    if (fd < 0 && errno == ENOENT && geteuid() == 0 &&
        ::mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr) == 0) {
        fd = aboveStandardStreams(open(control.c_str(), O_WRONLY | O_CLOEXEC));
    }
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t written = write(fd, "1", 1);
    close(fd);
}

bool unmountLazily(const std::string& path) noexcept {
    // MNT_DETACH succeeds even while files are open inside, and UMOUNT_NOFOLLOW keeps a symlink at
    // path from being followed.
    if (umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) == 0) return true;
    // Missing privilege is the one failure that fusermount3 can help with, as it is normally
    // installed setuid root.
    if (errno != EPERM) return false;
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    // Above all not the FUSE device: it would keep the connection alive.
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    // argv takes pointers to writable characters, so the words live in local strings that outlast
    // the spawn. "--" ends the options before the path.
    std::string program = "fusermount3", u = "-u", q = "-q", z = "-z", dashes = "--";
    std::string target = path;
    char* argv[] = {program.data(), u.data(),      q.data(), z.data(),
                    dashes.data(),  target.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, "fusermount3", &files, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    // posix_spawnp returns its error number instead of setting errno.
    if (spawned != 0) return false;
    int status = 0;
    // Waiting yields the helper's result and also reaps it, so no zombie stays behind; a signal
    // merely restarts the wait.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// refuse does not return, so a later check can rely on the earlier ones: nothing is mounted at
// path, it exists, it is a directory, and last, unless waived, it is empty.
void checkMountPoint(const std::string& path, bool allowNonEmpty) {
    // Before stat: a stat of a live FUSE mount waits for its daemon.
    const std::string type = mountedType(path);
    if (isFuseType(type)) {
        refuse(path,
               "a FUSE filesystem is already mounted there (a running daemon, or a dead one "
               "if it answers \"Transport endpoint is not connected\"). "
               "Unmount it first: fusermount3 -u %2");
    }
    if (!type.empty()) {
        refuse(path, "a " + type + " filesystem is mounted there. Choose another directory.");
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // Copied at once, since the calls that build the messages may change errno.
        const int error = errno;
        if (error == ENOENT)
            refuse(path, "the directory does not exist. Create it first: mkdir -p %2");
        if (error == ENOTCONN) {
            refuse(path,
                   "it is a dead FUSE mount (Transport endpoint is not connected) left by "
                   "a daemon that died. Unmount it first: fusermount3 -u %2");
        }
        refuse(path, std::string("stat failed: ") + std::strerror(error) + ".");
    }
    if (!S_ISDIR(st.st_mode)) refuse(path, "it is not a directory.");
    if (!allowNonEmpty) checkEmpty(path);
}

}  // namespace fuselib::mount
