// How long a change of the tree takes while mounted: the owner adds and
// removes an item in a folder, idle and while busy clients stat and read the
// files of that folder. A change returns once the kernel dropped what it
// held of it (or after the notifier's bound), so clients that keep the
// folder's lock busy are what could slow it down.
//
//   fuselib_bench_changes MOUNTPOINT [CLIENTS [CHANGES]]
//
// Prints one line: "idle_us=<mean> busy_us=<mean> clients=<n> changes=<n>".
#include "fuselib/FuseFs.h"
#include "fuselib/Items.h"
#include "fusemount/FuseMount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int FILES = 100;

double meanChangeMicros(fuselib::CFuseFs& fs, int changes) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < changes; ++i) {
        fs.addItem(fuselib::makeFixedFile("x\n"), "/d/changing");
        fs.removeItem("/d/changing");
    }
    const std::chrono::duration<double, std::micro> spent =
        std::chrono::steady_clock::now() - start;
    return spent.count() / (2.0 * changes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MOUNTPOINT [CLIENTS [CHANGES]]\n", argv[0]);
        return 2;
    }
    const std::string point = argv[1];
    const int clients = argc > 2 ? std::atoi(argv[2]) : 50;
    const int changes = argc > 3 ? std::atoi(argv[3]) : 2000;
    try {
        fuselib::CFuseFs fs;
        for (int i = 0; i < FILES; ++i) {
            fs.addItem(fuselib::makeFixedFile("content\n"), "/d/f" + std::to_string(i));
        }
        fuselib::CFuseMount mount(fs, point);
        mount.start();
        // The kernel holds the folder and its files, as after any use.
        struct stat seen {};
        for (int i = 0; i < FILES; ++i) stat((point + "/d/f" + std::to_string(i)).c_str(), &seen);
        const double idle = meanChangeMicros(fs, changes);

        std::atomic<bool> stop{false};
        std::vector<std::thread> busy;
        for (int c = 0; c < clients; ++c) {
            busy.emplace_back([&, c] {
                char buf[64];
                struct stat st {};
                for (unsigned n = static_cast<unsigned>(c); !stop; ++n) {
                    const std::string file = point + "/d/f" + std::to_string(n % FILES);
                    stat(file.c_str(), &st);
                    stat((point + "/d/missing").c_str(), &st);
                    const int fd = open(file.c_str(), O_RDONLY);
                    if (fd < 0) continue;
                    [[maybe_unused]] const ssize_t got = read(fd, buf, sizeof buf);
                    close(fd);
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const double loaded = meanChangeMicros(fs, changes);
        stop = true;
        for (std::thread& t : busy) t.join();
        mount.stop();
        std::printf("idle_us=%.1f busy_us=%.1f clients=%d changes=%d\n", idle, loaded, clients,
                    changes);
        return 0;
    } catch (std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
