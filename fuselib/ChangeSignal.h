// Items whose every change is announced, so that a mount may let the kernel
// keep what it read of them (long timeouts, kept pages, exact sizes) and
// still show each change at the next request.
//
// An item announces in one of two ways: it offers a CChangeSignal, which the
// tree connects to every path it registers the item under, and fires it
// after each change; or the program calls CFuseFs::announceChange(path)
// after each change it makes. Either way the item derives from
// IFuseFsAnnounced; an item that does not is served fresh on every request.
#pragma once

#include "baselib/Mutex.h"
#include "baselib/ThreadAnnotations.h"
#include "fuselib/export.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fuselib {

class CFuseFs;

class FUSELIB_EXPORT CChangeSignal {
public:
    CChangeSignal() = default;
    CChangeSignal(const CChangeSignal&) = delete;
    CChangeSignal& operator=(const CChangeSignal&) = delete;

    // Announces a change at every path the item is registered under. From
    // any thread, also from inside the item's own calls; never blocks on a
    // client. Call it after the change is in place and outside the item's
    // own mutex.
    void fire() noexcept;
    // How often fire() was called: what an item may key a cache of its own
    // content on (read it before making the content).
    std::uint64_t fired() const noexcept { return fires.load(std::memory_order_acquire); }

    // For the tree, under its lock.
    void connect(CFuseFs& tree, const std::string& path);
    void disconnect(const CFuseFs& tree, const std::string& path) noexcept;
    void disconnectAll(const CFuseFs& tree) noexcept;

private:
    std::atomic<std::uint64_t> fires{0};
    locks::CMutex mutex;
    std::vector<std::pair<CFuseFs*, std::string>> targets FUSELIB_GUARDED_BY(mutex);
};

// The mark of an item whose changes are all announced.
class FUSELIB_EXPORT IFuseFsAnnounced {
public:
    virtual ~IFuseFsAnnounced();
    // The item's own signal, or null when the program announces its changes
    // through CFuseFs::announceChange.
    virtual CChangeSignal* changeSignal() noexcept;
};

}  // namespace fuselib
