#include "fusemount/Operations.h"

#include "baselib/exc.h"
#include "fuselib/FuseExc.h"
#include "fusemount/Caller.h"
#include "fusemount/MountLog.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/limits.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

namespace fuselib::mount {

namespace {

constexpr std::size_t NAME_MAX_BYTES = 255;

// Set by CDirectCalls on a thread that drives the callbacks without libfuse.
thread_local SServeContext* directContext = nullptr;
thread_local SCaller directCaller;

SServeContext& context() {
    if (directContext) return *directContext;
    return *static_cast<SServeContext*>(fuse_get_context()->private_data);
}

IFuseFs& tree() { return *context().fs; }

SCaller caller() {
    if (directContext) return directCaller;
    const fuse_context* request = fuse_get_context();
    return SCaller{request->pid, request->uid, request->gid};
}

// The kernel checked access (default_permissions) against the record it held
// when the open began; another object may have been registered since. The
// kernel's rules again, on the record of the object opened, close that
// window: the owner's bits, else the group's, else the others'; past them
// CAP_DAC_OVERRIDE, or CAP_DAC_READ_SEARCH for reading.
void checkAccess(const struct stat& st, int flags) {
    const int accessMode = flags & O_ACCMODE;
    mode_t wanted = 0;
    if (accessMode != O_WRONLY) wanted |= S_IROTH;
    if (accessMode != O_RDONLY || (flags & O_TRUNC)) wanted |= S_IWOTH;
    const SCaller who = caller();
    const bool owner = who.uid == st.st_uid;
    const unsigned shift = owner ? 6 : callerInGroup(who.pid, who.gid, st.st_gid) ? 3 : 0;
    if (((st.st_mode >> shift) & wanted) == wanted) return;
    if (callerHasCapability(who.pid, CAP_DAC_OVERRIDE)) return;
    if (wanted == S_IROTH && callerHasCapability(who.pid, CAP_DAC_READ_SEARCH)) return;
    throw CFuseExc(EACCES);
}

// fi->fh is 0 when the tree offers no handles.
SOpenFile* openFileOf(const fuse_file_info* fi) {
    return fi ? reinterpret_cast<SOpenFile*>(static_cast<std::uintptr_t>(fi->fh)) : nullptr;
}

void logFailure(const char* operation, const char* path, std::exception& e) noexcept {
    try {
        logError(mount_log, std::string("Failed to serve FUSE ") + operation + " of [%1].",
                 path ? path : "", e);
    } catch (...) {
    }
}

// Runs one request. An errno the tree or an item raised goes back as it is;
// anything else is logged and becomes EIO, so that no exception reaches
// libfuse.
thread_local bool inRequest = false;

template <typename Body>
int guarded(const char* operation, const char* path, Body&& body) noexcept {
    struct SInRequest {
        SInRequest() { inRequest = true; }
        ~SInRequest() { inRequest = false; }
    } marker;
    try {
        return body();
    } catch (CFuseExc& e) {
        const int code = e.GetErrorCode();
        if (code > 0 && code < 1000) return -code;
        logFailure(operation, path, e);
    } catch (std::exception& e) {
        logFailure(operation, path, e);
    } catch (...) {
        try {
            exc::CRuntimeExc unknown("An exception that is not a std::exception.");
            logFailure(operation, path, unknown);
        } catch (...) {
        }
    }
    return -EIO;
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

// The kernel takes neither empty names nor '/' nor NUL in an entry; it looks
// up longer names than NAME_MAX, but programs size their buffers by it.
const char* badNameReason(const std::string& name) {
    if (name.empty()) return "The name [%1] is empty.";
    if (name.size() > NAME_MAX_BYTES) return "The name [%1...] is longer than 255 bytes.";
    if (name.find('/') != std::string::npos) return "The name [%1] holds a '/'.";
    if (name.find('\0') != std::string::npos) return "The name [%1] holds a NUL byte.";
    return nullptr;
}

void logDroppedName(const char* path, const std::string& name, const char* reason) noexcept {
    try {
        const std::string dir(path);
        if (!context().reportedNames.firstReport(dir + (dir == "/" ? "" : "/") + name)) return;
        exc::CRuntimeExc why(reason, name.substr(0, 64));
        logError(mount_log, "Dropped an entry of the FUSE listing of [%1].", path, why);
    } catch (...) {
    }
}

// The answer of getxattr and listxattr: the length when asked with size 0,
// ERANGE when the caller's buffer is too small.
int copyOut(const char* data, std::size_t length, char* out, std::size_t size) {
    if (length > XATTR_SIZE_MAX) return -E2BIG;
    if (size == 0) return static_cast<int>(length);
    if (size < length) return -ERANGE;
    if (length != 0) std::memcpy(out, data, length);
    return static_cast<int>(length);
}

void* opInit(fuse_conn_info* conn, fuse_config* cfg) {
    SServeContext& ctx = context();
    cfg->use_ino = 0;
    // The adapter decides per open what the kernel keeps (opOpen).
    cfg->kernel_cache = 0;
    cfg->auto_cache = ctx.autoCache ? 1 : 0;
    cfg->direct_io = 0;
    cfg->nullpath_ok = 0;
    cfg->attr_timeout = ctx.attrTimeout;
    cfg->entry_timeout = ctx.entryTimeout;
    // A name the tree lacks now may be registered any moment.
    cfg->negative_timeout = 0;
    // O_TRUNC then comes with the open instead of as a truncate.
    if (conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    if (ctx.maxRead != 0) conn->max_read = ctx.maxRead;
    try {
        if (ctx.initialized) ctx.initialized();
    } catch (...) {
    }
    return &ctx;
}

// A stat through a descriptor (fstat when the kernel asks with its handle)
// shows the object it opened.
int opGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
    return guarded("getattr", path, [&] {
        SServeContext& ctx = context();
        const SOpenFile* file = openFileOf(fi);
        *st = toStat(file ? ctx.handles->getItemAttributes(file->item, file->path)
                          : tree().getAttributes(path),
                     ctx.defaults);
        return 0;
    });
}

// With handles, the descriptor stays on the object opened now: its requests
// fail with ENODEV once another one is registered under the path.
int opOpen(const char* path, fuse_file_info* fi) {
    return guarded("open", path, [&] {
        SServeContext& ctx = context();
        std::unique_ptr<SOpenFile> file;
        SFuseAttributes record;
        if (ctx.handles) {
            file = std::make_unique<SOpenFile>(SOpenFile{path, {}});
            file->item = ctx.handles->openItem(path, fi->flags);
            record = ctx.handles->getItemAttributes(file->item, path);
            checkAccess(toStat(record, ctx.defaults), fi->flags);
        } else {
            // Before openFile, so that a failure here leaves no open to release.
            record = tree().getAttributes(path);
            tree().openFile(path, fi->flags);
        }
        // Without a size, reads must go on until the item ends them.
        const bool direct = !hasKnownSize(record) ||
                            (ctx.directIoFromSize && record.value1.value >= *ctx.directIoFromSize);
        fi->direct_io = direct ? 1 : 0;
        // libfuse's auto_cache, when chosen, decides after this for itself.
        fi->keep_cache = !direct && ctx.keepCache ? 1 : 0;
        if (file) {
            bool other = false;
            fi->fh = reinterpret_cast<std::uintptr_t>(ctx.openItems.add(std::move(file), other));
            // Descriptors on an older object are open under this path: the new
            // object's pages must never enter the cache they read from.
            if (other) {
                fi->direct_io = 1;
                fi->keep_cache = 0;
            }
        }
        return 0;
    });
}

int opRead(const char* path, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    return guarded("read", path, [&] {
        if (offset < 0) return -EINVAL;
        const auto at = static_cast<unsigned long>(offset);
        const SOpenFile* file = openFileOf(fi);
        return checkedCount(
            file ? context().handles->readFromItem(file->item, file->path, buf, size, at)
                 : tree().readFromFile(path, buf, size, at),
            size);
    });
}

int opWrite(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
    return guarded("write", path, [&] {
        if (offset < 0) return -EINVAL;
        const auto at = static_cast<unsigned long>(offset);
        const SOpenFile* file = openFileOf(fi);
        return checkedCount(
            file ? context().handles->writeInItem(file->item, file->path, buf, size, at)
                 : tree().writeInFile(path, buf, size, at),
            size);
    });
}

// A descriptor on an object only lets go of it: the path-based
// releaseFile could reach the object registered there now.
int opRelease(const char* path, fuse_file_info* fi) {
    return guarded("release", path, [&] {
        if (const SOpenFile* file = openFileOf(fi)) {
            fi->fh = 0;
            context().openItems.release(file);
            return 0;
        }
        tree().releaseFile(path);
        return 0;
    });
}

// The listing without its second names: a name both a directory and an item
// comes twice, and the kernel would show both, so the first (the directory)
// stays; a directory or item named "." or ".." would repeat those. The tree
// lists ".", "..", its directories, then its items, each in byte order, so
// the items begin at the first step down in the order and a duplicate is
// found by walking both runs side by side, without a set or any allocation
// per name. Names in another order (an IFuseFs of the program's own) take a
// set of views instead.
template <typename Emit>
void eachUnique(const std::vector<std::string>& names, Emit&& emit) {
    const std::size_t n = names.size();
    const bool dots = n >= 2 && names[0] == "." && names[1] == "..";
    std::size_t items = n;
    bool ordered = dots;
    for (std::size_t i = 3; ordered && i < n; ++i) {
        if (names[i] > names[i - 1]) continue;
        if (items == n) {
            items = i;
        } else {
            ordered = false;
        }
    }
    if (!ordered) {
        std::unordered_set<std::string_view> seen;
        seen.reserve(n);
        for (const std::string& name : names) {
            if (seen.insert(name).second) emit(name);
        }
        return;
    }
    emit(names[0]);
    emit(names[1]);
    std::size_t dir = 2;
    for (std::size_t i = 2; i < n; ++i) {
        const std::string& name = names[i];
        if (name == "." || name == "..") continue;
        if (i >= items) {
            while (dir < items && names[dir] < name) ++dir;
            if (dir < items && names[dir] == name) continue;
        }
        emit(name);
    }
}

int opReaddir(const char* path, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info*,
              fuse_readdir_flags) {
    return guarded("readdir", path, [&] {
        const std::vector<std::string> names = tree().readDirectory(path);
        bool full = false;
        eachUnique(names, [&](const std::string& name) {
            if (full) return;
            if (const char* reason = badNameReason(name)) {
                logDroppedName(path, name, reason);
                return;
            }
            full = filler(buf, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0)) != 0;
        });
        return full ? -ENOMEM : 0;
    });
}

int opGetxattr(const char* path, const char* name, char* value, size_t size) {
    return guarded("getxattr", path, [&] {
        const SFuseAttributes record = tree().getAttributes(path);
        for (const lin::SXAttr& attr : record.xattrs) {
            if (attr.name == name) return copyOut(attr.value.data(), attr.value.size(), value, size);
        }
        return -ENODATA;
    });
}

// As local filesystems list them: trusted.* only to a caller with
// CAP_SYS_ADMIN, the one the kernel lets read their values.
int opListxattr(const char* path, char* list, size_t size) {
    return guarded("listxattr", path, [&] {
        const SFuseAttributes record = tree().getAttributes(path);
        std::string names;
        std::unordered_set<std::string> seen;
        int trustedShown = -1;  // asked once, when the first trusted.* name comes
        for (const lin::SXAttr& attr : record.xattrs) {
            if (attr.name.empty() || attr.name.find('\0') != std::string::npos) continue;
            if (attr.name.rfind("trusted.", 0) == 0) {
                if (trustedShown < 0) {
                    trustedShown = callerHasCapability(caller().pid, CAP_SYS_ADMIN) ? 1 : 0;
                }
                if (trustedShown == 0) continue;
            }
            if (!seen.insert(attr.name).second) continue;
            names += attr.name;
            names += '\0';
        }
        return copyOut(names.data(), names.size(), list, size);
    });
}

int opIoctl(const char* path, unsigned int cmd, void* arg, fuse_file_info* fi, unsigned int flags,
            void* data) {
    // A 32-bit caller lays its data out differently from what items expect.
    if (flags & FUSE_IOCTL_COMPAT) return -ENOTTY;
    return guarded("ioctl", path, [&] {
        // The kernel hands over 32 bits; the tree takes them as an int.
        const int command = static_cast<int>(cmd);
        const SOpenFile* file = openFileOf(fi);
        return file
                   ? context().handles->ioctlItem(file->item, file->path, command, arg, flags, data)
                   : tree().ioctlFile(path, command, arg, flags, data);
    });
}

int opReadlink(const char* path, char* buf, size_t size) {
    return guarded("readlink", path, [&]() -> int {
        tree().readLink(path, buf, size);
        return -ENOENT;
    });
}

int opStatfs(const char*, struct statvfs* st) {
    *st = {};
    st->f_bsize = 4096;
    st->f_frsize = 4096;
    st->f_namemax = NAME_MAX_BYTES;
    return 0;
}

// Only the owning program shapes the tree and its records; these are
// refused rather than left to ENOSYS, which tools report as a bug.
int opMknod(const char*, mode_t, dev_t) { return -EPERM; }
int opCreate(const char*, mode_t, fuse_file_info*) { return -EPERM; }
int opMkdir(const char*, mode_t) { return -EPERM; }
int opUnlink(const char*) { return -EPERM; }
int opRmdir(const char*) { return -EPERM; }
int opSymlink(const char*, const char*) { return -EPERM; }
int opLink(const char*, const char*) { return -EPERM; }
int opRename(const char*, const char*, unsigned int) { return -EPERM; }
int opChmod(const char*, mode_t, fuse_file_info*) { return -EPERM; }
int opChown(const char*, uid_t, gid_t, fuse_file_info*) { return -EPERM; }
int opTruncate(const char*, off_t, fuse_file_info*) { return -EPERM; }
int opUtimens(const char*, const struct timespec*, fuse_file_info*) { return -EPERM; }

fuse_operations makeOperations() {
    fuse_operations ops{};
    ops.init = opInit;
    ops.getattr = opGetattr;
    ops.open = opOpen;
    ops.read = opRead;
    ops.write = opWrite;
    ops.release = opRelease;
    ops.truncate = opTruncate;
    ops.readdir = opReaddir;
    ops.getxattr = opGetxattr;
    ops.listxattr = opListxattr;
    ops.ioctl = opIoctl;
    ops.readlink = opReadlink;
    ops.statfs = opStatfs;
    ops.mknod = opMknod;
    ops.create = opCreate;
    ops.mkdir = opMkdir;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.symlink = opSymlink;
    ops.link = opLink;
    ops.rename = opRename;
    ops.chmod = opChmod;
    ops.chown = opChown;
    ops.utimens = opUtimens;
    return ops;
}

// Two weak handles name the same object when they share its owner.
bool sameObject(const item_handle_t& a, const item_handle_t& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

SOpenFile* COpenItems::add(std::unique_ptr<SOpenFile> file, bool& other) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::unique_ptr<SOpenFile>>& held = open[file->path];
    other = std::any_of(held.begin(), held.end(), [&](const std::unique_ptr<SOpenFile>& h) {
        return !sameObject(h->item, file->item);
    });
    held.push_back(std::move(file));
    return held.back().get();
}

void COpenItems::release(const SOpenFile* file) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    const auto entry = open.find(file->path);
    if (entry == open.end()) return;
    std::vector<std::unique_ptr<SOpenFile>>& held = entry->second;
    const auto one =
        std::find_if(held.begin(), held.end(),
                     [&](const std::unique_ptr<SOpenFile>& h) { return h.get() == file; });
    if (one != held.end()) held.erase(one);
    if (held.empty()) open.erase(entry);
}

bool CReportedNames::firstReport(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex);
    if (reported.size() >= CAPACITY) reported.clear();
    return reported.insert(path).second;
}

void CReportedNames::forget(const std::vector<std::string>& paths) noexcept {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& path : paths) reported.erase(path);
}

void treeChanged(SServeContext& context, const std::vector<std::string>& paths) noexcept {
    context.reportedNames.forget(paths);
}

CDirectCalls::CDirectCalls(SServeContext& context, SCaller caller) {
    directContext = &context;
    directCaller = caller;
}

CDirectCalls::~CDirectCalls() {
    directContext = nullptr;
    directCaller = SCaller{};
}

bool insideRequest() noexcept {
    return inRequest;
}

const fuse_operations& operations() {
    static const fuse_operations ops = makeOperations();
    return ops;
}

}  // namespace fuselib::mount
