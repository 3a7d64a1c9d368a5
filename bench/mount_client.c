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
 *   THREADS (default 1) splits the 10,000 files between threads.
 *
 *   mount_client statall|openall ROOT THREADS DIRS
 *     stat, or open + close, of every file of a tree whose /files holds DIRS
 *     directories: /files and /dir10k (DIRS * 1,000 + 10,000; 400 small).
 *     Untimed use: the daemon then holds a node of each, and has seen each
 *     opened and released once.
 *
 *   mount_client steady-stat|steady-openread ROOT THREADS PASSES
 *     PASSES whole passes of stat, or of open + read + close, over the 10,000
 *     files, no warm-up of their own (the caller warms with one pass first);
 *     prints the seconds per pass.
 *
 *   mount_client fresh ROOT PUBLISHED READS
 *     READS reads of /fresh/buffer and as many of /fresh/value, each after
 *     reading the version that the server published last in PUBLISHED
 *     (uint64_t at 0 for the buffer, at 8 for the value). The buffer holds
 *     "v=<n> len=<L>" padded to L bytes, the value "<n>\n". Prints, for the
 *     buffer and then the value: reads, stale reads (a version below the one
 *     published before the open), short or torn reads (not the whole of one
 *     version), the largest lag in versions.
 *
 *   FUSELIB_BENCH_SMALL=1 takes 200 files, 16 MiB of /big and one listing;
 *   FUSELIB_BENCH_FILES=N takes the first N of the 10,000 files (for a daemon
 *   run under an instruction counter that slows it down). */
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

static char** paths;
static unsigned file_count = FILES;
static unsigned long long big_bytes = BENCH_BIG_SIZE;
static int list_rounds = 10;
static int passes = 1;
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

static int open_close_pass(unsigned begin, unsigned end) {
    for (unsigned i = begin; i < end; ++i) {
        const int fd = open(paths[i], O_RDONLY);
        if (fd < 0) return fail("open", paths[i]);
        close(fd);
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

struct freshness {
    unsigned long long reads, stale, torn, lag;
};

static unsigned long long published(int fd, off_t at) {
    unsigned long long v = 0;
    if (pread(fd, &v, sizeof v, at) != (ssize_t)sizeof v) return 0;
    return v;
}

/* The whole file as one open, reads to the end and close; its length or -1. */
static ssize_t whole_file(const char* path, char* buf, size_t size) {
    const int fd = open(path, O_RDONLY);
    if (fd < 0) return -1;
    size_t total = 0;
    for (;;) {
        const ssize_t n = read(fd, buf + total, size - 1 - total);
        if (n < 0) {
            close(fd);
            return -1;
        }
        if (n == 0 || (total += (size_t)n) == size - 1) break;
    }
    close(fd);
    buf[total] = '\0';
    return (ssize_t)total;
}

/* A read that shows no version at all is torn; one that shows a version but
 * not the whole of it is torn too, and its version still counts. */
static void judge(struct freshness* f, unsigned long long before, int parsed, int whole,
                  unsigned long long seen) {
    ++f->reads;
    if (!parsed || !whole) ++f->torn;
    if (parsed && seen < before) {
        ++f->stale;
        if (before - seen > f->lag) f->lag = before - seen;
    }
}

static int fresh(const char* root, const char* publish, unsigned long long reads) {
    char buffer_path[4096], value_path[4096];
    snprintf(buffer_path, sizeof buffer_path, "%s/fresh/buffer", root);
    snprintf(value_path, sizeof value_path, "%s/fresh/value", root);
    const int fd = open(publish, O_RDONLY);
    if (fd < 0) return fail("open", publish);
    static char buf[8192];
    struct freshness buffer = {0, 0, 0, 0}, value = {0, 0, 0, 0};
    for (unsigned long long i = 0; i < reads; ++i) {
        unsigned long long before = published(fd, 0);
        ssize_t n = whole_file(buffer_path, buf, sizeof buf);
        if (n < 0) return fail("read", buffer_path);
        unsigned long long seen = 0;
        unsigned length = 0;
        int parsed = sscanf(buf, "v=%llu len=%u", &seen, &length) == 2;
        judge(&buffer, before, parsed, (size_t)n == length && buf[n - 1] == '\n', seen);

        before = published(fd, 8);
        n = whole_file(value_path, buf, sizeof buf);
        if (n < 0) return fail("read", value_path);
        char* end = NULL;
        seen = strtoull(buf, &end, 10);
        judge(&value, before, end != buf, n > 1 && end == buf + n - 1 && *end == '\n', seen);
    }
    close(fd);
    printf("%llu %llu %llu %llu %llu %llu %llu %llu\n", buffer.reads, buffer.stale, buffer.torn,
           buffer.lag, value.reads, value.stale, value.torn, value.lag);
    return 0;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr,
                "usage: %s stat|openread|seq4k|seq128k|seq1m|list ROOT [THREADS]\n"
                "       %s statall|openall ROOT THREADS DIRS\n"
                "       %s steady-stat|steady-openread ROOT THREADS PASSES\n"
                "       %s fresh ROOT PUBLISHED READS\n",
                argv[0], argv[0], argv[0], argv[0]);
        return 2;
    }
    const char* workload = argv[1];
    const char* root = argv[2];
    if (strcmp(workload, "fresh") == 0) {
        if (argc != 5) return 2;
        return fresh(root, argv[3], strtoull(argv[4], NULL, 10));
    }
    const int whole_tree = strcmp(workload, "statall") == 0 || strcmp(workload, "openall") == 0;
    unsigned dirs = BENCH_DIRS;
    if (argc > 3) thread_count = (unsigned)atoi(argv[3]);
    if (argc > 4 && whole_tree) {
        dirs = (unsigned)atoi(argv[4]);
        if (dirs < 1 || dirs > 1000) return 2;
    } else if (argc > 4) {
        passes = atoi(argv[4]);
    }
    if (passes < 1) return 2;
    if (thread_count < 1 || thread_count > 64) return 2;
    const char* small = getenv("FUSELIB_BENCH_SMALL");
    const char* count = getenv("FUSELIB_BENCH_FILES");
    if (small != NULL && *small != '\0' && strcmp(small, "0") != 0) {
        file_count = 200;
        big_bytes = 16u << 20;
        list_rounds = 1;
    } else if (count != NULL && *count != '\0') {
        file_count = (unsigned)strtoul(count, NULL, 10);
        if (file_count < 1 || file_count > FILES) return 2;
    }
    if (whole_tree && file_count == FILES) file_count = dirs * BENCH_FILES_PER_DIR;
    /* The whole tree also takes as many of /dir10k: all of them, or as
     * many as of /files when that is small. */
    const unsigned entries = file_count >= FILES ? BENCH_DIR10K : file_count;
    paths = calloc(file_count + entries, sizeof *paths);
    if (paths == NULL) return 1;
    for (unsigned i = 0; i < file_count; ++i) {
        if (asprintf(&paths[i], "%s/files/d%u/f%u", root, i / BENCH_FILES_PER_DIR,
                     i % BENCH_FILES_PER_DIR) < 0)
            return 1;
    }
    double seconds;
    if (whole_tree) {
        for (unsigned e = 0; e < entries; ++e) {
            if (asprintf(&paths[file_count + e], "%s/dir10k/e%u", root, e) < 0) return 1;
        }
        file_count += entries;
        seconds = timed_pass(workload[0] == 's' ? stat_pass : open_close_pass);
    } else if (strcmp(workload, "steady-stat") == 0 || strcmp(workload, "steady-openread") == 0) {
        int (*fn)(unsigned, unsigned) = workload[7] == 's' ? stat_pass : read_pass;
        seconds = 0;
        for (int k = 0; k < passes && seconds >= 0; ++k) {
            const double one = timed_pass(fn);
            seconds = one < 0 ? -1 : seconds + one;
        }
        if (seconds > 0) seconds /= passes;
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
