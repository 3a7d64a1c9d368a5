// What the caller of a request may do beyond its ids. The kernel gives the
// request's uid and gid as seen from the mount's user namespace; the rest
// (effective capabilities, supplementary groups) comes from /proc/PID/status.
// Capabilities count only for a caller in the mount's own user namespace:
// an ordinary user who made a namespace of its own holds every capability
// there and none here, so it is taken as its uid outside, as the kernel
// takes it.
#pragma once

#include "fusemount/export.h"

#include <sys/types.h>

namespace fuselib::mount {

// True when the process pid holds cap (CAP_SYS_ADMIN, ...) in its effective
// set and lives in this process's user namespace. False for a pid of 0 (a
// caller in another pid namespace), a process gone by now, or one whose
// namespace or status cannot be read.
FUSEMOUNT_EXPORT bool callerHasCapability(pid_t pid, int cap);

// True when gid is the request's primary group or one of the process's
// supplementary groups.
FUSEMOUNT_EXPORT bool callerInGroup(pid_t pid, gid_t primary, gid_t gid);

}  // namespace fuselib::mount
