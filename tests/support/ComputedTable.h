// A table the program changes while a computed folder shows it: one folder
// per element, named by its number, with cookie number + 3, each holding
// "state" (the element's text, generated at each read) and "link" (a link
// to "state"). The folders' functions share the table's state, so it may go
// before the tree that serves them.
#pragma once

#include "baselib/Mutex.h"
#include "fuselib/Directory.h"
#include "fuselib/Items.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fuselib::test {

class CComputedTable {
public:
    void set(std::uint64_t id, const std::string& text) {
        locks::CLockGuard lock(state->mutex);
        state->rows[id] = text;
    }
    void erase(std::uint64_t id) {
        locks::CLockGuard lock(state->mutex);
        state->rows.erase(id);
    }

    std::shared_ptr<CComputedDirectory> folder(bool announces = false) const {
        const std::shared_ptr<SState> shared = state;
        return makeComputedDirectory(
            [shared, announces](const std::string& name) -> std::shared_ptr<IFuseFsItem> {
                const std::uint64_t id = idOf(name);
                {
                    locks::CLockGuard lock(shared->mutex);
                    if (id == NONE || shared->rows.count(id) == 0) return nullptr;
                }
                return element(shared, id, announces);
            },
            [shared](std::uint64_t after, std::size_t count, std::vector<SDirectoryEntry>& page) {
                locks::CLockGuard lock(shared->mutex);
                auto row = after < 3 ? shared->rows.begin() : shared->rows.upper_bound(after - 3);
                for (; row != shared->rows.end() && page.size() < count; ++row)
                    page.push_back({std::to_string(row->first), 1, row->first + 3});
            },
            0555, announces);
    }

private:
    struct SState {
        locks::CMutex mutex;
        std::map<std::uint64_t, std::string> rows FUSELIB_GUARDED_BY(mutex);
    };
    static constexpr std::uint64_t NONE = ~std::uint64_t{0};

    // Only the digits the table itself writes: "05" names nothing.
    static std::uint64_t idOf(const std::string& name) {
        if (name.empty() || name.size() > 18 || (name[0] == '0' && name.size() > 1)) return NONE;
        std::uint64_t id = 0;
        for (const char c : name) {
            if (c < '0' || c > '9') return NONE;
            id = id * 10 + static_cast<std::uint64_t>(c - '0');
        }
        return id;
    }

    static std::shared_ptr<IFuseFsItem> element(const std::shared_ptr<SState>& shared,
                                                std::uint64_t id, bool announces) {
        return makeComputedDirectory(
            [shared, id](const std::string& name) -> std::shared_ptr<IFuseFsItem> {
                if (name == "link") return makeSymlink("state");
                if (name != "state") return nullptr;
                return makeGeneratedFile([shared, id] {
                    locks::CLockGuard lock(shared->mutex);
                    const auto row = shared->rows.find(id);
                    return row == shared->rows.end() ? std::string() : row->second;
                });
            },
            [](std::uint64_t after, std::size_t count, std::vector<SDirectoryEntry>& page) {
                const SDirectoryEntry all[] = {{"state", 4, 3}, {"link", 10, 4}};
                for (const SDirectoryEntry& entry : all) {
                    if (entry.cookie > after && page.size() < count) page.push_back(entry);
                }
            },
            0555, announces);
    }

    std::shared_ptr<SState> state = std::make_shared<SState>();
};

}  // namespace fuselib::test
