// File objects of the demo. Every call of an item runs under its tree's lock,
// so an item needs no lock of its own for what only its calls touch.
#pragma once

#include "baselib/datetime.h"
#include "fuselib/FuseExc.h"
#include "fuselib/FuseFs.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>

namespace demo {

// The device's control requests, as ioctl(2) numbers.
inline constexpr unsigned DEVICE_RESET = _IO('Z', 1);                   // 0x00005a01
inline constexpr unsigned DEVICE_GET = _IOR('Z', 2, std::uint64_t);    // 0x80085a02
inline constexpr unsigned DEVICE_ADD = _IOW('Z', 3, std::uint64_t);    // 0x40085a03

// Copies the part of text that a read at offset asks for.
inline unsigned long readText(const std::string& text, char* buf, unsigned long size,
                              unsigned long offset) {
    if (offset >= text.size()) return 0;
    const unsigned long n = std::min<unsigned long>(size, text.size() - offset);
    std::memcpy(buf, text.data() + offset, n);
    return n;
}

// Text that never changes; it tells its size, so the kernel may cache it.
class CTextItem : public fuselib::IFuseFsItem {
public:
    explicit CTextItem(std::string content) : text(std::move(content)) {
        info.mode.set(444);
        info.value1.set(text.size());
    }
    const fuselib::SFuseAttributes& getFileInfo() override { return info; }
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        return readText(text, buf, size, offset);
    }
    unsigned long write(const char*, unsigned long, unsigned long) override {
        throw fuselib::CFuseExc(EACCES);
    }
    void addXAttr(const std::string& name, const std::string& value) {
        info.xattrs.push_back({name, {value.begin(), value.end()}});
    }

private:
    std::string text;
    fuselib::SFuseAttributes info;
};

// The current time, new on every read. No size: reads use direct I/O.
class CClockItem : public fuselib::IFuseFsItem {
public:
    CClockItem() { info.mode.set(444); }
    const fuselib::SFuseAttributes& getFileInfo() override { return info; }
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        const std::time_t now = std::time(nullptr);
        std::tm utc{};
        gmtime_r(&now, &utc);
        char text[32];
        const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ\n", &utc);
        return readText(std::string(text, n), buf, size, offset);
    }
    unsigned long write(const char*, unsigned long, unsigned long) override {
        throw fuselib::CFuseExc(EACCES);
    }

private:
    fuselib::SFuseAttributes info;
};

// A value the user may set: a write at offset 0 starts a new value, so
// `echo x > file` replaces it. It tells its size and when it changed.
class CSettingItem : public fuselib::IFuseFsItem {
public:
    explicit CSettingItem(std::string initial) : value(std::move(initial)) {
        info.mode.set(644);
        refresh();
    }
    const fuselib::SFuseAttributes& getFileInfo() override { return info; }
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        return readText(value, buf, size, offset);
    }
    unsigned long write(const char* buf, unsigned long size, unsigned long offset) override {
        if (offset > MAX_SIZE || size > MAX_SIZE - offset) throw fuselib::CFuseExc(EFBIG);
        if (offset == 0) value.clear();
        if (value.size() < offset) value.resize(offset, ' ');
        value.replace(offset, std::min<std::size_t>(size, value.size() - offset), buf, size);
        refresh();
        return size;
    }
    const std::string& current() const { return value; }

private:
    static constexpr unsigned long MAX_SIZE = 4096;

    void refresh() {
        info.value1.set(value.size());
        info.time2 = datetime::CDateTime::now();
    }

    std::string value;
    fuselib::SFuseAttributes info;
};

// A device-like file: a counter driven by control requests; reading shows it.
class CDeviceItem : public fuselib::IFuseFsItem {
public:
    CDeviceItem() { info.mode.set(444); }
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
            case DEVICE_RESET:
                count = 0;
                return true;
            case DEVICE_GET:
                std::memcpy(data, &count, sizeof count);
                return true;
            case DEVICE_ADD: {
                std::uint64_t amount = 0;
                std::memcpy(&amount, data, sizeof amount);
                count += amount;
                return true;
            }
            default:
                return false;
        }
    }
    std::uint64_t value() const { return count; }

private:
    std::uint64_t count = 0;
    fuselib::SFuseAttributes info;
};

// Counts of the requests a filesystem served, shown one per line.
struct SRequestCounts {
    std::atomic<unsigned long> attributes{0}, listings{0}, opens{0}, reads{0}, writes{0},
        ioctls{0}, releases{0};

    std::string text() const {
        return "getattr " + std::to_string(attributes) + "\nreaddir " + std::to_string(listings) +
               "\nopen " + std::to_string(opens) + "\nread " + std::to_string(reads) +
               "\nwrite " + std::to_string(writes) + "\nioctl " + std::to_string(ioctls) +
               "\nrelease " + std::to_string(releases) + "\n";
    }
};

class CStatsItem : public fuselib::IFuseFsItem {
public:
    explicit CStatsItem(const SRequestCounts& source) : counts(source) { info.mode.set(444); }
    const fuselib::SFuseAttributes& getFileInfo() override { return info; }
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        return readText(counts.text(), buf, size, offset);
    }
    unsigned long write(const char*, unsigned long, unsigned long) override {
        throw fuselib::CFuseExc(EACCES);
    }

private:
    const SRequestCounts& counts;
    fuselib::SFuseAttributes info;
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
