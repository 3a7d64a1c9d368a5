// A base for trees that wrap another one, to watch or change some of its
// operations, and keep what the mount finds only in a tree that offers
// IFuseFsHandles: descriptors that stay on the object they opened, and word
// of every change.
//
//   // Counts the opens of a tree.
//   class COpenCounter : public fuselib::CFuseFsForwarder {
//   public:
//       using CFuseFsForwarder::CFuseFsForwarder;
//       void openResolved(const fuselib::item_handle_t& item, const std::string& path, int flags,
//                         std::unique_ptr<fuselib::IFuseFsOpenFile>& file) override {
//           ++opens;
//           CFuseFsForwarder::openResolved(item, path, flags, file);
//       }
//       std::atomic<long> opens{0};
//   };
//   fuselib::CFuseFs tree;
//   COpenCounter counted(tree);
//   fuselib::CFuseMount mount(counted, "/mnt/app");
//
// Every method of both interfaces passes the call on unchanged, paths and
// listeners included (the inner tree tells the mount's listener of its
// changes itself), so a decorator that shows the inner tree under other
// paths must translate them in every method and in the listener's calls.
// A mount serving a forwarder uses the handle methods for lookups
// (resolveEntry: the mount's resolveChild and the four-argument form both
// end in the three-argument one, so overriding that one sees every lookup),
// stats, opens (getItemAttributes to check access, then
// openResolved), the reads, writes and ioctls of open files, readlink
// (readItemLink), the types in listings (listLinks), the pages of computed
// folders (listEntries), the entries clients make and remove (makeEntry,
// removeEntry, renameEntry), and the path methods
// for listings, extended attributes and the ioctls of directories; a decorator that watches a kind
// of request overrides what serves it (CFuseMount's statistics count every request without a
// decorator). The mount calls the record methods (getRefAttributes, openRef, readFromRef,
// readFromOpenRef), whose defaults reach those above: through a forwarder, every such request
// walks the inner tree's path.
//
// The inner tree must offer both interfaces: a CFuseFs, another forwarder,
// or the program's own tree that implements both. A tree with IFuseFs alone
// has no handles to keep; its wrapper derives from IFuseFs alone too, since
// a wrapper that offered IFuseFsHandles without them would be taken by the
// mount for one that keeps descriptors.
#pragma once

#include "fuselib/FuseFs.h"
#include "fuselib/FuseFsHandles.h"
#include "fuselib/export.h"

#include <memory>
#include <string>
#include <vector>

namespace fuselib {

class FUSELIB_EXPORT CFuseFsForwarder : public IFuseFs, public IFuseFsHandles {
public:
    // inner must outlive the forwarder.
    explicit CFuseFsForwarder(CFuseFs& inner);
    // fs and handles: the two faces of one tree.
    CFuseFsForwarder(IFuseFs& fs, IFuseFsHandles& handles);
    ~CFuseFsForwarder() override;
    CFuseFsForwarder(const CFuseFsForwarder&) = delete;
    CFuseFsForwarder& operator=(const CFuseFsForwarder&) = delete;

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
    void makeEntry(const std::string& folder, const std::string& name, EFuseEntryKind kind,
                   std::uint32_t mode) override;
    void removeEntry(const std::string& folder, const std::string& name,
                     EFuseEntryKind kind) override;
    void renameEntry(const std::string& fromFolder, const std::string& fromName,
                     const std::string& toFolder, const std::string& toName,
                     unsigned int flags) override;
    void addListener(IFuseFsListener& listener) override;
    void removeListener(IFuseFsListener& listener) override;

protected:
    IFuseFs& innerFs() const { return fs; }
    IFuseFsHandles& innerHandles() const { return handles; }

private:
    IFuseFs& fs;
    IFuseFsHandles& handles;
};

}  // namespace fuselib
