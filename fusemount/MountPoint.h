// Checks of a mount point before libfuse gets it, so that the common mistakes
// end with a message that says how to fix them.
#pragma once

#include <string>

namespace fuselib::mount {

// path made absolute, without "." and ".." and with its parent's symlinks
// resolved, as the mount table spells it. Does not look at the last component.
std::string absolutePath(const std::string& path);

// Throws exc::CRuntimeExc when path (absolute) is missing, not a directory,
// already a mount point, a dead FUSE mount, or, unless allowNonEmpty, a
// directory that holds anything (the message names some of it).
void checkMountPoint(const std::string& path, bool allowNonEmpty);

// Type of the filesystem mounted at path per /proc/self/mountinfo, "" if none.
std::string mountedType(const std::string& path);

// The FUSE connection's number (its device) of the mount at path, "" if none.
std::string connectionId(const std::string& path);

// Ends the connection through /sys/fs/fuse/connections (fusectl), which
// root mounts there when it is missing; the abort file belongs to the
// mounting user. Requests in flight
// then fail with ECONNABORTED, later ones with ENOTCONN, and every reader of
// the device gets ENODEV. Best effort.
void abortConnection(const std::string& id) noexcept;

// Detaches the mount at path (umount2 MNT_DETACH as root, fusermount3 -u -z
// otherwise); it leaves the mount table at once, even with files held open
// inside. False when neither worked.
bool unmountLazily(const std::string& path) noexcept;

}  // namespace fuselib::mount
