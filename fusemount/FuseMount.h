// Mounts an IFuseFs through FUSE, so that every program sees the tree as files.
//
//   fuselib::CFuseFs fs;
//   fs.addItem(item, "/status");
//   fuselib::CFuseMount mount(fs, "/mnt/app");
//   mount.start();   // or mount.run() to serve on this thread until signalled
//
// Records become stat results as FuseStat.h describes. Every request ends
// with a result, never with an exception across libfuse:
//
//   from the tree                                   the caller gets
//   CFuseExc with a code from 1 to 999              that errno
//   CFuseExc with another code, any other exception EIO, one error entry
//   a read/write count from -999 to -1              that errno
//   a count larger than the request, or below -999  EIO, one error entry
//   a record stat cannot show (FuseStat.h)          EIO, one error entry
//
//   operation                       answer
//   stat, listing, open, read,      the tree's; ENOENT for a missing path
//     write, release
//   open                            O_TRUNC comes with the open and the item
//                                   is not told (as sysfs): it sees only the
//                                   writes that follow; EACCES when the
//                                   object's record refuses the caller,
//                                   checked before the object's own open
//                                   runs, so a refused open changes nothing
//   open, stat of a node whose      ESTALE: the kernel looks the name up
//     object was replaced             again and retries once, so a client
//                                   sees it only when it lost that race twice
//   read, write, ioctl              on a descriptor whose object is no longer
//     through a descriptor          the one under its path: ENODEV (below);
//                                   fstat there: ESTALE
//   getxattr                        ENODATA for a missing name, ERANGE for a
//                                   short buffer, the length for size 0;
//                                   E2BIG beyond 64 KiB
//   listxattr                       names in record order, same size rules;
//                                   trusted.* only to a caller with
//                                   CAP_SYS_ADMIN
//   setxattr, removexattr           EOPNOTSUPP (from the kernel)
//   ioctl                           the tree's: EINVAL for a directory or a
//                                   refused command; ENOTTY for a 32-bit caller
//   readlink                        EINVAL from the kernel: nothing is a link
//   truncate, ftruncate, utimens    the item's IFuseFsSettable, after the
//                                   caller was checked on its record; EPERM
//                                   for a size where it has none
//                                   (docs/items.md)
//   create, mkdir, unlink, rmdir,   in a folder with a directory handler
//     rename                          (fuselib/DirectoryHandler.h): the
//                                   caller checked for write and search on
//                                   the folder, then the handler; EPERM
//                                   elsewhere
//   mknod, link, symlink, chmod,    EPERM: only the owning program makes
//     chown                           those and shapes the records
//   statfs                          0 blocks, names up to 255 bytes
//
// A listing leaves out names the kernel would reject (empty, '/', NUL) and
// names longer than 255 bytes, which programs cannot take (NAME_MAX; statfs
// says 255) although the kernel looks them up on FUSE (up to 1024 bytes, on
// recent kernels up to the path limit): one error entry per name until the
// tree changes there. Quietly left out is the second of two equal names (a
// directory and an item sharing one: the directory stays, as stat shows it).
//
// The kernel checks access itself (default_permissions) against the mode and
// owner the records show.
//
// A tree that also offers IFuseFsHandles (CFuseFs does) gets descriptors
// that stay on the object they opened: once another object is registered
// under the path, or none, their reads, writes and ioctls fail with ENODEV
// (as sysfs answers for a removed attribute), fstat with ESTALE (the node
// names an object that went; see above); registered again, the
// object is reachable again. The mount also hears of every change and drops
// what the kernel cached of the changed paths before the change returns, so
// that a fresh open is checked against the new record at once. Any other
// IFuseFs is served by path: a descriptor reaches whatever is registered
// under its path now, and the kernel's cache lasts up to the timeouts unless
// the owner calls invalidate().
//
// The mount looks for IFuseFsHandles on the very object it is given. A tree
// that wraps another one (to count, log or refuse some of its calls) keeps
// the descriptors and the notices only if it offers IFuseFsHandles too:
// derive it from CFuseFsForwarder (fuselib/FuseFsForwarder.h), which passes
// every call of both interfaces on to the tree inside.
#pragma once

#include "fuselib/FuseFs.h"
#include "fusemount/MountStats.h"
#include "fusemount/export.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fuselib {

struct SFuseMountOptions {
    // Requests are served by up to `threads` workers at once (at least 1);
    // false serves them one at a time. The workers block in read() of the
    // device, one woken per request. The pool starts with one; a request
    // that finds no other worker waiting starts another, up to `threads`,
    // and a worker that finds more than two others waiting after its
    // request leaves. One client is served by two taking turns, as by
    // libfuse's own loop; parallel clients grow the pool. 4: with one lock
    // per tree, more workers do not serve the tree faster (8 clients are
    // served at the floor's pace with 4), and a stuck item call holds at
    // most 4 threads waiting for the lock.
    bool multiThreaded = true;
    unsigned threads = 4;
    // Seconds the kernel may reuse a looked-up name or a file's attributes
    // before asking again; 0 asks every time.
    double entryTimeout = 1.0;
    double attrTimeout = 1.0;
    // The kernel keeps what it read of an item with a size from one open to
    // the next. Off, every open reads the item again. On, an open finds the
    // pages of the last one until invalidate(path), a change of the tree at
    // the path, or a size or modification time the kernel sees change (it
    // asks for them again after attrTimeout); an item whose content changes
    // otherwise must call invalidate(path). -o kernel_cache turns it on too.
    bool keepCache = false;
    // Items whose size is at least this many bytes are read with direct I/O:
    // every read reaches the item, in requests of up to 1 MiB, with no page
    // cache, no readahead and no shared mmap. Unset: only items without a size;
    // 0: every item.
    std::optional<std::uint64_t> directIoFromSize;
    // What open files (their copies and the text written through them) and
    // open listings may hold in all, in bytes. Opens that see one version
    // share one copy; past the bound, opens, listings and reads from the
    // start fail with ENOMEM (one log line) until some are closed, instead
    // of growing the server without end. 0: no bound.
    std::size_t maxOpenMemory = std::size_t{256} << 20;
    // Other users may use the mount (needs user_allow_other in
    // /etc/fuse.conf for a mount by a user other than root).
    bool allowOther = false;
    // A process that dies without unmounting (kill -9, crash) leaves no dead
    // mount: a watcher process (/bin/sh, in a session of its own) unmounts
    // with fusermount3 -u -z. stop() dismisses and reaps it. A child the
    // owner forked without exec keeps the watcher waiting while it lives.
    bool autoUnmount = true;
    // start() refuses a mount point that holds files, which the mount would
    // hide while it lasts; true mounts over them.
    bool allowNonEmpty = false;
    // Source column of mount and df. No commas.
    std::string fsName = "fuselib";
    // Passed as -o each, e.g. "ro" or "max_read=65536". start() refuses a
    // word that one of the fields above sets or that the mount would
    // override (docs/mounting.md lists them), naming the field to use.
    std::vector<std::string> extraOptions;
    // libfuse traces every request on stderr.
    bool debug = false;
};

class FUSEMOUNT_EXPORT CFuseMount {
public:
    // Nothing happens before start() or run(); fs must outlive the mount.
    // mountPoint may be relative; it is made absolute now.
    CFuseMount(IFuseFs& fs, const std::string& mountPoint, SFuseMountOptions options = {});
    // Stops; never throws.
    ~CFuseMount();
    CFuseMount(const CFuseMount&) = delete;
    CFuseMount& operator=(const CFuseMount&) = delete;

    // Mounts and serves on background threads; returns once the mount
    // answers. Leaves signal handlers alone. Throws exc::CRuntimeExc that
    // says what to do when the mount point is missing, not a directory,
    // already a mount or a dead mount, or when options or mounting fail.
    void start();
    // Mounts, serves on background workers and waits on the calling thread
    // until stop(), an unmount from outside, or SIGINT, SIGTERM or SIGHUP;
    // then ends the mount as stop() does, puts the signal handlers back and
    // returns. Throws as start().
    void run();
    // Ends the mount, in this order: unmounts lazily (the mount leaves the
    // table at once, even with files held open inside); ends the kernel's
    // connection (its abort file; the unmount alone does that when nothing
    // is held open), so that every waiting client is answered (ENOTCONN,
    // ECONNABORTED for a call in flight) within milliseconds, even while an
    // item call runs; lets running invalidate() calls return; then joins
    // the workers, and that waits for item calls still running: an item
    // that sleeps 30 s holds stop() (not the clients) 30 s. Idempotent;
    // also for a mount never started. Not from a signal handler or an item
    // call. A stopped mount cannot be started again.
    void stop();
    // Only asks for the stop (start()'s control thread or run() carries it
    // out); safe in a signal handler.
    void requestStop() noexcept;
    // After start(): serves until SIGINT, SIGTERM or SIGHUP, requestStop(),
    // stop() or an unmount from outside, then ends the mount as stop() does
    // and returns. The signal handlers are the mount's only while it waits
    // (as for run()). Throws exc::CRuntimeExc for a mount never started.
    void waitForStop();

    // Tells the kernel that the entry at path, or its record or content,
    // changed, so that it asks again instead of waiting for the timeouts:
    // for a tree without IFuseFsHandles, which the mount cannot hear (a
    // CFuseFs announces its own changes; CFuseFs::announceChange tells of an
    // item's). Does nothing when the mount is not serving or the kernel
    // holds nothing of path. Returns once the kernel is done, or after a
    // short bound while a client holds what the kernel needs (the kernel is
    // then told once it lets go). From inside a request of the mount it
    // returns at once, and the kernel is told right after that request is
    // answered, before any later request is.
    void invalidate(const std::string& path);

    // True from the mount until serving ends.
    bool isServing() const;
    // The absolute mount point.
    const std::string& mountPoint() const;

    // What the mount served so far (MountStats.h): zeros before start(), the
    // final figures after stop(). Never waits for a request.
    SFuseMountStats statistics() const;
    // Registers read-only files that show the same numbers, made anew for
    // every reader, under folder (a path as CFuseFs::addItem takes it; "/"
    // for the top) of tree, which need not be the tree this mount serves:
    //   requests  "lookup 12" and so on, one line per kind, zeros too
    //   errors    "ENOENT 3", one line per errno answered, none without
    //   bytes     "read N" and "written N"
    //   latency   "<1us N", "<2us N", ... "<1048576us N", ">=1048576us N"
    //   workers   "running N" and "waiting N" (for a request)
    //   notices   "sent N" and "late N" (SFuseMountStats::lateNotices)
    // The files share the counters with the mount: they stay valid after
    // the mount is stopped or destroyed and then show the final figures
    // until the program removes them. Throws as CFuseFs::addItem.
    void publishStatistics(CFuseFs& tree, const std::string& folder);

private:
    class CImpl;
    std::unique_ptr<CImpl> impl;
};

}  // namespace fuselib
