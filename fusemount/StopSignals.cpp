#include "fusemount/StopSignals.h"

#include "baselib/exc.h"
#include "fusemount/Descriptors.h"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace fuselib::mount {

namespace {

constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int SLOTS = 16;

std::atomic<SStopper*> registered[SLOTS];
std::mutex installGuard;
int installed = 0;
struct sigaction previous[sizeof SIGNALS / sizeof SIGNALS[0]];

// Handlers between their first look at the slots and their last use of a
// stopper: a slot emptied by ~CStopSignals may still be in use until this
// falls to 0, and only then may the stopper go.
std::atomic<int> handling{0};

extern "C" void onStopSignal(int) {
    const int savedErrno = errno;  // the interrupted code may be about to read it
    handling.fetch_add(1);
    for (std::atomic<SStopper*>& slot : registered) {
        if (SStopper* stopper = slot.load()) stopper->request();
    }
    handling.fetch_sub(1);
    errno = savedErrno;
}

}  // namespace

SStopper::SStopper() {
    wakeFd = aboveStandardStreams(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (wakeFd < 0) {
        throw exc::CRuntimeExc("Failed to create the stop event of a FUSE mount: %1.",
                               std::strerror(errno));
    }
}

SStopper::~SStopper() {
    close(wakeFd);
}

void SStopper::request() noexcept {
    requested = true;
    const std::uint64_t one = 1;
    // A full counter still leaves the event readable.
    [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof one);
}

CStopSignals::CStopSignals(SStopper& stopper) noexcept {
    std::lock_guard<std::mutex> lock(installGuard);
    for (int i = 0; i < SLOTS; ++i) {
        SStopper* expected = nullptr;
        if (registered[i].compare_exchange_strong(expected, &stopper)) {
            slot = i;
            break;
        }
    }
    if (slot < 0 || installed++ > 0) return;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < sizeof SIGNALS / sizeof SIGNALS[0]; ++i) {
        sigaction(SIGNALS[i], &action, &previous[i]);
    }
}

CStopSignals::~CStopSignals() {
    std::lock_guard<std::mutex> lock(installGuard);
    if (slot < 0) return;
    registered[slot] = nullptr;
    // A handler on another thread may have read the slot before it emptied;
    // the stopper is freed after this returns. Handlers never block (the
    // event is non-blocking), so this wait is short.
    while (handling.load() != 0) sched_yield();
    if (--installed > 0) return;
    for (std::size_t i = 0; i < sizeof SIGNALS / sizeof SIGNALS[0]; ++i) {
        sigaction(SIGNALS[i], &previous[i], nullptr);
    }
}

}  // namespace fuselib::mount
