/*
 * Keeps one running byte total per mount: holders report changes through update(), and checkRoom()
 * compares the total with the bound before more is taken on, reserving nothing itself.
 */
#include "fusemount/OpenMemory.h"

#include "baselib/exc.h"
#include "fuselib/FuseExc.h"
#include "fusemount/MountLog.h"

#include <cerrno>

namespace fuselib::mount {

// bound and path are plain members that checkRoom() reads without a lock, so set them before
// requests run concurrently.
void COpenMemory::setBound(std::size_t bytes, std::string mountPoint) {
    bound = bytes;
    path = std::move(mountPoint);
}

void COpenMemory::checkRoom() {
    if (bound == 0 || used() < bound) {
        // An episode ends once half the bound is free again.
        if (refusing.load(std::memory_order_relaxed) && used() < bound / 2) refusing = false;
        return;
    }
    // The exchange lets just one of several threads refused at once write the log line.
    if (!refusing.exchange(true)) {
        try {
            exc::CRuntimeExc why("They hold " + std::to_string(used()) +
                                     " bytes, the mount's maxOpenMemory of %1; opens, listings "
                                     "and reads from the start fail with ENOMEM until some are "
                                     "closed.",
                                 std::to_string(bound));
            logError(mount_log, "The open files of the FUSE mount at [%1] reached their bound.",
                     path, why);
        } catch (...) {
        }
    }
    throw CFuseExc(ENOMEM);
}

void COpenMemory::add(std::size_t bytes) noexcept {
    inUse.fetch_add(bytes, std::memory_order_relaxed);
}

void COpenMemory::remove(std::size_t bytes) noexcept {
    // Unsigned: taking off more than was added would wrap to a huge total, and checkRoom() would
    // then refuse.
    inUse.fetch_sub(bytes, std::memory_order_relaxed);
}

void COpenMemory::update(std::atomic<std::size_t>& held, std::size_t now) noexcept {
    // Swapping atomically gives each concurrent update its predecessor's value, so the differences
    // add up: from 300 to 100 takes off 200.
    const std::size_t before = held.exchange(now, std::memory_order_relaxed);
    if (now > before) add(now - before);
    if (now < before) remove(before - now);
}

}  // namespace fuselib::mount
