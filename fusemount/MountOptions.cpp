/*
 * Sorts the -o words into those refused, those the mount acts on and those handed to libfuse.
 * parseExtraOptions splits the options at commas, looks up the name of each word in REFUSED first,
 * and then either sets a field or passes the word on. The first refusal throws, so a caller gets a
 * complete result or none.
 */
#include "fusemount/MountOptions.h"

#include "baselib/exc.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>

namespace fuselib::mount {

namespace {

// Both views point at string literals of the table below, so nothing here owns memory.
struct SRefusal {
    std::string_view name;  // the word, or what comes before its '='
    std::string_view instead;
};

// What the mount sets itself or cannot honour, and what to do instead.
constexpr SRefusal REFUSED[] = {
    {"entry_timeout", "set SFuseMountOptions::entryTimeout"},
    {"attr_timeout", "set SFuseMountOptions::attrTimeout"},
    {"negative_timeout",
     "the mount lets the kernel keep a missing name only while it hears of every registration, "
     "and never caches a missing name otherwise, so that a new registration shows at the next "
     "lookup"},
    {"fsname", "set SFuseMountOptions::fsName"},
    {"auto_unmount", "set SFuseMountOptions::autoUnmount"},
    {"direct_io", "set SFuseMountOptions::directIoFromSize (0 for every item)"},
    {"max_threads", "set SFuseMountOptions::threads"},
    {"max_idle_threads", "set SFuseMountOptions::threads"},
    {"clone_fd", "the mount's workers share one device descriptor"},
    {"use_ino", "the records carry no inode numbers; the mount numbers its nodes itself"},
    {"readdir_ino", "listings carry no inode numbers; stat shows the mount's"},
    {"hard_remove", "nothing is removed through the mount (unlink and rename are EPERM)"},
    {"nullpath_ok", "every request needs the path the tree answers for"},
    {"intr", "items are not written to be interrupted by a signal"},
    {"modules",
     "a module changes the paths between the kernel and the tree, which invalidate() and the "
     "listing checks take as the tree's"},
    {"blkdev", "a fuseblk mount needs a block device; the mount serves a tree"},
    {"blksize", "a fuseblk mount needs a block device; the mount serves a tree"},
};

// The advice becomes part of the message template itself, while word and mountPoint fill its
// placeholders.
[[noreturn]] void refuse(const std::string& word, std::string_view instead,
                         const std::string& mountPoint) {
    throw exc::CRuntimeExc(
        "The option -o %1 of the FUSE mount at [%2] is refused: " + std::string(instead) + ".",
        word, mountPoint);
}

// A comma always separates, with no way to escape it. Empty pieces stay: "a,,b" gives "a", "" and
// "b", and an empty option gives one empty word.
std::vector<std::string> words(const std::vector<std::string>& extraOptions) {
    std::vector<std::string> all;
    for (const std::string& option : extraOptions) {
        std::size_t start = 0;
        for (std::size_t comma; (comma = option.find(',', start)) != std::string::npos;
             start = comma + 1) {
            all.push_back(option.substr(start, comma - start));
        }
        all.push_back(option.substr(start));
    }
    return all;
}

// The N of max_read=N: decimal digits only, within unsigned. The word alone
// has no value to read; a partial one would reach libfuse as another number.
unsigned maxReadOf(const std::string& word, const std::string& mountPoint) {
    const std::size_t equals = word.find('=');
    const char* digits = equals == std::string::npos ? "" : word.c_str() + equals + 1;
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    const unsigned long value = std::strtoul(digits, &end, 10);
    // strtoul itself would take leading blanks and a sign, so the first character must be a digit:
    // this refuses "-1" and an empty value. The check of end refuses "64k". Where unsigned long
    // has 64 bits, 4294967296 parses without ERANGE and is caught by the comparison with the limit
    // of unsigned.
    if (*digits < '0' || *digits > '9' || *end != '\0' || errno == ERANGE ||
        value > std::numeric_limits<unsigned>::max()) {
        refuse(word, "it takes a number of bytes, as max_read=65536", mountPoint);
    }
    return static_cast<unsigned>(value);
}

}  // namespace

SExtraOptions parseExtraOptions(const std::vector<std::string>& extraOptions,
                                const std::string& mountPoint) {
    SExtraOptions parsed;
    std::string acAttrTimeout;
    for (const std::string& word : words(extraOptions)) {
        // Without '=' find gives npos and substr takes the whole word, so "max_read" and
        // "max_read=4096" have the same name. The view points into word and is good for this pass
        // of the loop.
        const std::string_view name = std::string_view(word).substr(0, word.find('='));
        for (const SRefusal& refusal : REFUSED) {
            if (name == refusal.name) refuse(word, refusal.instead, mountPoint);
        }
        if (name == "kernel_cache") {
            parsed.kernelCache = true;
        } else if (name == "auto_cache") {
            parsed.autoCache = true;
        } else if (name == "noauto_cache") {
            // The later of auto_cache and noauto_cache decides.
            parsed.autoCache = false;
        } else if (name == "ac_attr_timeout") {
            // auto_cache compares size and modification time at every open
            // already, as with ac_attr_timeout=0.
            acAttrTimeout = word;
        } else {
            // max_read is both noted here and passed on to libfuse; when it is given twice, the
            // last value is noted.
            if (name == "max_read") parsed.maxRead = maxReadOf(word, mountPoint);
            parsed.forLibfuse.push_back(word);
        }
    }
    // Judged after the loop so that the order of the words does not matter:
    // "ac_attr_timeout=0,auto_cache" passes, while "auto_cache,ac_attr_timeout=0,noauto_cache" is
    // refused.
    if (!acAttrTimeout.empty() && !parsed.autoCache) {
        refuse(acAttrTimeout, "it applies only with auto_cache", mountPoint);
    }
    return parsed;
}

}  // namespace fuselib::mount
