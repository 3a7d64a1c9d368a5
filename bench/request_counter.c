/* Counts the requests a FUSE daemon reads from /dev/fuse and the replies it
 * writes there, whatever the daemon is (ours, the floor, fusepy): preloaded
 * into it with LD_PRELOAD, it wraps the libc calls libfuse makes on the
 * device. The counts live in a file that the benchmark script made and reads
 * at any time, so that it can take them right before and after a workload:
 *
 *   FUSELIB_BENCH_COUNTS=FILE LD_PRELOAD=.../libfuselib_bench_counter.so daemon ...
 *
 * FILE holds two uint64_t: requests read, replies written. Without
 * FUSELIB_BENCH_COUNTS nothing is counted and every call goes straight on.
 *
 * A descriptor is looked at (fstat: the FUSE misc device, 10:229) the first
 * time a wrapped call sees it; only the answer "FUSE device" is kept, until
 * close(), so that a reused number is looked at again. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define TRACKED_FDS 4096

static uint64_t* counts; /* [0] requests read, [1] replies written */
static unsigned char is_fuse[TRACKED_FDS];

static ssize_t (*real_read)(int, void*, size_t);
static ssize_t (*real_write)(int, const void*, size_t);
static ssize_t (*real_writev)(int, const struct iovec*, int);
static ssize_t (*real_splice)(int, loff_t*, int, loff_t*, size_t, unsigned int);
static int (*real_close)(int);

/* Resolved on first use too: another library's constructor may read or
 * write before ours runs. */
static void resolve(void) {
    if (real_close != NULL) return;
    real_read = (ssize_t(*)(int, void*, size_t))dlsym(RTLD_NEXT, "read");
    real_write = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
    real_writev = (ssize_t(*)(int, const struct iovec*, int))dlsym(RTLD_NEXT, "writev");
    real_splice =
        (ssize_t(*)(int, loff_t*, int, loff_t*, size_t, unsigned int))dlsym(RTLD_NEXT, "splice");
    __atomic_store_n(&real_close, (int (*)(int))dlsym(RTLD_NEXT, "close"), __ATOMIC_RELEASE);
}

__attribute__((constructor)) static void counter_init(void) {
    resolve();
    const char* file = getenv("FUSELIB_BENCH_COUNTS");
    if (file == NULL || *file == '\0') return;
    const int fd = open(file, O_RDWR | O_CLOEXEC);
    if (fd < 0) return;
    void* page = mmap(NULL, 2 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    real_close(fd);
    if (page != MAP_FAILED) counts = page;
}

static int fuse_device(int fd) {
    if (counts == NULL || fd < 0 || fd >= TRACKED_FDS) return 0;
    if (__atomic_load_n(&is_fuse[fd], __ATOMIC_RELAXED)) return 1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != makedev(10, 229)) return 0;
    __atomic_store_n(&is_fuse[fd], 1, __ATOMIC_RELAXED);
    return 1;
}

static void count(int which, ssize_t result, int fd) {
    if (result > 0 && fuse_device(fd)) __atomic_fetch_add(&counts[which], 1, __ATOMIC_RELAXED);
}

ssize_t read(int fd, void* buf, size_t size) {
    resolve();
    const ssize_t result = real_read(fd, buf, size);
    count(0, result, fd);
    return result;
}

ssize_t write(int fd, const void* buf, size_t size) {
    resolve();
    const ssize_t result = real_write(fd, buf, size);
    count(1, result, fd);
    return result;
}

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
    resolve();
    const ssize_t result = real_writev(fd, iov, iovcnt);
    count(1, result, fd);
    return result;
}

/* libfuse's splice mode reads requests from the device into a pipe and may
 * move replies from a pipe to the device. */
ssize_t splice(int in, loff_t* in_off, int out, loff_t* out_off, size_t len, unsigned int flags) {
    resolve();
    const ssize_t result = real_splice(in, in_off, out, out_off, len, flags);
    count(0, result, in);
    count(1, result, out);
    return result;
}

int close(int fd) {
    resolve();
    if (fd >= 0 && fd < TRACKED_FDS) __atomic_store_n(&is_fuse[fd], 0, __ATOMIC_RELAXED);
    return real_close(fd);
}
