// Mounts a small tree at a fresh folder, reads a file through the mount and
// unmounts. Leaves no mount behind when it fails; when it is killed, the
// mount's watcher unmounts.
#include <baselib/exc.h>
#include <fuselib/FuseExc.h>
#include <fuselib/FuseFs.h>
#include <fusemount/FuseMount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

namespace {

const std::string TEXT = "hello through the mount\n";

class CHello : public fuselib::IFuseFsItem {
public:
    CHello() { info.mode.set(444); }  // no size: reads reach us whatever their length
    const fuselib::SFuseAttributes& getFileInfo() override { return info; }
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        return offset < TEXT.size() ? TEXT.copy(buf, size, offset) : 0;
    }
    unsigned long write(const char*, unsigned long, unsigned long) override {
        throw fuselib::CFuseExc(EACCES);
    }
    fuselib::SFuseAttributes info;
};

bool mountedAt(const std::string& dir) {
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (point == dir) return true;
    }
    return false;
}

// Exit code 77: ctest counts the test as skipped.
const int SKIPPED = 77;

}  // namespace

int main() {
    if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
        std::cout << "consumer-mount: skipped, mounting needs root and /dev/fuse\n";
        return SKIPPED;
    }
    std::string dir = "/tmp/fuselib-consumer.XXXXXX";
    if (!mkdtemp(dir.data())) {
        std::cerr << "consumer-mount: mkdtemp: " << std::strerror(errno) << "\n";
        return 1;
    }
    bool ok = false;
    try {
        fuselib::CFuseFs fs;
        fs.addItem(std::make_shared<CHello>(), "/greetings/hello");
        fuselib::CFuseMount mount(fs, dir);
        mount.start();
        std::ifstream file(dir + "/greetings/hello");
        const std::string read((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
        mount.stop();
        ok = read == TEXT;
        if (!ok) std::cerr << "consumer-mount: read [" << read << "] through the mount\n";
    } catch (std::exception& e) {
        std::cerr << "consumer-mount: " << exc::describe(e) << "\n";
    }
    if (mountedAt(dir)) {
        std::cerr << "consumer-mount: a mount was left at " << dir << "\n";
        [[maybe_unused]] const int status =
            std::system(("fusermount3 -u -z '" + dir + "'").c_str());
        ok = false;
    }
    rmdir(dir.c_str());
    if (ok) std::cout << "consumer-mount: read a file through a mount of an installed fuselib\n";
    return ok ? 0 : 1;
}
