/*
 * Refuses each kind of entry request with EPERM, so a handler overrides only the requests it
 * supports; the tree passes a CFuseExc thrown here on unchanged, after its own checks of the entry
 * have passed.
 */
#include "fuselib/DirectoryHandler.h"

#include "fuselib/FuseExc.h"

#include <cerrno>

namespace fuselib {

IFuseFsDirectoryHandler::~IFuseFsDirectoryHandler() = default;

void IFuseFsDirectoryHandler::makeDirectory(const std::string&, std::uint32_t) {
    throw CFuseExc(EPERM);
}

void IFuseFsDirectoryHandler::createFile(const std::string&, std::uint32_t) {
    throw CFuseExc(EPERM);
}

void IFuseFsDirectoryHandler::removeFile(const std::string&) {
    throw CFuseExc(EPERM);
}

void IFuseFsDirectoryHandler::removeDirectory(const std::string&) {
    throw CFuseExc(EPERM);
}

void IFuseFsDirectoryHandler::rename(const std::string&, const std::string&, unsigned int) {
    throw CFuseExc(EPERM);
}

}  // namespace fuselib
