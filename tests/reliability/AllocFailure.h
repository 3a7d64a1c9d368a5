// A failing allocation on demand: this test binary replaces the global
// operator new, so that a test can walk a failure through every allocation
// one call makes.
#pragma once

namespace fuselib::test {

// From now on, counts the allocations of the calling thread and fails the
// one numbered failAt (the first is 1) with std::bad_alloc; 0 never fails.
void armAllocations(long failAt);
// Stops counting and returns how many allocations the thread made while
// armed, the failed one included.
long disarmAllocations();
// True when the replacement is in use (it is not under TSan).
bool allocationsReplaced();

}  // namespace fuselib::test
