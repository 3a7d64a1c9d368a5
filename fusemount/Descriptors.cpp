/*
 * Duplicates a low descriptor upwards, then closes the original.
 */
#include "fusemount/Descriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace fuselib::mount {

int aboveStandardStreams(int fd) noexcept {
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // close() may change errno, so fcntl's is kept.
    const int error = errno;
    close(fd);
    errno = error;
    return moved;
}

}  // namespace fuselib::mount
