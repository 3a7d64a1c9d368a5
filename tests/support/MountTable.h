// The FUSE mounts of the mount table, for tests that must leave none behind,
// and what the kernel calls their connections.
#pragma once

#include "fusemount/MountTableField.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fuselib::test {

struct SFuseMountEntry {
    std::string point;       // the \ooo escapes of the table undone
    std::string connection;  // its number under /sys/fs/fuse/connections
};

// The FUSE mounts in /proc/self/mountinfo, in its order (the last mount on a
// path is the visible one).
inline std::vector<SFuseMountEntry> fuseMounts() {
    std::vector<SFuseMountEntry> mounts;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        // id parent MAJOR:MINOR root MOUNTPOINT options [optional...] - TYPE SOURCE super
        std::istringstream fields(line);
        std::string skip, device, point, field, type;
        fields >> skip >> skip >> device >> skip >> point;
        while (fields >> field && field != "-") {
        }
        fields >> type;
        if (type != "fuse" && type.rfind("fuse.", 0) != 0) continue;
        // The kernel's dev_t: 12 bits of major above 20 bits of minor.
        const std::size_t colon = device.find(':');
        const unsigned long major = std::stoul(device.substr(0, colon));
        const unsigned long minor = std::stoul(device.substr(colon + 1));
        mounts.push_back({mount::unescapeMountField(point), std::to_string((major << 20) | minor)});
    }
    return mounts;
}

inline std::vector<std::string> fuseMountPoints() {
    std::vector<std::string> points;
    for (const SFuseMountEntry& entry : fuseMounts()) points.push_back(entry.point);
    return points;
}

// The connection of the FUSE mount at path, "" if none.
inline std::string fuseConnectionAt(const std::string& path) {
    std::string found;
    for (const SFuseMountEntry& entry : fuseMounts()) {
        if (entry.point == path) found = entry.connection;
    }
    return found;
}

inline bool isFuseMountedAt(const std::string& path) {
    for (const std::string& point : fuseMountPoints()) {
        if (point == path) return true;
    }
    return false;
}

}  // namespace fuselib::test
