// Interposes pthread_mutex_lock for this test binary, so that a test can make
// the next lock attempt fail the way a broken mutex would.
#include "LockFailure.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> failNext{false};

using lock_fn = int (*)(pthread_mutex_t*);

lock_fn realLock() {
    static const lock_fn real = reinterpret_cast<lock_fn>(dlsym(RTLD_NEXT, "pthread_mutex_lock"));
    return real;
}

}  // namespace

void failNextMutexLock() {
    failNext = true;
}

extern "C" __attribute__((visibility("default"))) int pthread_mutex_lock(pthread_mutex_t* mutex) {
    if (failNext.exchange(false)) return EINVAL;
    return realLock()(mutex);
}
