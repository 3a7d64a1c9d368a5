// Our contestant in the mounted benchmarks: the benchmark tree in a CFuseFs,
// mounted with CFuseMount and served in the foreground until unmounted or
// signalled.
//
//   fuselib_bench_server MOUNTPOINT [--timeout=SECONDS] [--threads=N]
//                        [--attr-timeout=SECONDS] [--fsname=NAME] [--keep-cache]
//                        [--direct-io-from=BYTES] [-o OPTION]...
//   --threads=1 serves on one thread; without --threads the adapter's
//   default applies. Before mounting it writes one line on stderr: the heap
//   bytes of the items with their records and of the tree that holds them.
#include "BenchItems.h"
#include "baselib/logging.h"
#include "fuselib/FuseFs.h"
#include "fusemount/FuseMount.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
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
void buildTree(fuselib::CFuseFs& fs) {
    std::vector<std::string> paths;
    for (unsigned d = 0; d < BENCH_DIRS; ++d) {
        for (unsigned f = 0; f < BENCH_FILES_PER_DIR; ++f) {
            paths.push_back("/files/d" + std::to_string(d) + "/f" + std::to_string(f));
        }
    }
    for (unsigned e = 0; e < BENCH_DIR10K; ++e) paths.push_back("/dir10k/e" + std::to_string(e));
    paths.emplace_back("/big");
    std::vector<std::shared_ptr<fuselib::IFuseFsItem>> items;
    items.reserve(paths.size());
    const std::size_t start = heapInUse();
    for (std::size_t i = 0; i + 1 < paths.size(); ++i) items.push_back(fb::makeSmallFile());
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MOUNTPOINT [--timeout=S] [--threads=N] [-o OPT]...\n",
                     argv[0]);
        return 2;
    }
    fuselib::SFuseMountOptions options;
    options.fsName = "fuselib-bench";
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
        buildTree(fs);
        fuselib::CFuseMount mount(fs, argv[1], options);
        mount.run();
    } catch (std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
        return 1;
    }
    return 0;
}
