#include "fusemount/MountLog.h"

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

}  // namespace fuselib::mount
