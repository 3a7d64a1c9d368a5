#include "fusemount/Caller.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fuselib::mount {

namespace {

std::string procPath(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The lines of a status file that the checks use, read in one go so that
// they describe one process.
struct SStatus {
    std::string capEff;
    std::string uid;
    std::string groups;
    std::string nsPid;
    bool read = false;
};

SStatus statusOf(const std::string& path) {
    SStatus status;
    std::ifstream file(path);
    const struct {
        const char* field;
        std::string SStatus::*into;
    } wanted[] = {{"CapEff:", &SStatus::capEff},
                  {"Uid:", &SStatus::uid},
                  {"Groups:", &SStatus::groups},
                  {"NSpid:", &SStatus::nsPid}};
    for (std::string line; std::getline(file, line);) {
        status.read = true;
        for (const auto& w : wanted) {
            const std::size_t length = std::strlen(w.field);
            if (line.compare(0, length, w.field) == 0) status.*w.into = line.substr(length);
        }
    }
    return status;
}

// The numbers of a status line, in order.
std::vector<unsigned long> numbers(const std::string& text) {
    std::vector<unsigned long> all;
    std::istringstream in(text);
    for (unsigned long n; in >> n;) all.push_back(n);
    return all;
}

// The status of the request's caller: read only from a /proc of this pid
// namespace, and only when its filesystem uid (the fourth Uid field, the
// one the kernel checks access with) is the request's.
SStatus callerStatus(pid_t pid, uid_t uid) {
    if (pid <= 0 || !procIsOwnPidNamespace()) return {};
    SStatus status = statusOf(procPath(pid, "status"));
    const std::vector<unsigned long> uids = numbers(status.uid);
    if (!status.read || uids.size() != 4 || uids[3] != uid) return {};
    return status;
}

std::string contentOf(const std::string& path) {
    std::ifstream file(path);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

bool inOurUserNamespace(pid_t pid) {
    struct stat ours {};
    struct stat theirs {};
    if (stat("/proc/self/ns/user", &ours) != 0) return false;
    if (stat(procPath(pid, "ns/user").c_str(), &theirs) == 0) {
        return theirs.st_dev == ours.st_dev && theirs.st_ino == ours.st_ino;
    }
    // The link needs ptrace access, which a mount by a user other than root
    // lacks for other users' callers (root among them). Anyone may read the
    // uid map, shown relative to the reader: another namespace shows the
    // same text only if a process privileged here gave it an identity map,
    // never one that an ordinary user made.
    if (errno != EACCES && errno != EPERM) return false;
    const std::string map = contentOf(procPath(pid, "uid_map"));
    return !map.empty() && map == contentOf("/proc/self/uid_map");
}

}  // namespace

bool procIsOwnPidNamespace() {
    const std::vector<unsigned long> pids = numbers(statusOf("/proc/self/status").nsPid);
    return pids.size() == 1 && pids[0] == static_cast<unsigned long>(getpid());
}

bool callerHasCapability(pid_t pid, uid_t uid, int cap) {
    if (cap < 0 || cap > 63) return false;
    const SStatus status = callerStatus(pid, uid);
    if (status.capEff.empty() || !inOurUserNamespace(pid)) return false;
    return ((std::strtoull(status.capEff.c_str(), nullptr, 16) >> cap) & 1) != 0;
}

bool callerInGroup(pid_t pid, uid_t uid, gid_t primary, gid_t gid) {
    if (primary == gid) return true;
    for (const unsigned long group : numbers(callerStatus(pid, uid).groups)) {
        if (group == gid) return true;
    }
    return false;
}

}  // namespace fuselib::mount
