// Drives a tree the way a filesystem daemon would, without mounting it, and
// prints what comes back: what the adapter in fusemount/ does per request.
#include "baselib/exc.h"
#include "demo/DemoItems.h"
#include "fuselib/FuseExc.h"
#include "fuselib/FuseFs.h"
#include "fuselib/Items.h"

#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

namespace {

// A daemon answers every failure with an errno.
void request(const std::string& what, const std::function<std::string()>& call) {
    std::cout << what << " -> ";
    try {
        // If call throws, the label is already out, so the handlers below finish the same output
        // line with the error.
        std::cout << call() << "\n";
    } catch (fuselib::CFuseExc& e) {
        std::cout << "errno " << e.GetErrorCode() << " (" << std::strerror(e.GetErrorCode())
                  << ")\n";
    } catch (std::exception& e) {
        // An exception that carries no errno of its own is reported as EIO, together with its
        // description.
        std::cout << "EIO, because " << exc::describe(e) << "\n";
    }
}

std::string readAll(fuselib::IFuseFs& fs, const std::string& path) {
    fs.openFile(path, 0);
    std::string text;
    // Eight bytes make a longer file take several reads, each starting at the length gathered so
    // far: the 20 bytes of /hello arrive as 8, 8 and 4. A result of 0 or less ends the loop.
    char buf[8];
    for (int n; (n = fs.readFromFile(path, buf, sizeof buf, text.size())) > 0;) text.append(buf, n);
    fs.releaseFile(path);
    // Drops trailing newlines. For text that is empty or all newlines the search gives npos, and
    // npos + 1 wraps to 0, so the result is a pair of quotes.
    return "\"" + text.substr(0, text.find_last_not_of('\n') + 1) + "\"";
}

}  // namespace

int main() {
    std::string colour = "blue";
    // A mutex cannot be copied, so the settings file works with this one; declared before fs, it
    // is destroyed after it.
    std::mutex colourLock;
    fuselib::CFuseFs fs;
    fs.addItem(fuselib::makeFixedFile("Hello from fuselib!\n"), "/hello");
    fs.addItem(std::make_shared<demo::CDeviceItem>(), "/dev/counter");
    fs.addItem(fuselib::makeValueFile(colour, colourLock), "/settings/colour");

    request("readDirectory /", [&] {
        std::string names;
        for (const std::string& name : fs.readDirectory("/")) names += name + " ";
        return names;
    });
    // No item is added at /settings itself; it is only the parent in the path of /settings/colour.
    request("getAttributes /settings", [&] {
        const fuselib::SFuseAttributes a = fs.getAttributes("/settings");
        return "type " + std::to_string(a.type.value) + ", mode " + std::to_string(a.mode.value);
    });
    request("getAttributes /hello",
            [&] { return "size " + std::to_string(fs.getAttributes("/hello").value1.value); });
    request("read /hello", [&] { return readAll(fs, "/hello"); });
    request("write /settings/colour", [&] {
        const std::string text = "green\n";
        fs.openFile("/settings/colour", 0);
        const int n = fs.writeInFile("/settings/colour", text.data(), text.size(), 0);
        fs.releaseFile("/settings/colour");
        return std::to_string(n) + " bytes";
    });
    request("read /settings/colour", [&] { return readAll(fs, "/settings/colour"); });
    request("ioctl /dev/counter ADD 5", [&] {
        // DEVICE_ADD copies eight bytes out of this buffer, so the variable has to be a 64-bit
        // integer.
        std::uint64_t amount = 5;
        return std::to_string(
            fs.ioctlFile("/dev/counter", static_cast<int>(demo::DEVICE_ADD), nullptr, 0, &amount));
    });
    request("ioctl /dev/counter GET", [&] {
        // DEVICE_GET overwrites this with the device's counter, which is 5 after the ADD above.
        std::uint64_t count = 0;
        fs.ioctlFile("/dev/counter", static_cast<int>(demo::DEVICE_GET), nullptr, 0, &count);
        return "count " + std::to_string(count);
    });
    request("ioctl /dev/counter 0x1234", [&] {
        // The number matches no case of the device's switch, so its tryIoctl returns false without
        // touching the null data.
        return std::to_string(fs.ioctlFile("/dev/counter", 0x1234, nullptr, 0, nullptr));
    });
    request("write /hello",
            [&] { return std::to_string(fs.writeInFile("/hello", "x", 1, 0)) + " bytes"; });
    request("getAttributes /missing", [&] {
        fs.getAttributes("/missing");
        // Reached only if getAttributes returns; an exception from it is printed by request
        // instead.
        return std::string("found");
    });
    // Failed requests show in the output only, not in the exit status.
    return 0;
}
