// How a stop reaches the thread that ends the mount (run()'s caller or
// start()'s controller): a flag and an event it waits on, both safe to set
// from a signal handler.
#pragma once

#include "fusemount/export.h"

#include <atomic>

namespace fuselib::mount {

struct FUSEMOUNT_EXPORT SStopper {
    SStopper();
    ~SStopper();
    SStopper(const SStopper&) = delete;
    SStopper& operator=(const SStopper&) = delete;

    // Async-signal-safe.
    void request() noexcept;

    std::atomic<bool> requested{false};
    int wakeFd = -1;
};

// While it lives, SIGINT, SIGTERM and SIGHUP request a stop of the stopper
// (of every stopper registered, when several run() serve at once); the
// previous handlers come back when the last one goes. Its destruction waits
// for handlers running on other threads, so the stopper may go right after.
class FUSEMOUNT_EXPORT CStopSignals {
public:
    explicit CStopSignals(SStopper& stopper) noexcept;
    ~CStopSignals();
    CStopSignals(const CStopSignals&) = delete;
    CStopSignals& operator=(const CStopSignals&) = delete;

private:
    int slot = -1;
};

}  // namespace fuselib::mount
