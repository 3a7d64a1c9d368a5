#include "fusemount/UnmountWatcher.h"

#include "baselib/exc.h"
#include "fusemount/Descriptors.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace fuselib::mount {

namespace {

// The watcher reads its end of the socket until end of file, which comes
// when the process is gone, and then unmounts. Bytes it reads are never a
// command: whatever lands in the socket by mistake cannot unmount or dismiss
// it; stop() dismisses it with SIGKILL. It ignores the signals a terminal
// sends to its whole process group.
const char* const SCRIPT =
    "trap '' INT TERM HUP QUIT; while read -r _; do :; done; "
    "fusermount3 -u -z \"$1\" 2>/dev/null || umount -l \"$1\" 2>/dev/null";

[[noreturn]] void fail(const std::string& path, const char* step, int error) {
    throw exc::CRuntimeExc(
        std::string("Failed to start the auto_unmount watcher of [%1] (") + step + "): %2.", path,
        std::strerror(error));
}

}  // namespace

CUnmountWatcher::CUnmountWatcher(const std::string& path) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        fail(path, "socketpair", errno);
    ends[0] = aboveStandardStreams(ends[0]);
    ends[1] = aboveStandardStreams(ends[1]);
    if (ends[0] < 0 || ends[1] < 0) {
        const int error = errno;
        if (ends[0] >= 0) close(ends[0]);
        if (ends[1] >= 0) close(ends[1]);
        fail(path, "fcntl F_DUPFD_CLOEXEC", error);
    }

    posix_spawn_file_actions_t files;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&files);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&files, ends[1], 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    // Nothing of the owner's, least of all a FUSE device, may live on in it.
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);

    std::string shell = "/bin/sh", dashC = "-c", script = SCRIPT, name = "fuselib-unmount-watcher";
    std::string target = path;
    char* argv[] = {shell.data(), dashC.data(), script.data(), name.data(), target.data(), nullptr};
    const int spawned = posix_spawn(&pid, "/bin/sh", &files, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    close(ends[1]);
    if (spawned != 0) {
        close(ends[0]);
        fail(path, "posix_spawn /bin/sh", spawned);
    }
    socketFd = ends[0];
    // The watcher is reached through a pidfd only: its pid may be reaped by
    // someone else (SIGCHLD ignored, a waitpid(-1) of the program) and then
    // name another process. A pidfd taken before the watcher is reaped keeps
    // naming it; one taken after names something that is not our child,
    // which waitid tells.
    pidFd = aboveStandardStreams(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    siginfo_t info{};
    if (pidFd < 0) {
        // Just spawned and not yet reaped by anyone but a program that
        // reaps what it did not start.
        const int error = errno;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(socketFd);
        fail(path, "pidfd_open", error);
    }
    if (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidFd), &info,
               WEXITED | WNOHANG | WNOWAIT) != 0) {
        // Gone and reaped already: nothing of ours is left to dismiss.
        const int error = errno;
        close(pidFd);
        close(socketFd);
        fail(path, "the watcher left at once", error);
    }
}

CUnmountWatcher::~CUnmountWatcher() {
    // Killed before its socket closes, so that it never sees the end of file;
    // through the pidfd, which signals nothing once the watcher is gone.
    syscall(SYS_pidfd_send_signal, pidFd, SIGKILL, nullptr, 0);
    siginfo_t info{};
    while (waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidFd), &info, WEXITED) < 0 &&
           errno == EINTR) {
    }
    close(pidFd);
    close(socketFd);
}

}  // namespace fuselib::mount
