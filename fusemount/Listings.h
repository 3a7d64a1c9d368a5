// The listings of a mount's open directories, and the names a listing
// leaves out. A listing is taken at the first read of an open and again at every read from
// offset 0 (a rewind), so that the kernel's reads of it in pieces see one
// version; opens of a directory that did not change share one copy of it.
#pragma once

#include "baselib/Mutex.h"
#include "baselib/ThreadAnnotations.h"
#include "fuselib/FuseFs.h"
#include "fusemount/OpenMemory.h"
#include "fusemount/export.h"

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace fuselib::mount {

// One name of a listing, with its type as a dirent shows it (DT_*) and
// its offset in the streams of open directories (orderByCookie).
struct SDirEntry {
    std::string name;
    unsigned char type = 0;
    off_t cookie = 0;
    bool operator==(const SDirEntry& other) const {
        return cookie == other.cookie && type == other.type && name == other.name;
    }
};
using listing_t = std::vector<SDirEntry>;

// Gives every entry the offset that names it in every listing of its
// folder, whatever else the folder holds then, and sorts by it: the kernel
// may go on with one open's stream from another open's entries, or from
// what it kept of an older listing, and seekdir may hand over a telldir of
// another version. "." is 1, ".." 2, any other name a 63-bit hash of it.
void orderByCookie(listing_t& entries);
// The first entry of a listing in cookie order that comes after offset (0:
// the start).
std::size_t firstAfter(const listing_t& entries, off_t offset);

class COpenDirs;

// One open directory; fi->fh points to it. Reads from offset 0 may come on
// any worker and replace its listing.
class FUSEMOUNT_EXPORT COpenDir {
public:
    explicit COpenDir(std::string dirPath) : path(std::move(dirPath)) {}
    // What a read serves.
    std::shared_ptr<const listing_t> listing();
    // Whether a read from offset 0 may serve the listing held: one was
    // taken and, with registrations (a tree that announces every one), none
    // changed since; without, no read was served since.
    bool current(const std::atomic<std::uint64_t>* registrations);
    // Whether a listing was taken yet.
    bool taken();

    const std::string path;
    // A computed folder, listed in pages (listComputed), never taken whole.
    bool computed = false;

private:
    friend class COpenDirs;
    mutable locks::CMutex mutex;
    std::shared_ptr<const listing_t> held FUSELIB_GUARDED_BY(mutex);
    std::uint64_t takenAt FUSELIB_GUARDED_BY(mutex) = 0;
    bool served FUSELIB_GUARDED_BY(mutex) = false;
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
    locks::CMutex mutex;
    std::unordered_set<std::string> reported FUSELIB_GUARDED_BY(mutex);
};

// What a listing of path shows: the tree's names without second names and
// without names the kernel would refuse (logged once through reported).
// With handles, the tree's links show as such (IFuseFsHandles::listLinks).
listing_t makeListing(IFuseFs& fs, IFuseFsHandles* handles, CReportedNames& reported,
                      const std::string& path);

// Serves a read of a computed folder (fuselib/Directory.h) straight from
// the program's pages: the entries after offset by the folder's own cookies
// ("." 1, ".." 2), handed to add until it finds no room (add returns false)
// or the folder ends. No copy of the whole and no sort, so telldir, seekdir
// and a listing read in pieces stay valid while the set changes. Entries the
// kernel would refuse, or whose cookies do not rise within [3, 2^63), are
// left out and logged once. A folder that is gone or no longer computed
// lists nothing more.
void listComputed(IFuseFsHandles& handles, CReportedNames& reported, const std::string& path,
                  off_t offset, std::size_t room,
                  const std::function<bool(const std::string&, unsigned char, off_t)>& add);

// The open directories. Those still open when the mount ends (their
// releasedir never comes) go with it. Each distinct copy counts in memory
// from its first open to its last release.
class FUSEMOUNT_EXPORT COpenDirs {
public:
    explicit COpenDirs(COpenMemory& bound) : memory(bound) {}
    // An open directory, without a listing until its first read.
    COpenDir* add(const std::string& path);
    // dir lists fresh (in cookie order, taken when the registrations
    // counted takenAt) from now on, or the copy that another open of its
    // path holds when that is equal; ENOMEM when a new copy finds the bound
    // reached, and dir keeps what it had.
    void retake(COpenDir& dir, listing_t fresh, std::uint64_t takenAt);
    void remove(COpenDir* dir) noexcept;
    void clear() noexcept;

private:
    std::shared_ptr<const listing_t> share(const std::string& path, listing_t fresh,
                                           const std::shared_ptr<const listing_t>& held);

    COpenMemory& memory;
    locks::CMutex mutex;
    std::unordered_map<const COpenDir*, std::unique_ptr<COpenDir>> open FUSELIB_GUARDED_BY(mutex);
    std::unordered_map<std::string, std::weak_ptr<const listing_t>> latest
        FUSELIB_GUARDED_BY(mutex);
};

}  // namespace fuselib::mount
