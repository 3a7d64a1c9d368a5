/* The floor of the mounted benchmarks: the benchmark tree served by the least
 * a libfuse3 high-level daemon can do. Paths are parsed in place, nothing is
 * looked up, allocated or logged; what our adapter costs beyond this is ours.
 *
 *   floor_fuse MOUNTPOINT [-f] [-s] [-d] [-o OPT,...] [--timeout=SECONDS]
 *              [--direct-io] [--splice] [--readahead=BYTES] [--dirs=N]
 *
 * Everything else is libfuse's own options, so that the floor takes the same
 * -o words as our adapter: -s (one thread), -o max_threads=N, -o clone_fd,
 * -o max_read=N, -o kernel_cache (keep the page cache across opens),
 * -o default_permissions, -o auto_unmount, -o fsname=NAME.
 *
 * Tree: /files/d0../d9/f0../f999 (64 bytes; --dirs=N: d0 to d<N-1>), /big
 * (1 GiB, generated on read), /dir10k/e0../e9999 (64 bytes). */
#define FUSE_USE_VERSION 314

#include "bench_content.h"

#include <errno.h>
#include <limits.h>
#include <fuse.h>
#include <fuse_lowlevel.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

/* Answers each request from the text of the path alone: classify turns a path into a node kind,
   and getattr, open and readdir build their replies from it. Open leaves the kind in the file
   handle, so read needs no path at all. The settings, the directory count, the mount time and the
   owner are filled in main before the loop starts; the handlers only read them, so worker threads
   share them without a lock. */
struct floor_options {
    char* timeout;
    /* libfuse 3.14 has no -o for these three. */
    int direct_io;
    int splice;
    /* Zero means not given for the three numbers: init then leaves the connection's values alone,
       and --dirs=0 keeps the default count. */
    unsigned readahead;
    unsigned max_read;
    unsigned dirs;
};

static struct floor_options options;
static double timeout_seconds = 1.0;
/* Shared by classify and readdir, so that a listing shows exactly the directories that resolve. */
static unsigned dir_count = BENCH_DIRS;
static struct timespec mount_time;
static uid_t owner;
static gid_t group;

/* The offset tells fuse_opt_parse which field to fill. A text with a % format stores the parsed
   argument there; one without stores value. */
#define OPTION(text, field, value) {text, offsetof(struct floor_options, field), value}
enum { KEY_MAX_READ };
static const struct fuse_opt option_spec[] = {
    OPTION("--timeout=%s", timeout, 0),
    OPTION("--direct-io", direct_io, 1),
    OPTION("--splice", splice, 1),
    OPTION("--readahead=%u", readahead, 0),
    OPTION("--dirs=%u", dirs, 0),
    /* FUSE_OPT_KEY spelled out: its -1U offset trips clang's conversion warning. */
    {"max_read=", (unsigned long)-1U, KEY_MAX_READ},
    FUSE_OPT_END};

/* max_read is the mount's, and init must repeat it: noted, then left in. */
static int keep_option(void* data, const char* arg, int key, struct fuse_args* outargs) {
    (void)data;
    (void)outargs;
    /* The 9 skips "max_read=": "max_read=131072" yields 131072. */
    if (key == KEY_MAX_READ) options.max_read = (unsigned)strtoul(arg + 9, NULL, 10);
    /* 1 keeps the argument, 0 would drop it. Words that match no entry of the table come through
       here too, so the mountpoint and libfuse's own options survive for the parsers in main. */
    return 1;
}

enum node_kind { NODE_NONE, NODE_DIR, NODE_SMALL, NODE_BIG };

/* "<prefix><decimal below limit>" up to the end or a '/', where *end then
 * points; 0 if the text is anything else. */
static int parse_component(const char* text, char prefix, unsigned limit, const char** end) {
    if (text[0] != prefix || text[1] < '0' || text[1] > '9') return 0;
    /* Each node has a single spelling: "d0" passes, "d07" does not. */
    if (text[1] == '0' && text[2] != '\0' && text[2] != '/') return 0;
    unsigned value = 0;
    const char* p = text + 1;
    for (; *p && *p != '/'; ++p) {
        if (*p < '0' || *p > '9') return 0;
        value = value * 10u + (unsigned)(*p - '0');
        /* Tested at every digit, so a long run of digits stops early: with a limit of 1000,
           "f1000" goes 1, 10, 100, 1000 and is refused at the last. */
        if (value >= limit) return 0;
    }
    *end = p;
    return 1;
}

/* "<prefix><decimal below limit>" and nothing else. */
static int parse_index(const char* text, char prefix, unsigned limit) {
    const char* end;
    /* parse_component also stops at a '/', so "f3/x" gets past it and is refused by the end test.
       end is set only on success, hence the order of the two. */
    return parse_component(text, prefix, limit, &end) && *end == '\0';
}

static enum node_kind classify(const char* path) {
    if (strcmp(path, "/") == 0) return NODE_DIR;
    if (strcmp(path, "/big") == 0) return NODE_BIG;
    if (strncmp(path, "/files", 6) == 0) {
        const char* rest = path + 6;
        if (*rest == '\0') return NODE_DIR;
        /* The prefix test alone would let "/filesystem" in; the '/' rules it out. For
           "/files/d3/f12", rest goes from "/d3/f12" to "/f12", and the file name is then parsed
           from behind the slash. */
        if (*rest != '/' || !parse_component(rest + 1, 'd', dir_count, &rest)) return NODE_NONE;
        if (*rest == '\0') return NODE_DIR;
        return parse_index(rest + 1, 'f', BENCH_FILES_PER_DIR) ? NODE_SMALL : NODE_NONE;
    }
    if (strncmp(path, "/dir10k", 7) == 0) {
        const char* rest = path + 7;
        if (*rest == '\0') return NODE_DIR;
        if (*rest != '/') return NODE_NONE;
        return parse_index(rest + 1, 'e', BENCH_DIR10K) ? NODE_SMALL : NODE_NONE;
    }
    return NODE_NONE;
}

static void* floor_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    if (options.max_read) conn->max_read = options.max_read;
    if (options.readahead) conn->max_readahead = options.readahead;
    if (options.splice) {
        /* Only what the kernel offers may be asked for, hence the mask with capable. */
        conn->want |= conn->capable &
                      (FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
    }
    cfg->entry_timeout = timeout_seconds;
    cfg->attr_timeout = timeout_seconds;
    /* Names that do not exist are not cached: each new lookup of one comes back to getattr. */
    cfg->negative_timeout = 0;
    cfg->direct_io = options.direct_io;
    return NULL;
}

static int floor_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    const enum node_kind kind = classify(path);
    if (kind == NODE_NONE) return -ENOENT;
    memset(st, 0, sizeof *st);
    st->st_uid = owner;
    st->st_gid = group;
    st->st_atim = mount_time;
    st->st_ctim = mount_time;
    if (kind == NODE_DIR) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        st->st_mtim = mount_time;
        return 0;
    }
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = kind == NODE_BIG ? (off_t)BENCH_BIG_SIZE : (off_t)BENCH_SMALL_SIZE;
    /* Rounded up to 512-byte units: 64 bytes take (64 + 511) / 512 = 1 block. */
    st->st_blocks = (st->st_size + 511) / 512;
    /* Files keep the same modification time from one mount to the next, while directories take the
       mount's. */
    st->st_mtim.tv_sec = 1700000000;
    return 0;
}

static int floor_open(const char* path, struct fuse_file_info* fi) {
    const enum node_kind kind = classify(path);
    if (kind == NODE_NONE) return -ENOENT;
    if (kind == NODE_DIR) return -EISDIR;
    /* Read picks its content by this number and never parses the path again. */
    fi->fh = (uint64_t)kind;
    return 0;
}

static int floor_read(const char* path, char* buf, size_t size, off_t offset,
                      struct fuse_file_info* fi) {
    (void)path;
    /* Open lets only the two file kinds through, so whatever is not NODE_BIG is a small file. */
    if (fi->fh == NODE_BIG) return (int)bench_read_big(buf, size, (uint64_t)offset);
    return (int)bench_read_small(buf, size, (uint64_t)offset);
}

static int floor_release(const char* path, struct fuse_file_info* fi) {
    (void)path;
    (void)fi;
    return 0;
}

/* Each entry is given offset 0, which makes libfuse collect the whole listing in one call; that is
   why the offset argument can be ignored. */
static int floor_readdir(const char* path, void* buf, fuse_fill_dir_t filler, off_t offset,
                         struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    /* Room for the longest name: a letter, ten digits of a 32-bit unsigned and the terminator make
       12. */
    char name[16];
    if (strcmp(path, "/") == 0) {
        filler(buf, ".", NULL, 0, 0);
        filler(buf, "..", NULL, 0, 0);
        filler(buf, "dir10k", NULL, 0, 0);
        filler(buf, "files", NULL, 0, 0);
        filler(buf, "big", NULL, 0, 0);
        return 0;
    }
    if (strcmp(path, "/files") == 0) {
        filler(buf, ".", NULL, 0, 0);
        filler(buf, "..", NULL, 0, 0);
        for (unsigned i = 0; i < dir_count; ++i) {
            snprintf(name, sizeof name, "d%u", i);
            filler(buf, name, NULL, 0, 0);
        }
        return 0;
    }
    if (strcmp(path, "/dir10k") == 0) {
        filler(buf, ".", NULL, 0, 0);
        filler(buf, "..", NULL, 0, 0);
        for (unsigned i = 0; i < BENCH_DIR10K; ++i) {
            snprintf(name, sizeof name, "e%u", i);
            filler(buf, name, NULL, 0, 0);
        }
        return 0;
    }
    /* The other directories have returned above, so only a /files/d<N> can get here. */
    if (classify(path) == NODE_DIR) {
        filler(buf, ".", NULL, 0, 0);
        filler(buf, "..", NULL, 0, 0);
        for (unsigned i = 0; i < BENCH_FILES_PER_DIR; ++i) {
            snprintf(name, sizeof name, "f%u", i);
            filler(buf, name, NULL, 0, 0);
        }
        return 0;
    }
    return -ENOENT;
}

static const struct fuse_operations floor_operations = {
    .init = floor_init,
    .getattr = floor_getattr,
    .open = floor_open,
    .read = floor_read,
    .release = floor_release,
    .readdir = floor_readdir,
};

int main(int argc, char* argv[]) {
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    /* Takes out our own words first; libfuse's parsers would not know them. */
    if (fuse_opt_parse(&args, &options, option_spec, keep_option) != 0) return 2;
    if (options.timeout) timeout_seconds = strtod(options.timeout, NULL);
    if (options.dirs) dir_count = options.dirs;

    struct fuse_cmdline_opts cmdline;
    if (fuse_parse_cmdline(&args, &cmdline) != 0) return 2;
    if (cmdline.mountpoint == NULL) {
        fprintf(stderr, "usage: %s MOUNTPOINT [options]\n", argv[0]);
        return 2;
    }
    clock_gettime(CLOCK_REALTIME, &mount_time);
    owner = getuid();
    group = getgid();

    struct fuse* fuse = fuse_new(&args, &floor_operations, sizeof floor_operations, NULL);
    if (fuse == NULL) return 1;
    /* Stays 1 if the mount, the daemonizing or the signal handlers fail, so those end in exit
       status 1. */
    int result = 1;
    if (fuse_mount(fuse, cmdline.mountpoint) == 0) {
        /* Forks after the mount, so that a failed mount still reaches the caller's exit status,
           and before the loop, because threads would not survive the fork. */
        if (fuse_daemonize(cmdline.foreground) == 0 &&
            fuse_set_signal_handlers(fuse_get_session(fuse)) == 0) {
            if (cmdline.singlethread) {
                result = fuse_loop(fuse);
            } else {
                struct fuse_loop_config* loop = fuse_loop_cfg_create();
                fuse_loop_cfg_set_clone_fd(loop, (unsigned)cmdline.clone_fd);
                fuse_loop_cfg_set_max_threads(loop, cmdline.max_threads);
                /* UINT_MAX marks the option as not given; libfuse's default then stands. */
                if (cmdline.max_idle_threads != UINT_MAX)
                    fuse_loop_cfg_set_idle_threads(loop, cmdline.max_idle_threads);
                result = fuse_loop_mt(fuse, loop);
                fuse_loop_cfg_destroy(loop);
            }
            fuse_remove_signal_handlers(fuse_get_session(fuse));
        }
        fuse_unmount(fuse);
    }
    fuse_destroy(fuse);
    /* fuse_parse_cmdline allocated this string and leaves it to the caller to free. */
    free(cmdline.mountpoint);
    fuse_opt_free_args(&args);
    /* The loop may return a negative errno or a signal number; both become a plain 1. */
    return result == 0 ? 0 : 1;
}
