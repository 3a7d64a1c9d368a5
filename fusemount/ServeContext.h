// What the requests of one mount share; libfuse hands it back as the
// session's user data.
#pragma once

#include "fuselib/FuseFs.h"
#include "fuselib/FuseFsHandles.h"
#include "fusemount/FuseStat.h"
#include "fusemount/Inodes.h"
#include "fusemount/Listings.h"
#include "fusemount/MountCounters.h"
#include "fusemount/Notifier.h"
#include "fusemount/OpenFiles.h"
#include "fusemount/OpenMemory.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace fuselib::mount {

// How long the kernel keeps an entry or attributes whose every change the
// mount hears of: the notices drop them sooner.
inline constexpr double CACHED_SECONDS = 24 * 3600.0;

// What the requests need; libfuse hands it back as the session's user data.
struct SServeContext {
    IFuseFs* fs = nullptr;
    // The same tree's descriptors bound to objects and its change notices,
    // when it offers them; without, every request follows the path and
    // nothing is cached beyond the timeouts.
    IFuseFsHandles* handles = nullptr;
    SStatDefaults defaults;
    double attrTimeout = 1.0;
    double entryTimeout = 1.0;
    // The max_read of the mount options, repeated at INIT; 0 for libfuse's.
    unsigned maxRead = 0;
    // An item's pages stay across opens (keepCache or -o kernel_cache).
    bool keepCache = false;
    // -o auto_cache: pages stay while size and mtime stay.
    bool autoCache = false;
    // Sized items from this size up are read with direct I/O.
    std::optional<std::uint64_t> directIoFromSize;
    // Called once the kernel's first request (INIT) is being answered.
    std::function<void()> initialized;
    CInodes inodes;
    // Before what it counts, which goes first.
    COpenMemory memory;
    COpenFiles openFiles;
    COpenDirs openDirs{memory};
    CReportedNames reportedNames;
    // The tree's registration changes heard of (with handles): a listing
    // taken at the same count still shows its folder.
    std::atomic<std::uint64_t> registrations{0};
    // Set while serving; requests that show state first wait (bounded) for
    // the notices of every change made before them.
    std::shared_ptr<CNotifier> notifier;
    // Set as the mount stops: every later request fails with ENOTCONN, as
    // it will once the connection ended, so nothing refills what the stop
    // drops from the kernel.
    std::atomic<bool> closing{false};
    // What the requests served; the mount's statistics.
    std::shared_ptr<CMountCounters> counters = std::make_shared<CMountCounters>();
};

}  // namespace fuselib::mount
