#include "fusemount/Invalidation.h"

#include "baselib/exc.h"
#include "baselib/util.h"
#include "fusemount/MountLog.h"
#include "fusemount/Request.h"

#include <set>

namespace fuselib::mount {

namespace {

// A path as the mount's nodes spell it: absolute, no empty components, no
// slash at the end; the owner may write "a/b" or "/a//b/".
std::string nodePath(const std::string& given) {
    std::string path;
    path.reserve(given.size() + 1);
    for (std::size_t i = 0; i < given.size();) {
        while (i < given.size() && given[i] == '/') ++i;
        const std::size_t end = std::min(given.find('/', i), given.size());
        if (end > i) {
            path += '/';
            path.append(given, i, end - i);
        }
        i = end;
    }
    return path.empty() ? "/" : path;
}

}  // namespace

CInvalidation::CInvalidation(IFuseFsHandles* tree, SServeContext& serving, std::string mountPoint)
    : handles(tree), context(serving), path(std::move(mountPoint)) {}

CInvalidation::~CInvalidation() {
    unlisten();
    close();
}

void CInvalidation::listen() {
    if (handles) handles->addListener(*this);
}

void CInvalidation::unlisten() noexcept {
    if (!handles) return;
    try {
        handles->removeListener(*this);
    } catch (std::exception& e) {
        logError(mount_log, "Failed to stop listening to the tree of [%1].", path, e);
    } catch (...) {
    }
}

void CInvalidation::open(int device) {
    auto made = std::make_shared<CNotifier>(
        device, path, [this](fuse_ino_t ino) { context.openFiles.changed(ino); }, context.counters);
    locks::CLockGuard lock(mutex);
    notifier = made;
    context.notifier = std::move(made);
}

void CInvalidation::close() noexcept {
    std::shared_ptr<CNotifier> last;
    {
        locks::CLockGuard lock(mutex);
        last = std::move(notifier);
    }
    if (last) last->stop();
}

void CInvalidation::invalidate(const std::string& given) {
    const std::string target = nodePath(given);
    std::vector<SNotice> notices = registrationNotices({target}, false);
    const fuse_ino_t ino = context.inodes.find(target);
    if (ino != 0) notices.push_back({SNotice::EKind::Inode, ino, {}});
    deliver(std::move(notices), true);
}

void CInvalidation::dropKeptPages(std::chrono::milliseconds bound) noexcept {
    std::shared_ptr<CNotifier> target;
    {
        locks::CLockGuard lock(mutex);
        target = notifier;
    }
    if (!target) return;
    try {
        std::vector<SNotice> notices;
        for (const fuse_ino_t ino : context.inodes.keptNodes())
            notices.push_back({SNotice::EKind::Inode, ino, {}});
        if (notices.empty()) return;
        target->waitFor(target->post(std::move(notices)), bound);
    } catch (std::exception& e) {
        logNoticeFailure(e);
    }
}

// In the changing thread, outside the tree's lock.
void CInvalidation::treeChanged(const std::vector<std::string>& paths) noexcept {
    context.registrations.fetch_add(1, std::memory_order_relaxed);
    context.reportedNames.forget(paths);
    try {
        deliver(registrationNotices(paths, true), true);
    } catch (std::exception& e) {
        logNoticeFailure(e);
    } catch (...) {
    }
}

// Possibly inside an item call, under the tree's lock: then no wait, since
// the kernel may need a request that waits for that lock.
void CInvalidation::itemsChanged(const std::vector<std::string>& paths,
                                 bool insideItemCall) noexcept {
    try {
        std::vector<SNotice> notices;
        for (const std::string& target : paths)
            addOpenNodeNotices(target, context.inodes.find(target), notices);
        deliver(std::move(notices), !insideItemCall);
    } catch (std::exception& e) {
        logNoticeFailure(e);
    } catch (...) {
    }
}

void CInvalidation::logNoticeFailure(std::exception& e) noexcept {
    logError(mount_log,
             "Failed to tell the kernel of a change of the tree of the FUSE mount at [%1]; "
             "clients may see what the kernel kept of it until it drops that.",
             path, e);
}

// What the kernel must drop after the registrations at paths changed: each
// path's entry in its directory and that directory's listing, and its node
// (which later lookups no longer get: another object never shares the old
// one's pages) with the nodes of its descriptors. When checkAncestors, the
// same for the directories above: of those the kernel holds as items, the
// ones that are directories now; of those it holds no node of, the absence
// it may keep (a new folder). A vanished directory is named itself (a
// removed folder, every folder of a tree that setItems replaced). Never asks
// the tree: the tree's listeners mutex is held.
std::vector<SNotice> CInvalidation::registrationNotices(const std::vector<std::string>& paths,
                                                        bool checkAncestors) {
    SNotices notices;
    std::set<std::string> ancestors;
    for (const std::string& target : paths) {
        addEntryNotices(target, true, notices);
        if (!checkAncestors) continue;
        for (std::size_t slash = target.rfind('/'); slash != 0 && slash != std::string::npos;
             slash = target.rfind('/', slash - 1)) {
            if (!ancestors.insert(target.substr(0, slash)).second) break;
        }
    }
    for (const std::string& dir : ancestors) {
        if (context.inodes.find(dir) == 0) {
            addEntryNotices(dir, false, notices);
        } else if (!context.inodes.isDirectory(dir)) {
            // An item's name now also names a directory, which stat shows.
            addEntryNotices(dir, true, notices);
        }
    }
    return std::move(notices.list);
}

void CInvalidation::addEntryNotices(const std::string& target, bool detach, SNotices& notices) {
    if (detach) {
        // Before the path's own node, which detachBelow needs to know it.
        for (const fuse_ino_t below : context.inodes.detachBelow(target))
            notices.list.push_back({SNotice::EKind::Inode, below, {}});
        addOpenNodeNotices(target, context.inodes.detach(target), notices.list);
    }
    std::string dir;
    std::string name;
    util::fs_split_path(target, dir, name);
    if (name.empty()) return;
    const fuse_ino_t parent = context.inodes.find(dir.empty() ? "/" : dir);
    if (parent == 0) return;
    notices.list.push_back({SNotice::EKind::Entry, parent, name});
    if (notices.listings.insert(parent).second) {
        notices.list.push_back({SNotice::EKind::Inode, parent, {}});
    }
}

// The node of target, and every other node with descriptors opened at
// target: those that an earlier registration there handed out keep their
// opens, and their pages and pollers must follow the path's changes too.
void CInvalidation::addOpenNodeNotices(const std::string& target, fuse_ino_t attached,
                                       std::vector<SNotice>& notices) {
    if (attached != 0) notices.push_back({SNotice::EKind::Inode, attached, {}});
    for (const fuse_ino_t ino : context.inodes.detachedFrom(target)) {
        if (ino != attached && context.openFiles.isOpen(ino))
            notices.push_back({SNotice::EKind::Inode, ino, {}});
    }
}

// From inside a request of a mount the notices wait for its reply;
// otherwise they go now, and the caller waits (bounded) when it may.
void CInvalidation::deliver(std::vector<SNotice> notices, bool wait) {
    if (notices.empty()) return;
    std::shared_ptr<CNotifier> target;
    {
        locks::CLockGuard lock(mutex);
        target = notifier;
    }
    if (!target) return;
    if (CRequestScope* scope = CRequestScope::current()) {
        scope->defer(target, std::move(notices));
        return;
    }
    const CNotifier::STicket ticket = target->post(std::move(notices));
    if (wait) target->waitFor(ticket);
}

}  // namespace fuselib::mount
