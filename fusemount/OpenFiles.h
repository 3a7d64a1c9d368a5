// The open files of a mount: one record per open file description, found
// through fi->fh, with the mark of a change that poll reports, by node.
#pragma once

#include "baselib/Mutex.h"
#include "baselib/ThreadAnnotations.h"
#include "fuselib/FuseFsHandles.h"
#include "fuselib/OpenFile.h"
#include "fusemount/export.h"

#include <fuse_lowlevel.h>

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace fuselib::mount {

// One open file description; fi->fh points to it.
struct SOpenFile {
    fuse_ino_t ino = 0;
    std::string path;
    // Through the tree's handles: the object opened, and the open file it
    // made for this open, if any. Without handles, every call follows path.
    bool bound = false;
    SItemRef item;
    std::unique_ptr<IFuseFsOpenFile> file;
    // Read through the kernel's pages, which take a short read for the end.
    bool sized = false;
    // A change reached this open since its last read from offset 0 and no
    // poll has reported it yet.
    bool changed = false;
    // The kernel's handle of the latest poll that may wait, woken at the
    // next change.
    fuse_pollhandle* poll = nullptr;
    // What the open file was last counted to hold (COpenMemory).
    std::atomic<std::size_t> held{0};
    // Requests on one open file run one at a time (two threads may share a
    // descriptor), so that what it holds is read between its calls.
    std::mutex calls;
    // The node's other open files, under COpenFiles' shard lock.
    SOpenFile* previousOfNode = nullptr;
    SOpenFile* nextOfNode = nullptr;
    bool listed = false;
};

// The open files by node, with the poll handles to wake at the next change
// and what auto_cache compares.
class FUSEMOUNT_EXPORT COpenFiles {
public:
    COpenFiles() = default;
    ~COpenFiles();
    COpenFiles(const COpenFiles&) = delete;
    COpenFiles& operator=(const COpenFiles&) = delete;

    SOpenFile* add(std::unique_ptr<SOpenFile> file);
    // The caller destroys it, outside every lock.
    std::unique_ptr<SOpenFile> remove(SOpenFile* file) noexcept;
    void readFromStart(SOpenFile& file) noexcept;
    // The poll events of file now: always ready, as a file on a disk or in
    // sysfs, and POLLPRI | POLLERR once per change since the open's last
    // read from offset 0. Keeps ph to wake it at the next change.
    unsigned poll(SOpenFile& file, fuse_pollhandle* ph) noexcept;
    // A change of ino was announced and the kernel told: marks its open
    // files and wakes their pollers.
    void changed(fuse_ino_t ino) noexcept;
    // Whether ino has open files.
    bool isOpen(fuse_ino_t ino) noexcept;
    // auto_cache: true when size and modification time are those of the
    // last open of ino; remembers them.
    bool sameAsLastOpen(fuse_ino_t ino, const struct stat& st) noexcept;
    void forget(fuse_ino_t ino) noexcept;
    // At the end of the mount: the kernel sends no more releases.
    void clear() noexcept;

private:
    // Kept while the node has open files, or what auto_cache compares. It
    // owns its open files, chained through them so that an open allocates
    // nothing more than its own record.
    struct SNode {
        off_t size = -1;
        struct timespec modified {};
        SOpenFile* first = nullptr;
    };
    // In shards by node, each with its lock, which guards its open files'
    // changed and poll too: opens, releases and reads from offset 0 of
    // different nodes do not wait for one another.
    struct alignas(64) SShard {
        locks::CMutex mutex;
        std::unordered_map<fuse_ino_t, SNode> nodes FUSELIB_GUARDED_BY(mutex);
    };
    static constexpr std::size_t SHARDS = 16;
    SShard& shardOf(fuse_ino_t ino) noexcept { return shards[ino % SHARDS]; }

    std::array<SShard, SHARDS> shards;
};

SOpenFile& openFileOf(const fuse_file_info* fi);

}  // namespace fuselib::mount
