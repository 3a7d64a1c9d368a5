// Ready-made files, each one line to make and register:
//
//   std::atomic<int> level{3};
//   fs.addItem(fuselib::makeValueFile(level), "/settings/level");        // rw-r--r--, "3\n"
//   fs.addItem(fuselib::makeFixedFile("1.2.0\n"), "/version");           // r--r--r--
//   fs.addItem(fuselib::makeGeneratedFile([&] { return report(); }), "/report");
//   auto notes = fuselib::makeBufferFile(4096);                           // rw-r--r--
//   fs.addItem(notes, "/notes");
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
// for a value that does not parse or fit (fuselib/ValueText.h), EINVAL for a
// value written at an offset above 0; EFBIG past a buffer's maximum. A failed
// write changes nothing.
//
// Sized files (fixed, buffer) are read through the page cache, size-less ones
// (generated, value) with direct I/O: every read reaches the item, and tools
// that trust st_size see 0 bytes (docs/items.md says which).
//
// Every file guards its own state with its own mutex, as the program may
// touch it from its own threads while the mount reads it. Callbacks run
// inside the tree's request, under its lock: they must never call the tree.
#pragma once

#include "fuselib/FileRecord.h"
#include "fuselib/FuseFs.h"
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

// The same bytes on every read, sized. Text or binary: a std::string holds
// any bytes.
FUSELIB_EXPORT std::shared_ptr<IFuseFsItem> makeFixedFile(std::string content,
                                                          const CFileRecord& record = {});

// Content made by generate, which returns the whole of it, size-less. A read
// at offset 0 calls generate and keeps the result; reads at later offsets
// come from that snapshot, so one reader reading from 0 to the end, in any
// block size, sees one version. The item has no open handle to tell readers
// apart: readers reading at once share the snapshot, and one that starts at
// 0 renews it under the feet of another that is half way (that one may see
// a mix; cat reads 128 KiB at a time, so content below that never mixes).
FUSELIB_EXPORT std::shared_ptr<IFuseFsItem> makeGeneratedFile(std::function<std::string()> generate,
                                                              const CFileRecord& record = {});

// Bytes the program and the mount's users share, up to maxSize, sized:
// the record shows the current size. A write at offset 0 starts new content
// (so `echo x > file` and `cp` replace it: the item is not told of O_TRUNC);
// later writes continue it, filling a gap with zero bytes. A write ending
// past maxSize fails whole with EFBIG. Writing it updates its modification
// time.
class FUSELIB_EXPORT CBufferFile : public IFuseFsItem {
public:
    CBufferFile(std::size_t maxSize, std::string initial, const CFileRecord& record);

    const SFuseAttributes& getFileInfo() override;
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override;
    unsigned long write(const char* buf, unsigned long size, unsigned long offset) override;

    // For the program, from any thread. setContent throws exc::CRuntimeExc
    // beyond maxSize.
    std::string content() const;
    void setContent(std::string text);

private:
    void changed();

    const std::size_t maxSize;
    mutable std::mutex mutex;
    std::string bytes;
    SFuseAttributes record;
    const bool writable;
    SFuseAttributes shown;  // what getFileInfo handed out; the tree copies it under its lock
};

FUSELIB_EXPORT std::shared_ptr<CBufferFile> makeBufferFile(std::size_t maxSize,
                                                           std::string initial = {},
                                                           const CFileRecord& record = {});

namespace detail {

// A size-less file that shows show() plus a newline, with the snapshot rule
// of makeGeneratedFile, and hands the whole text of a write at offset 0 to
// take (null: read-only).
FUSELIB_EXPORT std::shared_ptr<IFuseFsItem> makeValueItem(
    std::function<std::string()> show, std::function<void(const std::string&)> take,
    const CFileRecord& record);

template <typename M, typename = void>
struct isLockable : std::false_type {};
template <typename M>
struct isLockable<
    M, std::void_t<decltype(std::declval<M&>().lock()), decltype(std::declval<M&>().unlock())>>
    : std::true_type {};

}  // namespace detail

// A value the program keeps in an atomic. The file reads "3\n"; a write
// takes the whole text of one write at offset 0 (blanks and a newline
// around it allowed) and stores it, or fails leaving the value as it was.
// The variable must outlive the file's registration.
template <typename T>
std::shared_ptr<IFuseFsItem> makeValueFile(std::atomic<T>& value, const CFileRecord& record = {},
                                           EFormat format = EFormat::decimal) {
    detail::checkFormat<T>(format);
    return detail::makeValueItem(
        [&value, format] { return formatValue<T>(value.load(), format); },
        [&value, format](const std::string& text) { value.store(parseValue<T>(text, format)); },
        record);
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
        record);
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
        record);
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

}  // namespace fuselib
