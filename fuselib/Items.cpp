#include "fuselib/Items.h"

#include "baselib/exc.h"
#include "fuselib/FuseExc.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace fuselib {

namespace {

constexpr mode_t WRITE_BITS = 0222;

unsigned long copyOut(const std::string& text, char* buf, unsigned long size,
                      unsigned long offset) {
    if (offset >= text.size()) return 0;
    const unsigned long n = std::min<unsigned long>(size, text.size() - offset);
    std::memcpy(buf, text.data() + offset, n);
    return n;
}

// The record a ready-made file starts from: the caller's, with the default
// permissions when it sets none. Throws for what the file cannot honour.
SFuseAttributes startRecord(const CFileRecord& given, bool canWrite, const char* kind) {
    SFuseAttributes record = given.record();
    if (record.value1.isSet) {
        throw exc::CRuntimeExc("A %1 sets its own size; leave it out of the record.", kind);
    }
    if (!record.mode.isSet) {
        record.mode.set(permissionDigits(canWrite ? 0644 : 0444));
    } else if (!canWrite && (permissionBits(record.mode.value) & WRITE_BITS) != 0) {
        throw exc::CRuntimeExc("A %1 cannot be written; its permissions %2 must hold no write bit.",
                               kind, std::to_string(record.mode.value));
    }
    return record;
}

SFuseAttributes sized(SFuseAttributes record, std::size_t size) {
    record.value1.set(size);
    return record;
}

bool hasWriteBit(const SFuseAttributes& record) {
    return (permissionBits(record.mode.value) & WRITE_BITS) != 0;
}

class CFixedFile : public IFuseFsItem {
public:
    CFixedFile(std::string content, const CFileRecord& given)
        : text(std::move(content)),
          record(sized(startRecord(given, false, "fixed file"), text.size())) {}
    const SFuseAttributes& getFileInfo() override { return record; }
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        return copyOut(text, buf, size, offset);
    }
    unsigned long write(const char*, unsigned long, unsigned long) override {
        throw CFuseExc(EACCES);
    }

private:
    const std::string text;
    const SFuseAttributes record;
};

// Generated and value files: the content is made at offset 0 and kept for
// the reads that follow.
class CSnapshotFile : public IFuseFsItem {
public:
    CSnapshotFile(std::function<std::string()> produce,
                  std::function<void(const std::string&)> accept, SFuseAttributes start)
        : generate(std::move(produce)),
          take(std::move(accept)),
          record(std::move(start)),
          writable(take && hasWriteBit(record)) {}

    const SFuseAttributes& getFileInfo() override { return record; }

    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        std::unique_lock<std::mutex> lock(mutex);
        if (offset == 0 || !taken) {
            // The callback runs outside the item's mutex, which guards the
            // snapshot only.
            lock.unlock();
            std::string fresh = generate();
            lock.lock();
            snapshot = std::move(fresh);
            taken = true;
        }
        return copyOut(snapshot, buf, size, offset);
    }

    unsigned long write(const char* buf, unsigned long size, unsigned long offset) override {
        if (!writable) throw CFuseExc(EACCES);
        // One write at offset 0 holds the whole value, as sysfs takes it.
        if (offset != 0) throw CFuseExc(EINVAL);
        take(std::string(buf, size));
        return size;
    }

private:
    const std::function<std::string()> generate;
    const std::function<void(const std::string&)> take;
    const SFuseAttributes record;
    const bool writable;
    std::mutex mutex;
    std::string snapshot;
    bool taken = false;
};

}  // namespace

std::shared_ptr<IFuseFsItem> makeFixedFile(std::string content, const CFileRecord& record) {
    return std::make_shared<CFixedFile>(std::move(content), record);
}

std::shared_ptr<IFuseFsItem> makeGeneratedFile(std::function<std::string()> generate,
                                               const CFileRecord& record) {
    if (!generate) throw exc::CRuntimeExc("A generated file needs a function that makes it.");
    return std::make_shared<CSnapshotFile>(std::move(generate), nullptr,
                                           startRecord(record, false, "generated file"));
}

std::shared_ptr<IFuseFsItem> detail::makeValueItem(std::function<std::string()> show,
                                                   std::function<void(const std::string&)> take,
                                                   const CFileRecord& record) {
    SFuseAttributes start = startRecord(record, static_cast<bool>(take), "read-only value file");
    return std::make_shared<CSnapshotFile>([show = std::move(show)] { return show() + "\n"; },
                                           std::move(take), std::move(start));
}

CBufferFile::CBufferFile(std::size_t maximum, std::string initial, const CFileRecord& given)
    : maxSize(maximum),
      bytes(std::move(initial)),
      record(startRecord(given, true, "buffer file")),
      writable(hasWriteBit(record)) {
    if (bytes.size() > maxSize) {
        throw exc::CRuntimeExc("The buffer's first content of %1 bytes is above its maximum %2.",
                               std::to_string(bytes.size()), std::to_string(maxSize));
    }
    record.value1.set(bytes.size());
}

const SFuseAttributes& CBufferFile::getFileInfo() {
    std::lock_guard<std::mutex> lock(mutex);
    shown = record;
    return shown;
}

unsigned long CBufferFile::read(char* buf, unsigned long size, unsigned long offset) {
    std::lock_guard<std::mutex> lock(mutex);
    return copyOut(bytes, buf, size, offset);
}

unsigned long CBufferFile::write(const char* buf, unsigned long size, unsigned long offset) {
    if (!writable) throw CFuseExc(EACCES);
    if (offset > maxSize || size > maxSize - offset) throw CFuseExc(EFBIG);
    std::lock_guard<std::mutex> lock(mutex);
    if (offset == 0) bytes.clear();
    if (bytes.size() < offset) bytes.resize(offset, '\0');
    bytes.replace(offset, std::min<std::size_t>(size, bytes.size() - offset), buf, size);
    changed();
    return size;
}

std::string CBufferFile::content() const {
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
}

void CBufferFile::setContent(std::string text) {
    if (text.size() > maxSize) {
        throw exc::CRuntimeExc("The buffer's content of %1 bytes is above its maximum %2.",
                               std::to_string(text.size()), std::to_string(maxSize));
    }
    std::lock_guard<std::mutex> lock(mutex);
    bytes = std::move(text);
    changed();
}

void CBufferFile::changed() {
    record.value1.set(bytes.size());
    record.time2 = datetime::CDateTime::now();
}

std::shared_ptr<CBufferFile> makeBufferFile(std::size_t maxSize, std::string initial,
                                            const CFileRecord& record) {
    return std::make_shared<CBufferFile>(maxSize, std::move(initial), record);
}

}  // namespace fuselib
