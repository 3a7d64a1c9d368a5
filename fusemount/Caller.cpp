#include "fusemount/Caller.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace fuselib::mount {

namespace {

std::string procPath(pid_t pid, const char* entry) {
    return "/proc/" + std::to_string(pid) + "/" + entry;
}

// The rest of the process's line `field` of its status; "" when it cannot be
// read.
std::string statusField(pid_t pid, const char* field) {
    std::ifstream status(procPath(pid, "status"));
    const std::size_t length = std::strlen(field);
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, length, field) == 0) return line.substr(length);
    }
    return "";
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

bool callerHasCapability(pid_t pid, int cap) {
    if (pid <= 0 || cap < 0 || cap > 63) return false;
    const std::string effective = statusField(pid, "CapEff:");
    if (effective.empty() || !inOurUserNamespace(pid)) return false;
    return ((std::strtoull(effective.c_str(), nullptr, 16) >> cap) & 1) != 0;
}

bool callerInGroup(pid_t pid, gid_t primary, gid_t gid) {
    if (primary == gid) return true;
    if (pid <= 0) return false;
    std::istringstream groups(statusField(pid, "Groups:"));
    for (unsigned long group; groups >> group;) {
        if (group == gid) return true;
    }
    return false;
}

}  // namespace fuselib::mount
