#include "fuselib/ChangeSignal.h"

#include "fuselib/FuseFs.h"

#include <algorithm>

namespace fuselib {

IFuseFsAnnounced::~IFuseFsAnnounced() = default;

CChangeSignal* IFuseFsAnnounced::changeSignal() noexcept {
    return nullptr;
}

// The mutex stays held while the trees hear of the change: a tree being
// destroyed disconnects under it, so it is never called once gone.
void CChangeSignal::fire() noexcept {
    fires.fetch_add(1, std::memory_order_acq_rel);
    try {
        locks::CLockGuard lock(mutex);
        for (const auto& target : targets) {
            try {
                target.first->announceChange(target.second);
            } catch (...) {
                // A listener that missed one change must not cost the others theirs.
            }
        }
    } catch (...) {
        // Only the mutex can fail here; the change itself is in place.
    }
}

void CChangeSignal::connect(CFuseFs& tree, const std::string& path) {
    locks::CLockGuard lock(mutex);
    const auto target = std::make_pair(&tree, path);
    if (std::find(targets.begin(), targets.end(), target) == targets.end()) {
        targets.push_back(target);
    }
}

void CChangeSignal::disconnect(const CFuseFs& tree, const std::string& path) noexcept {
    try {
        locks::CLockGuard lock(mutex);
        targets.erase(std::remove_if(targets.begin(), targets.end(),
                                     [&](const auto& target) {
                                         return target.first == &tree && target.second == path;
                                     }),
                      targets.end());
    } catch (...) {
        // Only the mutex can fail; nothing is left to do without it.
    }
}

void CChangeSignal::disconnectAll(const CFuseFs& tree) noexcept {
    try {
        locks::CLockGuard lock(mutex);
        targets.erase(std::remove_if(targets.begin(), targets.end(),
                                     [&](const auto& target) { return target.first == &tree; }),
                      targets.end());
    } catch (...) {
        // Only the mutex can fail; nothing is left to do without it.
    }
}

}  // namespace fuselib
