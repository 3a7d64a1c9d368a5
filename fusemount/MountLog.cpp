/*
 * Brings the mount's own log entries and libfuse's messages into one log section, and drops
 * whatever logging throws. After routeLibfuseLog has installed the handler, a libfuse message
 * above debug level is formatted, handed to the keeper of its thread and then logged. Keepers nest
 * per thread through keeper and outer, so a CLibfuseMessages must be destroyed on the thread that
 * made it, in reverse order of construction.
 */
#include "fusemount/MountLog.h"

#include "baselib/exc.h"

#include <fuse_log.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace fuselib::mount {

logging::log_section_t mount_log("fusemount");

void logInfo(const std::string& text) noexcept {
    try {
        mount_log.info(text);
    } catch (...) {
    }
}

void logError(logging::ILogSection& section, const std::string& tmpl, const std::string& arg,
              std::exception& e) noexcept {
    try {
        section.err(tmpl, arg, e);
    } catch (...) {
    }
}

namespace {

thread_local CLibfuseMessages* keeper = nullptr;

std::string formatted(const char* fmt, va_list ap) {
    char small[512];
    va_list copy;
    // vsnprintf uses up the list it is given, so the first pass gets a copy and ap stays fresh for
    // a second one.
    va_copy(copy, ap);
    const int length = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (length < 0) return fmt;
    std::string text;
    // The length excludes the ending NUL: 511 characters fit in small, 512 need the second pass.
    if (static_cast<std::size_t>(length) < sizeof small) {
        text.assign(small, static_cast<std::size_t>(length));
    } else {
        text.resize(static_cast<std::size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, ap);
        text.resize(static_cast<std::size_t>(length));
    }
    return text;
}

extern "C" void onLibfuseMessage(enum fuse_log_level level, const char* fmt, va_list ap) {
    if (level == FUSE_LOG_DEBUG) {
        std::vfprintf(stderr, fmt, ap);
        return;
    }
    try {
        // libfuse writes some messages in pieces; a line ends each.
        std::string text = formatted(fmt, ap);
        // Kept with its newlines, because text() finds the line ends by them.
        keepLibfuseMessage(text);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        // Lower levels are more severe, so FUSE_LOG_ERR already falls to the info branch.
        if (level <= FUSE_LOG_CRIT) {
            exc::CRuntimeExc message("libfuse: %1", text);
            mount_log.err(message);
        } else {
            mount_log.info("libfuse: " + text);
        }
    } catch (...) {
    }
}

}  // namespace

void keepLibfuseMessage(const std::string& text) noexcept {
    if (!keeper) return;
    try {
        // The innermost keeper alone gets the message; an outer one does not see it later.
        keeper->kept += text;
    } catch (...) {
    }
}

CLibfuseMessages::CLibfuseMessages() : outer(keeper) {
    keeper = this;
}

CLibfuseMessages::~CLibfuseMessages() {
    keeper = outer;
}

std::string CLibfuseMessages::text() const {
    std::string lines = kept;
    while (!lines.empty() && lines.back() == '\n') lines.pop_back();
    for (std::size_t at; (at = lines.find('\n')) != std::string::npos;) lines.replace(at, 1, "; ");
    return lines.empty() ? "(none)" : lines;
}

void routeLibfuseLog() noexcept {
    static std::once_flag routed;
    try {
        std::call_once(routed, [] { fuse_set_log_func(onLibfuseMessage); });
    } catch (...) {
    }
}

}  // namespace fuselib::mount
