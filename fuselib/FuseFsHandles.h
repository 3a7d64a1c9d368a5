// What a daemon needs beyond the path-based IFuseFs: descriptors that stay on
// the object they opened, and word of every change of the tree.
//
// The path-based operations follow the path: once another object is
// registered there, a read by path reaches it. A daemon that keeps open files
// opens with openItem and passes the object it got to the operations below;
// once that object is no longer the one registered under the path (removed,
// replaced, or its directory removed), they fail with ENODEV, and a fresh
// openItem reaches the new object. Registering the same object again keeps
// its descriptors working. The handle is a weak reference: it never keeps a
// removed item alive.
#pragma once

#include "fuselib/export.h"

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace fuselib {

class IFuseFsItem;
class IFuseFsOpenFile;
struct SFuseAttributes;
struct SFuseAttributeChange;
struct SDirectoryEntry;

using item_handle_t = std::weak_ptr<IFuseFsItem>;

// What a client makes or removes: an item (create, unlink) or a folder
// (mkdir, rmdir).
enum class EFuseEntryKind { File, Directory };
// A handle with the tree's mark of when it last found the object registered
// under the path: a tree that counts the changes of its registrations
// (CFuseFs) then answers a request through it with one compare, and walks
// the path again only after a change. A record serves one path; requests
// that share one (those of one open file) share its mark, which the tree
// reads and stamps under its lock. A copy takes the mark as it is.
struct FUSELIB_EXPORT SItemRef {
    SItemRef() = default;
    explicit SItemRef(item_handle_t handle);
    SItemRef(const SItemRef& other);
    SItemRef& operator=(const SItemRef& other);
    SItemRef(SItemRef&& other) noexcept;
    SItemRef& operator=(SItemRef&& other) noexcept;

    item_handle_t item;
    // Compared, never called, until the tree found it registered.
    IFuseFsItem* object = nullptr;
    // The tree's generation at that finding; 0 is none.
    mutable std::atomic<std::uint64_t> verified{0};
    // For a folder's handle (item empty): the tree's own record of the
    // folder it found, which only that tree reads, and only while verified
    // is its current generation.
    mutable std::atomic<const void*> folder{nullptr};
};

// Hears of changes of a tree: called in the thread that changed it, after the
// change and outside the tree's lock, before the changing call returns. The
// paths are those of the items added, replaced or removed, and of a removed
// directory; setItems names every item and every top folder of the old tree
// and every item of the new one.
// A listener must not change the tree nor call any of its operations (it is
// called under the tree's listeners mutex, which an item's signal takes while
// the tree's lock is held), and must not block on a request of a mount of
// that tree.
class FUSELIB_EXPORT IFuseFsListener {
public:
    virtual ~IFuseFsListener();
    virtual void treeChanged(const std::vector<std::string>& paths) noexcept = 0;
    // The content or the record of what is registered at paths changed
    // (CFuseFs::announceChange, a CChangeSignal); the registrations did not.
    // Called in the announcing thread, which may be inside an item call and
    // hold the tree's lock (then insideItemCall): it must neither block nor
    // call the tree. The default ignores it.
    virtual void itemsChanged(const std::vector<std::string>& paths, bool insideItemCall) noexcept;
};

class FUSELIB_EXPORT IFuseFsHandles {
public:
    virtual ~IFuseFsHandles();

    // As openFile, and gives the object now registered under path.
    virtual item_handle_t openItem(const std::string& path, int flags) = 0;
    // As readFromFile, writeInFile, ioctlFile and getAttributes, through the
    // object opened: ENODEV once it is no longer registered under path.
    virtual int readFromItem(const item_handle_t& item, const std::string& path, char* buf,
                             unsigned long size, unsigned long offset) = 0;
    virtual int writeInItem(const item_handle_t& item, const std::string& path, const char* buf,
                            unsigned long size, unsigned long offset) = 0;
    virtual int ioctlItem(const item_handle_t& item, const std::string& path, int cmd, void* arg,
                          unsigned int flags, void* data) = 0;
    virtual SFuseAttributes getItemAttributes(const item_handle_t& item,
                                              const std::string& path) = 0;

    // As getAttributes, and whether every change of what path names reaches
    // the listeners: true for a directory (its entries are the tree's own)
    // and for an item that offers IFuseFsAnnounced (fuselib/ChangeSignal.h).
    virtual SFuseAttributes getEntryAttributes(const std::string& path, bool& announced) = 0;

    // getItemAttributes, openResolved, readFromItem and readFromOpenFile
    // through a handle that keeps the tree's mark. The defaults pass
    // item.item to those, so a tree or decorator that overrides only them
    // sees every call.
    virtual SFuseAttributes getRefAttributes(const SItemRef& item, const std::string& path);
    virtual void openRef(const SItemRef& item, const std::string& path, int flags,
                         std::unique_ptr<IFuseFsOpenFile>& file);
    virtual int readFromRef(const SItemRef& item, const std::string& path, char* buf,
                            unsigned long size, unsigned long offset);
    virtual int readFromOpenRef(const SItemRef& item, const std::string& path,
                                IFuseFsOpenFile& file, char* buf, unsigned long size,
                                unsigned long offset);

    // Resolve, check, then open. resolveEntry is getEntryAttributes that also
    // gives the object registered under path (an empty handle for a
    // directory), so that a mount can check access against that object's
    // record before anything of the object's own runs; openResolved then
    // opens that object, as the three-argument openItem does, only if it is
    // still the one registered under path (ENODEV otherwise).
    virtual item_handle_t resolveEntry(const std::string& path, SFuseAttributes& record,
                                       bool& announced) = 0;
    virtual void openResolved(const item_handle_t& item, const std::string& path, int flags,
                              std::unique_ptr<IFuseFsOpenFile>& file) = 0;
    // resolveEntry that also hands over what keeps the object alive: a
    // child of a computed folder (fuselib/Directory.h) is made on demand and
    // lives only while someone holds it, so a mount's node keeps it while
    // the kernel holds the node; it holds the computed folders above it too.
    // Empty for registered items and folders.
    // The default resolves as the three-argument one and keeps nothing.
    virtual item_handle_t resolveEntry(const std::string& path, SFuseAttributes& record,
                                       bool& announced, std::shared_ptr<IFuseFsItem>& keep);
    // The four-argument resolveEntry of path, whose folder is the one that
    // folder (a handle without item) names: a tree that keeps marks finds
    // that folder without a walk while no registration changed, and stamps
    // folder after a walk; the handle it gives carries the mark of the
    // registration it found. The default resolves path as resolveEntry
    // does, so a decorator that overrides only that one sees every lookup.
    virtual SItemRef resolveChild(const SItemRef& folder, const std::string& path,
                                  SFuseAttributes& record, bool& announced,
                                  std::shared_ptr<IFuseFsItem>& keep);
    // Appends to page up to count children of the computed folder at path
    // with cookies greater than after, in cookie order (an empty page: the
    // end); false when path names a registered folder, which lists whole.
    // ENOENT when path names nothing, ENOTDIR when it names a file. The
    // default knows no computed folders: false.
    virtual bool listEntries(const std::string& path, std::uint64_t after, std::size_t count,
                             std::vector<SDirectoryEntry>& page);

    // As openItem; when the object offers IFuseFsOpenable (fuselib/OpenFile.h)
    // file receives the open file it made for this open, else null.
    virtual item_handle_t openItem(const std::string& path, int flags,
                                   std::unique_ptr<IFuseFsOpenFile>& file) = 0;
    // As readFromItem, writeInItem, through file, which item made: ENODEV
    // once item is no longer registered under path. flushOpenFile calls
    // file.flush().
    virtual int readFromOpenFile(const item_handle_t& item, const std::string& path,
                                 IFuseFsOpenFile& file, char* buf, unsigned long size,
                                 unsigned long offset) = 0;
    virtual int writeInOpenFile(const item_handle_t& item, const std::string& path,
                                IFuseFsOpenFile& file, const char* buf, unsigned long size,
                                unsigned long offset) = 0;
    virtual void flushOpenFile(const item_handle_t& item, const std::string& path,
                               IFuseFsOpenFile& file) = 0;

    // truncate(2) and utimensat(2) on the object opened: hands change to its
    // IFuseFsSettable (fuselib/OpenFile.h) and gives its record after. An
    // item without it refuses a size (EPERM) and takes times as a no-op.
    // ENODEV once item is no longer registered under path.
    virtual SFuseAttributes setItemAttributes(const item_handle_t& item, const std::string& path,
                                              const SFuseAttributeChange& change) = 0;
    // As setItemAttributes for ftruncate(2) through file, which item made:
    // file.truncate takes the size first; the item what file leaves.
    virtual SFuseAttributes setOpenFileAttributes(const item_handle_t& item,
                                                  const std::string& path, IFuseFsOpenFile& file,
                                                  const SFuseAttributeChange& change) = 0;

    // The target of the link opened (an IFuseFsLink, fuselib/OpenFile.h):
    // ENODEV once it is no longer registered under path, EINVAL for an
    // object that is no link. The default knows no links: EINVAL.
    virtual std::string readItemLink(const item_handle_t& item, const std::string& path);
    // The names of the links among the items of the directory at path, in
    // byte order, so that a listing shows their type; none when path names
    // no directory. The default lists none.
    virtual std::vector<std::string> listLinks(const std::string& path);

    // The entries clients make and remove in the folder at folder, name
    // being one component, through the folder's handler
    // (fuselib/DirectoryHandler.h). Before the handler runs: EPERM for a
    // folder without one, EEXIST for a name taken (by an item or a folder),
    // ENOENT for a name missing, ENOTDIR and EISDIR for the other kind; for
    // a rename EXDEV between the folders of two handlers, and what a disk
    // answers for the target (flags as renameat2(2) takes them); EINVAL for
    // a name that is empty or holds a slash, unknown flags, or a folder
    // moved into itself. After it,
    // EIO (logged) when it reported success and the tree does not show it.
    // The defaults refuse with EPERM.
    virtual void makeEntry(const std::string& folder, const std::string& name, EFuseEntryKind kind,
                           std::uint32_t mode);
    virtual void removeEntry(const std::string& folder, const std::string& name,
                             EFuseEntryKind kind);
    virtual void renameEntry(const std::string& fromFolder, const std::string& fromName,
                             const std::string& toFolder, const std::string& toName,
                             unsigned int flags);

    // A listener stays registered until removed; removeListener waits for a
    // call of it in flight. The same listener twice is registered once.
    virtual void addListener(IFuseFsListener& listener) = 0;
    virtual void removeListener(IFuseFsListener& listener) = 0;
};

}  // namespace fuselib
