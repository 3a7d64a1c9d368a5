#include "fusemount/Inodes.h"

#include <cstring>
#include <functional>

namespace fuselib::mount {

CInodes::CInodes() {
    SNodeShard& shard = nodeShard(FUSE_ROOT_ID);
    SPathShard& paths = pathShard("/");
    locks::CLockGuard pathLock(paths.mutex);
    locks::CLockGuard lock(shard.mutex);
    SNode& root = shard.nodes[FUSE_ROOT_ID];
    root.path = "/";
    root.directory = true;
    root.announced = true;
    paths.byPath.emplace(root.path, FUSE_ROOT_ID);
}

namespace {
bool sameObject(const item_handle_t& a, const item_handle_t& b) noexcept {
    return !a.owner_before(b) && !b.owner_before(a);
}
}  // namespace

CInodes::SNodeShard& CInodes::nodeShard(fuse_ino_t ino) const noexcept {
    return nodeShards[ino % SHARDS];
}

std::size_t CInodes::pathShardIndex(std::string_view path) noexcept {
    return std::hash<std::string_view>()(path) % SHARDS;
}

CInodes::SPathShard& CInodes::pathShard(std::string_view path) const noexcept {
    return pathShards[pathShardIndex(path)];
}

void CInodes::detachAt(SPathShard& paths,
                       std::unordered_map<std::string_view, fuse_ino_t>::iterator known,
                       SNode& node) noexcept {
    node.attached = false;
    try {
        paths.detached.emplace(known->first, known->second);
    } catch (...) {
        // Out of memory: the node's descriptors miss the path's later
        // changes, as with no mount at all.
    }
    paths.byPath.erase(known);
}

fuse_ino_t CInodes::lookedUp(const std::string& path, bool directory, bool announced,
                             const item_handle_t& item, std::shared_ptr<IFuseFsItem> held) {
    SPathShard& paths = pathShard(path);
    locks::CLockGuard pathLock(paths.mutex);
    auto known = paths.byPath.find(path);
    if (known != paths.byPath.end()) {
        SNodeShard& shard = nodeShard(known->second);
        locks::CLockGuard lock(shard.mutex);
        SNode& node = shard.nodes.at(known->second);
        // The kernel keeps one type and one size per node: a name that
        // turned from a file into a directory (or back), or names another
        // object, before the change's notice came, gets a node of its own.
        if (node.directory == directory && sameObject(node.item.item, item)) {
            ++node.lookups;
            node.announced = announced;
            return known->second;
        }
        detachAt(paths, known, node);
    }
    const fuse_ino_t ino = next.fetch_add(1, std::memory_order_relaxed);
    SNodeShard& shard = nodeShard(ino);
    locks::CLockGuard lock(shard.mutex);
    SNode& node = shard.nodes[ino];
    try {
        node.path = path;
        node.lookups = 1;
        node.directory = directory;
        node.announced = announced;
        node.item = SItemRef(item);
        node.held = std::move(held);
        paths.byPath.emplace(node.path, ino);
    } catch (...) {
        shard.nodes.erase(ino);
        throw;
    }
    return ino;
}

bool CInodes::forget(fuse_ino_t ino, std::uint64_t count) noexcept {
    if (ino == FUSE_ROOT_ID) return false;
    // A computed child may die with its node: after the table's locks.
    std::shared_ptr<IFuseFsItem> held;
    SNodeShard& shard = nodeShard(ino);
    std::size_t pathIndex = 0;
    {
        locks::CLockGuard lock(shard.mutex);
        const auto node = shard.nodes.find(ino);
        if (node == shard.nodes.end()) return false;
        SNode& n = node->second;
        n.lookups = count >= n.lookups ? 0 : n.lookups - count;
        if (n.lookups != 0) return false;
        pathIndex = pathShardIndex(n.path);
    }
    // Its path's entry goes with it, and that lock comes first: a lookup may
    // have found the node again meanwhile, or a change detached it.
    SPathShard& paths = pathShards[pathIndex];
    locks::CLockGuard pathLock(paths.mutex);
    locks::CLockGuard lock(shard.mutex);
    const auto node = shard.nodes.find(ino);
    if (node == shard.nodes.end() || node->second.lookups != 0) return false;
    if (node->second.attached) {
        paths.byPath.erase(node->second.path);
    } else {
        auto [first, last] = paths.detached.equal_range(node->second.path);
        for (; first != last; ++first) {
            if (first->second == ino) {
                paths.detached.erase(first);
                break;
            }
        }
    }
    held = std::move(node->second.held);
    shard.nodes.erase(node);
    return true;
}

bool CInodes::pathOf(fuse_ino_t ino, std::string& path) const {
    SNodeShard& shard = nodeShard(ino);
    locks::CLockGuard lock(shard.mutex);
    const auto node = shard.nodes.find(ino);
    if (node == shard.nodes.end()) return false;
    path = node->second.path;
    return true;
}

bool CInodes::nodeOf(fuse_ino_t ino, std::string& path, SItemRef& item, bool& directory) const {
    SNodeShard& shard = nodeShard(ino);
    locks::CLockGuard lock(shard.mutex);
    const auto node = shard.nodes.find(ino);
    if (node == shard.nodes.end()) return false;
    path = node->second.path;
    item = node->second.item;
    directory = node->second.directory;
    return true;
}

void CInodes::verified(fuse_ino_t ino, const SItemRef& item) noexcept {
    SNodeShard& shard = nodeShard(ino);
    locks::CLockGuard lock(shard.mutex);
    const auto node = shard.nodes.find(ino);
    if (node == shard.nodes.end() || node->second.item.object != item.object ||
        !sameObject(node->second.item.item, item.item))
        return;
    node->second.item.verified.store(item.verified.load(std::memory_order_relaxed),
                                     std::memory_order_relaxed);
}

bool CInodes::childPathOf(fuse_ino_t ino, const char* name, std::string& path) const {
    const std::size_t length = std::strlen(name);
    SNodeShard& shard = nodeShard(ino);
    locks::CLockGuard lock(shard.mutex);
    const auto node = shard.nodes.find(ino);
    if (node == shard.nodes.end()) return false;
    const std::string& dir = node->second.path;
    const bool root = dir.size() == 1;
    path.reserve(dir.size() + 1 + length);
    if (!root) path = dir;
    path += '/';
    path.append(name, length);
    return true;
}

bool CInodes::announced(fuse_ino_t ino) const {
    SNodeShard& shard = nodeShard(ino);
    locks::CLockGuard lock(shard.mutex);
    const auto node = shard.nodes.find(ino);
    return node != shard.nodes.end() && node->second.announced && node->second.attached;
}

bool CInodes::attached(fuse_ino_t ino) const {
    SNodeShard& shard = nodeShard(ino);
    locks::CLockGuard lock(shard.mutex);
    const auto node = shard.nodes.find(ino);
    return node != shard.nodes.end() && node->second.attached;
}

fuse_ino_t CInodes::find(const std::string& path) const {
    SPathShard& paths = pathShard(path);
    locks::CLockGuard pathLock(paths.mutex);
    const auto known = paths.byPath.find(path);
    return known == paths.byPath.end() ? 0 : known->second;
}

bool CInodes::isDirectory(const std::string& path) const {
    SPathShard& paths = pathShard(path);
    locks::CLockGuard pathLock(paths.mutex);
    const auto known = paths.byPath.find(path);
    if (known == paths.byPath.end()) return false;
    SNodeShard& shard = nodeShard(known->second);
    locks::CLockGuard lock(shard.mutex);
    return shard.nodes.at(known->second).directory;
}

fuse_ino_t CInodes::detach(const std::string& path) noexcept {
    SPathShard& paths = pathShard(path);
    locks::CLockGuard pathLock(paths.mutex);
    const auto known = paths.byPath.find(path);
    if (known == paths.byPath.end() || known->second == FUSE_ROOT_ID) return 0;
    const fuse_ino_t ino = known->second;
    SNodeShard& shard = nodeShard(ino);
    locks::CLockGuard lock(shard.mutex);
    detachAt(paths, known, shard.nodes.at(ino));
    return ino;
}

std::vector<fuse_ino_t> CInodes::detachBelow(const std::string& path) {
    std::vector<fuse_ino_t> below;
    if (!isDirectory(path)) return below;
    // A folder the kernel holds: rare enough for a walk of the table.
    const std::string prefix = path == "/" ? path : path + "/";
    for (SPathShard& paths : pathShards) {
        locks::CLockGuard pathLock(paths.mutex);
        for (auto it = paths.byPath.begin(); it != paths.byPath.end();) {
            if (it->first.size() > prefix.size() &&
                it->first.compare(0, prefix.size(), prefix) == 0) {
                const auto known = it++;
                below.push_back(known->second);
                SNodeShard& shard = nodeShard(known->second);
                locks::CLockGuard lock(shard.mutex);
                detachAt(paths, known, shard.nodes.at(known->second));
            } else {
                ++it;
            }
        }
    }
    return below;
}

std::vector<fuse_ino_t> CInodes::detachedFrom(const std::string& path) const {
    std::vector<fuse_ino_t> found;
    SPathShard& paths = pathShard(path);
    locks::CLockGuard pathLock(paths.mutex);
    auto [first, last] = paths.detached.equal_range(path);
    for (; first != last; ++first) found.push_back(first->second);
    return found;
}

void CInodes::markKept(fuse_ino_t ino) noexcept {
    SNodeShard& shard = nodeShard(ino);
    locks::CLockGuard lock(shard.mutex);
    const auto node = shard.nodes.find(ino);
    if (node != shard.nodes.end()) node->second.kept = true;
}

std::vector<fuse_ino_t> CInodes::keptNodes() const {
    std::vector<fuse_ino_t> kept;
    for (SNodeShard& shard : nodeShards) {
        locks::CLockGuard lock(shard.mutex);
        for (const auto& [ino, node] : shard.nodes) {
            if (node.kept) kept.push_back(ino);
        }
    }
    return kept;
}

}  // namespace fuselib::mount
