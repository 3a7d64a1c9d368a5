/*
 * Relays notices from a request descriptor to the FUSE device, one at a time.
 * fuselib_notice_serve() reads a fixed-size record, write_notice() sends it as one message, and
 * its errno or 0 goes back before the next record is read. Results carry no identifier: their
 * order alone matches them to requests.
 */
#include "NoticeWriter.h"

#include <errno.h>
#include <linux/fuse.h>
#include <sys/uio.h>
#include <unistd.h>

/* A notice as the kernel reads it: the header with the notice's code in
   place of an error, then its record, then the name with its NUL. */
static int write_notice(const struct fuselib_notice_request* request) {
    struct fuse_out_header header = {0};
    struct fuse_notify_inval_inode_out inode = {0};
    struct fuse_notify_inval_entry_out entry = {0};
    struct iovec parts[3];
    int count = 2;
    parts[0].iov_base = &header;
    parts[0].iov_len = sizeof header;
    if (request->kind == FUSELIB_NOTICE_INODE) {
        header.error = FUSE_NOTIFY_INVAL_INODE;
        inode.ino = request->ino;
        parts[1].iov_base = &inode;
        parts[1].iov_len = sizeof inode;
    } else {
        header.error = FUSE_NOTIFY_INVAL_ENTRY;
        entry.parent = request->ino;
        entry.namelen = request->name_length;
        parts[1].iov_base = &entry;
        parts[1].iov_len = sizeof entry;
        parts[2].iov_base = (void*)request->name;
        /* The extra byte carries the NUL, which namelen leaves out: for "abc", namelen is 3 and
           this part is 4 bytes. */
        parts[2].iov_len = request->name_length + 1u;
        count = 3;
    }
    size_t length = 0;
    for (int i = 0; i < count; ++i) length += parts[i].iov_len;
    header.len = (uint32_t)length;
    for (;;) {
        /* A single writev, since the device takes each write as one whole message whose size must
           equal header.len. */
        if (writev(FUSELIB_NOTICE_DEVICE, parts, count) >= 0) return 0;
        if (errno != EINTR) return errno;
    }
}

static int read_whole(int fd, void* data, size_t size) {
    char* at = data;
    while (size > 0) {
        const ssize_t n = read(fd, at, size);
        if (n < 0 && errno == EINTR) continue;
        /* End of file in the middle of a record returns 0 too, so a partial request is never sent. */
        if (n <= 0) return 0;
        at += n;
        size -= (size_t)n;
    }
    return 1;
}

void fuselib_notice_serve(void) {
    for (;;) {
        struct fuselib_notice_request request;
        if (!read_whole(FUSELIB_NOTICE_REQUESTS, &request, sizeof request)) _exit(0);
        /* With the length capped at 255 below, write_notice() reads at most the 256 bytes that
           name holds. */
        request.name[FUSELIB_NOTICE_MAX_NAME] = '\0';
        if (request.name_length > FUSELIB_NOTICE_MAX_NAME)
            request.name_length = FUSELIB_NOTICE_MAX_NAME;
        const int error = write_notice(&request);
        ssize_t n;
        do {
            n = write(FUSELIB_NOTICE_RESULTS, &error, sizeof error);
        } while (n < 0 && errno == EINTR);
        if (n != (ssize_t)sizeof error) _exit(0);
    }
}
