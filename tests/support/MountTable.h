// The FUSE mounts of the mount table, for tests that must leave none behind.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fuselib::test {

// Mount points of the FUSE mounts in /proc/self/mountinfo, with the \ooo
// escapes of the table undone.
inline std::vector<std::string> fuseMountPoints() {
    std::vector<std::string> points;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        // id parent dev root MOUNTPOINT options [optional...] - TYPE SOURCE super
        std::istringstream fields(line);
        std::string skip, point, field, type;
        fields >> skip >> skip >> skip >> skip >> point;
        while (fields >> field && field != "-") {
        }
        fields >> type;
        if (type != "fuse" && type.rfind("fuse.", 0) != 0) continue;
        std::string plain;
        for (std::size_t i = 0; i < point.size(); ++i) {
            if (point[i] == '\\' && i + 3 < point.size()) {
                plain += static_cast<char>(std::stoi(point.substr(i + 1, 3), nullptr, 8));
                i += 3;
            } else {
                plain += point[i];
            }
        }
        points.push_back(plain);
    }
    return points;
}

inline bool isFuseMountedAt(const std::string& path) {
    for (const std::string& point : fuseMountPoints()) {
        if (point == path) return true;
    }
    return false;
}

}  // namespace fuselib::test
