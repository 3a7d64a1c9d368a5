#include "fuselib/logging.h"

#include "baselib/exc.h"
#include "fuselib/FuseExc.h"

#include <string>

namespace fuselib {

namespace {

// A CFuseExc has no text of its own; name it by its code in every log line.
const bool describerRegistered = [] {
    exc::addDescriber([](const std::exception& e) -> std::string {
        auto* fuseExc = dynamic_cast<const CFuseExc*>(&e);
        if (fuseExc == nullptr) return {};
        CFuseExc copy(*fuseExc);
        return "fuselib::CFuseExc (code " + std::to_string(copy.GetErrorCode()) + ")";
    });
    return true;
}();

}  // namespace

logging::log_section_t fuse_log("fuse");

}  // namespace fuselib
