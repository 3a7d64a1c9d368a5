// Ready-made files, each one line to make and register:
//
//   std::atomic<int> level{3};
//   fs.addItem(fuselib::makeValueFile(level), "/settings/level");        // rw-r--r--, "3\n"
//   fs.addItem(fuselib::makeFixedFile("1.2.0\n"), "/version");           // r--r--r--
//   fs.addItem(fuselib::makeGeneratedFile([&] { return report(); }), "/report");
//   auto notes = fuselib::makeBufferFile(4096);                           // rw-r--r--
//   fs.addItem(notes, "/notes");
//   fs.addItem(fuselib::makeSymlink("../notes"), "/links/notes");      // lrwxrwxrwx
//
// The last argument of each is the file's record (fuselib/FileRecord.h),
// often just its permissions as mode bits: makeValueFile(level, 0444) is a
// read-only value. A file is writable exactly when those permissions hold a
// write bit; read-only files default to 0444, writable ones to 0644. The
// files set their own size, so a record with a size is refused, as are write
// bits on a file that can only be read (exc::CRuntimeExc, when made).
//
// Errors a write gets: EACCES from a read-only file (root passes the
// kernel's permission check, so the file refuses itself); EINVAL or ERANGE
// for a value that does not parse or fit (fuselib/ValueText.h); EFBIG past a
// buffer's maximum or a value text of 16 MiB. A failed write changes nothing
// (a value goes back to what it was before that open).
//
// Through a mount every open(2) gets an open file of its own
// (fuselib/OpenFile.h): generated and value files take their content at each
// read from offset 0 (or at the first read), so every pass of that open
// through the file shows one version whatever the block size and however
// many opens read at once, and a pass after a poll shows the change; opens
// that see the same version share one copy of it. A value takes the whole
// text written through one open (below); a buffer is written in place at any
// offset, and its opens read one version per pass too. An in-process caller of the path-based
// IFuseFs has no open file and gets each item's own read and write, with the rules given at each
// factory.
//
// Fixed files, buffers and CValue files announce every change
// (fuselib/ChangeSignal.h), so a mount may let the kernel keep what it read.
// Generated files and values bound to a variable or to callbacks change
// behind the library's back: they are served fresh on every request.
//
// Fixed files, buffers and values are sized: a value's record shows the size
// of its text at that moment, made for each record, so tools that trust
// st_size (tar, rsync, sendfile) copy it whole. Generated files stay
// size-less, so that a stat never makes their content: tools that trust
// st_size see 0 bytes of them (docs/items.md says which). Through a mount,
// files with open files of their own are read with direct I/O by read-only
// opens, so a value that changed size since the stat is still read whole.
// Every file's record carries the time it was made unless the caller's
// record sets one.
//
// The records the files make per call (buffers, values) are handed out
// from storage of the calling thread, so an item may be registered in two
// trees whose threads ask at once: each caller copies the record before its
// thread asks again.
//
// Every file guards its own state with its own mutex, as the program may
// touch it from its own threads while the mount reads it. Callbacks run
// inside the tree's request, under its lock: they must never call the tree.
#pragma once

#include "baselib/datetime.h"
#include "fuselib/ChangeSignal.h"
#include "fuselib/FileRecord.h"
#include "fuselib/FuseFs.h"
#include "fuselib/OpenFile.h"
#include "fuselib/ValueText.h"
#include "fuselib/export.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace fuselib {

// The same bytes on every read, sized; announced (it never changes). Text
// or binary: a std::string holds any bytes.
FUSELIB_EXPORT std::shared_ptr<IFuseFsItem> makeFixedFile(std::string content,
                                                          const CFileRecord& record = {});

// A symbolic link to target, as ln -s makes it: relative to the link's
// folder or absolute, and resolved by the kernel, so it may lead out of the
// mount or to nothing at all (a dangling link, as sysfs has them). It never
// changes: a link to elsewhere is a new one registered in its place.
// Announced. Through a mount it shows as lrwxrwxrwx, sized by its target;
// its record may set owner, times and xattrs, while a size or permissions
// other than 0777 are refused (exc::CRuntimeExc). An empty target, one of
// PATH_MAX bytes or more, or one with a NUL byte, which symlink(2) could not
// have made, is refused (exc::CRuntimeExc). By path, in process,
// it is an item that can be neither read nor written (ELOOP, as an open with
// O_NOFOLLOW answers).
FUSELIB_EXPORT std::shared_ptr<IFuseFsItem> makeSymlink(std::string target,
                                                        const CFileRecord& record = {});

// Content made by generate, which returns the whole of it, size-less. Each
// open file calls generate at its first read and at each read from offset 0,
// and serves the reads that follow from the copy. An in-process caller
// reading by path (no open file) gets a snapshot taken at each read at
// offset 0 and kept for later offsets, shared by every such caller.
FUSELIB_EXPORT std::shared_ptr<IFuseFsItem> makeGeneratedFile(std::function<std::string()> generate,
                                                              const CFileRecord& record = {});

// Bytes the program and the mount's users share, up to maxSize, sized:
// the record shows the current size. An open file takes the current version
// at its first read and at each read from offset 0 and serves that pass from
// it, so a reader sees one version while the program changes the buffer; a
// write through it drops its version, so it reads its own writes. An open for writing with O_TRUNC
// empties it; a write through an open file overwrites in place at its offset, extends the content
// and fills a gap with zero bytes, and leaves every other byte as it was (a shared mapping writing
// back one page keeps the others). The item's own write, for in-process callers by path who cannot
// say O_TRUNC, starts new content at offset 0 and continues it at later
// offsets. A write ending past maxSize fails whole with EFBIG. Every change
// updates its modification and change times and is announced.
class FUSELIB_EXPORT CBufferFile : public IFuseFsItem,
                                   public IFuseFsOpenable,
                                   public IFuseFsSettable,
                                   public IFuseFsAnnounced {
public:
    CBufferFile(std::size_t maxSize, std::string initial, const CFileRecord& record);

    const SFuseAttributes& getFileInfo() override;
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override;
    unsigned long write(const char* buf, unsigned long size, unsigned long offset) override;
    std::unique_ptr<IFuseFsOpenFile> open(int flags) override;
    // Through the mount: truncate to any size up to maxSize (growing fills
    // with zero bytes; EFBIG beyond), and touch; EPERM for a size of a buffer
    // without write bits, whose times stay.
    void setAttributes(const SFuseAttributeChange& change) override;
    CChangeSignal* changeSignal() noexcept override;

    // For the program, from any thread. setContent throws exc::CRuntimeExc
    // beyond maxSize.
    std::string content() const;
    void setContent(std::string text);

private:
    class COpenFile;

    unsigned long writeAt(const char* buf, unsigned long size, unsigned long offset,
                          bool startsOver);
    std::shared_ptr<const std::string> version() const;
    void changed();

    CChangeSignal signal;
    const std::size_t maxSize;
    mutable std::mutex mutex;
    // The current version; a copy is made at a write only while an open
    // still reads it, so writes nobody reads land in place.
    std::shared_ptr<std::string> bytes;
    SFuseAttributes record;
    const bool writable;
};

FUSELIB_EXPORT std::shared_ptr<CBufferFile> makeBufferFile(std::size_t maxSize,
                                                           std::string initial = {},
                                                           const CFileRecord& record = {});

namespace detail {

// A file that shows show() plus a newline, sized by that text (made at each
// getFileInfo; a CFuseExc from show leaves the record size-less), with the snapshot rules
// of makeGeneratedFile, and hands the text written to take (null:
// read-only): by path one write at offset 0; through an open file, as
// syntax allows, the word of a number or bool after each write that changes
// it, and a text at the close (flush).
FUSELIB_EXPORT std::shared_ptr<IFuseFsItem> makeValueItem(
    std::function<std::string()> show, std::function<void(const std::string&)> take,
    const SValueSyntax& syntax, const CFileRecord& record);
// As above, taking any text (SValueSyntax{}).
FUSELIB_EXPORT std::shared_ptr<IFuseFsItem> makeValueItem(
    std::function<std::string()> show, std::function<void(const std::string&)> take,
    const CFileRecord& record);

// As makeValueItem, announced through signal; modified() is the
// time of the last change, null while there was none, and touch(when) sets
// it (a touch of the file) and announces it.
FUSELIB_EXPORT std::shared_ptr<IFuseFsItem> makeAnnouncedValueItem(
    std::function<std::string()> show, std::function<void(const std::string&)> take,
    std::function<datetime::CDateTime()> modified,
    std::function<void(const datetime::CDateTime&)> touch, std::shared_ptr<CChangeSignal> signal,
    const SValueSyntax& syntax, const CFileRecord& record);
FUSELIB_EXPORT std::shared_ptr<IFuseFsItem> makeAnnouncedValueItem(
    std::function<std::string()> show, std::function<void(const std::string&)> take,
    std::function<datetime::CDateTime()> modified,
    std::function<void(const datetime::CDateTime&)> touch, std::shared_ptr<CChangeSignal> signal,
    const CFileRecord& record);

struct SValueAccess;

template <typename M, typename = void>
struct isLockable : std::false_type {};
template <typename M>
struct isLockable<
    M, std::void_t<decltype(std::declval<M&>().lock()), decltype(std::declval<M&>().unlock())>>
    : std::true_type {};

}  // namespace detail

// A value the program keeps in an atomic. The file reads "3\n". Through an
// open file, the text of all its writes is the value (writes at increasing
// offsets, or anywhere with O_APPEND, where each continues the text; another
// offset is EINVAL). A number or bool (blanks and newlines around it
// allowed) is stored after every write that makes it parse; a write fails
// once its text can no longer become a value (EINVAL: "x", a second word;
// ERANGE: an integer past its range) or once a parse that fails is followed
// by a blank; otherwise it is pending and the close (flush) gives the
// verdict. A string is stored at the close. The first failure, EFBIG past
// 16 MiB included, puts the value back to what it was before that open and
// ends the open: its later writes and closes fail with the same error. The
// item's own write, for in-process callers by path, takes one write at
// offset 0 as the whole value, and a refused write leaves the value as it
// was. The variable must outlive the file's registration.
template <typename T>
std::shared_ptr<IFuseFsItem> makeValueFile(std::atomic<T>& value, const CFileRecord& record = {},
                                           EFormat format = EFormat::decimal) {
    detail::checkFormat<T>(format);
    return detail::makeValueItem(
        [&value, format] { return formatValue<T>(value.load(), format); },
        [&value, format](const std::string& text) { value.store(parseValue<T>(text, format)); },
        detail::valueSyntax<T>(format), record);
}

// A plain variable that the program guards with its own mutex (any type
// with lock() and unlock()); the file takes the mutex around every access.
// Never call the tree while holding that mutex: a request holds the tree's
// lock while it waits for yours.
template <typename T, typename Mutex,
          typename = std::enable_if_t<detail::isLockable<Mutex>::value && !std::is_invocable_v<T&>>>
std::shared_ptr<IFuseFsItem> makeValueFile(T& value, Mutex& mutex, const CFileRecord& record = {},
                                           EFormat format = EFormat::decimal) {
    detail::checkFormat<T>(format);
    return detail::makeValueItem(
        [&value, &mutex, format] {
            std::lock_guard<Mutex> lock(mutex);
            return formatValue<T>(value, format);
        },
        [&value, &mutex, format](const std::string& text) {
            T parsed = parseValue<T>(text, format);
            std::lock_guard<Mutex> lock(mutex);
            value = std::move(parsed);
        },
        detail::valueSyntax<T>(format), record);
}

// A plain variable without its mutex would race with the program: one line
// of error instead of every overload that did not fit. It returns what the
// others do, so that the call's use adds no error of its own.
template <typename T, typename = std::enable_if_t<!std::is_invocable_v<T&>>>
std::shared_ptr<IFuseFsItem> makeValueFile(T&, const CFileRecord& = {},
                                           EFormat = EFormat::decimal) {
    static_assert(sizeof(T) == 0,
                  "makeValueFile(value) needs std::atomic<T>, or a plain variable with its mutex: "
                  "makeValueFile(value, mutex)");
    return nullptr;
}

// A value behind callbacks: get() returns it, set(v) takes a parsed value
// and may refuse it by throwing (CFuseExc(EINVAL) for a value it does not
// accept).
template <typename Get, typename Set, typename T = std::decay_t<std::invoke_result_t<Get&>>,
          typename = std::enable_if_t<std::is_invocable_v<Set&, T>>>
std::shared_ptr<IFuseFsItem> makeValueFile(Get get, Set set, const CFileRecord& record = {},
                                           EFormat format = EFormat::decimal) {
    detail::checkFormat<T>(format);
    return detail::makeValueItem(
        [get = std::move(get), format]() mutable { return formatValue<T>(get(), format); },
        [set = std::move(set), format](const std::string& text) mutable {
            set(parseValue<T>(text, format));
        },
        detail::valueSyntax<T>(format), record);
}

// A read-only value behind a getter; permissions default to 0444.
template <typename Get, typename T = std::decay_t<std::invoke_result_t<Get&>>>
std::shared_ptr<IFuseFsItem> makeValueFile(Get get, const CFileRecord& record = {},
                                           EFormat format = EFormat::decimal) {
    detail::checkFormat<T>(format);
    return detail::makeValueItem(
        [get = std::move(get), format]() mutable { return formatValue<T>(get(), format); }, nullptr,
        record);
}

// A value the library keeps, with its own mutex: get() and set() serve the
// program from any thread, and makeValueFile(value) makes a sized file of it
// (its size is the text's, newline included, so ls -l, tar and cp see it)
// that announces every change, set() and writes through the file alike. The
// files keep what they need alive, so the CValue may go before them.
template <typename T>
class CValue {
public:
    explicit CValue(T initial = T{}) : state(std::make_shared<SState>(std::move(initial))) {
        detail::checkFormat<T>(EFormat::decimal);
    }
    CValue(const CValue&) = delete;
    CValue& operator=(const CValue&) = delete;

    T get() const {
        std::lock_guard<std::mutex> lock(state->mutex);
        return state->value;
    }
    // Stores value and announces it; never call it while holding a lock that
    // a request of the mount may wait for.
    void set(T value) { state->store(std::move(value)); }

private:
    struct SState {
        explicit SState(T initial) : value(std::move(initial)) {}
        void store(T newValue) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                value = std::move(newValue);
                modified = datetime::CDateTime::now();
            }
            signal.fire();
        }
        void touch(const datetime::CDateTime& when) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                modified = when;
            }
            signal.fire();
        }
        std::mutex mutex;
        T value;
        datetime::CDateTime modified{true};
        CChangeSignal signal;
    };
    friend struct detail::SValueAccess;

    std::shared_ptr<SState> state;
};

namespace detail {

struct SValueAccess {
    template <typename T>
    static std::shared_ptr<IFuseFsItem> makeFile(CValue<T>& value, const CFileRecord& record,
                                                 EFormat format) {
        checkFormat<T>(format);
        auto state = value.state;
        return makeAnnouncedValueItem(
            [state, format] {
                std::lock_guard<std::mutex> lock(state->mutex);
                return formatValue<T>(state->value, format);
            },
            [state, format](const std::string& text) { state->store(parseValue<T>(text, format)); },
            [state] {
                std::lock_guard<std::mutex> lock(state->mutex);
                return state->modified;
            },
            [state](const datetime::CDateTime& when) { state->touch(when); },
            std::shared_ptr<CChangeSignal>(state, &state->signal), valueSyntax<T>(format), record);
    }
};

}  // namespace detail

// The file of a CValue: writable unless record says otherwise, with the rules
// of the value files above.
template <typename T>
std::shared_ptr<IFuseFsItem> makeValueFile(CValue<T>& value, const CFileRecord& record = {},
                                           EFormat format = EFormat::decimal) {
    return detail::SValueAccess::makeFile(value, record, format);
}

}  // namespace fuselib
