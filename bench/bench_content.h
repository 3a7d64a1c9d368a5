/* The content every contestant serves, so that no one does more work per byte
 * than another. Plain C: the floor daemon and the C++ programs share it. */
#ifndef FUSELIB_BENCH_CONTENT_H
#define FUSELIB_BENCH_CONTENT_H

#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
#define BENCH_CAST(type, value) static_cast<type>(value)
#else
#define BENCH_CAST(type, value) ((type)(value))
#endif

#define BENCH_SMALL_SIZE 64u
#define BENCH_BIG_SIZE (1024ull * 1024ull * 1024ull)
#define BENCH_DIRS 10u
#define BENCH_FILES_PER_DIR 1000u
#define BENCH_DIR10K 10000u

/* 63 visible bytes and a newline. */
static const char bench_small_content[BENCH_SMALL_SIZE + 1] =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.\n";

static inline size_t bench_read_small(char* buf, size_t size, uint64_t offset) {
    if (offset >= BENCH_SMALL_SIZE) return 0;
    size_t n = BENCH_SMALL_SIZE - BENCH_CAST(size_t, offset);
    if (n > size) n = size;
    memcpy(buf, bench_small_content + offset, n);
    return n;
}

/* /big: each 4 KiB page holds one letter, 'a' + page % 26, generated on read. */
static inline size_t bench_read_big(char* buf, size_t size, uint64_t offset) {
    if (offset >= BENCH_BIG_SIZE) return 0;
    if (size > BENCH_BIG_SIZE - offset) size = BENCH_CAST(size_t, BENCH_BIG_SIZE - offset);
    size_t done = 0;
    while (done < size) {
        const uint64_t at = offset + done;
        size_t run = BENCH_CAST(size_t, 4096u - (at & 4095u));
        if (run > size - done) run = size - done;
        memset(buf + done, 'a' + BENCH_CAST(int, (at >> 12) % 26u), run);
        done += run;
    }
    return size;
}

#endif
