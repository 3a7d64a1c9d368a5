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

}  // namespace fuselib::mount
