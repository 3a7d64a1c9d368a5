// What open files, open listings and text written but not yet settled may
// hold in all, per mount. One client could otherwise grow the server
// without end (a thousand descriptors on a generated file, each with a copy
// of its own); past the bound, opens, new listings and the reads that renew
// what an open holds fail with ENOMEM, with one log line per episode.
#pragma once

#include "fusemount/export.h"

#include <atomic>
#include <cstddef>
#include <string>

namespace fuselib::mount {

class FUSEMOUNT_EXPORT COpenMemory {
public:
    void setBound(std::size_t bytes, std::string mountPoint);
    // Throws CFuseExc(ENOMEM) once the bound is reached; the first refusal
    // of an episode logs.
    void checkRoom();
    void add(std::size_t bytes) noexcept;
    void remove(std::size_t bytes) noexcept;
    // One holder had counted held and holds now bytes: counts the
    // difference and remembers now in held.
    void update(std::atomic<std::size_t>& held, std::size_t now) noexcept;
    std::size_t used() const noexcept { return inUse.load(std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> inUse{0};
    std::size_t bound = 0;  // 0: unbounded
    std::string path;
    std::atomic<bool> refusing{false};
};

}  // namespace fuselib::mount
