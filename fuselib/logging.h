#pragma once

#include "baselib/logging.h"
#include "fuselib/export.h"

namespace fuselib {

// The library's log section, "fuse": one info entry per control request and
// one error entry per failure that an operation turns into EIO.
FUSELIB_EXPORT extern logging::log_section_t fuse_log;

}  // namespace fuselib
