// Replaces every form of the global operator new and delete with malloc and
// free, counting per thread. The operators must be visible to the shared
// libraries (the project builds with hidden visibility), so that the
// library's own allocations come here too.
#include "AllocFailure.h"

#include <cstdlib>
#include <new>

#define FUSELIB_TEST_EXPORT __attribute__((visibility("default")))

namespace {

// The arming state is per thread, so allocations another thread makes meanwhile neither shift the
// count nor take the failure.
thread_local bool armed = false;
thread_local long seen = 0;
thread_local long failAtCount = 0;
bool replaced = false;

// True when this allocation is the one to fail.
bool failsNow() {
    // Set ahead of the armed test, so that even an unarmed allocation shows the replacement is in
    // use.
    replaced = true;
    if (!armed) return false;
    ++seen;
    // Equality fails exactly one allocation. Later ones succeed and are still counted, so a
    // handler can allocate while it reports the failure: with failAtCount 3, the third call fails
    // and the fourth does not. seen is at least 1 here, which is why 0 never matches.
    return seen == failAtCount;
}

void* allocate(std::size_t size) {
    if (failsNow()) throw std::bad_alloc();
    // malloc(0) may return null, which the next line would take for exhausted memory, while
    // operator new must return a usable pointer even for size 0.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
    if (failsNow()) throw std::bad_alloc();
    const auto alignment = static_cast<std::size_t>(align);
    // aligned_alloc is given a multiple of the alignment: 40 bytes aligned to 32 become (40 + 31)
    // / 32 * 32 = 64. Size 0 rounds to 0, so the call below asks for one whole alignment unit
    // instead.
    const std::size_t rounded = (size + alignment - 1) / alignment * alignment;
    void* p = std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

}  // namespace

namespace fuselib::test {

void armAllocations(long failAt) {
    seen = 0;
    failAtCount = failAt;
    armed = true;
}

long disarmAllocations() {
    armed = false;
    // The count stays readable after disarming and is reset only by the next armAllocations on
    // this thread.
    return seen;
}

// Calls the operator functions directly, because a compiler may drop a new expression together
// with its delete, and then nothing would reach failsNow.
bool allocationsReplaced() {
    ::operator delete(::operator new(1));
    return replaced;
}

}  // namespace fuselib::test

FUSELIB_TEST_EXPORT void* operator new(std::size_t size) { return allocate(size); }
FUSELIB_TEST_EXPORT void* operator new[](std::size_t size) { return allocate(size); }
// The nothrow forms share the same counter, and an injected failure reaches their caller as a null
// pointer.
FUSELIB_TEST_EXPORT void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
FUSELIB_TEST_EXPORT void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
FUSELIB_TEST_EXPORT void* operator new(std::size_t size, std::align_val_t align) {
    return allocateAligned(size, align);
}
FUSELIB_TEST_EXPORT void* operator new[](std::size_t size, std::align_val_t align) {
    return allocateAligned(size, align);
}
FUSELIB_TEST_EXPORT void* operator new(std::size_t size, std::align_val_t align,
                                       const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, align);
    } catch (...) {
        return nullptr;
    }
}
FUSELIB_TEST_EXPORT void* operator new[](std::size_t size, std::align_val_t align,
                                         const std::nothrow_t&) noexcept {
    try {
        return allocateAligned(size, align);
    } catch (...) {
        return nullptr;
    }
}

// free releases memory from both malloc and aligned_alloc, so every form of delete can ignore its
// size and alignment arguments.
FUSELIB_TEST_EXPORT void operator delete(void* p) noexcept { std::free(p); }
FUSELIB_TEST_EXPORT void operator delete[](void* p) noexcept { std::free(p); }
FUSELIB_TEST_EXPORT void operator delete(void* p, std::size_t) noexcept { std::free(p); }
FUSELIB_TEST_EXPORT void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
FUSELIB_TEST_EXPORT void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
FUSELIB_TEST_EXPORT void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
FUSELIB_TEST_EXPORT void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
FUSELIB_TEST_EXPORT void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
FUSELIB_TEST_EXPORT void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
FUSELIB_TEST_EXPORT void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
FUSELIB_TEST_EXPORT void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
FUSELIB_TEST_EXPORT void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
