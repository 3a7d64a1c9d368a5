// What another process reads right after a change, with the mount's
// defaults: the kernel keeps announced items for a day, so every change must
// reach it before anyone reads again. Also what one open reads and writes:
// one version per open, a value written in many requests, a buffer written
// back page by page.
#include "MountFixture.h"

#include "fuselib/Items.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>

namespace fuselib::test {
namespace {

constexpr int ROUNDS = 200;

std::string errorText(int error) {
    return "<" + std::string(std::strerror(error)) + ">";
}

// The whole of path as a forked child reads it, or its errno as text: the
// kernel's caches are per node, so it sees what any client would.
std::string readElsewhere(const std::string& path) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return "<pipe: " + std::string(std::strerror(errno)) + ">";
    const char* name = path.c_str();
    const pid_t child = fork();
    if (child == 0) {
        // Only async-signal-safe calls here: the parent has threads. Without
        // the mount's device, which would outlive the parent's stop.
        if (dup2(pipeFds[1], STDOUT_FILENO) < 0) _exit(EBADF);
        closefrom(3);
        const int fd = open(name, O_RDONLY);
        if (fd < 0) _exit(errno);
        char buf[4096];
        for (;;) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0) _exit(errno);
            if (n == 0) _exit(0);
            if (write(STDOUT_FILENO, buf, static_cast<std::size_t>(n)) != n) _exit(EPIPE);
        }
    }
    close(pipeFds[1]);
    if (child < 0) {
        close(pipeFds[0]);
        return "<fork: " + std::string(std::strerror(errno)) + ">";
    }
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) return "<child killed>";
    return WEXITSTATUS(status) == 0 ? out : errorText(WEXITSTATUS(status));
}

// Writes text through the mount in one open with O_TRUNC; the errno, 0 when
// all of it was taken and the close accepted it.
int writeThrough(const std::string& path, const std::string& text) {
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) return errno;
    const ssize_t n = write(fd, text.data(), text.size());
    int error = n < 0 ? errno : static_cast<std::size_t>(n) == text.size() ? 0 : EIO;
    if (close(fd) != 0 && error == 0) error = errno;
    return error;
}

// A different length every few rounds, so that sizes change and stay alike.
std::string textOf(int round) {
    return std::string(static_cast<std::size_t>(round % 7 + 1),
                       static_cast<char>('a' + round % 26)) +
           std::to_string(round) + "\n";
}

// A size-less item whose read from offset 0 runs action: a change made
// inside a request of the mount.
class CTriggerItem : public CTestItem {
public:
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        if (offset == 0) action();
        return CTestItem::read(buf, size, offset);
    }
    std::function<void()> action;
};

// The test's view of a kind of change: what to register before the mount,
// and each round's change with what another process must read after it.
struct SRig {
    CFuseFs& tree;
    std::function<std::string(const std::string&)> at;
    std::function<void(const std::string& path, const std::string& expected)> check;
};
using round_t = std::function<void(int round)>;

struct SKind {
    std::string name;
    std::function<round_t(SRig&)> arrange;
};

void PrintTo(const SKind& kind, std::ostream* out) {
    *out << kind.name;
}

// Fixed (announced, sized) or generated (served fresh, size-less).
std::shared_ptr<IFuseFsItem> fileOf(bool sized, const std::string& text) {
    if (sized) return makeFixedFile(text);
    return makeGeneratedFile([text] { return text; });
}

std::vector<SKind> kinds() {
    std::vector<SKind> all;
    for (const bool sized : {true, false}) {
        const std::string suffix = sized ? "Sized" : "SizeLess";
        auto name = [&](const char* what) { return what + suffix; };
        all.push_back({name("NewPath"), [sized](SRig& rig) -> round_t {
                           return [&rig, sized](int round) {
                               const std::string path = "/new/" + std::to_string(round);
                               rig.check(path, errorText(ENOENT));
                               rig.tree.addItem(fileOf(sized, textOf(round)), path);
                               rig.check(path, textOf(round));
                           };
                       }});
        all.push_back({name("Replacement"), [sized](SRig& rig) -> round_t {
                           rig.tree.addItem(fileOf(sized, textOf(-1)), "/replaced");
                           return [&rig, sized](int round) {
                               rig.tree.addItem(fileOf(sized, textOf(round)), "/replaced");
                               rig.check("/replaced", textOf(round));
                           };
                       }});
        all.push_back({name("FolderRemoval"), [sized](SRig& rig) -> round_t {
                           return [&rig, sized](int round) {
                               rig.tree.addItem(fileOf(sized, textOf(round)), "/folder/sub/file");
                               rig.check("/folder/sub/file", textOf(round));
                               rig.tree.removeDirectory("/folder");
                               rig.check("/folder/sub/file", errorText(ENOENT));
                           };
                       }});
        all.push_back({name("ProgramAnnounced"), [sized](SRig& rig) -> round_t {
                           auto item = std::make_shared<CProgramItem>(sized, textOf(-1));
                           rig.tree.addItem(item, "/program");
                           return [&rig, item](int round) {
                               item->set(textOf(round));
                               rig.tree.announceChange("/program");
                               rig.check("/program", textOf(round));
                           };
                       }});
        all.push_back({name("AnnouncedInsideACall"), [sized](SRig& rig) -> round_t {
                           auto target = std::make_shared<CProgramItem>(sized, textOf(-1));
                           rig.tree.addItem(target, "/target");
                           auto trigger = std::make_shared<CTriggerItem>();
                           auto round = std::make_shared<std::atomic<int>>(-1);
                           trigger->action = [&rig, target, round] {
                               target->set(textOf(*round));
                               rig.tree.announceChange("/target");
                           };
                           rig.tree.addItem(trigger, "/trigger");
                           return [&rig, round](int r) {
                               *round = r;
                               rig.check("/trigger", "content");
                               rig.check("/target", textOf(r));
                           };
                       }});
    }
    // Buffers and CValue files are sized; values bound to a variable are
    // their size-less counterpart, served fresh.
    all.push_back({"BufferWrittenThroughTheMountSized", [](SRig& rig) -> round_t {
                       rig.tree.addItem(makeBufferFile(64, textOf(-1)), "/buffer");
                       return [&rig](int round) {
                           EXPECT_EQ(writeThrough(rig.at("/buffer"), textOf(round)), 0);
                           rig.check("/buffer", textOf(round));
                       };
                   }});
    all.push_back({"BufferSetContentSized", [](SRig& rig) -> round_t {
                       auto buffer = makeBufferFile(64, textOf(-1));
                       rig.tree.addItem(buffer, "/buffer");
                       return [&rig, buffer](int round) {
                           buffer->setContent(textOf(round));
                           rig.check("/buffer", textOf(round));
                       };
                   }});
    all.push_back({"ValueSetByTheProgramSized", [](SRig& rig) -> round_t {
                       auto value = std::make_shared<CValue<long>>(-1);
                       rig.tree.addItem(makeValueFile(*value), "/value");
                       return [&rig, value](int round) {
                           value->set(round * 7919L);
                           rig.check("/value", std::to_string(round * 7919L) + "\n");
                       };
                   }});
    // A reader that keeps its descriptor and reads again from offset 0 after
    // each change, as after a poll: it sees the change, and so do the
    // others, whose opens may find the pages it read.
    all.push_back({"ValueSetWhileADescriptorRereadsSized", [](SRig& rig) -> round_t {
                       auto value = std::make_shared<CValue<long>>(-1);
                       rig.tree.addItem(makeValueFile(*value), "/value");
                       struct SHeld {
                           int fd = -1;
                           ~SHeld() {
                               if (fd >= 0) close(fd);
                           }
                       };
                       auto held = std::make_shared<SHeld>();
                       return [&rig, value, held](int round) {
                           if (held->fd < 0) held->fd = open(rig.at("/value").c_str(), O_RDONLY);
                           ASSERT_GE(held->fd, 0) << std::strerror(errno);
                           value->set(round * 7919L);
                           const std::string expected = std::to_string(round * 7919L) + "\n";
                           char buf[64];
                           const ssize_t n = pread(held->fd, buf, sizeof buf, 0);
                           EXPECT_EQ(
                               std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))),
                               expected);
                           rig.check("/value", expected);
                       };
                   }});
    all.push_back({"VariableSetByTheProgramNotAnnounced", [](SRig& rig) -> round_t {
                       auto variable = std::make_shared<std::atomic<long>>(-1);
                       rig.tree.addItem(makeValueFile(*variable), "/value");
                       return [&rig, variable](int round) {
                           variable->store(round * 7919L);
                           rig.check("/value", std::to_string(round * 7919L) + "\n");
                       };
                   }});
    all.push_back({"ValueWrittenThroughTheMountSized", [](SRig& rig) -> round_t {
                       auto value = std::make_shared<CValue<std::string>>("start");
                       rig.tree.addItem(makeValueFile(*value), "/value");
                       return [&rig, value](int round) {
                           EXPECT_EQ(writeThrough(rig.at("/value"), textOf(round)), 0);
                           rig.check("/value", textOf(round));
                       };
                   }});
    all.push_back({"ValueWrittenThroughTheMountNotAnnounced", [](SRig& rig) -> round_t {
                       struct SVariable {
                           std::mutex mutex;
                           std::string text = "start";
                       };
                       auto variable = std::make_shared<SVariable>();
                       rig.tree.addItem(makeValueFile(variable->text, variable->mutex), "/value");
                       return [&rig, variable](int round) {
                           EXPECT_EQ(writeThrough(rig.at("/value"), textOf(round)), 0);
                           rig.check("/value", textOf(round));
                       };
                   }});
    return all;
}

class CFreshnessTest : public CMountTest, public ::testing::WithParamInterface<SKind> {
protected:
    // The variables that change holds are bound to value files of the tree,
    // and items call into rig: both must outlive the registrations, so the
    // mount stops and the tree lets go of them first.
    void TearDown() override {
        if (!stopsWithin(mount, tree)) {
            ADD_FAILURE() << "stop() did not return within " << GUARD.count() << " s";
            // The stuck mount keeps the tree for good, and so its variables.
            static std::vector<std::pair<std::unique_ptr<SRig>, round_t>> kept;
            kept.emplace_back(std::move(rig), std::move(change));
        } else {
            tree->setItems({});
            change = nullptr;
            rig.reset();
        }
        CMountTest::TearDown();
    }

    std::unique_ptr<SRig> rig;
    round_t change;
};

TEST_P(CFreshnessTest, AnotherProcessReadsEveryChangeAtOnce) {
    int stale = 0;
    std::vector<std::string> firstStale;
    // check is called only in this body, so it may hold its locals.
    rig = std::make_unique<SRig>(SRig{*tree, [this](const std::string& path) { return at(path); },
                                      [&](const std::string& path, const std::string& expected) {
                                          const std::string got = readElsewhere(at(path));
                                          if (got == expected) return;
                                          if (++stale <= 5)
                                              firstStale.push_back(path + ": [" + got + "] not [" +
                                                                   expected + "]");
                                      }});
    change = GetParam().arrange(*rig);
    mountFs();  // the defaults: no timeouts given
    for (int round = 0; round < ROUNDS && stale == 0; ++round) change(round);
    EXPECT_EQ(stale, 0) << ::testing::PrintToString(firstStale);
}

INSTANTIATE_TEST_SUITE_P(Changes, CFreshnessTest, ::testing::ValuesIn(kinds()),
                         [](const auto& kind) { return kind.param.name; });

// The whole of path read through one open in blocks of blockSize.
std::string readInBlocks(const std::string& path, std::size_t blockSize) {
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return errorText(errno);
    std::string out;
    std::vector<char> buf(blockSize);
    for (;;) {
        const ssize_t n = read(fd, buf.data(), blockSize);
        if (n < 0) {
            out = errorText(errno);
            break;
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    close(fd);
    return out;
}

// Version n: the line "n" repeated a number of times that depends on n, a
// few KiB, so that a read mixing versions shows.
std::string versionText(int n) {
    std::string text;
    const std::string line = std::to_string(n) + "\n";
    for (int i = 0; i < 1000 + (n * 37) % 1000; ++i) text += line;
    return text;
}

bool isOneVersion(const std::string& text) {
    const std::size_t end = text.find('\n');
    if (end == std::string::npos || end == 0) return false;
    const std::string first = text.substr(0, end);
    if (first.find_first_not_of("0123456789") != std::string::npos) return false;
    return text == versionText(std::stoi(first));
}

using COpenVersionTest = CMountTest;

// Every call of the generator makes a new version; each open shows one whole
// one, however small its reads and however many opens read at once.
TEST_F(COpenVersionTest, EveryOpenReadsOneWholeVersion) {
    std::atomic<int> calls{0};
    tree->addItem(makeGeneratedFile([&] { return versionText(++calls); }), "/generated");
    mountFs();
    constexpr int READS = 5;
    for (const std::size_t blockSize : {1, 7, 100, 4096}) {
        for (const int readers : {1, 4}) {
            SCOPED_TRACE("blocks of " + std::to_string(blockSize) + ", " + std::to_string(readers) +
                         " readers");
            std::atomic<int> mixed{0};
            std::string example;
            std::mutex exampleMutex;
            std::vector<std::thread> threads;
            for (int r = 0; r < readers; ++r) {
                threads.emplace_back([&] {
                    for (int i = 0; i < READS; ++i) {
                        const std::string text = readInBlocks(at("/generated"), blockSize);
                        if (isOneVersion(text)) continue;
                        ++mixed;
                        std::lock_guard<std::mutex> lock(exampleMutex);
                        example = text.substr(0, 200);
                    }
                });
            }
            for (std::thread& t : threads) t.join();
            EXPECT_EQ(mixed, 0) << example;
        }
    }
    EXPECT_GE(calls, 4 * (1 + 4) * READS);
}

using COpenWriteTest = CMountTest;

// One write(2) larger than the kernel's requests arrives in many; the value
// takes the text of all of them.
TEST_F(COpenWriteTest, AValueTakesTheWholeTextOfManyWriteRequests) {
    CValue<std::string> text;
    tree->addItem(makeValueFile(text), "/text");
    std::mutex nameMutex;
    std::string name;
    tree->addItem(makeValueFile(name, nameMutex), "/name");
    std::atomic<long> number{0};
    tree->addItem(makeValueFile(number), "/number");
    mountFs();

    std::string big(2 << 20, ' ');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    EXPECT_EQ(writeThrough(at("/text"), big + "\n"), 0);
    EXPECT_EQ(text.get(), big);
    EXPECT_EQ(writeThrough(at("/name"), big), 0);
    {
        std::lock_guard<std::mutex> lock(nameMutex);
        EXPECT_EQ(name, big);
    }
    EXPECT_EQ(writeThrough(at("/number"), std::string(1 << 20, ' ') + "123456789\n"), 0);
    EXPECT_EQ(number, 123456789);
    EXPECT_EQ(readElsewhere(at("/number")), "123456789\n");
}

// A shared writable mapping writes back the pages it dirtied, each as a
// write at its offset: the others keep their bytes and the size stays.
TEST_F(COpenWriteTest, ABufferWrittenBackPageByPageKeepsTheOtherPages) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    std::string initial;
    for (char c : {'a', 'b', 'c'}) initial += std::string(page, c);
    auto buffer = makeBufferFile(3 * page, initial);
    tree->addItem(buffer, "/buffer");
    mountFs();

    const int fd = open(at("/buffer").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    void* mapped = mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED) << std::strerror(errno);
    char* bytes = static_cast<char*>(mapped);
    std::string expected = initial;
    for (const std::size_t p : {1, 0, 2}) {
        SCOPED_TRACE("page " + std::to_string(p));
        bytes[p * page + 7] = 'X';
        expected[p * page + 7] = 'X';
        ASSERT_EQ(msync(bytes, 3 * page, MS_SYNC), 0) << std::strerror(errno);
        EXPECT_TRUE(buffer->content() == expected);
        EXPECT_EQ(buffer->content().size(), 3 * page);
    }
    munmap(mapped, 3 * page);
    close(fd);
    EXPECT_TRUE(readElsewhere(at("/buffer")) == expected);

    // O_TRUNC still starts the content over.
    EXPECT_EQ(std::system(("echo x > '" + at("/buffer") + "'").c_str()), 0);
    EXPECT_EQ(buffer->content(), "x\n");
    EXPECT_EQ(readElsewhere(at("/buffer")), "x\n");
}

// Runs call on a thread of its own; the test waits for it, or gives up.
template <typename Result>
class CCall {
public:
    explicit CCall(std::function<Result()> call)
        : thread([this, call = std::move(call)] { promise.set_value(call()); }) {}
    ~CCall() { thread.join(); }
    bool returnsWithin(std::chrono::milliseconds bound) {
        return future.wait_for(bound) == std::future_status::ready;
    }
    Result result() { return future.get(); }

private:
    std::promise<Result> promise;
    std::future<Result> future = promise.get_future();
    std::thread thread;
};

// A sized item whose reads wait until release().
class CStuckItem : public CTestItem {
public:
    CStuckItem() : CTestItem(std::make_shared<SCounters>(), std::string(4096, 's')) {
        info.value1.set(4096);
    }
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        entered = true;
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return released; });
        return CTestItem::read(buf, size, offset);
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::atomic<bool> entered{false};

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
};

// A second mount in a fresh folder of its own, serving one stuck item, and
// gone at the end of the scope whatever happened.
class CStuckMount {
public:
    CStuckMount() {
        std::string pattern = std::string(DIR_PREFIX) + "XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error(std::strerror(errno));
        dir = pattern;
        testDirs().push_back(dir);
        tree->addItem(item, "/stuck");
        mount = std::make_unique<CFuseMount>(*tree, dir);
        mount->start();
        crash::arm(dir);
    }
    ~CStuckMount() {
        item->release();
        if (!stopsWithin(mount, tree)) ADD_FAILURE() << "the second mount did not stop";
        if (isFuseMountedAt(dir)) lazyUnmount(dir);
        rmdir(dir.c_str());
    }
    std::string dir;
    std::shared_ptr<CFuseFs> tree = std::make_shared<CFuseFs>();
    std::shared_ptr<CStuckItem> item = std::make_shared<CStuckItem>();
    std::unique_ptr<CFuseMount> mount;
};

using CHeldDirectoryTest = CMountTest;

// A client lists /dir into a buffer mapped from a file of another mount
// whose read is stuck: the page fault waits while the kernel holds /dir, so
// the kernel cannot drop the entries the owner changes there. The changes
// return all the same, a change elsewhere shows at once, and stop() is
// bounded.
TEST_F(CHeldDirectoryTest, ChangesOfADirectoryAClientHoldsReturnAndStopIsBounded) {
    constexpr auto BOUND = std::chrono::seconds(2);
    const CLogCapture quiet;  // the notifier's error entry stays off stderr
    tree->addItem(makeFixedFile("kept\n"), "/dir/kept");
    tree->addItem(makeFixedFile("gone\n"), "/dir/gone");
    const auto value = std::make_shared<CValue<long>>(1);
    tree->addItem(makeValueFile(*value), "/value");
    mountFs();
    // Kept by the kernel from now on.
    EXPECT_EQ(readElsewhere(at("/value")), "1\n");
    CStuckMount other;
    const int dirFd = open(at("/dir").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dirFd, 0) << std::strerror(errno);
    const int stuckFd = open((other.dir + "/stuck").c_str(), O_RDONLY);
    ASSERT_GE(stuckFd, 0) << std::strerror(errno);
    void* mapped = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, stuckFd, 0);
    ASSERT_NE(mapped, MAP_FAILED) << std::strerror(errno);

    {
        CCall<long> lister(
            [&] { return static_cast<long>(syscall(SYS_getdents64, dirFd, mapped, 4096)); });
        ASSERT_TRUE(eventually([&] { return other.item->entered.load(); }))
            << "the listing did not fault on the other mount";

        const std::vector<std::pair<const char*, std::function<void()>>> changes = {
            {"addItem", [&] { tree->addItem(makeFixedFile("new\n"), "/dir/new"); }},
            {"removeItem", [&] { tree->removeItem("/dir/gone"); }},
            {"announceChange", [&] { tree->announceChange("/dir/kept"); }},
        };
        for (const auto& change : changes) {
            CCall<bool> changing([&] {
                change.second();
                return true;
            });
            EXPECT_TRUE(changing.returnsWithin(BOUND)) << change.first << " hangs";
        }
        // Its notice goes past those of /dir, which the kernel holds.
        value->set(2);
        EXPECT_EQ(readElsewhere(at("/value")), "2\n");
        // The kernel did wait for the client: the changes stopped waiting for
        // their notices, which the notifier could not get through. (Its error
        // entry about it depends on when each change began to wait.)
        EXPECT_GE(mount->statistics().lateNotices, 1u);
        EXPECT_TRUE(stopsWithin(mount, tree, BOUND));
        EXPECT_FALSE(isFuseMountedAt(dir));

        other.item->release();
        EXPECT_TRUE(lister.returnsWithin(GUARD));
    }
    munmap(mapped, 4096);
    close(stuckFd);
    close(dirFd);
}

using CBusyFolderTest = CMountTest;

// Clients keep a folder busy (their lookups hold its lock in the kernel, so
// its entry notices wait) while the owner replaces an item there: a value
// elsewhere still reads fresh right after each set().
TEST_F(CBusyFolderTest, AValueBesideItReadsFreshRightAfterEachSet) {
    constexpr int CLIENTS = 16;
    constexpr int SETS = 100;
    for (int i = 0; i < 20; ++i)
        tree->addItem(makeFixedFile("x\n"), "/busy/f" + std::to_string(i));
    const auto value = std::make_shared<CValue<long>>(0);
    tree->addItem(makeValueFile(*value), "/value");
    mountFs();
    EXPECT_EQ(readElsewhere(at("/value")), "0\n");
    std::atomic<bool> done{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&, c] {
            struct stat st {};
            for (int i = c; !done.load(); ++i) {
                stat(at("/busy/f" + std::to_string(i % 20)).c_str(), &st);
                stat(at("/busy/missing" + std::to_string(i % 7)).c_str(), &st);
            }
        });
    }
    std::thread replacer([&] {
        for (int i = 0; !done.load(); ++i) {
            tree->addItem(makeFixedFile(std::to_string(i) + "\n"), "/busy/f0");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    int stale = 0;
    for (long n = 1; n <= SETS; ++n) {
        value->set(n);
        if (readElsewhere(at("/value")) != std::to_string(n) + "\n") ++stale;
    }
    done = true;
    replacer.join();
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(stale, 0) << "of " << SETS;
}

}  // namespace
}  // namespace fuselib::test
