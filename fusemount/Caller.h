// What the caller of a request may do beyond its ids. The kernel gives the
// request's pid, uid and gid as seen from the mount's pid and user
// namespaces; the rest (effective capabilities, supplementary groups) comes
// from /proc/PID/status.
//
// A pid names the caller in /proc only when that /proc belongs to this
// process's own pid namespace: a server started in a pid namespace of its
// own with the host's /proc (`unshare --pid --fork` without --mount-proc)
// would read another process under the same number. So the status is read
// only when /proc/self shows this process with a single pid equal to
// getpid() (its NSpid line lists one pid per namespace from the /proc's
// down to the process's own), and only when its filesystem uid and gid are
// the request's; otherwise the caller holds no capability and only its
// request's group.
//
// Capabilities count only for a caller in the mount's own user namespace:
// an ordinary user who made a namespace of its own holds every capability
// there and none here, so it is taken as its uid outside, as the kernel
// takes it.
#pragma once

#include "fusemount/export.h"

#include <sys/types.h>

namespace fuselib::mount {

// True when the process pid, whose filesystem uid is uid, holds cap
// (CAP_SYS_ADMIN, ...) in its effective set and lives in this process's user
// namespace. False for a pid of 0 (a caller in another pid namespace), a
// process gone by now or not the request's, or one whose namespace or
// status cannot be read.
FUSEMOUNT_EXPORT bool callerHasCapability(pid_t pid, uid_t uid, int cap);

// True when gid is the request's primary group, or one of the supplementary
// groups of the process pid whose filesystem uid is uid.
FUSEMOUNT_EXPORT bool callerInGroup(pid_t pid, uid_t uid, gid_t primary, gid_t gid);

// Whether /proc/PID names processes of this process's pid namespace (see
// above); checked at every call, since /proc may be mounted over later.
FUSEMOUNT_EXPORT bool procIsOwnPidNamespace();

}  // namespace fuselib::mount
