// Measures a computed folder against the same number of items registered in
// one folder, on one mount:
//   1. cold lookups: a stat of each of distinct names never looked up
//      before, per stat, and the ratio computed / registered;
//   2. a whole listing (a getdents64 loop, as `ls -f | wc -l`), per entry,
//      the ratio, and how much the server's resident memory grew while it
//      listed the computed folder (its pages come from the program: no copy
//      of the whole).
//
//   fuselib_bench_computed [--quick] [--json FILE]
//
// Prints a markdown table (measure, figure, target) on stdout. Exits 77
// (skipped) without root or /dev/fuse.
#include "BenchItems.h"
#include "bench_mount.h"
#include "fuselib/Directory.h"
#include "fuselib/FuseFs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace fuselib::bench;

// The element number a name gives, or count when it names none.
std::uint64_t idOf(const std::string& name, std::uint64_t count) {
    if (name.empty() || name.size() > 18 || (name[0] == '0' && name.size() > 1)) return count;
    std::uint64_t id = 0;
    for (const char c : name) {
        if (c < '0' || c > '9') return count;
        id = id * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return id < count ? id : count;
}

// Children 0 .. count - 1, each a file made on demand, with cookie id + 3.
std::shared_ptr<fuselib::CComputedDirectory> computedFolder(std::uint64_t count) {
    return fuselib::makeComputedDirectory(
        [count](const std::string& name) -> std::shared_ptr<fuselib::IFuseFsItem> {
            return idOf(name, count) < count ? makeSmallFile() : nullptr;
        },
        [count](std::uint64_t after, std::size_t most,
                std::vector<fuselib::SDirectoryEntry>& page) {
            for (std::uint64_t id = after < 3 ? 0 : after - 2; id < count && page.size() < most;
                 ++id)
                page.push_back({std::to_string(id), 4, id + 3});
        });
}

double statEach(const std::string& folder, std::uint64_t from, std::uint64_t to) {
    struct stat st {};
    const auto start = Clock::now();
    for (std::uint64_t id = from; id < to; ++id) {
        if (stat((folder + "/" + std::to_string(id)).c_str(), &st) != 0)
            throw std::runtime_error("stat of " + folder + "/" + std::to_string(id) + " failed");
    }
    return millis(Clock::now() - start) * 1000.0 / static_cast<double>(to - from);
}

// The entries of a whole listing and the time per entry in µs.
std::uint64_t listAll(const std::string& folder, double& perEntry) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open of " + folder + " failed");
    std::vector<char> buf(32768);
    std::uint64_t entries = 0;
    const auto start = Clock::now();
    for (;;) {
        const long n = syscall(SYS_getdents64, fd, buf.data(), buf.size());
        if (n < 0) {
            close(fd);
            throw std::runtime_error("getdents64 of " + folder + " failed");
        }
        if (n == 0) break;
        for (long at = 0; at < n;) {
            std::uint16_t length = 0;
            std::memcpy(&length, buf.data() + at + 16, sizeof length);
            at += length;
            ++entries;
        }
    }
    perEntry = millis(Clock::now() - start) * 1000.0 / static_cast<double>(entries);
    close(fd);
    return entries;
}

// The peak resident memory since the last reset.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
double peakBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0) return std::strtod(line.c_str() + 6, nullptr) * 1024;
    return 0;
}

std::string micros(double us) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f µs", us);
    return text;
}

std::string ratio(double computed, double registered) {
    char text[64];
    std::snprintf(text, sizeof text, " vs %.2f µs registered: %.2f×", registered,
                  computed / registered);
    return text;
}

void compare(const std::string& dir, std::uint64_t count, std::uint64_t lookups) {
    CMounted mounted(dir, "fuselib-computed");
    const std::shared_ptr<fuselib::IFuseFsItem> shared = makeSmallFile();
    for (std::uint64_t id = 0; id < count; ++id)
        mounted.fs.addItem(shared, "/registered/" + std::to_string(id));
    mounted.fs.addItem(computedFolder(count), "/computed");
    mounted.start();

    // Rounds alternate the folders over fresh names; the medians are shown.
    std::vector<double> registeredStat;
    std::vector<double> computedStat;
    constexpr int ROUNDS = 5;
    const std::uint64_t step = std::min<std::uint64_t>(lookups, count / ROUNDS);
    for (int round = 0; round < ROUNDS; ++round) {
        const std::uint64_t from = static_cast<std::uint64_t>(round) * step;
        registeredStat.push_back(statEach(mounted.path("/registered"), from, from + step));
        computedStat.push_back(statEach(mounted.path("/computed"), from, from + step));
    }
    const double reg = median(registeredStat);
    const double comp = median(computedStat);
    row("cold lookup of a child (" + std::to_string(count) + " children)",
        micros(comp) + ratio(comp, reg), "≤ 1.2× registered");

    double registeredList = 0;
    double computedList = 0;
    const std::uint64_t listedRegistered = listAll(mounted.path("/registered"), registeredList);
    const double before = rssBytes();
    resetPeak();
    const std::uint64_t listedComputed = listAll(mounted.path("/computed"), computedList);
    const double growth = std::max(0.0, peakBytes() - before);
    if (listedRegistered != count + 2 || listedComputed != count + 2)
        throw std::runtime_error("a listing missed entries");
    row("whole listing, per entry", micros(computedList) + ratio(computedList, registeredList),
        "≤ 1.2× registered");
    row("server memory growth while listing the computed folder", mib(growth), "< 1 MiB");
}

}  // namespace

int main(int argc, char** argv) {
    return benchMain(argc, argv, "it mounts FUSE", "fuselib-computed", [](bool quick) {
        return std::vector<part_t>{[=](const std::string& dir) {
            compare(dir, quick ? 20000 : 1000000, quick ? 400 : 20000);
        }};
    });
}
