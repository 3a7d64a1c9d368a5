// Access control of the mount's own: the kernel checks access itself
// (default_permissions), but against the record it held when a request
// began. Where the object acted on may be another one by now (an open), the
// mount repeats the kernel's rules on the record of the object it acts on,
// before that object does anything.
#pragma once

#include "fuselib/FuseFs.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace fuselib::mount {

// Who made a request, as the kernel tells it.
struct SCaller {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// Throws CFuseExc(EACCES) unless who may open a file with st's mode and
// owner with flags: the owner's bits, else the group's, else the others';
// past them CAP_DAC_OVERRIDE, or CAP_DAC_READ_SEARCH for reading. O_TRUNC
// needs write.
void checkOpenAccess(const struct stat& st, int flags, const SCaller& who);

// Throws unless who may truncate (size) or set the times (times) of a file
// with st's mode and owner, by the kernel's rules for a path: a size needs
// write access (EACCES); times of now, the owner or write access (EACCES);
// times given (timesGiven), the owner (EPERM). CAP_FOWNER stands for the
// owner, CAP_DAC_OVERRIDE for write access.
void checkSetattrAccess(const struct stat& st, bool size, bool times, bool timesGiven,
                        const SCaller& who);

// Throws CFuseExc(EACCES) unless who may make or remove entries in a folder
// with st's mode and owner: write and search, by the owner's, group's or
// others' bits, past them CAP_DAC_OVERRIDE.
void checkFolderWriteAccess(const struct stat& st, const SCaller& who);

// The names of record's extended attributes as listxattr gives them, each
// ended by NUL: trusted.* only to a caller with CAP_SYS_ADMIN, as local
// filesystems list them; empty names, names with NUL and repeats left out.
std::string listedXattrNames(const SFuseAttributes& record, const SCaller& who);

}  // namespace fuselib::mount
