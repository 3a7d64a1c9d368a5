// A server started with stdin and stderr closed, for EdgesTest: it mounts
// at argv[1], logs an error and writes one to stderr, reports its
// descriptors ("fd N TARGET" lines, then "ready") on descriptor argv[2],
// and stops once descriptor argv[3] reaches its end.
#include "baselib/exc.h"
#include "baselib/logging.h"
#include "fuselib/FuseFs.h"
#include "fuselib/Items.h"
#include "fusemount/FuseMount.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

void report(int fd, const std::string& line) {
    [[maybe_unused]] const ssize_t written = write(fd, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const int reportFd = std::atoi(argv[2]);
    const int commandFd = std::atoi(argv[3]);
    fuselib::CFuseFs fs;
    fs.addItem(fuselib::makeFixedFile("x"), "/f");
    fuselib::CFuseMount mount(fs, argv[1]);
    try {
        mount.start();
    } catch (std::exception& e) {
        report(reportFd, std::string("failed ") + e.what() + "\n");
        return 1;
    }
    logging::log_section_t log("child");
    exc::CRuntimeExc error("An error logged while mounted.");
    log.err(error);
    report(2, "An error written to stderr while mounted.\n");
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(fds)) {
            if (entry->d_name[0] == '.') continue;
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            if (readlink(link.c_str(), target, sizeof target - 1) < 0) continue;
            report(reportFd, std::string("fd ") + entry->d_name + " " + target + "\n");
        }
        closedir(fds);
    }
    report(reportFd, "ready\n");
    char byte;
    while (read(commandFd, &byte, 1) > 0) {
    }
    mount.stop();
    return 0;
}
