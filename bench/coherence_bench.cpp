// Measures whether clients see the program's changes as soon as a change
// returns, and what keeping them told costs:
//   1. fresh reads of a CValue set every 10 ms while 50 client threads are
//      busy in another folder, where an item is replaced 200 times a second;
//   2. addItem/removeItem in a folder, idle and under 50 busy clients;
//   3. while a client holds a directory (its listing faults on a stuck file
//      of a second mount): fresh values and names elsewhere, the server's
//      memory over many changes in the held directory, stop() and the exit
//      of the server process;
//   4. poll: wake-ups lost after the item is registered again, and wake-ups
//      beyond the changes for two pollers;
//   5. names listed twice while the folder flips between two sets of names;
//   6. a removed folder that a client's working directory keeps in the
//      kernel, looked up by another process right after the removal.
// Each part mounts its own tree in a private temporary folder; every path
// out, exceptions and Ctrl-C included, unmounts and removes it. The clients
// are forked processes, so that what the kernel keeps per process is not
// the server's.
//
//   fuselib_bench_coherence [--quick] [--json FILE]
//
// Prints a markdown table (measure, figure, target) on stdout. Exits 77
// (skipped) without root or /dev/fuse.
#include "baselib/Mutex.h"
#include "bench_mount.h"
#include "fuselib/FuseFs.h"
#include "fuselib/Items.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fuselib::bench;
using namespace std::chrono_literals;

// The time until() grants a fresh look. STally::text() spells the same bound out as "1 s", so the
// two have to change together.
constexpr auto FRESH_BOUND = 1s;
// Has to stay well above FRESH_BOUND: until() reports a change that never showed up only after
// looking for over a second, and ask() takes a longer silence for a dead or blocked probe and
// throws.
constexpr int ASK_TIMEOUT_MS = 10000;

// Groups digits from the right. For 1234567 the first comma goes in at position 4, giving
// 1234,567, and the next at 1, giving 1,234,567. The test at > 0 keeps 123 from getting a leading
// comma.
std::string count(std::uint64_t n) {
    std::string digits = std::to_string(n);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3)
        digits.insert(static_cast<std::size_t>(at), ",");
    return digits;
}

std::string fixed(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// ---- probes: client processes that answer one ask at a time ------------------

struct SAsk {
    // Goes through the pipe as raw bytes, as does SAnswer, so both must stay plain data without
    // pointers or strings. What the two numbers mean is up to the body of each probe.
    std::int64_t what = 0, n = 0;
};
// Ends a probe process: its write end of the pipe may live on in processes
// forked later, so the end of the pipe would not tell it.
constexpr std::int64_t END = -1;
struct SAnswer {
    // Negative means failure and makes ask() throw. Other values are the body's own: a stage from
    // until(), a number of changes, an errno, or a set of bits.
    std::int64_t code = 0;
    double millis = 0, bytes = 0;
};

// A forked process that runs body for every ask, in order, and dies with
// this one. Its end is timed: the server of part 3 is one.
class CProbe {
public:
    // The child works on a copy of this process's memory as it was at the fork. A body that
    // captures by reference therefore sees the values of that moment, and what it writes stays in
    // the child; later changes have to come in as asks.
    explicit CProbe(const std::function<SAnswer(const SAsk&)>& body) {
        int down[2], up[2];
        if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe for a probe process failed: " +
                                     std::string(std::strerror(errno)));
        // Taken before the fork, so that the child can tell whether its parent is still the one
        // that made it.
        const pid_t parent = getpid();
        pid = fork();
        if (pid < 0) throw std::runtime_error("fork of a probe process failed");
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The death signal covers only a parent that ends after the prctl call. If it had
            // ended earlier, the child already has another parent and leaves by itself here.
            if (getppid() != parent) _exit(1);
            close(down[1]);
            close(up[0]);
            SAsk ask;
            // The end of the pipe or a short read ends the loop just as END does. Each ask gets
            // exactly one answer, which is what keeps questions and answers paired.
            while (read(down[0], &ask, sizeof ask) == sizeof ask && ask.what != END) {
                SAnswer answer;
                try {
                    answer = body(ask);
                } catch (std::exception& e) {
                    std::fprintf(stderr, "probe process: %s\n", e.what());
                    // An exception must not leave the loop, or the asker would wait for an answer
                    // in vain. It becomes a code that ask() turns into an exception on its side;
                    // tryAsk() hands it on unchecked.
                    answer.code = -1;
                }
                if (write(up[1], &answer, sizeof answer) != sizeof answer) _exit(1);
            }
            // Leaves without unwinding the stack or running exit handlers, so the copies of the
            // parent's objects, mounts included, are not torn down a second time from the child.
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        out = down[1];
        in = up[0];
    }
    ~CProbe() {
        // endWithin() sets pid to -1 once the process is reaped, so nothing is signalled or waited
        // for twice. A process still there after 5 s is killed, and the last waitpid keeps it from
        // staying a zombie.
        if (pid > 0 && endWithin(5000) < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    CProbe(const CProbe&) = delete;
    CProbe& operator=(const CProbe&) = delete;

    // False when no answer came within timeoutMs.
    bool tryAsk(const SAsk& ask, SAnswer& answer, int timeoutMs) {
        if (write(out, &ask, sizeof ask) != sizeof ask)
            throw std::runtime_error("a probe process is gone");
        pollfd ready{in, POLLIN, 0};
        // After a time-out the answer may still arrive and would then be read as the answer to the
        // next ask. So a caller that gets false must not ask again, but throw or end the process.
        if (poll(&ready, 1, timeoutMs) != 1) return false;
        if (read(in, &answer, sizeof answer) != sizeof answer)
            throw std::runtime_error("a probe process ended without answering");
        return true;
    }
    // Mind the order: n comes first here, what first in SAsk. ask(5) sends {0, 5}, and ask(0,
    // MOUNT) sends {MOUNT, 0}.
    SAnswer ask(std::int64_t n, std::int64_t what = 0) {
        SAnswer answer;
        if (!tryAsk({what, n}, answer, ASK_TIMEOUT_MS))
            throw std::runtime_error("a probe process did not answer within " +
                                     std::to_string(ASK_TIMEOUT_MS / 1000) + " s");
        if (answer.code < 0) throw std::runtime_error("a probe process failed");
        return answer;
    }

    // Lets the process end and reaps it: the milliseconds that took, or -1
    // when it had not ended within boundMs (it is then still there).
    double endWithin(int boundMs) {
        const SAsk end{END, 0};
        // May be called again after it returned -1: out is -1 by then, so no second END is sent
        // and the call just goes on waiting. If END cannot be written, the process is killed so
        // that the wait below has an end.
        if (out >= 0 && write(out, &end, sizeof end) != sizeof end) kill(pid, SIGKILL);
        close(out);
        close(in);
        out = in = -1;
        const auto start = Clock::now();
        // waitpid gives 0 as long as the child runs. Its pid, once reaped, or an error ends the
        // loop. The sleep of 1 ms is also the resolution of the time returned.
        while (waitpid(pid, nullptr, WNOHANG) == 0) {
            if (Clock::now() - start > std::chrono::milliseconds(boundMs)) return -1;
            std::this_thread::sleep_for(1ms);
        }
        // Tells the destructor that no process is left; the number may since belong to another
        // one.
        pid = -1;
        return millis(Clock::now() - start);
    }

private:
    pid_t pid = -1;
    int out = -1, in = -1;
};

// How soon fresh() held: code 0 at the first look, 1 later, 2 not within
// FRESH_BOUND.
SAnswer until(const std::function<bool()>& fresh) {
    // Looks at least once, and checks the bound only after a look that failed. The time of the
    // looks counts too, so a stat or read that blocks shows up in millis and can carry the result
    // past FRESH_BOUND.
    const auto start = Clock::now();
    for (int looks = 0;; ++looks) {
        if (fresh()) return {looks ? 1 : 0, millis(Clock::now() - start), 0};
        if (Clock::now() - start > FRESH_BOUND) return {2, millis(Clock::now() - start), 0};
        std::this_thread::sleep_for(100us);
    }
}

std::string readText(const std::string& path) {
    const int fd = open(path.c_str(), O_RDONLY);
    // An error becomes text such as <ENOENT>, which equals no number. freshReader() thus counts a
    // failed open as not fresh yet and tries again instead of giving up.
    if (fd < 0) return "<" + std::string(strerrorname_np(errno)) + ">";
    char buf[64];
    const ssize_t got = read(fd, buf, sizeof buf);
    close(fd);
    return got < 0 ? "<read failed>" : std::string(buf, static_cast<std::size_t>(got));
}

// A process that opens path afresh until it reads the number asked for.
std::function<SAnswer(const SAsk&)> freshReader(const std::string& path) {
    // path is copied because the function outlives this call. The number is compared with its
    // newline, so for 12 the file must read "12\n" in full, and a text cut to "1" or left longer
    // by an old size does not match.
    return [path](const SAsk& ask) {
        const std::string wanted = std::to_string(ask.n) + "\n";
        return until([&] { return readText(path) == wanted; });
    };
}

// Any error of stat counts as missing, not just an absent name. Called for its effect as well: the
// lookup makes the kernel learn the name, whether it is there or not.
bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The answers of rounds that looked for something fresh.
struct STally {
    // never is a part of late, not an addition to it: the codes 0, 1 and 2 give rounds 3, late 2,
    // never 1. worst covers the late rounds alone.
    std::uint64_t rounds = 0, late = 0, never = 0;
    double worst = 0;
    void add(const SAnswer& a) {
        ++rounds;
        if (a.code > 0) {
            ++late;
            worst = std::max(worst, a.millis);
        }
        if (a.code == 2) ++never;
    }
    std::string text(const std::string& what) const {
        std::string t = count(late) + " " + what + " of " + count(rounds);
        if (late) t += "; worst " + fixed(worst, 1) + " ms until fresh";
        if (never) t += ", " + count(never) + " not within 1 s";
        return t;
    }
};

// A child process of threads busy in folder (its files f0..f99) until stopped.
void busyProcess(CChildren& children, const std::string& folder, int threads) {
    // The threads are started inside the child, so their load and memory do not count as the
    // server's. The folder needs f0 to f99 beforehand, which is what addBusyFolder() puts into
    // /busy.
    children.spawn(false, [folder, threads](SCounts&, const std::atomic<bool>& stop) {
        CBusyClients clients(folder, 100, threads);
        while (!stop) std::this_thread::sleep_for(10ms);
    });
}

void addBusyFolder(fuselib::CFuseFs& fs) {
    for (int i = 0; i < 100; ++i)
        fs.addItem(fuselib::makeFixedFile("busy content\n"), "/busy/f" + std::to_string(i));
}

// Values of alternating length, so that a size the kernel kept shows too.
int valueOf(int round) {
    // Rounds 1, 2, 3 give 1, 2000006, 3, so the file's length goes from 2 to 8 bytes and back.
    // Round 1000 gives 1000003000, which still fits an int; even rounds above 2146 would overflow
    // it.
    return round % 2 ? round : round * 1000003;
}

// ---- 1. a busy folder beside a changing value --------------------------------------

void busyBesideValue(const std::string& dir, int sets) {
    // The mount is served by this process, while the reader and the busy threads are other
    // processes. The reader therefore sees a new value through the kernel, not through shared
    // memory.
    CMounted m(dir, "fuselib-coherence");
    fuselib::CValue<int> value{0};
    m.fs.addItem(fuselib::makeValueFile(value), "/value/v");
    addBusyFolder(m.fs);
    m.fs.addItem(fuselib::makeFixedFile("r0\n"), "/busy/r");
    m.start();
    CChildren children;
    busyProcess(children, m.path("/busy"), 50);
    CProbe reader(freshReader(m.path("/value/v")));
    STally tally;
    std::uint64_t replaced = 0;
    {
        // One replacement every 5 ms makes the 200 a second. The count is fetched at the end of
        // this scope, while the replacer still exists; the clients stay busy until after it is
        // gone.
        CChanger replacer(5000us, [&](std::uint64_t n) {
            m.fs.addItem(fuselib::makeFixedFile("r" + std::to_string(n) + "\n"), "/busy/r");
        });
        auto next = Clock::now();
        for (int round = 1; round <= sets && !interrupted; ++round) {
            // Times are counted from the start rather than from the end of the last round. A round
            // that takes 25 ms is followed by rounds without a pause until the schedule is caught
            // up.
            next += 10ms;
            std::this_thread::sleep_until(next);
            value.set(valueOf(round));
            // The ask goes out after set() has returned, so an old value seen at the first look is
            // one that outlived the change.
            tally.add(reader.ask(valueOf(round)));
        }
        replaced = replacer.changes();
    }
    children.stopAll();
    row("1. CValue set every 10 ms, read by another process right after set() (50 client "
        "threads busy in another folder, an item there replaced 200 times a second)",
        tally.text("stale reads") + " (" + count(replaced) + " replacements meanwhile)", "0");
}

// ---- 2. a tree change under busy clients --------------------------------------------

std::vector<double> changeTimes(fuselib::CFuseFs& fs, int changes) {
    // Even steps add the item and odd ones remove it, so an even number of changes leaves the
    // folder as it was. The next run over the same tree then starts with an add of a missing name
    // again.
    std::vector<double> times;
    for (int i = 0; i < changes && !interrupted; ++i) {
        const auto start = Clock::now();
        if (i % 2)
            fs.removeItem("/busy/changing");
        else
            fs.addItem(fuselib::makeFixedFile("x\n"), "/busy/changing");
        // One entry per single change, in microseconds. Keeping them apart, not summed, is what
        // allows a median and a p99.
        times.push_back(millis(Clock::now() - start) * 1000);
    }
    return times;
}

void changeUnderClients(const std::string& dir, int changes) {
    CMounted m(dir, "fuselib-coherence");
    addBusyFolder(m.fs);
    m.start();
    // The kernel holds the folder and its files, as after any use.
    for (int i = 0; i < 100; ++i) exists(m.path("/busy/f" + std::to_string(i)));
    // The idle run has to come before the clients are forked; both runs use the same mount and
    // folder, so that the clients are what differs between them.
    const std::vector<double> idle = changeTimes(m.fs, changes);
    std::vector<double> busy;
    {
        CChildren children;
        busyProcess(children, m.path("/busy"), 50);
        // Gives the client threads time to start, or the first changes would be measured on an
        // idle folder.
        sleepFor(0.2);
        busy = changeTimes(m.fs, changes);
    }
    const double ratio = median(busy) / median(idle);
    row("2. addItem/removeItem in a folder, idle vs 50 busy client threads there (" +
            count(static_cast<std::uint64_t>(changes)) + " changes each)",
        "median " + fixed(median(idle), 1) + " µs idle, " + fixed(median(busy), 1) + " µs busy (" +
            fixed(ratio, 2) + "x); p99 " + fixed(quantile(idle, 0.99), 1) + " µs idle, " +
            fixed(quantile(busy, 0.99), 1) + " µs busy (" +
            fixed(quantile(busy, 0.99) / quantile(idle, 0.99), 2) + "x)",
        "median ≤ 10x");
}

// ---- 3. a client holding a directory ------------------------------------------------

// A sized file whose reads wait until release().
class CStuckFile : public fuselib::IFuseFsItem {
public:
    // Attributes are answered at once. Only read() waits, so the file can be opened and mapped
    // without getting stuck.
    const fuselib::SFuseAttributes& getFileInfo() override { return inner->getFileInfo(); }
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        // Set before the wait, as it tells the constructor of CHeldDirectory that the page fault
        // has arrived here. The loop below copes with wake-ups without a release, and reads after
        // release() pass straight through.
        entered = true;
        locks::CUniqueLock lock(mutex);
        while (!released) changed.wait(lock.native());
        return inner->read(buf, size, offset);
    }
    unsigned long write(const char* buf, unsigned long size, unsigned long offset) override {
        return inner->write(buf, size, offset);
    }
    void release() {
        // Changing released under the mutex closes the gap between a reader's test and its wait;
        // otherwise the notification could fall in between and the reader would sleep on.
        locks::CLockGuard lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::atomic<bool> entered{false};

private:
    // Has the 4096 bytes that CHeldDirectory maps, so the mapping does not reach past the end of
    // the file. The content does not matter; the listing overwrites a private copy of it.
    const std::shared_ptr<fuselib::IFuseFsItem> inner =
        fuselib::makeFixedFile(std::string(4096, 's'));
    locks::CMutex mutex;
    std::condition_variable changed;
    bool released FUSELIB_GUARDED_BY(mutex) = false;
};

// A client thread listing heldDir into a page mapped from a stuck file of a
// second mount of this process: the page fault waits while the kernel holds
// the directory. The end of the scope lets the read answer, so the listing
// ends, whatever happened meanwhile.
class CHeldDirectory {
public:
    // Once this returns, the listing is known to be stuck. The steps build on each other: the
    // second mount must serve the file before it is opened and mapped, and the mapping must exist
    // before the lister starts.
    explicit CHeldDirectory(const std::string& heldDir)
        : dir("fuselib-coherence-stuck"), stuck(dir.path, "fuselib-coherence-stuck") {
        stuck.fs.addItem(file, "/stuck");
        stuck.start();
        dirFd = open(heldDir.c_str(), O_RDONLY | O_DIRECTORY);
        stuckFd = open(stuck.path("/stuck").c_str(), O_RDONLY);
        if (dirFd < 0 || stuckFd < 0) {
            release();
            throw std::runtime_error("cannot open " + heldDir +
                                     " or the stuck file: " + std::strerror(errno));
        }
        // A private mapping may be written although the file is open for reading only. Before the
        // kernel can write the first entry it needs the page's content, and so has to read the
        // stuck file.
        mapped = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, stuckFd, 0);
        if (mapped == MAP_FAILED) {
            release();
            throw std::runtime_error("mmap of the stuck file failed");
        }
        // The system call is made directly, since readdir() would list into a buffer of its own
        // and not into the mapped page. The result is ignored: what counts is that the call hangs.
        lister = std::thread([this] { syscall(SYS_getdents64, dirFd, mapped, 4096); });
        const auto end = Clock::now() + 5s;
        while (!file->entered && Clock::now() < end) std::this_thread::sleep_for(1ms);
        if (!file->entered) {
            // A constructor that throws gets no destructor call, so release() must be called by
            // hand. Here the lister is running already, and destroying a std::thread that was not
            // joined would terminate the program.
            release();
            throw std::runtime_error("the listing of " + heldDir +
                                     " did not fault on the stuck file");
        }
    }
    ~CHeldDirectory() { release(); }
    CHeldDirectory(const CHeldDirectory&) = delete;
    CHeldDirectory& operator=(const CHeldDirectory&) = delete;

    // Lets the stuck read answer and the listing end; idempotent.
    void release() {
        // The order matters: the read must be answered before the lister can be joined, and the
        // page may be unmapped only when the lister no longer writes to it. The mapping and the
        // descriptors go before the second mount is stopped, as they keep it in use.
        file->release();
        if (lister.joinable()) lister.join();
        if (mapped != MAP_FAILED) munmap(mapped, 4096);
        if (stuckFd >= 0) close(stuckFd);
        if (dirFd >= 0) close(dirFd);
        mapped = MAP_FAILED;
        stuckFd = dirFd = -1;
        stuck.stop();
    }

    // Declared before stuck, which mounts on its path: it is set up first and destroyed last,
    // after the mount.
    CTempDir dir;
    CMounted stuck;
    std::shared_ptr<CStuckFile> file = std::make_shared<CStuckFile>();
    int dirFd = -1, stuckFd = -1;
    void* mapped = MAP_FAILED;
    std::thread lister;
};

// What the server process of part 3 is asked.
enum EServerAsk : std::int64_t { MOUNT, SET, ADD, CHURN, STOP };

struct SServer {
    explicit SServer(const std::string& dir) : m(dir, "fuselib-coherence") {}
    fuselib::CValue<int> value{0};
    CMounted m;
};

void heldDirectory(const std::string& dir, int rounds, std::int64_t churn, double churnSeconds) {
    std::unique_ptr<SServer> server;  // only in the server process
    // Forked before this function mounts anything or starts a thread. server is filled in the
    // child's copy, while the pointer in this process stays null; hence the tree can be changed
    // only by asks.
    CProbe serverProcess([&](const SAsk& ask) -> SAnswer {
        switch (ask.what) {
            case MOUNT:
                // Must be the first ask, since the others use server without a check.
                server = std::make_unique<SServer>(dir);
                for (int i = 0; i < 100; ++i)
                    server->m.fs.addItem(fuselib::makeFixedFile("held\n"),
                                         "/held/i" + std::to_string(i));
                server->m.fs.addItem(fuselib::makeValueFile(server->value), "/value/v");
                server->m.fs.addItem(fuselib::makeFixedFile("seed\n"), "/names/seed");
                server->m.start();
                return {};
            case SET: server->value.set(static_cast<int>(ask.n)); return {};
            case ADD:
                server->m.fs.addItem(fuselib::makeFixedFile("new\n"),
                                     "/names/n" + std::to_string(ask.n));
                return {};
            case CHURN: {
                // Taken after the tree is built and mounted, so the difference shows what the
                // changes add and not the size of the tree.
                const double before = rssBytes();
                const auto start = Clock::now();
                const auto end = start + std::chrono::duration<double>(churnSeconds);
                std::int64_t done = 0;
                while (done < ask.n && Clock::now() < end && !interrupted) {
                    // The names go round, so change 250 replaces /held/i50 and the folder stays at
                    // 100 items. Memory that grows is then due to the number of changes, not to a
                    // bigger tree.
                    server->m.fs.addItem(fuselib::makeFixedFile("c" + std::to_string(done) + "\n"),
                                         "/held/i" + std::to_string(done % 100));
                    ++done;
                }
                // code carries the number of changes really done, which is below ask.n when the
                // time ran out first.
                return {done, millis(Clock::now() - start), rssBytes() - before};
            }
            case STOP: {
                const auto start = Clock::now();
                // Stops the mount but leaves the process running, so that stop() and the exit of
                // the process can be timed apart.
                server->m.stop();
                return {0, millis(Clock::now() - start), 0};
            }
        }
        return {-1, 0, 0};
    });
    // Waits for the answer, as the probes and lookups below need the mounted tree.
    serverProcess.ask(0, MOUNT);
    {
        // Both probes are forked before held exists, so they have no copy of its descriptors or
        // mapping that could outlast its release().
        CProbe reader(freshReader(dir + "/value/v"));
        // Asked with 0 it looks once and reports what it found; asked with 1 it keeps looking
        // until the name is there.
        CProbe looker([&](const SAsk& ask) {
            const std::string path = dir + "/names/n" + std::to_string(ask.n);
            if (ask.what == 0) return SAnswer{exists(path) ? 1 : 0, 0, 0};
            return until([&] { return exists(path); });
        });
        // Makes the kernel look up every item that the churn will replace later, so there is
        // something for it to forget.
        for (int i = 0; i < 100; ++i) exists(dir + "/held/i" + std::to_string(i));
        reader.ask(0);
        CHeldDirectory held(dir + "/held");

        STally values, names;
        for (int round = 1; round <= rounds && !interrupted; ++round) {
            // The answer to SET comes after set() has returned in the server, and the reader is
            // asked after that. This keeps the order of change and look across three processes.
            serverProcess.ask(valueOf(round), SET);
            values.add(reader.ask(valueOf(round)));
            looker.ask(round, 0);  // the kernel now knows the name is missing
            serverProcess.ask(round, ADD);
            names.add(looker.ask(round, 1));
        }
        row("3a. CValue set in the server, read by another process right after set(), a "
            "directory held elsewhere",
            values.text("stale reads"), "0");
        row("3b. name added in another folder, stat by another process right after addItem, a "
            "directory held elsewhere",
            names.text("missing"), "0");

        SAnswer churned;
        // ask() would give up after 10 s, but the churn may run longer: with 30 s the limit here
        // is 40000 ms, the run itself plus the usual patience.
        if (!serverProcess.tryAsk({CHURN, churn}, churned,
                                  static_cast<int>(churnSeconds * 1000) + ASK_TIMEOUT_MS))
            throw std::runtime_error("the server process did not end its changes");
        row("3c. server RSS growth over " + count(static_cast<std::uint64_t>(churn)) +
                " addItem in the held directory (at most " + fixed(churnSeconds, 0) + " s)",
            mib(churned.bytes) + " over " + count(static_cast<std::uint64_t>(churned.code)) +
                " changes in " + fixed(churned.millis / 1000, 1) + " s (" +
                fixed(churned.millis * 1000 / std::max(1.0, static_cast<double>(churned.code)), 1) +
                " µs each)",
            "< 1 MB");

        SAnswer stopped;
        const auto asked = Clock::now();
        // stop() and the exit share one budget of 5 s. If stop() answers after 1200 ms,
        // endWithin() gets the remaining 3800; if it does not answer at all, max() makes that 0
        // and the process is checked once.
        const bool stopReturned = serverProcess.tryAsk({STOP, 0}, stopped, 5000);
        const double ended = serverProcess.endWithin(
            std::max(0, 5000 - static_cast<int>(millis(Clock::now() - asked))));
        std::string exited = fixed(millis(Clock::now() - asked), 1) + " ms";
        if (ended < 0) {
            // Letting the directory go shows whether the held listing was what kept the server
            // from ending. The second endWithin() then just waits, as the pipes are closed
            // already.
            held.release();
            const double afterRelease = serverProcess.endWithin(5000);
            exited = "> 5 s; " +
                     (afterRelease < 0 ? std::string("not within 5 s")
                                       : fixed(afterRelease, 1) + " ms") +
                     " after the directory was let go";
        }
        row("3d. stop() of the server while the directory is held",
            stopReturned ? fixed(stopped.millis, 1) + " ms" : "> 5 s", "≤ 1 s");
        row("3d. server process exited and reaped, from the stop asked", exited, "≤ 1 s");
    }
}

// ---- 4. poll ---------------------------------------------------------------------

// Waits for POLLPRI on fd and reads from offset 0 after every wake-up, on a
// thread of its own, counting the wake-ups.
class CPoller {
public:
    explicit CPoller(int fd)
        : worker([this, fd] {
              char buf[64];
              while (!stopping) {
                  // The time-out of 100 ms is not a wake-up; it lets the thread notice stopping,
                  // so the destructor waits no longer than about that.
                  pollfd entry{fd, POLLPRI, 0};
                  if (poll(&entry, 1, 100) == 1 && (entry.revents & POLLPRI)) {
                      ++woken;
                      [[maybe_unused]] const ssize_t got = pread(fd, buf, sizeof buf, 0);
                  }
              }
          }) {}
    ~CPoller() {
        stopping = true;
        worker.join();
    }
    CPoller(const CPoller&) = delete;
    CPoller& operator=(const CPoller&) = delete;
    std::atomic<std::uint64_t> woken{0};

private:
    std::atomic<bool> stopping{false};
    // Must stay the last member: the thread starts in the constructor and uses woken and stopping
    // at once, so these have to be initialized before it.
    std::thread worker;
};

// no is the run to compare with, same adds the item over itself, and removedFirst takes the path
// away in between.
enum class EAgain { no, same, removedFirst };

// Changes not woken within a second after the value's file was registered
// again (or not, to compare).
int lostWakeUps(CMounted& m, fuselib::CValue<int>& value,
                const std::shared_ptr<fuselib::IFuseFsItem>& file, EAgain again) {
    // Opened before the file is registered again, and used throughout. The question is whether a
    // descriptor from before that still gets woken.
    const int fd = open(m.path("/p").c_str(), O_RDONLY);
    if (fd < 0) throw std::runtime_error("open of /p failed: " + std::string(strerror(errno)));
    char buf[64];
    [[maybe_unused]] const ssize_t got = pread(fd, buf, sizeof buf, 0);
    int lost = 0;
    {
        CPoller poller(fd);
        // Lets the poller reach its poll() first, so that the new registration happens under a
        // waiting client.
        std::this_thread::sleep_for(50ms);
        if (again == EAgain::removedFirst) m.fs.removeItem("/p");
        if (again != EAgain::no) m.fs.addItem(file, "/p");
        for (int change = 0; change < 20 && !interrupted; ++change) {
            std::this_thread::sleep_for(20ms);
            // Read before set(), or a quick wake-up would already be in the number and the change
            // would count as lost. The pause above gives a late wake-up of the previous change
            // time to arrive.
            const std::uint64_t before = poller.woken;
            value.set(valueOf(change));
            const auto end = Clock::now() + 1s;
            while (poller.woken == before && Clock::now() < end) std::this_thread::sleep_for(1ms);
            if (poller.woken == before) ++lost;
        }
    }
    // The poller's scope has ended and its thread is joined, so the descriptor is no longer in use
    // when it is closed.
    close(fd);
    return lost;
}

// User and system time of this process with all its threads. Child processes are not in it, so in
// part 4 it covers the serving side and not the pollers.
double cpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void pollWakeUps(const std::string& dir, int seconds) {
    CMounted m(dir, "fuselib-coherence");
    fuselib::CValue<int> value{0}, spurious{0};
    const auto file = fuselib::makeValueFile(value);
    m.fs.addItem(file, "/p");
    m.fs.addItem(fuselib::makeValueFile(spurious), "/s");
    m.start();
    const int kept = lostWakeUps(m, value, file, EAgain::no);
    const int sameAgain = lostWakeUps(m, value, file, EAgain::same);
    const int removedAndAdded = lostWakeUps(m, value, file, EAgain::removedFirst);
    row("4a. poll(POLLPRI) on a CValue, changes not woken after the file was registered again",
        "addItem of the same file: " + std::to_string(sameAgain) +
            " of 20; removeItem + addItem: " + std::to_string(removedAndAdded) +
            " of 20 (not registered again: " + std::to_string(kept) + " of 20)",
        "0");

    CChildren children;
    const std::string path = m.path("/s");
    for (int r = 0; r < 2; ++r) {
        children.spawn(false, [&](SCounts& counts, const std::atomic<bool>& stop) {
            const int fd = open(path.c_str(), O_RDONLY);
            if (fd < 0) {
                // A poller that cannot open the file adds no wake-ups, which pulls the total below
                // two per change.
                countError(counts, errno);
                return;
            }
            char buf[64];
            [[maybe_unused]] ssize_t got = pread(fd, buf, sizeof buf, 0);
            while (!stop) {
                pollfd entry{fd, POLLPRI, 0};
                if (poll(&entry, 1, 100) == 1 && (entry.revents & POLLPRI)) {
                    // Counts wake-ups, not reads: the read at the start and the time-outs are left
                    // out.
                    ++counts.reads;
                    got = pread(fd, buf, sizeof buf, 0);
                }
            }
            close(fd);
        });
    }
    // Both pollers should be waiting before the first change, and their start should not fall into
    // the CPU time measured.
    sleepFor(0.2);
    const double cpuBefore = cpuSeconds();
    int changes = 0;
    for (; changes < seconds && !interrupted; ++changes) {
        spurious.set(valueOf(changes));
        sleepFor(1);
    }
    const double cpu = cpuSeconds() - cpuBefore;
    children.stopAll();
    const std::uint64_t wakes = children.counts(0).reads + children.counts(1).reads;
    // Signed, because missing wake-ups make it negative: with 10 changes, 21 wake-ups give 1 and
    // 19 give -1. One too many and one too few cancel out here.
    const std::int64_t beyond = static_cast<std::int64_t>(wakes) - 2 * changes;
    row("4b. two pollers (poll POLLPRI, pread from 0) of one CValue, one change a second for " +
            std::to_string(seconds) + " s",
        std::to_string(beyond) + " wake-ups beyond the changes (" + count(wakes) + " for " +
            std::to_string(changes) + " changes × 2); server CPU " + fixed(cpu * 1000, 1) + " ms",
        "0");
}

// ---- 5. listings while the folder changes -------------------------------------------

struct SDirent {
    // Laid out as the records that getdents64 writes. name is just the start of a zero-terminated
    // text that runs on past the struct, so the next record is found by reclen, not by sizeof.
    std::uint64_t ino;
    std::int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// One listing in 1 KiB getdents64 pieces; resuming, each piece takes only
// its first half and seeks to the offset of the last entry taken, as
// seekdir(telldir()) does. The names, or -errno.
int listOnce(const std::string& path, bool resuming, std::vector<std::string>& names) {
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return -errno;
    // The records begin with 64-bit numbers and are read in place, which needs this alignment.
    alignas(8) char buf[1024];
    for (;;) {
        const long got = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (got < 0) {
            // Saved first, since close() may overwrite errno.
            const int error = errno;
            close(fd);
            return -error;
        }
        if (got == 0) break;
        std::vector<const SDirent*> entries;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const SDirent*>(buf + at);
            entries.push_back(entry);
            at += entry->reclen;
        }
        // Rounded up so that at least one entry is taken and the listing moves on: 5 entries give
        // 3, and 1 gives 1.
        const std::size_t taken = resuming ? (entries.size() + 1) / 2 : entries.size();
        for (std::size_t i = 0; i < taken; ++i) {
            const std::string name = entries[i]->name;
            if (name != "." && name != "..") names.push_back(name);
        }
        // off is the position behind its own entry, so the next piece begins with the first entry
        // left out. Seeking to the end of the piece instead would lose the second half.
        if (resuming && lseek(fd, entries[taken - 1]->off, SEEK_SET) < 0) {
            const int error = errno;
            close(fd);
            return -error;
        }
    }
    close(fd);
    return 0;
}

std::map<std::string, std::shared_ptr<fuselib::IFuseFsItem>> namesFrom(char letter) {
    std::map<std::string, std::shared_ptr<fuselib::IFuseFsItem>> items;
    // Both sets have 300 names, so a listing of either one, undisturbed, has the same size. The
    // maps are built once and the flips hand over the same items again and again.
    for (int i = 0; i < 300; ++i)
        items["/flip/" + std::string(1, letter) + std::to_string(i)] =
            fuselib::makeFixedFile("x\n");
    return items;
}

void changingListings(const std::string& dir, int listings, double boundSeconds) {
    CMounted m(dir, "fuselib-coherence");
    const auto as = namesFrom('a'), bs = namesFrom('b');
    m.fs.setItems(as);
    m.start();
    constexpr int LISTERS = 8;
    // Divided without remainder: 10000 listings make 1250 for each of the 8, and the total waited
    // for is each * LISTERS.
    const std::uint64_t each = static_cast<std::uint64_t>(listings / LISTERS);
    std::uint64_t flips = 0;
    const auto start = Clock::now();
    CChildren children;
    {
        CChanger flipper(50000us, [&](std::uint64_t n) { m.fs.setItems(n % 2 ? bs : as); });
        const std::string path = m.path("/flip");
        for (int l = 0; l < LISTERS; ++l) {
            // Listers with odd numbers seek back, which makes 4 of the 8.
            const bool resuming = l % 2;
            children.spawn(false, [&, resuming](SCounts& counts, const std::atomic<bool>& stop) {
                while (!stop && counts.reads < each) {
                    std::vector<std::string> names;
                    const int error = listOnce(path, resuming, names);
                    if (error) {
                        countError(counts, -error);
                        // A failed listing is not counted as done, so the lister tries again until
                        // it has its share or is stopped.
                        continue;
                    }
                    ++counts.reads;
                    // Sorting puts equal names next to each other, which is what adjacent_find
                    // needs, and puts the a names before the b names for the search below.
                    std::sort(names.begin(), names.end());
                    if (std::adjacent_find(names.begin(), names.end()) != names.end()) ++counts.bad;
                    // Every a name sorts before "b" and every b name after it. A position strictly
                    // inside the list thus means that names of both sets are there; at either end
                    // there is just one set.
                    const auto bStart = std::lower_bound(names.begin(), names.end(), "b");
                    if (bStart != names.begin() && bStart != names.end()) ++counts.differs;
                    // The set drops repeated names first, so a listing with one name twice and
                    // another one missing has 300 entries but is still counted as incomplete.
                    if (std::set<std::string>(names.begin(), names.end()).size() != 300)
                        ++counts.cut;
                }
            });
        }
        const auto end = Clock::now() + std::chrono::duration<double>(boundSeconds);
        for (;;) {
            std::uint64_t done = 0;
            for (std::size_t i = 0; i < children.size(); ++i) done += children.counts(i).reads;
            // Ends when the listers have done their shares, on an interrupt, or when the time is
            // up; failures that keep repeating would otherwise hold this loop forever.
            if (done >= each * LISTERS || interrupted || Clock::now() > end) break;
            std::this_thread::sleep_for(20ms);
        }
        flips = flipper.changes();
    }
    const double seconds = millis(Clock::now() - start) / 1000;
    children.stopAll();
    std::uint64_t done = 0, twice = 0, mixed = 0, incomplete = 0, failed = 0;
    for (std::size_t i = 0; i < children.size(); ++i) {
        const SCounts& c = children.counts(i);
        // The counters have general names; in this part bad is a name twice, differs is both sets
        // in one listing, and cut is other than 300 different names.
        done += c.reads, twice += c.bad, mixed += c.differs, incomplete += c.cut,
            failed += c.failed;
    }
    row("5. listings (getdents64 in 1 KiB pieces, half of them seeking back) of a folder flipped "
        "between a0..a299 and b0..b299 20 times a second, 8 listers (" +
            count(static_cast<std::uint64_t>(listings)) + " listings or " + fixed(boundSeconds, 0) +
            " s)",
        count(twice) + " with a name twice of " + count(done) + " (" + count(mixed) +
            " mixing both sets, " + count(incomplete) + " without 300 names, " + count(failed) +
            " failed; " + count(flips) + " flips in " + fixed(seconds, 1) + " s)",
        "0 with a name twice");
}

// ---- 6. removed nested folders --------------------------------------------------------

void removedNested(const std::string& dir, int rounds) {
    CMounted m(dir, "fuselib-coherence");
    m.fs.addItem(fuselib::makeFixedFile("x\n"), "/a/b/c/d/x");
    m.start();
    CProbe holder([&](const SAsk&) {
        // Each round moves the process into the folder as it is then, which also lets go of the
        // one from the round before. The errno is positive, so ask() does not throw and the caller
        // has to check the code.
        return SAnswer{chdir(m.path("/a/b/c/d").c_str()) == 0 ? 0 : errno, 0, 0};
    });
    CProbe looker([&](const SAsk& ask) {
        const bool old = exists(m.path("/a/b/c"));
        const bool added = exists(m.path("/a/b/w"));
        // Two bits: 1 when the removed /a/b/c is still visible, 2 when the new /a/b/w is missing.
        // So 0 is right and 3 is both wrong. Asked with 0, the lookups are done just to fill the
        // kernel's memory.
        return SAnswer{ask.what == 0 ? 0 : (old ? 1 : 0) + (added ? 0 : 2), 0, 0};
    });
    std::uint64_t visible = 0, missing = 0, done = 0;
    for (int round = 0; round < rounds && !interrupted; ++round) {
        // Builds the nested folders anew, as the round before removed them.
        m.fs.addItem(fuselib::makeFixedFile("x\n"), "/a/b/c/d/x");
        if (holder.ask(round).code != 0) throw std::runtime_error("chdir into /a/b/c/d failed");
        looker.ask(round, 0);
        if (round % 2)
            m.fs.setItems({{"/other", fuselib::makeFixedFile("o\n")}});
        else
            m.fs.removeDirectory("/a");
        // Brings /a and /a/b back, but without c. A lookup of /a/b/c then passes through folders
        // that exist and can succeed only by something kept from before.
        m.fs.addItem(fuselib::makeFixedFile("w\n"), "/a/b/w");
        const SAnswer seen = looker.ask(round, 1);
        visible += seen.code & 1;
        // Shifts the second bit down to 0 or 1: code 3 adds 1 to visible and 1 to missing.
        missing += (seen.code & 2) / 2;
        ++done;
    }
    row("6. /a/b/c stat by another process right after /a went (removeDirectory or setItems, "
        "then /a/b/w added), a client's working directory in /a/b/c/d",
        count(visible) + " visible of " + count(done) + " rounds (/a/b/w missing in " +
            count(missing) + ")",
        "0");
}

}  // namespace

int main(int argc, char** argv) {
    return benchMain(argc, argv, "it mounts FUSE", "fuselib-coherence", [](bool quick) {
        return std::vector<part_t>{
            [=](const std::string& dir) { busyBesideValue(dir, quick ? 100 : 1000); },
            [=](const std::string& dir) { changeUnderClients(dir, quick ? 400 : 4000); },
            [=](const std::string& dir) {
                // The million changes are an upper limit; the churn ends after 3 or 30 s if it has
                // not got that far.
                heldDirectory(dir, quick ? 50 : 1000, 1000000, quick ? 3 : 30);
            },
            [=](const std::string& dir) { pollWakeUps(dir, quick ? 2 : 10); },
            [=](const std::string& dir) {
                // Here too the numbers are a share of work and a limit in seconds, whichever is
                // reached first.
                changingListings(dir, quick ? 2000 : 10000, quick ? 20 : 120);
            },
            [=](const std::string& dir) { removedNested(dir, quick ? 20 : 200); },
        };
    });
}
