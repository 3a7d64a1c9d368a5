/*
 * Converts permissions between mode bits and the decimal digits a record stores, and builds
 * records through chained setters. Setters for permissions, size, owner and group check their
 * argument before storing it, so a refused value leaves the field as it was. Readers of a record
 * go through permissionsOf, which turns the digits back into bits.
 */
#include "fuselib/FileRecord.h"

#include "baselib/exc.h"

#include <limits>

namespace fuselib {

namespace {

// Takes the lowest three bits each round and puts their digit in front: 420 gives 4, 44, 644 and
// returns 0644. The loop runs at least once, so zero gives 00 rather than a bare prefix.
std::string octal(mode_t bits) {
    std::string text;
    do {
        text.insert(text.begin(), static_cast<char>('0' + (bits & 7)));
        bits >>= 3;
    } while (bits != 0);
    return "0" + text;
}

// Set-user-ID, set-group-ID and sticky bits mean nothing to a file of the
// tree, and they are what a mode written in decimal turns into: 644 is
// 01204. The hint names the slip when the decimal digits make a mode.
void refuseSpecialBits(mode_t bits) {
    // Values above 07777 pass through here because permissionDigits, called next by permissions(),
    // refuses them with its own message.
    if ((bits & 07000) == 0 || bits > 07777) return;
    std::string message =
        "The permissions %1 hold set-user-ID, set-group-ID or sticky bits, which these files "
        "cannot use";
    const std::string decimal = std::to_string(bits);
    // For 644 the bits are 01204 and the decimal text has no 8 or 9, so the hint says to write
    // 0644.
    if (bits <= 777 && decimal.find_first_of("89") == std::string::npos) {
        message += "; %2 written without its leading 0 is %1: write 0%2";
    }
    throw exc::CRuntimeExc(message + ".", octal(bits), decimal);
}

}  // namespace

std::uint32_t permissionDigits(mode_t bits) {
    if (bits > 07777) {
        throw exc::CRuntimeExc("The permissions %1 have bits outside 07777.", octal(bits));
    }
    std::uint32_t digits = 0;
    // Each octal digit moves to the matching decimal place: 0755 becomes 5 + 50 + 700 = 755.
    for (std::uint32_t scale = 1; bits != 0; bits >>= 3, scale *= 10) digits += (bits & 7) * scale;
    return digits;
}

mode_t permissionBits(std::uint32_t digits) {
    if (digits > 7777) {
        throw exc::CRuntimeExc("The mode %1 is above 7777, the largest permission digits.",
                               std::to_string(digits));
    }
    // Every stat converts a record's mode: four digits at once, and an 8 or
    // a 9 is the only digit with its fourth bit set.
    const std::uint32_t ones = digits % 10;
    const std::uint32_t tens = digits / 10 % 10;
    const std::uint32_t hundreds = digits / 100 % 10;
    const std::uint32_t thousands = digits / 1000;
    // One test covers all four digits: 684 has tens 8, so the combined value keeps bit 8 and is
    // refused.
    if (((ones | tens | hundreds | thousands) & 8) != 0) {
        throw exc::CRuntimeExc("The mode %1 has a digit above 7; permission digits are 0 to 7.",
                               std::to_string(digits));
    }
    // The digits 644 give 4 + (4 << 3) + (6 << 6) = 420, which is 0644.
    return static_cast<mode_t>(ones | tens << 3 | hundreds << 6 | thousands << 9);
}

bool isDirectory(const SFuseFileInfo& record) {
    return record.type.isSet && record.type.value == TYPE_DIRECTORY;
}

bool isLink(const SFuseFileInfo& record) {
    return record.type.isSet && record.type.value == TYPE_LINK;
}

mode_t permissionsOf(const SFuseFileInfo& record, mode_t fallback) {
    // A mode set to 0 counts as set and yields no permissions, not the fallback.
    return record.mode.isSet ? permissionBits(record.mode.value) : fallback;
}

CFileRecord::CFileRecord(mode_t bits) {
    permissions(bits);
}

CFileRecord& CFileRecord::permissions(mode_t bits) {
    refuseSpecialBits(bits);
    fields.mode.set(permissionDigits(bits));
    return *this;
}

CFileRecord& CFileRecord::size(std::uint64_t bytes) {
    // The limit is that of the signed off_t, so the upper half of the unsigned range is refused.
    if (bytes > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
        throw exc::CRuntimeExc("The size %1 does not fit off_t.", std::to_string(bytes));
    }
    fields.value1.set(bytes);
    return *this;
}

CFileRecord& CFileRecord::owner(uid_t uid) {
    if (uid == static_cast<uid_t>(-1)) {
        throw exc::CRuntimeExc("The owner %1 is not a valid user id.", std::to_string(uid));
    }
    fields.value2.set(uid);
    return *this;
}

CFileRecord& CFileRecord::group(gid_t gid) {
    if (gid == static_cast<gid_t>(-1)) {
        throw exc::CRuntimeExc("The group %1 is not a valid group id.", std::to_string(gid));
    }
    fields.value3.set(gid);
    return *this;
}

CFileRecord& CFileRecord::linkCount(std::uint32_t count) {
    fields.linkCount.set(count);
    return *this;
}

CFileRecord& CFileRecord::accessed(const datetime::CDateTime& when) {
    fields.time1 = when;
    return *this;
}

CFileRecord& CFileRecord::modified(const datetime::CDateTime& when) {
    fields.time2 = when;
    return *this;
}

CFileRecord& CFileRecord::changed(const datetime::CDateTime& when) {
    fields.time3 = when;
    return *this;
}

CFileRecord& CFileRecord::xattr(const std::string& name, const std::string& value) {
    // Appends without looking for the name, so a repeated name leaves two entries in call order.
    fields.xattrs.push_back({name, {value.begin(), value.end()}});
    return *this;
}

CFileRecord& CFileRecord::path(const std::string& ownPath) {
    fields.path = ownPath;
    return *this;
}

}  // namespace fuselib
