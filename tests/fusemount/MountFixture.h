// A fresh temporary directory per test, a tree to mount there, and a
// teardown that leaves no mount behind even when the test failed or stop()
// hung.
#pragma once

#include "CrashUnmount.h"
#include "LogCapture.h"
#include "MountTable.h"
#include "TestItem.h"
#include "fuselib/FuseFs.h"
#include "fusemount/FuseMount.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fuselib::test {

inline constexpr auto GUARD = std::chrono::seconds(10);
inline constexpr const char* DIR_PREFIX = "/tmp/fusemount-test.";

inline void lazyUnmount(const std::string& path) {
    const std::string command =
        "fusermount3 -u -z '" + path + "' 2>/dev/null || umount -l '" + path + "' 2>/dev/null";
    [[maybe_unused]] const int status = std::system(command.c_str());
}

// Polls until done() holds; false when the guard ran out.
inline bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + GUARD;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// What a shell command prints, with its exit status appended when not 0.
inline std::string shell(const std::string& command) {
    std::string out;
    FILE* pipe = popen(("(" + command + ") 2>&1").c_str(), "r");
    if (!pipe) return "<popen failed>";
    char buf[256];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
    const int status = pclose(pipe);
    if (status != 0) out += "<exit " + std::to_string(WEXITSTATUS(status)) + ">";
    return out;
}

// Runs body in a forked child and gives what it returned; the child is
// reaped before this returns.
inline std::string inChild(const std::function<std::string()>& body) {
    int report[2];
    if (pipe(report) != 0) return "<pipe failed>";
    const pid_t child = fork();
    if (child == 0) {
        close(report[0]);
        const std::string answer = body();
        [[maybe_unused]] const ssize_t n = write(report[1], answer.data(), answer.size());
        _exit(0);
    }
    close(report[1]);
    std::string answer;
    char buf[256];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) answer.append(buf, std::size_t(n));
    close(report[0]);
    if (child > 0) waitpid(child, nullptr, 0);
    return child > 0 ? answer : "<fork failed>";
}

// Reads until end of file in small requests, as cat would; errors show in
// the text.
inline std::string readAll(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return "<open: " + std::string(std::strerror(errno)) + ">";
    std::string text;
    char buf[7];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    if (n < 0) text += "<read: " + std::string(std::strerror(errno)) + ">";
    close(fd);
    return text;
}

// Why mount tests cannot run here, or "".
inline std::string mountUnavailable() {
    if (geteuid() != 0) return "mount tests need root (they mount FUSE and tmpfs)";
    const int fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) return std::string("/dev/fuse is not usable: ") + std::strerror(errno);
    close(fd);
    return "";
}

// Stops on another thread so that a hang fails the test instead of the run.
// On a hang that thread keeps the mount and keepAlive (what the mount
// serves) for good, since its workers may still use them.
inline bool stopsWithin(std::unique_ptr<CFuseMount>& mount, std::shared_ptr<void> keepAlive,
                        std::chrono::seconds guard = GUARD) {
    if (!mount) return true;
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> stopped = done->get_future();
    std::thread([owned = std::move(mount), keepAlive, done]() mutable {
        owned->stop();
        owned.reset();
        done->set_value();
    }).detach();
    return stopped.wait_for(guard) == std::future_status::ready;
}

inline int errnoOf(long result) {
    return result < 0 ? errno : 0;
}

// The directories this process made; tests of other processes may be
// mounting at the same time.
inline std::vector<std::string>& testDirs() {
    static std::vector<std::string> dirs;
    return dirs;
}

class CMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string reason = mountUnavailable();
        if (!reason.empty()) GTEST_SKIP() << reason;
        std::string pattern = std::string(DIR_PREFIX) + "XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
        dir = pattern;
        testDirs().push_back(dir);
    }

    void TearDown() override {
        if (dir.empty()) return;
        if (!stopsWithin(mount, tree)) {
            ADD_FAILURE() << "stop() did not return within " << GUARD.count() << " s";
        }
        crash::disarm();
        if (isFuseMountedAt(dir)) {
            ADD_FAILURE() << "a mount was left at " << dir;
            lazyUnmount(dir);
        }
        rmdir(dir.c_str());
        EXPECT_FALSE(isFuseMountedAt(dir));
    }

    // Mounts fs (the fixture's tree when null) and returns once it answers.
    void mountFs(SFuseMountOptions options = {}, IFuseFs* fs = nullptr) {
        mount = std::make_unique<CFuseMount>(fs ? *fs : *tree, dir, std::move(options));
        mount->start();
        crash::arm(dir);
    }

    // arrange sets the item up before it is registered: from then on a
    // mount may be serving it, and changes go through CTestItem::locked.
    std::shared_ptr<CTestItem> add(const std::string& path, const std::string& content = "content",
                                   const std::function<void(CTestItem&)>& arrange = {}) {
        auto item = std::make_shared<CTestItem>(std::make_shared<SCounters>(), content);
        if (arrange) arrange(*item);
        tree->addItem(item, path);
        return item;
    }

    std::string at(const std::string& path) const { return dir + path; }

    std::shared_ptr<CFuseFs> tree = std::make_shared<CFuseFs>();
    std::string dir;
    std::unique_ptr<CFuseMount> mount;
};

}  // namespace fuselib::test
