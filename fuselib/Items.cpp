#include "fuselib/Items.h"

#include "baselib/exc.h"
#include "fuselib/FuseExc.h"

#include <fcntl.h>
#include <linux/limits.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

namespace fuselib {

namespace {

constexpr mode_t WRITE_BITS = 0222;

// The most text one open may write to a value: a value is a line, not a
// stream, and a string's text is held until the close.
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

// The record a getFileInfo that makes it per call hands out: one per
// thread, not per item. The tree copies it at once on the calling thread,
// while the thread of another tree holding the same item may be asking at
// the same time; the copy is done before this thread asks again.
const SFuseAttributes& handedOut(SFuseAttributes record) {
    thread_local SFuseAttributes shown;
    shown = std::move(record);
    return shown;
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

// Immutable, so it needs no mutex.
class CSymlink : public IFuseFsItem, public IFuseFsLink, public IFuseFsAnnounced {
public:
    CSymlink(std::string to, const CFileRecord& given)
        : target(std::move(to)), record(linkRecord(given, target)) {}
    const SFuseAttributes& getFileInfo() override { return record; }
    unsigned long read(char*, unsigned long, unsigned long) override { throw CFuseExc(ELOOP); }
    unsigned long write(const char*, unsigned long, unsigned long) override {
        throw CFuseExc(ELOOP);
    }
    std::string linkTarget() const override { return target; }
    // Connected like any other, never fired: the target never changes.
    CChangeSignal* changeSignal() noexcept override { return &signal; }

private:
    static SFuseAttributes linkRecord(const CFileRecord& given, const std::string& target) {
        if (target.empty()) {
            throw exc::CRuntimeExc("A symbolic link's target is empty.");
        }
        if (target.size() >= PATH_MAX) {
            throw exc::CRuntimeExc(
                "A symbolic link's target of %1 bytes is longer than PATH_MAX - 1.",
                std::to_string(target.size()));
        }
        if (target.find('\0') != std::string::npos) {
            throw exc::CRuntimeExc("A symbolic link's target holds a NUL byte.");
        }
        if (given.record().mode.isSet && permissionBits(given.record().mode.value) != 0777) {
            throw exc::CRuntimeExc("A symbolic link has the permissions 777; leave %1 out.",
                                   std::to_string(given.record().mode.value));
        }
        SFuseAttributes link = sized(startRecord(given, true, "symbolic link"), target.size());
        link.type.set(TYPE_LINK);
        link.mode.set(permissionDigits(0777));
        return link;
    }

    const std::string target;
    const SFuseAttributes record;
    CChangeSignal signal;
};

using SharedText = std::shared_ptr<const std::string>;

// A holder's part of a shared copy: its size split among the holders.
std::size_t shareOf(const SharedText& text) noexcept {
    if (!text) return 0;
    const long holders = text.use_count();
    return text->size() / static_cast<std::size_t>(holders > 0 ? holders : 1);
}

// Generated and value files. By path the content is made at offset 0 and
// kept for the reads that follow; an open file keeps its own pass. Both
// share the latest version when the content is the same, so a thousand
// readers of one version hold one copy.
//
// A value is sized: its record shows the size of its text now, made at
// every record (a value's text is short), so that tools that trust st_size
// (tar, rsync, sendfile) copy it whole; the open that follows makes the same
// text unless the value changed meanwhile. A generated file stays
// size-less: its content may be large and costly, and a stat must not make
// it.
class CSnapshotFile : public IFuseFsItem, public IFuseFsOpenable, public IFuseFsSettable {
public:
    enum class ESize { none, ofText };

    CSnapshotFile(std::function<std::string()> produce,
                  std::function<void(const std::string&)> accept, detail::SValueSyntax form,
                  SFuseAttributes start, ESize size)
        : generate(std::move(produce)),
          take(std::move(accept)),
          syntax(form),
          record(std::move(start)),
          writable(take && hasWriteBit(record)),
          sized(size == ESize::ofText) {}

    const SFuseAttributes& getFileInfo() override {
        if (!sized) return record;
        return handedOut(sizedNow());
    }

    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        std::unique_lock<std::mutex> lock(mutex);
        if (offset == 0 || !snapshot) {
            // The callback runs outside the item's mutex, which guards the
            // snapshot only.
            lock.unlock();
            SharedText fresh = share(generate());
            lock.lock();
            snapshot = std::move(fresh);
        }
        return copyOut(*snapshot, buf, size, offset);
    }

    unsigned long write(const char* buf, unsigned long size, unsigned long offset) override {
        if (!writable) throw CFuseExc(EACCES);
        // One write at offset 0 holds the whole value, as sysfs takes it.
        if (offset != 0) throw CFuseExc(EINVAL);
        take(std::string(buf, size));
        return size;
    }

    std::unique_ptr<IFuseFsOpenFile> open(int flags) override;

    // A value is a line, not bytes to cut or pad: a size of 0 is an empty
    // text, which stores nothing (as `: > file`), and the size of its text
    // now keeps it; any other size is EINVAL. A value bound to the
    // program's variable has no time of its own: touch leaves it.
    void setAttributes(const SFuseAttributeChange& change) override {
        if (!change.size.isSet) return;
        if (!writable) throw CFuseExc(EPERM);
        if (change.size.value != 0 && change.size.value != generate().size())
            throw CFuseExc(EINVAL);
    }

    // The latest version when text equals it, else text as the new latest.
    // The comparison runs outside the mutex: it is linear in the text.
    SharedText share(std::string text) {
        SharedText known;
        {
            std::lock_guard<std::mutex> lock(mutex);
            known = latest.lock();
        }
        if (known && *known == text) return known;
        auto made = std::make_shared<const std::string>(std::move(text));
        std::lock_guard<std::mutex> lock(mutex);
        latest = made;
        return made;
    }

    // Immutable; shared with the open files and the announced variant.
    const std::function<std::string()> generate;
    const std::function<void(const std::string&)> take;
    const detail::SValueSyntax syntax;
    const SFuseAttributes record;
    const bool writable;
    const bool sized;

protected:
    // The record with the size of the text now. A getter that refuses
    // (CFuseExc) leaves it size-less: the read that follows tells the
    // error, and a stat of the file still works.
    SFuseAttributes sizedNow() const {
        SFuseAttributes current = record;
        try {
            current.value1.set(generate().size());
        } catch (const CFuseExc&) {
        }
        return current;
    }

private:
    std::mutex mutex;
    SharedText snapshot;  // the by-path pass
    // The version opens and the by-path pass share while one holds it; the
    // item itself keeps nothing alive, so closing every open frees it.
    std::weak_ptr<const std::string> latest;
};

// One open of a generated or value file. The tree serialises its calls, so
// it needs no mutex of its own. A read from offset 0 starts a new pass with a
// new copy, as after a poll: a copy kept for the whole open would show an old
// version there, and the kernel would keep it as the pages every later open
// of an announced file finds.
//
// Writes cost their own bytes: a number keeps only its word (bounded by
// MAX_VALUE_WORD) and parses that; a string keeps its text and is stored at
// the close. The value before this open is kept only once something was
// stored, to put it back when the open fails.
class CSnapshotOpen : public IFuseFsOpenFile {
public:
    CSnapshotOpen(CSnapshotFile& owner, bool appends) : item(owner), append(appends) {}

    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        if (!copy || offset == 0) copy = item.share(item.generate());
        return copyOut(*copy, buf, size, offset);
    }

    unsigned long write(const char* buf, unsigned long size, unsigned long offset) override {
        if (!item.writable) throw CFuseExc(EACCES);
        if (spent != 0) throw CFuseExc(spent);
        // With O_APPEND the kernel writes at the size it knows of the file,
        // which says nothing of this open's text: every write continues it.
        if (!append && offset != written) fail(EINVAL);
        if (size > MAX_VALUE_TEXT - written) fail(EFBIG);
        written += size;
        if (item.syntax.kind == detail::SValueSyntax::EKind::text) {
            text.append(buf, size);
            unsettled = true;
        } else {
            takeWord(buf, size);
        }
        return size;
    }

    void flush() override {
        if (spent != 0) throw CFuseExc(spent);
        if (!unsettled) return;
        if (item.syntax.kind == detail::SValueSyntax::EKind::text) {
            try {
                store(text);
            } catch (CFuseExc& e) {
                fail(e.GetErrorCode());
            }
        } else if (word.empty()) {
            fail(EINVAL);  // blanks only
        } else if (pending != 0) {
            fail(pending);
        }
        unsettled = false;
    }

    std::size_t heldBytes() const noexcept override {
        return shareOf(copy) + text.size() + word.size() + (before ? before->size() : 0);
    }

    // Before anything was written the item judges, as for a truncate by
    // path. After, the length written keeps this open's text, and 0 drops
    // it as O_TRUNC would have: what was stored stays, and the next write
    // at offset 0 starts the text anew.
    bool truncate(std::uint64_t size) override {
        if (written == 0) return false;
        if (spent != 0) throw CFuseExc(spent);
        if (size == written) return true;
        if (size != 0) throw CFuseExc(EINVAL);
        written = 0;
        std::string().swap(text);
        std::string().swap(word);
        phase = EPhase::beforeWord;
        pending = 0;
        unsettled = false;
        return true;
    }

private:
    enum class EPhase { beforeWord, inWord, afterWord };

    // Follows the word through blanks; parses it when it changed, and
    // refuses it once no more text could make it a value.
    void takeWord(const char* buf, unsigned long size) {
        bool changed = false;
        for (const char* c = buf; c != buf + size; ++c) {
            if (detail::isValueBlank(*c)) {
                if (phase == EPhase::inWord) phase = EPhase::afterWord;
                continue;
            }
            if (phase == EPhase::afterWord) fail(EINVAL);  // a second word
            phase = EPhase::inWord;
            word.push_back(*c);
            changed = true;
            if (word.size() > detail::MAX_VALUE_WORD) break;
        }
        unsettled = true;
        if (changed) {
            if (const int error = detail::wordProspect(item.syntax, word)) fail(error);
            pending = 0;
            try {
                store(word);
            } catch (CFuseExc& e) {
                pending = e.GetErrorCode();
            }
        }
        // A blank ends the word: what fails now fails for good.
        if (pending != 0 && phase == EPhase::afterWord) fail(pending);
    }

    // Hands value to the item, keeping what it replaces the first time.
    // A CFuseExc is the caller's to judge; anything else ends the open.
    void store(const std::string& value) {
        if (!before) before = item.generate();
        try {
            item.take(value);
        } catch (const CFuseExc&) {
            throw;
        } catch (...) {
            end(EIO);
            throw;
        }
        stored = true;
    }

    [[noreturn]] void fail(int error) {
        end(error);
        throw CFuseExc(error);
    }

    // Puts back the value from before this open and drops what it holds; a
    // value that no longer takes its old text keeps the new one, and the
    // refusal stands all the same.
    void end(int error) noexcept {
        spent = error;
        if (stored) {
            try {
                item.take(*before);
            } catch (...) {
            }
        }
        stored = false;
        before.reset();
        std::string().swap(text);
        std::string().swap(word);
    }

    CSnapshotFile& item;
    const bool append;
    SharedText copy;
    std::size_t written = 0;
    std::string text;  // a string's text until the close
    std::string word;  // a number's text without blanks
    EPhase phase = EPhase::beforeWord;
    int pending = 0;         // the parse's verdict on an unfinished word
    bool unsettled = false;  // written since the last close
    std::optional<std::string> before;
    bool stored = false;
    int spent = 0;  // the error that ended this open
};

std::unique_ptr<IFuseFsOpenFile> CSnapshotFile::open(int flags) {
    return std::make_unique<CSnapshotOpen>(*this, (flags & O_APPEND) != 0);
}

// A CValue's file: sized by its current text, with the times of its last
// change, and announced through the value's own signal.
class CAnnouncedValueFile : public CSnapshotFile, public IFuseFsAnnounced {
public:
    CAnnouncedValueFile(std::function<std::string()> produce,
                        std::function<void(const std::string&)> accept,
                        std::function<datetime::CDateTime()> lastChange,
                        std::function<void(const datetime::CDateTime&)> setChange,
                        std::shared_ptr<CChangeSignal> own, detail::SValueSyntax form,
                        SFuseAttributes start)
        : CSnapshotFile(std::move(produce), std::move(accept), form, std::move(start),
                        ESize::ofText),
          modified(std::move(lastChange)),
          touch(std::move(setChange)),
          signal(std::move(own)) {}

    // The time of the last change is the value's own: a touch sets it.
    void setAttributes(const SFuseAttributeChange& change) override {
        CSnapshotFile::setAttributes(change);
        if (writable && !change.modified.isNull()) touch(change.modified);
    }

    // The size is made once per version, not at every stat: a stat before
    // each 4 KiB write of a large text would make the whole text each time.
    // Every change fires the signal, and its count is read before the text
    // is made, so a size is never kept for a newer count than its text's.
    const SFuseAttributes& getFileInfo() override {
        const std::uint64_t version = signal->fired();
        std::optional<std::uint64_t> size;
        {
            std::lock_guard<std::mutex> lock(sizeMutex);
            if (sizedVersion == version) size = sizedAs;
        }
        SFuseAttributes current = record;
        if (size) {
            current.value1.set(*size);
        } else {
            current = sizedNow();
            if (current.value1.isSet) {
                std::lock_guard<std::mutex> lock(sizeMutex);
                sizedVersion = version;
                sizedAs = current.value1.value;
            }
        }
        const datetime::CDateTime changed = modified();
        if (!changed.isNull()) current.time2 = current.time3 = changed;
        return handedOut(std::move(current));
    }
    CChangeSignal* changeSignal() noexcept override { return signal.get(); }

private:
    const std::function<datetime::CDateTime()> modified;
    const std::function<void(const datetime::CDateTime&)> touch;
    const std::shared_ptr<CChangeSignal> signal;
    std::mutex sizeMutex;
    std::optional<std::uint64_t> sizedVersion;  // the signal's count the size is of
    std::uint64_t sizedAs = 0;
};

}  // namespace

std::shared_ptr<IFuseFsItem> makeFixedFile(std::string content, const CFileRecord& record) {
    return std::make_shared<CFixedFile>(std::move(content), record);
}

std::shared_ptr<IFuseFsItem> makeSymlink(std::string target, const CFileRecord& record) {
    return std::make_shared<CSymlink>(std::move(target), record);
}

std::shared_ptr<IFuseFsItem> makeGeneratedFile(std::function<std::string()> generate,
                                               const CFileRecord& record) {
    if (!generate) throw exc::CRuntimeExc("A generated file needs a function that makes it.");
    return std::make_shared<CSnapshotFile>(std::move(generate), nullptr, detail::SValueSyntax{},
                                           startRecord(record, false, "generated file"),
                                           CSnapshotFile::ESize::none);
}

std::shared_ptr<IFuseFsItem> detail::makeValueItem(std::function<std::string()> show,
                                                   std::function<void(const std::string&)> take,
                                                   const SValueSyntax& syntax,
                                                   const CFileRecord& record) {
    SFuseAttributes start = startRecord(record, static_cast<bool>(take), "read-only value file");
    return std::make_shared<CSnapshotFile>([show = std::move(show)] { return show() + "\n"; },
                                           std::move(take), syntax, std::move(start),
                                           CSnapshotFile::ESize::ofText);
}

std::shared_ptr<IFuseFsItem> detail::makeValueItem(std::function<std::string()> show,
                                                   std::function<void(const std::string&)> take,
                                                   const CFileRecord& record) {
    return makeValueItem(std::move(show), std::move(take), SValueSyntax{}, record);
}

std::shared_ptr<IFuseFsItem> detail::makeAnnouncedValueItem(
    std::function<std::string()> show, std::function<void(const std::string&)> take,
    std::function<datetime::CDateTime()> modified,
    std::function<void(const datetime::CDateTime&)> touch, std::shared_ptr<CChangeSignal> signal,
    const SValueSyntax& syntax, const CFileRecord& record) {
    SFuseAttributes start = startRecord(record, static_cast<bool>(take), "read-only value file");
    return std::make_shared<CAnnouncedValueFile>(
        [show = std::move(show)] { return show() + "\n"; }, std::move(take), std::move(modified),
        std::move(touch), std::move(signal), syntax, std::move(start));
}

std::shared_ptr<IFuseFsItem> detail::makeAnnouncedValueItem(
    std::function<std::string()> show, std::function<void(const std::string&)> take,
    std::function<datetime::CDateTime()> modified,
    std::function<void(const datetime::CDateTime&)> touch, std::shared_ptr<CChangeSignal> signal,
    const CFileRecord& record) {
    return makeAnnouncedValueItem(std::move(show), std::move(take), std::move(modified),
                                  std::move(touch), std::move(signal), SValueSyntax{}, record);
}

CBufferFile::CBufferFile(std::size_t maximum, std::string initial, const CFileRecord& given)
    : maxSize(maximum),
      bytes(std::make_shared<std::string>(std::move(initial))),
      record(startRecord(given, true, "buffer file")),
      writable(hasWriteBit(record)) {
    if (bytes->size() > maxSize) {
        throw exc::CRuntimeExc("The buffer's first content of %1 bytes is above its maximum %2.",
                               std::to_string(bytes->size()), std::to_string(maxSize));
    }
    record.value1.set(bytes->size());
}

const SFuseAttributes& CBufferFile::getFileInfo() {
    std::lock_guard<std::mutex> lock(mutex);
    return handedOut(record);
}

unsigned long CBufferFile::read(char* buf, unsigned long size, unsigned long offset) {
    std::lock_guard<std::mutex> lock(mutex);
    return copyOut(*bytes, buf, size, offset);
}

std::shared_ptr<const std::string> CBufferFile::version() const {
    std::lock_guard<std::mutex> lock(mutex);
    return bytes;
}

// An open file of a buffer writes in place: the open said whether to start
// empty (O_TRUNC). It reads a pass from the version it took at the pass's
// start; the tree serialises its calls, so it needs no mutex of its own.
class CBufferFile::COpenFile : public IFuseFsOpenFile {
public:
    explicit COpenFile(CBufferFile& owner) : item(owner) {}
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        if (!pass || offset == 0) pass = item.version();
        return copyOut(*pass, buf, size, offset);
    }
    unsigned long write(const char* buf, unsigned long size, unsigned long offset) override {
        // Dropped first, so that the write need not copy what only this
        // open still read.
        pass.reset();
        return item.writeAt(buf, size, offset, false);
    }
    std::size_t heldBytes() const noexcept override { return shareOf(pass); }

private:
    CBufferFile& item;
    SharedText pass;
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
        const bool empties = startsOver && offset == 0;
        // Only this item makes new holders, under its mutex, so a count of
        // one stays one. The fence pairs with the release of the holder that
        // left last: its reads come before our writes.
        if (bytes.use_count() > 1) {
            bytes = std::make_shared<std::string>(empties ? std::string() : *bytes);
        } else {
            std::atomic_thread_fence(std::memory_order_acquire);
            if (empties) bytes->clear();
        }
        std::string& text = *bytes;
        if (text.size() < offset) text.resize(offset, '\0');
        text.replace(offset, std::min<std::size_t>(size, text.size() - offset), buf, size);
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

void CBufferFile::setAttributes(const SFuseAttributeChange& change) {
    if (!writable) {
        if (change.size.isSet) throw CFuseExc(EPERM);
        return;
    }
    if (change.size.isSet && change.size.value > maxSize) throw CFuseExc(EFBIG);
    {
        std::lock_guard<std::mutex> lock(mutex);
        const datetime::CDateTime now = datetime::CDateTime::now();
        if (change.size.isSet) {
            const auto size = static_cast<std::size_t>(change.size.value);
            // As in writeAt: a copy only while an open still reads this version.
            if (bytes.use_count() > 1) {
                bytes = std::make_shared<std::string>(*bytes, 0, std::min(size, bytes->size()));
            } else {
                std::atomic_thread_fence(std::memory_order_acquire);
            }
            bytes->resize(size, '\0');
            record.value1.set(size);
            record.time2 = now;
        }
        if (!change.accessed.isNull()) record.time1 = change.accessed;
        if (!change.modified.isNull()) record.time2 = change.modified;
        record.time3 = now;
    }
    signal.fire();
}

CChangeSignal* CBufferFile::changeSignal() noexcept {
    return &signal;
}

std::string CBufferFile::content() const {
    std::lock_guard<std::mutex> lock(mutex);
    return *bytes;
}

void CBufferFile::setContent(std::string text) {
    if (text.size() > maxSize) {
        throw exc::CRuntimeExc("The buffer's content of %1 bytes is above its maximum %2.",
                               std::to_string(text.size()), std::to_string(maxSize));
    }
    {
        // A new version: the opens reading the old one keep it.
        auto next = std::make_shared<std::string>(std::move(text));
        std::lock_guard<std::mutex> lock(mutex);
        bytes = std::move(next);
        changed();
    }
    signal.fire();
}

void CBufferFile::changed() {
    record.value1.set(bytes->size());
    record.time2 = record.time3 = datetime::CDateTime::now();
}

std::shared_ptr<CBufferFile> makeBufferFile(std::size_t maxSize, std::string initial,
                                            const CFileRecord& record) {
    return std::make_shared<CBufferFile>(maxSize, std::move(initial), record);
}

}  // namespace fuselib
