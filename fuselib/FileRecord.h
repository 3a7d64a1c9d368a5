// What each field of SFuseAttributes means, and a builder that fills the
// record by those meanings. This table is the one definition of the fields;
// the mount (fusemount/FuseStat.h) shows a record to stat(2) by it.
//
//   field       meaning                                  when unset, the mount shows
//   type        1 (TYPE_DIRECTORY): a directory;         a regular file
//               10 (TYPE_LINK): a symbolic link, whose
//               item is an IFuseFsLink (fuselib/OpenFile.h);
//               every other value: a regular file
//   mode        permission DIGITS as chmod writes them:  644 for a file,
//               the number 644 is rw-r--r--, 755 is      755 for a directory,
//               rwxr-xr-x; never the bits 0644 (= 420).  777 for a link
//               A link shows 777 whatever it says.
//   value1      size in bytes (st_size, st_blocks);      0, and reads use direct I/O
//               a link's: its target's length
//   value2      owner uid (st_uid)                       the mounting process's euid
//   value3      group gid (st_gid)                       the mounting process's egid
//   linkCount   link count (st_nlink)                    1 for a file, 2 for a directory
//   time1       last access (st_atim)                    the time of the mount
//   time2       last modification (st_mtim)              the time of the mount
//   time3       last status change (st_ctim)             the time of the mount
//   xattrs      extended attributes, in record order     none
//   path        the item's own path, read by CFuseFs::addItem(item) only
//
// flag, value4 and extra mean nothing to the tree or the mount.
#pragma once

#include "baselib/datetime.h"
#include "fuselib/FuseFs.h"
#include "fuselib/export.h"

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace fuselib {

inline constexpr std::uint32_t TYPE_DIRECTORY = 1;
// DT_LNK's number, so that no type a program already uses for files changes.
inline constexpr std::uint32_t TYPE_LINK = 10;

// Mode bits (0644) to the digits the record holds (644). Throws
// exc::CRuntimeExc for bits outside 07777.
FUSELIB_EXPORT std::uint32_t permissionDigits(mode_t bits);
// Digits (755) to mode bits (0755). Throws exc::CRuntimeExc for a digit above
// 7 or a value above 7777.
FUSELIB_EXPORT mode_t permissionBits(std::uint32_t digits);

FUSELIB_EXPORT bool isDirectory(const SFuseFileInfo& record);
FUSELIB_EXPORT bool isLink(const SFuseFileInfo& record);
// The record's permissions as mode bits, or fallback when it sets none;
// throws as permissionBits.
FUSELIB_EXPORT mode_t permissionsOf(const SFuseFileInfo& record, mode_t fallback);

// Fills a record by the names of the table above:
//
//   fuselib::CFileRecord(0640).owner(1000).modified(datetime::CDateTime::now())
//
// Permissions are ordinary mode bits as open(2) takes them: write 0644, as
// an octal literal. Set-user-ID, set-group-ID and sticky bits (07000) are
// refused: they are what 644 without its leading 0 (01204) carries. Every
// setter refuses what the mount could not show with exc::CRuntimeExc, so a
// bad record fails where it is made.
class FUSELIB_EXPORT CFileRecord {
public:
    CFileRecord() = default;
    // Implicit, so that a ready-made file takes its permissions alone:
    // makeValueFile(level, 0444).
    CFileRecord(mode_t bits);  // NOLINT(google-explicit-constructor)

    CFileRecord& permissions(mode_t bits);
    CFileRecord& size(std::uint64_t bytes);
    // (uid_t)-1 and (gid_t)-1 mean "no change" to chown and own nothing.
    CFileRecord& owner(uid_t uid);
    CFileRecord& group(gid_t gid);
    CFileRecord& linkCount(std::uint32_t count);
    CFileRecord& accessed(const datetime::CDateTime& when);
    CFileRecord& modified(const datetime::CDateTime& when);
    CFileRecord& changed(const datetime::CDateTime& when);
    CFileRecord& xattr(const std::string& name, const std::string& value);
    CFileRecord& path(const std::string& ownPath);

    const SFuseAttributes& record() const { return fields; }
    operator const SFuseAttributes&() const { return fields; }  // NOLINT

private:
    SFuseAttributes fields;
};

}  // namespace fuselib
