// The counters behind SFuseMountStats, shared by the mount, its notifier and
// the files that publish them, so that those files outlive the mount.
#pragma once

#include "fuselib/FuseFs.h"
#include "fusemount/MountStats.h"
#include "fusemount/export.h"

#include <fuse_lowlevel.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace fuselib::mount {

class FUSEMOUNT_EXPORT CMountCounters {
public:
    using clock_type = std::chrono::steady_clock;
    // The errnos a request may answer with.
    static constexpr int MAX_ERRNO = 999;

    struct SRequest {
        EFuseOperation operation = EFuseOperation::Other;
        clock_type::time_point began;
    };
    // A request a worker has read into buf and is about to serve: counted
    // now, so that its client sees it counted once answered; its latency
    // once served.
    SRequest begin(const fuse_buf& buf) noexcept;
    void served(const SRequest& request) noexcept;

    void failed(int error) noexcept;
    void read(std::size_t bytes) noexcept;
    void written(std::size_t bytes) noexcept;
    void noticeSent() noexcept;
    void noticeLate() noexcept;

    SFuseMountStats snapshot() const;

    // Kept by the mount under its lock, read here without it.
    std::atomic<unsigned> workers{0};
    std::atomic<unsigned> readers{0};

private:
    using counter_t = std::atomic<std::uint64_t>;
    // What every request counts, in stripes on cache lines of their own,
    // one per thread while there are no more threads than stripes: one
    // shared counter would bounce between the workers' cores. Summed when
    // read.
    struct alignas(64) SStripe {
        std::array<counter_t, SFuseMountStats::OPERATIONS> requests{};
        std::array<counter_t, SFuseMountStats::LATENCY_BUCKETS> latency{};
        counter_t bytesRead{0};
        counter_t bytesWritten{0};
    };
    static constexpr std::size_t STRIPES = 16;
    SStripe& stripe() noexcept;

    std::array<SStripe, STRIPES> stripes{};
    std::array<counter_t, MAX_ERRNO + 1> failures{};
    counter_t notices{0};
    counter_t lateNotices{0};
};

// Registers the files that show counters under folder of tree.
void publish(const std::shared_ptr<const CMountCounters>& counters, CFuseFs& tree,
             const std::string& folder);

}  // namespace fuselib::mount
