/* One timed workload on a mounted benchmark tree; prints the seconds it took.
 * Every result is checked, so a contestant that answers wrongly fails
 * instead of looking fast.
 *
 *   mount_client WORKLOAD ROOT [THREADS]
 *     stat       stat of the 10,000 files /files/d*\/f*
 *     openread   open + read + close of the 10,000 files, each part of them
 *                right after an untimed pass over the same part
 *     seq128k    sequential read of /big, 128 KiB per read
 *     seq1m      sequential read of /big, 1 MiB per read
 *     seq4k      sequential read of the first 256 MiB of /big, 4 KiB per read
 *     list       10 listings of /dir10k
 *     statall    stat of every file of the tree, /files and /dir10k (20,000,
 *                400 small; untimed use: the daemon then holds a node of each)
 *   THREADS (default 1) splits the 10,000 files between threads.
 *   FUSELIB_BENCH_SMALL=1 takes 200 files, 16 MiB of /big and one listing. */
#define _GNU_SOURCE
#include "bench_content.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#define FILES (BENCH_DIRS * BENCH_FILES_PER_DIR)

static char* paths[FILES + BENCH_DIR10K];
static unsigned file_count = FILES;
static unsigned long long big_bytes = BENCH_BIG_SIZE;
static int list_rounds = 10;
static unsigned thread_count = 1;
static pthread_barrier_t start_line;
static int (*pass_fn)(unsigned begin, unsigned end);

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static int fail(const char* what, const char* path) {
    fprintf(stderr, "mount_client: %s: %s\n", what, path);
    return 1;
}

static int stat_pass(unsigned begin, unsigned end) {
    struct stat st;
    for (unsigned i = begin; i < end; ++i) {
        if (stat(paths[i], &st) != 0) return fail("stat", paths[i]);
        if (st.st_size != BENCH_SMALL_SIZE || !S_ISREG(st.st_mode)) return fail("size", paths[i]);
    }
    return 0;
}

static int read_pass(unsigned begin, unsigned end) {
    char buf[4096];
    for (unsigned i = begin; i < end; ++i) {
        const int fd = open(paths[i], O_RDONLY);
        if (fd < 0) return fail("open", paths[i]);
        const ssize_t n = read(fd, buf, sizeof buf);
        close(fd);
        if (n != BENCH_SMALL_SIZE || memcmp(buf, bench_small_content, BENCH_SMALL_SIZE) != 0)
            return fail("content", paths[i]);
    }
    return 0;
}

/* The files of a thread are done in `phases` parts. With `warm`, each part
 * is first done once untimed, so that the timed pass finds the names and
 * attributes cached (well within a 1 s timeout) and the page cache as the
 * daemon's options leave it. */
static unsigned phases = 1;
static int warm = 0;

static void* worker(void* arg) {
    const unsigned index = (unsigned)(size_t)arg;
    const unsigned begin = file_count * index / thread_count;
    const unsigned end = file_count * (index + 1) / thread_count;
    int failed = 0;
    for (unsigned k = 0; k < phases; ++k) {
        const unsigned from = begin + (end - begin) * k / phases;
        const unsigned to = begin + (end - begin) * (k + 1) / phases;
        if (warm && !failed) failed |= pass_fn(from, to);
        pthread_barrier_wait(&start_line);
        if (!failed) failed |= pass_fn(from, to);
        pthread_barrier_wait(&start_line);
    }
    return (void*)(size_t)failed;
}

/* Seconds of the timed passes over the files, split between the threads. */
static double timed_pass(int (*fn)(unsigned, unsigned)) {
    pass_fn = fn;
    pthread_t threads[64];
    pthread_barrier_init(&start_line, NULL, thread_count + 1);
    for (unsigned i = 0; i < thread_count; ++i)
        pthread_create(&threads[i], NULL, worker, (void*)(size_t)i);
    double seconds = 0;
    for (unsigned k = 0; k < phases; ++k) {
        pthread_barrier_wait(&start_line);
        const double begin = now();
        pthread_barrier_wait(&start_line);
        seconds += now() - begin;
    }
    int failed = 0;
    for (unsigned i = 0; i < thread_count; ++i) {
        void* result;
        pthread_join(threads[i], &result);
        failed |= result != NULL;
    }
    pthread_barrier_destroy(&start_line);
    return failed ? -1 : seconds;
}

static double sequential(const char* root, size_t chunk) {
    char path[4096];
    snprintf(path, sizeof path, "%s/big", root);
    char* buf = aligned_alloc(4096, chunk);
    char* expected = aligned_alloc(4096, chunk);
    const double begin = now();
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return fail("open", path), -1;
    unsigned long long total = 0;
    while (total < big_bytes) {
        const ssize_t n = read(fd, buf, chunk);
        if (n < 0) return fail("read", path), -1;
        if (n == 0) break;
        /* Spot check: the first and last byte of every read. */
        if (bench_read_big(expected, 1, total) != 1 || buf[0] != expected[0] ||
            bench_read_big(expected, 1, total + (size_t)n - 1) != 1 || buf[n - 1] != expected[0])
            return fail("content", path), -1;
        total += (unsigned long long)n;
    }
    close(fd);
    const double seconds = now() - begin;
    free(buf);
    free(expected);
    if (total < big_bytes) return fail("size", path), -1;
    return seconds;
}

static double listing(const char* root) {
    char path[4096];
    snprintf(path, sizeof path, "%s/dir10k", root);
    const double begin = now();
    for (int round = 0; round < list_rounds; ++round) {
        DIR* dir = opendir(path);
        if (dir == NULL) return fail("opendir", path), -1;
        unsigned count = 0;
        while (readdir(dir) != NULL) ++count;
        closedir(dir);
        if (count != BENCH_DIR10K + 2) return fail("count", path), -1;
    }
    return now() - begin;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s stat|openread|seq4k|seq128k|seq1m|list|statall ROOT [THREADS]\n",
                argv[0]);
        return 2;
    }
    const char* workload = argv[1];
    const char* root = argv[2];
    if (argc > 3) thread_count = (unsigned)atoi(argv[3]);
    if (thread_count < 1 || thread_count > 64) return 2;
    const char* small = getenv("FUSELIB_BENCH_SMALL");
    if (small != NULL && *small != '\0' && strcmp(small, "0") != 0) {
        file_count = 200;
        big_bytes = 16u << 20;
        list_rounds = 1;
    }
    for (unsigned d = 0; d < BENCH_DIRS; ++d) {
        for (unsigned f = 0; f < BENCH_FILES_PER_DIR; ++f) {
            if (asprintf(&paths[d * BENCH_FILES_PER_DIR + f], "%s/files/d%u/f%u", root, d, f) < 0)
                return 1;
        }
    }
    double seconds;
    if (strcmp(workload, "statall") == 0) {
        const unsigned files = file_count;
        const unsigned entries = file_count == FILES ? BENCH_DIR10K : file_count;
        for (unsigned e = 0; e < entries; ++e) {
            free(paths[files + e]); /* the small run reuses slots of /files */
            if (asprintf(&paths[files + e], "%s/dir10k/e%u", root, e) < 0) return 1;
        }
        file_count = files + entries;
        seconds = timed_pass(stat_pass);
    } else if (strcmp(workload, "stat") == 0) {
        seconds = timed_pass(stat_pass);
    } else if (strcmp(workload, "openread") == 0) {
        phases = 20;
        warm = 1;
        seconds = timed_pass(read_pass);
    } else if (strcmp(workload, "seq128k") == 0) {
        seconds = sequential(root, 128 * 1024);
    } else if (strcmp(workload, "seq4k") == 0) {
        if (big_bytes > (256u << 20)) big_bytes = 256u << 20;
        seconds = sequential(root, 4096);
    } else if (strcmp(workload, "seq1m") == 0) {
        seconds = sequential(root, 1024 * 1024);
    } else if (strcmp(workload, "list") == 0) {
        seconds = listing(root);
    } else {
        fprintf(stderr, "mount_client: unknown workload %s\n", workload);
        return 2;
    }
    if (seconds < 0) return 1;
    printf("%.9f\n", seconds);
    return 0;
}
