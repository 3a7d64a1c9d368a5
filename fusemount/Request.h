// The frame of one request: it answers exactly once, turns what the tree
// threw into an errno (nothing reaches libfuse), counts the failure, and
// sends the notices that the request's item calls made only after the reply
// (the kernel would otherwise wait for this very request to drop what they
// name).
#pragma once

#include "fusemount/Notifier.h"
#include "fusemount/ServeContext.h"

#include <fuse_lowlevel.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

namespace fuselib::mount {

inline SServeContext& contextOf(fuse_req_t req) {
    return *static_cast<SServeContext*>(fuse_req_userdata(req));
}

// The code a failure goes back with, called in a catch block. An errno the
// tree or an item raised goes back as it is; anything else is logged and
// becomes EIO.
int failureCode(const char* operation, const std::string& path) noexcept;

// The notices that one request's item calls made, posted right after its
// reply: before it, the kernel would wait for this very request to drop
// what they name. serve() makes one per request; a change made outside a
// request posts at once. Nothing else waits for them, and no other
// request's notices wait behind them.
class CRequestScope {
public:
    CRequestScope() noexcept;
    // Posts what was deferred.
    ~CRequestScope();
    CRequestScope(const CRequestScope&) = delete;
    CRequestScope& operator=(const CRequestScope&) = delete;

    // The scope of the request this thread runs; null outside one.
    static CRequestScope* current() noexcept;
    void defer(const std::shared_ptr<CNotifier>& notifier, std::vector<SNotice> notices);

private:
    struct SDeferred {
        std::shared_ptr<CNotifier> notifier;
        std::vector<SNotice> notices;
    };
    // Usually one: a request changes the tree of its own mount, which
    // another mount may serve too.
    std::vector<SDeferred> deferred;
    CRequestScope* const outer;
};

// Runs one request. body answers it and returns 0, or returns a negative
// errno for this frame to answer; a throw is answered as failureCode says.
// Once the mount is closing, only bodies that must still run (a release)
// run; the others get ENOTCONN.
template <typename Body>
void serve(fuse_req_t req, const char* operation, const std::string& path, Body&& body,
           bool whileClosing = false) noexcept {
    const CRequestScope scope;
    SServeContext& ctx = contextOf(req);
    int error = 0;
    try {
        error = ctx.closing.load(std::memory_order_relaxed) && !whileClosing ? ENOTCONN : -body();
    } catch (...) {
        error = failureCode(operation, path);
    }
    if (error != 0) {
        ctx.counters->failed(error);
        fuse_reply_err(req, error);
    }
}

// Requests that show what the tree holds first let the notices of earlier
// changes reach the kernel, so that nothing the client sees after them is
// older. Not those during which the kernel holds what a notice needs: a
// lookup holds its directory (an entry notice waits for it), a read the
// pages of its file (an inode notice waits for them); they answer from the
// tree, which is already changed.
inline void catchUp(SServeContext& ctx) noexcept {
    if (ctx.notifier) ctx.notifier->catchUp();
}

}  // namespace fuselib::mount
