/*
 * Keeps the nodes the kernel has looked up, reachable by inode number and, while attached, by
 * path. The table is split into shards with a mutex each; a path and the number made for it lead
 * to the same shard, so one lock covers a node and its index entries. lookedUp creates a node or
 * counts one more lookup, and forget takes counts back and erases the node at zero. A node whose
 * path changed hands is detached: it leaves the path index but still answers by number until it is
 * forgotten.
 */
#include "fusemount/Inodes.h"

#include <cstring>
#include <functional>

namespace fuselib::mount {

CInodes::CInodes() {
    const SPathKey key = keyOf("/");
    SShard& shard = shardOf(key);
    locks::CLockGuard lock(shard.mutex);
    SNode& root = shard.nodes[FUSE_ROOT_ID];
    root.ino = FUSE_ROOT_ID;
    root.path = "/";
    root.pathHash = key.hash;
    root.directory = true;
    root.announced = true;
    // The index stores a pointer to the node, so elements of nodes must keep their address for as
    // long as they are linked.
    shard.byPath.insert(root);
}

namespace {
bool sameObject(const item_handle_t& a, const item_handle_t& b) noexcept {
    // Compares owners, not addresses: neither handle ordering before the other means they share
    // one owner. Two empty handles therefore count as the same object.
    return !a.owner_before(b) && !b.owner_before(a);
}
}  // namespace

// A shard holds only hashes of its own remainder, so the buckets take the
// bits above those.
CInodes::SNode* CInodes::CPathIndex::find(const SPathKey& key) const noexcept {
    if (buckets.empty()) return nullptr;
    for (SNode* node = buckets[key.hash / SHARDS % buckets.size()]; node != nullptr;
         node = node->nextByPath) {
        if (node->pathHash == key.hash && node->path == key.path) return node;
    }
    return nullptr;
}

void CInodes::CPathIndex::insert(SNode& node) {
    // Grows once there is an entry per bucket: the first insert makes 16 buckets, the 17th entry
    // makes 32.
    if (count >= buckets.size()) {
        // Nothing changes before the one allocation that may fail.
        std::vector<SNode*> grown(buckets.empty() ? 16 : buckets.size() * 2, nullptr);
        for (SNode* head : buckets) {
            for (SNode* moved = head; moved != nullptr;) {
                // Read before the node is relinked, because nextByPath is about to point into the
                // new table.
                SNode* const next = moved->nextByPath;
                SNode*& slot = grown[moved->pathHash / SHARDS % grown.size()];
                moved->nextByPath = slot;
                slot = moved;
                moved = next;
            }
        }
        buckets.swap(grown);
    }
    SNode*& head = buckets[node.pathHash / SHARDS % buckets.size()];
    node.nextByPath = head;
    head = &node;
    ++count;
}

void CInodes::CPathIndex::erase(SNode& node) noexcept {
    // The node must be linked here under an unchanged pathHash; otherwise the walk runs off the
    // end of the chain. Holding the address of the link lets the head and inner nodes be unlinked
    // alike.
    SNode** link = &buckets[node.pathHash / SHARDS % buckets.size()];
    while (*link != &node) link = &(*link)->nextByPath;
    *link = node.nextByPath;
    node.nextByPath = nullptr;
    --count;
}

CInodes::SPathKey CInodes::keyOf(std::string_view path) noexcept {
    return {path, std::hash<std::string_view>()(path)};
}

CInodes::SShard& CInodes::shardOf(fuse_ino_t ino) const noexcept {
    return shards[ino % SHARDS];
}

CInodes::SShard& CInodes::shardOf(const SPathKey& key) const noexcept {
    // The root's id is fixed, so its path goes where that id points.
    if (key.path.size() == 1 && key.path[0] == '/') return shardOf(FUSE_ROOT_ID);
    return shards[key.hash % SHARDS];
}

// The caller holds the shard's lock. The node stays in nodes, so references to it remain valid
// afterwards; only the path stops leading to it.
void CInodes::detachNode(SShard& shard, SNode& node) noexcept {
    node.attached = false;
    shard.byPath.erase(node);
    try {
        shard.detached.emplace(SPathKey{node.path, node.pathHash}, node.ino);
    } catch (...) {
        // Out of memory: the node's descriptors miss the path's later
        // changes, as with no mount at all.
    }
}

// Each successful call adds one lookup that forget must later take back. On failure path is handed
// back to the caller and no new node remains, though an old node already detached stays so.
fuse_ino_t CInodes::lookedUp(std::string&& path, bool directory, bool announced,
                             SItemRef item, std::shared_ptr<IFuseFsItem> held) {
    const SPathKey key = keyOf(path);
    SShard& shard = shardOf(key);
    locks::CLockGuard lock(shard.mutex);
    if (SNode* known = shard.byPath.find(key)) {
        // The kernel keeps one type and one size per node: a name that
        // turned from a file into a directory (or back), or names another
        // object, before the change's notice came, gets a node of its own.
        if (known->directory == directory && sameObject(known->item.item, item.item)) {
            ++known->lookups;
            known->announced = announced;
            // Only a mark other than 0 is copied, so a lookup that brings none does not wipe the
            // one already stored.
            if (const std::uint64_t mark = item.verified.load(std::memory_order_relaxed))
                known->item.verified.store(mark, std::memory_order_relaxed);
            return known->ino;
        }
        detachNode(shard, *known);
    }
    // The remainder encodes the shard, so shardOf(ino) finds it again: with 16 shards, index 5 in
    // shard 3 gives 83, and 83 % 16 is 3. Index 0 must not be used, as shard 0 would then hand out
    // 0, which find returns for no node.
    const fuse_ino_t ino = shard.nextIndex * SHARDS + (&shard - shards.data());
    SNode& node = shard.nodes[ino];
    node.path = std::move(path);
    try {
        node.ino = ino;
        node.pathHash = key.hash;
        node.lookups = 1;
        node.directory = directory;
        node.announced = announced;
        node.item = std::move(item);
        node.held = std::move(held);
        shard.byPath.insert(node);
    } catch (...) {
        // Taken back before the erase destroys the node that holds the string.
        path = std::move(node.path);
        shard.nodes.erase(ino);
        throw;
    }
    // Advanced only after success and never turned back, so a forgotten node's number is not given
    // to another one.
    ++shard.nextIndex;
    return ino;
}

// True only when this call erased the node; the root is never erased.
bool CInodes::forget(fuse_ino_t ino, std::uint64_t count) noexcept {
    if (ino == FUSE_ROOT_ID) return false;
    // A computed child may die with its node: after the table's lock.
    std::shared_ptr<IFuseFsItem> held;
    SShard& shard = shardOf(ino);
    locks::CLockGuard lock(shard.mutex);
    const auto found = shard.nodes.find(ino);
    if (found == shard.nodes.end()) return false;
    SNode& node = found->second;
    // Clamped so that a count above the remaining lookups ends at 0 instead of wrapping around.
    node.lookups = count >= node.lookups ? 0 : node.lookups - count;
    if (node.lookups != 0) return false;
    if (node.attached) {
        shard.byPath.erase(node);
    } else {
        // Several detached nodes can share one path, so the entry is picked by number. It may be
        // absent if detachNode ran out of memory.
        auto [first, last] = shard.detached.equal_range(SPathKey{node.path, node.pathHash});
        for (; first != last; ++first) {
            if (first->second == ino) {
                shard.detached.erase(first);
                break;
            }
        }
    }
    held = std::move(node.held);
    shard.nodes.erase(found);
    return true;
}

bool CInodes::pathOf(fuse_ino_t ino, std::string& path) const {
    SShard& shard = shardOf(ino);
    locks::CLockGuard lock(shard.mutex);
    const auto node = shard.nodes.find(ino);
    if (node == shard.nodes.end()) return false;
    path = node->second.path;
    return true;
}

// Copies everything under one lock, so the values belong to the same node. A detached node answers
// too, with its old path; attached() tells the difference.
bool CInodes::nodeOf(fuse_ino_t ino, std::string& path, SItemRef& item, bool& directory) const {
    SShard& shard = shardOf(ino);
    locks::CLockGuard lock(shard.mutex);
    const auto node = shard.nodes.find(ino);
    if (node == shard.nodes.end()) return false;
    path = node->second.path;
    item = node->second.item;
    directory = node->second.directory;
    return true;
}

void CInodes::verified(fuse_ino_t ino, const SItemRef& item) noexcept {
    SShard& shard = shardOf(ino);
    locks::CLockGuard lock(shard.mutex);
    const auto node = shard.nodes.find(ino);
    // The node may have been forgotten, or item may refer to another object than the node's; marks
    // earned by one object must not pass to another.
    if (node == shard.nodes.end() || node->second.item.object != item.object ||
        !sameObject(node->second.item.item, item.item))
        return;
    SItemRef& kept = node->second.item;
    kept.verified.store(item.verified.load(std::memory_order_relaxed), std::memory_order_relaxed);
    kept.folder.store(item.folder.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

bool CInodes::childPathOf(fuse_ino_t ino, const char* name, std::string& path,
                          SItemRef* folder) const {
    const std::size_t length = std::strlen(name);
    SShard& shard = shardOf(ino);
    locks::CLockGuard lock(shard.mutex);
    const auto node = shard.nodes.find(ino);
    if (node == shard.nodes.end()) return false;
    const std::string& dir = node->second.path;
    const bool root = dir.size() == 1;
    path.reserve(dir.size() + 1 + length);
    // The root adds no prefix, giving "/a" rather than "//a". In that case the name is appended to
    // whatever path holds, so path must come in empty.
    if (!root) path = dir;
    path += '/';
    path.append(name, length);
    if (folder != nullptr) *folder = node->second.item;
    return true;
}

bool CInodes::announced(fuse_ino_t ino) const {
    SShard& shard = shardOf(ino);
    locks::CLockGuard lock(shard.mutex);
    const auto node = shard.nodes.find(ino);
    return node != shard.nodes.end() && node->second.announced && node->second.attached;
}

bool CInodes::attached(fuse_ino_t ino) const {
    SShard& shard = shardOf(ino);
    locks::CLockGuard lock(shard.mutex);
    const auto node = shard.nodes.find(ino);
    return node != shard.nodes.end() && node->second.attached;
}

// Sees attached nodes only and returns 0 when there is none.
fuse_ino_t CInodes::find(const std::string& path) const {
    const SPathKey key = keyOf(path);
    SShard& shard = shardOf(key);
    locks::CLockGuard lock(shard.mutex);
    const SNode* const known = shard.byPath.find(key);
    return known == nullptr ? 0 : known->ino;
}

bool CInodes::isDirectory(const std::string& path) const {
    const SPathKey key = keyOf(path);
    SShard& shard = shardOf(key);
    locks::CLockGuard lock(shard.mutex);
    const SNode* const known = shard.byPath.find(key);
    return known != nullptr && known->directory;
}

fuse_ino_t CInodes::detach(const std::string& path) noexcept {
    const SPathKey key = keyOf(path);
    SShard& shard = shardOf(key);
    locks::CLockGuard lock(shard.mutex);
    SNode* const known = shard.byPath.find(key);
    // The root is never detached: its number is fixed and must always resolve.
    if (known == nullptr || known->ino == FUSE_ROOT_ID) return 0;
    detachNode(shard, *known);
    return known->ino;
}

// Detaches the nodes under path but not path's own. It must run before detach(path), because
// isDirectory sees only attached nodes and would otherwise end the call with nothing done.
std::vector<fuse_ino_t> CInodes::detachBelow(const std::string& path) {
    std::vector<fuse_ino_t> below;
    if (!isDirectory(path)) return below;
    // A folder the kernel holds: rare enough for a walk of the table.
    const std::string prefix = path == "/" ? path : path + "/";
    std::vector<SNode*> found;
    for (SShard& shard : shards) {
        // Shards are locked one after another, so a node added meanwhile to a shard already walked
        // is missed.
        locks::CLockGuard lock(shard.mutex);
        found.clear();
        shard.byPath.forEach([&](SNode& node) {
            const std::string_view at = node.path;
            if (at.size() > prefix.size() && at.compare(0, prefix.size(), prefix) == 0)
                found.push_back(&node);
        });
        // Detached after the walk, since detachNode unlinks nodes from the very chains that
        // forEach follows.
        for (SNode* node : found) {
            below.push_back(node->ino);
            detachNode(shard, *node);
        }
    }
    return below;
}

std::vector<fuse_ino_t> CInodes::detachedFrom(const std::string& path) const {
    std::vector<fuse_ino_t> found;
    const SPathKey key = keyOf(path);
    SShard& shard = shardOf(key);
    locks::CLockGuard lock(shard.mutex);
    auto [first, last] = shard.detached.equal_range(key);
    for (; first != last; ++first) found.push_back(first->second);
    return found;
}

void CInodes::markKept(fuse_ino_t ino) noexcept {
    SShard& shard = shardOf(ino);
    locks::CLockGuard lock(shard.mutex);
    const auto node = shard.nodes.find(ino);
    if (node != shard.nodes.end()) node->second.kept = true;
}

// Walks nodes rather than the path index, so detached nodes are included. A number may already be
// forgotten when the caller uses it.
std::vector<fuse_ino_t> CInodes::keptNodes() const {
    std::vector<fuse_ino_t> kept;
    for (SShard& shard : shards) {
        locks::CLockGuard lock(shard.mutex);
        for (const auto& [ino, node] : shard.nodes) {
            if (node.kept) kept.push_back(ino);
        }
    }
    return kept;
}

}  // namespace fuselib::mount
