/* The notice writer as a program of its own, which the notifier starts from
   a copy in memory with its descriptors in place and every signal blocked.
   It forks once and leaves its child to serve, so that the program that
   started it reaps it at once and keeps no child it must wait for. */
#include "NoticeWriter.h"

#include <sys/prctl.h>
#include <unistd.h>

int main(void) {
    /* Started from memory, it would show as "memfd:..." in top and ps -e. */
    prctl(PR_SET_NAME, "fuselib-notice", 0, 0, 0);
    const pid_t writer = fork();
    if (writer != 0) _exit(writer < 0 ? 1 : 0);
    fuselib_notice_serve();
}
