// The mount's connection to the kernel: libfuse's session with its device,
// the watcher that unmounts should the process die, and the ways it ends.
#pragma once

#include "fusemount/UnmountWatcher.h"

#include <fuse_lowlevel.h>

#include <memory>
#include <string>
#include <vector>

namespace fuselib::mount {

class CConnection {
public:
    // Mounts at path with libfuse's words (argv[0] first) and ops serving
    // userdata; a watcher first when autoUnmount. Throws exc::CRuntimeExc
    // with libfuse's words when it cannot.
    CConnection(const std::string& path, std::vector<std::string> words,
                const fuse_lowlevel_ops& ops, void* userdata, bool autoUnmount);
    // libfuse's unmount (a no-op once the kernel ended the connection), the
    // watcher dismissed, the session gone.
    ~CConnection();
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    fuse_session* session() const noexcept { return fuse; }
    int device() const noexcept { return fd; }

    // Ends the connection so that every client waiting on it is answered,
    // even while an item call still runs: a lazy unmount, which ends it
    // when nothing inside is held open, else an abort through fusectl.
    void end() noexcept;
    // libfuse stops answering, quietly.
    void exitSession() noexcept;
    // Puts a FUSE device without a connection in place of the mount's, so
    // that the kernel ends the connection with the last descriptor of it
    // (unless a child forked without exec holds a copy); replies that come
    // late go nowhere. /dev/null where /dev/fuse cannot be opened.
    void releaseDevice() noexcept;

private:
    const std::string path;
    fuse_session* fuse = nullptr;
    int fd = -1;
    std::string id;  // the kernel's name for the connection, "" if unknown
    std::unique_ptr<CUnmountWatcher> watcher;
};

}  // namespace fuselib::mount
