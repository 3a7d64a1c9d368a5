/* The low-level floor of the mounted benchmarks: the tree of floor_fuse.c
 * served straight on libfuse3's low-level API, the best a hand-written daemon
 * does. Every node lives in a flat table and its inode number is its index,
 * so a lookup is a parse of the name and a reply; nothing is counted,
 * allocated or logged, and the kernel's lookup counts need no bookkeeping
 * because no node ever goes.
 *
 *   floor_fuse_ll MOUNTPOINT [-f] [-s] [-d] [-o OPT,...] [--timeout=SECONDS]
 *                 [--direct-io] [--splice] [--readahead=BYTES] [--dirs=N]
 *
 * The same words as floor_fuse: -s (one thread), -o max_threads=N,
 * -o clone_fd, -o max_read=N, -o kernel_cache (keep the page cache across
 * opens), -o default_permissions, -o auto_unmount, -o fsname=NAME.
 *
 * Tree: /files/d0../d9/f0../f999 (64 bytes; --dirs=N: d0 to d<N-1>), /big
 * (1 GiB, generated on read), /dir10k/e0../e9999 (64 bytes). */
#define FUSE_USE_VERSION 314

#include "bench_content.h"

#include <errno.h>
#include <fuse_lowlevel.h>
#include <limits.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

struct floor_options {
    char* timeout;
    int direct_io;
    int splice;
    int kernel_cache;
    unsigned readahead;
    unsigned max_read;
    unsigned dirs;
};

static struct floor_options options;
static double timeout_seconds = 1.0;
static struct timespec mount_time;
static uid_t owner;
static gid_t group;

#define OPTION(text, field, value) \
    { text, offsetof(struct floor_options, field), value }
enum { KEY_MAX_READ };
static const struct fuse_opt option_spec[] = {
    OPTION("--timeout=%s", timeout, 0),
    OPTION("--direct-io", direct_io, 1),
    OPTION("--splice", splice, 1),
    OPTION("--readahead=%u", readahead, 0),
    OPTION("--dirs=%u", dirs, 0),
    /* A high-level word that the low-level session does not know: ours. */
    OPTION("kernel_cache", kernel_cache, 1),
    /* FUSE_OPT_KEY spelled out: its -1U offset trips clang's conversion warning. */
    {"max_read=", (unsigned long)-1U, KEY_MAX_READ},
    FUSE_OPT_END};

/* max_read is the mount's, and init must repeat it: noted, then left in. */
static int keep_option(void* data, const char* arg, int key, struct fuse_args* outargs) {
    (void)data;
    (void)outargs;
    if (key == KEY_MAX_READ) options.max_read = (unsigned)strtoul(arg + 9, NULL, 10);
    return 1;
}

/* The inode table: root, /files, its directories and their files, /dir10k
 * and its entries, /big; laid out once the number of directories is known. */
enum { INO_ROOT = FUSE_ROOT_ID, INO_FILES, INO_DIRS };
static unsigned dir_count = BENCH_DIRS;
static fuse_ino_t INO_FILE0, INO_DIR10K, INO_ENTRY0, INO_BIG, INO_COUNT;

enum node_kind { NODE_DIR, NODE_SMALL, NODE_BIG };

struct node {
    fuse_ino_t parent;
    enum node_kind kind;
    char name[12];
};

static struct node* nodes;

static void set_node(fuse_ino_t ino, fuse_ino_t parent, enum node_kind kind, char prefix,
                     unsigned number) {
    nodes[ino].parent = parent;
    nodes[ino].kind = kind;
    snprintf(nodes[ino].name, sizeof nodes[ino].name, "%c%u", prefix, number);
}

static int build_table(void) {
    INO_FILE0 = INO_DIRS + dir_count;
    INO_DIR10K = INO_FILE0 + dir_count * BENCH_FILES_PER_DIR;
    INO_ENTRY0 = INO_DIR10K + 1;
    INO_BIG = INO_ENTRY0 + BENCH_DIR10K;
    INO_COUNT = INO_BIG + 1;
    nodes = calloc(INO_COUNT, sizeof *nodes);
    if (nodes == NULL) return -1;
    nodes[INO_ROOT] = (struct node){INO_ROOT, NODE_DIR, ""};
    nodes[INO_FILES] = (struct node){INO_ROOT, NODE_DIR, "files"};
    nodes[INO_DIR10K] = (struct node){INO_ROOT, NODE_DIR, "dir10k"};
    nodes[INO_BIG] = (struct node){INO_ROOT, NODE_BIG, "big"};
    for (unsigned d = 0; d < dir_count; ++d) {
        set_node(INO_DIRS + d, INO_FILES, NODE_DIR, 'd', d);
        for (unsigned f = 0; f < BENCH_FILES_PER_DIR; ++f)
            set_node(INO_FILE0 + d * BENCH_FILES_PER_DIR + f, INO_DIRS + d, NODE_SMALL, 'f', f);
    }
    for (unsigned e = 0; e < BENCH_DIR10K; ++e)
        set_node(INO_ENTRY0 + e, INO_DIR10K, NODE_SMALL, 'e', e);
    return 0;
}

/* "<prefix><decimal below limit>" and nothing else, its value in *index. */
static int parse_index(const char* text, char prefix, unsigned limit, unsigned* index) {
    if (text[0] != prefix || text[1] < '0' || text[1] > '9') return 0;
    if (text[1] == '0' && text[2] != '\0') return 0;
    unsigned value = 0;
    for (const char* p = text + 1; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        value = value * 10u + (unsigned)(*p - '0');
        if (value >= limit) return 0;
    }
    *index = value;
    return 1;
}

/* The child of a directory by name, 0 if none. */
static fuse_ino_t child_named(fuse_ino_t parent, const char* name) {
    unsigned i;
    if (parent == INO_ROOT) {
        if (strcmp(name, "files") == 0) return INO_FILES;
        if (strcmp(name, "dir10k") == 0) return INO_DIR10K;
        if (strcmp(name, "big") == 0) return INO_BIG;
        return 0;
    }
    if (parent == INO_FILES) return parse_index(name, 'd', dir_count, &i) ? INO_DIRS + i : 0;
    if (parent == INO_DIR10K) return parse_index(name, 'e', BENCH_DIR10K, &i) ? INO_ENTRY0 + i : 0;
    if (parent >= INO_DIRS && parent < INO_FILE0 && parse_index(name, 'f', BENCH_FILES_PER_DIR, &i))
        return INO_FILE0 + (parent - INO_DIRS) * BENCH_FILES_PER_DIR + i;
    return 0;
}

/* The i-th child of a directory in listing order, 0 past the last. */
static fuse_ino_t child_at(fuse_ino_t dir, unsigned i) {
    const fuse_ino_t root_children[] = {INO_DIR10K, INO_FILES, INO_BIG};
    if (dir == INO_ROOT) return i < 3 ? root_children[i] : 0;
    if (dir == INO_FILES) return i < dir_count ? INO_DIRS + i : 0;
    if (dir == INO_DIR10K) return i < BENCH_DIR10K ? INO_ENTRY0 + i : 0;
    return i < BENCH_FILES_PER_DIR ? INO_FILE0 + (dir - INO_DIRS) * BENCH_FILES_PER_DIR + i : 0;
}

static void fill_stat(fuse_ino_t ino, struct stat* st) {
    memset(st, 0, sizeof *st);
    st->st_ino = ino;
    st->st_uid = owner;
    st->st_gid = group;
    st->st_atim = mount_time;
    st->st_ctim = mount_time;
    if (nodes[ino].kind == NODE_DIR) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        st->st_mtim = mount_time;
        return;
    }
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = nodes[ino].kind == NODE_BIG ? (off_t)BENCH_BIG_SIZE : (off_t)BENCH_SMALL_SIZE;
    st->st_blocks = (st->st_size + 511) / 512;
    st->st_mtim.tv_sec = 1700000000;
}

static int valid(fuse_ino_t ino) {
    return ino >= INO_ROOT && ino < INO_COUNT;
}

static void floor_init(void* userdata, struct fuse_conn_info* conn) {
    (void)userdata;
    if (options.max_read) conn->max_read = options.max_read;
    if (options.readahead) conn->max_readahead = options.readahead;
    if (options.splice) {
        conn->want |=
            conn->capable & (FUSE_CAP_SPLICE_READ | FUSE_CAP_SPLICE_WRITE | FUSE_CAP_SPLICE_MOVE);
    }
}

static void floor_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    const fuse_ino_t ino = valid(parent) ? child_named(parent, name) : 0;
    if (ino == 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct fuse_entry_param e;
    memset(&e, 0, sizeof e);
    e.ino = ino;
    e.attr_timeout = timeout_seconds;
    e.entry_timeout = timeout_seconds;
    fill_stat(ino, &e.attr);
    fuse_reply_entry(req, &e);
}

/* No node ever goes: the kernel's counts need not be kept. */
static void floor_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
    (void)ino;
    (void)nlookup;
    fuse_reply_none(req);
}

static void floor_forget_multi(fuse_req_t req, size_t count, struct fuse_forget_data* forgets) {
    (void)count;
    (void)forgets;
    fuse_reply_none(req);
}

static void floor_getattr(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    (void)fi;
    if (!valid(ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    fill_stat(ino, &st);
    fuse_reply_attr(req, &st, timeout_seconds);
}

static void floor_open(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    if (!valid(ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (nodes[ino].kind == NODE_DIR) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    fi->fh = (uint64_t)nodes[ino].kind;
    if (options.kernel_cache) fi->keep_cache = 1;
    if (options.direct_io) fi->direct_io = 1;
    fuse_reply_open(req, fi);
}

/* /big is generated into a buffer of the worker's own, kept between reads. */
static __thread char* big_buffer;
static __thread size_t big_capacity;

static void floor_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                       struct fuse_file_info* fi) {
    (void)ino;
    if (fi->fh == NODE_SMALL) {
        /* Straight from the constant content: nothing copied before the reply. */
        if ((uint64_t)offset >= BENCH_SMALL_SIZE) {
            fuse_reply_buf(req, NULL, 0);
            return;
        }
        size_t n = BENCH_SMALL_SIZE - (size_t)offset;
        if (n > size) n = size;
        fuse_reply_buf(req, bench_small_content + offset, n);
        return;
    }
    if (size > big_capacity) {
        char* grown = realloc(big_buffer, size);
        if (grown == NULL) {
            fuse_reply_err(req, ENOMEM);
            return;
        }
        big_buffer = grown;
        big_capacity = size;
    }
    fuse_reply_buf(req, big_buffer, bench_read_big(big_buffer, size, (uint64_t)offset));
}

static void floor_release(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    (void)ino;
    (void)fi;
    fuse_reply_err(req, 0);
}

static void floor_opendir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    if (!valid(ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (nodes[ino].kind != NODE_DIR) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    fuse_reply_open(req, fi);
}

/* Entries 0 and 1 are "." and "..", then the children; an entry's offset
 * is the index of the next one. With plus, every child comes with its
 * entry, which the kernel counts as a lookup; "." and ".." come without. */
static void list(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, int plus) {
    if (!valid(ino) || nodes[ino].kind != NODE_DIR) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    char buf[64 * 1024];
    if (size > sizeof buf) size = sizeof buf;
    size_t used = 0;
    for (unsigned i = (unsigned)offset;; ++i) {
        fuse_ino_t entry;
        const char* name;
        if (i == 0) {
            entry = ino;
            name = ".";
        } else if (i == 1) {
            entry = nodes[ino].parent;
            name = "..";
        } else {
            entry = child_at(ino, i - 2);
            if (entry == 0) break;
            name = nodes[entry].name;
        }
        size_t need;
        if (plus) {
            struct fuse_entry_param e;
            memset(&e, 0, sizeof e);
            fill_stat(entry, &e.attr);
            if (i >= 2) {
                e.ino = entry;
                e.attr_timeout = timeout_seconds;
                e.entry_timeout = timeout_seconds;
            }
            need = fuse_add_direntry_plus(req, buf + used, size - used, name, &e, (off_t)i + 1);
        } else {
            struct stat st;
            st.st_ino = entry;
            st.st_mode = nodes[entry].kind == NODE_DIR ? S_IFDIR : S_IFREG;
            need = fuse_add_direntry(req, buf + used, size - used, name, &st, (off_t)i + 1);
        }
        if (need > size - used) break;
        used += need;
    }
    fuse_reply_buf(req, buf, used);
}

static void floor_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                          struct fuse_file_info* fi) {
    (void)fi;
    list(req, ino, size, offset, 0);
}

static void floor_readdirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset,
                              struct fuse_file_info* fi) {
    (void)fi;
    list(req, ino, size, offset, 1);
}

static void floor_releasedir(fuse_req_t req, fuse_ino_t ino, struct fuse_file_info* fi) {
    (void)ino;
    (void)fi;
    fuse_reply_err(req, 0);
}

/* What libfuse's high-level layer answers for a daemon without statfs. */
static void floor_statfs(fuse_req_t req, fuse_ino_t ino) {
    (void)ino;
    struct statvfs st;
    memset(&st, 0, sizeof st);
    st.f_namemax = 255;
    st.f_bsize = 512;
    fuse_reply_statfs(req, &st);
}

static const struct fuse_lowlevel_ops floor_operations = {
    .init = floor_init,
    .lookup = floor_lookup,
    .forget = floor_forget,
    .forget_multi = floor_forget_multi,
    .getattr = floor_getattr,
    .open = floor_open,
    .read = floor_read,
    .release = floor_release,
    .opendir = floor_opendir,
    .readdir = floor_readdir,
    .readdirplus = floor_readdirplus,
    .releasedir = floor_releasedir,
    .statfs = floor_statfs,
};

int main(int argc, char* argv[]) {
    struct fuse_args args = FUSE_ARGS_INIT(argc, argv);
    if (fuse_opt_parse(&args, &options, option_spec, keep_option) != 0) return 2;
    if (options.timeout) timeout_seconds = strtod(options.timeout, NULL);

    struct fuse_cmdline_opts cmdline;
    if (fuse_parse_cmdline(&args, &cmdline) != 0) return 2;
    if (cmdline.mountpoint == NULL) {
        fprintf(stderr, "usage: %s MOUNTPOINT [options]\n", argv[0]);
        return 2;
    }
    clock_gettime(CLOCK_REALTIME, &mount_time);
    owner = getuid();
    group = getgid();
    if (options.dirs) dir_count = options.dirs;
    if (build_table() != 0) {
        fprintf(stderr, "%s: no memory for the inode table\n", argv[0]);
        return 1;
    }

    struct fuse_session* se =
        fuse_session_new(&args, &floor_operations, sizeof floor_operations, NULL);
    int result = 1;
    if (se != NULL) {
        if (fuse_session_mount(se, cmdline.mountpoint) == 0) {
            if (fuse_daemonize(cmdline.foreground) == 0 && fuse_set_signal_handlers(se) == 0) {
                if (cmdline.singlethread) {
                    result = fuse_session_loop(se);
                } else {
                    struct fuse_loop_config* loop = fuse_loop_cfg_create();
                    fuse_loop_cfg_set_clone_fd(loop, (unsigned)cmdline.clone_fd);
                    fuse_loop_cfg_set_max_threads(loop, cmdline.max_threads);
                    if (cmdline.max_idle_threads != UINT_MAX)
                        fuse_loop_cfg_set_idle_threads(loop, cmdline.max_idle_threads);
                    result = fuse_session_loop_mt(se, loop);
                    fuse_loop_cfg_destroy(loop);
                }
                fuse_remove_signal_handlers(se);
            }
            fuse_session_unmount(se);
        }
        fuse_session_destroy(se);
    }
    free(cmdline.mountpoint);
    fuse_opt_free_args(&args);
    free(nodes);
    return result == 0 ? 0 : 1;
}
