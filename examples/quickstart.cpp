#include <fuselib/FuseExc.h>
#include <fuselib/FuseFs.h>
#include <fusemount/FuseMount.h>
#include <unistd.h>
#include <cerrno>
#include <memory>
#include <string>

// A file whose content is made on every read.
class CGreeting : public fuselib::IFuseFsItem {
public:
    CGreeting() { info.mode.set(444); }  // r--r--r--; no size: reads reach us whatever their length
    const fuselib::SFuseAttributes& getFileInfo() override { return info; }
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        const std::string text = "hello from pid " + std::to_string(getpid()) + "\n";
        return offset < text.size() ? text.copy(buf, size, offset) : 0;
    }
    unsigned long write(const char*, unsigned long, unsigned long) override { throw fuselib::CFuseExc(EACCES); }
    fuselib::SFuseAttributes info;
};

int main() {
    fuselib::CFuseFs fs;
    fs.addItem(std::make_shared<CGreeting>(), "/hello/greeting");  // /hello appears by itself
    fuselib::CFuseMount mount(fs, "/tmp/app");                     // an existing empty directory
    mount.run();                                                   // serves until Ctrl-C, then unmounts
}
