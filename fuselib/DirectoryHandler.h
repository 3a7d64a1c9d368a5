// What a folder does when a client makes or removes an entry in it, as
// configfs does: an operator's `mkdir jobs/new` asks the program for a job,
// `rmdir jobs/new` drops it. A folder takes such requests only while the
// program set a handler on it (CFuseFs::setDirectoryHandler); elsewhere they
// stay EPERM.
#pragma once

#include "fuselib/export.h"

#include <cstdint>
#include <string>

namespace fuselib {

// Each call gets the full path of the entry in the tree ("/jobs/new"); it
// changes the tree itself (addItem, addDirectory, removeItem,
// removeDirectory), since it is called outside the tree's lock, and refuses
// by throwing CFuseExc(errno). What it made before refusing stays: the tree
// cannot tell it from the program's own registrations. The tree has already
// checked what a disk would (EEXIST, ENOENT, ENOTDIR, EISDIR) and checks
// afterwards that the call did what it said (EIO, logged, otherwise).
// Calls of one tree come one at a time. The defaults refuse with EPERM.
class FUSELIB_EXPORT IFuseFsDirectoryHandler {
public:
    virtual ~IFuseFsDirectoryHandler();

    // mode: the permission bits the client asked for, as mkdir(2) and
    // open(2) take them (0755, its umask applied; CFileRecord takes them as
    // they are); a folder must stand at path afterwards.
    virtual void makeDirectory(const std::string& path, std::uint32_t mode);
    // open(2) with O_CREAT of a name that is free; an item must stand at
    // path afterwards.
    virtual void createFile(const std::string& path, std::uint32_t mode);
    // unlink(2) of an item; none may stand at path afterwards.
    virtual void removeFile(const std::string& path);
    // rmdir(2) of a folder, also of one that holds entries: a job's folder
    // holds the files the program gave it, and whether the folder may go
    // with them is the handler's call (ENOTEMPTY refuses); no folder may
    // stand at path afterwards.
    virtual void removeDirectory(const std::string& path);
    // rename(2) within the folders of this handler; flags as renameat2(2)
    // takes them (RENAME_NOREPLACE, RENAME_EXCHANGE). Afterwards the entry
    // stands at to and no longer at from (both stand for an exchange).
    virtual void rename(const std::string& from, const std::string& to, unsigned int flags);
};

}  // namespace fuselib
