// The stop signals' handler, without a mount: what it leaves to the code it
// interrupts, and when the stopper it reaches may go.
#include "fusemount/StopSignals.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>
#include <thread>

namespace fuselib::test {
namespace {

// The handler's write fails when the event's counter is full; the errno of
// the interrupted code stays as it was.
TEST(StopSignals, TheHandlerKeepsErrno) {
    mount::SStopper stopper;
    mount::CStopSignals signals(stopper);
    const std::uint64_t most = 0xfffffffffffffffe;
    ASSERT_EQ(write(stopper.wakeFd, &most, sizeof most), ssize_t(sizeof most));
    errno = EDOM;
    raise(SIGHUP);
    EXPECT_EQ(errno, EDOM);
    EXPECT_TRUE(stopper.requested);
}

// A handler on another thread that already found the stopper: the
// destruction of the signals returns only after that handler is done with
// it. The handler is held inside by a full pipe in place of the event.
TEST(StopSignals, DestructionWaitsForAHandlerOnAnotherThread) {
    auto stopper = std::make_unique<mount::SStopper>();
    auto signals = std::make_unique<mount::CStopSignals>(*stopper);
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    const int event = stopper->wakeFd;
    ASSERT_EQ(fcntl(pipeEnds[1], F_SETFL, O_NONBLOCK), 0);
    const char filler[4096] = {};
    std::size_t filled = 0;
    for (ssize_t n; (n = write(pipeEnds[1], filler, sizeof filler)) > 0;) filled += std::size_t(n);
    ASSERT_EQ(fcntl(pipeEnds[1], F_SETFL, 0), 0);
    stopper->wakeFd = pipeEnds[1];

    // The thread that takes the signal.
    std::atomic<bool> leave{false};
    std::thread target([&] {
        while (!leave) sched_yield();
    });
    ASSERT_EQ(pthread_kill(target.native_handle(), SIGHUP), 0);
    while (!stopper->requested) sched_yield();  // the handler is at its write

    std::atomic<bool> destroyed{false};
    std::thread destroyer([&] {
        signals.reset();
        destroyed = true;
    });
    // While the pipe stays full the handler cannot leave, and the
    // destruction must not return; one that does not wait has returned well
    // within this.
    for (int i = 0; i < 200 && !destroyed; ++i) usleep(1000);
    const bool destroyedWhileHeld = destroyed;
    // Lets the handler write and leave: the filler, then its 8 bytes.
    char buf[4096];
    for (std::size_t got = 0; got < filled + 8;) {
        const ssize_t n = read(pipeEnds[0], buf, std::min(sizeof buf, filled + 8 - got));
        if (n <= 0) break;
        got += std::size_t(n);
    }
    destroyer.join();
    EXPECT_FALSE(destroyedWhileHeld) << "the signals went while a handler still used the stopper";
    leave = true;
    target.join();
    stopper->wakeFd = event;
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

}  // namespace
}  // namespace fuselib::test
