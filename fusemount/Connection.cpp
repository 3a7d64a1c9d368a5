#include "fusemount/Connection.h"

#include "baselib/exc.h"
#include "fusemount/MountLog.h"
#include "fusemount/MountPoint.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace fuselib::mount {

CConnection::CConnection(const std::string& mountPoint, std::vector<std::string> words,
                         const fuse_lowlevel_ops& ops, void* userdata, bool autoUnmount)
    : path(mountPoint) {
    std::string shown;
    for (std::size_t i = 1; i < words.size(); ++i) shown += (i > 1 ? " " : "") + words[i];
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    CLibfuseMessages said;
    fuse = fuse_session_new(&args, &ops, sizeof(fuse_lowlevel_ops), userdata);
    fuse_opt_free_args(&args);
    if (!fuse) {
        exc::CRuntimeExc why("The options were [%1]; libfuse says: %2", shown, said.text());
        exc::RegenExc("libfuse refused the options of the FUSE mount at [%1].", path, why);
    }
    try {
        // Before the mount, so that no moment is left in which a death of
        // the process would leave a dead mount.
        if (autoUnmount) watcher = std::make_unique<CUnmountWatcher>(path);
        if (fuse_session_mount(fuse, path.c_str()) != 0) {
            exc::CRuntimeExc why("libfuse says: %1", said.text());
            exc::RegenExc("Failed to mount FUSE at [%1].", path, why);
        }
    } catch (...) {
        watcher.reset();
        fuse_session_destroy(fuse);
        throw;
    }
    fd = fuse_session_fd(fuse);
    // Workers block in read(): each request wakes exactly one. Close-on-exec:
    // a program the owner starts must not keep the connection alive after
    // the mount stopped.
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        const std::string error = std::strerror(errno);
        fuse_session_unmount(fuse);
        watcher.reset();
        fuse_session_destroy(fuse);
        throw exc::CRuntimeExc("Failed to prepare the FUSE device of [%1]: %2.", path, error);
    }
    id = connectionId(path);
}

CConnection::~CConnection() {
    fuse_session_unmount(fuse);
    watcher.reset();
    fuse_session_destroy(fuse);
}

void CConnection::end() noexcept {
    // Without files held open inside, the unmount alone ends the connection:
    // the kernel drops the mount's last reference.
    const std::string mounted = connectionId(path);
    if (!mounted.empty() && (id.empty() || mounted == id)) unmountLazily(path);
    // With files held open inside, the connection outlives the unmount.
    pollfd device{fd, 0, 0};
    if (poll(&device, 1, 0) != 1 || !(device.revents & POLLERR)) abortConnection(id);
}

void CConnection::exitSession() noexcept {
    fuse_session_exit(fuse);
}

void CConnection::releaseDevice() noexcept {
    int blank = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (blank < 0) blank = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (blank < 0) return;
    dup3(blank, fd, O_CLOEXEC);
    close(blank);
}

}  // namespace fuselib::mount
