// The listings of a mount's open directories, and the names a listing
// leaves out. A listing is taken once per open directory, so that the
// kernel's reads of it in pieces see one version; opens of a directory that
// did not change share one copy of it.
#pragma once

#include "baselib/Mutex.h"
#include "baselib/ThreadAnnotations.h"
#include "fuselib/FuseFs.h"
#include "fusemount/OpenMemory.h"
#include "fusemount/export.h"

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace fuselib::mount {

// One name of a listing, with its type as a dirent shows it (DT_*).
struct SDirEntry {
    std::string name;
    unsigned char type = 0;
    bool operator==(const SDirEntry& other) const {
        return type == other.type && name == other.name;
    }
};
using listing_t = std::vector<SDirEntry>;

// One open directory; fi->fh points to it.
struct SOpenDir {
    std::string path;
    std::shared_ptr<const listing_t> listing;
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
listing_t makeListing(IFuseFs& fs, CReportedNames& reported, const std::string& path);

// The open directories. Those still open when the mount ends (their
// releasedir never comes) go with it. Each distinct copy counts in memory
// from its first open to its last release.
class FUSEMOUNT_EXPORT COpenDirs {
public:
    explicit COpenDirs(COpenMemory& bound) : memory(bound) {}
    // An open directory with fresh as its listing, or with the copy that
    // another open of path holds when that is equal. ENOMEM when a new copy
    // finds the bound reached.
    SOpenDir* add(const std::string& path, listing_t fresh);
    void remove(SOpenDir* dir) noexcept;
    void clear() noexcept;

private:
    COpenMemory& memory;
    locks::CMutex mutex;
    std::unordered_map<const SOpenDir*, std::unique_ptr<SOpenDir>> open FUSELIB_GUARDED_BY(mutex);
    std::unordered_map<std::string, std::weak_ptr<const listing_t>> latest
        FUSELIB_GUARDED_BY(mutex);
};

}  // namespace fuselib::mount
