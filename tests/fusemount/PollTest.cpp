// poll, select and epoll on files of the mount.
#include "MountFixture.h"

namespace fuselib::test {
namespace {}  // namespace
}  // namespace fuselib::test
