// Runs one IFuseFs operation and describes how it ended, so that tables of
// cases can say what must leave each operation.
#pragma once

#include "baselib/exc.h"
#include "fuselib/FuseExc.h"
#include "fuselib/FuseFs.h"

#include <string>

namespace fuselib::test {

enum class EOp { Open, Release, Read, Write, Ioctl, ReadDirectory, GetAttributes };

// The names label trace output only. The switch has no default, so compilers that check enum
// switches can report an enumerator added without a name.
inline const char* name(EOp op) {
    switch (op) {
        case EOp::Open: return "openFile";
        case EOp::Release: return "releaseFile";
        case EOp::Read: return "readFromFile";
        case EOp::Write: return "writeInFile";
        case EOp::Ioctl: return "ioctlFile";
        case EOp::ReadDirectory: return "readDirectory";
        case EOp::GetAttributes: return "getAttributes";
    }
    return "?";
}

// Each operation gets the smallest plausible request, and results are discarded because only the
// way the call ends matters here. The count 4 is the length of "data", and buf serves both as read
// target and as ioctl data.
inline void invoke(IFuseFs& fs, EOp op, const std::string& path) {
    char buf[16] = {};
    switch (op) {
        case EOp::Open: fs.openFile(path, 0); return;
        case EOp::Release: fs.releaseFile(path); return;
        case EOp::Read: fs.readFromFile(path, buf, sizeof buf, 0); return;
        case EOp::Write: fs.writeInFile(path, "data", 4, 0); return;
        case EOp::Ioctl: fs.ioctlFile(path, 7, nullptr, 0, buf); return;
        case EOp::ReadDirectory: fs.readDirectory(path); return;
        case EOp::GetAttributes: fs.getAttributes(path); return;
    }
}

// "ok", "code N", "regen MESSAGE", "int N" or "other MESSAGE".
inline std::string outcome(IFuseFs& fs, EOp op, const std::string& path) {
    // Handlers are tried in order, so std::exception has to come after the two specific types, or
    // it would take any that derive from it. A missing path, for example, ends as "code 2".
    try {
        invoke(fs, op, path);
        return "ok";
    } catch (CFuseExc& e) {
        return "code " + std::to_string(e.GetErrorCode());
    } catch (exc::CRegenExc& e) {
        return std::string("regen ") + e.what();
    } catch (std::exception& e) {
        return std::string("other ") + e.what();
    } catch (int i) {
        // Covers items told to throw a plain int, which no std::exception handler would see.
        return "int " + std::to_string(i);
    }
}

}  // namespace fuselib::test
