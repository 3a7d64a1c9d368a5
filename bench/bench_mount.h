// What the mounted benchmarks of the project share: a private mount folder
// per part that every way out unmounts (Ctrl-C included), forked client
// processes that die with the bench, a changer thread, and the report (a
// markdown table on stdout, --json FILE).
#pragma once

#include "fuselib/FuseFs.h"
#include "fusemount/FuseMount.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace fuselib::bench {

using Clock = std::chrono::steady_clock;
constexpr int SKIP = 77;
constexpr uid_t NOBODY = 65534;

// The handler does nothing but set this flag, so the program ends through normal returns and
// destructors, which do the unmounting. Loops that run long have to poll it.
inline volatile sig_atomic_t interrupted = 0;
inline void onSignal(int) {
    interrupted = 1;
}

// Divides by 1024 * 1024, so 1572864 bytes become "1.50 MiB".
inline std::string mib(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MiB", bytes / 1048576.0);
    return text;
}

inline double millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// The value below which the share q of values lies (0.5: the median).
inline double quantile(std::vector<double> values, double q) {
    // An empty set gives 0, which a caller cannot tell from a measured 0.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Adding 0.5 before the cast rounds to the nearest index, without interpolation. The median of
    // four values has 0.5 * 3 + 0.5 = 2, so it is the upper of the two middle ones.
    const auto at = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

inline double median(std::vector<double> values) {
    return quantile(std::move(values), 0.5);
}

inline void sleepFor(double seconds) {
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    // Sleeps in steps of 10 ms so that an interrupt ends the wait soon, even when the signal was
    // delivered to another thread.
    while (!interrupted && Clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

inline double rssBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The kernel gives the figure in kB, hence the factor 1024. strtod skips the blanks before the
    // number and stops at the unit. Without such a line the result is 0.
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024;
    return 0;
}

// ---- the mount ---------------------------------------------------------------

// A private temporary folder, unmounted (lazily) and removed at the end
// whatever happened in it.
class CTempDir {
public:
    explicit CTempDir(const std::string& prefix) {
        // mkdtemp replaces the six X in place, so it needs a writable string, and pattern holds
        // the real name afterwards.
        std::string pattern = "/tmp/" + prefix + ".XXXXXX";
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp of " + pattern + " failed: " + std::strerror(errno));
        path = pattern;
    }
    ~CTempDir() {
        // Fails without harm when nothing is mounted here. It must come before rmdir, which cannot
        // remove a folder that is still a mount point. The lazy form works even while a process
        // has files open in the mount.
        umount2(path.c_str(), MNT_DETACH);
        rmdir(path.c_str());
    }
    // A copy would unmount and remove the same folder a second time.
    CTempDir(const CTempDir&) = delete;
    CTempDir& operator=(const CTempDir&) = delete;
    std::string path;
};

// A tree mounted at the folder for one measurement; other users may use it.
class CMounted {
public:
    CMounted(const std::string& point, const std::string& fsName) : at(point) {
        fuselib::SFuseMountOptions options;
        // Clients that spawn() runs as NOBODY have another user id than the mounting process and
        // depend on this option.
        options.allowOther = true;
        options.fsName = fsName;
        mount = std::make_unique<fuselib::CFuseMount>(fs, point, options);
    }
    void start() { mount->start(); }
    void stop() { mount->stop(); }
    ~CMounted() { mount->stop(); }
    CMounted(const CMounted&) = delete;
    CMounted& operator=(const CMounted&) = delete;
    // Joins the two strings as they are, so inside has to begin with a slash.
    std::string path(const std::string& inside) const { return at + inside; }

    // Declared before mount and therefore destroyed after it: the tree outlives the CFuseMount
    // built on it.
    fuselib::CFuseFs fs;

private:
    std::string at;
    std::unique_ptr<fuselib::CFuseMount> mount;
};

// ---- client processes -------------------------------------------------------

// What one client process counted, in memory shared with this one.
struct SCounts {
    // Atomic because the child writes the counts while the parent may read them. After fork the
    // two share nothing but this memory, so results have to come back through it.
    std::atomic<std::uint64_t> reads{0}, bad{0}, cut{0}, padded{0}, differs{0};
    std::atomic<std::uint64_t> opened{0}, failed{0}, enodev{0}, estale{0}, enoent{0}, eacces{0},
        otherErrors{0};
    std::atomic<int> sampleSize{-1};
    char sample[128];
    std::atomic<int> otherErrno{0};
};

// Fixed because the shared block is mapped once, before the first fork, and cannot grow for
// children already running.
constexpr int MAX_CHILDREN = 8;
struct SShared {
    std::atomic<bool> stop{false};
    SCounts counts[MAX_CHILDREN];
};

// Forked client processes that die with this one (PR_SET_PDEATHSIG) and are
// stopped and reaped before the mount goes.
class CChildren {
public:
    CChildren() {
        // MAP_SHARED makes the children's writes visible to the parent; with a private mapping
        // each child would count in its own copy.
        void* memory = mmap(nullptr, sizeof(SShared), PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) throw std::runtime_error("mmap of the shared counts failed");
        shared = new (memory) SShared;
    }
    ~CChildren() {
        // The children have to be gone before the block they count in is torn down. The destructor
        // is called by hand because placement new built the object in mapped memory.
        stopAll();
        shared->~SShared();
        munmap(shared, sizeof(SShared));
    }
    CChildren(const CChildren&) = delete;
    CChildren& operator=(const CChildren&) = delete;

    // body runs in the child with its own counts until the shared stop.
    void spawn(bool asNobody, const std::function<void(SCounts&, const std::atomic<bool>&)>& body) {
        // The index into pids is also the child's slot in counts. stopAll empties pids and leaves
        // the stop flag set, so all children are to be spawned before it is called.
        const int index = static_cast<int>(pids.size());
        if (index >= MAX_CHILDREN) throw std::logic_error("too many client processes");
        const pid_t parent = getpid();
        const pid_t pid = fork();
        if (pid < 0) throw std::runtime_error("fork failed");
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(1);
            // The groups go first, since a process that has given up root may no longer change
            // them. A child that cannot drop its rights ends with status 3, which stopAll reports,
            // rather than measuring as root.
            if (asNobody && (setgroups(0, nullptr) != 0 || setresgid(NOBODY, NOBODY, NOBODY) != 0 ||
                             setresuid(NOBODY, NOBODY, NOBODY) != 0))
                _exit(3);
            body(shared->counts[index], shared->stop);
            // _exit skips destructors and exit handlers. The child holds copies of the parent's
            // objects, and running their cleanup would unmount the folder the parent still uses.
            _exit(0);
        }
        pids.push_back(pid);
        ++spawned;
    }

    // Stops every child, waits a while, then kills what is left. True when
    // all ended by themselves with status 0.
    bool stopAll() {
        shared->stop = true;
        bool clean = true;
        // One deadline for all children together, not 5 seconds for each. Once it has passed, a
        // child that is still running is killed at its first check.
        const auto end = Clock::now() + std::chrono::seconds(5);
        for (const pid_t pid : pids) {
            int status = 0;
            // With WNOHANG, 0 means that the child is still running.
            while (waitpid(pid, &status, WNOHANG) == 0) {
                if (Clock::now() > end) {
                    kill(pid, SIGKILL);
                    // Waits without WNOHANG to reap the killed child. Its status then shows a
                    // signal instead of an exit, so the test below marks the run as not clean.
                    waitpid(pid, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "a client process ended with status %#x\n",
                             static_cast<unsigned>(status));
                clean = false;
            }
        }
        // Makes a second call harmless: the destructor calls stopAll again after an explicit call
        // and finds nothing left to wait for.
        pids.clear();
        return clean;
    }

    // Counts spawned children rather than pids, so a caller can still walk counts(0) to
    // counts(size() - 1) after stopAll.
    std::size_t size() const { return spawned; }
    const SCounts& counts(std::size_t i) const { return shared->counts[i]; }

private:
    SShared* shared = nullptr;
    std::vector<pid_t> pids;
    std::size_t spawned = 0;
};

// Counts an errno in the child's counts.
inline void countError(SCounts& counts, int error) {
    // failed includes every kind, so it equals the sum of the specific counters below. Of the
    // other errors just the latest number is kept.
    ++counts.failed;
    if (error == ENODEV)
        ++counts.enodev;
    else if (error == ESTALE)
        ++counts.estale;
    else if (error == ENOENT)
        ++counts.enoent;
    else if (error == EACCES)
        ++counts.eacces;
    else {
        ++counts.otherErrors;
        counts.otherErrno = error;
    }
}

// Runs change() every period until stopped, on a thread of its own.
class CChanger {
public:
    CChanger(std::chrono::microseconds period, std::function<void(std::uint64_t)> change)
        : worker([this, period, change = std::move(change)] {
              auto next = Clock::now();
              for (std::uint64_t n = 1; !stopping; ++n) {
                  // Steps from the planned time and not from now, so the time change() takes does
                  // not stretch the period. After a slow call the overdue ones follow without a
                  // pause until the schedule is met again.
                  next += period;
                  std::this_thread::sleep_until(next);
                  change(n);
                  // Set after change returns, so changes() counts completed calls only.
                  done = n;
              }
          }) {}
    ~CChanger() {
        // The flag is read before the sleep, so the join can take the rest of one period and one
        // last change(). Whatever change uses has to live until then.
        stopping = true;
        worker.join();
    }
    CChanger(const CChanger&) = delete;
    CChanger& operator=(const CChanger&) = delete;
    std::uint64_t changes() const { return done; }

private:
    std::atomic<bool> stopping{false};
    std::atomic<std::uint64_t> done{0};
    // Declared last because the thread starts as soon as it is constructed and uses stopping and
    // done, which must exist by then.
    std::thread worker;
};

// Client threads that stat and read the fixed files f0..f<files - 1> of
// folder until they go.
class CBusyClients {
public:
    CBusyClients(const std::string& folder, int files, int count) {
        for (int c = 0; c < count; ++c) {
            threads.emplace_back([this, folder, files, c] {
                char buf[64];
                struct stat st {};
                // Each client starts at its own number, so they do not all ask for the same file
                // at once: with 4 files client 0 begins at f0 and client 1 at f1. files must not
                // be 0, as it is the divisor.
                for (unsigned n = static_cast<unsigned>(c); !stop; ++n) {
                    const std::string file =
                        folder + "/f" + std::to_string(n % static_cast<unsigned>(files));
                    stat(file.c_str(), &st);
                    const int fd = open(file.c_str(), O_RDONLY);
                    // A file that cannot be opened is passed over, and the client goes on with the
                    // next one.
                    if (fd < 0) continue;
                    [[maybe_unused]] const ssize_t got = read(fd, buf, sizeof buf);
                    close(fd);
                }
            });
        }
    }
    ~CBusyClients() {
        stop = true;
        for (std::thread& t : threads) t.join();
    }
    CBusyClients(const CBusyClients&) = delete;
    CBusyClients& operator=(const CBusyClients&) = delete;

private:
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
};

// ---- the report ----------------------------------------------------------------

struct SRow {
    std::string measure, figure, target;
};

inline std::vector<SRow>& rows() {
    // A static in an inline function is one object for the whole program, so rows from different
    // source files end up in the same list.
    static std::vector<SRow> all;
    return all;
}

inline void row(std::string measure, std::string figure, std::string target) {
    // Progress goes to stderr at once, which leaves stdout to the finished table.
    std::fprintf(stderr, "%s: %s\n", measure.c_str(), figure.c_str());
    rows().push_back({std::move(measure), std::move(figure), std::move(target)});
}

inline std::string jsonText(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 32) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            out += code;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

using part_t = std::function<void(const std::string& dir)>;

// The whole program around the parts: `NAME [--quick] [--json FILE]`; exits
// 77 without root (needsRoot says why it needs it) or /dev/fuse. Each part
// gets a fresh folder named after prefix; Ctrl-C ends the run, unmounted.
inline int benchMain(int argc, char** argv, const char* needsRoot, const std::string& prefix,
                     const std::function<std::vector<part_t>(bool quick)>& partsOf) {
    bool quick = false;
    std::string jsonPath;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick") {
            quick = true;
        } else if (arg == "--json" && i + 1 < argc) {
            jsonPath = argv[++i];
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--json FILE]\n", argv[0]);
            return 2;
        }
    }
    if (geteuid() != 0) {
        std::fprintf(stderr, "%s: needs root (%s)\n", argv[0], needsRoot);
        return SKIP;
    }
    // Only tests that the device can be opened; the descriptor is closed again before the parts
    // run.
    const int device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (device < 0) {
        std::fprintf(stderr, "%s: /dev/fuse: %s\n", argv[0], std::strerror(errno));
        return SKIP;
    }
    close(device);
    // The zeroed flags leave out SA_RESTART, so a blocking call that the signal interrupts can
    // return with EINTR. Children forked later inherit the handler: Ctrl-C in the terminal does
    // not kill them, and they run on until the shared stop.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    try {
        for (const part_t& part : partsOf(quick)) {
            // Lives for one turn of the loop, so each folder is unmounted and removed before the
            // next part begins.
            CTempDir dir(prefix);
            part(dir.path);
            // Checked after the part has returned, so a part has to end by itself on an interrupt.
            // The throw unwinds dir first, and the rows gathered so far are not printed.
            if (interrupted) throw std::runtime_error("interrupted");
        }
    } catch (std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }

    std::printf("| measure | figure | target |\n|---|---|---|\n");
    for (const SRow& r : rows())
        std::printf("| %s | %s | %s |\n", r.measure.c_str(), r.figure.c_str(), r.target.c_str());
    if (!jsonPath.empty()) {
        std::ofstream out(jsonPath);
        out << "{\"quick\": " << (quick ? "true" : "false") << ", \"rows\": [";
        for (std::size_t i = 0; i < rows().size(); ++i) {
            const SRow& r = rows()[i];
            out << (i ? ",\n " : "\n ") << "{\"measure\": " << jsonText(r.measure)
                << ", \"figure\": " << jsonText(r.figure) << ", \"target\": " << jsonText(r.target)
                << "}";
        }
        out << "]}\n";
        if (!out) {
            std::fprintf(stderr, "%s: cannot write %s\n", argv[0], jsonPath.c_str());
            return 1;
        }
    }
    return 0;
}

}  // namespace fuselib::bench
