// The requests of the kernel, on libfuse's low-level API: each turns one
// request into calls of the IFuseFs and answers it exactly once, whatever
// the tree threw. The frame of a request is in Request.h, access control in
// Access.h, the open files and listings in OpenFiles.h and Listings.h.
#pragma once

#include "fusemount/Access.h"
#include "fusemount/ServeContext.h"
#include "fusemount/export.h"

#include <fuse_lowlevel.h>

#include <string>
#include <vector>

namespace fuselib::mount {

FUSEMOUNT_EXPORT const fuse_lowlevel_ops& operations();

// The request bodies without libfuse's request, for tests: each returns 0
// or a negative errno and never throws.
namespace direct {
FUSEMOUNT_EXPORT int open(SServeContext& context, const std::string& path, fuse_file_info& fi,
                          const SCaller& caller);
FUSEMOUNT_EXPORT int release(SServeContext& context, fuse_file_info& fi);
FUSEMOUNT_EXPORT int listXattr(SServeContext& context, const std::string& path,
                               const SCaller& caller, std::string& names);
FUSEMOUNT_EXPORT int ioctl(SServeContext& context, fuse_file_info& fi, unsigned int cmd,
                           unsigned int flags, void* data);
// The names a listing shows, in order.
FUSEMOUNT_EXPORT int list(SServeContext& context, const std::string& path,
                          std::vector<std::string>& names);
}  // namespace direct

}  // namespace fuselib::mount
