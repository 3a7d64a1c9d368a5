#pragma once

// The next pthread_mutex_lock of the process fails with EINVAL.
void failNextMutexLock();
