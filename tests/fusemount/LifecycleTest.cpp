// Mounting, serving and unmounting: refused mount points, bounded stops,
// signals, changes of the tree while mounted.
#include "MountFixture.h"

#include "baselib/exc.h"
#include "fuselib/Items.h"

#include <dirent.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <functional>
#include <map>
#include <mutex>

namespace fuselib::test {
namespace {

using CLifecycleTest = CMountTest;

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The connection's control folder under fusectl, as it is now: its inode,
// 0 when there is none. A connection's number is its device number, which
// the next mount may take as soon as the connection ended (the other suites
// mount in parallel), so only the inode tells this connection's folder from
// a later one's.
ino_t controlFolder(const std::string& connection) {
    struct stat st {};
    const std::string path = "/sys/fs/fuse/connections/" + connection;
    return !connection.empty() && stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Whether the folder taken while mounted went (without fusectl there was none).
bool controlFolderGoes(const std::string& connection, ino_t folder) {
    return eventually([&] {
        const ino_t now = controlFolder(connection);
        return now == 0 || now != folder;
    });
}

// Another process whose working directory is folder inside the mount,
// without the mount's device (which would keep the connection alive); -1
// when it did not get there. The caller kills and reaps it.
pid_t holdWorkingDirectory(const std::string& folder) {
    const pid_t child = fork();
    if (child == 0) {
        closefrom(3);
        if (chdir(folder.c_str()) != 0) _exit(1);
        pause();
        _exit(0);
    }
    const bool there =
        child > 0 && eventually([&] {
            char link[PATH_MAX] = {};
            const std::string cwd = "/proc/" + std::to_string(child) + "/cwd";
            return readlink(cwd.c_str(), link, sizeof link - 1) > 0 && folder == link;
        });
    if (child > 0 && !there) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return there ? child : -1;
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
    // Dead once the notifier's writers, which hold the device too, have
    // seen their program end; a request before gets ECONNABORTED.
    struct stat st {};
    ASSERT_TRUE(eventually([&] { return errnoOf(stat(dir.c_str(), &st)) == ENOTCONN; }));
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
        {"a file",
         file,
         [&] { close(open(file.c_str(), O_CREAT | O_WRONLY, 0600)); },
         {},
         "not a directory"},
        {"another mount",
         sub,
         [&] {
             mkdir(sub.c_str(), 0755);
             ASSERT_EQ(::mount("tmpfs", sub.c_str(), "tmpfs", 0, ""), 0) << std::strerror(errno);
         },
         {},
         "tmpfs filesystem is mounted there"},
        {"a dead FUSE mount", sub, [&] { leaveDeadMount(sub); }, {}, "fusermount3 -u " + sub},
        {"a bad option", sub, [] {},
         [] {
             SFuseMountOptions o;
             o.extraOptions = {"no_such_option"};
             return o;
         }(),
         "no_such_option"},
        {"a negative timeout", sub, [] {},
         [] {
             SFuseMountOptions o;
             o.entryTimeout = -1;
             return o;
         }(),
         "entryTimeout"},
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

// Bad options fail before anything is mounted, naming the option and the place.
TEST_F(CLifecycleTest, OptionsAreCheckedBeforeMounting) {
    const struct {
        const char* name;
        std::function<void(SFuseMountOptions&)> spoil;
        std::string expected;
    } cases[] = {
        {"negative entry timeout", [](SFuseMountOptions& o) { o.entryTimeout = -0.5; },
         "entryTimeout"},
        {"attribute timeout NaN", [](SFuseMountOptions& o) { o.attrTimeout = std::nan(""); },
         "attrTimeout"},
        {"fsName with a comma", [](SFuseMountOptions& o) { o.fsName = "a,b"; }, "without commas"},
        {"empty fsName", [](SFuseMountOptions& o) { o.fsName = ""; }, "non-empty"},
        {"no threads", [](SFuseMountOptions& o) { o.threads = 0; }, "0 threads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SFuseMountOptions options;
        c.spoil(options);
        CFuseMount refused(*tree, dir, options);
        const std::string error = startError(refused);
        EXPECT_NE(error.find(c.expected), std::string::npos) << error;
        EXPECT_NE(error.find(dir), std::string::npos) << error;
        EXPECT_FALSE(isFuseMountedAt(dir));
    }
    // One thread is enough, and false needs none.
    SFuseMountOptions single;
    single.multiThreaded = false;
    single.threads = 0;
    mountFs(single);
    EXPECT_TRUE(exists(at("/")));
}

TEST_F(CLifecycleTest, StopOfAMountNeverStartedReturnsAndIsFinal) {
    CFuseMount never(*tree, dir);
    never.stop();
    EXPECT_FALSE(never.isServing());
    const std::string error = startError(never);
    EXPECT_NE(error.find("already started or stopped"), std::string::npos) << error;
}

// The mount table read back, escapes and all: a mount point with a space and
// a tab is found, refused a second mount and ends with its connection.
TEST_F(CLifecycleTest, MountPointsWithEscapedCharactersAreFoundInTheTable) {
    const std::string odd = at("/a b\tc");
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0) << std::strerror(errno);
    auto first = std::make_unique<CFuseMount>(*tree, odd);
    first->start();
    crash::arm(odd);
    EXPECT_TRUE(isFuseMountedAt(odd));
    const std::string connection = fuseConnectionAt(odd);
    EXPECT_FALSE(connection.empty());
    const ino_t folder = controlFolder(connection);
    CFuseMount second(*tree, odd);
    const std::string error = startError(second);
    EXPECT_NE(error.find("already mounted"), std::string::npos) << error;
    EXPECT_TRUE(stopsWithin(first, tree));
    EXPECT_FALSE(isFuseMountedAt(odd));
    EXPECT_TRUE(controlFolderGoes(connection, folder));
    rmdir(odd.c_str());
}

TEST_F(CLifecycleTest, StopIsBoundedWhileFilesAndDirectoriesAreHeldOpen) {
    add("/dir/file");
    mountFs();
    const int file = open(at("/dir/file").c_str(), O_RDONLY);
    ASSERT_GE(file, 0) << std::strerror(errno);
    const pid_t child = holdWorkingDirectory(at("/dir"));
    ASSERT_GT(child, 0);

    const std::string connection = fuseConnectionAt(dir);
    ASSERT_FALSE(connection.empty());
    const ino_t folder = controlFolder(connection);
    EXPECT_TRUE(stopsWithin(mount, tree));
    EXPECT_FALSE(isFuseMountedAt(dir));
    // The stop ended the connection, which the held file and directory
    // keep alive after the lazy unmount: calls answer, they do not hang.
    char buf[4];
    EXPECT_EQ(errnoOf(read(file, buf, sizeof buf)), ENOTCONN);
    close(file);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    // Its entry goes with the last of them.
    EXPECT_TRUE(controlFolderGoes(connection, folder));
}

// What the kernel kept of announced files goes with the stop: a descriptor
// that read them before gets an error after, never the old bytes.
TEST_F(CLifecycleTest, NoKeptPageIsReadableAfterStop) {
    CValue<std::string> value{"value"};
    tree->addItem(makeFixedFile("fixed\n"), "/fixed");
    tree->addItem(makeValueFile(value), "/value");
    tree->addItem(makeBufferFile(64, "buffer\n"), "/buffer");
    mountFs();
    std::vector<int> held;
    for (const char* path : {"/fixed", "/value", "/buffer"}) {
        const int fd = open(at(path).c_str(), O_RDONLY);
        ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
        char buf[64];
        ASSERT_GT(pread(fd, buf, sizeof buf, 0), 0) << path;
        held.push_back(fd);
    }
    ASSERT_TRUE(stopsWithin(mount, tree));
    for (const int fd : held) {
        char buf[64];
        EXPECT_EQ(errnoOf(pread(fd, buf, sizeof buf, 0)), ENOTCONN) << "descriptor " << fd;
        close(fd);
    }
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
extern "C" void testHandler(int) {
    ++testHandlerCalls;
}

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
    if (installed)
        kill(getpid(), SIGTERM);
    else
        running.stop();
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
    auto item = add("/item", "abc");
    item->info.value1.set(3);
    SFuseMountOptions options;
    options.entryTimeout = 3600;
    options.attrTimeout = 3600;
    CPathOnlyFs pathOnly(*tree);
    mountFs(options, &pathOnly);

    struct stat st {};
    ASSERT_EQ(stat(at("/item").c_str(), &st), 0);
    // Changed behind the tree, which then has nothing to tell the mount;
    // no request runs meanwhile.
    item->locked([&] {
        item->content = "abcde";
        item->info.value1.set(5);
    });
    ASSERT_EQ(stat(at("/item").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 3);  // still the cached size

    mount->invalidate("/item");
    ASSERT_EQ(stat(at("/item").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 5);
}

// A removed folder takes everything below it along, also what a client
// still holds there (its working directory): nothing of the old folders
// shows through a new one at the same path.
TEST_F(CLifecycleTest, ARemovedFolderLeavesNothingBelowItVisible) {
    tree->addItem(makeFixedFile("f"), "/a/b/c/d/f");
    mountFs();
    const pid_t holder = holdWorkingDirectory(at("/a/b/c/d"));
    ASSERT_GT(holder, 0);
    tree->removeDirectory("/a");
    tree->addItem(makeFixedFile("w"), "/a/b/w");
    struct stat st {};
    EXPECT_EQ(errnoOf(stat(at("/a/b/c").c_str(), &st)), ENOENT);
    EXPECT_EQ(errnoOf(stat(at("/a/b/c/d/f").c_str(), &st)), ENOENT);
    EXPECT_EQ(stat(at("/a/b/w").c_str(), &st), 0);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
}

// The owner's spelling of a path does not matter.
TEST_F(CLifecycleTest, InvalidateTakesAPathHoweverItIsSpelt) {
    SFuseMountOptions options;
    options.entryTimeout = 3600;
    options.attrTimeout = 3600;
    CPathOnlyFs pathOnly(*tree);
    tree->addItem(makeFixedFile(""), "/a/b");
    mountFs(options, &pathOnly);
    std::string content;
    for (const char* spelling : {"a/b", "/a//b/", "//a/b"}) {
        SCOPED_TRACE(spelling);
        struct stat st {};
        ASSERT_EQ(stat(at("/a/b").c_str(), &st), 0);
        content += 'x';
        // Behind the mount: a tree without handles tells it nothing.
        tree->addItem(makeFixedFile(content), "/a/b");
        mount->invalidate(spelling);
        ASSERT_EQ(stat(at("/a/b").c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::size_t>(st.st_size), content.size());
    }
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

// The kernel would wait for that very request: the invalidation goes out
// right after its answer instead.
TEST_F(CLifecycleTest, InvalidateFromInsideARequestGoesOutAfterItNotHung) {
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
    const int again = open(at("/self").c_str(), O_RDONLY);
    ASSERT_GE(again, 0) << std::strerror(errno);
    EXPECT_EQ(read(again, buf, sizeof buf), 7);
    close(again);
    tree->removeItem("/self");  // the tree's lock orders what the item wrote
    EXPECT_EQ(item->refusal, "");
}

// The errno of opening and reading path, 0 when both succeed.
int readErrno(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return errno;
    char buf[8];
    const int error = errnoOf(read(fd, buf, sizeof buf));
    close(fd);
    return error;
}

// Worker threads of this process (they name themselves).
int workerThreads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name == "fuselib-worker") ++n;
        }
        closedir(d);
    }
    return n;
}

// A client thread whose call the test waits for, or gives up on.
class CClient {
public:
    explicit CClient(std::function<int()> call)
        : thread([this, call] {
              const int error = call();
              std::lock_guard<std::mutex> lock(mutex);
              result = error;
              changed.notify_all();
          }) {}
    ~CClient() { thread.join(); }
    // The call's errno (0 for success) within the bound, -1 if still waiting.
    int resultWithin(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, bound, [this] { return result != -1; });
        return result;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int result = -1;
    std::thread thread;
};

bool abortedOrGone(int error) {
    return error == ECONNABORTED || error == ENOTCONN;
}

// An item call that does not return must not hold the unmount: stop() takes
// the mount away and answers every waiting client at once; only its own
// return waits for the item.
TEST_F(CLifecycleTest, StopFreesClientsWhileAnItemCallIsBlocked) {
    auto blocking = std::make_shared<CBlockingItem>();
    tree->addItem(blocking, "/slow");
    add("/other");
    SFuseMountOptions options;
    options.entryTimeout = 0;
    options.attrTimeout = 0;
    mountFs(options);
    const int held = open(at("/other").c_str(), O_RDONLY);
    ASSERT_GE(held, 0) << std::strerror(errno);

    CClient reader([&] { return readErrno(at("/slow")); });
    blocking->waitEntered();
    std::vector<std::unique_ptr<CClient>> waiting;
    for (int i = 0; i < 3; ++i) {
        waiting.push_back(std::make_unique<CClient>([&] {
            struct stat st {};
            return errnoOf(stat(at("/other").c_str(), &st));
        }));
    }
    ASSERT_EQ(waiting[0]->resultWithin(std::chrono::milliseconds(200)), -1)
        << "not waiting on the item";

    std::thread stopper([&] { mount->stop(); });
    constexpr auto BOUND = std::chrono::seconds(2);
    const auto end = std::chrono::steady_clock::now() + BOUND;
    auto left = [&] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
    };
    const int readResult = reader.resultWithin(left());
    EXPECT_TRUE(abortedOrGone(readResult)) << readResult;
    for (auto& client : waiting) {
        const int result = client->resultWithin(left());
        EXPECT_TRUE(abortedOrGone(result)) << result;
    }
    EXPECT_FALSE(isFuseMountedAt(dir));
    char buf[4];
    EXPECT_EQ(errnoOf(read(held, buf, sizeof buf)), ENOTCONN);
    close(held);
    blocking->release();  // stop() still waits for the item's return
    stopper.join();
    EXPECT_FALSE(mount->isServing());
}

// An invalidation that the kernel cannot finish (its look-up of /dir waits
// behind the item for the tree's lock) holds neither the caller beyond a
// short bound nor the stop.
TEST_F(CLifecycleTest, AnInvalidationTheKernelCannotFinishHoldsNeitherCallerNorStop) {
    auto blocking = std::make_shared<CBlockingItem>();
    tree->addItem(blocking, "/dir/slow");
    SFuseMountOptions options;
    options.entryTimeout = 0;
    options.attrTimeout = 0;
    mountFs(options);
    CClient reader([&] { return readErrno(at("/dir/slow")); });
    blocking->waitEntered();
    // Its look-up of /dir waits behind the item for the tree's lock.
    CClient invalidation([&] {
        mount->invalidate("/dir/slow");
        return 0;
    });
    EXPECT_EQ(invalidation.resultWithin(std::chrono::seconds(2)), 0);
    std::thread stopper([&] { mount->stop(); });
    EXPECT_TRUE(abortedOrGone(reader.resultWithin(std::chrono::seconds(2))));
    blocking->release();
    stopper.join();
    EXPECT_EQ(workerThreads(), 0);
}

// Requests of one client, one after the other, until done() holds; false
// when it did not within a generous bound (a loaded machine serves slowly).
bool oneClientUntil(const std::string& file, const std::function<bool()>& done, int& most) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        struct stat st {};
        if (stat(file.c_str(), &st) != 0) return false;
        most = std::max(most, workerThreads());
    }
    return true;
}

// The pool: parallel clients that all wait grow it to the maximum, never
// beyond. One client alone leaves the others waiting after each of its
// requests, so the surplus leaves until one worker serves and at most two
// wait (however far a loaded machine made the pool grow meanwhile), also
// after a burst.
TEST_F(CLifecycleTest, WorkersFollowTheNumberOfWaitingClients) {
    auto blocking = std::make_shared<CBlockingItem>();
    tree->addItem(blocking, "/slow");
    add("/file");
    SFuseMountOptions options;
    options.threads = 8;
    options.entryTimeout = 0;
    options.attrTimeout = 0;
    mountFs(options);
    const auto settled = [] { return workerThreads() <= 3; };
    int most = 0;
    EXPECT_TRUE(oneClientUntil(at("/file"), settled, most)) << workerThreads();

    {
        std::vector<std::unique_ptr<CClient>> clients;
        for (int i = 0; i < 8; ++i) {
            clients.push_back(std::make_unique<CClient>([&] {
                const int fd = open(at("/slow").c_str(), O_RDONLY);
                if (fd < 0) return errno;
                char buf[8];
                const int error = errnoOf(read(fd, buf, sizeof buf));
                close(fd);
                return error;
            }));
        }
        EXPECT_TRUE(eventually([] { return workerThreads() == 8; })) << workerThreads();
        blocking->release();
        for (auto& client : clients) EXPECT_EQ(client->resultWithin(GUARD), 0);
        most = std::max(most, workerThreads());
    }

    EXPECT_TRUE(oneClientUntil(at("/file"), settled, most))
        << workerThreads() << " workers stayed after the burst";
    EXPECT_LE(most, 8);
}

class CSwapTest : public CMountTest, public ::testing::WithParamInterface<bool> {};

// Readers see either tree; the only failures they may meet are ENOENT, on a
// descriptor whose object the swap replaced ENODEV, and ESTALE for an open
// that lost the race with a swap twice (the kernel looks again once).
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
        if (error == ENOENT || error == ENODEV || error == ESTALE) return;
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

INSTANTIATE_TEST_SUITE_P(Loops, CSwapTest, ::testing::Values(true, false), [](const auto& loop) {
    return loop.param ? "MultiThreaded" : "SingleThreaded";
});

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

// A server killed without auto_unmount leaves a dead mount; stat of its
// root tells so (ENOTCONN) once the root's attributes run out like any
// node's.
TEST_F(CLifecycleTest, ADeadMountsRootIsNotServedFromTheCache) {
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t server = fork();
    ASSERT_GE(server, 0) << std::strerror(errno);
    if (server == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        CFuseFs fs;
        fs.addItem(makeFixedFile("x"), "/f");
        SFuseMountOptions options;
        options.autoUnmount = false;
        CFuseMount served(fs, dir, options);
        try {
            served.start();
        } catch (...) {
            _exit(1);
        }
        [[maybe_unused]] const ssize_t n = write(ready[1], "x", 1);
        pause();
        _exit(0);
    }
    close(ready[1]);
    char byte = 0;
    const bool started = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    struct stat st {};
    const int before = started ? stat(dir.c_str(), &st) : -1;
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    // Once the attributes the kernel kept run out (the mount's attribute
    // timeout), not a day later.
    const bool dead =
        started && eventually([&] { return errnoOf(stat(dir.c_str(), &st)) == ENOTCONN; });
    if (started) lazyUnmount(dir);
    ASSERT_TRUE(started);
    EXPECT_EQ(before, 0);
    EXPECT_TRUE(dead) << "stat of the dead mount's root still answered";
}

}  // namespace
}  // namespace fuselib::test
