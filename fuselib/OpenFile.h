// What an item may offer a mount beyond IFuseFsItem: a state of its own for
// each open file description, a size and times its users may set, a target
// that makes it a symbolic link, and a promise that every change of it is
// announced. The mount finds each with dynamic_cast on the registered
// object; an item that offers none is served as before, by path and fresh on
// every request.
//
// An in-process caller of the path-based IFuseFs never sees an open file:
// openFile/readFromFile/writeInFile reach the item's own read and write, as
// they always did.
#pragma once

#include "baselib/datetime.h"
#include "fuselib/FuseFs.h"
#include "fuselib/export.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace fuselib {

// One open file description of an item (what open(2) made; dup and fork
// share it). Every call comes through the tree, under its lock, while the
// item that made it is still registered where it was opened (ENODEV
// otherwise); the destructor may run at any time after, outside the lock,
// when the item may be gone already, so it must not touch the item.
class FUSELIB_EXPORT IFuseFsOpenFile {
public:
    virtual ~IFuseFsOpenFile();

    // As IFuseFsItem::read and write, for this open only.
    virtual unsigned long read(char* buf, unsigned long size, unsigned long offset) = 0;
    virtual unsigned long write(const char* buf, unsigned long size, unsigned long offset) = 0;
    // At every close(2) of a descriptor of this open: the last word on what
    // was written through it. A CFuseExc thrown here is what close returns.
    // The default accepts.
    virtual void flush();
    // The bytes this open holds beyond its item, so that a mount can bound
    // what its opens keep: a copy shared by n holders counts its size / n,
    // text written and not yet settled counts whole. Called after the
    // calls of this open, never beside one, but outside the tree's lock.
    // The default holds nothing.
    virtual std::size_t heldBytes() const noexcept { return 0; }
    // ftruncate(2) through this open: true when the open took the new size
    // itself, false (the default) to hand it to its item as a truncate(2).
    // A CFuseExc thrown here is what ftruncate returns.
    virtual bool truncate(std::uint64_t size);
};

// An item that makes an open file for every open. flags are those of
// open(2), O_TRUNC included (the mount passes it with the open, never as a
// truncate). Called under the tree's lock. A null result serves that open
// through the item itself.
class FUSELIB_EXPORT IFuseFsOpenable {
public:
    virtual ~IFuseFsOpenable();
    virtual std::unique_ptr<IFuseFsOpenFile> open(int flags) = 0;
};

// What a mount's user asks to change of an item: truncate(2) and ftruncate(2)
// set the size, utimensat(2) (touch) the times, which the mount has made
// real times ("now" included). Unset fields stay as they are.
struct SFuseAttributeChange {
    SOptional<std::uint64_t> size;
    // Null: unchanged.
    datetime::CDateTime accessed{true};
    datetime::CDateTime modified{true};
};

// An item whose size and times a mount's users may set. Called under the
// tree's lock, after the mount checked the caller's access against the
// item's record. A change is whole or not at all: a CFuseExc thrown here
// (EFBIG, EINVAL, ...) leaves the item as it was and is what the call
// returns. A change that takes is announced as the item's writes are. An
// item without it takes no size (EPERM) and takes times as a no-op.
class FUSELIB_EXPORT IFuseFsSettable {
public:
    virtual ~IFuseFsSettable();
    virtual void setAttributes(const SFuseAttributeChange& change) = 0;
};

// A symbolic link: readlink(2) through a mount answers linkTarget(), called
// under the tree's lock, and the kernel follows the link itself, so the
// item's read and write are never reached through a mount. Its record says
// TYPE_LINK and has the target's length as size (fuselib/FileRecord.h);
// makeSymlink (fuselib/Items.h) makes one. An in-process readLink by path
// knows no links.
class FUSELIB_EXPORT IFuseFsLink {
public:
    virtual ~IFuseFsLink();
    virtual std::string linkTarget() const = 0;
};

}  // namespace fuselib
