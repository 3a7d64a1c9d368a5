// Items and tree shapes shared by the in-process benchmarks and the mounted
// server.
#pragma once

#include "bench_content.h"
#include "fuselib/FuseFs.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fuselib::bench {

// A file of known size whose content comes from a generator. The record is
// what a typical item hands out: type, mode, size and a modification time.
class CGeneratedFile : public IFuseFsItem {
public:
    using generator_t = std::size_t (*)(char*, std::size_t, std::uint64_t);

    CGeneratedFile(std::uint64_t size, generator_t generator) : generate(generator) {
        record.type.set(4);
        record.mode.set(644);
        record.value1.set(size);
        record.time2 = datetime::CDateTime::fromTimespec({1700000000, 0});
    }

    const SFuseAttributes& getFileInfo() override { return record; }
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        return generate(buf, size, offset);
    }
    unsigned long write(const char*, unsigned long size, unsigned long) override { return size; }
    bool tryIoctl(int cmd, void*) override { return cmd == 1; }

private:
    SFuseAttributes record;
    generator_t generate;
};

inline std::shared_ptr<IFuseFsItem> makeSmallFile() {
    return std::make_shared<CGeneratedFile>(BENCH_SMALL_SIZE, bench_read_small);
}

inline std::shared_ptr<IFuseFsItem> makeBigFile() {
    return std::make_shared<CGeneratedFile>(BENCH_BIG_SIZE, bench_read_big);
}

// N item paths of depth D ("/d3/d0/f7" has depth 3): D - 1 directory levels
// and a file level, each with the same fan-out k = ceil(N^(1/D)), filled in
// order. The sum of the levels' log2(k) stays about log2(N) whatever D is, so
// the depth series shows the cost per component and the size series the cost
// of a larger map.
inline std::vector<std::string> gridPaths(unsigned depth, std::size_t count) {
    auto fanout = static_cast<std::size_t>(
        std::ceil(std::pow(static_cast<double>(count), 1.0 / depth) - 1e-9));
    if (fanout < 1) fanout = 1;
    std::vector<std::string> paths;
    paths.reserve(count);
    std::vector<std::size_t> digits(depth);
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t rest = i;
        for (unsigned level = depth; level-- > 0;) {
            digits[level] = rest % fanout;
            rest /= fanout;
        }
        std::string path;
        for (unsigned level = 0; level + 1 < depth; ++level) {
            path += "/d";
            path += std::to_string(digits[level]);
        }
        path += "/f";
        path += std::to_string(digits[depth - 1]);
        paths.push_back(std::move(path));
    }
    return paths;
}

}  // namespace fuselib::bench
