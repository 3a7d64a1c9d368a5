// How the mount shows a record of the tree to stat(2). Item authors fill
// the record with these meanings; an unset field takes the default.
//
//   field       shown as                        unset
//   type        1: directory, else regular file  regular file
//   mode        permission digits as chmod       fileMode (644) for a file,
//               writes them: 644 is rw-r--r--    dirMode (755) for a directory
//   value1      st_size in bytes, st_blocks      0, and reads use direct I/O
//   value2      st_uid                           the mounting process's euid
//   value3      st_gid                           the mounting process's egid
//   linkCount   st_nlink                         1 for a file, 2 for a directory
//   time1       st_atim                          the time of the mount
//   time2       st_mtim                          the time of the mount
//   time3       st_ctim                          the time of the mount
//   xattrs      getxattr/listxattr, in record order
//
// path, flag, value4 and extra are not shown. Inode numbers are the mount's.
#pragma once

#include "fuselib/FuseFs.h"
#include "fusemount/export.h"

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

namespace fuselib {

struct SStatDefaults {
    std::uint32_t fileMode = 0644;
    std::uint32_t dirMode = 0755;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    struct timespec time {};

    // Owned by the calling process's effective ids, dated now.
    FUSEMOUNT_EXPORT static SStatDefaults forThisProcess();
};

// The stat of a record. Throws exc::CRuntimeExc naming the field when the
// record holds a value stat cannot express: a mode with a digit above 7 or
// above 7777, a size beyond off_t, an owner of 2^32 - 1 ("no owner") or more.
// The mount answers such a record with EIO and one error entry.
FUSEMOUNT_EXPORT struct stat toStat(const SFuseAttributes& record, const SStatDefaults& defaults);

// Permission digits as chmod writes them (755) to mode bits (0755). Throws
// exc::CRuntimeExc for a digit above 7 or a value above 7777.
FUSEMOUNT_EXPORT std::uint32_t permissionBits(std::uint32_t digits);

// Whether the record tells the content's size. Files without one are read
// with direct I/O, so reads go on until the item returns 0 whatever
// st_size says.
FUSEMOUNT_EXPORT bool hasKnownSize(const SFuseAttributes& record);

}  // namespace fuselib
