// Tells the kernel what to drop after a change, on a thread of its own.
//
// An invalidation is a write to the FUSE device that the kernel finishes
// only once it holds the locks it needs: the directory's for an entry, the
// pages' for content. A client can hold those for as long as it likes (a
// getdents into a buffer on another, stuck mount), and a request of this
// very mount may hold them until it is answered. So nobody waits on the
// kernel here but this thread: a change waits for its notices only up to a
// short bound, and not at all while the thread is stuck on an earlier one
// (logged once per episode); stop() leaves a stuck thread behind, which
// ends on its own once the kernel lets it go. The thread writes through a
// descriptor of its own, so that it never touches the session again after
// stop().
#pragma once

#include "fusemount/MountCounters.h"
#include "fusemount/export.h"

#include <fuse_lowlevel.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fuselib::mount {

struct SNotice {
    // Entry: forget name in directory ino. Inode: drop the attributes and
    // pages of ino, then call the woken callback for it.
    enum class EKind { Entry, Inode } kind = EKind::Inode;
    fuse_ino_t ino = 0;
    std::string name;
};

class FUSEMOUNT_EXPORT CNotifier {
public:
    // How long a change waits for the kernel before it returns regardless.
    static constexpr std::chrono::milliseconds BOUND{20};

    // device: the session's descriptor, duplicated here. woken runs on the
    // notifier's thread after each inode notice, never after stop().
    // counters, when given, count the notices written and the waits for
    // them that gave up.
    CNotifier(int device, std::string mountPoint, std::function<void(fuse_ino_t)> woken,
              std::shared_ptr<CMountCounters> counters = nullptr);
    ~CNotifier();
    CNotifier(const CNotifier&) = delete;
    CNotifier& operator=(const CNotifier&) = delete;

    // Queues notices; returns the ticket to wait for.
    std::uint64_t post(std::vector<SNotice> notices);
    // A place in the queue for notices that may go out only later (after
    // the reply to the request that made them): waiters count it as
    // pending, the thread waits for it. Every held ticket must be released.
    std::uint64_t hold();
    void release(std::uint64_t ticket, std::vector<SNotice> notices) noexcept;
    // Waits until the notices of ticket are done, up to bound; not at all
    // while the thread is stuck on an earlier notice.
    void waitFor(std::uint64_t ticket, std::chrono::milliseconds bound = BOUND) noexcept;
    // Waits for every notice posted so far, as waitFor; one atomic load when
    // none is pending.
    void catchUp() noexcept;
    // Ends the thread; returns at once when it is stuck in the kernel.
    void stop() noexcept;

private:
    struct SState;
    static void serve(const std::shared_ptr<SState>& state) noexcept;

    std::shared_ptr<SState> state;
    std::thread thread;
};

}  // namespace fuselib::mount
