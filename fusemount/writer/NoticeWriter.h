/* What a notice writer reads and does: shared by the writer program and the
   notifier, which starts it, in C so that the program stays a few pages. */
#ifndef FUSELIB_NOTICE_WRITER_H
#define FUSELIB_NOTICE_WRITER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The longest name the kernel keeps an entry of. */
#define FUSELIB_NOTICE_MAX_NAME 255

/* Where a writer finds its descriptors; 0 to 2 and every other one are
   closed, so that a writer the kernel holds for long keeps no host's pipe
   or terminal open. */
#define FUSELIB_NOTICE_DEVICE 3
#define FUSELIB_NOTICE_REQUESTS 4
#define FUSELIB_NOTICE_RESULTS 5

enum { FUSELIB_NOTICE_INODE = 0, FUSELIB_NOTICE_ENTRY = 1 };

/* One notice for a writer. Fixed-size and below PIPE_BUF, so that each
   travels through a pipe in one piece; the writer answers each with its
   errno (an int, 0 when the kernel took it). */
struct fuselib_notice_request {
    uint32_t kind;
    uint32_t name_length;
    uint64_t ino;
    char name[FUSELIB_NOTICE_MAX_NAME + 1];
};

/* Writes the notices read from FUSELIB_NOTICE_REQUESTS to the device, one
   at a time, until the requests end. Async-signal-safe throughout: a
   writer forked from a threaded program runs it too. */
void fuselib_notice_serve(void) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
