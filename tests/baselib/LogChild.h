// The default sink writes to fd 2 from a thread of its own and stops at exit, so its tests run
// it in a forked child; this is that child and what reads its output.
#pragma once

#include "baselib/logging.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

namespace logtest {

constexpr int BOUND_SECONDS = 30;  // a hang guard, not a speed target
constexpr std::size_t LINE_BYTES = 1024;
constexpr long long LINES_PER_SECOND = 50;

// The default sink writes to fd 2 from a thread of its own and stops at
// exit, so it is driven in a forked child whose stderr is a pipe of one page
// and which leaves through exit() like any program. The child waits for
// go() before it runs body; body's result is its exit status.
class CChild {
public:
    explicit CChild(const std::function<int(CChild&)>& body) {
        std::fflush(nullptr);
        if (pipe2(err, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0 ||
            pipe2(up, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        fcntl(err[1], F_SETPIPE_SZ, 4096);
        pid = fork();
        if (pid == 0) {
            dup2(err[1], 2);
            closeFd(err[0]);  // the parent's ends: the child is no reader of its stderr
            closeFd(down[1]);
            closeFd(up[0]);
            awaitParent();
            std::exit(body(*this));
        }
        closeFd(err[1]);
        closeFd(down[0]);
        closeFd(up[1]);
    }
    ~CChild() {
        if (pid > 0 && !reaped) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        for (int* fds : {err, down, up}) {
            closeFd(fds[0]);
            closeFd(fds[1]);
        }
    }
    CChild(const CChild&) = delete;
    CChild& operator=(const CChild&) = delete;

    // In the child.
    void awaitParent() {
        char c = 0;
        [[maybe_unused]] const ssize_t n = read(down[0], &c, 1);
    }
    void tellParent(const std::string& message) {
        const std::string line = message + "\n";
        [[maybe_unused]] const ssize_t n = write(up[1], line.data(), line.size());
    }

    // In the parent.
    void go() { [[maybe_unused]] const ssize_t n = write(down[1], "g", 1); }
    void closeReader() { closeFd(err[0]); }
    // One line from tellParent, or "" when none came within the bound.
    std::string heard() {
        std::string line;
        char c = 0;
        while (readable(up[0]) && read(up[0], &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // Reads stderr until it holds needle or its end (false then).
    bool readUntil(const std::string& needle) {
        while (output.find(needle) == std::string::npos) {
            if (!readMore()) return false;
        }
        return true;
    }
    // Adds what stderr holds to output; false at its end.
    bool readMore() {
        char buf[65536];
        if (!readable(err[0])) return false;
        const ssize_t n = read(err[0], buf, sizeof buf);
        if (n <= 0) return false;
        output.append(buf, static_cast<std::size_t>(n));
        return true;
    }
    void readToEnd() { readUntil(std::string(1, '\0') + "never"); }
    // The wait status; kills the child once the bound is over.
    int wait() {
        int status = 0;
        for (int i = 0; i < BOUND_SECONDS * 100; ++i) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                reaped = true;
                return status;
            }
            usleep(10000);
        }
        ADD_FAILURE() << "the child did not end within " << BOUND_SECONDS << " s";
        return -1;
    }

    std::string output;

private:
    static void closeFd(int& fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    static bool readable(int fd) {
        struct pollfd in {
            fd, POLLIN, 0
        };
        return poll(&in, 1, BOUND_SECONDS * 1000) == 1;
    }

    int err[2] = {-1, -1};
    int down[2] = {-1, -1};
    int up[2] = {-1, -1};
    pid_t pid = -1;
    bool reaped = false;
};

// An error entry of the text alone.
inline void logText(logging::log_section_t& section, const std::string& text) {
    std::runtime_error e(text);
    section.err(e);
}

inline std::vector<std::string> linesOf(const std::string& out) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (std::size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1) {
        lines.push_back(out.substr(from, nl - from));
    }
    if (from < out.size()) lines.push_back(out.substr(from));
    return lines;
}

// The text after "<stamp> <LEVEL> <section> ".
inline std::string textOf(const std::string& line) {
    std::size_t at = 0;
    for (int field = 0; field < 3 && at != std::string::npos; ++field) at = line.find(' ', at + 1);
    return at == std::string::npos ? "" : line.substr(at + 1);
}

// The sum of the numbers that follow (or precede) the marker in the lines.
struct SCounts {
    long long plain = 0;     // lines of entries
    long long repeated = 0;  // "(repeated N more times)"
    long long dropped = 0;   // "N log entries dropped."
};
inline SCounts countLines(const std::vector<std::string>& lines) {
    const std::regex repeated(R"( \(repeated (\d+) more times\)$)");
    const std::regex dropped(R"(^\S+ ERROR logging (\d+) log entries dropped\.$)");
    SCounts counts;
    for (const auto& line : lines) {
        std::smatch m;
        if (std::regex_search(line, m, repeated)) {
            counts.repeated += std::stoll(m[1]);
        } else if (std::regex_match(line, m, dropped)) {
            counts.dropped += std::stoll(m[1]);
        } else {
            ++counts.plain;
        }
    }
    return counts;
}

}  // namespace logtest
