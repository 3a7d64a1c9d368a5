// The mount's edges: the mount table's escapes, a mount point that holds
// files, libfuse's own messages, the auto_unmount watcher's channel, and a
// server started with its standard streams closed.
#include "MountFixture.h"
#include "fusemount/MountTableField.h"

#include <dirent.h>
#include <fuse_log.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <functional>
#include <set>

namespace fuselib::test {
namespace {

using CEdgesTest = CMountTest;
using clock_type = std::chrono::steady_clock;

// True when cond held at every look for the whole period: the check of
// something that must not happen, given the time it would take.
bool holdsFor(std::chrono::milliseconds period, const std::function<bool()>& cond) {
    const auto end = clock_type::now() + period;
    while (clock_type::now() < end) {
        if (!cond()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond();
}

std::string startError(CFuseMount& mount) {
    try {
        mount.start();
    } catch (std::exception& e) {
        return e.what();
    }
    return "<started>";
}

// Descriptor number -> what it is ("socket:[N]", a path...).
std::map<int, std::string> openDescriptors() {
    std::map<int, std::string> fds;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
            fds[std::atoi(e->d_name)] = target;
        }
        closedir(d);
    }
    return fds;
}

// The children of this process whose command line holds name.
std::vector<pid_t> childrenNamed(const std::string& name) {
    std::vector<pid_t> found;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream children(std::string("/proc/self/task/") + e->d_name + "/children");
            for (pid_t pid; children >> pid;) {
                std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
                const std::string text((std::istreambuf_iterator<char>(cmdline)),
                                       std::istreambuf_iterator<char>());
                if (text.find(name) != std::string::npos) found.push_back(pid);
            }
        }
        closedir(d);
    }
    return found;
}

// Alive and not a zombie.
bool running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

TEST(MountTableField, UndoesEveryEscapeAlsoAtTheEnd) {
    const struct {
        const char* field;
        const char* path;
    } cases[] = {
        {"/plain", "/plain"},
        {"/a\\040b", "/a b"},
        {"/a\\011b", "/a\tb"},
        {"/a\\012b", "/a\nb"},
        {"/a\\134b", "/a\\b"},
        {"/end\\040", "/end "},
        {"/end\\011", "/end\t"},
        {"/end\\012", "/end\n"},
        {"/end\\134", "/end\\"},
        {"\\040", " "},
        {"/two\\040\\040", "/two  "},
        {"/\\134\\040", "/\\ "},
        {"/short\\04", "/short\\04"},
        {"/short\\", "/short\\"},
        {"/not\\08x", "/not\\08x"},
        {"/not\\x40", "/not\\x40"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(mount::unescapeMountField(c.field), c.path);
    }
}

// A mount would hide the files of its mount point while it lasts.
TEST_F(CEdgesTest, ANonEmptyMountPointIsRefusedUnlessAllowed) {
    const std::vector<std::string> names{"d", "a", "c", "b"};
    for (const std::string& name : names) {
        close(open(at("/" + name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
    CFuseMount refused(*tree, dir);
    const std::string error = startError(refused);
    EXPECT_NE(error.find("The mount point [" + dir + "] is not empty: it holds [a, b, c, ...]"),
              std::string::npos)
        << error;
    EXPECT_NE(error.find("SFuseMountOptions::allowNonEmpty"), std::string::npos) << error;
    EXPECT_FALSE(isFuseMountedAt(dir));

    add("/f");
    SFuseMountOptions options;
    options.allowNonEmpty = true;
    mountFs(options);
    struct stat st {};
    EXPECT_EQ(errnoOf(stat(at("/a").c_str(), &st)), ENOENT);
    EXPECT_EQ(stat(at("/f").c_str(), &st), 0);
    EXPECT_TRUE(stopsWithin(mount, tree));
    for (const std::string& name : names) EXPECT_EQ(unlink(at("/" + name).c_str()), 0);
}

// Once a mount started, libfuse's messages are entries of the mount's log:
// the default sink drops the info ones, so nothing reaches stderr.
TEST_F(CEdgesTest, LibfuseMessagesGoToTheMountLog) {
    mountFs();
    CLogCapture capture;
    char captured[] = "/tmp/fusemount-stderr.XXXXXX";
    const int file = mkstemp(captured);
    ASSERT_GE(file, 0) << std::strerror(errno);
    unlink(captured);
    const int saved = dup(2);
    dup2(file, 2);
    fuse_log(FUSE_LOG_ERR, "fuse: reading device: %s\n", "No such device");
    fuse_log(FUSE_LOG_CRIT, "fuse: %d\tthings broke\n", 3);
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(lseek(file, 0, SEEK_END), 0) << "libfuse wrote to stderr";
    close(file);

    bool infoSeen = false;
    bool errorSeen = false;
    for (const logging::SLogEntry& entry : capture.entries()) {
        if (entry.section != "fusemount") continue;
        if (entry.level == logging::ELevel::Info &&
            entry.text == "libfuse: fuse: reading device: No such device")
            infoSeen = true;
        if (entry.level == logging::ELevel::Error &&
            entry.text.find("libfuse: fuse: 3\tthings broke") != std::string::npos)
            errorSeen = true;
    }
    EXPECT_TRUE(infoSeen);
    EXPECT_TRUE(errorSeen);
}

// Whatever lands in the watcher's socket, a stray "done" included, neither
// dismisses the watcher nor unmounts; stop() still dismisses and reaps it.
TEST_F(CEdgesTest, StrayBytesInTheWatchersChannelAreNoCommand) {
    const std::map<int, std::string> before = openDescriptors();
    mountFs();
    int channel = -1;
    for (const auto& [fd, target] : openDescriptors()) {
        if (target.rfind("socket:", 0) == 0 && before.count(fd) == 0) {
            ASSERT_EQ(channel, -1) << "more than one new socket";
            channel = fd;
        }
    }
    ASSERT_NE(channel, -1) << "no socket to the watcher";
    const std::vector<pid_t> watchers = childrenNamed("fuselib-unmount-watcher");
    ASSERT_EQ(watchers.size(), 1u);
    const pid_t watcher = watchers[0];

    for (const std::string& stray :
         {std::string("done\n"), std::string("2026-01-01T00:00:00Z ERROR fuse x\n"),
          std::string("\x01\x02 no newline"), std::string("\ndone")}) {
        SCOPED_TRACE(stray);
        ASSERT_EQ(send(channel, stray.data(), stray.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(stray.size()));
        // Taken by the watcher: nothing left unread in the socket.
        EXPECT_TRUE(eventually([&] {
            int unread = -1;
            return ioctl(channel, SIOCOUTQ, &unread) == 0 && unread == 0;
        }));
        EXPECT_TRUE(holdsFor(std::chrono::milliseconds(300),
                             [&] { return running(watcher) && isFuseMountedAt(dir); }));
    }
    EXPECT_TRUE(stopsWithin(mount, tree));
    EXPECT_FALSE(isFuseMountedAt(dir));
    EXPECT_NE(kill(watcher, 0), 0) << "the watcher was not reaped";
}

// A program that reaps children it did not start (SIGCHLD ignored, a
// waitpid(-1)) may take the watcher's pid, which then names another process:
// stop() dismisses the watcher it started, never what holds that pid now.
TEST_F(CEdgesTest, StopKillsNoProcessThatTookTheWatchersPid) {
    mountFs();
    const std::vector<pid_t> watchers = childrenNamed("fuselib-unmount-watcher");
    ASSERT_EQ(watchers.size(), 1u);
    const pid_t watcher = watchers[0];
    ASSERT_EQ(kill(watcher, SIGKILL), 0);
    ASSERT_EQ(waitpid(watcher, nullptr, 0), watcher);

    // The next pid handed out is the watcher's; other processes may take it
    // first, so a few tries.
    pid_t decoy = -1;
    for (int attempt = 0; attempt < 20 && decoy != watcher; ++attempt) {
        if (decoy > 0) {
            kill(decoy, SIGKILL);
            waitpid(decoy, nullptr, 0);
        }
        const int last = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
        if (last < 0) break;
        const std::string previous = std::to_string(watcher - 1);
        const bool set = write(last, previous.data(), previous.size()) == ssize_t(previous.size());
        close(last);
        if (!set) break;
        decoy = fork();
        if (decoy == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            pause();
            _exit(0);
        }
    }
    if (decoy != watcher) {
        if (decoy > 0) {
            kill(decoy, SIGKILL);
            waitpid(decoy, nullptr, 0);
        }
        GTEST_SKIP() << "no process could be given the watcher's pid";
    }
    EXPECT_TRUE(stopsWithin(mount, tree));
    int status = 0;
    EXPECT_EQ(waitpid(decoy, &status, WNOHANG), 0) << "the process on the watcher's pid ended";
    kill(decoy, SIGKILL);
    waitpid(decoy, nullptr, 0);
}

// Starts StdStreamsChild with the descriptors closed, checks that they hold
// /dev/null while it serves and that its error on stderr left the mount, and
// ends it.
void serveWithClosed(const std::vector<int>& closed, const std::string& dir) {
    int reportPipe[2];
    int commandPipe[2];
    ASSERT_EQ(pipe2(reportPipe, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(commandPipe, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        dup2(reportPipe[1], 10);
        dup2(commandPipe[0], 11);
        for (const int fd : closed) close(fd);
        execl(STD_STREAMS_CHILD, STD_STREAMS_CHILD, dir.c_str(), "10", "11",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    close(reportPipe[1]);
    close(commandPipe[0]);

    std::string report;
    const auto end = clock_type::now() + GUARD;
    while (report.find("ready\n") == std::string::npos && clock_type::now() < end) {
        pollfd readable{reportPipe[0], POLLIN, 0};
        if (poll(&readable, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = read(reportPipe[0], buf, sizeof buf);
        if (n <= 0) break;
        report.append(buf, static_cast<std::size_t>(n));
    }
    close(reportPipe[0]);
    const bool ready = report.find("ready\n") != std::string::npos;
    EXPECT_TRUE(ready) << report;
    if (ready) {
        crash::arm(dir);
        std::istringstream lines(report);
        bool eventSeen = false;
        // "fd N TARGET", TARGET to the end of the line ("... (deleted)").
        for (std::string line; std::getline(lines, line) && line.rfind("fd ", 0) == 0;) {
            const std::size_t space = line.find(' ', 3);
            const std::string fd = line.substr(3, space - 3);
            const std::string target = space == std::string::npos ? "" : line.substr(space + 1);
            SCOPED_TRACE("descriptor " + fd + " " + target);
            for (const int c : closed) {
                if (fd == std::to_string(c)) {
                    EXPECT_EQ(target, "/dev/null");
                }
            }
            if (target == "anon_inode:[eventfd]") eventSeen = true;
        }
        EXPECT_TRUE(eventSeen) << report;
        EXPECT_TRUE(holdsFor(std::chrono::milliseconds(500), [&] { return isFuseMountedAt(dir); }))
            << "the error on stderr unmounted";
    }
    close(commandPipe[1]);
    int status = -1;
    EXPECT_TRUE(eventually([&] { return waitpid(child, &status, WNOHANG) == child; }));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    if (!WIFEXITED(status)) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    EXPECT_TRUE(eventually([&] { return !isFuseMountedAt(dir); }));
}

// A server started with standard streams closed: its own descriptors stay
// off 0 to 2 (libfuse puts /dev/null there), so an error it writes to
// stderr reaches no watcher and the mount stays.
TEST_F(CEdgesTest, ServerWithClosedStandardStreamsKeepsItsMount) {
    // stdin and stderr, and stderr alone: the first descriptor opened lands
    // on the lowest closed one.
    for (const std::vector<int>& closed : {std::vector<int>{0, 2}, std::vector<int>{2}}) {
        SCOPED_TRACE("closed: " + std::to_string(closed.front()) +
                     (closed.size() > 1 ? " and 2" : ""));
        serveWithClosed(closed, dir);
    }
}

}  // namespace
}  // namespace fuselib::test
