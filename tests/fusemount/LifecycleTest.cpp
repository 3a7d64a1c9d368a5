// Mounting, serving and unmounting: refused mount points, bounded stops,
// signals, changes of the tree while mounted.
#include "MountFixture.h"

#include "baselib/exc.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <map>

namespace fuselib::test {
namespace {

using CLifecycleTest = CMountTest;

// Polls until done() holds; false when the guard ran out.
bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + GUARD;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::string startError(CFuseMount& mount) {
    try {
        mount.start();
    } catch (std::exception& e) {
        return exc::describe(e);
    }
    return "<started>";
}

// A mount whose daemon died: a child mounts without auto_unmount and exits.
void leaveDeadMount(const std::string& dir) {
    const pid_t child = fork();
    if (child == 0) {
        closefrom(3);
        CFuseFs fs;
        SFuseMountOptions options;
        options.autoUnmount = false;
        CFuseMount mount(fs, dir, options);
        try {
            mount.start();
        } catch (...) {
            _exit(1);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    struct stat st {};
    ASSERT_EQ(errnoOf(stat(dir.c_str(), &st)), ENOTCONN);
}

TEST_F(CLifecycleTest, StartRefusesWhatCannotBeMountedAndSaysWhatToDo) {
    const std::string file = at("/file");
    const std::string missing = at("/missing");
    const std::string sub = at("/sub");
    const struct {
        const char* name;
        std::string path;
        std::function<void()> arrange;
        SFuseMountOptions options;
        std::string expected;
    } cases[] = {
        {"missing", missing, [] {}, {}, "does not exist"},
        {"a file", file, [&] { close(open(file.c_str(), O_CREAT | O_WRONLY, 0600)); }, {},
         "not a directory"},
        {"another mount", sub,
         [&] {
             mkdir(sub.c_str(), 0755);
             ASSERT_EQ(::mount("tmpfs", sub.c_str(), "tmpfs", 0, ""), 0) << std::strerror(errno);
         },
         {}, "tmpfs filesystem is mounted there"},
        {"a dead FUSE mount", sub, [&] { leaveDeadMount(sub); }, {}, "fusermount3 -u " + sub},
        {"a bad option", sub, [] {}, [] {
             SFuseMountOptions o;
             o.extraOptions = {"no_such_option"};
             return o;
         }(), "no_such_option"},
        {"a negative timeout", sub, [] {}, [] {
             SFuseMountOptions o;
             o.entryTimeout = -1;
             return o;
         }(), "entryTimeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mkdir(sub.c_str(), 0755);
        c.arrange();
        CFuseMount refused(*tree, c.path, c.options);
        const std::string error = startError(refused);
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
        EXPECT_FALSE(refused.isServing());
        umount2(sub.c_str(), MNT_DETACH);  // the tmpfs or the dead mount, if any
        rmdir(sub.c_str());
        unlink(file.c_str());
    }
    // A live mount: the same advice.
    mountFs();
    CFuseMount second(*tree, dir);
    const std::string error = startError(second);
    EXPECT_NE(error.find("fusermount3 -u " + dir), std::string::npos) << error;
}

TEST_F(CLifecycleTest, StopIsBoundedWhileFilesAndDirectoriesAreHeldOpen) {
    add("/dir/file");
    mountFs();
    const int file = open(at("/dir/file").c_str(), O_RDONLY);
    ASSERT_GE(file, 0) << std::strerror(errno);
    // Another process whose current directory is inside the mount.
    const pid_t child = fork();
    if (child == 0) {
        // Without the mount's device, which would keep the connection alive.
        closefrom(3);
        if (chdir(at("/dir").c_str()) != 0) _exit(1);
        pause();
        _exit(0);
    }
    ASSERT_TRUE(eventually([&] {
        char link[PATH_MAX] = {};
        const std::string cwd = "/proc/" + std::to_string(child) + "/cwd";
        return readlink(cwd.c_str(), link, sizeof link - 1) > 0 && at("/dir") == link;
    }));

    EXPECT_TRUE(stopsWithin(mount, tree));
    EXPECT_FALSE(isFuseMountedAt(dir));
    char buf[4];
    EXPECT_EQ(errnoOf(read(file, buf, sizeof buf)), ENOTCONN);  // answers, does not hang
    close(file);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST_F(CLifecycleTest, StopIsIdempotentAndFinal) {
    mountFs();
    EXPECT_TRUE(mount->isServing());
    mount->stop();
    mount->stop();
    EXPECT_FALSE(mount->isServing());
    EXPECT_FALSE(isFuseMountedAt(dir));
    const std::string error = startError(*mount);
    EXPECT_NE(error.find("already started or stopped"), std::string::npos) << error;
    mount->invalidate("/anything");  // nothing to do, nothing to fail
}

TEST_F(CLifecycleTest, UnmountFromOutsideEndsServing) {
    mountFs();
    ASSERT_EQ(std::system(("fusermount3 -u '" + dir + "'").c_str()), 0);
    EXPECT_TRUE(eventually([&] { return !mount->isServing(); }));
    EXPECT_TRUE(stopsWithin(mount, tree));
}

std::atomic<int> testHandlerCalls{0};
extern "C" void testHandler(int) { ++testHandlerCalls; }

void (*currentHandler(int signal))(int) {
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    return action.sa_handler;
}

TEST_F(CLifecycleTest, RunServesUntilSignalledThenPutsTheHandlersBack) {
    struct sigaction mine {};
    mine.sa_handler = testHandler;
    struct sigaction saved {};
    ASSERT_EQ(sigaction(SIGTERM, &mine, &saved), 0);
    add("/file");

    // start() leaves the handlers alone.
    mountFs();
    EXPECT_EQ(currentHandler(SIGTERM), &testHandler);
    ASSERT_TRUE(stopsWithin(mount, tree));

    CFuseMount running(*tree, dir);
    std::thread server([&] {
        try {
            running.run();
        } catch (std::exception& e) {
            ADD_FAILURE() << exc::describe(e);
        }
    });
    const bool installed = eventually([] { return currentHandler(SIGTERM) != &testHandler; });
    EXPECT_TRUE(installed);
    EXPECT_TRUE(exists(at("/file")));
    if (installed) kill(getpid(), SIGTERM);
    else running.stop();
    server.join();

    EXPECT_FALSE(isFuseMountedAt(dir));
    EXPECT_EQ(currentHandler(SIGTERM), &testHandler);
    EXPECT_EQ(testHandlerCalls, 0);
    sigaction(SIGTERM, &saved, nullptr);
}

TEST_F(CLifecycleTest, RegistrationsShowUpAndGoWithinTheEntryTimeout) {
    add("/kept");
    mountFs();  // timeouts of 1 s
    EXPECT_FALSE(exists(at("/dir/new")));
    add("/dir/new");
    EXPECT_TRUE(eventually([&] { return exists(at("/dir/new")); }));
    tree->removeItem("/dir/new");
    EXPECT_TRUE(eventually([&] { return !exists(at("/dir/new")); }));
}

// The path-based operations of a tree and nothing else: the mount then hears
// of no change and serves every request by path.
class CPathOnlyFs : public IFuseFs {
public:
    explicit CPathOnlyFs(IFuseFs& fs) : inner(fs) {}
    void openFile(const std::string& p, int flags) override { inner.openFile(p, flags); }
    int readFromFile(const std::string& p, char* buf, unsigned long size,
                     unsigned long offset) override {
        return inner.readFromFile(p, buf, size, offset);
    }
    int writeInFile(const std::string& p, const char* buf, unsigned long size,
                    unsigned long offset) override {
        return inner.writeInFile(p, buf, size, offset);
    }
    int ioctlFile(const std::string& p, int cmd, void* arg, unsigned int flags,
                  void* data) override {
        return inner.ioctlFile(p, cmd, arg, flags, data);
    }
    std::vector<std::string> readDirectory(const std::string& p) override {
        return inner.readDirectory(p);
    }
    SFuseAttributes getAttributes(const std::string& p) override { return inner.getAttributes(p); }
    void releaseFile(const std::string& p) override { inner.releaseFile(p); }
    void readLink(const std::string& p, char* buf, unsigned long size) override {
        inner.readLink(p, buf, size);
    }
    int getXAttr(const std::string& p, const char* name, char* value, unsigned long size) override {
        return inner.getXAttr(p, name, value, size);
    }
    int listXAttr(const std::string& p, char* list, unsigned long size) override {
        return inner.listXAttr(p, list, size);
    }

private:
    IFuseFs& inner;
};

// Without IFuseFsHandles the kernel keeps what it cached until invalidate.
TEST_F(CLifecycleTest, InvalidateDropsWhatTheKernelCached) {
    add("/item", "abc")->info.value1.set(3);
    add("/gone");
    SFuseMountOptions options;
    options.entryTimeout = 3600;
    options.attrTimeout = 3600;
    CPathOnlyFs pathOnly(*tree);
    mountFs(options, &pathOnly);

    struct stat st {};
    ASSERT_EQ(stat(at("/item").c_str(), &st), 0);
    ASSERT_TRUE(exists(at("/gone")));
    // Changed through the tree: its lock orders the change before the
    // serving threads see it.
    auto bigger = std::make_shared<CTestItem>(std::make_shared<SCounters>(), "abcde");
    bigger->info.value1.set(5);
    tree->addItem(bigger, "/item");
    tree->removeItem("/gone");
    ASSERT_EQ(stat(at("/item").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);  // still the cached size
    EXPECT_TRUE(exists(at("/gone")));

    mount->invalidate("/item");
    mount->invalidate("/gone");
    ASSERT_EQ(stat(at("/item").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_FALSE(exists(at("/gone")));
}

// An item that calls back into the mount from inside its read.
class CInvalidatingItem : public CTestItem {
public:
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        try {
            mount->invalidate("/self");
        } catch (exc::CRuntimeExc& e) {
            refusal = e.what();
        }
        return CTestItem::read(buf, size, offset);
    }
    CFuseMount* mount = nullptr;
    std::string refusal;
};

TEST_F(CLifecycleTest, InvalidateFromInsideARequestIsRefusedNotHung) {
    SFuseMountOptions options;
    options.multiThreaded = false;  // a wait for another request would hang for good
    mountFs(options);
    auto item = std::make_shared<CInvalidatingItem>();
    item->mount = mount.get();
    tree->addItem(item, "/self");
    const int fd = open(at("/self").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char buf[16];
    EXPECT_EQ(read(fd, buf, sizeof buf), 7);
    close(fd);
    tree->removeItem("/self");  // the tree's lock orders what the item wrote
    EXPECT_NE(item->refusal.find("inside a request"), std::string::npos) << item->refusal;
}

class CSwapTest : public CMountTest, public ::testing::WithParamInterface<bool> {};

// Readers see either tree; the only failures they may meet are ENOENT and,
// on a descriptor whose object the swap replaced, ENODEV.
TEST_P(CSwapTest, ReadersAndListersSurviveTreeSwapsAndStop) {
    constexpr int READERS = 16;
    constexpr int ROUNDS = 150;
    auto makeTree = [](const std::string& prefix) {
        std::map<std::string, std::shared_ptr<IFuseFsItem>> items;
        for (int i = 0; i < 8; ++i) {
            items["/" + prefix + "/f" + std::to_string(i)] = std::make_shared<CTestItem>();
            items["/shared/f" + std::to_string(i)] = std::make_shared<CTestItem>();
        }
        return items;
    };
    const auto first = makeTree("one");
    const auto second = makeTree("two");
    tree->setItems(first);
    SFuseMountOptions options;
    options.multiThreaded = GetParam();
    options.entryTimeout = 0;
    options.attrTimeout = 0;
    mountFs(options);

    std::atomic<int> unexpected{0};
    std::atomic<int> lastErrno{0};
    auto fail = [&](int error) {
        if (error == ENOENT || error == ENODEV) return;
        ++unexpected;
        lastErrno = error;
    };
    std::vector<std::thread> readers;
    for (int r = 0; r < READERS; ++r) {
        readers.emplace_back([&, r] {
            const char* dirs[] = {"/one", "/two", "/shared"};
            for (int i = 0; i < ROUNDS; ++i) {
                const std::string sub = dirs[(r + i) % 3];
                if (DIR* d = opendir(at(sub).c_str())) {
                    while (readdir(d)) {
                    }
                    closedir(d);
                } else {
                    fail(errno);
                }
                const int fd = open(at(sub + "/f" + std::to_string(i % 8)).c_str(), O_RDONLY);
                if (fd < 0) {
                    fail(errno);
                    continue;
                }
                char buf[16];
                if (read(fd, buf, sizeof buf) < 0) fail(errno);
                close(fd);
            }
        });
    }
    for (int i = 0; i < ROUNDS; ++i) tree->setItems(i % 2 ? first : second);
    for (std::thread& reader : readers) reader.join();

    EXPECT_EQ(unexpected, 0) << "last: " << std::strerror(lastErrno);
    EXPECT_TRUE(stopsWithin(mount, tree));
    EXPECT_FALSE(isFuseMountedAt(dir));
}

INSTANTIATE_TEST_SUITE_P(Loops, CSwapTest, ::testing::Values(true, false),
                         [](const auto& loop) { return loop.param ? "MultiThreaded" : "SingleThreaded"; });

// No test may leave a mount behind, whatever happened to it.
class CNoMountLeft : public ::testing::Environment {
public:
    void TearDown() override {
        for (const std::string& point : fuseMountPoints()) {
            for (const std::string& dir : testDirs()) {
                if (point.rfind(dir, 0) != 0) continue;
                ADD_FAILURE() << "a mount was left at " << point;
                lazyUnmount(point);
            }
        }
    }
};

const auto* const noMountLeft = ::testing::AddGlobalTestEnvironment(new CNoMountLeft);

}  // namespace
}  // namespace fuselib::test
