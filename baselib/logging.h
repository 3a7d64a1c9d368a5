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

// Receives every entry of every section. A sink the program installs is
// called synchronously, in whichever thread logs, in the order of the
// entries and one entry at a time (never concurrently, but from many
// threads); the tree logs while it holds its lock, so a sink must return
// quickly and never block. An entry that a sink logs itself, from inside its
// call and on the thread that runs it, goes to the default sink below, not
// back into the sink; setLogSink from inside the sink throws.
using log_sink_t = std::function<void(const SLogEntry&)>;

// Installs a sink and returns the previous one. An empty sink drops entries.
//
// The default sink writes error entries to stderr (file descriptor 2), and
// info entries too once showInfoEntries(true) was called, one line each:
//   2026-12-20T23:20:58.123Z ERROR fuse <text>
// It never blocks the thread that logs: lines go to a queue of 256 (the one
// being written among them) that one thread of this library, named
// "fuselib-log" and started on first use, writes. What cannot be
// written is counted and reported as the line
//   <stamp> ERROR logging N log entries dropped.
// as soon as stderr takes lines again. When the reader of stderr is gone
// (EPIPE) the sink stops writing; the SIGPIPE of that write is consumed, also
// when the thread that logs writes itself (after exit began), and a SIGPIPE
// that was pending before stays pending: the program's own SIGPIPE
// disposition, signal mask and pending signals stay as they are. At exit the
// queue is written for at most one second more; entries logged later are
// written at once by the thread that logs, within the same bound.
//
// Control characters, DEL, backslash and bytes that are not UTF-8 appear as
// \n, \r, \t, \\ or \xNN, so no text can start a line of its own or reach a
// terminal as an escape sequence.
//
// Bound: at most 50 lines per second, each at most 1024 bytes (a longer
// entry is cut and ends in "... [N bytes]", N its full length), so the sink
// writes at most 51,200 bytes in any second (wherever it starts), whatever
// the program's clients make it log and however long stderr stalled before,
// plus one last line at exit. The bound is held when a line is written, so
// lines that waited in the queue past it are dropped too. The same entry
// (level, section and the whole text) is written at most 5 times per second;
// the rest is summed up once per second as "<text> (repeated N more times)".
// Entries over the 50 lines are counted as dropped.
BASELIB_EXPORT log_sink_t setLogSink(log_sink_t sink);

// Whether the default sink writes info entries as well (default: no). Sinks
// the program installs receive every entry either way.
BASELIB_EXPORT void showInfoEntries(bool show);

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
