// The mount's own descriptors stay off 0, 1 and 2. A program started with
// one of them closed would otherwise get a mount descriptor there, and
// whatever it or the log writes to "stdin" or "stderr" would reach the
// mount's stop event or its watcher instead.
#pragma once

namespace fuselib::mount {

// fd itself when it is -1 or above 2; otherwise a close-on-exec copy at 3 or
// above, the original closed. -1 with errno when no copy can be made (fd is
// closed then too).
int aboveStandardStreams(int fd) noexcept;

}  // namespace fuselib::mount
