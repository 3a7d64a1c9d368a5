/*
 * Keeps a per-thread chain of request scopes and turns the exception in flight into an errno. A
 * new scope becomes the thread's current one, and defer() gathers notices in it, one batch per
 * notifier. The destructor reinstates the outer scope, then posts the batches.
 */
#include "fusemount/Request.h"

#include "baselib/exc.h"
#include "fuselib/FuseExc.h"
#include "fusemount/MountLog.h"

namespace fuselib::mount {

namespace {

void logFailure(const char* operation, const std::string& path, std::exception& e) noexcept {
    try {
        logError(mount_log, std::string("Failed to serve FUSE ") + operation + " of [%1].", path,
                 e);
    } catch (...) {
    }
}

// Every request sets it twice: the initial-exec model reads it without a
// call into the TLS lookup.
[[gnu::tls_model("initial-exec")]] thread_local CRequestScope* currentScope = nullptr;

}  // namespace

int failureCode(const char* operation, const std::string& path) noexcept {
    try {
        // Rethrows what the caller is handling, so that the clauses below can sort it by type.
        throw;
    } catch (CFuseExc& e) {
        const int code = e.GetErrorCode();
        // A code of 2 goes back unlogged; 0, which serve() would take for an answered request, is
        // logged and becomes EIO, as does 1000.
        if (code > 0 && code < 1000) return code;
        logFailure(operation, path, e);
    } catch (std::exception& e) {
        logFailure(operation, path, e);
    } catch (...) {
        try {
            exc::CRuntimeExc unknown("An exception that is not a std::exception.");
            logFailure(operation, path, unknown);
        } catch (...) {
        }
    }
    return EIO;
}

CRequestScope::CRequestScope() noexcept : outer(currentScope) {
    currentScope = this;
}

CRequestScope::~CRequestScope() {
    // Comes first, so that current() during a post no longer finds this scope, whose list is being
    // walked.
    currentScope = outer;
    for (SDeferred& batch : deferred) {
        // Counted before the move, which may empty the vector before the message needs it.
        const std::size_t count = batch.notices.size();
        try {
            batch.notifier->post(std::move(batch.notices));
        } catch (std::exception& e) {
            logError(mount_log, "Failed to queue the %1 notices that a FUSE request made.",
                     std::to_string(count), e);
        }
    }
}

CRequestScope* CRequestScope::current() noexcept {
    return currentScope;
}

void CRequestScope::defer(const std::shared_ptr<CNotifier>& notifier,
                          std::vector<SNotice> notices) {
    for (SDeferred& batch : deferred) {
        if (batch.notifier != notifier) continue;
        batch.notices.insert(batch.notices.end(), std::make_move_iterator(notices.begin()),
                             std::make_move_iterator(notices.end()));
        return;
    }
    deferred.push_back({notifier, std::move(notices)});
}

}  // namespace fuselib::mount
