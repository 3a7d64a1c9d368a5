// Our contestant in the mounted benchmarks: the benchmark tree in a CFuseFs,
// mounted with CFuseMount and served in the foreground until unmounted or
// signalled.
//
//   fuselib_bench_server MOUNTPOINT [--timeout=SECONDS] [--threads=N]
//                        [--attr-timeout=SECONDS] [--fsname=NAME] [--keep-cache]
//                        [--direct-io-from=BYTES] [-o OPTION]...
//   --threads=1 serves on one thread; without --threads the adapter's
//   default applies.
#include "BenchItems.h"
#include "baselib/logging.h"
#include "fuselib/FuseFs.h"
#include "fusemount/FuseMount.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

namespace fb = fuselib::bench;

namespace {

bool takeValue(const std::string& arg, const char* prefix, std::string& value) {
    const std::string text(prefix);
    if (arg.compare(0, text.size(), text) != 0) return false;
    value = arg.substr(text.size());
    return true;
}

void buildTree(fuselib::CFuseFs& fs) {
    for (unsigned d = 0; d < BENCH_DIRS; ++d) {
        for (unsigned f = 0; f < BENCH_FILES_PER_DIR; ++f) {
            fs.addItem(fb::makeSmallFile(),
                       "/files/d" + std::to_string(d) + "/f" + std::to_string(f));
        }
    }
    for (unsigned e = 0; e < BENCH_DIR10K; ++e) {
        fs.addItem(fb::makeSmallFile(), "/dir10k/e" + std::to_string(e));
    }
    fs.addItem(fb::makeBigFile(), "/big");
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
