// The floor of the in-process benchmarks: the tree of maps CFuseFs keeps,
// walked with no lock, no copy of the path and no copy of the record. What
// CFuseFs costs beyond it is the price of its lock, its checks and its copies.
#pragma once

#include "fuselib/FuseFs.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace fuselib::bench {

// Each directory keeps its subdirectories and its items in separate maps, so one name can stand
// for both. Nothing here locks, so callers must keep changes apart from other calls.
class CBareMapTree {
public:
    struct SDir {
        // std::less<> lets find take a string_view without building a std::string for the key.
        std::map<std::string, SDir, std::less<>> subdirs;
        std::map<std::string, std::shared_ptr<IFuseFsItem>, std::less<>> items;
    };

    // Creates missing directories and replaces an item already stored at the path. The path needs
    // a slash: "/d3/d0/f7" splits at index 6 into the directories d3 and d0 and the item f7.
    void insert(std::string_view path, std::shared_ptr<IFuseFsItem> item) {
        const std::size_t slash = path.rfind('/');
        SDir* dir = &root;
        forEachComponent(path.substr(0, slash), [&](std::string_view name) {
            auto child = dir->subdirs.find(name);
            if (child == dir->subdirs.end()) child = dir->subdirs.emplace(name, SDir()).first;
            dir = &child->second;
            return true;
        });
        dir->items.insert_or_assign(std::string(path.substr(slash + 1)), std::move(item));
    }

    // Removes the item only; directories left empty by it stay in the tree.
    bool erase(std::string_view path) {
        const std::size_t slash = path.rfind('/');
        SDir* dir = findDir(path.substr(0, slash));
        if (dir == nullptr) return false;
        auto found = dir->items.find(path.substr(slash + 1));
        if (found == dir->items.end()) return false;
        dir->items.erase(found);
        return true;
    }

    // An empty path yields the root, which is how the parent of "/f7" is found.
    SDir* findDir(std::string_view path) {
        SDir* dir = &root;
        const bool found = forEachComponent(path, [&](std::string_view name) {
            auto child = dir->subdirs.find(name);
            if (child == dir->subdirs.end()) return false;
            dir = &child->second;
            return true;
        });
        return found ? dir : nullptr;
    }

    IFuseFsItem* findItem(std::string_view path) {
        const std::size_t slash = path.rfind('/');
        // Without this test slash + 1 would wrap to 0 and the whole path would pass as an item
        // name.
        if (slash == std::string_view::npos) return nullptr;
        SDir* dir = findDir(path.substr(0, slash));
        if (dir == nullptr) return nullptr;
        auto found = dir->items.find(path.substr(slash + 1));
        // The raw pointer adds no reference, so it is good only while something still owns the
        // item.
        return found == dir->items.end() ? nullptr : found->second.get();
    }

    void clear() {
        root.subdirs.clear();
        root.items.clear();
    }

private:
    template <typename Visit>
    static bool forEachComponent(std::string_view path, Visit visit) {
        // Empty pieces are skipped: "/d3//d0" visits d3 and d0. A path without components counts
        // as a success.
        std::size_t pos = 0;
        while (pos < path.size()) {
            std::size_t next = path.find('/', pos);
            if (next == std::string_view::npos) next = path.size();
            if (next > pos && !visit(path.substr(pos, next - pos))) return false;
            pos = next + 1;
        }
        return true;
    }

    SDir root;
};

}  // namespace fuselib::bench
