// The requests of the kernel, on libfuse's low-level API: each turns one
// request into calls of the IFuseFs and answers it exactly once, whatever
// the tree threw.
#pragma once

#include "fuselib/FuseFs.h"
#include "fuselib/FuseFsHandles.h"
#include "fuselib/OpenFile.h"
#include "fusemount/FuseStat.h"
#include "fusemount/Inodes.h"
#include "fusemount/MountCounters.h"
#include "fusemount/Notifier.h"
#include "fusemount/export.h"

#include <fuse_lowlevel.h>

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace fuselib::mount {

// How long the kernel keeps an entry or attributes whose every change the
// mount hears of: the notices drop them sooner.
inline constexpr double CACHED_SECONDS = 24 * 3600.0;

// One open file description; fi->fh points to it.
struct SOpenFile {
    fuse_ino_t ino = 0;
    std::string path;
    // Through the tree's handles: the object opened, and the open file it
    // made for this open, if any. Without handles, every call follows path.
    bool bound = false;
    item_handle_t item;
    std::unique_ptr<IFuseFsOpenFile> file;
    // poll() waits for a change (the object's changes are announced);
    // otherwise it reports the file ready at once.
    bool pollWaits = false;
    // The node's change count when this open last read from offset 0.
    std::uint64_t seen = 0;
    fuse_pollhandle* poll = nullptr;
};

// The open files by node, with each node's count of announced changes, the
// poll handles to wake at the next, and what auto_cache compares.
class FUSEMOUNT_EXPORT COpenFiles {
public:
    SOpenFile* add(std::unique_ptr<SOpenFile> file);
    // The caller destroys it, outside every lock.
    std::unique_ptr<SOpenFile> remove(SOpenFile* file) noexcept;
    void readFromStart(SOpenFile& file) noexcept;
    // The poll events of file now; keeps ph to wake it at the next change.
    unsigned poll(SOpenFile& file, fuse_pollhandle* ph) noexcept;
    // A change of ino was announced and the kernel told: wakes its pollers.
    void changed(fuse_ino_t ino) noexcept;
    // auto_cache: true when size and modification time are those of the
    // last open of ino; remembers them.
    bool sameAsLastOpen(fuse_ino_t ino, const struct stat& st) noexcept;
    void forget(fuse_ino_t ino) noexcept;
    // At the end of the mount: the kernel sends no more releases.
    void clear() noexcept;

private:
    struct SNode {
        std::uint64_t changes = 0;
        off_t size = -1;
        struct timespec modified {};
        std::vector<std::unique_ptr<SOpenFile>> files;
    };
    std::mutex mutex;
    std::unordered_map<fuse_ino_t, SNode> nodes;
};

// One name of a listing, with its type as a dirent shows it (DT_*).
struct SDirEntry {
    std::string name;
    unsigned char type = 0;
};
using listing_t = std::vector<SDirEntry>;

// The listings of open directories; fi->fh points to one. Those still open
// when the mount ends (their releasedir never comes) go with it.
class FUSEMOUNT_EXPORT COpenDirs {
public:
    listing_t* add(std::unique_ptr<listing_t> listing);
    void remove(listing_t* listing) noexcept;
    void clear() noexcept;

private:
    std::mutex mutex;
    std::unordered_map<const listing_t*, std::unique_ptr<listing_t>> open;
};

// The paths whose names a listing left out and logged: each is logged once
// until the tree changes there. Bounded: when full, it starts over.
class FUSEMOUNT_EXPORT CReportedNames {
public:
    static constexpr std::size_t CAPACITY = 4096;
    // True the first time.
    bool firstReport(const std::string& path);
    void forget(const std::vector<std::string>& paths) noexcept;

private:
    std::mutex mutex;
    std::unordered_set<std::string> reported;
};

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
    COpenFiles openFiles;
    COpenDirs openDirs;
    CReportedNames reportedNames;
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

FUSEMOUNT_EXPORT const fuse_lowlevel_ops& operations();

// True on a serving thread while it runs a request.
bool insideRequest() noexcept;
// From inside a request: notices to post right after its reply is sent.
void deferNotices(const std::shared_ptr<CNotifier>& notifier, std::vector<SNotice> notices);

// Called by the mount after the tree changed at paths.
void treeChanged(SServeContext& context, const std::vector<std::string>& paths) noexcept;

// Who made a request, as the kernel tells it.
struct SCaller {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The request bodies without libfuse's request, for tests: each returns 0
// or a negative errno and never throws.
namespace direct {
FUSEMOUNT_EXPORT int open(SServeContext& context, const std::string& path, fuse_file_info& fi,
                          const SCaller& caller);
FUSEMOUNT_EXPORT int release(SServeContext& context, fuse_file_info& fi);
FUSEMOUNT_EXPORT int listXattr(SServeContext& context, const std::string& path,
                               const SCaller& caller, std::string& names);
FUSEMOUNT_EXPORT int ioctl(SServeContext& context, fuse_file_info& fi, unsigned int cmd,
                           unsigned int flags, void* data);
// The names a listing shows, in order.
FUSEMOUNT_EXPORT int list(SServeContext& context, const std::string& path,
                          std::vector<std::string>& names);
}  // namespace direct

}  // namespace fuselib::mount
