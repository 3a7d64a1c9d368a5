// What a mount served, as numbers: CFuseMount::statistics() takes a
// snapshot, CFuseMount::publishStatistics() shows the same numbers as files
// of a tree.
//
// Every request the kernel sends is counted once, by its kind, as a worker
// takes it up, and its latency once served: the time from then to the end of
// its answer, notices that wait for the answer included (a snapshot taken
// while requests are in flight shows more requests than latencies). Failures count
// the errno the mount answered with; requests that libfuse answers itself
// (INIT, INTERRUPT, setxattr's ENOSYS, ...) count under `other` without a
// failure. The counters are relaxed atomics: a snapshot taken while the mount
// serves may show a request in one field and not yet in another.
//
// Only what reaches the program is counted: reads the kernel answers from
// its page cache (the pages of an earlier read, readahead, a mapping) are in
// no field, so `read` and `bytesRead` may stay below what clients read. An
// item has every read reach it when it is read with direct I/O: an item
// without a size, every item with SFuseMountOptions::directIoFromSize = 0,
// and an item offering IFuseFsOpenable for an open that only reads.
#pragma once

#include "fusemount/export.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>

namespace fuselib {

enum class EFuseOperation : unsigned {
    Lookup,
    Getattr,
    Open,
    Read,
    Write,
    Flush,
    Release,
    Opendir,
    Readdir,
    Releasedir,
    Getxattr,
    Listxattr,
    Ioctl,
    Poll,
    Statfs,
    // forget and batch forget: the kernel dropping nodes.
    Forget,
    // The requests that change the tree or a record: create, mkdir,
    // unlink, rmdir and rename, which only a folder with a directory handler
    // takes, setattr (truncate, touch), which items may take, and mknod,
    // link, symlink, chmod, chown, always EPERM. Named "refused" in the
    // published files since that is what most of them get; the refusals
    // also count under their errno, the accepted ones under none.
    Refused,
    Other,
};

struct FUSEMOUNT_EXPORT SFuseMountStats {
    static constexpr std::size_t OPERATIONS = static_cast<std::size_t>(EFuseOperation::Other) + 1;
    // latency[0]: below 1 µs; latency[i]: from 2^(i-1) up to below 2^i µs;
    // the last one: 2^20 µs (about 1 s) and more.
    static constexpr std::size_t LATENCY_BUCKETS = 22;

    // "lookup", "getattr", ... as the published files name them.
    static const char* operationName(EFuseOperation operation) noexcept;
    std::uint64_t count(EFuseOperation operation) const noexcept {
        return requests[static_cast<std::size_t>(operation)];
    }

    std::array<std::uint64_t, OPERATIONS> requests{};
    // Answers with an errno, by errno; only those that occurred.
    std::map<int, std::uint64_t> failures;
    // What reads answered and writes took.
    std::uint64_t bytesRead = 0;
    std::uint64_t bytesWritten = 0;
    std::array<std::uint64_t, LATENCY_BUCKETS> latency{};
    // Serving threads now, and those of them waiting for a request.
    unsigned workers = 0;
    unsigned waitingWorkers = 0;
    // Invalidations written to the kernel, and changes that stopped waiting
    // for theirs (the bound passed, or the kernel was stuck on an earlier
    // one): their notices went out later.
    std::uint64_t notices = 0;
    std::uint64_t lateNotices = 0;
};

}  // namespace fuselib
