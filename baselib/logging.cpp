#include "baselib/logging.h"

#include "baselib/exc.h"
#include "baselib/util.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <utility>

namespace logging {

namespace {

const char* levelName(ELevel level) { return level == ELevel::Error ? "ERROR" : "INFO"; }

// "2026-12-20T23:20:58.123Z"
std::string utcTimestamp() {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm parts {};
    gmtime_r(&ts.tv_sec, &parts);
    char buf[40];
    const int n = std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                                parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                                parts.tm_hour, parts.tm_min, parts.tm_sec,
                                static_cast<int>(ts.tv_nsec / 1000000));
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

void stderrSink(const SLogEntry& entry) {
    std::string line = utcTimestamp();
    const char* level = levelName(entry.level);
    line.reserve(line.size() + entry.section.size() + entry.text.size() + 10);
    line += ' ';
    line += level;
    line += ' ';
    line += entry.section;
    line += ' ';
    line += entry.text;
    line += '\n';
    // One call per line, so that lines from other writers to stderr do not
    // interleave with ours.
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

struct SSinkState {
    std::mutex mutex;
    log_sink_t sink = stderrSink;
};

// Never destroyed: objects destroyed at exit may still log.
SSinkState& sinkState() {
    static auto* state = new SSinkState;
    return *state;
}

void dispatch(const SLogEntry& entry) {
    auto& state = sinkState();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.sink) state.sink(entry);
}

}  // namespace

log_sink_t setLogSink(log_sink_t sink) {
    auto& state = sinkState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        std::swap(state.sink, sink);
    }
    return sink;  // the previous sink, destroyed by the caller outside the lock
}

ILogSection::~ILogSection() = default;

log_section_t::log_section_t(const std::string& name) : sectionName(name) {}

log_section_t::~log_section_t() = default;

void log_section_t::info(const std::string& text) {
    dispatch(SLogEntry{ELevel::Info, sectionName, text});
}

void log_section_t::err(const std::string& tmpl, const std::string& arg, std::exception& e) {
    std::string text = util::str_format(tmpl, {arg});
    text += exc::REGEN_SEPARATOR;
    text += exc::describe(e);
    dispatch(SLogEntry{ELevel::Error, sectionName, std::move(text)});
}

void log_section_t::err(std::exception& e) {
    dispatch(SLogEntry{ELevel::Error, sectionName, exc::describe(e)});
}

}  // namespace logging
