// What the demo shows beyond the ready-made files of fuselib/Items.h: a
// device driven by ioctl, and a tree that counts the requests it serves.
// Every call of an item runs under its tree's lock, so an item needs no lock
// of its own for what only its calls touch.
#pragma once

#include "fuselib/FileRecord.h"
#include "fuselib/FuseExc.h"
#include "fuselib/FuseFs.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace demo {

// The device's control requests, as ioctl(2) numbers.
inline constexpr unsigned DEVICE_RESET = _IO('Z', 1);                // 0x00005a01
inline constexpr unsigned DEVICE_GET = _IOR('Z', 2, std::uint64_t);  // 0x80085a02
inline constexpr unsigned DEVICE_ADD = _IOW('Z', 3, std::uint64_t);  // 0x40085a03

// Copies the part of text that a read at offset asks for.
inline unsigned long readText(const std::string& text, char* buf, unsigned long size,
                              unsigned long offset) {
    if (offset >= text.size()) return 0;
    const unsigned long n = std::min<unsigned long>(size, text.size() - offset);
    std::memcpy(buf, text.data() + offset, n);
    return n;
}

// A device-like file: a counter driven by control requests; reading shows it.
class CDeviceItem : public fuselib::IFuseFsItem {
public:
    CDeviceItem() : info(fuselib::CFileRecord(0444)) {}
    const fuselib::SFuseAttributes& getFileInfo() override { return info; }
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        return readText("count " + std::to_string(count) + "\n", buf, size, offset);
    }
    unsigned long write(const char*, unsigned long, unsigned long) override {
        throw fuselib::CFuseExc(EACCES);
    }
    // data is the request's buffer of _IOC_SIZE(cmd) bytes, or null.
    bool tryIoctl(int cmd, void* data) override {
        switch (static_cast<unsigned>(cmd)) {
            case DEVICE_RESET: count = 0; return true;
            case DEVICE_GET: std::memcpy(data, &count, sizeof count); return true;
            case DEVICE_ADD: {
                std::uint64_t amount = 0;
                std::memcpy(&amount, data, sizeof amount);
                count += amount;
                return true;
            }
            default: return false;
        }
    }

private:
    std::uint64_t count = 0;
    fuselib::SFuseAttributes info;
};

// Counts of the requests a filesystem served, shown one per line.
struct SRequestCounts {
    std::atomic<unsigned long> attributes{0}, listings{0}, opens{0}, reads{0}, writes{0}, ioctls{0},
        releases{0};

    std::string text() const {
        return "getattr " + std::to_string(attributes) + "\nreaddir " + std::to_string(listings) +
               "\nopen " + std::to_string(opens) + "\nread " + std::to_string(reads) + "\nwrite " +
               std::to_string(writes) + "\nioctl " + std::to_string(ioctls) + "\nrelease " +
               std::to_string(releases) + "\n";
    }
};

// Passes every operation to a tree and counts it.
class CCountingFs : public fuselib::IFuseFs {
public:
    explicit CCountingFs(fuselib::IFuseFs& tree) : inner(tree) {}

    void openFile(const std::string& path, int flags) override {
        ++counts.opens;
        inner.openFile(path, flags);
    }
    int readFromFile(const std::string& path, char* buf, unsigned long size,
                     unsigned long offset) override {
        ++counts.reads;
        return inner.readFromFile(path, buf, size, offset);
    }
    int writeInFile(const std::string& path, const char* buf, unsigned long size,
                    unsigned long offset) override {
        ++counts.writes;
        return inner.writeInFile(path, buf, size, offset);
    }
    int ioctlFile(const std::string& path, int cmd, void* arg, unsigned int flags,
                  void* data) override {
        ++counts.ioctls;
        return inner.ioctlFile(path, cmd, arg, flags, data);
    }
    std::vector<std::string> readDirectory(const std::string& path) override {
        ++counts.listings;
        return inner.readDirectory(path);
    }
    fuselib::SFuseAttributes getAttributes(const std::string& path) override {
        ++counts.attributes;
        return inner.getAttributes(path);
    }
    void releaseFile(const std::string& path) override {
        ++counts.releases;
        inner.releaseFile(path);
    }
    [[noreturn]] void readLink(const std::string& path, char* buf, unsigned long size) override {
        inner.readLink(path, buf, size);
        throw fuselib::CFuseExc(ENOENT);  // the compiler cannot see through the call
    }
    int getXAttr(const std::string& path, const char* name, char* value,
                 unsigned long size) override {
        return inner.getXAttr(path, name, value, size);
    }
    int listXAttr(const std::string& path, char* list, unsigned long size) override {
        return inner.listXAttr(path, list, size);
    }

    SRequestCounts counts;

private:
    fuselib::IFuseFs& inner;
};

}  // namespace demo
