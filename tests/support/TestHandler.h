// A folder's handler for tests: makes and removes in its tree what it is
// asked, or refuses, does nothing or fails as told, and records its calls.
#pragma once

#include "TestItem.h"
#include "fuselib/DirectoryHandler.h"
#include "fuselib/FileRecord.h"
#include "fuselib/FuseExc.h"
#include "fuselib/FuseFs.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace fuselib::test {

// Each handler call goes through act(), which records it as text and then, by the current
// behaviour, runs the change on the tree, throws or just returns. Tests switch the behaviour with
// does() and read the record with calls(), both under the mutex that act() takes. The tree is held
// by reference, so it must outlive the handler's calls.
class CTestHandler : public IFuseFsDirectoryHandler {
public:
    // Obey: does what it is asked; Refuse: throws CFuseExc(code); Nothing:
    // reports success and does nothing; Fail: throws std::runtime_error.
    enum class EDoes { Obey, Refuse, Nothing, Fail };

    explicit CTestHandler(CFuseFs& served, EDoes does = EDoes::Obey, int code = EROFS)
        : tree(served), behaviour(does), refusal(code) {}

    void makeDirectory(const std::string& path, std::uint32_t mode) override {
        // The mode is only recorded here; the folder is made without it.
        act("mkdir " + path + " " + octal(mode), [&] { tree.addDirectory(path); });
    }
    void createFile(const std::string& path, std::uint32_t mode) override {
        act("create " + path + " " + octal(mode), [&] {
            auto item = std::make_shared<CTestItem>(std::make_shared<SCounters>(), "");
            item->info.mode.set(permissionDigits(mode));
            tree.addItem(item, path);
        });
    }
    void removeFile(const std::string& path) override {
        act("unlink " + path, [&] { tree.removeItem(path); });
    }
    void removeDirectory(const std::string& path) override {
        act("rmdir " + path, [&] { tree.removeDirectory(path); });
    }
    // Folders move without what they hold; an exchange takes items only.
    void rename(const std::string& from, const std::string& to, unsigned int flags) override {
        act("rename " + from + " " + to + " " + std::to_string(flags), [&] {
            if (isDirectory(tree.getAttributes(from))) {
                if (flags != 0) throw CFuseExc(EINVAL);
                tree.removeDirectory(from);
                tree.addDirectory(to);
                return;
            }
            // Holding the item here keeps it alive after removeItem() takes it from the tree.
            const auto moved = tree.openItem(from, 0).lock();
            if (flags != 0) {
                // Any nonzero flags swap the two items. The one at "to" must be fetched before the
                // last line puts the moved item there.
                tree.addItem(tree.openItem(to, 0).lock(), from);
            } else {
                tree.removeItem(from);
            }
            tree.addItem(moved, to);
        });
    }

    void does(EDoes what) {
        std::lock_guard<std::mutex> lock(mutex);
        behaviour = what;
    }
    std::vector<std::string> calls() const {
        std::lock_guard<std::mutex> lock(mutex);
        return made;
    }

private:
    static std::string octal(std::uint32_t mode) {
        // A 32-bit mode has at most 11 octal digits, so 16 bytes hold it with its terminator; 0755
        // gives "0755", and 0 gives "0000".
        char text[16];
        std::snprintf(text, sizeof text, "%04o", mode);
        return text;
    }

    template <typename Body>
    void act(const std::string& call, Body body) {
        EDoes what;
        {
            // The call is recorded before its outcome, so refused and failed calls are listed too.
            // The lock ends before body runs, so a slow change does not hold up does() or calls(),
            // and a switch made meanwhile affects later calls only.
            std::lock_guard<std::mutex> lock(mutex);
            made.push_back(call);
            what = behaviour;
        }
        switch (what) {
            case EDoes::Obey: body(); return;
            case EDoes::Refuse: throw CFuseExc(refusal);
            case EDoes::Nothing: return;
            case EDoes::Fail: throw std::runtime_error("the handler failed");
        }
    }

    CFuseFs& tree;
    // Guards behaviour and made; mutable so that the const calls() can lock it.
    mutable std::mutex mutex;
    EDoes behaviour;
    const int refusal;
    std::vector<std::string> made;
};

}  // namespace fuselib::test
