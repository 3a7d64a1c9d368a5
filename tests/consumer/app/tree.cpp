#include <fuselib/FuseExc.h>
#include <fuselib/FuseFs.h>

#include <cstring>
#include <iostream>
#include <memory>

namespace {

class CHello : public fuselib::IFuseFsItem {
public:
    const fuselib::SFuseAttributes& getFileInfo() override { return info; }
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        const char text[] = "hello\n";
        if (offset >= sizeof text - 1) return 0;
        const unsigned long n = std::min<unsigned long>(size, sizeof text - 1 - offset);
        std::memcpy(buf, text + offset, n);
        return n;
    }
    unsigned long write(const char*, unsigned long, unsigned long) override {
        throw fuselib::CFuseExc(30);
    }
    fuselib::SFuseAttributes info;
};

}  // namespace

int main() {
    fuselib::CFuseFs fs;
    fs.addItem(std::make_shared<CHello>(), "/greetings/hello");
    char buf[16] = {};
    const int n = fs.readFromFile("/greetings/hello", buf, sizeof buf, 0);
    if (n != 6 || std::strcmp(buf, "hello\n") != 0) return 1;
    try {
        fs.writeInFile("/greetings/hello", "x", 1, 0);
        return 1;
    } catch (fuselib::CFuseExc& e) {
        if (e.GetErrorCode() != 30) return 1;
    }
    std::cout << "consumer: read " << n << " bytes through an installed fuselib\n";
    return 0;
}
