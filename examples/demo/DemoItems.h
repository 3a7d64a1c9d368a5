// What the demo shows beyond the ready-made files of fuselib/Items.h: a
// device driven by ioctl, and a folder of jobs that operators make and
// remove with mkdir and rmdir.
// Every call of an item runs under its tree's lock, so an item needs no lock
// of its own for what only its calls touch.
#pragma once

#include "fuselib/FileRecord.h"
#include "fuselib/FuseExc.h"
#include "fuselib/FuseFs.h"
#include "fuselib/Items.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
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

// The folder jobs/: `mkdir jobs/NAME` makes a job, a folder whose file
// state reads "created"; writing "running" and then "done" to it moves the
// job on (anything else, or back, is EINVAL); `rmdir jobs/NAME` drops it
// with its file. Files cannot be made there (EPERM, the default).
class CJobsHandler : public fuselib::IFuseFsDirectoryHandler {
public:
    explicit CJobsHandler(fuselib::CFuseFs& served) : tree(served) {}

    void makeDirectory(const std::string& path, std::uint32_t) override {
        auto job = std::make_shared<CJob>();
        tree.addItem(
            fuselib::makeValueFile([job] { return job->get(); },
                                   [job](const std::string& next) { job->set(next); }, 0644),
            path + "/state");
    }
    void removeDirectory(const std::string& path) override { tree.removeDirectory(path); }

private:
    // Read and written only by its file's calls, under the tree's lock.
    class CJob {
    public:
        std::string get() const { return STATES[step]; }
        void set(const std::string& next) {
            if (step + 1 >= std::size(STATES) || next != STATES[step + 1])
                throw fuselib::CFuseExc(EINVAL);
            ++step;
        }

    private:
        static constexpr const char* STATES[] = {"created", "running", "done"};
        std::size_t step = 0;
    };

    fuselib::CFuseFs& tree;
};

}  // namespace demo
