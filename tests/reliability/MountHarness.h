// What the mounted reliability tests share: a fresh directory per test, a
// teardown that leaves no mount even when the test failed or stop() hung,
// process counters (descriptors, threads), and system calls bounded by a
// watchdog that aborts the FUSE connection when a call hangs.
#pragma once

#include "CrashUnmount.h"
#include "LogCapture.h"
#include "MountTable.h"

#include "fuselib/FuseFs.h"
#include "fusemount/FuseMount.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fuselib::test {

inline constexpr auto CALL_BOUND = std::chrono::seconds(10);

// Entries of a directory, those starting with a dot left out.
inline int countEntries(const char* dir) {
    int n = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        closedir(d);
    }
    return n;
}

inline void lazyUnmount(const std::string& path) {
    const std::string command = "fusermount3 -u -z '" + path + "' >/dev/null 2>&1 || umount -l '" + path +
                                "' >/dev/null 2>&1";
    [[maybe_unused]] const int status = std::system(command.c_str());
}

// The abort files live in fusectl, which a container may not have mounted.
inline void ensureFuseControl() {
    if (countEntries("/sys/fs/fuse/connections") > 0) return;
    [[maybe_unused]] const int status =
        std::system("mount -t fusectl none /sys/fs/fuse/connections >/dev/null 2>&1");
}

// Ends every request of the FUSE connection at path: calls blocked on it
// return ENOTCONN. The last resort of a hung call.
inline void abortConnection(const std::string& path) {
    ensureFuseControl();
    const std::string connection = fuseConnectionAt(path);
    if (connection.empty()) return;
    std::ofstream abort("/sys/fs/fuse/connections/" + connection + "/abort");
    abort << "1";
}

inline std::string mountUnavailable() {
    if (geteuid() != 0) return "mount tests need root";
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("/dev/fuse is not usable: ") + std::strerror(errno);
    close(fd);
    if (std::system("command -v fusermount3 >/dev/null 2>&1") != 0) return "fusermount3 is missing";
    return "";
}


// Open descriptors and threads of this process.
inline std::string describeFds();

struct SProcessCounts {
    int fds = 0;
    int threads = 0;
    std::string fdList;  // for the report only
    static SProcessCounts now() {
        // ThreadSanitizer starts a thread of its own with the program's
        // first thread: one thread made and joined before the first count
        // keeps it out of what a mount seems to leave.
        static const bool runtimeThreadsStarted = [] {
            std::thread([] {}).join();
            return true;
        }();
        static_cast<void>(runtimeThreadsStarted);
        return {countEntries("/proc/self/fd") - 1, countEntries("/proc/self/task"), describeFds()};
    }
    bool operator==(const SProcessCounts& o) const { return fds == o.fds && threads == o.threads; }
};

// What each open descriptor is, for a report.
inline std::string describeFds() {
    std::string out;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
            out += std::string(" ") + e->d_name + "=" + target;
        }
        closedir(d);
    }
    return out;
}

inline std::ostream& operator<<(std::ostream& out, const SProcessCounts& c) {
    return out << c.fds << " descriptors, " << c.threads << " threads (" << c.fdList << ")";
}

// Stops on another thread, so that a hang fails the test instead of the run;
// a mount that hung is kept (its workers may still use it).
inline bool stopsWithin(std::unique_ptr<CFuseMount>& mount, std::chrono::seconds bound = CALL_BOUND) {
    if (!mount) return true;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> stopped = done->get_future();
    CFuseMount* raw = mount.get();
    std::thread stopper([raw, done] {
        raw->stop();
        done->set_value();
    });
    if (stopped.wait_for(bound) != std::future_status::ready) {
        stopper.detach();
        mount.release();
        return false;
    }
    stopper.join();  // so that it no longer counts among the threads
    mount.reset();
    return true;
}

// Watches system calls of several threads; a call that takes longer than
// CALL_BOUND is reported and the connection aborted, so that the test fails
// instead of hanging.
class CWatchdog {
public:
    explicit CWatchdog(std::string mountPath, int slots) : path(std::move(mountPath)), started(static_cast<std::size_t>(slots)) {
        for (auto& s : started) s = 0;
        thread = std::thread([this] { watch(); });
    }
    ~CWatchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        wake.notify_all();
        thread.join();
    }
    CWatchdog(const CWatchdog&) = delete;
    CWatchdog& operator=(const CWatchdog&) = delete;

    // Runs call as slot's current system call and returns its result.
    template <typename Call>
    auto bounded(int slot, Call&& call) {
        started[static_cast<std::size_t>(slot)] = nowMs();
        auto result = call();
        const int savedErrno = errno;
        started[static_cast<std::size_t>(slot)] = 0;
        errno = savedErrno;
        return result;
    }

    int hung() const { return hungCalls; }

private:
    static long nowMs() {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count()) + 1;
    }
    void watch() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!wake.wait_for(lock, std::chrono::milliseconds(200), [this] { return done; })) {
            const long now = nowMs();
            for (auto& s : started) {
                const long t = s;
                if (t != 0 && now - t > static_cast<long>(CALL_BOUND.count()) * 1000) {
                    ++hungCalls;
                    abortConnection(path);
                    s = 0;
                }
            }
        }
    }

    const std::string path;
    std::vector<std::atomic<long>> started;
    std::atomic<int> hungCalls{0};
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    std::thread thread;
};

// A fresh directory under /tmp per test; the teardown stops the mount,
// removes whatever is left mounted there (and fails the test for it) and
// removes the directory.
class CMountedTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string reason = mountUnavailable();
        if (!reason.empty()) GTEST_SKIP() << reason;
        ensureFuseControl();
        std::string pattern = "/tmp/fuselib-reliability.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir = pattern;
    }

    void TearDown() override {
        if (dir.empty()) return;
        if (!stopsWithin(mount)) {
            // Its workers may still be inside the tree: end the process
            // rather than destroy the tree under them, but leave no mount.
            std::fprintf(stderr, "stop() did not return within %d s; unmounting %s and exiting\n",
                         static_cast<int>(CALL_BOUND.count()), dir.c_str());
            abortConnection(dir);
            lazyUnmount(dir);
            rmdir(dir.c_str());
            std::_Exit(1);
        }
        crash::disarm();
        if (isFuseMountedAt(dir)) {
            ADD_FAILURE() << "a mount was left at " << dir;
            lazyUnmount(dir);
        }
        rmdir(dir.c_str());
        EXPECT_FALSE(isFuseMountedAt(dir));
    }

    // auto_unmount stays off here: libfuse keeps a socket to its fusermount3
    // watcher open for the life of the process, which would hide any other
    // descriptor these blocks leak. The lifecycle block covers auto_unmount.
    void mountTree(SFuseMountOptions options = {}) {
        options.autoUnmount = false;
        mount = std::make_unique<CFuseMount>(fs, dir, std::move(options));
        mount->start();
        crash::arm(dir);
    }

    std::string at(const std::string& path) const { return dir + path; }

    // Declared first, destroyed last: keeps the tree's and the adapter's
    // entries (one per control request, one per failure) off stderr.
    CLogCapture log;
    CFuseFs fs;
    std::string dir;
    std::unique_ptr<CFuseMount> mount;
};

}  // namespace fuselib::test
