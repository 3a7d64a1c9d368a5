// A test process that crashes while it serves its own mount cannot finish
// dying: its threads, and the kernel writing its core dump, wait on requests
// that nobody will answer. Armed after each mount, these handlers of the
// fatal signals end the connection and unmount (async-signal-safe calls
// only), then let the signal take its course.
#pragma once

#include "MountTable.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>

namespace fuselib::test::crash {

inline char abortFile[128];
inline char mountPath[4096];

inline void onFatalSignal(int sig) {
    if (abortFile[0] != '\0') {
        const int fd = open(abortFile, O_WRONLY);
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t w = write(fd, "1", 1);
            close(fd);
        }
    }
    if (mountPath[0] != '\0') {
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/fusermount3", "fusermount3", "-u", "-z", mountPath,
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

// Takes the mount now at path as the one to clean up.
inline void arm(const std::string& path) {
    std::snprintf(mountPath, sizeof mountPath, "%s", path.c_str());
    const std::string connection = fuseConnectionAt(path);
    abortFile[0] = '\0';
    if (!connection.empty()) {
        std::snprintf(abortFile, sizeof abortFile, "/sys/fs/fuse/connections/%s/abort",
                      connection.c_str());
    }
    for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) signal(sig, onFatalSignal);
}

inline void disarm() {
    mountPath[0] = '\0';
    abortFile[0] = '\0';
}

}  // namespace fuselib::test::crash
