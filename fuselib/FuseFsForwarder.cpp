/*
 * Passes filesystem calls on to a wrapped tree, the path-based ones through one reference and
 * those on handles, entries and listeners through a second. Results and exceptions of the inner
 * tree reach the caller as they are, and the forwarder keeps no record of open files. The
 * exception to plain passing is the lookup: its four-argument form parks the caller's keep pointer
 * in a thread-local and calls the virtual three-argument form, which picks the pointer up and
 * calls the inner tree's four-argument form. That hand-over works as long as both steps run on one
 * thread.
 */
#include "fuselib/FuseFsForwarder.h"

#include "fuselib/FuseExc.h"
#include "fuselib/FuseFs.h"

#include <cerrno>

namespace fuselib {

// Binds the same object twice, once through each of its two interfaces.
CFuseFsForwarder::CFuseFsForwarder(CFuseFs& inner) : CFuseFsForwarder(inner, inner) {}

// Stores references and takes no ownership. Both arguments must reach the same tree, or a path
// call and a handle call for one path could answer about different objects.
CFuseFsForwarder::CFuseFsForwarder(IFuseFs& innerFs, IFuseFsHandles& innerHandles)
    : fs(innerFs), handles(innerHandles) {}

// Leaves the inner tree untouched: listeners added through the forwarder stay registered there
// until they are removed.
CFuseFsForwarder::~CFuseFsForwarder() = default;

void CFuseFsForwarder::openFile(const std::string& path, int flags) {
    fs.openFile(path, flags);
}

int CFuseFsForwarder::readFromFile(const std::string& path, char* buf, unsigned long size,
                                   unsigned long offset) {
    return fs.readFromFile(path, buf, size, offset);
}

int CFuseFsForwarder::writeInFile(const std::string& path, const char* buf, unsigned long size,
                                  unsigned long offset) {
    return fs.writeInFile(path, buf, size, offset);
}

int CFuseFsForwarder::ioctlFile(const std::string& path, int cmd, void* arg, unsigned int flags,
                                void* data) {
    return fs.ioctlFile(path, cmd, arg, flags, data);
}

std::vector<std::string> CFuseFsForwarder::readDirectory(const std::string& path) {
    return fs.readDirectory(path);
}

SFuseAttributes CFuseFsForwarder::getAttributes(const std::string& path) {
    return fs.getAttributes(path);
}

void CFuseFsForwarder::releaseFile(const std::string& path) {
    fs.releaseFile(path);
}

// Declared noreturn, so the link target or error leaves as an exception from the inner call, and
// control must not run off the end.
void CFuseFsForwarder::readLink(const std::string& path, char* buf, unsigned long size) {
    fs.readLink(path, buf, size);
    // Never reached; g++ does not take a virtual call's [[noreturn]] as given.
    throw CFuseExc(ENOENT);
}

int CFuseFsForwarder::getXAttr(const std::string& path, const char* name, char* value,
                               unsigned long size) {
    return fs.getXAttr(path, name, value, size);
}

int CFuseFsForwarder::listXAttr(const std::string& path, char* list, unsigned long size) {
    return fs.listXAttr(path, list, size);
}

item_handle_t CFuseFsForwarder::openItem(const std::string& path, int flags) {
    return handles.openItem(path, flags);
}

// The inner tree checks item against path, so a decorator that rewrites paths must give here the
// same inner path it opened the item with.
int CFuseFsForwarder::readFromItem(const item_handle_t& item, const std::string& path, char* buf,
                                   unsigned long size, unsigned long offset) {
    return handles.readFromItem(item, path, buf, size, offset);
}

int CFuseFsForwarder::writeInItem(const item_handle_t& item, const std::string& path,
                                  const char* buf, unsigned long size, unsigned long offset) {
    return handles.writeInItem(item, path, buf, size, offset);
}

int CFuseFsForwarder::ioctlItem(const item_handle_t& item, const std::string& path, int cmd,
                                void* arg, unsigned int flags, void* data) {
    return handles.ioctlItem(item, path, cmd, arg, flags, data);
}

SFuseAttributes CFuseFsForwarder::getItemAttributes(const item_handle_t& item,
                                                    const std::string& path) {
    return handles.getItemAttributes(item, path);
}

SFuseAttributes CFuseFsForwarder::getEntryAttributes(const std::string& path, bool& announced) {
    return handles.getEntryAttributes(path, announced);
}

namespace {
// Where the lookup this thread runs through a forwarder wants the objects
// to keep; null outside one.
thread_local std::shared_ptr<IFuseFsItem>* lookupKeep = nullptr;

// Sets the thread's keep pointer for one scope and puts the previous value back, so nested lookups
// unwind like a stack.
class CLookupKeep {
public:
    // The initializer saves the old pointer before the body overwrites it.
    explicit CLookupKeep(std::shared_ptr<IFuseFsItem>* keep) : outer(lookupKeep) {
        lookupKeep = keep;
    }
    // Runs on exceptions too; a failed lookup would otherwise leave the thread pointing at a
    // caller's variable that may be gone.
    ~CLookupKeep() { lookupKeep = outer; }
    // A copy would restore the saved pointer a second time, possibly after its target ended.
    CLookupKeep(const CLookupKeep&) = delete;
    CLookupKeep& operator=(const CLookupKeep&) = delete;

private:
    std::shared_ptr<IFuseFsItem>* const outer;
};
}  // namespace

// The mount looks up with the four arguments; they go through the three,
// so that a decorator overriding only those sees every lookup, while the
// objects the inner tree made for it still reach the mount.
item_handle_t CFuseFsForwarder::resolveEntry(const std::string& path, SFuseAttributes& record,
                                             bool& announced) {
    // Read before the guard below clears the thread's pointer.
    std::shared_ptr<IFuseFsItem>* const keep = lookupKeep;
    if (keep == nullptr) return handles.resolveEntry(path, record, announced);
    // The inner tree's own lookups, a forwarder's too, take their own.
    const CLookupKeep inner(nullptr);
    // With forwarder A over B over a tree, A's four-argument form sets &k, this line in A runs
    // with null set and passes k to B, B sets &k again and does the same towards the tree.
    // Unwinding restores &k, null, &k, null.
    return handles.resolveEntry(path, record, announced, *keep);
}

item_handle_t CFuseFsForwarder::resolveEntry(const std::string& path, SFuseAttributes& record,
                                             bool& announced, std::shared_ptr<IFuseFsItem>& keep) {
    // An override that answers without calling the base then leaves keep empty instead of holding
    // an object from an earlier lookup.
    keep.reset();
    const CLookupKeep lookup(&keep);
    // Must stay an unqualified, virtual call: naming the class here would bypass a decorator's
    // override.
    return resolveEntry(path, record, announced);
}

// The interface's default answers false, which would make a computed folder look like a registered
// one.
bool CFuseFsForwarder::listEntries(const std::string& path, std::uint64_t after, std::size_t count,
                                   std::vector<SDirectoryEntry>& page) {
    return handles.listEntries(path, after, count, page);
}

void CFuseFsForwarder::openResolved(const item_handle_t& item, const std::string& path, int flags,
                                    std::unique_ptr<IFuseFsOpenFile>& file) {
    handles.openResolved(item, path, flags, file);
}

item_handle_t CFuseFsForwarder::openItem(const std::string& path, int flags,
                                         std::unique_ptr<IFuseFsOpenFile>& file) {
    return handles.openItem(path, flags, file);
}

// file is the object the inner open handed out; a decorator that wraps it when opening must unwrap
// it before calling this, as in the write, flush and attribute calls.
int CFuseFsForwarder::readFromOpenFile(const item_handle_t& item, const std::string& path,
                                       IFuseFsOpenFile& file, char* buf, unsigned long size,
                                       unsigned long offset) {
    return handles.readFromOpenFile(item, path, file, buf, size, offset);
}

int CFuseFsForwarder::writeInOpenFile(const item_handle_t& item, const std::string& path,
                                      IFuseFsOpenFile& file, const char* buf, unsigned long size,
                                      unsigned long offset) {
    return handles.writeInOpenFile(item, path, file, buf, size, offset);
}

void CFuseFsForwarder::flushOpenFile(const item_handle_t& item, const std::string& path,
                                     IFuseFsOpenFile& file) {
    handles.flushOpenFile(item, path, file);
}

SFuseAttributes CFuseFsForwarder::setItemAttributes(const item_handle_t& item,
                                                    const std::string& path,
                                                    const SFuseAttributeChange& change) {
    return handles.setItemAttributes(item, path, change);
}

SFuseAttributes CFuseFsForwarder::setOpenFileAttributes(const item_handle_t& item,
                                                        const std::string& path,
                                                        IFuseFsOpenFile& file,
                                                        const SFuseAttributeChange& change) {
    return handles.setOpenFileAttributes(item, path, file, change);
}

std::string CFuseFsForwarder::readItemLink(const item_handle_t& item, const std::string& path) {
    return handles.readItemLink(item, path);
}

// Without this override the default's empty list would hide which entries are links.
std::vector<std::string> CFuseFsForwarder::listLinks(const std::string& path) {
    return handles.listLinks(path);
}

// Overridden, like removal and rename below, because the defaults refuse with EPERM.
void CFuseFsForwarder::makeEntry(const std::string& folder, const std::string& name,
                                 EFuseEntryKind kind, std::uint32_t mode) {
    handles.makeEntry(folder, name, kind, mode);
}

void CFuseFsForwarder::removeEntry(const std::string& folder, const std::string& name,
                                   EFuseEntryKind kind) {
    handles.removeEntry(folder, name, kind);
}

// Both folders are paths of the inner tree, so a decorator that translates paths must translate
// the two of them.
void CFuseFsForwarder::renameEntry(const std::string& fromFolder, const std::string& fromName,
                                   const std::string& toFolder, const std::string& toName,
                                   unsigned int flags) {
    handles.renameEntry(fromFolder, fromName, toFolder, toName, flags);
}

void CFuseFsForwarder::addListener(IFuseFsListener& listener) {
    handles.addListener(listener);
}

// Needs the same listener object that was added; a decorator that registers a wrapper in its place
// must pass that wrapper here.
void CFuseFsForwarder::removeListener(IFuseFsListener& listener) {
    handles.removeListener(listener);
}

}  // namespace fuselib
