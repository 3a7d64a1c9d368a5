#include "fuselib/FuseFs.h"

#include "baselib/exc.h"
#include "baselib/util.h"
#include "fuselib/ChangeSignal.h"
#include "fuselib/Directory.h"
#include "fuselib/FuseExc.h"
#include "fuselib/OpenFile.h"
#include "fuselib/logging.h"

#include <boost/thread/lock_guard.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace fuselib {

namespace {

// The tree's lock, and the mark that this thread holds it: announcements
// tell their listeners whether they come from inside an item call. Frames
// nest when an item of one tree calls another tree, hence the chain.
class FUSELIB_SCOPED_CAPABILITY CTreeLock {
public:
    explicit CTreeLock(boost::mutex& mutex) FUSELIB_TREE_ACQUIRE(mutex)
        : lock(mutex), held(&mutex), outer(innermost) {
        innermost = this;
    }
    ~CTreeLock() FUSELIB_TREE_RELEASE() { innermost = outer; }
    CTreeLock(const CTreeLock&) = delete;
    CTreeLock& operator=(const CTreeLock&) = delete;

    // A computed child lives as long as the call that reached it: the
    // frame keeps it until the body is done, still under the lock.
    static void keep(std::shared_ptr<IFuseFsItem> item) {
        innermost->kept.push_back(std::move(item));
    }

    static bool holds(const boost::mutex& mutex) {
        for (const CTreeLock* frame = innermost; frame != nullptr; frame = frame->outer) {
            if (frame->held == &mutex) return true;
        }
        return false;
    }

private:
    boost::lock_guard<boost::mutex> lock;
    const boost::mutex* const held;
    const CTreeLock* const outer;
    mutable std::vector<std::shared_ptr<IFuseFsItem>> kept;
    // Set twice by every operation: the initial-exec model reads it without
    // a call into the TLS lookup (8 bytes of the static block).
    [[gnu::tls_model("initial-exec")]] static thread_local const CTreeLock* innermost;
};

[[gnu::tls_model("initial-exec")]] thread_local const CTreeLock* CTreeLock::innermost = nullptr;

using lock_t = CTreeLock;

const char* const ADD_FAILED = "Failed to add FUSE FS item [%1].";
const char* const REMOVE_FAILED = "Failed to remove FUSE FS item [%1].";
const char* const REMOVE_DIR_FAILED = "Failed to remove FUSE FS directory [%1].";
const char* const OPEN_FAILED = "FUSE FS: unable to open file [%1].";
const char* const RELEASE_FAILED = "FUSE FS: unable to release file [%1].";
const char* const READ_FAILED = "FUSE FS: unable to read from file [%1].";
const char* const WRITE_FAILED = "FuseFs: Unable to write in file [%1].";
const char* const IOCTL_FAILED = "FuseFs: Unable to ioctl on file [%1].";
const char* const READDIR_FAILED = "FUSE FS: unable to read directory [%1].";
const char* const GETATTR_FAILED = "FuseFs: Unable to get attributes for file [%1].";
const char* const SETATTR_FAILED = "FuseFs: Unable to set attributes of file [%1].";
const char* const READLINK_FAILED = "FUSE FS: unable to read link [%1].";
const char* const ADD_DIR_FAILED = "Failed to add FUSE FS directory [%1].";
const char* const SET_HANDLER_FAILED = "Failed to set the handler of FUSE FS directory [%1].";
const char* const MAKE_FAILED = "FUSE FS: unable to make entry [%1].";
const char* const UNLINK_FAILED = "FUSE FS: unable to remove entry [%1].";
const char* const RENAME_FAILED = "FUSE FS: unable to rename entry [%1].";

// How an operation reports a failure that is neither a CFuseExc nor foreign
// to std::exception: regenerated with the path, or logged with the path and
// answered with EIO.
enum class EPolicy { Regenerate, LogEio };

[[noreturn]] void translate(EPolicy policy, const char* tmpl, const std::string& path,
                            std::exception& e) {
    if (policy == EPolicy::Regenerate) exc::RegenExc(tmpl, path, e);
    fuse_log.err(tmpl, path, e);
    throw CFuseExc(EIO);
}

// Every operation that reads the tree runs in this frame: the lock is the
// first local of the guarded block, so it is released before a handler runs,
// and a translation never happens under it. A CFuseExc always passes
// unchanged; anything that is not a std::exception is not caught at all.
// Each body is declared to need the tree's lock and is checked as such; the
// analysis cannot tie that need to the lock taken here (the body names the
// tree it captured), so this one frame goes unchecked.
template <typename Body>
FUSELIB_NO_THREAD_SAFETY_ANALYSIS auto framed(boost::mutex& mutex, EPolicy policy, const char* tmpl,
                                              const std::string& path, Body body) {
    try {
        lock_t lock(mutex);
        return body();
    } catch (CFuseExc&) {
        throw;
    } catch (std::exception& e) {
        translate(policy, tmpl, path, e);
    }
}

std::string typeName(const std::type_info& type) {
    const char* name = type.name();
    return name[0] == '*' ? name + 1 : name;
}

// An item's byte count as an int: counts that read as a negative int (an
// errno the item chose) pass, everything else that does not fit is a failure.
int toCount(unsigned long count) {
    const int result = static_cast<int>(count);
    if (static_cast<unsigned long>(result) != count) {
        throw exc::CRuntimeExc("Unable to cast value from [%1] to [%2].",
                               typeName(typeid(unsigned long)), typeName(typeid(int)));
    }
    return result;
}

// The change handed to an item that may take it; times alone are a no-op
// for one that has none of its own.
void setAttributesOf(IFuseFsItem& item, const SFuseAttributeChange& change) {
    if (!change.size.isSet && change.accessed.isNull() && change.modified.isNull()) return;
    if (auto* settable = dynamic_cast<IFuseFsSettable*>(&item)) {
        settable->setAttributes(change);
    } else if (change.size.isSet) {
        throw CFuseExc(EPERM);
    }
}

// What every directory answers to an attribute request.
const SFuseAttributes& directoryRecord() {
    static const SFuseAttributes record = [] {
        SFuseAttributes dir;
        dir.type.set(1);
        dir.mode.set(755);
        dir.linkCount.set(2);
        return dir;
    }();
    return record;
}

// Lookups walk the path in place: no copy of it, no vector of its
// components; the maps are searched with views of the path. Components are
// the non-empty runs between slashes, as util::fs_split_path sees them.

// The last component of path as [begin, end); false when there is none (an
// empty path or slashes only).
bool lastComponent(const std::string& path, std::size_t& begin, std::size_t& end) {
    std::size_t stop = path.size();
    while (stop > 0 && path[stop - 1] == '/') --stop;
    if (stop == 0) return false;
    const std::size_t slash = path.rfind('/', stop - 1);
    begin = slash == std::string::npos ? 0 : slash + 1;
    end = stop;
    return true;
}

// The first component of path[pos, stop), empty when none is left; pos
// moves past it. Components are short: a plain scan beats a call to memchr.
std::string_view nextComponent(std::string_view path, std::size_t& pos, std::size_t stop) {
    while (pos < stop && path[pos] == '/') ++pos;
    const std::size_t begin = pos;
    while (pos < stop && path[pos] != '/') ++pos;
    return path.substr(begin, pos - begin);
}

// The directory named by the components of path[0, stop), or null; with
// create, missing directories are made on the way.
template <typename Dir>
Dir* walkDirs(Dir* dir, const std::string& path, std::size_t stop, bool create) {
    std::size_t pos = 0;
    for (std::string_view key = nextComponent(path, pos, stop); !key.empty();
         key = nextComponent(path, pos, stop)) {
        auto child = dir->subdirs.find(key);
        if (child == dir->subdirs.end()) {
            if (!create) return nullptr;
            child = dir->subdirs.emplace(std::string(key), Dir()).first;
        }
        dir = &child->second;
    }
    return dir;
}

// Refuses what could never be reached by path or would be called through
// a null pointer later.
void checkEntry(const std::shared_ptr<IFuseFsItem>& item, const std::string& path, std::string& dir,
                std::string& name) {
    if (path.empty()) throw exc::CRuntimeExc("Empty item name.");
    util::fs_split_path(path, dir, name);
    if (name.empty()) throw exc::CRuntimeExc("Empty item name.");
    if (!item) throw exc::CRuntimeExc("Empty item pointer.");
}

// The path as the listeners hear it: "/" and the components, one slash
// between each.
std::string canonical(std::string_view path) {
    std::string result;
    result.reserve(path.size() + 1);
    std::size_t pos = 0;
    for (std::string_view name = nextComponent(path, pos, path.size()); !name.empty();
         name = nextComponent(path, pos, path.size())) {
        result += '/';
        result.append(name);
    }
    return result.empty() ? "/" : result;
}

// Calls visit(path, item) for every item below dir, whose own path is
// prefix ("" for the root). Depth first with one path buffer and an explicit
// stack: a path may be nested deeper than the call stack could follow, and
// copying the prefix at every level would cost its length squared.
template <typename Dir, typename Visit>
void forEachItem(const Dir& dir, const std::string& prefix, Visit&& visit) {
    struct SLevel {
        const Dir* dir;
        typename decltype(Dir::subdirs)::const_iterator next;
        std::size_t length;  // of path at this level
    };
    std::string path = prefix;
    const auto items = [&](const Dir& at) {
        for (const auto& item : at.items) visit(path + "/" + item.first, *item.second);
    };
    std::vector<SLevel> levels{{&dir, dir.subdirs.begin(), path.size()}};
    items(dir);
    while (!levels.empty()) {
        SLevel& level = levels.back();
        if (level.next == level.dir->subdirs.end()) {
            levels.pop_back();
            continue;
        }
        const auto& subdir = *level.next++;
        path.resize(level.length);
        path += '/';
        path += subdir.first;
        items(subdir.second);
        levels.push_back({&subdir.second, subdir.second.subdirs.begin(), path.size()});
    }
}

template <typename Dir>
void collectItems(const Dir& dir, const std::string& prefix, std::vector<std::string>& out) {
    forEachItem(dir, prefix,
                [&](std::string path, IFuseFsItem&) { out.push_back(std::move(path)); });
}

// Destroys the directories of subdirs and all below them one at a time:
// the destructor of a map of directories recurses once per level, and a
// path may be nested deeper than the call stack holds. Allocates nothing
// (the map nodes move between maps, renamed to a counter, which fits in a
// short string), so it may run in a destructor.
template <typename Subdirs>
void dismantle(Subdirs& subdirs) noexcept {
    Subdirs pending;
    unsigned long long counter = 0;
    const auto adopt = [&](Subdirs& from) {
        while (!from.empty()) {
            auto node = from.extract(from.begin());
            char digits[24];
            const auto end = std::to_chars(digits, digits + sizeof digits, counter++).ptr;
            node.key().assign(digits, end);
            pending.insert(std::move(node));
        }
    };
    adopt(subdirs);
    while (!pending.empty()) {
        auto node = pending.extract(pending.begin());
        adopt(node.mapped().subdirs);
    }
}

IFuseFsDirectory* folderOf(IFuseFsItem& item) {
    return dynamic_cast<IFuseFsDirectory*>(&item);
}

// What a lookup asks of an item's type. The answers are the same for every
// object of one dynamic type, so each thread keeps those of the last few
// types: a cast that fails walks the type's whole hierarchy, which cost a
// cold lookup as much as the rest of its walk through the tree. Type infos
// compared by address may miss a type seen through another library, never
// take one type for another.
struct SItemKinds {
    bool folder = false;
    bool announced = false;
    bool openable = false;
};

SItemKinds kindsOf(IFuseFsItem& item) {
    struct SSeen {
        const std::type_info* type = nullptr;
        SItemKinds kinds;
    };
    struct SCache {
        std::array<SSeen, 8> seen{};
        std::size_t nextSlot = 0;
    };
    thread_local SCache cache;
    const std::type_info* const type = &typeid(item);
    for (const SSeen& known : cache.seen) {
        if (known.type == type) return known.kinds;
    }
    SItemKinds kinds;
    kinds.folder = folderOf(item) != nullptr;
    kinds.announced = dynamic_cast<IFuseFsAnnounced*>(&item) != nullptr;
    kinds.openable = dynamic_cast<IFuseFsOpenable*>(&item) != nullptr;
    cache.seen[cache.nextSlot++ % cache.seen.size()] = SSeen{type, kinds};
    return kinds;
}

// What an open asks: most items are not openable, and that cast fails
// through the whole hierarchy.
IFuseFsOpenable* openableOf(IFuseFsItem& item) {
    return kindsOf(item).openable ? dynamic_cast<IFuseFsOpenable*>(&item) : nullptr;
}

// A computed folder's record is its own with a folder's type.
SFuseAttributes computedRecord(IFuseFsItem& item, bool folder) {
    SFuseAttributes record(item.getFileInfo());
    if (folder) record.type.set(TYPE_DIRECTORY);
    return record;
}

// The path of name in folder as the handlers get it; a name that is no
// single component is no entry of folder.
std::string entryPath(const std::string& folder, const std::string& name) {
    if (name.empty() || name.find('/') != std::string::npos) throw CFuseExc(EINVAL);
    std::string path = canonical(folder);
    if (path.size() > 1) path += '/';
    return path + name;
}

// A handler's call: its CFuseExc passes; any other failure is logged and
// answered with EIO.
template <typename Call>
void callHandler(const char* tmpl, const std::string& path, Call call) {
    try {
        call();
    } catch (CFuseExc&) {
        throw;
    } catch (std::exception& e) {
        translate(EPolicy::LogEio, tmpl, path, e);
    }
}

[[noreturn]] void handlerLied(const char* tmpl, const std::string& path, const char* what) {
    exc::CRuntimeExc cause("The directory handler reported success, but %1.", what);
    translate(EPolicy::LogEio, tmpl, path, cause);
}

// RENAME_NOREPLACE and RENAME_EXCHANGE, as renameat2(2) numbers them.
constexpr unsigned int RENAME_NO_REPLACE = 1;
constexpr unsigned int RENAME_SWAP = 2;

bool isLinkItem(const IFuseFsItem& item) {
    return dynamic_cast<const IFuseFsLink*>(&item) != nullptr;
}

CChangeSignal* signalOf(IFuseFsItem& item) {
    auto* const announced = dynamic_cast<IFuseFsAnnounced*>(&item);
    return announced == nullptr ? nullptr : announced->changeSignal();
}

// The signals of the items below dir with the paths they are connected
// under.
template <typename Dir>
void collectSignals(const Dir& dir, const std::string& prefix,
                    std::vector<std::pair<CChangeSignal*, std::string>>& out) {
    forEachItem(dir, prefix, [&](std::string path, IFuseFsItem& item) {
        if (CChangeSignal* signal = signalOf(item)) out.emplace_back(signal, std::move(path));
    });
}

// Disconnects the signals below dir from tree, found in full first, so that
// running out of memory leaves every connection in place.
template <typename Dir>
void disconnectSignals(const Dir& dir, const std::string& prefix, const CFuseFs& tree) {
    std::vector<std::pair<CChangeSignal*, std::string>> signals;
    collectSignals(dir, prefix, signals);
    for (const auto& signal : signals) signal.first->disconnect(tree, signal.second);
}

// Every signal below dir forgets tree: the whole tree goes. Walks without
// building paths, so that it allocates nothing and may run in a destructor.
template <typename Dir>
void disconnectTree(const Dir& dir, const CFuseFs& tree) noexcept {
    std::vector<const Dir*> pending;
    const Dir* at = &dir;
    for (;;) {
        for (const auto& item : at->items) {
            if (CChangeSignal* signal = signalOf(*item.second)) signal->disconnectAll(tree);
        }
        for (const auto& subdir : at->subdirs) {
            try {
                pending.push_back(&subdir.second);
            } catch (...) {
                // Out of memory: the rest is walked one level at a time.
                disconnectTree(subdir.second, tree);
            }
        }
        if (pending.empty()) return;
        at = pending.back();
        pending.pop_back();
    }
}

}  // namespace

IFuseFsItem::~IFuseFsItem() = default;

IFuseFsListener::~IFuseFsListener() = default;

void IFuseFsListener::itemsChanged(const std::vector<std::string>&, bool) noexcept {}

IFuseFsHandles::~IFuseFsHandles() = default;

SItemRef::SItemRef(item_handle_t handle) : item(std::move(handle)), object(item.lock().get()) {}

SItemRef::SItemRef(const SItemRef& other)
    : item(other.item),
      object(other.object),
      verified(other.verified.load(std::memory_order_relaxed)),
      folder(other.folder.load(std::memory_order_relaxed)) {}

SItemRef::SItemRef(SItemRef&& other) noexcept
    : item(std::move(other.item)),
      object(other.object),
      verified(other.verified.load(std::memory_order_relaxed)),
      folder(other.folder.load(std::memory_order_relaxed)) {}

SItemRef& SItemRef::operator=(SItemRef&& other) noexcept {
    item = std::move(other.item);
    object = other.object;
    verified.store(other.verified.load(std::memory_order_relaxed), std::memory_order_relaxed);
    folder.store(other.folder.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

SItemRef& SItemRef::operator=(const SItemRef& other) {
    item = other.item;
    object = other.object;
    verified.store(other.verified.load(std::memory_order_relaxed), std::memory_order_relaxed);
    folder.store(other.folder.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

SFuseAttributes IFuseFsHandles::getRefAttributes(const SItemRef& item, const std::string& path) {
    return getItemAttributes(item.item, path);
}

void IFuseFsHandles::openRef(const SItemRef& item, const std::string& path, int flags,
                             std::unique_ptr<IFuseFsOpenFile>& file) {
    openResolved(item.item, path, flags, file);
}

int IFuseFsHandles::readFromRef(const SItemRef& item, const std::string& path, char* buf,
                                unsigned long size, unsigned long offset) {
    return readFromItem(item.item, path, buf, size, offset);
}

int IFuseFsHandles::readFromOpenRef(const SItemRef& item, const std::string& path,
                                    IFuseFsOpenFile& file, char* buf, unsigned long size,
                                    unsigned long offset) {
    return readFromOpenFile(item.item, path, file, buf, size, offset);
}

std::string IFuseFsHandles::readItemLink(const item_handle_t&, const std::string&) {
    throw CFuseExc(EINVAL);
}

std::vector<std::string> IFuseFsHandles::listLinks(const std::string&) {
    return {};
}

item_handle_t IFuseFsHandles::resolveEntry(const std::string& path, SFuseAttributes& record,
                                           bool& announced, std::shared_ptr<IFuseFsItem>& keep) {
    keep.reset();
    return resolveEntry(path, record, announced);
}

SItemRef IFuseFsHandles::resolveChild(const SItemRef&, const std::string& path,
                                      SFuseAttributes& record, bool& announced,
                                      std::shared_ptr<IFuseFsItem>& keep) {
    return SItemRef(resolveEntry(path, record, announced, keep));
}

bool IFuseFsHandles::listEntries(const std::string&, std::uint64_t, std::size_t,
                                 std::vector<SDirectoryEntry>&) {
    return false;
}

void IFuseFsHandles::makeEntry(const std::string&, const std::string&, EFuseEntryKind,
                               std::uint32_t) {
    throw CFuseExc(EPERM);
}

void IFuseFsHandles::removeEntry(const std::string&, const std::string&, EFuseEntryKind) {
    throw CFuseExc(EPERM);
}

void IFuseFsHandles::renameEntry(const std::string&, const std::string&, const std::string&,
                                 const std::string&, unsigned int) {
    throw CFuseExc(EPERM);
}

bool IFuseFsItem::tryIoctl(int, void*) {
    return false;
}

IFuseFs::~IFuseFs() = default;

namespace {
std::atomic<std::uint64_t> lastGeneration{0};

std::uint64_t newGeneration() noexcept {
    return lastGeneration.fetch_add(1, std::memory_order_relaxed) + 1;
}
}  // namespace

CFuseFs::CFuseFs() : generation(newGeneration()) {}

// No signal may reach this tree once it is gone; the items die with it.
CFuseFs::~CFuseFs() {
    if (signalsConnected) {
        try {
            lock_t lock(mutex);
            disconnectTree(root, *this);
        } catch (...) {
            // Without the lock nobody else can be using a tree being destroyed.
            disconnectTree(root, *this);
        }
    }
    dismantle(root.subdirs);
}

bool CFuseFs::findDir(const std::string& path, SDirectory** out, bool create) {
    SDirectory* dir = walkDirs(&root, path, path.size(), create);
    if (dir == nullptr) return false;
    *out = dir;
    return true;
}

std::shared_ptr<IFuseFsItem>* CFuseFs::findEntry(const std::string& path) {
    // No last component: the name is empty, and no item has an empty name.
    std::size_t begin = 0;
    std::size_t end = 0;
    if (!lastComponent(path, begin, end)) return nullptr;
    SDirectory* dir = walkDirs(&root, path, begin, false);
    if (dir == nullptr) return nullptr;
    const auto item = dir->items.find(std::string_view(path.data() + begin, end - begin));
    return item == dir->items.end() ? nullptr : &item->second;
}

IFuseFsItem& CFuseFs::findItem(const std::string& path) {
    std::shared_ptr<IFuseFsItem>* entry = findEntry(path);
    if (entry != nullptr) return **entry;
    bool announced = false;
    std::shared_ptr<IFuseFsItem> computed = findComputed(path, announced);
    if (!computed) throw CFuseExc(ENOENT);
    IFuseFsItem& found = *computed;
    CTreeLock::keep(std::move(computed));
    return found;
}

std::shared_ptr<IFuseFsItem> CFuseFs::findComputed(
    const std::string& path, bool& announced, std::vector<std::shared_ptr<IFuseFsItem>>* made) {
    announced = true;
    SDirectory* dir = &root;
    std::shared_ptr<IFuseFsItem> at;
    std::size_t pos = 0;
    for (std::string_view key = nextComponent(path, pos, path.size()); !key.empty();
         key = nextComponent(path, pos, path.size())) {
        if (dir != nullptr) {
            // Registered folders come first, as for every path.
            const auto subdir = dir->subdirs.find(key);
            if (subdir != dir->subdirs.end()) {
                dir = &subdir->second;
                continue;
            }
            const auto item = dir->items.find(key);
            if (item == dir->items.end()) return nullptr;
            at = item->second;
            dir = nullptr;
            continue;
        }
        IFuseFsDirectory* const folder = folderOf(*at);
        if (folder == nullptr) return nullptr;
        announced = announced && folder->announcesChildren();
        at = folder->findChild(std::string(key));
        if (!at) return nullptr;
        if (made != nullptr) made->push_back(at);
    }
    if (dir != nullptr) return nullptr;
    const SItemKinds kinds = kindsOf(*at);
    announced = announced && (kinds.folder ? folderOf(*at)->announcesChildren() : kinds.announced);
    return at;
}

// A descriptor reaches the object it was opened on while that object is
// registered under the path, and nothing else: once it was removed or
// replaced, ENODEV, as for a removed attribute of sysfs.
IFuseFsItem& CFuseFs::findOpened(const item_handle_t& item, const std::string& path) {
    std::shared_ptr<IFuseFsItem>* entry = findEntry(path);
    if (entry != nullptr) {
        if (entry->get() != item.lock().get()) throw CFuseExc(ENODEV);
        return **entry;
    }
    // Below a computed folder the path is resolved again: the descriptor
    // stands while the folder still gives the same object for it.
    bool announced = false;
    std::shared_ptr<IFuseFsItem> computed = findComputed(path, announced);
    if (!computed || computed != item.lock()) throw CFuseExc(ENODEV);
    IFuseFsItem& found = *computed;
    CTreeLock::keep(std::move(computed));
    return found;
}

std::shared_ptr<IFuseFsDirectoryHandler> CFuseFs::handlerOf(const std::string& path) {
    SDirectory* dir = nullptr;
    if (!findDir(path, &dir, false)) {
        // A computed folder takes no entries from clients.
        bool announced = false;
        const std::shared_ptr<IFuseFsItem> object = findComputed(path, announced);
        throw CFuseExc(object && folderOf(*object) ? EPERM : ENOENT);
    }
    if (!dir->handler) throw CFuseExc(EPERM);
    return dir->handler;
}

CFuseFs::SEntryState CFuseFs::entryAt(const std::string& path) {
    SEntryState state;
    std::size_t begin = 0;
    std::size_t end = 0;
    if (!lastComponent(path, begin, end)) return state;
    SDirectory* dir = walkDirs(&root, path, begin, false);
    if (dir == nullptr) return state;
    const std::string_view key(path.data() + begin, end - begin);
    const auto subdir = dir->subdirs.find(key);
    state.folder = subdir != dir->subdirs.end();
    state.emptyFolder =
        state.folder && subdir->second.subdirs.empty() && subdir->second.items.empty();
    state.item = dir->items.find(key) != dir->items.end();
    return state;
}

CFuseFs::SEntryState CFuseFs::lockedEntryAt(const std::string& path, const char* tmpl) {
    return framed(mutex, EPolicy::LogEio, tmpl, path,
                  [&]() FUSELIB_TREE_REQUIRES(mutex) { return entryAt(path); });
}

// The mark was stamped at a generation in which the object stood under the
// path; the same generation now means that nothing went or was replaced since.
IFuseFsItem& CFuseFs::findOpened(const SItemRef& item, const std::string& path) {
    if (item.object != nullptr && item.verified.load(std::memory_order_relaxed) == generation) {
        return *item.object;
    }
    std::shared_ptr<IFuseFsItem>* entry = findEntry(path);
    // Only a registration takes the mark: a computed folder's children come
    // and go without a new generation.
    if (entry == nullptr) return findOpened(item.item, path);
    if (entry->get() != item.item.lock().get()) throw CFuseExc(ENODEV);
    item.verified.store(generation, std::memory_order_relaxed);
    return **entry;
}

void CFuseFs::registrationsChanged() {
    generation = newGeneration();
}

CFuseFs::changes_t* CFuseFs::changesIfListened(changes_t& changes) const {
    return listened.load(std::memory_order_relaxed) ? &changes : nullptr;
}

void CFuseFs::notify(const changes_t& changes) {
    if (changes.empty()) return;
    locks::CLockGuard lock(listenersMutex);
    for (IFuseFsListener* listener : listeners) listener->treeChanged(changes);
}

void CFuseFs::announceChange(const std::string& path) {
    if (!listened.load(std::memory_order_relaxed)) return;
    const std::vector<std::string> paths{canonical(path)};
    const bool insideItemCall = CTreeLock::holds(mutex);
    locks::CLockGuard lock(listenersMutex);
    for (IFuseFsListener* listener : listeners) listener->itemsChanged(paths, insideItemCall);
}

void CFuseFs::announceEntries(const std::string& folder, const std::vector<std::string>& names) {
    if (!listened.load(std::memory_order_relaxed) || names.empty()) return;
    const std::string base = canonical(folder);
    changes_t changes;
    changes.reserve(names.size());
    for (const std::string& name : names)
        changes.push_back(base == "/" ? "/" + name : base + "/" + name);
    notify(changes);
}

void CFuseFs::addListener(IFuseFsListener& listener) {
    locks::CLockGuard lock(listenersMutex);
    if (std::find(listeners.begin(), listeners.end(), &listener) == listeners.end()) {
        listeners.push_back(&listener);
    }
    listened = true;
}

void CFuseFs::removeListener(IFuseFsListener& listener) {
    locks::CLockGuard lock(listenersMutex);
    listeners.erase(std::remove(listeners.begin(), listeners.end(), &listener), listeners.end());
    listened = !listeners.empty();
}

void CFuseFs::openFile(const std::string& path, int) {
    framed(mutex, EPolicy::Regenerate, OPEN_FAILED, path,
           [&]() FUSELIB_TREE_REQUIRES(mutex) { findItem(path); });
}

void CFuseFs::releaseFile(const std::string& path) {
    framed(mutex, EPolicy::Regenerate, RELEASE_FAILED, path,
           [&]() FUSELIB_TREE_REQUIRES(mutex) { findItem(path); });
}

int CFuseFs::readFromFile(const std::string& path, char* buf, unsigned long size,
                          unsigned long offset) {
    return framed(mutex, EPolicy::LogEio, READ_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
        return toCount(findItem(path).read(buf, size, offset));
    });
}

int CFuseFs::writeInFile(const std::string& path, const char* buf, unsigned long size,
                         unsigned long offset) {
    return framed(mutex, EPolicy::LogEio, WRITE_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
        return toCount(findItem(path).write(buf, size, offset));
    });
}

int CFuseFs::ioctlFile(const std::string& path, int cmd, void*, unsigned int, void* data) {
    return ioctlImpl(path, cmd, data, nullptr);
}

int CFuseFs::ioctlImpl(const std::string& path, int cmd, void* data, const item_handle_t* opened) {
    return framed(mutex, EPolicy::LogEio, IOCTL_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
        // "IOCTL [path] [cmd].", put together in one buffer. std::to_string,
        // not a stream: the same digits, but never a locale's digit grouping.
        const std::string number = std::to_string(cmd);
        std::string text;
        text.reserve(path.size() + number.size() + 12);
        text += "IOCTL [";
        text += path;
        text += "] [";
        text += number;
        text += "].";
        fuse_log.info(text);

        SDirectory* dir = nullptr;
        if (findDir(path, &dir, false)) throw CFuseExc(EINVAL);
        IFuseFsItem& item = opened ? findOpened(*opened, path) : findItem(path);
        if (folderOf(item) != nullptr) throw CFuseExc(EINVAL);
        bool accepted = false;
        try {
            accepted = item.tryIoctl(cmd, data);
        } catch (std::exception& e) {
            // The item's own code never reaches the caller: a failed control
            // request is an invalid one.
            fuse_log.err(e);
            throw CFuseExc(EINVAL);
        }
        if (!accepted) throw CFuseExc(EINVAL);
        return 0;
    });
}

std::vector<std::string> CFuseFs::readDirectory(const std::string& path) {
    return framed(mutex, EPolicy::LogEio, READDIR_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
        SDirectory* dir = nullptr;
        std::vector<std::string> names;
        if (!findDir(path, &dir, false)) {
            bool announced = false;
            const std::shared_ptr<IFuseFsItem> computed = findComputed(path, announced);
            IFuseFsDirectory* const folder = computed ? folderOf(*computed) : nullptr;
            if (folder == nullptr) throw CFuseExc(ENOENT);
            names.emplace_back(".");
            names.emplace_back("..");
            std::vector<SDirectoryEntry> page;
            for (std::uint64_t after = 2;; page.clear()) {
                folder->listChildren(after, 1024, page);
                // A page that does not go on would be asked for forever.
                if (page.empty() || page.back().cookie <= after) return names;
                for (SDirectoryEntry& entry : page) names.push_back(std::move(entry.name));
                after = page.back().cookie;
            }
        }
        names.reserve(2 + dir->subdirs.size() + dir->items.size());
        names.emplace_back(".");
        names.emplace_back("..");
        for (const auto& subdir : dir->subdirs) names.push_back(subdir.first);
        for (const auto& item : dir->items) names.push_back(item.first);
        return names;
    });
}

SFuseAttributes CFuseFs::getAttributes(const std::string& path) {
    bool announced = false;
    return getEntryAttributes(path, announced);
}

SFuseAttributes CFuseFs::getEntryAttributes(const std::string& path, bool& announced) {
    SFuseAttributes record;
    resolveEntry(path, record, announced);
    return record;
}

item_handle_t CFuseFs::resolveEntry(const std::string& path, SFuseAttributes& record,
                                    bool& announced) {
    std::shared_ptr<IFuseFsItem> keep;
    return resolveEntry(path, record, announced, keep);
}

item_handle_t CFuseFs::resolveEntry(const std::string& path, SFuseAttributes& record,
                                    bool& announced, std::shared_ptr<IFuseFsItem>& keep) {
    keep.reset();
    return framed(mutex, EPolicy::LogEio, GETATTR_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
        bool registered = false;
        return resolveLocked(nullptr, path, record, announced, keep, registered);
    });
}

SItemRef CFuseFs::resolveChild(const SItemRef& folder, const std::string& path,
                               SFuseAttributes& record, bool& announced,
                               std::shared_ptr<IFuseFsItem>& keep) {
    keep.reset();
    return framed(mutex, EPolicy::LogEio, GETATTR_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
        bool registered = false;
        SItemRef found(resolveLocked(&folder, path, record, announced, keep, registered));
        if (registered && found.object != nullptr)
            found.verified.store(generation, std::memory_order_relaxed);
        return found;
    });
}

// A folder is destroyed only by a removal or a new tree, and both renew the
// generation: while the mark is current, the folder it names still stands
// at its path. A walk that finds no registered folder stamps nothing, since
// adding one renews nothing.
CFuseFs::SDirectory* CFuseFs::markedFolder(const SItemRef& folder, const std::string& path,
                                           std::size_t stop) {
    if (folder.object != nullptr) return walkDirs(&root, path, stop, false);
    const void* const known = folder.folder.load(std::memory_order_relaxed);
    if (known != nullptr && folder.verified.load(std::memory_order_relaxed) == generation)
        return static_cast<SDirectory*>(const_cast<void*>(known));
    SDirectory* dir = walkDirs(&root, path, stop, false);
    if (dir != nullptr) {
        folder.folder.store(dir, std::memory_order_relaxed);
        folder.verified.store(generation, std::memory_order_relaxed);
    }
    return dir;
}

item_handle_t CFuseFs::resolveLocked(const SItemRef* folder, const std::string& path,
                                     SFuseAttributes& record, bool& announced,
                                     std::shared_ptr<IFuseFsItem>& keep, bool& registered) {
    announced = true;
    registered = false;
    std::size_t begin = 0;
    std::size_t end = 0;
    if (!lastComponent(path, begin, end)) {
        // Only "/" itself is the root; other paths without a name are
        // nothing.
        if (path != "/") throw CFuseExc(ENOENT);
        record = directoryRecord();
        return item_handle_t();
    }
    SDirectory* dir = folder != nullptr ? markedFolder(*folder, path, begin)
                                        : walkDirs(&root, path, begin, false);
    if (dir != nullptr) {
        const std::string_view key(path.data() + begin, end - begin);
        if (dir->subdirs.find(key) != dir->subdirs.end()) {
            record = directoryRecord();
            return item_handle_t();
        }
        const auto item = dir->items.find(key);
        if (item != dir->items.end()) {
            registered = true;
            const SItemKinds kinds = kindsOf(*item->second);
            if (kinds.folder) {
                announced = folderOf(*item->second)->announcesChildren();
                record = computedRecord(*item->second, true);
                return item_handle_t(item->second);
            }
            announced = kinds.announced;
            record = item->second->getFileInfo();
            return item_handle_t(item->second);
        }
    }
    // Not registered: below a computed folder, or nothing. What keeps the
    // object keeps the folders made on the way too, so that a lookup while
    // it is held passes the same ones and finds it again.
    std::vector<std::shared_ptr<IFuseFsItem>> made;
    const std::shared_ptr<IFuseFsItem> found = findComputed(path, announced, &made);
    if (!found) throw CFuseExc(ENOENT);
    record = computedRecord(*found, folderOf(*found) != nullptr);
    keep = made.size() == 1
               ? found
               : std::shared_ptr<IFuseFsItem>(std::make_shared<decltype(made)>(std::move(made)),
                                              found.get());
    return item_handle_t(found);
}

void CFuseFs::openResolved(const item_handle_t& item, const std::string& path, int flags,
                           std::unique_ptr<IFuseFsOpenFile>& file) {
    file.reset();
    framed(mutex, EPolicy::Regenerate, OPEN_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
        IFuseFsItem& opened = findOpened(item, path);
        if (IFuseFsOpenable* openable = openableOf(opened)) file = openable->open(flags);
    });
}

item_handle_t CFuseFs::openItem(const std::string& path, int) {
    return framed(mutex, EPolicy::Regenerate, OPEN_FAILED, path,
                  [&]() FUSELIB_TREE_REQUIRES(mutex) {
                      std::shared_ptr<IFuseFsItem>* entry = findEntry(path);
                      if (entry == nullptr) throw CFuseExc(ENOENT);
                      return item_handle_t(*entry);
                  });
}

item_handle_t CFuseFs::openItem(const std::string& path, int flags,
                                std::unique_ptr<IFuseFsOpenFile>& file) {
    file.reset();
    return framed(mutex, EPolicy::Regenerate, OPEN_FAILED, path,
                  [&]() FUSELIB_TREE_REQUIRES(mutex) {
                      std::shared_ptr<IFuseFsItem>* entry = findEntry(path);
                      if (entry == nullptr) throw CFuseExc(ENOENT);
                      if (IFuseFsOpenable* openable = openableOf(**entry)) {
                          file = openable->open(flags);
                      }
                      return item_handle_t(*entry);
                  });
}

int CFuseFs::readFromOpenFile(const item_handle_t& item, const std::string& path,
                              IFuseFsOpenFile& file, char* buf, unsigned long size,
                              unsigned long offset) {
    return framed(mutex, EPolicy::LogEio, READ_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
        findOpened(item, path);
        return toCount(file.read(buf, size, offset));
    });
}

int CFuseFs::writeInOpenFile(const item_handle_t& item, const std::string& path,
                             IFuseFsOpenFile& file, const char* buf, unsigned long size,
                             unsigned long offset) {
    return framed(mutex, EPolicy::LogEio, WRITE_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
        findOpened(item, path);
        return toCount(file.write(buf, size, offset));
    });
}

void CFuseFs::flushOpenFile(const item_handle_t& item, const std::string& path,
                            IFuseFsOpenFile& file) {
    framed(mutex, EPolicy::LogEio, WRITE_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
        findOpened(item, path);
        file.flush();
    });
}

int CFuseFs::readFromItem(const item_handle_t& item, const std::string& path, char* buf,
                          unsigned long size, unsigned long offset) {
    return framed(mutex, EPolicy::LogEio, READ_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
        return toCount(findOpened(item, path).read(buf, size, offset));
    });
}

int CFuseFs::writeInItem(const item_handle_t& item, const std::string& path, const char* buf,
                         unsigned long size, unsigned long offset) {
    return framed(mutex, EPolicy::LogEio, WRITE_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
        return toCount(findOpened(item, path).write(buf, size, offset));
    });
}

int CFuseFs::ioctlItem(const item_handle_t& item, const std::string& path, int cmd, void*,
                       unsigned int, void* data) {
    return ioctlImpl(path, cmd, data, &item);
}

SFuseAttributes CFuseFs::getItemAttributes(const item_handle_t& item, const std::string& path) {
    return framed(mutex, EPolicy::LogEio, GETATTR_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
        return SFuseAttributes(findOpened(item, path).getFileInfo());
    });
}

SFuseAttributes CFuseFs::setItemAttributes(const item_handle_t& item, const std::string& path,
                                           const SFuseAttributeChange& change) {
    return framed(mutex, EPolicy::LogEio, SETATTR_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
        IFuseFsItem& opened = findOpened(item, path);
        setAttributesOf(opened, change);
        return SFuseAttributes(opened.getFileInfo());
    });
}

SFuseAttributes CFuseFs::setOpenFileAttributes(const item_handle_t& item, const std::string& path,
                                               IFuseFsOpenFile& file,
                                               const SFuseAttributeChange& change) {
    return framed(mutex, EPolicy::LogEio, SETATTR_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
        IFuseFsItem& opened = findOpened(item, path);
        SFuseAttributeChange left = change;
        if (change.size.isSet && file.truncate(change.size.value)) left.size = {};
        setAttributesOf(opened, left);
        return SFuseAttributes(opened.getFileInfo());
    });
}

std::string CFuseFs::readItemLink(const item_handle_t& item, const std::string& path) {
    return framed(mutex, EPolicy::LogEio, READLINK_FAILED, path,
                  [&]() FUSELIB_TREE_REQUIRES(mutex) {
                      const auto* link = dynamic_cast<const IFuseFsLink*>(&findOpened(item, path));
                      if (link == nullptr) throw CFuseExc(EINVAL);
                      return link->linkTarget();
                  });
}

bool CFuseFs::listEntries(const std::string& path, std::uint64_t after, std::size_t count,
                          std::vector<SDirectoryEntry>& page) {
    return framed(mutex, EPolicy::LogEio, READDIR_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
        SDirectory* dir = nullptr;
        if (findDir(path, &dir, false)) return false;
        bool announced = false;
        const std::shared_ptr<IFuseFsItem> computed = findComputed(path, announced);
        if (!computed) throw CFuseExc(ENOENT);
        IFuseFsDirectory* const folder = folderOf(*computed);
        if (folder == nullptr) throw CFuseExc(ENOTDIR);
        folder->listChildren(after, count, page);
        return true;
    });
}

std::vector<std::string> CFuseFs::listLinks(const std::string& path) {
    return framed(mutex, EPolicy::LogEio, READDIR_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
        std::vector<std::string> links;
        SDirectory* dir = nullptr;
        if (!findDir(path, &dir, false) || dir->links == 0) return links;
        for (const auto& item : dir->items) {
            if (isLinkItem(*item.second)) links.push_back(item.first);
        }
        return links;
    });
}

SFuseAttributes CFuseFs::getRefAttributes(const SItemRef& item, const std::string& path) {
    return framed(mutex, EPolicy::LogEio, GETATTR_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
        return SFuseAttributes(findOpened(item, path).getFileInfo());
    });
}

void CFuseFs::openRef(const SItemRef& item, const std::string& path, int flags,
                      std::unique_ptr<IFuseFsOpenFile>& file) {
    file.reset();
    framed(mutex, EPolicy::Regenerate, OPEN_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
        IFuseFsItem& opened = findOpened(item, path);
        if (IFuseFsOpenable* openable = openableOf(opened)) file = openable->open(flags);
    });
}

int CFuseFs::readFromRef(const SItemRef& item, const std::string& path, char* buf,
                         unsigned long size, unsigned long offset) {
    return framed(mutex, EPolicy::LogEio, READ_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
        return toCount(findOpened(item, path).read(buf, size, offset));
    });
}

int CFuseFs::readFromOpenRef(const SItemRef& item, const std::string& path, IFuseFsOpenFile& file,
                             char* buf, unsigned long size, unsigned long offset) {
    return framed(mutex, EPolicy::LogEio, READ_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
        findOpened(item, path);
        return toCount(file.read(buf, size, offset));
    });
}

void CFuseFs::readLink(const std::string&, char*, unsigned long) {
    throw CFuseExc(ENOENT);
}

int CFuseFs::getXAttr(const std::string&, const char*, char*, unsigned long) {
    return 0;
}

int CFuseFs::listXAttr(const std::string&, char*, unsigned long) {
    return 0;
}

void CFuseFs::addItemImpl(std::shared_ptr<IFuseFsItem> item, const std::string& path) {
    try {
        std::string dirPath;
        std::string name;
        checkEntry(item, path, dirPath, name);
        SDirectory* dir = nullptr;
        if (!findDir(dirPath, &dir, true)) {
            throw exc::CRuntimeExc("Unable to find directory for new FS item.");
        }
        const auto found = dir->items.find(name);
        IFuseFsItem* const old = found == dir->items.end() ? nullptr : found->second.get();
        if (old == item.get()) return;
        const bool isLink = isLinkItem(*item);
        // One signal may serve several items (the files of one value): it
        // stays connected when one of them replaces another.
        CChangeSignal* const signal = signalOf(*item);
        CChangeSignal* const oldSignal = old == nullptr ? nullptr : signalOf(*old);
        std::string where;
        if (signal != oldSignal) where = canonical(path);
        if (signal != oldSignal && signal != nullptr) {
            signal->connect(*this, where);
            signalsConnected = true;
        }
        if (old == nullptr) {
            try {
                dir->items.emplace(std::move(name), std::move(item));
                if (isLink) ++dir->links;
            } catch (...) {
                if (signal != nullptr) signal->disconnect(*this, where);
                throw;
            }
            return;
        }
        // The replaced item may die with its last reference: its signal lets
        // go of this path first.
        const std::shared_ptr<IFuseFsItem> replaced = std::exchange(found->second, std::move(item));
        registrationsChanged();
        if (isLink) ++dir->links;
        if (isLinkItem(*old)) --dir->links;
        if (signal != oldSignal && oldSignal != nullptr) oldSignal->disconnect(*this, where);
    } catch (std::exception& e) {
        exc::RegenExc(ADD_FAILED, path, e);
    }
}

void CFuseFs::addItem(std::shared_ptr<IFuseFsItem> item, const std::string& path) {
    changes_t changes;
    {
        lock_t lock(mutex);
        addItemImpl(std::move(item), path);
        if (changesIfListened(changes)) changes.push_back(canonical(path));
    }
    notify(changes);
}

void CFuseFs::addItem(std::shared_ptr<IFuseFsItem> item) {
    if (!item) {
        exc::CRuntimeExc cause("Empty item pointer.");
        exc::RegenExc(ADD_FAILED, "", cause);
    }
    const std::string path = item->getFileInfo().path;
    addItem(std::move(item), path);
}

void CFuseFs::setItems(const std::map<std::string, std::shared_ptr<IFuseFsItem>>& items) {
    // Everything that can be refused is refused before the old tree goes.
    for (const auto& entry : items) {
        try {
            std::string dirPath;
            std::string name;
            checkEntry(entry.second, entry.first, dirPath, name);
        } catch (std::exception& e) {
            exc::RegenExc(ADD_FAILED, entry.first, e);
        }
    }
    changes_t changes;
    {
        lock_t lock(mutex);
        if (changesIfListened(changes)) {
            collectItems(root, "", changes);
            // The top folders: forgetting one forgets all below it, and
            // naming every folder would cost the square of a deep path.
            for (const auto& subdir : root.subdirs) changes.push_back("/" + subdir.first);
            for (const auto& entry : items) changes.push_back(canonical(entry.first));
        }
        if (signalsConnected) {
            disconnectSignals(root, "", *this);
            signalsConnected = false;
        }
        dismantle(root.subdirs);
        root.items.clear();
        root.links = 0;
        root.handler.reset();
        registrationsChanged();
        for (const auto& entry : items) addItemImpl(entry.second, entry.first);
    }
    notify(changes);
}

void CFuseFs::removeItem(const std::string& path) {
    changes_t changes;
    try {
        lock_t lock(mutex);
        std::string dirPath;
        std::string name;
        util::fs_split_path(path, dirPath, name);
        SDirectory* dir = nullptr;
        if (!findDir(dirPath, &dir, false)) {
            throw exc::CRuntimeExc("Directory not found [%1].", dirPath);
        }
        const auto item = dir->items.find(name);
        if (item == dir->items.end()) throw exc::CRuntimeExc("File not found [%1].", path);
        if (changesIfListened(changes)) changes.push_back(canonical(path));
        if (CChangeSignal* signal = signalOf(*item->second))
            signal->disconnect(*this, canonical(path));
        if (isLinkItem(*item->second)) --dir->links;
        dir->items.erase(item);
        registrationsChanged();
    } catch (std::exception& e) {
        exc::RegenExc(REMOVE_FAILED, path, e);
    }
    notify(changes);
}

void CFuseFs::removeDirectory(const std::string& path) {
    changes_t changes;
    try {
        lock_t lock(mutex);
        std::size_t begin = 0;
        std::size_t end = 0;
        if (!lastComponent(path, begin, end)) {
            throw exc::CRuntimeExc(
                "The root directory cannot be removed; setItems with no "
                "entries empties the tree.");
        }
        SDirectory* parent = walkDirs(&root, path, begin, false);
        if (parent == nullptr) throw exc::CRuntimeExc("Directory not found [%1].", path);
        const auto dir = parent->subdirs.find(std::string_view(path.data() + begin, end - begin));
        if (dir == parent->subdirs.end()) throw exc::CRuntimeExc("Directory not found [%1].", path);
        if (changesIfListened(changes)) {
            const std::string own = canonical(path);
            changes.push_back(own);
            collectItems(dir->second, own, changes);
        }
        if (signalsConnected) disconnectSignals(dir->second, canonical(path), *this);
        auto removed = parent->subdirs.extract(dir);
        registrationsChanged();
        dismantle(removed.mapped().subdirs);
    } catch (std::exception& e) {
        exc::RegenExc(REMOVE_DIR_FAILED, path, e);
    }
    notify(changes);
}

void CFuseFs::addDirectory(const std::string& path) {
    changes_t changes;
    try {
        if (path.empty()) throw exc::CRuntimeExc("Empty directory path.");
        lock_t lock(mutex);
        SDirectory* dir = nullptr;
        if (!findDir(path, &dir, false)) {
            findDir(path, &dir, true);
            if (changesIfListened(changes)) changes.push_back(canonical(path));
        }
    } catch (std::exception& e) {
        exc::RegenExc(ADD_DIR_FAILED, path, e);
    }
    notify(changes);
}

void CFuseFs::setDirectoryHandler(const std::string& path,
                                  std::shared_ptr<IFuseFsDirectoryHandler> handler) {
    changes_t changes;
    // The handler taken away dies here, outside the lock.
    std::shared_ptr<IFuseFsDirectoryHandler> old;
    try {
        if (path.empty()) throw exc::CRuntimeExc("Empty directory path.");
        lock_t lock(mutex);
        SDirectory* dir = nullptr;
        if (!findDir(path, &dir, false)) {
            if (!handler) return;
            findDir(path, &dir, true);
            if (changesIfListened(changes)) changes.push_back(canonical(path));
        }
        old = std::exchange(dir->handler, std::move(handler));
    } catch (std::exception& e) {
        exc::RegenExc(SET_HANDLER_FAILED, path, e);
    }
    notify(changes);
}

void CFuseFs::makeEntry(const std::string& folder, const std::string& name, EFuseEntryKind kind,
                        std::uint32_t mode) {
    const std::string path = entryPath(folder, name);
    const bool directory = kind == EFuseEntryKind::Directory;
    locks::CLockGuard serial(entriesMutex);
    const auto handler =
        framed(mutex, EPolicy::LogEio, MAKE_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
            auto found = handlerOf(folder);
            const SEntryState state = entryAt(path);
            if (state.folder || state.item) throw CFuseExc(EEXIST);
            return found;
        });
    callHandler(MAKE_FAILED, path, [&] {
        if (directory) {
            handler->makeDirectory(path, mode);
        } else {
            handler->createFile(path, mode);
        }
    });
    const SEntryState state = lockedEntryAt(path, MAKE_FAILED);
    if (directory && !state.folder) handlerLied(MAKE_FAILED, path, "no directory stands there");
    if (!directory && !state.item) handlerLied(MAKE_FAILED, path, "no item stands there");
}

void CFuseFs::removeEntry(const std::string& folder, const std::string& name, EFuseEntryKind kind) {
    const std::string path = entryPath(folder, name);
    const bool directory = kind == EFuseEntryKind::Directory;
    locks::CLockGuard serial(entriesMutex);
    const auto handler =
        framed(mutex, EPolicy::LogEio, UNLINK_FAILED, path, [&]() FUSELIB_TREE_REQUIRES(mutex) {
            auto found = handlerOf(folder);
            const SEntryState state = entryAt(path);
            if (directory && !state.folder) throw CFuseExc(state.item ? ENOTDIR : ENOENT);
            if (!directory && !state.item) throw CFuseExc(state.folder ? EISDIR : ENOENT);
            return found;
        });
    callHandler(UNLINK_FAILED, path, [&] {
        if (directory) {
            handler->removeDirectory(path);
        } else {
            handler->removeFile(path);
        }
    });
    const SEntryState state = lockedEntryAt(path, UNLINK_FAILED);
    if (directory && state.folder) handlerLied(UNLINK_FAILED, path, "the directory still stands");
    if (!directory && state.item) handlerLied(UNLINK_FAILED, path, "the item still stands");
}

void CFuseFs::renameEntry(const std::string& fromFolder, const std::string& fromName,
                          const std::string& toFolder, const std::string& toName,
                          unsigned int flags) {
    const std::string from = entryPath(fromFolder, fromName);
    const std::string to = entryPath(toFolder, toName);
    const bool swap = (flags & RENAME_SWAP) != 0;
    if ((flags & ~(RENAME_NO_REPLACE | RENAME_SWAP)) != 0 ||
        (swap && (flags & RENAME_NO_REPLACE) != 0))
        throw CFuseExc(EINVAL);
    locks::CLockGuard serial(entriesMutex);
    bool directory = false;
    const auto handler =
        framed(mutex, EPolicy::LogEio, RENAME_FAILED, from, [&]() FUSELIB_TREE_REQUIRES(mutex) {
            auto found = handlerOf(fromFolder);
            if (handlerOf(toFolder) != found) throw CFuseExc(EXDEV);
            const SEntryState source = entryAt(from);
            if (!source.folder && !source.item) throw CFuseExc(ENOENT);
            // A name that is both answers for the folder, as its lookup does.
            directory = source.folder;
            if (directory && to.compare(0, from.size() + 1, from + "/") == 0)
                throw CFuseExc(EINVAL);
            const SEntryState target = entryAt(to);
            const bool taken = target.folder || target.item;
            if (swap && !taken) throw CFuseExc(ENOENT);
            if ((flags & RENAME_NO_REPLACE) != 0 && taken) throw CFuseExc(EEXIST);
            if (!swap && taken) {
                if (directory && !target.folder) throw CFuseExc(ENOTDIR);
                if (!directory && target.folder) throw CFuseExc(EISDIR);
                if (directory && !target.emptyFolder && from != to) throw CFuseExc(ENOTEMPTY);
            }
            return from == to ? std::shared_ptr<IFuseFsDirectoryHandler>() : found;
        });
    // A rename onto itself changes nothing, as on a disk.
    if (!handler) return;
    callHandler(RENAME_FAILED, from, [&] { handler->rename(from, to, flags); });
    const SEntryState source = lockedEntryAt(from, RENAME_FAILED);
    const SEntryState target = lockedEntryAt(to, RENAME_FAILED);
    if (swap) {
        if ((!source.folder && !source.item) || (!target.folder && !target.item))
            handlerLied(RENAME_FAILED, from, "the exchanged entries do not both stand");
        return;
    }
    if (directory ? !target.folder || source.folder : !target.item || source.item)
        handlerLied(RENAME_FAILED, from, "the entry did not move");
}

}  // namespace fuselib
