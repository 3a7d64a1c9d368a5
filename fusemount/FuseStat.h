// How the mount shows a record of the tree to stat(2). What each field
// means, and what an unset field shows, is the table of fuselib/FileRecord.h;
// inode numbers are the mount's own.
#pragma once

#include "fuselib/FileRecord.h"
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

// Whether the record tells the content's size. Files without one are read
// with direct I/O, so reads go on until the item returns 0 whatever
// st_size says.
FUSEMOUNT_EXPORT bool hasKnownSize(const SFuseAttributes& record);

}  // namespace fuselib
