// Tells the kernel what to drop after a change: one module per mount that
// owns every notice between "posted" and "written".
//
// An invalidation is a write to the FUSE device that the kernel finishes
// only once it holds the locks it needs: the directory's for an entry, the
// pages' for content. A client may hold those for as long as it likes (a
// getdents into a buffer on another, stuck mount), and a busy folder keeps
// an entry notice waiting behind its lookups. So:
//
// - Pending notices are coalesced: at most one per node and one per
//   (directory, name), whatever the number of changes; memory is bounded
//   by the nodes named, not by the changes.
// - They are written by a few small writer processes, each with the
//   notices of one node at a time. A writer the kernel keeps longer than
//   BOUND counts as stuck on its node; the others go on with the notices
//   of other nodes, and another writer is started when all are busy (up to
//   MAX_WRITERS). Only the stuck node's notices wait, and its replies fall
//   back to the short timeouts meanwhile (stuck()).
// - No thread of the program ever sleeps in the kernel for a client: a
//   stuck writer is a process of its own, so stop() and the program's exit
//   never wait for it; it ends as soon as the kernel lets it go.
#pragma once

#include "fusemount/MountCounters.h"
#include "fusemount/export.h"

#include <fuse_lowlevel.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace fuselib::mount {

struct SNotice {
    // Entry: forget name in directory ino. Inode: drop the attributes and
    // pages of ino (a directory's: its listing), then call the woken
    // callback for it.
    enum class EKind { Entry, Inode } kind = EKind::Inode;
    fuse_ino_t ino = 0;
    std::string name;
};

class FUSEMOUNT_EXPORT CNotifier {
public:
    // How long a change waits for its notices before it returns regardless,
    // and how long a writer may stay in the kernel before it counts as
    // stuck.
    static constexpr std::chrono::milliseconds BOUND{20};
    static constexpr unsigned MAX_WRITERS = 8;

    // What one post asked for; waitFor takes it.
    struct STicket {
        std::uint64_t generation = 0;
        std::vector<SNotice> notices;
    };

    // device: the session's descriptor, duplicated for the writers. woken
    // runs on the notifier's own thread after each inode notice is written,
    // never after stop(). counters, when given, count the notices written
    // and the waits for them that gave up.
    CNotifier(int device, std::string mountPoint, std::function<void(fuse_ino_t)> woken,
              std::shared_ptr<CMountCounters> counters = nullptr);
    ~CNotifier();
    CNotifier(const CNotifier&) = delete;
    CNotifier& operator=(const CNotifier&) = delete;

    // Queues notices, merged with those already waiting for the same node
    // or name.
    STicket post(std::vector<SNotice> notices);
    // Until each notice of ticket was written after its post, or its node
    // is stuck, or bound has passed.
    void waitFor(const STicket& ticket, std::chrono::milliseconds bound = BOUND) noexcept;
    // waitFor for every notice posted so far; one atomic load when none is
    // waiting.
    void catchUp() noexcept;
    // Whether a notice about ino (its attributes and pages, or a name in it
    // when a directory) has been waiting longer than BOUND or was refused:
    // what the kernel keeps of ino may then be old, so replies about it
    // should take the short timeouts and keep no pages. One atomic load
    // while nothing is stuck.
    bool stuck(fuse_ino_t ino) const noexcept;
    // Ends the notices; never waits for a writer the kernel holds.
    void stop() noexcept;

private:
    struct SState;
    std::shared_ptr<SState> state;
};

}  // namespace fuselib::mount
