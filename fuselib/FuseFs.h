// The virtual file tree and the operation interface a filesystem daemon drives.
//
// A program registers its file objects (IFuseFsItem) under slash-separated
// paths; directories come into being as their parents. The daemon calls the
// IFuseFs operations with the paths the kernel asks for. CFuseFs answers
// listings and directory attributes itself and hands everything else to the
// item registered under the path.
//
// One lock per tree: every operation except readLink, getXAttr and listXAttr
// holds it for its whole body, item calls and item destructors included. An
// item must therefore never call a locking operation of the tree that holds it.
//
// A tree that wraps a CFuseFs to watch or change some of its operations
// derives from CFuseFsForwarder (fuselib/FuseFsForwarder.h), so that a mount
// of the wrapper still finds IFuseFsHandles and keeps its descriptors on
// their objects.
#pragma once

#include "baselib/Mutex.h"
#include "baselib/ThreadAnnotations.h"
#include "baselib/datetime.h"
#include "baselib/lin.h"
#include "fuselib/DirectoryHandler.h"
#include "fuselib/FuseFsHandles.h"
#include "fuselib/export.h"

#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The tree's lock is a boost::mutex, which Boost makes a lock for the
// thread-safety analysis only where BOOST_THREAD_ENABLE_THREAD_SAFETY_ANALYSIS
// is defined (the project's clang builds define it); elsewhere what it
// guards is not checked.
#if defined(BOOST_THREAD_ENABLE_THREAD_SAFETY_ANALYSIS)
#define FUSELIB_TREE_GUARDED_BY(x) FUSELIB_GUARDED_BY(x)
#define FUSELIB_TREE_REQUIRES(...) FUSELIB_REQUIRES(__VA_ARGS__)
#define FUSELIB_TREE_EXCLUDES(...) FUSELIB_EXCLUDES(__VA_ARGS__)
#define FUSELIB_TREE_ACQUIRE(...) FUSELIB_ACQUIRE(__VA_ARGS__)
#define FUSELIB_TREE_RELEASE(...) FUSELIB_RELEASE(__VA_ARGS__)
#else
#define FUSELIB_TREE_GUARDED_BY(x)
#define FUSELIB_TREE_REQUIRES(...)
#define FUSELIB_TREE_EXCLUDES(...)
#define FUSELIB_TREE_ACQUIRE(...)
#define FUSELIB_TREE_RELEASE(...)
#endif

namespace fuselib {

// A field that may be left unset; an unset field keeps its default value.
template <typename T>
struct SOptional {
    T value{};
    bool isSet = false;

    void set(T newValue) {
        value = newValue;
        isSet = true;
    }
    bool operator==(const SOptional& other) const {
        return value == other.value && isSet == other.isSet;
    }
    bool operator!=(const SOptional& other) const { return !(*this == other); }
};

// What an item tells about itself. The tree reads only `path` (for
// CFuseFs::addItem(item)) and writes only its own directory records
// (type 1, mode 755, linkCount 2); every other value travels unchanged from
// the item to the daemon, which gives the fields their meaning.
struct SFuseFileInfo {
    SOptional<std::uint32_t> type{4};
    // Permission DIGITS as chmod writes them: 644 is rw-r--r--. Never write
    // an octal literal here: mode.set(0644) stores 420 (r---w----), and
    // mode.set(0755) stores 493, which the mount refuses (EIO). Set it with
    // CFileRecord::permissions(0644) (fuselib/FileRecord.h, where every
    // field's meaning is defined).
    SOptional<std::uint32_t> mode;
    SOptional<std::uint64_t> value1;
    std::string path;
    bool flag = false;
    SOptional<std::uint64_t> value2;
    SOptional<std::uint64_t> value3;
    SOptional<std::uint32_t> linkCount;
    SOptional<std::uint32_t> value4;
    datetime::CDateTime time1{true};
    datetime::CDateTime time2{true};
    datetime::CDateTime time3{true};
    std::vector<lin::SXAttr> xattrs;
};

// The record an item hands out and getAttributes returns. `extra` is never
// read by the tree; it starts at 0.
struct SFuseAttributes : SFuseFileInfo {
    std::uint64_t extra = 0;
};

// A file object of the owning program. Every call the tree makes into an
// item runs under the tree's lock, except the getFileInfo of addItem(item).
class FUSELIB_EXPORT IFuseFsItem {
public:
    virtual ~IFuseFsItem();

    // The item's record. It must stay valid and unchanged until the caller
    // has copied it (the tree copies at once and keeps no reference).
    virtual const SFuseAttributes& getFileInfo() = 0;
    // Fills buf with up to size bytes from offset and returns how many it
    // placed. A value that reads as a negative int is passed on as such.
    virtual unsigned long read(char* buf, unsigned long size, unsigned long offset) = 0;
    // Takes size bytes at offset and returns how many it wrote.
    virtual unsigned long write(const char* buf, unsigned long size, unsigned long offset) = 0;
    // True when the item accepts the control request; data is the daemon's
    // buffer, possibly null. The default refuses every command.
    virtual bool tryIoctl(int cmd, void* data);
};

// The path-based operations a filesystem daemon drives. Failures arrive as
// exceptions only: CFuseExc with an errno code (read it with GetErrorCode),
// the regenerated exception of openFile/releaseFile, or an exception an item
// raised that is not a std::exception, unchanged.
class FUSELIB_EXPORT IFuseFs {
public:
    virtual ~IFuseFs();

    // Succeeds when path names a registered item; flags are not looked at.
    // ENOENT otherwise; other failures are regenerated with the path.
    virtual void openFile(const std::string& path, int flags) = 0;
    // The item's read count as an int. ENOENT for a missing item, the item's
    // own code for its CFuseExc, EIO (logged) for any other failure,
    // including a count that does not fit an int.
    virtual int readFromFile(const std::string& path, char* buf, unsigned long size,
                             unsigned long offset) = 0;
    // As readFromFile, through the item's write.
    virtual int writeInFile(const std::string& path, const char* buf, unsigned long size,
                            unsigned long offset) = 0;
    // Logs "IOCTL [path] [cmd]." and offers cmd and data to the item; arg and
    // flags are ignored. Returns 0. EINVAL for a directory, a refused
    // command or an item failure (logged); ENOENT for a missing item.
    virtual int ioctlFile(const std::string& path, int cmd, void* arg, unsigned int flags,
                          void* data) = 0;
    // ".", "..", then the subdirectories, then the items, each in byte
    // order; for a computed folder (fuselib/Directory.h) ".", "..", then
    // its children in cookie order. ENOENT when path is not a directory.
    virtual std::vector<std::string> readDirectory(const std::string& path) = 0;
    // The directory record, or a copy of the item's record. ENOENT when the
    // path names neither; the item's own code for its CFuseExc; EIO (logged)
    // for any other failure.
    virtual SFuseAttributes getAttributes(const std::string& path) = 0;
    // As openFile.
    virtual void releaseFile(const std::string& path) = 0;
    // The path-based tree has no links: always ENOENT, without a lock. A
    // mount reads links through their objects (IFuseFsHandles::readItemLink).
    [[noreturn]] virtual void readLink(const std::string& path, char* buf, unsigned long size) = 0;
    // Always 0 and the buffer untouched; the tree serves no extended
    // attributes itself (they are in the item's record).
    virtual int getXAttr(const std::string& path, const char* name, char* value,
                         unsigned long size) = 0;
    virtual int listXAttr(const std::string& path, char* list, unsigned long size) = 0;
};

class FUSELIB_EXPORT CFuseFs : public IFuseFs, public IFuseFsHandles {
public:
    CFuseFs();
    ~CFuseFs() override;
    CFuseFs(const CFuseFs&) = delete;
    CFuseFs& operator=(const CFuseFs&) = delete;

    void openFile(const std::string& path, int flags) override;
    int readFromFile(const std::string& path, char* buf, unsigned long size,
                     unsigned long offset) override;
    int writeInFile(const std::string& path, const char* buf, unsigned long size,
                    unsigned long offset) override;
    int ioctlFile(const std::string& path, int cmd, void* arg, unsigned int flags,
                  void* data) override;
    std::vector<std::string> readDirectory(const std::string& path) override;
    SFuseAttributes getAttributes(const std::string& path) override;
    void releaseFile(const std::string& path) override;
    [[noreturn]] void readLink(const std::string& path, char* buf, unsigned long size) override;
    int getXAttr(const std::string& path, const char* name, char* value,
                 unsigned long size) override;
    int listXAttr(const std::string& path, char* list, unsigned long size) override;

    // Registers item under path, replacing what was registered there; missing
    // parent directories are created. Fails with the exception regenerated
    // from "Failed to add FUSE FS item [path]." (empty path or name, empty
    // pointer, memory); a lock failure leaves as boost::lock_error.
    void addItem(std::shared_ptr<IFuseFsItem> item, const std::string& path);
    // Registers item under the path of its own record, read once, unlocked.
    void addItem(std::shared_ptr<IFuseFsItem> item);
    // Replaces the whole tree. Every entry is checked first, so a bad entry
    // leaves the old tree whole.
    void setItems(const std::map<std::string, std::shared_ptr<IFuseFsItem>>& items);
    // Drops the registration under path; directories stay. Fails with the
    // exception regenerated from "Failed to remove FUSE FS item [path].".
    void removeItem(const std::string& path);
    // Drops the directory at path with every directory and item below it;
    // items nobody else holds are destroyed under the tree's lock, as with
    // every removal. Fails with the exception regenerated from "Failed to
    // remove FUSE FS directory [path]." when path names no directory or the
    // root (setItems({}) empties the whole tree).
    void removeDirectory(const std::string& path);
    // Makes the folder at path with its missing parents; one that stands
    // already stays as it is. Fails with the exception regenerated from
    // "Failed to add FUSE FS directory [path]." for an empty path.
    void addDirectory(const std::string& path);
    // What the folder at path does when a client makes or removes an entry
    // in it (fuselib/DirectoryHandler.h); null takes the handler away, and
    // the folder refuses those again (EPERM). The folder is made when
    // missing and stands while it has a handler, empty or not, until
    // removeDirectory or setItems removes it with its handler. Fails with
    // the exception regenerated from "Failed to set the handler of FUSE FS
    // directory [path]." for an empty path.
    void setDirectoryHandler(const std::string& path,
                             std::shared_ptr<IFuseFsDirectoryHandler> handler);

    // Tells the listeners (a mount) that the content or the record of the
    // item at path changed, so that the next request of any client shows the
    // change: for items that offer IFuseFsAnnounced without a signal of their
    // own, and for value files bound to variables the program changes
    // directly. From any thread, also from inside an item call; takes no
    // lock of the tree and never blocks on a client. A path that names
    // nothing is passed on all the same.
    void announceChange(const std::string& path);
    // Tells the listeners that the children names of the computed folder at
    // folder (fuselib/Directory.h) were added, removed or replaced, as if
    // they were registrations: a mount drops what the kernel keeps of them.
    // From a program thread, never from inside an item call.
    void announceEntries(const std::string& folder, const std::vector<std::string>& names)
        FUSELIB_TREE_EXCLUDES(mutex);

    // The object under path for a daemon that keeps descriptors on objects.
    item_handle_t openItem(const std::string& path, int flags) override;
    int readFromItem(const item_handle_t& item, const std::string& path, char* buf,
                     unsigned long size, unsigned long offset) override;
    int writeInItem(const item_handle_t& item, const std::string& path, const char* buf,
                    unsigned long size, unsigned long offset) override;
    int ioctlItem(const item_handle_t& item, const std::string& path, int cmd, void* arg,
                  unsigned int flags, void* data) override;
    SFuseAttributes getItemAttributes(const item_handle_t& item, const std::string& path) override;
    SFuseAttributes getEntryAttributes(const std::string& path, bool& announced) override;
    item_handle_t resolveEntry(const std::string& path, SFuseAttributes& record,
                               bool& announced) override;
    item_handle_t resolveEntry(const std::string& path, SFuseAttributes& record, bool& announced,
                               std::shared_ptr<IFuseFsItem>& keep) override;
    // Without a walk to the folder while no registration changed since
    // folder's last check.
    SItemRef resolveChild(const SItemRef& folder, const std::string& path,
                          SFuseAttributes& record, bool& announced,
                          std::shared_ptr<IFuseFsItem>& keep) override;
    bool listEntries(const std::string& path, std::uint64_t after, std::size_t count,
                     std::vector<SDirectoryEntry>& page) override;
    void openResolved(const item_handle_t& item, const std::string& path, int flags,
                      std::unique_ptr<IFuseFsOpenFile>& file) override;
    item_handle_t openItem(const std::string& path, int flags,
                           std::unique_ptr<IFuseFsOpenFile>& file) override;
    int readFromOpenFile(const item_handle_t& item, const std::string& path, IFuseFsOpenFile& file,
                         char* buf, unsigned long size, unsigned long offset) override;
    int writeInOpenFile(const item_handle_t& item, const std::string& path, IFuseFsOpenFile& file,
                        const char* buf, unsigned long size, unsigned long offset) override;
    void flushOpenFile(const item_handle_t& item, const std::string& path,
                       IFuseFsOpenFile& file) override;
    SFuseAttributes setItemAttributes(const item_handle_t& item, const std::string& path,
                                      const SFuseAttributeChange& change) override;
    SFuseAttributes setOpenFileAttributes(const item_handle_t& item, const std::string& path,
                                          IFuseFsOpenFile& file,
                                          const SFuseAttributeChange& change) override;
    std::string readItemLink(const item_handle_t& item, const std::string& path) override;
    std::vector<std::string> listLinks(const std::string& path) override;
    // The handler runs outside the tree's lock and must not call these
    // three: the entries of one tree change one at a time.
    void makeEntry(const std::string& folder, const std::string& name, EFuseEntryKind kind,
                   std::uint32_t mode) override;
    void removeEntry(const std::string& folder, const std::string& name,
                     EFuseEntryKind kind) override;
    void renameEntry(const std::string& fromFolder, const std::string& fromName,
                     const std::string& toFolder, const std::string& toName,
                     unsigned int flags) override;
    void addListener(IFuseFsListener& listener) override;
    void removeListener(IFuseFsListener& listener) override;
    // Without a walk while no registration changed since item's last check.
    SFuseAttributes getRefAttributes(const SItemRef& item, const std::string& path) override;
    void openRef(const SItemRef& item, const std::string& path, int flags,
                 std::unique_ptr<IFuseFsOpenFile>& file) override;
    int readFromRef(const SItemRef& item, const std::string& path, char* buf, unsigned long size,
                    unsigned long offset) override;
    int readFromOpenRef(const SItemRef& item, const std::string& path, IFuseFsOpenFile& file,
                        char* buf, unsigned long size, unsigned long offset) override;

private:
    // Transparent comparators: lookups take views of the path, the order
    // stays that of std::less<std::string>.
    struct SDirectory {
        std::map<std::string, SDirectory, std::less<>> subdirs;
        std::map<std::string, std::shared_ptr<IFuseFsItem>, std::less<>> items;
        // How many of the items are links: a folder without any is listed
        // without looking at each.
        std::size_t links = 0;
        std::shared_ptr<IFuseFsDirectoryHandler> handler;
    };
    // What stands at one path.
    struct SEntryState {
        bool folder = false;
        bool item = false;
        bool emptyFolder = false;
    };
    using changes_t = std::vector<std::string>;

    bool findDir(const std::string& path, SDirectory** out, bool create)
        FUSELIB_TREE_REQUIRES(mutex);
    void addItemImpl(std::shared_ptr<IFuseFsItem> item, const std::string& path)
        FUSELIB_TREE_REQUIRES(mutex);
    std::shared_ptr<IFuseFsItem>* findEntry(const std::string& path) FUSELIB_TREE_REQUIRES(mutex);
    IFuseFsItem& findItem(const std::string& path) FUSELIB_TREE_REQUIRES(mutex);
    IFuseFsItem& findOpened(const item_handle_t& item, const std::string& path)
        FUSELIB_TREE_REQUIRES(mutex);
    // The object at path when the walk passes a computed folder, or the
    // registered item at path; null for nothing and for a registered folder.
    // announced: every folder passed announces its children and the object
    // announces its changes. made receives the objects the folders made.
    std::shared_ptr<IFuseFsItem> findComputed(
        const std::string& path, bool& announced,
        std::vector<std::shared_ptr<IFuseFsItem>>* made = nullptr) FUSELIB_TREE_REQUIRES(mutex);
    // The handler of the folder at path: ENOENT without the folder, EPERM
    // without a handler or in a computed folder.
    std::shared_ptr<IFuseFsDirectoryHandler> handlerOf(const std::string& path)
        FUSELIB_TREE_REQUIRES(mutex);
    SEntryState entryAt(const std::string& path) FUSELIB_TREE_REQUIRES(mutex);
    // resolveEntry under the lock; with folder, the folder that the mark on
    // it names while it is current. registered: whether the object found is
    // registered under path.
    item_handle_t resolveLocked(const SItemRef* folder, const std::string& path,
                                SFuseAttributes& record, bool& announced,
                                std::shared_ptr<IFuseFsItem>& keep, bool& registered)
        FUSELIB_TREE_REQUIRES(mutex);
    // The registered folder of path[0, stop), through folder's mark.
    SDirectory* markedFolder(const SItemRef& folder, const std::string& path, std::size_t stop)
        FUSELIB_TREE_REQUIRES(mutex);
    SEntryState lockedEntryAt(const std::string& path, const char* tmpl)
        FUSELIB_TREE_EXCLUDES(mutex);
    IFuseFsItem& findOpened(const SItemRef& item, const std::string& path)
        FUSELIB_TREE_REQUIRES(mutex);
    // A registration went or was replaced: every mark of an earlier
    // generation is stale.
    void registrationsChanged() FUSELIB_TREE_REQUIRES(mutex);
    int ioctlImpl(const std::string& path, int cmd, void* data, const item_handle_t* opened)
        FUSELIB_TREE_EXCLUDES(mutex);
    // Empty when nobody listens, so that changes cost nothing then.
    changes_t* changesIfListened(changes_t& changes) const;
    // Outside the tree's lock: a listener may take locks that an item's
    // signal holds while it waits for the tree.
    void notify(const changes_t& changes) FUSELIB_TREE_EXCLUDES(mutex)
        FUSELIB_EXCLUDES(listenersMutex);

    boost::mutex mutex;
    SDirectory root FUSELIB_TREE_GUARDED_BY(mutex);
    // Whether any item's signal was connected since the tree was last
    // emptied: a tree without announced items never walks them.
    bool signalsConnected FUSELIB_TREE_GUARDED_BY(mutex) = false;
    // Unique among all trees of the process, so that a mark of one tree
    // never passes in another.
    std::uint64_t generation FUSELIB_TREE_GUARDED_BY(mutex);

    // Held by makeEntry, removeEntry and renameEntry from their checks to
    // the check after the handler, so that two clients making one name get
    // one success and one EEXIST, as on a disk. Taken before the tree's lock.
    locks::CMutex entriesMutex;

    locks::CMutex listenersMutex;
    std::vector<IFuseFsListener*> listeners FUSELIB_GUARDED_BY(listenersMutex);
    std::atomic<bool> listened{false};
};

}  // namespace fuselib
