// A configurable item for tests: what each call returns or throws, and
// counters of calls and of destructions.
#pragma once

#include "fuselib/ChangeSignal.h"
#include "fuselib/FuseExc.h"
#include "fuselib/FuseFs.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace fuselib::test {

// How a call of the item ends.
enum class EOutcome { Return, FuseExc, RuntimeError, Int };

struct SCounters {
    std::atomic<int> getFileInfo{0};
    std::atomic<int> read{0};
    std::atomic<int> write{0};
    std::atomic<int> tryIoctl{0};
    std::atomic<int> destroyed{0};
};

// While a mount serves the item, a test reads or changes its fields only
// through locked(), under the mutex every call of the item takes; the tree
// gets a copy of the record made under it, so a change never meets the
// tree's copying.
class CTestItem : public IFuseFsItem {
public:
    explicit CTestItem(std::shared_ptr<SCounters> sharedCounters = std::make_shared<SCounters>(),
                       std::string initialContent = "content")
        : counters(std::move(sharedCounters)), content(std::move(initialContent)) {}
    ~CTestItem() override { ++counters->destroyed; }

    const SFuseAttributes& getFileInfo() override {
        ++counters->getFileInfo;
        std::lock_guard<std::mutex> lock(itemMutex);
        fail(infoOutcome);
        shown = info;
        return shown;
    }
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        ++counters->read;
        std::lock_guard<std::mutex> lock(itemMutex);
        fail(readOutcome);
        if (readResult) return *readResult;
        if (offset >= content.size()) return 0;
        const unsigned long n = std::min<unsigned long>(size, content.size() - offset);
        std::memcpy(buf, content.data() + offset, n);
        return n;
    }
    unsigned long write(const char* buf, unsigned long size, unsigned long offset) override {
        ++counters->write;
        std::lock_guard<std::mutex> lock(itemMutex);
        fail(writeOutcome);
        if (writeResult) return *writeResult;
        if (content.size() < offset + size) content.resize(offset + size);
        std::memcpy(&content[offset], buf, size);
        return size;
    }
    bool tryIoctl(int cmd, void* data) override {
        ++counters->tryIoctl;
        std::lock_guard<std::mutex> lock(itemMutex);
        lastIoctlCmd = cmd;
        lastIoctlData = data;
        fail(ioctlOutcome);
        return ioctlAccepts;
    }

    // Runs body under the item's mutex and returns what it returns.
    template <typename Body>
    auto locked(Body&& body) {
        std::lock_guard<std::mutex> lock(itemMutex);
        return body();
    }

    std::shared_ptr<SCounters> counters;
    std::string content;
    SFuseAttributes info;
    EOutcome infoOutcome = EOutcome::Return;
    EOutcome readOutcome = EOutcome::Return;
    EOutcome writeOutcome = EOutcome::Return;
    EOutcome ioctlOutcome = EOutcome::Return;
    int failCode = 13;
    std::optional<unsigned long> readResult;
    std::optional<unsigned long> writeResult;
    bool ioctlAccepts = true;
    int lastIoctlCmd = 0;
    void* lastIoctlData = nullptr;

private:
    void fail(EOutcome outcome) const {
        switch (outcome) {
            case EOutcome::Return: return;
            case EOutcome::FuseExc: throw CFuseExc(failCode);
            case EOutcome::RuntimeError: throw std::runtime_error("item failure");
            case EOutcome::Int: throw failCode;
        }
    }

    std::mutex itemMutex;
    SFuseAttributes shown;  // only under the tree's lock, like every item call
};

// An item whose reads wait until release(): a stuck item call.
class CBlockingItem : public CTestItem {
public:
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        std::unique_lock<std::mutex> lock(mutex);
        ++entered;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
        return CTestItem::read(buf, size, offset);
    }
    void waitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [this] { return entered > 0; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    int entered = 0;
    bool released = false;
};

// An item that only implements what it must; it keeps the default tryIoctl.
class CPlainItem : public IFuseFsItem {
public:
    const SFuseAttributes& getFileInfo() override { return info; }
    unsigned long read(char*, unsigned long, unsigned long) override { return 0; }
    unsigned long write(const char*, unsigned long size, unsigned long) override { return size; }
    SFuseAttributes info;
};

// An item of the program's own whose changes the program announces with
// CFuseFs::announceChange; sized or not.
class CProgramItem : public IFuseFsItem, public IFuseFsAnnounced {
public:
    explicit CProgramItem(bool withSize, std::string initial = {})
        : sized(withSize), text(std::move(initial)) {}

    void set(std::string newText) {
        std::lock_guard<std::mutex> lock(mutex);
        text = std::move(newText);
    }
    const SFuseAttributes& getFileInfo() override {
        std::lock_guard<std::mutex> lock(mutex);
        shown = SFuseAttributes{};
        if (sized) shown.value1.set(text.size());
        return shown;
    }
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (offset >= text.size()) return 0;
        const unsigned long n = std::min<unsigned long>(size, text.size() - offset);
        std::memcpy(buf, text.data() + offset, n);
        return n;
    }
    unsigned long write(const char*, unsigned long, unsigned long) override {
        throw CFuseExc(EACCES);
    }

private:
    const bool sized;
    std::mutex mutex;
    std::string text;
    SFuseAttributes shown;  // only under the tree's lock
};

}  // namespace fuselib::test
