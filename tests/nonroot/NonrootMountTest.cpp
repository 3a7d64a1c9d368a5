// Mounts by an ordinary user: run as uid and gid 65534 by run-as-nobody,
// which prepares a mount and pid namespace of their own. libfuse mounts and
// unmounts through fusermount3 here. With --serve DIR the program only
// mounts at DIR and waits, for the test that kills its server.
#include "MountTable.h"
#include "fuselib/FileRecord.h"
#include "fuselib/FuseFs.h"
#include "fuselib/Items.h"
#include "fusemount/FuseMount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

extern char** environ;

namespace fuselib::test {
namespace {

using clock_type = std::chrono::steady_clock;
constexpr auto GUARD = std::chrono::seconds(20);
constexpr long FUSECTL_SUPER_MAGIC = 0x65735543;

double millisecondsSince(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

int errnoOf(long result) {
    return result < 0 ? errno : 0;
}

std::string readAll(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<open: " + std::string(std::strerror(errno)) + ">";
    std::string text;
    char buf[256];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    close(fd);
    return text;
}

bool fusectlMounted() {
    struct statfs fs {};
    return statfs("/sys/fs/fuse/connections", &fs) == 0 && fs.f_type == FUSECTL_SUPER_MAGIC;
}

void lazyUnmount(const std::string& path) {
    const std::string command = "fusermount3 -u -z '" + path + "' 2>/dev/null";
    [[maybe_unused]] const int status = std::system(command.c_str());
}

// Waits up to GUARD for the mount at path to leave the table.
bool leavesTheTable(const std::string& path) {
    const auto start = clock_type::now();
    while (isFuseMountedAt(path)) {
        if (clock_type::now() - start > GUARD) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A program started with posix_spawn (no fork of this threaded process, and
// no copy of the mount's device), its stdin and stdout on pipes.
struct SChild {
    pid_t pid = -1;
    int in = -1;
    int out = -1;

    bool start(std::vector<std::string> args) {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0) return false;
        if (pipe2(fromChild, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_adddup2(&files, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&files, fromChild[1], 1);
        std::vector<char*> argv;
        for (std::string& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        const int spawned = posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        close(toChild[0]);
        close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
        if (spawned != 0) pid = -1;
        return spawned == 0;
    }
    // The first line it writes, "" at end of file.
    std::string line() const {
        std::string text;
        char c;
        while (read(out, &c, 1) == 1 && c != '\n') text += c;
        return text;
    }
    // Closing its stdin ends a shell waiting in read.
    int finish() {
        if (in >= 0) close(in);
        in = -1;
        int status = -1;
        if (pid > 0) waitpid(pid, &status, 0);
        pid = -1;
        if (out >= 0) close(out);
        out = -1;
        return status;
    }
    ~SChild() {
        if (pid > 0) kill(pid, SIGKILL);
        finish();
    }
};

class CNonrootMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* base = std::getenv("FUSELIB_NONROOT_DIR");
        if (geteuid() == 0 || !base) {
            GTEST_SKIP() << "run through tests/nonroot/run-as-nobody, which runs this as 65534";
        }
        std::string pattern = std::string(base) + "/mount.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir = pattern;
    }

    void TearDown() override {
        if (dir.empty()) return;
        if (mount) {
            auto stopping = std::async(std::launch::async, [this] { mount->stop(); });
            if (stopping.wait_for(GUARD) != std::future_status::ready) {
                ADD_FAILURE() << "stop() did not return within " << GUARD.count() << " s";
                lazyUnmount(dir);
                // The namespace ends with the run and takes the mount along.
                std::_Exit(1);
            }
        }
        if (isFuseMountedAt(dir)) {
            ADD_FAILURE() << "a mount was left at " << dir;
            lazyUnmount(dir);
        }
        rmdir(dir.c_str());
    }

    void mountTree() {
        mount = std::make_unique<CFuseMount>(fs, dir);
        mount->start();
    }

    std::string at(const std::string& path) const { return dir + path; }

    CFuseFs fs;
    std::string dir;
    std::unique_ptr<CFuseMount> mount;
};

TEST_F(CNonrootMountTest, ServesReadsAndWritesAndRefusesWhatTheModesRefuse) {
    std::atomic<int> level{3};
    fs.addItem(makeValueFile(level), "/settings/level");
    fs.addItem(makeFixedFile("hello\n"), "/hello");
    fs.addItem(makeFixedFile("secret\n", CFileRecord(0400).owner(0)), "/secret");
    fs.addItem(makeBufferFile(16, "", CFileRecord(0200)), "/dropbox");
    mountTree();
    ASSERT_TRUE(isFuseMountedAt(dir));

    EXPECT_EQ(readAll(at("/hello")), "hello\n");
    EXPECT_EQ(readAll(at("/settings/level")), "3\n");
    const int fd = open(at("/settings/level").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_EQ(write(fd, "5\n", 2), 2);
    close(fd);
    EXPECT_EQ(level.load(), 5);
    EXPECT_EQ(readAll(at("/settings/level")), "5\n");

    const struct {
        const char* path;
        int flags;
        int expected;
    } refusals[] = {
        {"/hello", O_WRONLY, EACCES},  {"/hello", O_RDWR, EACCES},
        {"/secret", O_RDONLY, EACCES}, {"/dropbox", O_RDONLY, EACCES},
        {"/dropbox", O_WRONLY, 0},     {"/hello", O_RDONLY | O_TRUNC, EACCES},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(std::string(r.path) + ", flags " + std::to_string(r.flags));
        const int opened = open(at(r.path).c_str(), r.flags | O_CLOEXEC);
        EXPECT_EQ(errnoOf(opened), r.expected);
        if (opened >= 0) close(opened);
    }
    EXPECT_EQ(errnoOf(::mkdir(at("/new").c_str(), 0755)), EPERM);
}

// A caller that made a user namespace of its own is root there with every
// capability, and none of them counts for this mount.
TEST_F(CNonrootMountTest, AUserNamespaceGrantsNothing) {
    fs.addItem(
        makeFixedFile("secret\n",
                      CFileRecord(0400).owner(0).xattr("user.a", "1").xattr("trusted.b", "2")),
        "/secret");
    mountTree();
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        std::string answer = "no user namespace";
        const auto put = [](const char* file, const std::string& text) {
            const int out = open(file, O_WRONLY | O_CLOEXEC);
            if (out < 0) return false;
            const bool written = write(out, text.data(), text.size()) == ssize_t(text.size());
            close(out);
            return written;
        };
        if (unshare(CLONE_NEWUSER) == 0 && put("/proc/self/setgroups", "deny") &&
            put("/proc/self/uid_map", "0 65534 1") && put("/proc/self/gid_map", "0 65534 1")) {
            const std::string path = at("/secret");
            char names[64];
            const ssize_t length = listxattr(path.c_str(), names, sizeof names);
            answer = length < 0 ? "listxattr: " + std::string(std::strerror(errno))
                                : std::string(names, static_cast<std::size_t>(length));
            const int opened = open(path.c_str(), O_RDONLY);
            answer += opened < 0 ? "|open: " + std::string(std::strerror(errno)) : "|opened";
        }
        [[maybe_unused]] const ssize_t n = write(report[1], answer.data(), answer.size());
        _exit(0);
    }
    close(report[1]);
    std::string answer;
    char buf[256];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) {
        answer.append(buf, static_cast<std::size_t>(n));
    }
    close(report[0]);
    waitpid(child, nullptr, 0);
    if (answer == "no user namespace") GTEST_SKIP() << "user namespaces are not available here";
    EXPECT_EQ(answer, std::string("user.a\0", 7) + "|open: " + std::strerror(EACCES));
}

// A file and a working directory held open inside by another process. With
// fusectl the stop writes the connection's abort file and returns while
// they are held; without it the stop can only wait for them to be closed.
TEST_F(CNonrootMountTest, StopsWithFilesAndAWorkingDirectoryHeldOpen) {
    fs.addItem(makeFixedFile("held\n"), "/dir/file");
    mountTree();
    const bool fusectl = fusectlMounted();
    SChild holder;
    ASSERT_TRUE(holder.start(
        {"/bin/sh", "-c", "cd \"$0/dir\" && exec 3<\"$0/dir/file\" && echo held && read x", dir}));
    ASSERT_EQ(holder.line(), "held");

    const auto start = clock_type::now();
    auto stopping = std::async(std::launch::async, [this] { mount->stop(); });
    // The lazy unmount takes the mount out of the table at once in both cases.
    ASSERT_TRUE(leavesTheTable(dir));
    const double leftTable = millisecondsSince(start);
    double stopped = -1;
    if (fusectl) {
        ASSERT_EQ(stopping.wait_for(GUARD), std::future_status::ready)
            << "stop() waited for the held files although fusectl is mounted";
        stopped = millisecondsSince(start);
    } else {
        // Held for a while, as a user would hold them; then released.
        const bool stoppedWhileHeld =
            stopping.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
        const double held = millisecondsSince(start);
        holder.finish();
        ASSERT_EQ(stopping.wait_for(GUARD), std::future_status::ready)
            << "stop() did not return after the held files were closed";
        stopped = millisecondsSince(start);
        std::cout << "without fusectl: stop() returned "
                  << (stoppedWhileHeld ? "while the files were held" : "only after their release")
                  << ", " << stopped - held << " ms after the holder was told to close them\n";
    }
    stopping.get();
    mount.reset();
    holder.finish();
    std::cout << (fusectl ? "with" : "without") << " fusectl: the mount left the table after "
              << leftTable << " ms; stop() returned after " << stopped << " ms\n";
    RecordProperty(fusectl ? "stop_ms_with_fusectl" : "stop_ms_without_fusectl",
                   std::to_string(stopped));
}

// kill -9 of the server: the watcher unmounts, no dead mount stays.
TEST_F(CNonrootMountTest, AKilledServerLeavesNoMount) {
    SChild server;
    ASSERT_TRUE(server.start({"/proc/self/exe", "--serve", dir}));
    ASSERT_EQ(server.line(), "ready");
    ASSERT_TRUE(isFuseMountedAt(dir));
    EXPECT_EQ(readAll(at("/status")), "serving\n");

    const auto start = clock_type::now();
    ASSERT_EQ(kill(server.pid, SIGKILL), 0);
    ASSERT_TRUE(leavesTheTable(dir)) << "the mount stayed " << GUARD.count() << " s after kill -9";
    const double gone = millisecondsSince(start);
    server.finish();
    struct stat st {};
    EXPECT_EQ(stat(dir.c_str(), &st), 0) << std::strerror(errno);
    std::cout << "kill -9: the mount left the table after " << gone << " ms\n";
    RecordProperty("unmount_ms_after_kill", std::to_string(gone));
}

// --serve DIR: mounts a one-file tree at DIR, says "ready" and waits to be
// killed.
int serve(const std::string& dir) {
    CFuseFs fs;
    fs.addItem(makeFixedFile("serving\n"), "/status");
    CFuseMount mount(fs, dir);
    mount.start();
    std::cout << "ready" << std::endl;
    for (;;) pause();
}

}  // namespace
}  // namespace fuselib::test

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") return fuselib::test::serve(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
