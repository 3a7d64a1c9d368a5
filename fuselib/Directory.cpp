/*
 * Serves a folder whose children come from two functions of the program. A lookup runs the finding
 * function first and then consults a mutex-guarded cache of weak pointers, so a child still held
 * elsewhere is returned as the same object while the cache itself keeps none alive. Listings go
 * straight to the listing function and do not touch that cache.
 */
#include "fuselib/Directory.h"

#include "baselib/exc.h"
#include "fuselib/FuseExc.h"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace fuselib {

IFuseFsDirectory::~IFuseFsDirectory() = default;

bool IFuseFsDirectory::announcesChildren() const {
    return false;
}

namespace {
// The type is overwritten whatever was given; mode and link count are filled only when unset, so
// 0555 is stored as the digits 555.
SFuseAttributes folderRecord(const CFileRecord& given) {
    SFuseAttributes record = given.record();
    record.type.set(TYPE_DIRECTORY);
    if (!record.mode.isSet) record.mode.set(permissionDigits(0555));
    if (!record.linkCount.isSet) record.linkCount.set(2);
    // Read once, so that the times left null all get the same instant.
    const datetime::CDateTime made = datetime::CDateTime::now();
    for (datetime::CDateTime* time : {&record.time1, &record.time2, &record.time3}) {
        if (time->isNull()) *time = made;
    }
    return record;
}
}  // namespace

CComputedDirectory::CComputedDirectory(find_t findFn, list_t listFn, const CFileRecord& given,
                                       bool announcesAll)
    : find(std::move(findFn)),
      list(std::move(listFn)),
      record(folderRecord(given)),
      announces(announcesAll) {
    if (!find || !list) {
        throw exc::CRuntimeExc("A computed folder needs a function that finds and one that lists.");
    }
}

const SFuseAttributes& CComputedDirectory::getFileInfo() {
    return record;
}

unsigned long CComputedDirectory::read(char*, unsigned long, unsigned long) {
    throw CFuseExc(EISDIR);
}

unsigned long CComputedDirectory::write(const char*, unsigned long, unsigned long) {
    throw CFuseExc(EISDIR);
}

// find runs before the mutex is taken, so the program's function may itself call forget without
// deadlock.
std::shared_ptr<IFuseFsItem> CComputedDirectory::findChild(const std::string& name) {
    std::shared_ptr<IFuseFsItem> fresh = find(name);
    locks::CLockGuard lock(mutex);
    const auto at = known.find(name);
    if (!fresh) {
        if (at != known.end()) known.erase(at);
        return nullptr;
    }
    if (at != known.end()) {
        // The older object wins and fresh is dropped; only an expired entry is pointed at the new
        // one.
        if (std::shared_ptr<IFuseFsItem> held = at->second.lock()) return held;
        at->second = fresh;
        return fresh;
    }
    known.emplace(name, fresh);
    if (known.size() >= sweepAt) {
        for (auto it = known.begin(); it != known.end();) {
            it = it->second.expired() ? known.erase(it) : std::next(it);
        }
        // With 50 live entries left the next sweep comes at 100, with 10 at 64, which keeps the
        // sweeping cost per insertion low.
        sweepAt = std::max<std::size_t>(64, 2 * known.size());
    }
    return fresh;
}

void CComputedDirectory::listChildren(std::uint64_t after, std::size_t count,
                                      std::vector<SDirectoryEntry>& page) {
    list(after, count, page);
}

bool CComputedDirectory::announcesChildren() const {
    return announces;
}

void CComputedDirectory::forget(const std::string& name) {
    locks::CLockGuard lock(mutex);
    known.erase(name);
}

std::shared_ptr<CComputedDirectory> makeComputedDirectory(CComputedDirectory::find_t find,
                                                          CComputedDirectory::list_t list,
                                                          const CFileRecord& record,
                                                          bool announces) {
    return std::make_shared<CComputedDirectory>(std::move(find), std::move(list), record,
                                                announces);
}

}  // namespace fuselib
