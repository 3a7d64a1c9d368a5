// Collects every log entry written while it lives; restores the previous
// sink afterwards.
#pragma once

#include "baselib/logging.h"

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include <string>
#include <vector>

namespace fuselib::test {

class CLogCapture {
public:
    CLogCapture()
        : previous(logging::setLogSink([this](const logging::SLogEntry& entry) {
              boost::lock_guard<boost::mutex> lock(guard);
              captured.push_back(entry);
          })) {}
    ~CLogCapture() { logging::setLogSink(previous); }
    CLogCapture(const CLogCapture&) = delete;
    CLogCapture& operator=(const CLogCapture&) = delete;

    std::vector<logging::SLogEntry> entries() const {
        boost::lock_guard<boost::mutex> lock(guard);
        return captured;
    }
    std::vector<std::string> texts(logging::ELevel level) const {
        std::vector<std::string> out;
        for (const auto& entry : entries()) {
            if (entry.level == level) out.push_back(entry.text);
        }
        return out;
    }
    std::vector<std::string> errors() const { return texts(logging::ELevel::Error); }
    std::vector<std::string> infos() const { return texts(logging::ELevel::Info); }
    // The sink it replaced: the default one unless a test installed another.
    const logging::log_sink_t& replaced() const { return previous; }
    void clear() {
        boost::lock_guard<boost::mutex> lock(guard);
        captured.clear();
    }

private:
    // Not a std::mutex: its destructor tells ThreadSanitizer that the lock
    // is gone (std::mutex's does nothing), so that a lock a later test
    // makes at the same stack address starts without this one's history.
    mutable boost::mutex guard;
    std::vector<logging::SLogEntry> captured;
    logging::log_sink_t previous;
};

}  // namespace fuselib::test
