// The libfuse callbacks: each turns one request into calls of the IFuseFs and
// every outcome, exceptions included, into a result libfuse can send.
#pragma once

#include "fuselib/FuseFs.h"
#include "fuselib/FuseFsHandles.h"
#include "fusemount/FuseStat.h"
#include "fusemount/export.h"

#include <fuse.h>

#include <sys/types.h>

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

// A descriptor opened on an object (IFuseFsHandles); fi->fh points to it.
struct SOpenFile {
    std::string path;
    item_handle_t item;
};

// The descriptors open on objects, per path. The kernel keeps one page cache
// per path, whichever object the tree registers there: an open of an object
// while another object's descriptors are open under the path bypasses that
// cache, so that its pages never reach them. Descriptors still open when the
// mount ends (their release never comes) go with it.
class COpenItems {
public:
    // Keeps file until release; other tells whether a descriptor on another
    // object is open under its path.
    SOpenFile* add(std::unique_ptr<SOpenFile> file, bool& other);
    void release(const SOpenFile* file) noexcept;

private:
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<std::unique_ptr<SOpenFile>>> open;
};

// The paths whose names a listing left out and logged: each is logged once
// until the tree changes there. Bounded: when full, it starts over.
class CReportedNames {
public:
    static constexpr std::size_t CAPACITY = 4096;
    // True the first time.
    bool firstReport(const std::string& path);
    void forget(const std::vector<std::string>& paths) noexcept;

private:
    std::mutex mutex;
    std::unordered_set<std::string> reported;
};

// What the callbacks need; libfuse hands it back as the private data.
struct SServeContext {
    IFuseFs* fs = nullptr;
    // The same tree's descriptors bound to objects, when it offers them;
    // without, every request follows the path.
    IFuseFsHandles* handles = nullptr;
    SStatDefaults defaults;
    double attrTimeout = 1.0;
    double entryTimeout = 1.0;
    // The max_read of the mount options, repeated at INIT; 0 for libfuse's.
    unsigned maxRead = 0;
    // An item's pages stay across opens (keepCache or -o kernel_cache).
    bool keepCache = false;
    // -o auto_cache: libfuse keeps the pages while size and mtime stay.
    bool autoCache = false;
    // Sized items from this size up are read with direct I/O.
    std::optional<std::uint64_t> directIoFromSize;
    // Called once the kernel's first request (INIT) is being answered.
    std::function<void()> initialized;
    COpenItems openItems;
    CReportedNames reportedNames;
};

FUSEMOUNT_EXPORT const fuse_operations& operations();

// True on a serving thread while it runs a request.
bool insideRequest() noexcept;

// Called by the mount after the tree changed at paths.
void treeChanged(SServeContext& context, const std::vector<std::string>& paths) noexcept;

// Who made a request, as the kernel tells it.
struct SCaller {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// For tests: while it lives, the callbacks of operations() called on this
// thread see context as libfuse's private data and caller as the caller,
// without a mount.
class FUSEMOUNT_EXPORT CDirectCalls {
public:
    CDirectCalls(SServeContext& context, SCaller caller);
    ~CDirectCalls();
    CDirectCalls(const CDirectCalls&) = delete;
    CDirectCalls& operator=(const CDirectCalls&) = delete;
};

}  // namespace fuselib::mount
