// Our contestant in the mounted benchmarks: the benchmark tree in a CFuseFs,
// mounted with CFuseMount and served in the foreground until unmounted or
// signalled.
//
//   fuselib_bench_server MOUNTPOINT [--timeout=SECONDS] [--threads=N]
//                        [--attr-timeout=SECONDS] [--fsname=NAME] [--keep-cache]
//                        [--direct-io-from=BYTES] [--fixed-files]
//                        [--freshness=FILE] [--dirs=N] [--no-auto-unmount]
//                        [-o OPTION]...
//   --threads=1 serves on one thread; without --threads the adapter's
//   default applies. --fixed-files serves the small files as ready-made
//   fixed files (makeFixedFile) instead of the benchmark's own items.
//   --freshness=FILE adds /fresh/buffer (a buffer file) and /fresh/value (a
//   value file of an atomic) that the program changes every millisecond;
//   after each change has returned, it writes the change's number into FILE
//   (8 bytes each, at offset 0 for the buffer and 8 for the value), so that
//   a reader who sees number n there must then read n or later.
//   --dirs=N serves /files/d0 to /files/d<N-1> instead of the ten.
//   --no-auto-unmount starts no unmount watcher, whose pidfd_open valgrind
//   does not know; the caller unmounts.
//   Before mounting it writes one line on stderr: the heap bytes of the
//   items with their records and of the tree that holds them.
#include "BenchItems.h"
#include "baselib/logging.h"
#include "fuselib/FuseFs.h"
#include "fuselib/Items.h"
#include "fusemount/FuseMount.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fb = fuselib::bench;

namespace {

bool takeValue(const std::string& arg, const char* prefix, std::string& value) {
    const std::string text(prefix);
    if (arg.compare(0, text.size(), text) != 0) return false;
    value = arg.substr(text.size());
    return true;
}

std::size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Builds the tree and tells on stderr what its heap holds: the items with
// their records, made first, then what registering them added (the tree).
void buildTree(fuselib::CFuseFs& fs, bool fixedFiles, unsigned dirs) {
    std::vector<std::string> paths;
    for (unsigned d = 0; d < dirs; ++d) {
        for (unsigned f = 0; f < BENCH_FILES_PER_DIR; ++f) {
            paths.push_back("/files/d" + std::to_string(d) + "/f" + std::to_string(f));
        }
    }
    for (unsigned e = 0; e < BENCH_DIR10K; ++e) paths.push_back("/dir10k/e" + std::to_string(e));
    paths.emplace_back("/big");
    std::vector<std::shared_ptr<fuselib::IFuseFsItem>> items;
    items.reserve(paths.size());
    const std::size_t start = heapInUse();
    const std::string small(bench_small_content, BENCH_SMALL_SIZE);
    for (std::size_t i = 0; i + 1 < paths.size(); ++i)
        items.push_back(fixedFiles ? fuselib::makeFixedFile(small) : fb::makeSmallFile());
    items.push_back(fb::makeBigFile());
    const std::size_t withItems = heapInUse();
    for (std::size_t i = 0; i < items.size(); ++i) fs.addItem(items[i], paths[i]);
    const std::size_t withTree = heapInUse();
    std::fprintf(stderr, "memory: %zu items, items and records %zu bytes, tree %zu bytes\n",
                 items.size(), withItems - start, withTree - withItems);
    // The program's own lists go: the tree holds the items from here on.
    paths = {};
    items = {};
    malloc_trim(0);
}

// "v=<n> len=<L>" padded with dots to L bytes, the last a newline; L moves
// between 32 and 4031 with n, so that a size kept from an older version
// shows as a short read.
std::string versionText(std::uint64_t n) {
    const std::size_t length = 32 + static_cast<std::size_t>(n * 37 % 4000);
    std::string text = "v=" + std::to_string(n) + " len=" + std::to_string(length);
    text.resize(length - 1, '.');
    text += '\n';
    return text;
}

// Changes the freshness files every millisecond until stopped, and
// publishes each change once it has returned.
class CChanger {
public:
    CChanger(fuselib::CFuseFs& fs, const std::string& publishPath)
        : buffer(fuselib::makeBufferFile(4096, versionText(0))),
          publish(::open(publishPath.c_str(), O_WRONLY | O_CLOEXEC)) {
        if (publish < 0) throw std::runtime_error("cannot open " + publishPath + " to publish");
        fs.addItem(buffer, "/fresh/buffer");
        fs.addItem(fuselib::makeValueFile(value), "/fresh/value");
        worker = std::thread([this] { run(); });
    }
    ~CChanger() {
        stopping = true;
        worker.join();
        ::close(publish);
    }
    CChanger(const CChanger&) = delete;
    CChanger& operator=(const CChanger&) = delete;

private:
    void run() {
        auto next = std::chrono::steady_clock::now();
        for (std::uint64_t n = 1; !stopping; ++n) {
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
            buffer->setContent(versionText(n));
            published(n, 0);
            value.store(n);
            published(n, 8);
        }
    }
    void published(std::uint64_t n, off_t at) {
        if (::pwrite(publish, &n, sizeof n, at) != static_cast<ssize_t>(sizeof n)) {
            std::perror("fuselib_bench_server: publishing a version");
            std::abort();
        }
    }

    std::shared_ptr<fuselib::CBufferFile> buffer;
    std::atomic<std::uint64_t> value{0};
    const int publish;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MOUNTPOINT [--timeout=S] [--threads=N] [-o OPT]...\n",
                     argv[0]);
        return 2;
    }
    fuselib::SFuseMountOptions options;
    options.fsName = "fuselib-bench";
    bool fixedFiles = false;
    unsigned dirs = BENCH_DIRS;
    std::string freshness;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        std::string value;
        if (takeValue(arg, "--timeout=", value)) {
            options.entryTimeout = options.attrTimeout = std::strtod(value.c_str(), nullptr);
        } else if (takeValue(arg, "--threads=", value)) {
            options.threads = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
            options.multiThreaded = options.threads > 1;
        } else if (takeValue(arg, "--attr-timeout=", value)) {
            options.attrTimeout = std::strtod(value.c_str(), nullptr);
        } else if (arg == "--keep-cache") {
            options.keepCache = true;
        } else if (takeValue(arg, "--direct-io-from=", value)) {
            options.directIoFromSize = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--fixed-files") {
            fixedFiles = true;
        } else if (takeValue(arg, "--freshness=", value)) {
            freshness = value;
        } else if (takeValue(arg, "--dirs=", value)) {
            dirs = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (arg == "--no-auto-unmount") {
            options.autoUnmount = false;
        } else if (takeValue(arg, "--fsname=", value)) {
            options.fsName = value;
        } else if (arg == "-o" && i + 1 < argc) {
            options.extraOptions.emplace_back(argv[++i]);
        } else {
            std::fprintf(stderr, "%s: unknown option %s\n", argv[0], arg.c_str());
            return 2;
        }
    }
    try {
        fuselib::CFuseFs fs;
        buildTree(fs, fixedFiles, dirs);
        std::unique_ptr<CChanger> changer;
        if (!freshness.empty()) changer = std::make_unique<CChanger>(fs, freshness);
        fuselib::CFuseMount mount(fs, argv[1], options);
        mount.run();
    } catch (std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
