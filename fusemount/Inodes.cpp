#include "fusemount/Inodes.h"

#include <cstring>

namespace fuselib::mount {

CInodes::CInodes() {
    SNode root;
    root.path = "/";
    root.directory = true;
    root.announced = true;
    nodes.emplace(FUSE_ROOT_ID, std::move(root));
    byPath.emplace("/", FUSE_ROOT_ID);
}

namespace {
bool sameObject(const std::shared_ptr<const SItemRef>& a, const item_handle_t& b) noexcept {
    const item_handle_t none;
    const item_handle_t& handle = a ? a->item : none;
    return !handle.owner_before(b) && !b.owner_before(handle);
}
}  // namespace

fuse_ino_t CInodes::lookedUp(const std::string& path, bool directory, bool announced,
                             const item_handle_t& item) {
    locks::CLockGuard lock(mutex);
    auto known = byPath.find(path);
    if (known != byPath.end()) {
        SNode& node = nodes.at(known->second);
        // The kernel keeps one type and one size per node: a name that
        // turned from a file into a directory (or back), or names another
        // object, before the change's notice came, gets a node of its own.
        if (node.directory == directory && sameObject(node.item, item)) {
            ++node.lookups;
            node.announced = announced;
            return known->second;
        }
        node.attached = false;
        byPath.erase(known);
    }
    // An object that went since its lookup keeps its record: requests on
    // the node fail for it rather than follow the path.
    const item_handle_t none;
    std::shared_ptr<const SItemRef> ref;
    if (item.owner_before(none) || none.owner_before(item))
        ref = std::make_shared<const SItemRef>(item);
    const fuse_ino_t ino = next++;
    SNode node;
    node.path = path;
    node.lookups = 1;
    node.directory = directory;
    node.announced = announced;
    node.item = std::move(ref);
    nodes.emplace(ino, std::move(node));
    byPath.emplace(path, ino);
    return ino;
}

bool CInodes::forget(fuse_ino_t ino, std::uint64_t count) noexcept {
    locks::CLockGuard lock(mutex);
    const auto node = nodes.find(ino);
    if (node == nodes.end() || ino == FUSE_ROOT_ID) return false;
    SNode& n = node->second;
    n.lookups = count >= n.lookups ? 0 : n.lookups - count;
    if (n.lookups != 0) return false;
    if (n.attached) byPath.erase(n.path);
    nodes.erase(node);
    return true;
}

bool CInodes::pathOf(fuse_ino_t ino, std::string& path) const {
    locks::CLockGuard lock(mutex);
    const auto node = nodes.find(ino);
    if (node == nodes.end()) return false;
    path = node->second.path;
    return true;
}

bool CInodes::nodeOf(fuse_ino_t ino, std::string& path, std::shared_ptr<const SItemRef>& item,
                     bool& directory) const {
    locks::CLockGuard lock(mutex);
    const auto node = nodes.find(ino);
    if (node == nodes.end()) return false;
    path = node->second.path;
    item = node->second.item;
    directory = node->second.directory;
    return true;
}

bool CInodes::childPathOf(fuse_ino_t ino, const char* name, std::string& path) const {
    const std::size_t length = std::strlen(name);
    locks::CLockGuard lock(mutex);
    const auto node = nodes.find(ino);
    if (node == nodes.end()) return false;
    const std::string& dir = node->second.path;
    const bool root = dir.size() == 1;
    path.reserve(dir.size() + 1 + length);
    if (!root) path = dir;
    path += '/';
    path.append(name, length);
    return true;
}

bool CInodes::announced(fuse_ino_t ino) const {
    locks::CLockGuard lock(mutex);
    const auto node = nodes.find(ino);
    return node != nodes.end() && node->second.announced && node->second.attached;
}

bool CInodes::attached(fuse_ino_t ino) const {
    locks::CLockGuard lock(mutex);
    const auto node = nodes.find(ino);
    return node != nodes.end() && node->second.attached;
}

fuse_ino_t CInodes::find(const std::string& path) const {
    locks::CLockGuard lock(mutex);
    const auto known = byPath.find(path);
    return known == byPath.end() ? 0 : known->second;
}

bool CInodes::isDirectory(const std::string& path) const {
    locks::CLockGuard lock(mutex);
    const auto known = byPath.find(path);
    return known != byPath.end() && nodes.at(known->second).directory;
}

fuse_ino_t CInodes::detach(const std::string& path) noexcept {
    locks::CLockGuard lock(mutex);
    const auto known = byPath.find(path);
    if (known == byPath.end() || known->second == FUSE_ROOT_ID) return 0;
    const fuse_ino_t ino = known->second;
    nodes.at(ino).attached = false;
    byPath.erase(known);
    return ino;
}

std::vector<fuse_ino_t> CInodes::detachBelow(const std::string& path) {
    std::vector<fuse_ino_t> below;
    locks::CLockGuard lock(mutex);
    const auto known = byPath.find(path);
    if (known == byPath.end() || !nodes.at(known->second).directory) return below;
    // A folder the kernel holds: rare enough for a walk of the table.
    const std::string prefix = path == "/" ? path : path + "/";
    for (auto it = byPath.begin(); it != byPath.end();) {
        if (it->first.size() > prefix.size() && it->first.compare(0, prefix.size(), prefix) == 0) {
            nodes.at(it->second).attached = false;
            below.push_back(it->second);
            it = byPath.erase(it);
        } else {
            ++it;
        }
    }
    return below;
}

void CInodes::markKept(fuse_ino_t ino) noexcept {
    locks::CLockGuard lock(mutex);
    const auto node = nodes.find(ino);
    if (node != nodes.end()) node->second.kept = true;
}

std::vector<fuse_ino_t> CInodes::keptNodes() const {
    locks::CLockGuard lock(mutex);
    std::vector<fuse_ino_t> kept;
    for (const auto& [ino, node] : nodes) {
        if (node.kept) kept.push_back(ino);
    }
    return kept;
}

}  // namespace fuselib::mount
