// Mounts a small live tree in the foreground; Ctrl-C (or SIGTERM, SIGHUP)
// unmounts.
#include "baselib/exc.h"
#include "baselib/logging.h"
#include "demo/DemoItems.h"
#include "fuselib/Directory.h"
#include "fuselib/FuseFs.h"
#include "fuselib/Items.h"
#include "fusemount/FuseMount.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Goes to stdout for --help and to stderr after a usage error. The three ioctl numbers repeat the
// constants of DemoItems.h and appear again in readme, so a change to one has to reach all three
// places.
const char* const USAGE = R"(Usage: fuselib-demo MOUNTPOINT [options]

Mounts a demo tree at MOUNTPOINT (an empty directory) and serves it until
Ctrl-C, SIGTERM or SIGHUP, which unmount it.

Options:
  --single-thread    serve one request at a time
  --debug            let libfuse trace every request on stderr
  --verbose          log informational entries too (one per ioctl, mounts)
  --timeout SECONDS  how long the kernel may cache names and attributes
                     (default 1, 0 for never)
  -o OPTION          pass a mount option, e.g. -o allow_other
  --help             show this text

Control requests of MOUNTPOINT/device (ioctl numbers):
  0x00005a01  _IO('Z', 1)            reset the count to 0
  0x80085a02  _IOR('Z', 2, uint64)   read the count
  0x40085a03  _IOW('Z', 3, uint64)   add to the count
)";

// The mount point is pasted into the Python command at the end, so the example can be copied as it
// stands. main calls this once and serves the result as a fixed file.
std::string readme(const std::string& mountPoint) {
    std::ostringstream out;
    out << "This tree lives inside the fuselib-demo process; every file is an object\n"
           "of the program, every read a call into it.\n\n"
           "  hello               fixed text with extended attributes (getfattr -d hello)\n"
           "  clock               the current time, new on every read\n"
           "  stats/              the mount's own numbers: requests of each kind, errors,\n"
           "                      bytes, latency, workers, notices to the kernel\n"
           "  settings/greeting   a setting: echo Hi > settings/greeting\n"
           "  device              a counter driven by ioctl; reading shows it\n"
           "  live/               files that appear and go while mounted\n"
           "  links/hello         a symbolic link to ../hello (readlink links/hello)\n"
           "  procs/              100000 folders computed on demand, none registered\n"
           "                      (cat procs/42/state, ls procs | wc -l)\n"
           "  jobs/               mkdir jobs/NAME makes a job, rmdir jobs/NAME drops it;\n"
           "                      echo running > jobs/NAME/state, then done\n"
           "  notes               a buffer of 64 KiB: write, truncate -s 0, touch\n\n"
           "ioctl numbers of device:\n"
           "  0x00005a01  _IO('Z', 1)            reset the count to 0\n"
           "  0x80085a02  _IOR('Z', 2, uint64)   read the count\n"
           "  0x40085a03  _IOW('Z', 3, uint64)   add to the count\n\n"
           "Add 5, then read the count:\n"
           "  python3 -c 'import fcntl,struct; f=open(\""
        << mountPoint
        << "/device\"); fcntl.ioctl(f, 0x40085a03, struct.pack(\"Q\", 5)); "
           "print(struct.unpack(\"Q\", fcntl.ioctl(f, 0x80085a02, bytes(8)))[0])'\n";
    return out.str();
}

// The current time; the clock file makes it anew for every reader.
std::string clockText() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // UTC matches the Z in the format, and gmtime_r fills the caller's struct where gmtime would
    // share a static one between threads reading the clock at once.
    gmtime_r(&now, &utc);
    char text[32];
    // strftime returns the length without the terminating null, which is the length the string
    // needs. A four-digit year gives 21 characters, well within the buffer.
    return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ\n", &utc));
}

// What parse hands to main. It is returned only with a mount point that is not empty.
struct SArguments {
    std::string mountPoint;
    fuselib::SFuseMountOptions options;
};

// Exits with status 2, while main returns 1 when setting up or running the mount throws. Since it
// never returns, parse can go on after a call as if the check had passed.
[[noreturn]] void usageError(const std::string& message) {
    std::cerr << "fuselib-demo: " << message << "\n\n" << USAGE;
    std::exit(2);
}

SArguments parse(int argc, char** argv) {
    SArguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the argument after the current option and moves i onto it, so the loop does not
        // read it again as an option or mount point. With "--timeout 5" at positions 1 and 2, the
        // loop goes on at 3.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h") {
            std::cout << USAGE;
            std::exit(0);
        } else if (arg == "--single-thread") {
            args.options.multiThreaded = false;
        } else if (arg == "--debug") {
            args.options.debug = true;
        } else if (arg == "--verbose") {
            logging::showInfoEntries(true);
        } else if (arg == "--timeout") {
            const std::string text = value();
            char* end = nullptr;
            const double seconds = std::strtod(text.c_str(), &end);
            // The whole text has to be a number: "5s" leaves end at the s. Empty text needs its
            // own test because end then points at the terminating null. Writing !(seconds >= 0)
            // also refuses NaN, which seconds < 0 would let through.
            if (text.empty() || *end != '\0' || !(seconds >= 0)) {
                usageError("--timeout wants seconds from 0 up, not " + text);
            }
            args.options.entryTimeout = seconds;
            args.options.attrTimeout = seconds;
        } else if (arg == "-o") {
            args.options.extraOptions.push_back(value());
        } else if (!arg.empty() && arg[0] == '-') {
            // Comes after the known options, so whatever else starts with a dash ends here, a lone
            // "-" included, and is not taken for a mount point.
            usageError("unknown option " + arg);
        } else if (args.mountPoint.empty()) {
            args.mountPoint = arg;
        } else {
            usageError("one mount point only");
        }
    }
    if (args.mountPoint.empty()) usageError("missing MOUNTPOINT");
    args.options.fsName = "fuselib-demo";
    return args;
}

// A job table of the program, far too large to register an item per
// element: procs/ computes a folder per job, procs/N/state, when asked.
struct SJob {
    std::string command;
    unsigned threads;
    bool running;
};

// Each job's values follow from its number, so every run shows the same table. Job 100 is worker-3
// with 5 threads, and running because 100 is divisible by 5.
std::vector<SJob> makeJobs(std::size_t count) {
    std::vector<SJob> jobs;
    jobs.reserve(count);
    for (std::size_t n = 0; n < count; ++n)
        jobs.push_back(
            {"worker-" + std::to_string(n % 97), static_cast<unsigned>(1 + n % 8), n % 5 == 0});
    return jobs;
}

// The job a name gives: its number as the listing writes it, or none.
bool jobOf(const std::string& name, std::size_t count, std::size_t& job) {
    // At most nine digits keep the number below 2^32, so the sum cannot overflow. Refusing leading
    // zeros gives each job exactly one name: "0" is accepted, "007" is not.
    if (name.empty() || name.size() > 9 || (name[0] == '0' && name.size() > 1)) return false;
    job = 0;
    for (const char c : name) {
        if (c < '0' || c > '9') return false;
        // For "42" job becomes 4, then 4 * 10 + 2 = 42.
        job = job * 10 + static_cast<std::size_t>(c - '0');
    }
    return job < count;
}

std::shared_ptr<fuselib::IFuseFsItem> jobFolder(const SJob& job, std::size_t n) {
    // The text is built here and captured by value below, so the folder keeps its own copy and
    // needs no reference to job later.
    const std::string state = "job " + std::to_string(n) + "\ncommand " + job.command + "\nstate " +
                              (job.running ? "running" : "sleeping") + "\nthreads " +
                              std::to_string(job.threads) + "\n";
    return fuselib::makeComputedDirectory(
        [state](const std::string& name) -> std::shared_ptr<fuselib::IFuseFsItem> {
            return name == "state" ? fuselib::makeFixedFile(state) : nullptr;
        },
        [](std::uint64_t after, std::size_t count, std::vector<fuselib::SDirectoryEntry>& page) {
            // The only entry has cookie 3, so a listing that continues after 3 gets nothing more.
            if (after < 3 && count > 0) page.push_back({"state", 4, 3});
        });
}

// Cookies are job number + 3: fixed for each job, in the table's order.
std::shared_ptr<fuselib::IFuseFsItem> procsFolder(const std::vector<SJob>& jobs) {
    // Both functions hold jobs by reference, so the vector must outlive the folder and must not
    // change while it is served.
    return fuselib::makeComputedDirectory(
        [&jobs](const std::string& name) -> std::shared_ptr<fuselib::IFuseFsItem> {
            std::size_t n = 0;
            // jobOf has checked n against the table's size before it is used as an index. The
            // job's folder is made anew for each lookup.
            return jobOf(name, jobs.size(), n) ? jobFolder(jobs[n], n) : nullptr;
        },
        [&jobs](std::uint64_t after, std::size_t count,
                std::vector<fuselib::SDirectoryEntry>& page) {
            // Job n has cookie n + 3, so the job after cookie c is c - 2: after 45, which is job
            // 42, the page starts at 43. Values below 3 belong to no job and start at 0, which
            // also keeps the subtraction from wrapping.
            for (std::uint64_t n = after < 3 ? 0 : after - 2;
                 n < jobs.size() && page.size() < count; ++n)
                page.push_back({std::to_string(n), 1, n + 3});
        });
}

// Keeps a few files in live/ that come and go while mounted, the way an
// owning program changes its tree at run time; the mount hears of every
// change and shows it at once.
class CLiveFolder {
public:
    explicit CLiveFolder(fuselib::CFuseFs& tree) : fs(tree), worker([this] { loop(); }) {}
    ~CLiveFolder() {
        {
            // Setting done under the mutex keeps the worker from missing the wake-up between
            // testing done and going to sleep.
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        wake.notify_all();
        // The worker uses the members and the tree, so it has to end before either goes. A change
        // already under way is finished first.
        worker.join();
    }

private:
    static constexpr std::size_t KEPT = 3;

    void loop() {
        unsigned long tick = 0;
        // Starts with the file that main adds before making this object, so that one is removed in
        // its turn too.
        std::deque<std::string> paths{"/live/tick-0"};
        std::unique_lock<std::mutex> lock(mutex);
        // wait_for returns the value of done: false after two quiet seconds, which makes the next
        // tick, and true as soon as the destructor wakes it, which ends the loop.
        while (!wake.wait_for(lock, std::chrono::seconds(2), [this] { return done; })) {
            try {
                const std::string path = "/live/tick-" + std::to_string(++tick);
                fs.addItem(fuselib::makeFixedFile("tick " + std::to_string(tick) + "\n"), path);
                paths.push_back(path);
                // Ticks 1 and 2 only fill the list to three. Tick 3 makes it four, so tick-0 goes
                // and 1 to 3 stay. Adding before removing means the folder is not emptied in
                // between.
                if (paths.size() > KEPT) {
                    fs.removeItem(paths.front());
                    paths.pop_front();
                }
            } catch (std::exception& e) {
                // An exception leaving the thread's function would terminate the whole process.
                // Here only the changes stop, and the mount goes on serving.
                std::cerr << "fuselib-demo: live/ stopped changing: " << exc::describe(e) << "\n";
                return;
            }
        }
    }

    fuselib::CFuseFs& fs;
    std::mutex mutex;
    std::condition_variable wake;
    bool done = false;
    // Has to stay the last member: members are initialized in the order of their declaration, and
    // the thread uses the mutex, wake and done as soon as it starts.
    std::thread worker;
};

}  // namespace

int main(int argc, char** argv) {
    const SArguments args = parse(argc, argv);
    try {
        // Outlives the tree that shows it.
        std::string greeting = "Hello";
        std::mutex greetingLock;
        // Declared before the tree because the procs folder refers to this vector instead of
        // copying it.
        const std::vector<SJob> jobs = makeJobs(100000);
        fuselib::CFuseFs tree;
        fuselib::CFuseMount mount(tree, args.mountPoint, args.options);

        tree.addItem(fuselib::makeFixedFile(readme(mount.mountPoint())), "/README");
        tree.addItem(
            fuselib::makeFixedFile("Hello from fuselib!\n",
                                   fuselib::CFileRecord()
                                       .xattr("user.comment", "a fixed text, served from memory")
                                       .xattr("user.author", "fuselib-demo")),
            "/hello");
        // The target is relative to the folder of the link, so from /links it leads to /hello
        // inside the mount, wherever that is.
        tree.addItem(fuselib::makeSymlink("../hello"), "/links/hello");
        tree.addItem(fuselib::makeGeneratedFile(clockText), "/clock");
        mount.publishStatistics(tree, "/stats");
        tree.addItem(fuselib::makeValueFile(greeting, greetingLock), "/settings/greeting");
        tree.addItem(std::make_shared<demo::CDeviceItem>(), "/device");
        // Has to be added before live is made, whose list begins with this path.
        tree.addItem(fuselib::makeFixedFile("tick 0\n"), "/live/tick-0");
        tree.addItem(procsFolder(jobs), "/procs");
        tree.setDirectoryHandler("/jobs", std::make_shared<demo::CJobsHandler>(tree));
        tree.addItem(fuselib::makeBufferFile(64 * 1024, "Notes of the operators.\n"), "/notes");

        // Declared after the tree and the mount, so it is destroyed before them, on an exception
        // too, and its thread is joined while both still exist.
        CLiveFolder live(tree);
        // run() returns only when the mount ends, so the hint waits beside it
        // until the mount point passed its checks and the mount serves.
        std::atomic<bool> ended{false};
        std::thread hint([&] {
            while (!mount.isServing()) {
                // run can end without the loop ever seeing the mount serve, for example when it
                // throws early. Without this test the thread would poll forever and the join below
                // would hang.
                if (ended) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::cout << "Mounting the demo at " << mount.mountPoint()
                      << "; Ctrl-C unmounts. Try: cat " << mount.mountPoint() << "/README"
                      << std::endl;
        });
        try {
            mount.run();
        } catch (...) {
            // Destroying a thread that was not joined terminates the process, so the hint is
            // stopped and joined before the exception travels on to the handler that prints it.
            ended = true;
            hint.join();
            throw;
        }
        // The same steps for a normal end, in the same order: the flag first, since join waits for
        // a thread that may still be polling.
        ended = true;
        hint.join();
        return 0;
    } catch (std::exception& e) {
        std::cerr << "fuselib-demo: " << exc::describe(e) << "\n";
        return 1;
    }
}
