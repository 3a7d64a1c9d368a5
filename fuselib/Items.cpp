#include "fuselib/Items.h"

#include "baselib/exc.h"
#include "fuselib/FuseExc.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace fuselib {

namespace {

constexpr mode_t WRITE_BITS = 0222;

// The most text one open may write to a value: a value is a line, not a
// stream, and the whole text is parsed again after each write.
constexpr std::size_t MAX_VALUE_TEXT = std::size_t{16} << 20;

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
    const datetime::CDateTime made = datetime::CDateTime::now();
    for (datetime::CDateTime* time : {&record.time1, &record.time2, &record.time3}) {
        if (time->isNull()) *time = made;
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

class CFixedFile : public IFuseFsItem, public IFuseFsAnnounced {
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
    // Connected like any other, never fired: the content never changes.
    CChangeSignal* changeSignal() noexcept override { return &signal; }

private:
    const std::string text;
    const SFuseAttributes record;
    CChangeSignal signal;
};

// Generated and value files. By path the content is made at offset 0 and
// kept for the reads that follow; an open file keeps its own copy.
class CSnapshotFile : public IFuseFsItem, public IFuseFsOpenable {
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

    std::unique_ptr<IFuseFsOpenFile> open(int flags) override;

    // Immutable; shared with the open files and the announced variant.
    const std::function<std::string()> generate;
    const std::function<void(const std::string&)> take;
    const SFuseAttributes record;
    const bool writable;

private:
    std::mutex mutex;
    std::string snapshot;
    bool taken = false;
};

// One open of a generated or value file. The tree serialises its calls, so
// it needs no mutex of its own. A read from offset 0 starts a new pass with a
// new copy, as after a poll: a copy kept for the whole open would show an old
// version there, and the kernel would keep it as the pages every later open
// of an announced file finds.
class CSnapshotOpen : public IFuseFsOpenFile {
public:
    explicit CSnapshotOpen(CSnapshotFile& owner) : item(owner) {}

    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        if (!copy || offset == 0) copy = item.generate();
        return copyOut(*copy, buf, size, offset);
    }

    // The text of all writes so far is the value: stored whenever it parses,
    // refused once a complete line does not, pending until flush otherwise.
    unsigned long write(const char* buf, unsigned long size, unsigned long offset) override {
        if (!item.writable) throw CFuseExc(EACCES);
        if (offset != text.size()) throw CFuseExc(EINVAL);
        if (size > MAX_VALUE_TEXT - text.size()) throw CFuseExc(EFBIG);
        if (!before) before = item.generate();
        text.append(buf, size);
        try {
            item.take(text);
        } catch (CFuseExc& e) {
            if (text.find('\n') == std::string::npos) {
                pending = e.GetErrorCode();
                return size;
            }
            refuse(size);
            throw;
        } catch (...) {
            refuse(size);
            throw;
        }
        stored = true;
        pending = 0;
        return size;
    }

    void flush() override {
        if (pending == 0) return;
        rollBack();
        throw CFuseExc(pending);
    }

private:
    void refuse(unsigned long size) {
        text.resize(text.size() - size);
        rollBack();
    }
    // Undoes what this open stored; a value that no longer takes its old
    // text keeps the new one, and the refusal stands all the same.
    void rollBack() noexcept {
        if (!stored) return;
        stored = false;
        try {
            item.take(*before);
        } catch (...) {
        }
    }

    CSnapshotFile& item;
    std::optional<std::string> copy;
    std::string text;
    std::optional<std::string> before;
    bool stored = false;
    int pending = 0;
};

std::unique_ptr<IFuseFsOpenFile> CSnapshotFile::open(int) {
    return std::make_unique<CSnapshotOpen>(*this);
}

// A CValue's file: sized by its current text, with the times of its last
// change, and announced through the value's own signal.
class CAnnouncedValueFile : public CSnapshotFile, public IFuseFsAnnounced {
public:
    CAnnouncedValueFile(std::function<std::string()> produce,
                        std::function<void(const std::string&)> accept,
                        std::function<datetime::CDateTime()> lastChange,
                        std::shared_ptr<CChangeSignal> own, SFuseAttributes start)
        : CSnapshotFile(std::move(produce), std::move(accept), std::move(start)),
          modified(std::move(lastChange)),
          signal(std::move(own)) {}

    const SFuseAttributes& getFileInfo() override {
        SFuseAttributes current = record;
        current.value1.set(generate().size());
        const datetime::CDateTime changed = modified();
        if (!changed.isNull()) current.time2 = current.time3 = changed;
        std::lock_guard<std::mutex> lock(shownMutex);
        shown = std::move(current);
        return shown;
    }
    CChangeSignal* changeSignal() noexcept override { return signal.get(); }

private:
    const std::function<datetime::CDateTime()> modified;
    const std::shared_ptr<CChangeSignal> signal;
    std::mutex shownMutex;
    SFuseAttributes shown;  // what getFileInfo handed out; the tree copies it under its lock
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

std::shared_ptr<IFuseFsItem> detail::makeAnnouncedValueItem(
    std::function<std::string()> show, std::function<void(const std::string&)> take,
    std::function<datetime::CDateTime()> modified, std::shared_ptr<CChangeSignal> signal,
    const CFileRecord& record) {
    SFuseAttributes start = startRecord(record, static_cast<bool>(take), "read-only value file");
    return std::make_shared<CAnnouncedValueFile>([show = std::move(show)] { return show() + "\n"; },
                                                 std::move(take), std::move(modified),
                                                 std::move(signal), std::move(start));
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

// An open file of a buffer writes in place: the open said whether to start
// empty (O_TRUNC).
class CBufferFile::COpenFile : public IFuseFsOpenFile {
public:
    explicit COpenFile(CBufferFile& owner) : item(owner) {}
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        return item.read(buf, size, offset);
    }
    unsigned long write(const char* buf, unsigned long size, unsigned long offset) override {
        return item.writeAt(buf, size, offset, false);
    }

private:
    CBufferFile& item;
};

unsigned long CBufferFile::write(const char* buf, unsigned long size, unsigned long offset) {
    return writeAt(buf, size, offset, true);
}

unsigned long CBufferFile::writeAt(const char* buf, unsigned long size, unsigned long offset,
                                   bool startsOver) {
    if (!writable) throw CFuseExc(EACCES);
    if (offset > maxSize || size > maxSize - offset) throw CFuseExc(EFBIG);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (startsOver && offset == 0) bytes.clear();
        if (bytes.size() < offset) bytes.resize(offset, '\0');
        bytes.replace(offset, std::min<std::size_t>(size, bytes.size() - offset), buf, size);
        changed();
    }
    signal.fire();
    return size;
}

std::unique_ptr<IFuseFsOpenFile> CBufferFile::open(int flags) {
    if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
        if (!writable) throw CFuseExc(EACCES);
        setContent({});
    }
    return std::make_unique<COpenFile>(*this);
}

CChangeSignal* CBufferFile::changeSignal() noexcept {
    return &signal;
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
    {
        std::lock_guard<std::mutex> lock(mutex);
        bytes = std::move(text);
        changed();
    }
    signal.fire();
}

void CBufferFile::changed() {
    record.value1.set(bytes.size());
    record.time2 = record.time3 = datetime::CDateTime::now();
}

std::shared_ptr<CBufferFile> makeBufferFile(std::size_t maxSize, std::string initial,
                                            const CFileRecord& record) {
    return std::make_shared<CBufferFile>(maxSize, std::move(initial), record);
}

}  // namespace fuselib
