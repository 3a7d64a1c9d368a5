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

#include <memory>
#include <string>
#include <vector>

namespace fuselib {

class IFuseFsItem;
struct SFuseAttributes;

using item_handle_t = std::weak_ptr<IFuseFsItem>;

// Hears of changes of a tree: called in the thread that changed it, after the
// change and outside the tree's lock, before the changing call returns. The
// paths are those of the items added, replaced or removed, and of a removed
// directory; setItems names every item of the old tree and of the new one.
// A listener must not change the tree, and must not block on a request of a
// mount of that tree which is waiting for the tree's lock.
class FUSELIB_EXPORT IFuseFsListener {
public:
    virtual ~IFuseFsListener();
    virtual void treeChanged(const std::vector<std::string>& paths) noexcept = 0;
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

    // A listener stays registered until removed; removeListener waits for a
    // call of it in flight. The same listener twice is registered once.
    virtual void addListener(IFuseFsListener& listener) = 0;
    virtual void removeListener(IFuseFsListener& listener) = 0;
};

}  // namespace fuselib
