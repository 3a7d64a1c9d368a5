#include "fuselib/OpenFile.h"

namespace fuselib {

IFuseFsOpenFile::~IFuseFsOpenFile() = default;

void IFuseFsOpenFile::flush() {}

IFuseFsOpenable::~IFuseFsOpenable() = default;

}  // namespace fuselib
