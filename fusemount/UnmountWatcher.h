// auto_unmount without leftovers: a small process, in a session of its own,
// that unmounts when the mounting process dies without stop().
//
// libfuse 3.14's own auto_unmount keeps its socket to the fusermount3 watcher
// open and the watcher unreaped after the unmount, one of each per mount, for
// the life of the process; this watcher is dismissed and reaped by stop().
#pragma once

#include <sys/types.h>

#include <string>

namespace fuselib::mount {

class CUnmountWatcher {
public:
    // Starts watching path. Throws exc::CRuntimeExc when it cannot start.
    explicit CUnmountWatcher(const std::string& path);
    // Dismisses the watcher: it leaves without unmounting and is reaped.
    ~CUnmountWatcher();
    CUnmountWatcher(const CUnmountWatcher&) = delete;
    CUnmountWatcher& operator=(const CUnmountWatcher&) = delete;

private:
    int socketFd = -1;
    pid_t pid = -1;
    int pidFd = -1;  // the watcher itself, whoever reaps its pid
};

}  // namespace fuselib::mount
