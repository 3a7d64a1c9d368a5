#include "fusemount/Operations.h"

#include "baselib/exc.h"
#include "fuselib/FuseExc.h"
#include "fusemount/Access.h"
#include "fusemount/Request.h"

#include <fcntl.h>
#include <linux/limits.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace fuselib::mount {

namespace {

constexpr std::size_t NAME_MAX_BYTES = 255;
// What a listing shows as inode number: the numbers are the mount's, and a
// listing hands out no nodes.
constexpr ino_t UNKNOWN_INO = 0xffffffff;

SCaller callerOf(fuse_req_t req) {
    const fuse_ctx* request = fuse_req_ctx(req);
    return SCaller{request->pid, request->uid, request->gid};
}

std::string pathOf(SServeContext& ctx, fuse_ino_t ino) {
    std::string path;
    if (!ctx.inodes.pathOf(ino, path)) throw CFuseExc(ESTALE);
    return path;
}

SFuseAttributes entryAttributes(SServeContext& ctx, const std::string& path, bool& announced,
                                item_handle_t* item = nullptr,
                                std::shared_ptr<IFuseFsItem>* keep = nullptr) {
    announced = false;
    if (!ctx.handles) return ctx.fs->getAttributes(path);
    SFuseAttributes record;
    std::shared_ptr<IFuseFsItem> held;
    item_handle_t found = ctx.handles->resolveEntry(path, record, announced, held);
    if (item) *item = std::move(found);
    if (keep) *keep = std::move(held);
    return record;
}

// What a request on a node acts on: the node's path, and with handles the
// object its lookup found.
struct SNodeTarget {
    fuse_ino_t ino = 0;
    std::string path;
    SItemRef item;
    bool directory = false;
    // The tree's mark on item as the node held it.
    std::uint64_t mark = 0;
};

SNodeTarget targetOf(SServeContext& ctx, fuse_ino_t ino) {
    SNodeTarget target;
    target.ino = ino;
    if (!ctx.inodes.nodeOf(ino, target.path, target.item, target.directory)) throw CFuseExc(ESTALE);
    target.mark = target.item.verified.load(std::memory_order_relaxed);
    return target;
}

bool isEmpty(const item_handle_t& item) noexcept {
    return !item.owner_before(item_handle_t()) && !item_handle_t().owner_before(item);
}

// A check the tree made by walking the path stays made for the node's next
// requests.
void keepMark(SServeContext& ctx, const SNodeTarget& target, const SItemRef& item) noexcept {
    if (target.ino != 0 && item.verified.load(std::memory_order_relaxed) != target.mark)
        ctx.inodes.verified(target.ino, item);
}

// Whether the kernel may keep what it is handed about ino for long: not
// while a notice about ino waits in the kernel (a client holds the folder,
// or keeps it busy) or was refused, since the next change of ino could not
// reach the kernel either. Then the short timeouts bound what it keeps.
bool keepable(const SServeContext& ctx, fuse_ino_t ino) noexcept {
    return !ctx.notifier || !ctx.notifier->stuck(ino);
}

// The object a node was looked up for is no longer registered under its
// path: ESTALE, on which the kernel looks the name up again and retries the
// open or stat once with the new node, so that no request ever mixes one
// object's size or access rights with another's content.
template <typename Call>
auto onNodeObject(Call&& call) {
    try {
        return call();
    } catch (CFuseExc& e) {
        if (e.GetErrorCode() == ENODEV) throw CFuseExc(ESTALE);
        throw;
    }
}

// The attributes of the node's object; ESTALE once that is gone, or a
// directory where the node was a file (or back). A path walk that meets it
// (a stat, the access check of an open) looks the name up again and retries
// once; a descriptor's fstat reports it.
SFuseAttributes nodeAttributes(SServeContext& ctx, const SNodeTarget& target, bool& announced) {
    announced = false;
    if (!ctx.handles) return ctx.fs->getAttributes(target.path);
    if (!target.directory) {
        // The same object as at the lookup, so as announced as the node says.
        announced = true;
        return onNodeObject(
            [&] { return ctx.handles->getRefAttributes(target.item, target.path); });
    }
    int error = ESTALE;
    try {
        SFuseAttributes record = entryAttributes(ctx, target.path, announced);
        if (S_ISDIR(toStat(record, ctx.defaults).st_mode)) return record;
    } catch (CFuseExc& e) {
        if (e.GetErrorCode() != ENOENT) throw;
        error = ENOENT;
    }
    // A removed folder may still be a client's working directory: every walk
    // from there, `cd ..` too, first checks that it may be searched. It
    // answers as the tree's directories do, as a removed one on disk would.
    if (target.ino == 0 || ctx.inodes.attached(target.ino)) throw CFuseExc(error);
    announced = false;
    bool rootAnnounced = false;
    return entryAttributes(ctx, "/", rootAnnounced);
}

// What read and write return must be a count within the request or an errno.
int checkedCount(int result, std::size_t size) {
    if (result < 0 && result > -1000) return result;
    if (result < 0 || static_cast<std::size_t>(result) > size) {
        throw exc::CRuntimeExc("The item returned %1 for a request of %2 bytes.",
                               std::to_string(result), std::to_string(size));
    }
    return result;
}

// The answer of getxattr and listxattr: the length when asked with size 0,
// ERANGE when the caller's buffer is too small.
int replyXattr(fuse_req_t req, const char* data, std::size_t length, std::size_t size) {
    if (length > XATTR_SIZE_MAX) return -E2BIG;
    if (size == 0) {
        fuse_reply_xattr(req, length);
        return 0;
    }
    if (size < length) return -ERANGE;
    fuse_reply_buf(req, data, length);
    return 0;
}

// A buffer per serving thread for reads, grown to the largest request.
char* readBuffer(std::size_t size) {
    thread_local std::vector<char> buffer;
    if (buffer.size() < size) buffer.resize(size);
    return buffer.data();
}

// Resolve, check, then open: the object's own open (a buffer's O_TRUNC
// empties it) runs only after the caller's access was checked against that
// object's record, and only while it is still the one registered there.
// With handles, the descriptor stays on the object opened: its requests fail
// with ENODEV once another one is registered under the path. The creator of
// an item opens it unchecked (checkAccess false), as creat(2) hands out a
// descriptor whatever mode the new file has.
std::unique_ptr<SOpenFile> openNode(SServeContext& ctx, fuse_ino_t ino, const SNodeTarget& target,
                                    fuse_file_info& fi, const SCaller& who,
                                    bool checkAccess = true) {
    auto file = std::make_unique<SOpenFile>();
    file->ino = ino;
    file->path = target.path;
    SFuseAttributes record;
    if (ctx.handles) {
        file->bound = true;
        file->item = target.item;
        record =
            onNodeObject([&] { return ctx.handles->getRefAttributes(file->item, target.path); });
        if (checkAccess) checkOpenAccess(toStat(record, ctx.defaults), fi.flags, who);
        ctx.memory.checkRoom();
        onNodeObject([&] { ctx.handles->openRef(file->item, target.path, fi.flags, file->file); });
        keepMark(ctx, target, file->item);
        if (file->file) ctx.memory.update(file->held, file->file->heldBytes());
    } else {
        // Before openFile, so that a failure here leaves no open to release.
        record = ctx.fs->getAttributes(target.path);
        checkOpenAccess(toStat(record, ctx.defaults), fi.flags, who);
        ctx.fs->openFile(target.path, fi.flags);
    }
    const bool announced = ctx.handles && ctx.inodes.announced(ino);
    // Without a size, reads must go on until the item ends them. An open
    // file of the item's own keeps one version per pass of reads; read
    // through the pages, the kernel would clip or pad that version to the
    // size it holds, which may be another version's. Opens for writing of
    // an announced item keep the pages, so that a shared mapping of a buffer
    // works; one that is not announced (a value) may change its size behind
    // the kernel's back.
    const bool ownVersions = file->file && ((fi.flags & O_ACCMODE) == O_RDONLY || !announced);
    const bool direct = !hasKnownSize(record) || ownVersions ||
                        (ctx.directIoFromSize && record.value1.value >= *ctx.directIoFromSize);
    fi.direct_io = direct ? 1 : 0;
    file->sized = !direct;
    // The pages of an announced object stay until its change is announced.
    bool keep = (announced && keepable(ctx, ino)) || ctx.keepCache;
    if (!keep && ctx.autoCache)
        keep = ctx.openFiles.sameAsLastOpen(ino, toStat(record, ctx.defaults));
    fi.keep_cache = !direct && keep ? 1 : 0;
    if (!direct && ino != 0) ctx.inodes.markKept(ino);
    // Only an open file of the item's own may refuse what was written at
    // close; every other close needs no request.
    fi.noflush = file->file && (fi.flags & O_ACCMODE) != O_RDONLY ? 0 : 1;
    return file;
}

// The caller destroys file afterwards, outside every lock.
void releaseNode(SServeContext& ctx, SOpenFile* file) {
    if (!file) return;
    ctx.memory.update(file->held, 0);
    // A descriptor on an object only lets go of it: the path-based
    // releaseFile could reach the object registered there now.
    if (!file->bound) ctx.fs->releaseFile(file->path);
}

int ioctlNode(SServeContext& ctx, const SOpenFile& file, unsigned int cmd, unsigned int flags,
              void* data) {
    // The kernel hands over 32 bits; the tree takes them as an int.
    const int command = static_cast<int>(cmd);
    return file.bound
               ? ctx.handles->ioctlItem(file.item.item, file.path, command, nullptr, flags, data)
               : ctx.fs->ioctlFile(file.path, command, nullptr, flags, data);
}

void opInit(void* userdata, fuse_conn_info* conn) {
    SServeContext& ctx = *static_cast<SServeContext*>(userdata);
    // O_TRUNC then comes with the open instead of as a truncate.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    if (ctx.maxRead != 0) conn->max_read = ctx.maxRead;
    try {
        if (ctx.initialized) ctx.initialized();
    } catch (...) {
    }
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    SServeContext& ctx = contextOf(req);
    std::string path;
    serve(req, "lookup", path, [&] {
        SNodeTarget folder;
        folder.ino = parent;
        if (!ctx.inodes.childPathOf(parent, name, path, &folder.item)) throw CFuseExc(ESTALE);
        folder.mark = folder.item.verified.load(std::memory_order_relaxed);
        bool announced = false;
        // A worker's lookups share one record, so that copying an item's
        // record into it reuses the buffers of the one before.
        thread_local SFuseAttributes record;
        SItemRef item;
        std::shared_ptr<IFuseFsItem> held;
        try {
            if (ctx.handles) {
                item = ctx.handles->resolveChild(folder.item, path, record, announced, held);
                keepMark(ctx, folder, folder.item);
            } else {
                record = ctx.fs->getAttributes(path);
            }
        } catch (CFuseExc& e) {
            // A tree that tells of every registration lets the kernel keep
            // the name's absence: the registration's notice drops it. Not
            // in a computed folder that does not announce its children.
            if (e.GetErrorCode() != ENOENT || !ctx.handles) throw;
            keepMark(ctx, folder, folder.item);
            ctx.counters->failed(ENOENT);
            fuse_entry_param none{};
            none.entry_timeout = keepable(ctx, parent) && ctx.inodes.announced(parent)
                                     ? CACHED_SECONDS
                                     : ctx.entryTimeout;
            fuse_reply_entry(req, &none);
            return 0;
        }
        fuse_entry_param entry{};
        entry.attr = toStat(record, ctx.defaults);
        entry.ino = ctx.inodes.lookedUp(std::move(path), S_ISDIR(entry.attr.st_mode), announced,
                                        std::move(item), std::move(held));
        entry.attr.st_ino = entry.ino;
        const bool kept = announced && keepable(ctx, parent) && keepable(ctx, entry.ino);
        entry.attr_timeout = kept ? CACHED_SECONDS : ctx.attrTimeout;
        entry.entry_timeout = kept ? CACHED_SECONDS : ctx.entryTimeout;
        // A lookup the kernel never got is never forgotten.
        if (fuse_reply_entry(req, &entry) != 0) ctx.inodes.forget(entry.ino, 1);
        return 0;
    });
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t count) {
    SServeContext& ctx = contextOf(req);
    if (ctx.inodes.forget(ino, count)) ctx.openFiles.forget(ino);
    fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
    SServeContext& ctx = contextOf(req);
    for (size_t i = 0; i < count; ++i) {
        if (ctx.inodes.forget(forgets[i].ino, forgets[i].nlookup))
            ctx.openFiles.forget(forgets[i].ino);
    }
    fuse_reply_none(req);
}

// A stat through a descriptor (the kernel asks with its handle) shows the
// object it opened.
void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    SServeContext& ctx = contextOf(req);
    std::string path;
    serve(req, "getattr", path, [&] {
        catchUp(ctx);
        const SNodeTarget target = targetOf(ctx, ino);
        path = target.path;
        bool announced = false;
        SFuseAttributes record;
        if (fi && fi->fh && openFileOf(fi).bound) {
            const SOpenFile& file = openFileOf(fi);
            record = ctx.handles->getRefAttributes(file.item, file.path);
        } else {
            record = nodeAttributes(ctx, target, announced);
            keepMark(ctx, target, target.item);
        }
        struct stat st = toStat(record, ctx.defaults);
        st.st_ino = ino;
        // The root's attributes last only the timeout, so that a stat of the
        // mount point soon tells a dead mount (ENOTCONN) from a live one.
        const bool cached = announced && ino != FUSE_ROOT_ID && ctx.inodes.announced(ino) &&
                            keepable(ctx, ino);
        fuse_reply_attr(req, &st, cached ? CACHED_SECONDS : ctx.attrTimeout);
        return 0;
    });
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    SServeContext& ctx = contextOf(req);
    SNodeTarget target;
    serve(req, "open", target.path, [&] {
        catchUp(ctx);
        target = targetOf(ctx, ino);
        SOpenFile* file = ctx.openFiles.add(openNode(ctx, ino, target, *fi, callerOf(req)));
        fi->fh = reinterpret_cast<std::uintptr_t>(file);
        // An open the kernel never got is never released.
        if (fuse_reply_open(req, fi) != 0) {
            try {
                releaseNode(ctx, ctx.openFiles.remove(file).get());
            } catch (...) {
                failureCode("release", target.path);
            }
        }
        return 0;
    });
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    SServeContext& ctx = contextOf(req);
    SOpenFile& file = openFileOf(fi);
    serve(req, "read", file.path, [&] {
        if (offset < 0) return -EINVAL;
        const auto at = static_cast<unsigned long>(offset);
        // A read from offset 0 renews the copy an open file holds.
        if (at == 0 && file.file) ctx.memory.checkRoom();
        std::unique_lock<std::mutex> serial(file.calls, std::defer_lock);
        if (file.file) serial.lock();
        if (at == 0) ctx.openFiles.readFromStart(file);
        char* buf = readBuffer(size);
        auto readAt = [&](std::size_t done) {
            char* into = buf + done;
            const std::size_t wanted = size - done;
            const unsigned long from = at + done;
            return checkedCount(
                file.file    ? ctx.handles->readFromOpenRef(file.item, file.path, *file.file, into,
                                                            wanted, from)
                : file.bound ? ctx.handles->readFromRef(file.item, file.path, into, wanted, from)
                             : ctx.fs->readFromFile(file.path, into, wanted, from),
                wanted);
        };
        int count = readAt(0);
        // Through the pages, a short read of a sized file is its end for the
        // kernel: an item that gives less than asked is asked again, until
        // the request is full or the item says end of file (0).
        for (int more = count; file.sized && more > 0 && static_cast<std::size_t>(count) < size;
             count += more) {
            more = readAt(static_cast<std::size_t>(count));
            if (more < 0) return more;
        }
        if (file.file) ctx.memory.update(file.held, file.file->heldBytes());
        // Before the reply, after which a release may free the open file.
        if (serial.owns_lock()) serial.unlock();
        if (count < 0) return count;
        ctx.counters->read(static_cast<std::size_t>(count));
        fuse_reply_buf(req, buf, static_cast<std::size_t>(count));
        return 0;
    });
}

void opWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t offset,
             fuse_file_info* fi) {
    SServeContext& ctx = contextOf(req);
    SOpenFile& file = openFileOf(fi);
    serve(req, "write", file.path, [&] {
        if (offset < 0) return -EINVAL;
        const auto at = static_cast<unsigned long>(offset);
        // Never refused for the bound: a refusal the open file does not see
        // would let its close store the text without this piece. What an
        // open holds of written text has a bound of its own (EFBIG).
        std::unique_lock<std::mutex> serial(file.calls, std::defer_lock);
        if (file.file) serial.lock();
        const int count = checkedCount(
            file.file
                ? ctx.handles->writeInOpenFile(file.item.item, file.path, *file.file, buf, size, at)
            : file.bound ? ctx.handles->writeInItem(file.item.item, file.path, buf, size, at)
                         : ctx.fs->writeInFile(file.path, buf, size, at),
            size);
        if (file.file) ctx.memory.update(file.held, file.file->heldBytes());
        if (serial.owns_lock()) serial.unlock();
        if (count < 0) return count;
        ctx.counters->written(static_cast<std::size_t>(count));
        fuse_reply_write(req, static_cast<std::size_t>(count));
        return 0;
    });
}

void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    SServeContext& ctx = contextOf(req);
    SOpenFile& file = openFileOf(fi);
    serve(req, "flush", file.path, [&] {
        if (file.file) {
            std::lock_guard<std::mutex> serial(file.calls);
            ctx.handles->flushOpenFile(file.item.item, file.path, *file.file);
            ctx.memory.update(file.held, file.file->heldBytes());
        }
        fuse_reply_err(req, 0);
        return 0;
    });
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    SServeContext& ctx = contextOf(req);
    SOpenFile* file = &openFileOf(fi);
    // Kept until the frame is done, which may log its path: no copy, which
    // could fail outside the frame's guard.
    std::unique_ptr<SOpenFile> released = ctx.openFiles.remove(file);
    serve(
        req, "release", file->path,
        [&] {
            fi->fh = 0;
            releaseNode(ctx, released.get());
            fuse_reply_err(req, 0);
            return 0;
        },
        true);
}

// The first read of an open takes the listing, so that the kernel's reads
// of it in pieces see one version, and an open whose reads the kernel
// serves from what it kept takes none; a read from offset 0 takes it again,
// as rewinddir shows the folder as it is now. A folder removed or replaced
// since the lookup: a client standing in it (a shell after the owner's
// setItems) lists what its path holds now, as its lookups find it; nothing
// once that is gone, as a removed directory on disk.
listing_t streamedListing(SServeContext& ctx, const std::string& path) {
    listing_t listing;
    try {
        listing = makeListing(*ctx.fs, ctx.handles, ctx.reportedNames, path);
    } catch (CFuseExc& e) {
        if (e.GetErrorCode() != ENOENT && e.GetErrorCode() != ENOTDIR) throw;
        return {};
    }
    orderByCookie(listing);
    return listing;
}

COpenDir& openDirOf(fuse_file_info* fi) {
    return *reinterpret_cast<COpenDir*>(static_cast<std::uintptr_t>(fi->fh));
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    SServeContext& ctx = contextOf(req);
    std::string path;
    serve(req, "readdir", path, [&] {
        catchUp(ctx);
        const SNodeTarget target = targetOf(ctx, ino);
        path = target.path;
        COpenDir* dir = ctx.openDirs.add(path);
        fi->fh = reinterpret_cast<std::uintptr_t>(dir);
        // A registered folder's node has no object; a computed one's has.
        dir->computed = target.directory && !isEmpty(target.item.item);
        // The kernel keeps the listing of a tree that tells of every
        // registration: a change in the directory drops it.
        // Not that of a detached folder, which no later notice names, nor
        // one whose notice waits, nor a computed folder that does not
        // announce its children.
        if (ctx.handles && ctx.inodes.attached(ino) && keepable(ctx, ino) &&
            (!dir->computed || ctx.inodes.announced(ino))) {
            fi->cache_readdir = 1;
            fi->keep_cache = 1;
        }
        if (fuse_reply_open(req, fi) != 0) ctx.openDirs.remove(dir);
        return 0;
    });
}

// Serves the entries after offset, which is the cookie of the last entry
// the client got, of this listing or of another version of it.
void opReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    SServeContext& ctx = contextOf(req);
    COpenDir& dir = openDirOf(fi);
    serve(req, "readdir", dir.path, [&] {
        if (dir.computed) {
            if (offset == 0) catchUp(ctx);
            char* buf = readBuffer(size);
            std::size_t used = 0;
            struct stat st {};
            st.st_ino = UNKNOWN_INO;
            listComputed(*ctx.handles, ctx.reportedNames, dir.path, offset, size,
                         [&](const std::string& name, unsigned char type, off_t cookie) {
                             st.st_mode = static_cast<mode_t>(type) << 12;
                             const std::size_t needed = fuse_add_direntry(
                                 req, buf + used, size - used, name.c_str(), &st, cookie);
                             if (needed > size - used) return false;
                             used += needed;
                             return true;
                         });
            fuse_reply_buf(req, buf, used);
            return 0;
        }
        // The kernel may have served this open from what it kept, so
        // "nothing served yet" tells of nothing when it keeps listings.
        if ((offset == 0 || !dir.taken()) &&
            !dir.current(ctx.handles ? &ctx.registrations : nullptr)) {
            catchUp(ctx);
            // Counted before the listing is taken: a change while it is
            // taken makes the next rewind take it again.
            const std::uint64_t takenAt = ctx.registrations.load(std::memory_order_relaxed);
            ctx.openDirs.retake(dir, streamedListing(ctx, dir.path), takenAt);
        }
        const std::shared_ptr<const listing_t> held = dir.listing();
        const listing_t& listing = *held;
        char* buf = readBuffer(size);
        std::size_t used = 0;
        struct stat st {};
        // Listings carry no inode numbers the kernel could use; stat shows
        // the mount's.
        st.st_ino = UNKNOWN_INO;
        for (std::size_t i = firstAfter(listing, offset); i < listing.size(); ++i) {
            st.st_mode = static_cast<mode_t>(listing[i].type) << 12;
            const std::size_t needed = fuse_add_direntry(
                req, buf + used, size - used, listing[i].name.c_str(), &st, listing[i].cookie);
            if (needed > size - used) break;
            used += needed;
        }
        fuse_reply_buf(req, buf, used);
        return 0;
    });
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    contextOf(req).openDirs.remove(&openDirOf(fi));
    fuse_reply_err(req, 0);
}

void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    SServeContext& ctx = contextOf(req);
    std::string path;
    serve(req, "getxattr", path, [&] {
        catchUp(ctx);
        const SNodeTarget target = targetOf(ctx, ino);
        path = target.path;
        bool announced = false;
        const SFuseAttributes record = nodeAttributes(ctx, target, announced);
        for (const lin::SXAttr& attr : record.xattrs) {
            if (attr.name == name)
                return replyXattr(req, attr.value.data(), attr.value.size(), size);
        }
        return -ENODATA;
    });
}

void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
    SServeContext& ctx = contextOf(req);
    std::string path;
    serve(req, "listxattr", path, [&] {
        catchUp(ctx);
        const SNodeTarget target = targetOf(ctx, ino);
        path = target.path;
        bool announced = false;
        const std::string names =
            listedXattrNames(nodeAttributes(ctx, target, announced), callerOf(req));
        return replyXattr(req, names.data(), names.size(), size);
    });
}

void opIoctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void*, fuse_file_info* fi,
             unsigned int flags, const void* in, size_t inSize, size_t outSize) {
    SServeContext& ctx = contextOf(req);
    std::string path;
    serve(req, "ioctl", path, [&] {
        // A 32-bit caller lays its data out differently from what items expect.
        if (flags & FUSE_IOCTL_COMPAT) return -ENOTTY;
        path = pathOf(ctx, ino);
        std::vector<char> data(std::max(inSize, outSize));
        if (inSize != 0) std::memcpy(data.data(), in, inSize);
        void* arg = data.empty() ? nullptr : data.data();
        int result;
        if (flags & FUSE_IOCTL_DIR) {
            // A directory's handle is its listing: by path, which the tree refuses.
            result = ctx.fs->ioctlFile(path, static_cast<int>(cmd), nullptr, flags, arg);
        } else {
            result = ioctlNode(ctx, openFileOf(fi), cmd, flags, arg);
        }
        fuse_reply_ioctl(req, result, arg, outSize);
        return 0;
    });
}

void opPoll(fuse_req_t req, fuse_ino_t, fuse_file_info* fi, fuse_pollhandle* ph) {
    SServeContext& ctx = contextOf(req);
    SOpenFile& file = openFileOf(fi);
    serve(req, "poll", file.path, [&] {
        catchUp(ctx);
        fuse_reply_poll(req, ctx.openFiles.poll(file, ph));
        return 0;
    });
}

void opReadlink(fuse_req_t req, fuse_ino_t ino) {
    SServeContext& ctx = contextOf(req);
    std::string path;
    serve(req, "readlink", path, [&]() -> int {
        catchUp(ctx);
        const SNodeTarget target = targetOf(ctx, ino);
        path = target.path;
        if (!ctx.handles) {
            char buf[1];
            ctx.fs->readLink(path, buf, 0);
            return -ENOENT;
        }
        // The kernel asks only what it was shown as a link; a folder never is.
        if (target.directory) return -EINVAL;
        const std::string linked =
            onNodeObject([&] { return ctx.handles->readItemLink(target.item.item, target.path); });
        if (linked.empty() || linked.find('\0') != std::string::npos) {
            throw exc::CRuntimeExc("The link's target is empty or holds a NUL byte.");
        }
        fuse_reply_readlink(req, linked.c_str());
        return 0;
    });
}

void opStatfs(fuse_req_t req, fuse_ino_t) {
    struct statvfs st {};
    st.f_bsize = 4096;
    st.f_frsize = 4096;
    st.f_namemax = NAME_MAX_BYTES;
    fuse_reply_statfs(req, &st);
}

// Only the owning program makes nodes, links and symbolic links; these are
// refused rather than left to ENOSYS, which tools report as a bug.
void refuse(fuse_req_t req) {
    contextOf(req).counters->failed(EPERM);
    fuse_reply_err(req, EPERM);
}
void opMknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) {
    refuse(req);
}
void opSymlink(fuse_req_t req, const char*, fuse_ino_t, const char*) {
    refuse(req);
}
void opLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) {
    refuse(req);
}

// The folder of node ino, in which the caller makes or removes an entry:
// write and search access on its record, as the kernel checks it.
std::string writableFolder(SServeContext& ctx, fuse_ino_t ino, const SCaller& who) {
    const SNodeTarget target = targetOf(ctx, ino);
    bool announced = false;
    const struct stat st = toStat(nodeAttributes(ctx, target, announced), ctx.defaults);
    if (!S_ISDIR(st.st_mode)) throw CFuseExc(ENOTDIR);
    checkFolderWriteAccess(st, who);
    return target.path;
}

// The entry a client just made, as a lookup hands it out, with its object.
// Other clients' dentries of the name (its absence) go with the tree's
// notice of the registration, posted after this request's reply.
fuse_entry_param madeEntry(SServeContext& ctx, fuse_ino_t parent, const std::string& path,
                           item_handle_t& item) {
    bool announced = false;
    fuse_entry_param entry{};
    entry.attr = toStat(entryAttributes(ctx, path, announced, &item), ctx.defaults);
    entry.ino =
        ctx.inodes.lookedUp(std::string(path), S_ISDIR(entry.attr.st_mode), announced, SItemRef(item));
    entry.attr.st_ino = entry.ino;
    const bool kept = announced && keepable(ctx, parent) && keepable(ctx, entry.ino);
    entry.attr_timeout = kept ? CACHED_SECONDS : ctx.attrTimeout;
    entry.entry_timeout = kept ? CACHED_SECONDS : ctx.entryTimeout;
    return entry;
}

// The entries clients make and remove go to the folder's handler
// (fuselib/DirectoryHandler.h) through the tree; without handles, or a
// folder without a handler, they stay the owner's alone (EPERM).
void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    SServeContext& ctx = contextOf(req);
    std::string path;
    serve(req, "mkdir", path, [&] {
        if (!ctx.handles) return -EPERM;
        if (!ctx.inodes.childPathOf(parent, name, path)) throw CFuseExc(ESTALE);
        catchUp(ctx);
        const std::string folder = writableFolder(ctx, parent, callerOf(req));
        ctx.handles->makeEntry(folder, name, EFuseEntryKind::Directory, mode & 07777);
        item_handle_t item;
        fuse_entry_param entry = madeEntry(ctx, parent, path, item);
        if (fuse_reply_entry(req, &entry) != 0) ctx.inodes.forget(entry.ino, 1);
        return 0;
    });
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
              fuse_file_info* fi) {
    SServeContext& ctx = contextOf(req);
    std::string path;
    serve(req, "create", path, [&] {
        if (!ctx.handles) return -EPERM;
        if (!ctx.inodes.childPathOf(parent, name, path)) throw CFuseExc(ESTALE);
        catchUp(ctx);
        const SCaller who = callerOf(req);
        const std::string folder = writableFolder(ctx, parent, who);
        bool made = true;
        try {
            ctx.handles->makeEntry(folder, name, EFuseEntryKind::File, mode & 07777);
        } catch (CFuseExc& e) {
            // The program registered the name before the kernel heard of it:
            // without O_EXCL the open takes what stands there, as on a disk.
            if (e.GetErrorCode() != EEXIST || (fi->flags & O_EXCL)) throw;
            made = false;
        }
        item_handle_t item;
        fuse_entry_param entry = madeEntry(ctx, parent, path, item);
        SNodeTarget target;
        target.path = path;
        target.item = SItemRef(item);
        target.ino = entry.ino;
        std::unique_ptr<SOpenFile> opened;
        try {
            if (S_ISDIR(entry.attr.st_mode)) throw CFuseExc(EISDIR);
            opened = openNode(ctx, entry.ino, target, *fi, who, !made);
        } catch (...) {
            ctx.inodes.forget(entry.ino, 1);
            throw;
        }
        SOpenFile* file = ctx.openFiles.add(std::move(opened));
        fi->fh = reinterpret_cast<std::uintptr_t>(file);
        if (fuse_reply_create(req, &entry, fi) != 0) {
            ctx.inodes.forget(entry.ino, 1);
            try {
                releaseNode(ctx, ctx.openFiles.remove(file).get());
            } catch (...) {
                failureCode("release", path);
            }
        }
        return 0;
    });
}

// The kernel drops the caller's dentry at the reply; the tree's notice of
// the removal reaches the other nodes and listings after it.
void removeNamed(fuse_req_t req, const char* operation, fuse_ino_t parent, const char* name,
                 EFuseEntryKind kind) {
    SServeContext& ctx = contextOf(req);
    std::string path;
    serve(req, operation, path, [&] {
        if (!ctx.handles) return -EPERM;
        if (!ctx.inodes.childPathOf(parent, name, path)) throw CFuseExc(ESTALE);
        catchUp(ctx);
        ctx.handles->removeEntry(writableFolder(ctx, parent, callerOf(req)), name, kind);
        fuse_reply_err(req, 0);
        return 0;
    });
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
    removeNamed(req, "unlink", parent, name, EFuseEntryKind::File);
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
    removeNamed(req, "rmdir", parent, name, EFuseEntryKind::Directory);
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
              const char* newName, unsigned int flags) {
    SServeContext& ctx = contextOf(req);
    std::string path;
    serve(req, "rename", path, [&] {
        if (!ctx.handles) return -EPERM;
        if (!ctx.inodes.childPathOf(parent, name, path)) throw CFuseExc(ESTALE);
        catchUp(ctx);
        const SCaller who = callerOf(req);
        const std::string from = writableFolder(ctx, parent, who);
        const std::string to = writableFolder(ctx, newParent, who);
        ctx.handles->renameEntry(from, name, to, newName, flags);
        fuse_reply_err(req, 0);
        return 0;
    });
}

// truncate(2), ftruncate(2) and utimensat(2) reach the node's object, or
// through a descriptor the object it opened; modes and owners stay the
// program's, and a request that asks for one of them changes nothing.
// A tree without handles keeps the records it has (EPERM).
void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
    SServeContext& ctx = contextOf(req);
    std::string path;
    serve(req, "setattr", path, [&] {
        if ((toSet & (FUSE_SET_ATTR_MODE | FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0 ||
            !ctx.handles)
            return -EPERM;
        catchUp(ctx);
        const SNodeTarget target = targetOf(ctx, ino);
        path = target.path;
        SFuseAttributeChange change;
        if (toSet & FUSE_SET_ATTR_SIZE) {
            if (attr->st_size < 0) return -EINVAL;
            change.size.set(static_cast<std::uint64_t>(attr->st_size));
        }
        const datetime::CDateTime now = datetime::CDateTime::now();
        if (toSet & FUSE_SET_ATTR_ATIME) {
            change.accessed = (toSet & FUSE_SET_ATTR_ATIME_NOW)
                                  ? now
                                  : datetime::CDateTime::fromTimespec(attr->st_atim);
        }
        if (toSet & FUSE_SET_ATTR_MTIME) {
            change.modified = (toSet & FUSE_SET_ATTR_MTIME_NOW)
                                  ? now
                                  : datetime::CDateTime::fromTimespec(attr->st_mtim);
        }
        const bool times = (toSet & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) != 0;
        const bool timesGiven =
            ((toSet & FUSE_SET_ATTR_ATIME) && !(toSet & FUSE_SET_ATTR_ATIME_NOW)) ||
            ((toSet & FUSE_SET_ATTR_MTIME) && !(toSet & FUSE_SET_ATTR_MTIME_NOW));
        SFuseAttributes record;
        if (target.directory) {
            // The tree's folders have no times of their own to set.
            if (change.size.isSet) return -EISDIR;
            bool announced = false;
            record = nodeAttributes(ctx, target, announced);
        } else if (fi && fi->fh) {
            // The kernel let only a descriptor open for writing through, and
            // its open was checked.
            SOpenFile& file = openFileOf(fi);
            std::unique_lock<std::mutex> serial(file.calls, std::defer_lock);
            if (file.file) serial.lock();
            record = file.file ? ctx.handles->setOpenFileAttributes(file.item.item, file.path,
                                                                    *file.file, change)
                               : ctx.handles->setItemAttributes(file.item.item, file.path, change);
            if (file.file) ctx.memory.update(file.held, file.file->heldBytes());
        } else {
            record = onNodeObject(
                [&] { return ctx.handles->getRefAttributes(target.item, target.path); });
            checkSetattrAccess(toStat(record, ctx.defaults), change.size.isSet, times, timesGiven,
                               callerOf(req));
            record = onNodeObject([&] {
                return ctx.handles->setItemAttributes(target.item.item, target.path, change);
            });
        }
        struct stat st = toStat(record, ctx.defaults);
        st.st_ino = ino;
        const bool cached = !target.directory && ctx.inodes.announced(ino) && keepable(ctx, ino);
        fuse_reply_attr(req, &st, cached ? CACHED_SECONDS : ctx.attrTimeout);
        return 0;
    });
}

fuse_lowlevel_ops makeOperations() {
    fuse_lowlevel_ops ops{};
    ops.init = opInit;
    ops.lookup = opLookup;
    ops.forget = opForget;
    ops.forget_multi = opForgetMulti;
    ops.getattr = opGetattr;
    ops.setattr = opSetattr;
    ops.readlink = opReadlink;
    ops.mknod = opMknod;
    ops.mkdir = opMkdir;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.symlink = opSymlink;
    ops.rename = opRename;
    ops.link = opLink;
    ops.open = opOpen;
    ops.read = opRead;
    ops.write = opWrite;
    ops.flush = opFlush;
    ops.release = opRelease;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.releasedir = opReleasedir;
    ops.statfs = opStatfs;
    ops.getxattr = opGetxattr;
    ops.listxattr = opListxattr;
    ops.create = opCreate;
    ops.ioctl = opIoctl;
    ops.poll = opPoll;
    return ops;
}

}  // namespace

const fuse_lowlevel_ops& operations() {
    static const fuse_lowlevel_ops ops = makeOperations();
    return ops;
}

namespace direct {

namespace {
template <typename Body>
int call(const char* operation, const std::string& path, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return -failureCode(operation, path);
    }
}
}  // namespace

int open(SServeContext& context, const std::string& path, fuse_file_info& fi,
         const SCaller& caller) {
    return call("open", path, [&] {
        SNodeTarget target;
        target.path = path;
        bool announced = false;
        item_handle_t item;
        entryAttributes(context, path, announced, &item);
        target.item = SItemRef(std::move(item));
        fi.fh = reinterpret_cast<std::uintptr_t>(
            context.openFiles.add(openNode(context, 0, target, fi, caller)));
        return 0;
    });
}

int release(SServeContext& context, fuse_file_info& fi) {
    SOpenFile* file = &openFileOf(&fi);
    const std::unique_ptr<SOpenFile> released = context.openFiles.remove(file);
    return call("release", file->path, [&] {
        releaseNode(context, released.get());
        return 0;
    });
}

int listXattr(SServeContext& context, const std::string& path, const SCaller& caller,
              std::string& names) {
    return call("listxattr", path, [&] {
        names = listedXattrNames(context.fs->getAttributes(path), caller);
        return 0;
    });
}

int ioctl(SServeContext& context, fuse_file_info& fi, unsigned int cmd, unsigned int flags,
          void* data) {
    const SOpenFile& file = openFileOf(&fi);
    return call("ioctl", file.path, [&] {
        if (flags & FUSE_IOCTL_COMPAT) return -ENOTTY;
        return ioctlNode(context, file, cmd, flags, data);
    });
}

int list(SServeContext& context, const std::string& path, std::vector<std::string>& names) {
    return call("readdir", path, [&] {
        names.clear();
        for (const SDirEntry& entry :
             makeListing(*context.fs, context.handles, context.reportedNames, path))
            names.push_back(entry.name);
        return 0;
    });
}

}  // namespace direct

}  // namespace fuselib::mount
