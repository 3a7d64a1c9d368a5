/*
 * Anchors the interfaces' virtual destructors and supplies defaults: flush accepts, truncate
 * leaves the size to the item.
 */
#include "fuselib/OpenFile.h"

namespace fuselib {

IFuseFsOpenFile::~IFuseFsOpenFile() = default;

void IFuseFsOpenFile::flush() {}

bool IFuseFsOpenFile::truncate(std::uint64_t) {
    return false;
}

IFuseFsOpenable::~IFuseFsOpenable() = default;

IFuseFsSettable::~IFuseFsSettable() = default;

IFuseFsLink::~IFuseFsLink() = default;

}  // namespace fuselib
