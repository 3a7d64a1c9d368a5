#include "fusemount/OpenFiles.h"

#include <poll.h>


namespace fuselib::mount {

namespace {
// Every file can be read and written at once, as on a disk (the kernel's
// mask for files without poll, and what sysfs adds to its own): a reader
// that waits for readable never hangs.
constexpr unsigned READY_EVENTS = POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;
// A change since the last read from offset 0, as sysfs says it.
constexpr unsigned CHANGED_EVENTS = POLLPRI | POLLERR;
}  // namespace

SOpenFile& openFileOf(const fuse_file_info* fi) {
    return *reinterpret_cast<SOpenFile*>(static_cast<std::uintptr_t>(fi->fh));
}

COpenFiles::~COpenFiles() {
    clear();
}

SOpenFile* COpenFiles::add(std::unique_ptr<SOpenFile> file) {
    SShard& shard = shardOf(file->ino);
    locks::CLockGuard lock(shard.mutex);
    SNode& node = shard.nodes[file->ino];
    SOpenFile* const added = file.release();
    added->nextOfNode = node.first;
    if (node.first != nullptr) node.first->previousOfNode = added;
    node.first = added;
    added->listed = true;
    return added;
}

std::unique_ptr<SOpenFile> COpenFiles::remove(SOpenFile* file) noexcept {
    SShard& shard = shardOf(file->ino);
    locks::CLockGuard lock(shard.mutex);
    if (!file->listed) return nullptr;
    const auto node = shard.nodes.find(file->ino);
    if (node == shard.nodes.end()) return nullptr;
    std::unique_ptr<SOpenFile> removed(file);
    if (file->previousOfNode != nullptr) file->previousOfNode->nextOfNode = file->nextOfNode;
    else node->second.first = file->nextOfNode;
    if (file->nextOfNode != nullptr) file->nextOfNode->previousOfNode = file->previousOfNode;
    file->previousOfNode = file->nextOfNode = nullptr;
    file->listed = false;
    // Nothing left to keep: the node's record goes with its last open.
    if (node->second.first == nullptr && node->second.size < 0) shard.nodes.erase(node);
    if (removed->poll) {
        fuse_pollhandle_destroy(removed->poll);
        removed->poll = nullptr;
    }
    return removed;
}

void COpenFiles::readFromStart(SOpenFile& file) noexcept {
    SShard& shard = shardOf(file.ino);
    locks::CLockGuard lock(shard.mutex);
    file.changed = false;
}

unsigned COpenFiles::poll(SOpenFile& file, fuse_pollhandle* ph) noexcept {
    SShard& shard = shardOf(file.ino);
    locks::CLockGuard lock(shard.mutex);
    // Reported once: a read from offset 0 that the kernel serves from its
    // pages never reaches the mount, so a mark kept until such a read would
    // make every later poll return at once.
    const bool changed = file.changed;
    file.changed = false;
    // The kernel keeps no events: it hands the poller what this reply shares
    // with what it asked for, and sleeps when that is nothing (POLLPRI alone
    // before a change, or an edge-triggered epoll after its first report).
    // So the handle of every poll is kept, ready or not, and woken at each
    // change, as sysfs wakes its pollers at every notify.
    if (ph) {
        if (file.poll) fuse_pollhandle_destroy(file.poll);
        file.poll = ph;
    }
    return READY_EVENTS | (changed ? CHANGED_EVENTS : 0);
}

void COpenFiles::changed(fuse_ino_t ino) noexcept {
    SShard& shard = shardOf(ino);
    locks::CLockGuard lock(shard.mutex);
    const auto node = shard.nodes.find(ino);
    if (node == shard.nodes.end()) return;
    for (SOpenFile* file = node->second.first; file != nullptr; file = file->nextOfNode) {
        file->changed = true;
        if (!file->poll) continue;
        fuse_lowlevel_notify_poll(file->poll);
        fuse_pollhandle_destroy(file->poll);
        file->poll = nullptr;
    }
}

bool COpenFiles::isOpen(fuse_ino_t ino) noexcept {
    SShard& shard = shardOf(ino);
    locks::CLockGuard lock(shard.mutex);
    const auto node = shard.nodes.find(ino);
    return node != shard.nodes.end() && node->second.first != nullptr;
}

bool COpenFiles::sameAsLastOpen(fuse_ino_t ino, const struct stat& st) noexcept {
    SShard& shard = shardOf(ino);
    locks::CLockGuard lock(shard.mutex);
    SNode& node = shard.nodes[ino];
    const bool same = node.size == st.st_size && node.modified.tv_sec == st.st_mtim.tv_sec &&
                      node.modified.tv_nsec == st.st_mtim.tv_nsec;
    node.size = st.st_size;
    node.modified = st.st_mtim;
    return same;
}

void COpenFiles::forget(fuse_ino_t ino) noexcept {
    SShard& shard = shardOf(ino);
    locks::CLockGuard lock(shard.mutex);
    const auto node = shard.nodes.find(ino);
    if (node != shard.nodes.end() && node->second.first == nullptr) shard.nodes.erase(node);
}

void COpenFiles::clear() noexcept {
    for (SShard& shard : shards) {
        locks::CLockGuard lock(shard.mutex);
        for (auto& node : shard.nodes) {
            // Owned by the node; no release comes for them anymore.
            for (SOpenFile* file = node.second.first; file != nullptr;) {
                const std::unique_ptr<SOpenFile> gone(file);
                file = gone->nextOfNode;
                if (gone->poll) fuse_pollhandle_destroy(gone->poll);
            }
        }
        shard.nodes.clear();
    }
}

}  // namespace fuselib::mount
