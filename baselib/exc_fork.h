// Inside the base library only: the logging's fork handlers hold the
// describers' lock across fork(), after the sink's lock, since a sink may
// describe an exception while it holds its own.
#pragma once

namespace exc::forking {

// Never throw: they run in fork()'s handlers. lockDescribers says whether it
// locked; only then may unlockDescribers be called.
bool lockDescribers() noexcept;
void unlockDescribers() noexcept;  // in the parent and in the child alike

}  // namespace exc::forking
