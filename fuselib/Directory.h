// Folders whose children the program computes: a table of a million
// connections or of jobs changing a thousand times a second cannot register
// an item per element. The program registers one object at a path; lookups
// below it ask that object for each child by name, listings ask it for pages
// of children, and each child is an item or a further computed folder made
// on demand, as procfs makes /proc/<pid>:
//
//   auto procs = fuselib::makeComputedDirectory(
//       [&](const std::string& name) { return table.has(name) ? makeProc(name) : nullptr; },
//       [&](std::uint64_t after, std::size_t count, std::vector<fuselib::SDirectoryEntry>& page) {
//           table.list(after, count, page);
//       });
//   fs.addItem(procs, "/procs");   // procs/5/state resolves through findChild
//
// Every call of a computed folder runs under the tree's lock, as every item
// call does. docs/tree.md, "Computed folders", tells the rest.
#pragma once

#include "fuselib/FileRecord.h"
#include "fuselib/FuseFs.h"
#include "fuselib/export.h"

#include "baselib/Mutex.h"
#include "baselib/ThreadAnnotations.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace fuselib {

struct SDirectoryEntry {
    std::string name;
    // The record's type as in SFuseFileInfo: 1 folder, 4 file, 10 link.
    std::uint32_t type = 4;
    // At least 3 (1 and 2 are "." and ".."), below 2^63, and fixed for the
    // child while it stands: a listing resumed after it goes on after it.
    std::uint64_t cookie = 0;
};

// An item that is a folder whose children the program computes. Its record
// is its own getFileInfo() with the type a folder's.
class FUSELIB_EXPORT IFuseFsDirectory {
public:
    virtual ~IFuseFsDirectory();
    // The child named name (an item; a further computed folder is an item
    // that also implements IFuseFsDirectory), or null. Under the tree's lock.
    virtual std::shared_ptr<IFuseFsItem> findChild(const std::string& name) = 0;
    // Appends up to count children with cookies greater than after, in
    // increasing cookie order; none: the end. Under the tree's lock; never a
    // copy of the whole set.
    virtual void listChildren(std::uint64_t after, std::size_t count,
                              std::vector<SDirectoryEntry>& page) = 0;
    // Whether the program announces every child added, removed or changed
    // (CFuseFs::announceEntries, CFuseFs::announceChange), so that a mount
    // may keep entries and listings; else the mount's timeouts bound what
    // the kernel keeps. A child's own CChangeSignal is connected to no tree
    // (only registered items' are): its changes go through announceChange.
    // The default: false.
    virtual bool announcesChildren() const;
};

// A computed folder from two functions. find(name) makes the child named
// name, or gives null when the program's container has none; list is
// listChildren. A child somebody still holds (a mount's node, an open file)
// is found again as the same object, so that descriptors stay on it; one the
// container no longer has is gone, and its descriptors get ENODEV. A child
// replaced in the container keeps its old object while held, until the
// program calls forget(name).
class FUSELIB_EXPORT CComputedDirectory : public IFuseFsItem, public IFuseFsDirectory {
public:
    using find_t = std::function<std::shared_ptr<IFuseFsItem>(const std::string& name)>;
    using list_t = std::function<void(std::uint64_t after, std::size_t count,
                                      std::vector<SDirectoryEntry>& page)>;

    // The record's permissions default to 0555; announces as
    // announcesChildren.
    CComputedDirectory(find_t find, list_t list, const CFileRecord& record = {},
                       bool announces = false);

    const SFuseAttributes& getFileInfo() override;
    // A folder is neither read nor written: EISDIR.
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override;
    unsigned long write(const char* buf, unsigned long size, unsigned long offset) override;

    std::shared_ptr<IFuseFsItem> findChild(const std::string& name) override;
    void listChildren(std::uint64_t after, std::size_t count,
                      std::vector<SDirectoryEntry>& page) override;
    bool announcesChildren() const override;

    // The element under name was replaced: the next lookup makes a new object.
    // From any thread.
    void forget(const std::string& name);

private:
    const find_t find;
    const list_t list;
    const SFuseAttributes record;
    const bool announces;
    locks::CMutex mutex;
    std::unordered_map<std::string, std::weak_ptr<IFuseFsItem>> known FUSELIB_GUARDED_BY(mutex);
    // Expired entries go when the cache doubled since the last sweep.
    std::size_t sweepAt FUSELIB_GUARDED_BY(mutex) = 64;
};

FUSELIB_EXPORT std::shared_ptr<CComputedDirectory> makeComputedDirectory(
    CComputedDirectory::find_t find, CComputedDirectory::list_t list,
    const CFileRecord& record = {}, bool announces = false);

}  // namespace fuselib
