#include "fusemount/Listings.h"

#include "baselib/exc.h"
#include "fuselib/Directory.h"
#include "fuselib/FileRecord.h"
#include "fuselib/FuseExc.h"
#include "fusemount/MountLog.h"

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

namespace fuselib::mount {

namespace {

constexpr std::size_t NAME_MAX_BYTES = 255;

// The kernel takes neither empty names nor '/' nor NUL in an entry; it looks
// up longer names than NAME_MAX, but programs size their buffers by it.
const char* badNameReason(const std::string& name) {
    if (name.empty()) return "The name [%1] is empty.";
    if (name.size() > NAME_MAX_BYTES) return "The name [%1...] is longer than 255 bytes.";
    if (name.find('/') != std::string::npos) return "The name [%1] holds a '/'.";
    if (name.find('\0') != std::string::npos) return "The name [%1] holds a NUL byte.";
    return nullptr;
}

void logDroppedName(CReportedNames& reported, const std::string& dir, const std::string& name,
                    const char* reason) noexcept {
    try {
        if (!reported.firstReport(dir + (dir == "/" ? "" : "/") + name)) return;
        exc::CRuntimeExc why(reason, name.substr(0, 64));
        logError(mount_log, "Dropped an entry of the FUSE listing of [%1].", dir, why);
    } catch (...) {
    }
}

// The listing without its second names: a name both a directory and an item
// comes twice, and the kernel would show both, so the first (the directory)
// stays; a directory or item named "." or ".." would repeat those. The tree
// lists ".", "..", its directories, then its items, each in byte order, so
// the items begin at the first step down in the order and a duplicate is
// found by walking both runs side by side, without a set or any allocation
// per name. Names in another order (an IFuseFs of the program's own) take a
// set of views instead, and their types stay unknown. links names the
// links among the items, in byte order.
template <typename Emit>
void eachUnique(const std::vector<std::string>& names, const std::vector<std::string>& links,
                Emit&& emit) {
    const std::size_t n = names.size();
    const bool dots = n >= 2 && names[0] == "." && names[1] == "..";
    std::size_t items = n;
    bool ordered = dots;
    for (std::size_t i = 3; ordered && i < n; ++i) {
        if (names[i] > names[i - 1]) continue;
        if (items == n) {
            items = i;
        } else {
            ordered = false;
        }
    }
    if (!ordered) {
        std::unordered_set<std::string_view> seen;
        seen.reserve(n);
        for (const std::string& name : names) {
            if (seen.insert(name).second) emit(name, DT_UNKNOWN);
        }
        return;
    }
    emit(names[0], DT_DIR);
    emit(names[1], DT_DIR);
    std::size_t dir = 2;
    std::size_t link = 0;
    for (std::size_t i = 2; i < n; ++i) {
        const std::string& name = names[i];
        if (name == "." || name == "..") continue;
        if (i >= items) {
            while (dir < items && names[dir] < name) ++dir;
            if (dir < items && names[dir] == name) continue;
        }
        if (i < items && items < n) {
            emit(name, DT_DIR);
            continue;
        }
        // A name in links is an item wherever it stands; only the names of
        // one run are looked up, in rising order.
        while (link < links.size() && links[link] < name) ++link;
        if (link < links.size() && links[link] == name) {
            emit(name, DT_LNK);
            continue;
        }
        // Without items after them, the directories cannot be told from
        // items that all sort after them; the kernel then asks.
        emit(name, i >= items ? DT_REG : DT_UNKNOWN);
    }
}

}  // namespace

listing_t makeListing(IFuseFs& fs, IFuseFsHandles* handles, CReportedNames& reported,
                      const std::string& path) {
    std::vector<std::string> names = fs.readDirectory(path);
    const std::vector<std::string> links =
        handles ? handles->listLinks(path) : std::vector<std::string>();
    // Chosen first and moved after: the walk compares names it has passed.
    std::vector<std::pair<const std::string*, unsigned char>> shown;
    shown.reserve(names.size());
    eachUnique(names, links, [&](const std::string& name, unsigned char type) {
        if (const char* reason = badNameReason(name)) {
            logDroppedName(reported, path, name, reason);
            return;
        }
        shown.emplace_back(&name, type);
    });
    listing_t entries;
    entries.reserve(shown.size());
    for (const auto& [name, type] : shown) {
        entries.push_back({std::move(const_cast<std::string&>(*name)), type});
    }
    return entries;
}

namespace {

unsigned char direntType(std::uint32_t type) {
    switch (type) {
        case TYPE_DIRECTORY: return DT_DIR;
        case TYPE_LINK: return DT_LNK;
        default: return DT_REG;
    }
}

}  // namespace

void listComputed(IFuseFsHandles& handles, CReportedNames& reported, const std::string& path,
                  off_t offset, std::size_t room,
                  const std::function<bool(const std::string&, unsigned char, off_t)>& add) {
    if (offset < 1 && !add(".", DT_DIR, 1)) return;
    if (offset < 2 && !add("..", DT_DIR, 2)) return;
    constexpr std::uint64_t END = std::uint64_t{1} << 63;
    std::uint64_t after = offset < 2 ? 2 : static_cast<std::uint64_t>(offset);
    // Short names take 32 bytes of the reply: a page about as large as fits.
    const std::size_t count = std::clamp<std::size_t>(room / 32 + 1, 16, 1024);
    std::vector<SDirectoryEntry> page;
    for (;;) {
        page.clear();
        try {
            if (!handles.listEntries(path, after, count, page)) return;
        } catch (CFuseExc& e) {
            if (e.GetErrorCode() != ENOENT && e.GetErrorCode() != ENOTDIR) throw;
            return;
        }
        const std::uint64_t before = after;
        for (const SDirectoryEntry& entry : page) {
            if (entry.cookie <= after || entry.cookie >= END) {
                logDroppedName(reported, path, entry.name,
                               "The name [%1] comes with a cookie out of order or range.");
                continue;
            }
            after = entry.cookie;
            if (const char* reason = badNameReason(entry.name)) {
                logDroppedName(reported, path, entry.name, reason);
                continue;
            }
            if (!add(entry.name, direntType(entry.type), static_cast<off_t>(entry.cookie))) return;
        }
        if (after == before) return;
    }
}

namespace {

constexpr off_t DOT_COOKIE = 1;
constexpr off_t DOTDOT_COOKIE = 2;
constexpr off_t FIRST_HASH_COOKIE = 3;
// Room above the largest hash for the cookies that collisions push up: a
// listing never holds 2^32 names.
constexpr std::uint64_t HASH_COOKIES =
    static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - FIRST_HASH_COOKIE -
    (std::uint64_t{1} << 32);

// FNV-1a, then MurmurHash3's finaliser, which spreads names that differ in
// their last bytes (a0, a1, ...) over the whole range: fixed, so a cookie
// means the same name for as long as the mount lives.
off_t hashCookie(const std::string& name) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const unsigned char c : name) h = (h ^ c) * 0x100000001b3ULL;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return FIRST_HASH_COOKIE + static_cast<off_t>(h % HASH_COOKIES);
}

std::size_t bytesOf(const listing_t& listing) {
    std::size_t bytes = sizeof listing + listing.capacity() * sizeof(SDirEntry);
    for (const SDirEntry& entry : listing) bytes += entry.name.capacity();
    return bytes;
}

}  // namespace

// Two names of one hash (about n^2 / 2^63 for a folder of n names) stay side
// by side in byte order, the second with the next free cookie: one listing
// never loses or repeats a name, since its cookies rise strictly. Only a
// stream that goes on in a version where the first of such a pair is gone
// (or came) may then miss or repeat the second, once.
void orderByCookie(listing_t& entries) {
    // Sorted as (cookie, index) pairs and moved once: sorting the entries
    // themselves moved each name log n times.
    std::vector<std::pair<off_t, std::size_t>> order;
    order.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& name = entries[i].name;
        order.emplace_back(name == "."    ? DOT_COOKIE
                           : name == ".." ? DOTDOT_COOKIE
                                          : hashCookie(name),
                           i);
    }
    std::sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first
                                  : entries[a.second].name < entries[b.second].name;
    });
    listing_t sorted;
    sorted.reserve(entries.size());
    for (const auto& [cookie, i] : order) {
        sorted.push_back(std::move(entries[i]));
        sorted.back().cookie =
            sorted.size() == 1 ? cookie : std::max(cookie, sorted[sorted.size() - 2].cookie + 1);
    }
    entries = std::move(sorted);
}

std::size_t firstAfter(const listing_t& entries, off_t offset) {
    const auto after =
        std::upper_bound(entries.begin(), entries.end(), offset,
                         [](off_t value, const SDirEntry& entry) { return value < entry.cookie; });
    return static_cast<std::size_t>(after - entries.begin());
}

std::shared_ptr<const listing_t> COpenDir::listing() {
    locks::CLockGuard lock(mutex);
    served = true;
    return held;
}

bool COpenDir::current(const std::atomic<std::uint64_t>* registrations) {
    locks::CLockGuard lock(mutex);
    if (!held) return false;
    if (registrations) return takenAt == registrations->load(std::memory_order_relaxed);
    return !served;
}

bool COpenDir::taken() {
    locks::CLockGuard lock(mutex);
    return held != nullptr;
}

// Compared outside the locks: linear in the folder, which opens of other
// folders need not wait for.
std::shared_ptr<const listing_t> COpenDirs::share(const std::string& path, listing_t fresh,
                                                  const std::shared_ptr<const listing_t>& held) {
    if (held && *held == fresh) return held;
    std::shared_ptr<const listing_t> known;
    {
        locks::CLockGuard lock(mutex);
        const auto found = latest.find(path);
        if (found != latest.end()) known = found->second.lock();
    }
    if (known && *known == fresh) return known;
    memory.checkRoom();
    const std::size_t bytes = bytesOf(fresh);
    memory.add(bytes);
    COpenMemory* const counted = &memory;
    std::shared_ptr<const listing_t> made(new listing_t(std::move(fresh)),
                                          [counted, bytes](const listing_t* gone) {
                                              counted->remove(bytes);
                                              delete gone;
                                          });
    locks::CLockGuard lock(mutex);
    latest[path] = made;
    return made;
}

COpenDir* COpenDirs::add(const std::string& path) {
    auto dir = std::make_unique<COpenDir>(path);
    locks::CLockGuard lock(mutex);
    COpenDir* const kept = dir.get();
    open.emplace(kept, std::move(dir));
    return kept;
}

void COpenDirs::retake(COpenDir& dir, listing_t fresh, std::uint64_t takenAt) {
    std::shared_ptr<const listing_t> listing;
    {
        locks::CLockGuard lock(dir.mutex);
        listing = dir.held;
    }
    listing = share(dir.path, std::move(fresh), listing);
    // The old copy goes once the lock is released.
    locks::CLockGuard lock(dir.mutex);
    dir.held.swap(listing);
    dir.takenAt = takenAt;
    dir.served = false;
}

void COpenDirs::remove(COpenDir* dir) noexcept {
    std::unique_ptr<COpenDir> gone;
    locks::CLockGuard lock(mutex);
    const auto found = open.find(dir);
    if (found == open.end()) return;
    gone = std::move(found->second);
    open.erase(found);
    {
        locks::CLockGuard held(gone->mutex);
        gone->held.reset();
    }
    const auto known = latest.find(gone->path);
    if (known != latest.end() && known->second.expired()) latest.erase(known);
}

void COpenDirs::clear() noexcept {
    locks::CLockGuard lock(mutex);
    open.clear();
    latest.clear();
}

bool CReportedNames::firstReport(const std::string& path) {
    locks::CLockGuard lock(mutex);
    if (reported.size() >= CAPACITY) reported.clear();
    return reported.insert(path).second;
}

void CReportedNames::forget(const std::vector<std::string>& paths) noexcept {
    locks::CLockGuard lock(mutex);
    for (const std::string& path : paths) reported.erase(path);
}

}  // namespace fuselib::mount
