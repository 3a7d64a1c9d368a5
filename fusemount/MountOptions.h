// The -o words of SFuseMountOptions::extraOptions as the mount takes them.
// A word that a field of SFuseMountOptions sets, or that the mount would
// override, is refused with the field to use; the words the mount acts on
// itself are taken out; all others go to libfuse as they are, which refuses
// what it does not know.
#pragma once

#include <string>
#include <vector>

namespace fuselib::mount {

struct SExtraOptions {
    // max_read=N, repeated at INIT as libfuse requires; 0 when not given.
    unsigned maxRead = 0;
    // kernel_cache: as SFuseMountOptions::keepCache.
    bool kernelCache = false;
    // auto_cache (noauto_cache takes it back): an item's pages stay across
    // opens while its size and modification time stay.
    bool autoCache = false;
    // Every other word, for libfuse.
    std::vector<std::string> forLibfuse;
};

// Throws exc::CRuntimeExc naming the word, the mount point and what to use
// instead.
SExtraOptions parseExtraOptions(const std::vector<std::string>& extraOptions,
                                const std::string& mountPoint);

}  // namespace fuselib::mount
