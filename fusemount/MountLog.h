#pragma once

#include "baselib/logging.h"

#include <exception>
#include <string>

namespace fuselib::mount {

// The mount's own section, "fusemount": mounting, unmounting and the serving
// loop. Failures of requests go to fuselib::fuse_log.
extern logging::log_section_t mount_log;

// Logging must never take a serving thread or a destructor down with it.
void logInfo(const std::string& text) noexcept;
void logError(logging::ILogSection& section, const std::string& tmpl, const std::string& arg,
              std::exception& e) noexcept;

// From the first call on, libfuse's own messages (fuse_log) become entries of
// mount_log, "libfuse: <message>": info entries, which the default sink
// drops, and errors for FUSE_LOG_CRIT and worse. A message libfuse prints
// while a stop ends the connection under open files ("fuse: reading
// device: ...") is expected, not a failure. Debug traces (the debug option)
// still go to stderr as they are. Process-wide, as libfuse's handler is.
void routeLibfuseLog() noexcept;

void keepLibfuseMessage(const std::string& text) noexcept;

// While it lives, libfuse's messages on this thread are also kept, so that a
// failure to mount can say what libfuse said.
class CLibfuseMessages {
public:
    CLibfuseMessages();
    ~CLibfuseMessages();
    CLibfuseMessages(const CLibfuseMessages&) = delete;
    CLibfuseMessages& operator=(const CLibfuseMessages&) = delete;
    // The messages so far, one line each, "; " between them; "(none)"
    // without any.
    std::string text() const;

private:
    std::string kept;
    CLibfuseMessages* outer;
    friend void keepLibfuseMessage(const std::string& text) noexcept;
};

}  // namespace fuselib::mount
