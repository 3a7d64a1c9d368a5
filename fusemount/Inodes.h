// The kernel names files by node ids, the tree by paths: the table between
// them. A node lives from the first lookup that hands it to the kernel until
// the kernel forgets it. A change of the registration at a path detaches its
// node: the kernel may still use it (descriptors, or until the invalidation
// arrives), and later lookups of the path get a new node, so that another
// object never shares the old one's pages or attributes. A node of an item
// keeps the object its lookup found: requests on the node reach that object
// or fail, never another one registered at the path since. A computed
// folder's child, made on demand, lives in its node while the kernel holds
// it.
#pragma once

#include "baselib/Mutex.h"
#include "baselib/ThreadAnnotations.h"
#include "fuselib/FuseFsHandles.h"
#include "fusemount/export.h"

#include <fuse_lowlevel.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fuselib::mount {

class FUSEMOUNT_EXPORT CInodes {
public:
    CInodes();

    // The node of path, counted as one more lookup the kernel will forget;
    // announced, directory and item describe what the tree answered for it
    // (item is empty for a directory, and without handles; its mark stays
    // with the node); held is what keeps a computed child's object
    // (IFuseFsHandles::resolveEntry). A new node takes path over; path stays
    // as it was when the call fails.
    fuse_ino_t lookedUp(std::string&& path, bool directory, bool announced, SItemRef item = {},
                        std::shared_ptr<IFuseFsItem> held = nullptr);
    // Drops count lookups; a node without lookups goes (the root stays):
    // then true.
    bool forget(fuse_ino_t ino, std::uint64_t count) noexcept;
    // False when the table has no node ino.
    bool pathOf(fuse_ino_t ino, std::string& path) const;
    // pathOf, with the object of ino's lookup (empty for a directory, and
    // without handles) and whether it is a directory.
    bool nodeOf(fuse_ino_t ino, std::string& path, SItemRef& item, bool& directory) const;
    // Keeps the tree's newer mark on item for ino's next requests, while
    // item's object is still the node's.
    void verified(fuse_ino_t ino, const SItemRef& item) noexcept;
    // The path of name in directory ino, built in one go, and the mark the
    // tree left on the directory's node; false as pathOf.
    bool childPathOf(fuse_ino_t ino, const char* name, std::string& path,
                     SItemRef* folder = nullptr) const;
    // Whether every change of ino's object is announced (as last looked up).
    bool announced(fuse_ino_t ino) const;
    // Whether ino is still the node of its path; false once detached or gone.
    bool attached(fuse_ino_t ino) const;
    // The attached node of path, 0 when the kernel holds none.
    fuse_ino_t find(const std::string& path) const;
    // Whether the attached node of path is a directory; false without one.
    bool isDirectory(const std::string& path) const;
    // The registration at path changed; returns its node, 0 when none.
    fuse_ino_t detach(const std::string& path) noexcept;
    // When path is an attached directory: detaches every node below it and
    // gives them (a removed or replaced folder: later lookups get new nodes,
    // so what the kernel keeps under the old ones is never found again).
    std::vector<fuse_ino_t> detachBelow(const std::string& path);
    // The nodes detached from path that the kernel still holds: descriptors
    // opened through them stay there, and the path's later changes must
    // name them too.
    std::vector<fuse_ino_t> detachedFrom(const std::string& path) const;
    // The kernel may keep pages of ino beyond this open (it was opened
    // without direct I/O); keptNodes lists those it still holds.
    void markKept(fuse_ino_t ino) noexcept;
    std::vector<fuse_ino_t> keptNodes() const;

private:
    // A path with its hash, taken once per request: the shard, the find and
    // the insert all need it.
    struct SPathKey {
        std::string_view path;
        std::size_t hash;
        bool operator==(const SPathKey& other) const noexcept {
            return hash == other.hash && path == other.path;
        }
    };
    struct SPathHash {
        std::size_t operator()(const SPathKey& key) const noexcept { return key.hash; }
    };
    struct SNode {
        fuse_ino_t ino = 0;
        std::string path;
        std::size_t pathHash = 0;
        // The next attached node in its bucket of the shard's path index.
        SNode* nextByPath = nullptr;
        std::uint64_t lookups = 0;
        SItemRef item;
        bool attached = true;
        bool directory = false;
        bool announced = false;
        bool kept = false;
        std::shared_ptr<IFuseFsItem> held;
    };
    // The attached nodes by path, chained through the nodes themselves: a
    // node indexed costs its link and a bucket, where a map entry of its own
    // cost an allocation and five words.
    class CPathIndex {
    public:
        SNode* find(const SPathKey& key) const noexcept;
        // node's path and hash are set, and no attached node has its path.
        void insert(SNode& node);
        // node is indexed: exactly the attached nodes are.
        void erase(SNode& node) noexcept;
        template <typename Visit>
        void forEach(Visit&& visit) const {
            for (SNode* head : buckets) {
                for (SNode* node = head; node != nullptr; node = node->nextByPath) visit(*node);
            }
        }

    private:
        std::vector<SNode*> buckets;
        std::size_t count = 0;
    };
    // The table in shards, each with one lock for its nodes and for the
    // paths that lead to them: every node lives in the shard of its path
    // (its id says which), so a lookup takes one lock, and no lock is shared
    // by all the workers.
    struct alignas(64) SShard {
        locks::CMutex mutex;
        std::unordered_map<fuse_ino_t, SNode> nodes FUSELIB_GUARDED_BY(mutex);
        CPathIndex byPath FUSELIB_GUARDED_BY(mutex);
        // Views of the paths the detached nodes hold, until they go.
        std::unordered_multimap<SPathKey, fuse_ino_t, SPathHash> detached
            FUSELIB_GUARDED_BY(mutex);
        // Ids of this shard are index * SHARDS + the shard's number.
        std::uint64_t nextIndex FUSELIB_GUARDED_BY(mutex) = 1;
    };
    static constexpr std::size_t SHARDS = 16;
    static SPathKey keyOf(std::string_view path) noexcept;
    SShard& shardOf(fuse_ino_t ino) const noexcept;
    SShard& shardOf(const SPathKey& key) const noexcept;
    static void detachNode(SShard& shard, SNode& node) noexcept FUSELIB_REQUIRES(shard.mutex);

    mutable std::array<SShard, SHARDS> shards;
};

}  // namespace fuselib::mount
