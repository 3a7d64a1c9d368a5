#include "fusemount/OpenFiles.h"

#include <poll.h>

#include <algorithm>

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

SOpenFile* COpenFiles::add(std::unique_ptr<SOpenFile> file) {
    locks::CLockGuard lock(mutex);
    SNode& node = nodes[file->ino];
    // So that nothing throws once the path counts the open.
    node.files.reserve(node.files.size() + 1);
    // A node of 0: an open without the kernel (direct::open), told nothing.
    if (file->ino != 0) ++byPath[file->path][file->ino];
    node.files.push_back(std::move(file));
    return node.files.back().get();
}

std::unique_ptr<SOpenFile> COpenFiles::remove(SOpenFile* file) noexcept {
    locks::CLockGuard lock(mutex);
    const auto node = nodes.find(file->ino);
    if (node == nodes.end()) return nullptr;
    auto& files = node->second.files;
    const auto one =
        std::find_if(files.begin(), files.end(),
                     [&](const std::unique_ptr<SOpenFile>& f) { return f.get() == file; });
    if (one == files.end()) return nullptr;
    std::unique_ptr<SOpenFile> removed = std::move(*one);
    files.erase(one);
    const auto path = byPath.find(removed->path);
    if (path != byPath.end()) {
        const auto count = path->second.find(removed->ino);
        if (count != path->second.end() && --count->second == 0) {
            path->second.erase(count);
            if (path->second.empty()) byPath.erase(path);
        }
    }
    if (removed->poll) {
        fuse_pollhandle_destroy(removed->poll);
        removed->poll = nullptr;
    }
    return removed;
}

void COpenFiles::readFromStart(SOpenFile& file) noexcept {
    locks::CLockGuard lock(mutex);
    file.changed = false;
}

unsigned COpenFiles::poll(SOpenFile& file, fuse_pollhandle* ph) noexcept {
    locks::CLockGuard lock(mutex);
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
    locks::CLockGuard lock(mutex);
    const auto node = nodes.find(ino);
    if (node == nodes.end()) return;
    for (const std::unique_ptr<SOpenFile>& file : node->second.files) {
        file->changed = true;
        if (!file->poll) continue;
        fuse_lowlevel_notify_poll(file->poll);
        fuse_pollhandle_destroy(file->poll);
        file->poll = nullptr;
    }
}

std::vector<fuse_ino_t> COpenFiles::nodesOf(const std::string& path) {
    locks::CLockGuard lock(mutex);
    std::vector<fuse_ino_t> found;
    const auto files = byPath.find(path);
    if (files == byPath.end()) return found;
    found.reserve(files->second.size());
    for (const auto& node : files->second) found.push_back(node.first);
    return found;
}

bool COpenFiles::sameAsLastOpen(fuse_ino_t ino, const struct stat& st) noexcept {
    locks::CLockGuard lock(mutex);
    SNode& node = nodes[ino];
    const bool same = node.size == st.st_size && node.modified.tv_sec == st.st_mtim.tv_sec &&
                      node.modified.tv_nsec == st.st_mtim.tv_nsec;
    node.size = st.st_size;
    node.modified = st.st_mtim;
    return same;
}

void COpenFiles::forget(fuse_ino_t ino) noexcept {
    locks::CLockGuard lock(mutex);
    const auto node = nodes.find(ino);
    if (node != nodes.end() && node->second.files.empty()) nodes.erase(node);
}

void COpenFiles::clear() noexcept {
    locks::CLockGuard lock(mutex);
    for (auto& node : nodes) {
        for (const std::unique_ptr<SOpenFile>& file : node.second.files) {
            if (file->poll) fuse_pollhandle_destroy(file->poll);
            file->poll = nullptr;
        }
    }
    nodes.clear();
    byPath.clear();
}

}  // namespace fuselib::mount
