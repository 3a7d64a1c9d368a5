// The life of a mount: many in-process start/stop cycles; kill -9 of a
// mounted demo under load (auto_unmount must take the mount away, and the
// place must take a new mount); SIGTERM while another process holds a file
// open inside the mount; and dead mounts left by kill -9 without
// auto_unmount, which the next start must report with the command that
// clears them. FUSELIB_LIFECYCLE_SCALE multiplies every count (a longer
// local run).
#include "MountHarness.h"
#include "TestItem.h"

#include "baselib/exc.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace fuselib;
using namespace fuselib::test;
using clock_type = std::chrono::steady_clock;

namespace {

constexpr auto GONE_BOUND = std::chrono::seconds(5);

int scaled(int count) {
    const char* scale = std::getenv("FUSELIB_LIFECYCLE_SCALE");
    const int factor = scale ? std::max(1, std::atoi(scale)) : 1;
    return count * factor;
}

double msSince(clock_type::time_point start) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
}

// Child processes of this process, over all its threads.
int childCount() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream children(std::string("/proc/self/task/") + e->d_name + "/children");
            for (std::string pid; children >> pid;) ++n;
        }
        closedir(d);
    }
    return n;
}

// Polls until cond holds or bound passes; true when it held.
template <typename Cond>
bool within(std::chrono::milliseconds bound, Cond&& cond) {
    const auto end = clock_type::now() + bound;
    while (!cond()) {
        if (clock_type::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A thread that was joined may still be listed in /proc/self/task for a
// moment (the kernel releases it after waking the joiner), longer on a
// loaded machine: the counts must come back, not be back at once.
void settleCounts(const SProcessCounts& before) {
    within(std::chrono::seconds(10), [&] { return SProcessCounts::now() == before; });
}

class CSimpleItem : public IFuseFsItem {
public:
    CSimpleItem() { info.mode.set(644); }
    const SFuseAttributes& getFileInfo() override { return info; }
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        static const char text[] = "hello\n";
        if (offset >= sizeof text - 1) return 0;
        const unsigned long n = std::min<unsigned long>(size, sizeof text - 1 - offset);
        std::memcpy(buf, text + offset, n);
        return n;
    }
    unsigned long write(const char*, unsigned long size, unsigned long) override { return size; }

private:
    SFuseAttributes info;
};

struct SWorst {
    double ms = 0;
    void see(double value) { ms = std::max(ms, value); }
};

class MountLifecycle : public CMountedTest {
protected:
    void TearDown() override {
        for (pid_t pid : children) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        CMountedTest::TearDown();
    }

    // Starts the demo at dir and waits until it serves.
    pid_t startDemo() {
#ifdef FUSELIB_DEMO
        const pid_t pid = fork();
        if (pid == 0) {
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            execl(FUSELIB_DEMO, FUSELIB_DEMO, dir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        children.push_back(pid);
        struct stat st {};
        const bool up = within(std::chrono::seconds(10), [&] {
            return isFuseMountedAt(dir) && stat(at("/hello").c_str(), &st) == 0;
        });
        EXPECT_TRUE(up) << "the demo did not mount at " << dir;
        return up ? pid : -1;
#else
        return -1;
#endif
    }

    // Waits for a child, up to bound; its exit status, or -1.
    int reap(pid_t pid, std::chrono::milliseconds bound) {
        int status = 0;
        pid_t done = 0;
        within(bound, [&] { return (done = waitpid(pid, &status, WNOHANG)) != 0; });
        if (done != pid) return -1;
        children.erase(std::remove(children.begin(), children.end(), pid), children.end());
        return status;
    }

    std::vector<pid_t> children;
};

}  // namespace

// In-process cycles on one directory: each must mount, answer, unmount and
// give back its threads and descriptors.
TEST_F(MountLifecycle, StartStopCycles) {
    auto item = std::make_shared<CSimpleItem>();
    fs.addItem(item, "/f");
    const SProcessCounts before = SProcessCounts::now();
    const int cycles = scaled(100);
    SWorst worstStop;
    for (int i = 0; i < cycles; ++i) {
        SFuseMountOptions options;
        options.autoUnmount = false;
        auto cycle = std::make_unique<CFuseMount>(fs, dir, options);
        ASSERT_NO_THROW(cycle->start()) << "cycle " << i;
        crash::arm(dir);
        char buf[16] = {};
        const int fd = open(at("/f").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << "cycle " << i << ": " << std::strerror(errno);
        EXPECT_EQ(read(fd, buf, sizeof buf), 6);
        close(fd);
        const auto start = clock_type::now();
        ASSERT_TRUE(stopsWithin(cycle)) << "cycle " << i;
        worstStop.see(msSince(start));
        ASSERT_FALSE(isFuseMountedAt(dir)) << "cycle " << i;
    }
    settleCounts(before);
    EXPECT_EQ(SProcessCounts::now(), before);
    std::printf("lifecycle: %d start/stop cycles, worst stop %.0f ms\n", cycles, worstStop.ms);
}

// auto_unmount runs a fusermount3 watcher per mount; a stopped mount must
// not keep it, nor the socket to it.
TEST_F(MountLifecycle, AutoUnmountCyclesLeaveNothingBehind) {
    fs.addItem(std::make_shared<CSimpleItem>(), "/f");
    const SProcessCounts before = SProcessCounts::now();
    const int childrenBefore = childCount();
    const int cycles = scaled(10);
    for (int i = 0; i < cycles; ++i) {
        auto cycle = std::make_unique<CFuseMount>(fs, dir);  // auto_unmount is the default
        ASSERT_NO_THROW(cycle->start()) << "cycle " << i;
        crash::arm(dir);
        ASSERT_TRUE(stopsWithin(cycle)) << "cycle " << i;
        ASSERT_FALSE(isFuseMountedAt(dir)) << "cycle " << i;
    }
    // The watcher may take a moment to notice and leave.
    within(std::chrono::seconds(5), [&] { return childCount() == childrenBefore; });
    EXPECT_EQ(childCount(), childrenBefore) << "fusermount3 watchers outlived their mounts";
    settleCounts(before);
    EXPECT_EQ(SProcessCounts::now(), before);
}

#ifdef FUSELIB_DEMO

// kill -9 of the demo while clients read: auto_unmount takes the mount away
// within the bound, and the same directory takes the next mount.
TEST_F(MountLifecycle, KillNineUnderLoad) {
    const int rounds = scaled(20);
    SWorst worstGone;
    for (int i = 0; i < rounds; ++i) {
        const pid_t demo = startDemo();
        ASSERT_GT(demo, 0) << "round " << i;
        std::atomic<bool> stopLoad{false};
        std::atomic<long> served{0};
        std::vector<std::thread> load;
        for (int t = 0; t < 3; ++t) {
            load.emplace_back([&, t] {
                char buf[256];
                while (!stopLoad) {
                    const int fd = open(at(t == 0   ? "/hello"
                                           : t == 1 ? "/clock"
                                                    : "/stats/requests")
                                            .c_str(),
                                        O_RDONLY);
                    if (fd < 0) continue;
                    if (read(fd, buf, sizeof buf) > 0) ++served;
                    close(fd);
                }
            });
        }
        within(std::chrono::seconds(5), [&] { return served > 20; });
        ASSERT_EQ(kill(demo, SIGKILL), 0);
        const auto killed = clock_type::now();
        const bool gone = within(GONE_BOUND, [&] { return !isFuseMountedAt(dir); });
        worstGone.see(msSince(killed));
        stopLoad = true;
        for (auto& t : load) t.join();
        EXPECT_TRUE(gone) << "round " << i << ": the mount outlived the demo by "
                          << GONE_BOUND.count() << " s";
        EXPECT_NE(reap(demo, std::chrono::seconds(5)), -1);
        if (!gone) {
            lazyUnmount(dir);
            break;
        }
    }
    // The place takes a new mount once more.
    fs.addItem(std::make_shared<CSimpleItem>(), "/f");
    EXPECT_NO_THROW(mountTree());
    std::printf("lifecycle: %d x kill -9 under load, worst time to unmount %.0f ms\n", rounds,
                worstGone.ms);
}

// SIGTERM while another process holds a file open inside the mount: the
// demo exits 0 within the bound and leaves no mount.
TEST_F(MountLifecycle, SigtermWithAFileHeldOpen) {
    const int rounds = scaled(20);
    SWorst worstExit;
    for (int i = 0; i < rounds; ++i) {
        const pid_t demo = startDemo();
        ASSERT_GT(demo, 0) << "round " << i;
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t holder = fork();
        if (holder == 0) {
            const int fd = open(at("/hello").c_str(), O_RDONLY);
            const char ok = fd >= 0 ? '1' : '0';
            [[maybe_unused]] const ssize_t w = write(ready[1], &ok, 1);
            pause();
            _exit(0);
        }
        children.push_back(holder);
        char ok = 0;
        ASSERT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        close(ready[1]);
        ASSERT_EQ(ok, '1') << "the holder could not open the file";

        ASSERT_EQ(kill(demo, SIGTERM), 0);
        const auto sent = clock_type::now();
        const int status = reap(demo, GONE_BOUND);
        worstExit.see(msSince(sent));
        EXPECT_TRUE(status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "round " << i << ": status " << status;
        EXPECT_TRUE(within(std::chrono::seconds(1), [&] { return !isFuseMountedAt(dir); }))
            << "round " << i;
        kill(holder, SIGKILL);
        reap(holder, std::chrono::seconds(5));
        if (isFuseMountedAt(dir)) {
            lazyUnmount(dir);
            break;
        }
    }
    std::printf("lifecycle: %d x SIGTERM with a file held open, worst exit %.0f ms\n", rounds,
                worstExit.ms);
}

#endif

// SIGTERM of a run() whose item call is stuck: the mount goes and the
// waiting clients are answered within the bound; run() returns once the
// item does.
TEST_F(MountLifecycle, SigtermWhileAnItemCallIsStuck) {
    auto stuck = std::make_shared<CBlockingItem>();
    fs.addItem(stuck, "/stuck");
    fs.addItem(std::make_shared<CSimpleItem>(), "/f");
    SFuseMountOptions options;
    options.autoUnmount = false;
    options.entryTimeout = 0;
    options.attrTimeout = 0;
    CFuseMount running(fs, dir, options);
    std::atomic<bool> returned{false};
    std::thread server([&] {
        try {
            running.run();
        } catch (std::exception& e) {
            ADD_FAILURE() << exc::describe(e);
        }
        returned = true;
    });
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return running.isServing(); }));
    crash::arm(dir);
    std::atomic<int> answered{0};
    std::thread reader([&] {
        const int fd = open(at("/stuck").c_str(), O_RDONLY);
        char buf[8];
        if (fd >= 0 && read(fd, buf, sizeof buf) < 0) ++answered;
        if (fd >= 0) close(fd);
    });
    stuck->waitEntered();
    std::vector<std::thread> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.emplace_back([&] {
            struct stat st {};
            if (stat(at("/f").c_str(), &st) != 0) ++answered;
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let them queue
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    const auto sent = clock_type::now();
    const bool freed =
        within(std::chrono::seconds(2), [&] { return answered == 4 && !isFuseMountedAt(dir); });
    const double ms = msSince(sent);
    EXPECT_TRUE(freed) << answered << " of 4 clients answered";
    EXPECT_FALSE(returned) << "run() returned before the item call";
    stuck->release();
    reader.join();
    for (auto& t : waiting) t.join();
    server.join();
    crash::disarm();
    std::printf(
        "lifecycle: SIGTERM with an item call stuck, mount gone and clients answered in %.0f ms\n",
        ms);
}

// kill -9 of a process that mounted without auto_unmount leaves a dead
// mount. The next start must refuse with a message that names the command
// that clears it; after that command the place takes a mount again.
TEST_F(MountLifecycle, StaleMountsAreReportedWithTheirCure) {
    const int rounds = scaled(10);
    fs.addItem(std::make_shared<CSimpleItem>(), "/f");
    for (int i = 0; i < rounds; ++i) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t owner = fork();
        if (owner == 0) {
            SFuseMountOptions options;
            options.autoUnmount = false;
            CFuseMount doomed(fs, dir, options);
            char ok = '1';
            try {
                doomed.start();
            } catch (...) {
                ok = '0';
            }
            [[maybe_unused]] const ssize_t w = write(ready[1], &ok, 1);
            pause();
            _exit(0);
        }
        children.push_back(owner);
        char ok = 0;
        ASSERT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        close(ready[1]);
        ASSERT_EQ(ok, '1') << "round " << i << ": the child could not mount";
        kill(owner, SIGKILL);
        reap(owner, std::chrono::seconds(5));
        ASSERT_TRUE(isFuseMountedAt(dir)) << "round " << i << ": no dead mount was left";
        // Dead once the notice writers, which hold the device too, have
        // seen their program end; a request before gets ECONNABORTED.
        struct stat st {};
        int error = 0;
        for (int tries = 0; tries < 500; ++tries) {
            error = stat(dir.c_str(), &st) == 0 ? 0 : errno;
            if (error == ENOTCONN) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(error, ENOTCONN);

        std::string message;
        {
            CFuseMount next(fs, dir);
            try {
                next.start();
            } catch (exc::CRuntimeExc& e) {
                message = e.what();
            }
        }
        const std::string cure = "fusermount3 -u " + dir;
        ASSERT_NE(message.find(cure), std::string::npos) << "round " << i << ": " << message;
        ASSERT_EQ(std::system((cure + " 2>/dev/null").c_str()), 0) << "round " << i;
        ASSERT_FALSE(isFuseMountedAt(dir));

        auto fresh = std::make_unique<CFuseMount>(fs, dir);
        ASSERT_NO_THROW(fresh->start()) << "round " << i;
        crash::arm(dir);
        ASSERT_TRUE(stopsWithin(fresh));
    }
    std::printf("lifecycle: %d dead mounts reported and cleared\n", rounds);
}
