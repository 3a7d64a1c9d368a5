/*
 * Checks a caller against a file's record, returning quietly or throwing CFuseExc. The mode checks
 * pick one class of permission bits, compare it with the wanted ones and look up capabilities only
 * when those bits refuse. The setattr check reuses the open check, and the xattr listing asks for
 * a capability at most once.
 */
#include "fusemount/Access.h"

#include "fuselib/FuseExc.h"
#include "fusemount/Caller.h"

#include <fcntl.h>
#include <linux/capability.h>

#include <cerrno>
#include <unordered_set>

namespace fuselib::mount {

void checkOpenAccess(const struct stat& st, int flags, const SCaller& who) {
    const int accessMode = flags & O_ACCMODE;
    mode_t wanted = 0;
    if (accessMode != O_WRONLY) wanted |= S_IROTH;
    if (accessMode != O_RDONLY || (flags & O_TRUNC)) wanted |= S_IWOTH;
    // Shifting brings the chosen class down to where wanted is written. The first matching class
    // decides alone: with mode 0640, a group member opening O_RDWR gets 064 & 06 = 04, not 06, and
    // needs a capability.
    const unsigned shift = who.uid == st.st_uid                                  ? 6
                           : callerInGroup(who.pid, who.uid, who.gid, st.st_gid) ? 3
                                                                                 : 0;
    if (((st.st_mode >> shift) & wanted) == wanted) return;
    if (callerHasCapability(who.pid, who.uid, CAP_DAC_OVERRIDE)) return;
    // Equality keeps this capability from granting an open that also writes or truncates.
    if (wanted == S_IROTH && callerHasCapability(who.pid, who.uid, CAP_DAC_READ_SEARCH)) return;
    throw CFuseExc(EACCES);
}

void checkFolderWriteAccess(const struct stat& st, const SCaller& who) {
    const mode_t wanted = S_IWOTH | S_IXOTH;
    const unsigned shift = who.uid == st.st_uid                                  ? 6
                           : callerInGroup(who.pid, who.uid, who.gid, st.st_gid) ? 3
                                                                                 : 0;
    if (((st.st_mode >> shift) & wanted) == wanted) return;
    if (callerHasCapability(who.pid, who.uid, CAP_DAC_OVERRIDE)) return;
    throw CFuseExc(EACCES);
}

void checkSetattrAccess(const struct stat& st, bool size, bool times, bool timesGiven,
                        const SCaller& who) {
    if (size) checkOpenAccess(st, O_WRONLY, who);
    if (!times || who.uid == st.st_uid) return;
    if (callerHasCapability(who.pid, who.uid, CAP_FOWNER)) return;
    if (timesGiven) throw CFuseExc(EPERM);
    // Write access is enough for times of now; with size set it was checked above.
    if (!size) checkOpenAccess(st, O_WRONLY, who);
}

std::string listedXattrNames(const SFuseAttributes& record, const SCaller& who) {
    std::string names;
    std::unordered_set<std::string> seen;
    int trustedShown = -1;  // asked once, when the first trusted.* name comes
    for (const lin::SXAttr& attr : record.xattrs) {
        // A NUL inside a name would split it in two in the result.
        if (attr.name.empty() || attr.name.find('\0') != std::string::npos) continue;
        if (attr.name.rfind("trusted.", 0) == 0) {
            if (trustedShown < 0)
                trustedShown = callerHasCapability(who.pid, who.uid, CAP_SYS_ADMIN) ? 1 : 0;
            if (trustedShown == 0) continue;
        }
        if (!seen.insert(attr.name).second) continue;
        names += attr.name;
        names += '\0';
    }
    return names;
}

}  // namespace fuselib::mount
