/*
 * Turns a tree record into a struct stat, filling what the record leaves unset from a set of
 * defaults. toStat settles the file type first, since the default mode and link count depend on
 * it, and throws rather than truncate a size or owner that its field cannot hold.
 */
#include "fusemount/FuseStat.h"

#include "baselib/exc.h"

#include <unistd.h>

#include <limits>
#include <string>

namespace fuselib {

namespace {

// (uid_t)-1 means "no change" to chown and cannot own a file.
std::uint32_t ownerId(const SOptional<std::uint64_t>& field, std::uint32_t fallback,
                      const char* name) {
    if (!field.isSet) return fallback;
    // Compared in 64 bits before the cast: 4294967294 is the largest id that passes, and
    // 4294967296 is refused instead of wrapping to 0, which is root.
    if (field.value >= std::numeric_limits<std::uint32_t>::max()) {
        throw exc::CRuntimeExc("The record's %1 %2 is not a valid owner id.", name,
                               std::to_string(field.value));
    }
    return static_cast<std::uint32_t>(field.value);
}

struct timespec timeOf(const datetime::CDateTime& value, const struct timespec& fallback) {
    return value.isNull() ? fallback : value.toTimespec();
}

}  // namespace

SStatDefaults SStatDefaults::forThisProcess() {
    SStatDefaults defaults;
    defaults.uid = geteuid();
    defaults.gid = getegid();
    clock_gettime(CLOCK_REALTIME, &defaults.time);
    return defaults;
}

bool hasKnownSize(const SFuseAttributes& record) {
    return record.value1.isSet;
}

struct stat toStat(const SFuseAttributes& record, const SStatDefaults& defaults) {
    struct stat st {};
    const bool directory = isDirectory(record);
    if (isLink(record)) {
        // Linux never looks at a link's permissions and always shows them all.
        st.st_mode = S_IFLNK | 0777;
    } else {
        const mode_t bits = permissionsOf(record, directory ? defaults.dirMode : defaults.fileMode);
        // The mask keeps the set-id and sticky bits along with rwx and stops higher bits from
        // altering the file type.
        st.st_mode = (directory ? S_IFDIR : S_IFREG) | (bits & 07777);
    }

    if (record.value1.isSet) {
        if (record.value1.value > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
            throw exc::CRuntimeExc("The record's size %1 does not fit off_t.",
                                   std::to_string(record.value1.value));
        }
        st.st_size = static_cast<off_t>(record.value1.value);
        // Counted in 512-byte units, rounded up: 513 bytes give (513 + 511) / 512 = 2. After the
        // check above the sum cannot overflow.
        st.st_blocks = static_cast<blkcnt_t>((record.value1.value + 511) / 512);
    }
    st.st_uid = ownerId(record.value2, defaults.uid, "uid");
    st.st_gid = ownerId(record.value3, defaults.gid, "gid");
    st.st_nlink = record.linkCount.isSet ? record.linkCount.value : (directory ? 2u : 1u);
    st.st_atim = timeOf(record.time1, defaults.time);
    st.st_mtim = timeOf(record.time2, defaults.time);
    st.st_ctim = timeOf(record.time3, defaults.time);
    return st;
}

}  // namespace fuselib
