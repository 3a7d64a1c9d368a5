// Logging of the base library: named sections that write to one process-wide
// sink.
#pragma once

#include "baselib/export.h"

#include <exception>
#include <functional>
#include <string>

namespace logging {

enum class ELevel { Info, Error };

struct SLogEntry {
    ELevel level;
    std::string section;
    std::string text;
};

// Receives every entry of every section. Sinks are called one entry at a
// time (never concurrently), from whichever thread logs.
using log_sink_t = std::function<void(const SLogEntry&)>;

// Installs a sink and returns the previous one. An empty sink drops entries.
// The default sink writes one line per entry to stderr:
//   2026-12-20T23:20:58.123Z ERROR fuse <text>
BASELIB_EXPORT log_sink_t setLogSink(log_sink_t sink);

class BASELIB_EXPORT ILogSection {
public:
    virtual ~ILogSection();
    virtual void info(const std::string& text) = 0;
    // Error entry "<tmpl with %1 = arg><separator><description of e>".
    virtual void err(const std::string& tmpl, const std::string& arg, std::exception& e) = 0;
    // Error entry made from the exception alone.
    virtual void err(std::exception& e) = 0;
};

class BASELIB_EXPORT log_section_t : public ILogSection {
public:
    explicit log_section_t(const std::string& name);
    ~log_section_t() override;

    void info(const std::string& text) override;
    void err(const std::string& tmpl, const std::string& arg, std::exception& e) override;
    void err(std::exception& e) override;

    const std::string& name() const { return sectionName; }

private:
    std::string sectionName;
};

}  // namespace logging
