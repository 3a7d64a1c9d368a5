// The libfuse callbacks: each turns one request into calls of the IFuseFs and
// every outcome, exceptions included, into a result libfuse can send.
#pragma once

#include "fuselib/FuseFs.h"
#include "fusemount/FuseStat.h"

#include <fuse.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace fuselib::mount {

// What the callbacks need; libfuse hands it back as the private data.
struct SServeContext {
    IFuseFs* fs = nullptr;
    SStatDefaults defaults;
    double attrTimeout = 1.0;
    double entryTimeout = 1.0;
    // The max_read of the mount options, repeated at INIT; 0 for libfuse's.
    unsigned maxRead = 0;
    // An item's pages stay across opens (keepCache or -o kernel_cache).
    bool keepCache = false;
    // -o auto_cache: libfuse keeps the pages while size and mtime stay.
    bool autoCache = false;
    // Sized items from this size up are read with direct I/O.
    std::optional<std::uint64_t> directIoFromSize;
    // Called once the kernel's first request (INIT) is being answered.
    std::function<void()> initialized;
};

const fuse_operations& operations();

// True on a serving thread while it runs a request.
bool insideRequest() noexcept;

}  // namespace fuselib::mount
