// What the kernel must drop, and when. Listens to a tree that offers
// IFuseFsHandles from before the mount to its end and, after each change,
// tells the kernel what to forget: before the change returns (within the
// notifier's bound), or, for a change made inside a request of the mount,
// right after that request is answered and before any later one is. So no
// access check uses an old record and no read shows old content. Nothing
// else in the mount knows the notifier's queue.
#pragma once

#include "baselib/Mutex.h"
#include "baselib/ThreadAnnotations.h"
#include "fuselib/FuseFsHandles.h"
#include "fusemount/Notifier.h"
#include "fusemount/ServeContext.h"

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

namespace fuselib::mount {

class CInvalidation : private IFuseFsListener {
public:
    // handles null: a tree without change notices, where only invalidate()
    // tells the kernel anything.
    CInvalidation(IFuseFsHandles* handles, SServeContext& context, std::string mountPoint);
    ~CInvalidation() override;
    CInvalidation(const CInvalidation&) = delete;
    CInvalidation& operator=(const CInvalidation&) = delete;

    // Before the mount, so that no change made while it comes up is missed.
    void listen();
    // removeListener waits for a call in flight, which never waits long: the
    // notifier bounds every wait.
    void unlisten() noexcept;
    // Notices go out through device from here until close().
    void open(int device);
    // No more notices; stops the notifier (at once when a client keeps it in
    // the kernel). Every later change is ignored.
    void close() noexcept;

    // The owner's word that what path names changed.
    void invalidate(const std::string& path);
    // As the mount stops: what the kernel may keep of any node opened with
    // its pages goes, within bound, so that no descriptor held across the
    // stop reads old bytes.
    void dropKeptPages(std::chrono::milliseconds bound) noexcept;

private:
    void treeChanged(const std::vector<std::string>& paths) noexcept override;
    void itemsChanged(const std::vector<std::string>& paths, bool insideItemCall) noexcept override;

    struct SNotices {
        std::vector<SNotice> list;
        std::unordered_set<fuse_ino_t> listings;  // directories already told
    };
    std::vector<SNotice> registrationNotices(const std::vector<std::string>& paths,
                                             bool checkAncestors);
    void addEntryNotices(const std::string& target, bool detach, SNotices& notices);
    void addOpenNodeNotices(const std::string& target, fuse_ino_t attached,
                            std::vector<SNotice>& notices);
    void deliver(std::vector<SNotice> notices, bool wait);
    void logNoticeFailure(std::exception& e) noexcept;

    IFuseFsHandles* const handles;
    SServeContext& context;
    const std::string path;
    locks::CMutex mutex;
    std::shared_ptr<CNotifier> notifier FUSELIB_GUARDED_BY(mutex);  // set while notices go out
};

}  // namespace fuselib::mount
