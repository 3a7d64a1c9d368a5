/*
 * Counts the requests, latencies, errors, bytes and notices of a mount without locks and shows
 * them as text files. A worker calls begin before it serves a request and served afterwards; these
 * and the byte counts go to the stripe of the calling thread. snapshot adds the stripes up, and
 * the files that publish registers render a new snapshot whenever their text is made. Counting
 * goes on meanwhile, so the numbers of one snapshot need not belong to the same instant.
 */
#include "fusemount/MountStats.h"

#include "fuselib/Items.h"
#include "fusemount/MountCounters.h"

#include <linux/fuse.h>

#include <cstring>
#include <string>

namespace fuselib {

// These names are the line labels of the requests file. Without a default label the compiler can
// warn when a new operation has no case here.
const char* SFuseMountStats::operationName(EFuseOperation operation) noexcept {
    switch (operation) {
        case EFuseOperation::Lookup: return "lookup";
        case EFuseOperation::Getattr: return "getattr";
        case EFuseOperation::Open: return "open";
        case EFuseOperation::Read: return "read";
        case EFuseOperation::Write: return "write";
        case EFuseOperation::Flush: return "flush";
        case EFuseOperation::Release: return "release";
        case EFuseOperation::Opendir: return "opendir";
        case EFuseOperation::Readdir: return "readdir";
        case EFuseOperation::Releasedir: return "releasedir";
        case EFuseOperation::Getxattr: return "getxattr";
        case EFuseOperation::Listxattr: return "listxattr";
        case EFuseOperation::Ioctl: return "ioctl";
        case EFuseOperation::Poll: return "poll";
        case EFuseOperation::Statfs: return "statfs";
        case EFuseOperation::Forget: return "forget";
        case EFuseOperation::Refused: return "refused";
        case EFuseOperation::Other: break;
    }
    return "other";
}

namespace mount {

namespace {

// Each counter stands alone and no other data is published through it, so atomicity is enough and
// no ordering is needed.
constexpr auto RELAXED = std::memory_order_relaxed;

// Maps the kernel's opcode to the operation it counts as. Opcodes without a case, such as
// FUSE_INIT, count as Other.
EFuseOperation operationOf(std::uint32_t opcode) noexcept {
    switch (opcode) {
        case FUSE_LOOKUP: return EFuseOperation::Lookup;
        case FUSE_GETATTR: return EFuseOperation::Getattr;
        case FUSE_OPEN: return EFuseOperation::Open;
        case FUSE_READ: return EFuseOperation::Read;
        case FUSE_WRITE: return EFuseOperation::Write;
        case FUSE_FLUSH: return EFuseOperation::Flush;
        case FUSE_RELEASE: return EFuseOperation::Release;
        case FUSE_OPENDIR: return EFuseOperation::Opendir;
        case FUSE_READDIR: return EFuseOperation::Readdir;
        case FUSE_RELEASEDIR: return EFuseOperation::Releasedir;
        case FUSE_GETXATTR: return EFuseOperation::Getxattr;
        case FUSE_LISTXATTR: return EFuseOperation::Listxattr;
        case FUSE_IOCTL: return EFuseOperation::Ioctl;
        case FUSE_POLL: return EFuseOperation::Poll;
        case FUSE_STATFS: return EFuseOperation::Statfs;
        // A batch counts as one request, however many nodes it forgets.
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET: return EFuseOperation::Forget;
        // Requests that would change the tree or a node's attributes share one counter.
        case FUSE_SETATTR:
        case FUSE_SYMLINK:
        case FUSE_MKNOD:
        case FUSE_MKDIR:
        case FUSE_UNLINK:
        case FUSE_RMDIR:
        case FUSE_RENAME:
        case FUSE_RENAME2:
        case FUSE_LINK:
        case FUSE_CREATE: return EFuseOperation::Refused;
        default: return EFuseOperation::Other;
    }
}

std::size_t latencyBucket(CMountCounters::clock_type::duration taken) noexcept {
    // The cast cuts off fractions, so anything below 1 µs becomes 0.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(taken).count();
    // Zero must leave here, because __builtin_clzll is undefined for it.
    if (micros <= 0) return 0;
    // The bit length of micros: 1 for 1 µs, 2 for 2-3 µs, ...
    const auto bits =
        static_cast<std::size_t>(64 - __builtin_clzll(static_cast<unsigned long long>(micros)));
    // 5 µs is 101 in binary, three bits, so bucket 3 holds 4 to 7 µs. Longer times than the
    // buckets cover go to the last one.
    return std::min(bits, SFuseMountStats::LATENCY_BUCKETS - 1);
}

std::string line(const std::string& name, std::uint64_t value) {
    return name + " " + std::to_string(value) + "\n";
}

std::string requestsText(const SFuseMountStats& stats) {
    std::string text;
    // The index doubles as the enum value, so the enumerators must run from 0 without gaps, in
    // step with the array.
    for (std::size_t i = 0; i < SFuseMountStats::OPERATIONS; ++i) {
        text +=
            line(SFuseMountStats::operationName(static_cast<EFuseOperation>(i)), stats.requests[i]);
    }
    return text;
}

std::string errorsText(const SFuseMountStats& stats) {
    std::string text;
    for (const auto& [error, count] : stats.failures) {
        // glibc gives the symbolic name, such as ENOENT, or null for a number it does not know,
        // which is then shown as digits.
        const char* name = strerrorname_np(error);
        text += line(name ? name : std::to_string(error), count);
    }
    return text;
}

std::string bytesText(const SFuseMountStats& stats) {
    return line("read", stats.bytesRead) + line("written", stats.bytesWritten);
}

// One line per bucket, named by its upper bound; the last one by its lower.
std::string latencyText(const SFuseMountStats& stats) {
    std::string text;
    const std::size_t last = SFuseMountStats::LATENCY_BUCKETS - 1;
    // Matches latencyBucket: bucket 3 is shown as "<8us". The counts are not cumulative, so that
    // line leaves out what the lines before it hold. The last bucket starts where the one before
    // it ends.
    for (std::size_t i = 0; i < last; ++i) {
        text += line("<" + std::to_string(1ULL << i) + "us", stats.latency[i]);
    }
    return text + line(">=" + std::to_string(1ULL << (last - 1)) + "us", stats.latency[last]);
}

std::string workersText(const SFuseMountStats& stats) {
    return line("running", stats.workers) + line("waiting", stats.waitingWorkers);
}

std::string noticesText(const SFuseMountStats& stats) {
    return line("sent", stats.notices) + line("late", stats.lateNotices);
}

// Shared by the whole process, not kept per mount: a thread has the same stripe number in the
// counters of every mount.
std::atomic<std::size_t> threadsCounting{0};

}  // namespace

CMountCounters::SStripe& CMountCounters::stripe() noexcept {
    // Read by every request: a constant start and the initial-exec model
    // make it a plain load, where a dynamic one went through the TLS
    // lookup and its guard (the library takes 8 bytes of the static block).
    [[gnu::tls_model("initial-exec")]] thread_local std::size_t mine = STRIPES;
    // STRIPES means that no stripe is assigned yet, as valid numbers end at STRIPES - 1. The 17th
    // thread to count gets 16 % 16 = 0 and shares a stripe with the first, which costs speed but
    // loses no count.
    if (mine == STRIPES) mine = threadsCounting.fetch_add(1, RELAXED) % STRIPES;
    return stripes[mine];
}

CMountCounters::SRequest CMountCounters::begin(const fuse_buf& buf) noexcept {
    SRequest request;
    // Taken first, so that the latency includes the work of counting below.
    request.began = clock_type::now();
    // A request spliced from the device is not in memory (the mount does
    // not ask for splicing).
    if (!(buf.flags & FUSE_BUF_IS_FD) && buf.mem && buf.size >= sizeof(fuse_in_header)) {
        // Copied out instead of cast, since buf.mem is plain memory with no promised alignment for
        // the header.
        fuse_in_header header;
        std::memcpy(&header, buf.mem, sizeof header);
        request.operation = operationOf(header.opcode);
    }
    // A request whose header could not be read still counts, as Other.
    stripe().requests[static_cast<std::size_t>(request.operation)].fetch_add(1, RELAXED);
    return request;
}

void CMountCounters::served(const SRequest& request) noexcept {
    // The stripe need not be the one begin used; the sums come out the same if another thread
    // finishes the request.
    stripe().latency[latencyBucket(clock_type::now() - request.began)].fetch_add(1, RELAXED);
}

void CMountCounters::failed(int error) noexcept {
    // Expects the positive errno. Zero, negative values such as -ENOENT and anything above
    // MAX_ERRNO are ignored, which also keeps the index inside the array.
    if (error > 0 && error <= MAX_ERRNO)
        failures[static_cast<std::size_t>(error)].fetch_add(1, RELAXED);
}

void CMountCounters::read(std::size_t bytes) noexcept {
    stripe().bytesRead.fetch_add(bytes, RELAXED);
}

void CMountCounters::written(std::size_t bytes) noexcept {
    stripe().bytesWritten.fetch_add(bytes, RELAXED);
}

void CMountCounters::noticeSent() noexcept {
    notices.fetch_add(1, RELAXED);
}

void CMountCounters::noticeLate() noexcept {
    lateNotices.fetch_add(1, RELAXED);
}

SFuseMountStats CMountCounters::snapshot() const {
    SFuseMountStats stats;
    for (const SStripe& one : stripes) {
        for (std::size_t i = 0; i < one.requests.size(); ++i)
            stats.requests[i] += one.requests[i].load(RELAXED);
        for (std::size_t i = 0; i < one.latency.size(); ++i)
            stats.latency[i] += one.latency[i].load(RELAXED);
        stats.bytesRead += one.bytesRead.load(RELAXED);
        stats.bytesWritten += one.bytesWritten.load(RELAXED);
    }
    for (std::size_t i = 0; i < failures.size(); ++i) {
        const std::uint64_t count = failures[i].load(RELAXED);
        // The index is the errno, and those never seen are left out, so the errors file is empty
        // until a request fails.
        if (count != 0) stats.failures[static_cast<int>(i)] = count;
    }
    stats.workers = workers.load(RELAXED);
    stats.waitingWorkers = readers.load(RELAXED);
    stats.notices = notices.load(RELAXED);
    stats.lateNotices = lateNotices.load(RELAXED);
    return stats;
}

void publish(const std::shared_ptr<const CMountCounters>& counters, CFuseFs& tree,
             const std::string& folder) {
    using text_t = std::string (*)(const SFuseMountStats&);
    static const std::pair<const char*, text_t> FILES[] = {
        {"requests", requestsText}, {"errors", errorsText},   {"bytes", bytesText},
        {"latency", latencyText},   {"workers", workersText}, {"notices", noticesText}};
    // Trailing slashes go, so that "/stats/" and "/stats" both give "/stats/requests", and "/"
    // gives "/requests".
    std::string prefix = folder;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    for (const auto& [name, text] : FILES) {
        // The generator holds its own shared_ptr to the counters, so they live as long as the tree
        // keeps the item, even after the mount is gone.
        tree.addItem(
            makeGeneratedFile([counters, text = text] { return text(counters->snapshot()); }),
            prefix + "/" + name);
    }
}

}  // namespace mount

}  // namespace fuselib
