// Listings through the mount: a stream read in pieces while the folder
// changes, resumed in other opens, and what a rewound descriptor shows.
#include "MountFixture.h"

#include <dirent.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>

namespace fuselib::test {
namespace {

class CFd {
public:
    explicit CFd(int opened = -1) : fd(opened) {}
    CFd(const CFd&) = delete;
    CFd& operator=(const CFd&) = delete;
    ~CFd() { reset(); }
    void reset(int other = -1) {
        if (fd >= 0) close(fd);
        fd = other;
    }
    int get() const { return fd; }

private:
    int fd;
};

// One listing of path, read by getdents64 in 1 KiB pieces as programs with
// small buffers read it. With reopen every piece comes from a new open that
// seeks to the offset of the last entry got, as seekdir to a telldir does:
// then the pieces come from different versions of the folder. Errors show
// as a name.
std::vector<std::string> listInPieces(const std::string& path, bool reopen) {
    std::vector<std::string> names;
    CFd fd;
    off_t resume = 0;
    alignas(dirent64) char buf[1024];
    for (;;) {
        if (fd.get() < 0) {
            fd.reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (fd.get() < 0) return {"<open: " + std::string(std::strerror(errno)) + ">"};
            if (lseek(fd.get(), resume, SEEK_SET) != resume)
                return {"<lseek: " + std::string(std::strerror(errno)) + ">"};
        }
        const ssize_t n = getdents64(fd.get(), buf, sizeof buf);
        if (n < 0) return {"<getdents64: " + std::string(std::strerror(errno)) + ">"};
        if (n == 0) return names;
        for (ssize_t at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buf + at);
            names.emplace_back(entry->d_name);
            resume = entry->d_off;
            at += entry->d_reclen;
        }
        if (reopen) fd.reset();
    }
}

std::vector<std::string> listRewound(DIR* d) {
    rewinddir(d);
    std::vector<std::string> names;
    while (const dirent* entry = readdir(d)) names.emplace_back(entry->d_name);
    std::sort(names.begin(), names.end());
    return names;
}

class CListingsTest : public CMountTest {};

// The owner flips /p between a0..a199 and b0..b199, one registration at a
// time, while listers read it in pieces, half of them resuming each piece in
// a new open: no name twice, and each of the names present throughout is
// there, whichever versions the pieces came from.
TEST_F(CListingsTest, AStreamNeverRepeatsNorMissesANameWhileTheFolderChanges) {
    constexpr int NAMES = 200;
    constexpr int LISTERS = 6;
    constexpr int ROUNDS = 30;
    const std::vector<std::string> present{".", "..", "keep", "keep.too", "k3", "zz-last"};
    for (std::size_t i = 2; i < present.size(); ++i) add("/p/" + present[i]);
    for (int i = 0; i < NAMES; ++i) add("/p/a" + std::to_string(i));
    mountFs();
    // Readers hold the folder while the owner's notices wait for it.
    CLogCapture log;

    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> changes{0};
    std::thread owner([&] {
        for (bool toB = true; !stop; toB = !toB) {
            for (int i = 0; i < NAMES && !stop; ++i) {
                const std::string n = std::to_string(i);
                add(std::string("/p/") + (toB ? "b" : "a") + n);
                tree->removeItem(std::string("/p/") + (toB ? "a" : "b") + n);
                ++changes;
            }
        }
    });
    struct SJoin {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~SJoin() {
            stop = true;
            thread.join();
        }
    } join{stop, owner};

    // Per lister: how many listings held a name twice or lacked a name
    // present throughout, and the first such name.
    std::vector<std::map<std::string, int>> faults(LISTERS);
    std::vector<std::string> firstFault(LISTERS);
    std::vector<std::thread> listers;
    for (int l = 0; l < LISTERS; ++l) {
        listers.emplace_back([&, l] {
            const auto fault = [&](const std::string& kind, const std::string& name) {
                if (++faults[l][kind] == 1 && firstFault[l].empty()) firstFault[l] = name;
            };
            for (int round = 0; round < ROUNDS; ++round) {
                // Each round after a change, however fast either side runs.
                const std::uint64_t before = changes;
                if (!eventually([&] { return changes != before; })) fault("no change", "");
                std::map<std::string, int> counts;
                for (const std::string& name : listInPieces(at("/p"), l % 2 == 1)) ++counts[name];
                for (const auto& [name, count] : counts) {
                    if (count > 1) {
                        fault("a name twice", name);
                        break;
                    }
                }
                for (const std::string& name : present) {
                    if (counts.count(name) == 0) {
                        fault("a name missing", name);
                        break;
                    }
                }
            }
        });
    }
    for (std::thread& lister : listers) lister.join();
    for (int l = 0; l < LISTERS; ++l) {
        SCOPED_TRACE("lister " + std::to_string(l) + (l % 2 == 1 ? ", reopening" : ""));
        EXPECT_EQ(faults[l], (std::map<std::string, int>{})) << "first: " << firstFault[l];
    }
}

// A descriptor opened before a change shows the folder as it is after
// rewinddir: a client standing in a folder that was removed and registered
// again (or replaced with the tree) lists what the path holds now, as its
// lookups find it, and nothing once the folder is gone.
TEST_F(CListingsTest, ARewoundDescriptorShowsTheFolderAsItIsNow) {
    using names_t = std::vector<std::string>;
    const names_t now{".", "..", "b"};
    const struct {
        const char* name;
        std::function<void()> change;
        names_t rewound;
    } cases[] = {
        {"the contents changed",
         [this] {
             add("/p/b");
             tree->removeItem("/p/a");
         },
         now},
        {"removed and registered again",
         [this] {
             tree->removeDirectory("/p");
             add("/p/b");
         },
         now},
        {"the tree replaced", [this] { tree->setItems({{"/p/b", std::make_shared<CTestItem>()}}); },
         now},
        {"removed", [this] { tree->removeDirectory("/p"); }, {}},
    };
    mountFs();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tree->setItems({});
        add("/p/a");
        // Listed once before: the kernel keeps it and serves d's first read.
        EXPECT_EQ(listInPieces(at("/p"), false).size(), 3u);
        DIR* d = opendir(at("/p").c_str());
        ASSERT_NE(d, nullptr) << std::strerror(errno);
        const std::unique_ptr<DIR, int (*)(DIR*)> closing(d, closedir);
        EXPECT_EQ(listRewound(d), (names_t{".", "..", "a"}));
        c.change();
        EXPECT_EQ(listRewound(d), c.rewound);
        if (c.rewound.empty()) continue;
        DIR* fresh = opendir(at("/p").c_str());
        ASSERT_NE(fresh, nullptr) << std::strerror(errno);
        const std::unique_ptr<DIR, int (*)(DIR*)> closingFresh(fresh, closedir);
        EXPECT_EQ(listRewound(fresh), now);
    }
}

}  // namespace
}  // namespace fuselib::test
