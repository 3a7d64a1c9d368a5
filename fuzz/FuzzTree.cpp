// Fuzz target for the tree: the input decodes into registrations and
// operations on paths made of awkward pieces ("", "/", "//", ".", "..", long
// names, bytes above 127). After every step the tree is compared with a small
// reference model: the step's result or code, its log entries, every
// listing, every record, and which items are still alive. Any difference
// aborts with a description.
#include "baselib/exc.h"
#include "baselib/logging.h"
#include "fuselib/FuseExc.h"
#include "fuselib/FuseFs.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace fuselib;

namespace {

// ---- input ----

class CInput {
public:
    // Only the pointer is kept, so the bytes must outlive this object.
    CInput(const std::uint8_t* bytes, std::size_t count) : data(bytes), size(count) {}
    bool empty() const { return pos >= size; }
    // Past the end each read gives 0, so a step begun on the last byte still decodes fully: an
    // empty path, and items whose four behaviours all throw code 1.
    std::uint8_t byte() { return pos < size ? data[pos++] : 0; }
    template <typename T, std::size_t N>
    const T& pick(const T (&table)[N]) {
        // The remainder keeps any byte inside the table. A table of more than 256 entries would
        // have some that no byte reaches.
        return table[byte() % N];
    }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t pos = 0;
};

// Pieces are joined with no separator, so "a" and "b" make the single name "ab", while "/a" and
// "/./" make "/a/./". The model treats "." and ".." as ordinary names and never resolves them.
const std::string PIECES[] = {"",  "/",  "//", ".",          "..",       "a",          "b",
                              "ab", "B", "/a", std::string(255, 'n'), std::string(256, 'm'),
                              "\xc3\xa9", "\xff\x80", "a/b", "/./", "/../"};

std::string makePath(CInput& in) {
    std::string path;
    // Zero to five pieces; none gives the empty path, which is a case of its own in the checks
    // below.
    const int pieces = in.byte() % 6;
    for (int i = 0; i < pieces; ++i) path += in.pick(PIECES);
    return path;
}

// ---- items ----

// How one call of an item ends.
struct SBehaviour {
    // Count returns normally; the other three throw a CFuseExc, a std::runtime_error or a bare
    // int, so that each route out of an item is tried.
    enum EHow : std::uint8_t { Count, Code, Std, Int } how = Count;
    unsigned long count = 0;
    int code = 0;
};

// These sit on both sides of each edge that fitsInt draws: 2147483647 fits and 2147483648 does
// not; ~0UL - 2147483647UL becomes the lowest int, and one less does not fit.
const unsigned long COUNTS[] = {0, 3, 8, 2147483647UL, 2147483648UL, ~0UL, ~0UL - 2147483647UL,
                                ~0UL - 2147483648UL};
// Zero, negative and large codes are here because the model expects a thrown code to come back
// unchanged from reads, writes and attribute queries.
const int CODES[] = {1, 2, 5, 13, 22, 0, -3, 5000};

SBehaviour makeBehaviour(CInput& in) {
    SBehaviour b;
    const std::uint8_t v = in.byte();
    // The low three bits choose the kind and the next three the table entry: 8 gives Code with
    // CODES[1], which is 2, and 27 gives Count with COUNTS[3], which is 2147483647. Five of the
    // eight remainders mean Count, so items succeed more often than they throw.
    switch (v % 8) {
        case 0: b.how = SBehaviour::Code; b.code = CODES[(v / 8) % 8]; break;
        case 1: b.how = SBehaviour::Std; break;
        case 2: b.how = SBehaviour::Int; b.code = v; break;
        default: b.how = SBehaviour::Count; b.count = COUNTS[(v / 8) % 8]; break;
    }
    return b;
}

struct SItemSpec {
    SBehaviour info, read, write, ioctl;  // ioctl: Count 0 refuses, others accept
    // The path the item's own record reports. The addItem form without a path is expected to
    // register the item there.
    std::string recordPath;
};

// Counts destructor runs instead of keeping a flag, so that a second destruction shows. Its length
// is also the next free id, so newItem must grow it before the item exists.
std::vector<int> destroyed;  // by item id

// An item that acts out its SItemSpec: each call first runs act, which may throw, and only then
// produces its result. Its id is written into its record, its ioctl answer and its slot in
// destroyed, which lets the harness tell which item the tree reached.
class CFuzzItem : public IFuseFsItem {
public:
    CFuzzItem(int itemId, SItemSpec itemSpec) : id(itemId), spec(std::move(itemSpec)) {
        record.type.set(4);
        // The id goes into the mode so that records of different items differ: id 7 gives 607.
        // expectedAttributes rebuilds the same values, so the two must change together.
        record.mode.set(static_cast<std::uint32_t>(600 + id % 100));
        record.value1.set(static_cast<std::uint64_t>(id));
        record.path = spec.recordPath;
        record.xattrs.push_back({"user.id", std::vector<char>(1, static_cast<char>(id))});
    }
    ~CFuzzItem() override { ++destroyed[static_cast<std::size_t>(id)]; }

    // The reference points into the item, so it is valid only while the item lives.
    const SFuseAttributes& getFileInfo() override {
        act(spec.info);
        return record;
    }
    unsigned long read(char* buf, unsigned long size, unsigned long) override {
        // A throw here leaves buf untouched.
        act(spec.read);
        // Fills no more than asked, whatever count it then claims.
        std::memset(buf, 'r', size < 8 ? size : 8);
        return spec.read.count;
    }
    unsigned long write(const char*, unsigned long, unsigned long) override {
        act(spec.write);
        return spec.write.count;
    }
    bool tryIoctl(int, void* data) override {
        act(spec.ioctl);
        if (spec.ioctl.count == 0) return false;
        // The caller's buffer must have room for an int. Op 11 compares what arrives with the id
        // of the item it expected to reach.
        if (data != nullptr) std::memcpy(data, &id, sizeof id);
        return true;
    }

    const int id;
    const SItemSpec spec;

private:
    // The int derives from no exception class, so a handler for std::exception does not catch it;
    // the model expects it to travel through the tree unchanged.
    static void act(const SBehaviour& b) {
        switch (b.how) {
            case SBehaviour::Code: throw CFuseExc(b.code);
            case SBehaviour::Std: throw std::runtime_error("item failure");
            case SBehaviour::Int: throw b.code;
            case SBehaviour::Count: return;
        }
    }
    SFuseAttributes record;
};

// ---- the reference model ----

struct SDir {
    // Subdirectories and items are kept apart, so one name can be both at once. Both maps are
    // sorted by name, and the expected listings take their order from that.
    std::map<std::string, SDir> dirs;
    std::map<std::string, int> items;  // name -> item id
};

// The non-empty components of a path.
std::vector<std::string> components(const std::string& path) {
    // "//a/./b/" gives "a", "." and "b"; "" and "//" give nothing, which find takes as the root.
    std::vector<std::string> out;
    std::string current;
    for (char ch : path) {
        if (ch == '/') {
            if (!current.empty()) out.push_back(current);
            current.clear();
        } else {
            current += ch;
        }
    }
    if (!current.empty()) out.push_back(current);
    return out;
}

// The directory part and name the tree's splitter gives: trailing slashes
// are ignored, a path of slashes is the root with no name, slashes before
// the name are dropped.
void split(const std::string& path, std::string& dir, std::string& name) {
    // "/a//b/" gives directory "/a" and name "b"; "/a" gives "/" and "a"; "a" gives an empty
    // directory and "a". The empty path leaves both parts empty.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (p == "/") {
        dir = "/";
        name.clear();
        return;
    }
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        dir.clear();
        name = p;
        return;
    }
    name = p.substr(slash + 1);
    dir = p.substr(0, slash);
    while (!dir.empty() && dir.back() == '/') dir.pop_back();
    if (dir.empty()) dir = "/";
}

// What the tree should hold: the directories with their items, and how many places each item is
// registered in. A step changes it only when the call is expected to succeed, and the counts then
// say which items must still be alive.
struct SModel {
    SDir root;
    // Entries stay at zero after the last registration goes, since checkAlive needs them to demand
    // that the item was destroyed.
    std::map<int, int> refs;  // item id -> registrations

    // Never creates anything. The pointer stays valid while other entries come and go, because map
    // nodes do not move, but not once this directory or one above it is erased.
    SDir* find(const std::string& dirPath) {
        SDir* d = &root;
        for (const auto& c : components(dirPath)) {
            auto it = d->dirs.find(c);
            if (it == d->dirs.end()) return nullptr;
            d = &it->second;
        }
        return d;
    }
    // Makes each missing directory on the way, so call it only for a registration that is known to
    // succeed.
    SDir& create(const std::string& dirPath) {
        SDir* d = &root;
        for (const auto& c : components(dirPath)) d = &d->dirs[c];
        return *d;
    }
    void drop(int id) { --refs[id]; }
    // Lowers the counts of a whole subtree and leaves the maps as they are. The caller must erase
    // the subtree afterwards, or a later drop would count the same registrations again.
    void dropAll(SDir& d) {
        for (auto& s : d.dirs) dropAll(s.second);
        for (auto& i : d.items) drop(i.second);
    }
    // The id at path, or -1.
    int itemAt(const std::string& path) {
        std::string dir, name;
        split(path, dir, name);
        // The split ignores trailing slashes, so "/a/" finds the item "a" as well.
        SDir* d = find(dir);
        if (d == nullptr) return -1;
        auto it = d->items.find(name);
        return it == d->items.end() ? -1 : it->second;
    }
    // Empty when the entry may be registered, else the reason.
    static std::string refusal(const std::string& path, bool hasItem) {
        // The order of the tests is part of what is checked: a path without a name is reported
        // before a missing pointer when both apply.
        if (path.empty()) return "Empty item name.";
        std::string dir, name;
        split(path, dir, name);
        if (name.empty()) return "Empty item name.";
        if (!hasItem) return "Empty item pointer.";
        return "";
    }
    // Call only when refusal gave an empty reason. An item already at the path loses one
    // registration; if it is the same item, its count goes down and up again and ends unchanged.
    void add(int id, const std::string& path) {
        std::string dir, name;
        split(path, dir, name);
        SDir& d = create(dir);
        auto it = d.items.find(name);
        if (it != d.items.end()) drop(it->second);
        d.items[name] = id;
        ++refs[id];
    }
};

// ---- the harness ----

std::vector<logging::SLogEntry> logged;

// Aborting makes the fuzzer record the input as a crash.
[[noreturn]] void mismatch(const std::string& what) {
    std::fprintf(stderr, "MODEL MISMATCH: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Makes text fit for a terminal and shortens it beyond 80 characters: 256 times 'm' becomes the
// first 40 and "...(256)". recordText uses it too, so record paths are compared in this form.
std::string printable(const std::string& text) {
    std::string out;
    // Read as unsigned, so byte 0xc3 prints as \xc3; a negative char would be widened to a longer
    // hex number.
    for (unsigned char ch : text) {
        if (ch >= 32 && ch < 127) {
            out += static_cast<char>(ch);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", ch);
            out += hex;
        }
    }
    return out.size() > 80 ? out.substr(0, 40) + "...(" + std::to_string(out.size()) + ")" : out;
}

// What a call ended with, in one comparable line.
template <typename F>
std::string outcome(F&& call) {
    // Handlers are tried from the top, so the specific types must stay above std::exception. A
    // thrown type not named here leaves the function and ends the run.
    try {
        return call();
    } catch (CFuseExc& e) {
        return "code " + std::to_string(e.GetErrorCode());
    } catch (exc::CRegenExc& e) {
        return std::string("regen ") + e.what();
    } catch (std::exception& e) {
        return std::string("std ") + e.what();
    } catch (int v) {
        return "int " + std::to_string(v);
    }
}

std::string fill(const char* tmpl, const std::string& path) {
    std::string text = tmpl;
    // The template must contain "%1", since replace throws when find returns npos. Only the first
    // one is filled, and the inserted path is not searched again.
    text.replace(text.find("%1"), 2, path);
    return text;
}

struct SExpect {
    std::string result;
    std::vector<std::string> log;  // "I text" or "E text"
};

// The int a count becomes, or false when it does not fit.
bool fitsInt(unsigned long count, int& out) {
    if (count <= 2147483647UL) {
        out = static_cast<int>(count);
        return true;
    }
    // The top 2147483648 values stand for the negative ints. Negating the complement and then
    // subtracting one avoids overflow: ~0UL has complement 0 and gives -1, and ~0UL - 2147483647UL
    // has complement 2147483647 and gives -2147483648.
    if (count >= ~0UL - 2147483647UL) {
        out = -static_cast<int>(~count) - 1;
        return true;
    }
    return false;
}

// Expected result of read or write on the item (by policy B).
SExpect dataCall(const SBehaviour& b, const char* tmpl, const std::string& path) {
    // Codes and ints pass through with nothing logged, while a standard exception becomes code 5
    // with one error entry. A count that does not fit an int is expected to end the same way, with
    // the cast's own message.
    switch (b.how) {
        case SBehaviour::Code: return {"code " + std::to_string(b.code), {}};
        case SBehaviour::Int: return {"int " + std::to_string(b.code), {}};
        case SBehaviour::Std: return {"code 5", {"E " + fill(tmpl, path) + " <- item failure"}};
        case SBehaviour::Count: break;
    }
    int n = 0;
    if (fitsInt(b.count, n)) return {"n " + std::to_string(n), {}};
    return {"code 5", {"E " + fill(tmpl, path) + " <- Unable to cast value from [m] to [i]."}};
}

std::string recordText(const SFuseAttributes& a) {
    // The "s" or "u" after each number tells set from unset, so a field set to 0 differs from one
    // never set. Extended attributes are compared by number only.
    std::string s = "type " + std::to_string(a.type.value) + (a.type.isSet ? "s" : "u");
    s += " mode " + std::to_string(a.mode.value) + (a.mode.isSet ? "s" : "u");
    s += " links " + std::to_string(a.linkCount.value) + (a.linkCount.isSet ? "s" : "u");
    s += " v1 " + std::to_string(a.value1.value) + (a.value1.isSet ? "s" : "u");
    s += " path " + printable(a.path) + " xattrs " + std::to_string(a.xattrs.size());
    return s;
}

std::string directoryRecord() {
    SFuseAttributes dir;
    dir.type.set(1);
    dir.mode.set(755);
    dir.linkCount.set(2);
    return recordText(dir);
}

// Drives one tree and its model together. Each step decodes an operation, works out the expected
// result from the model, makes the call and compares; then item lifetimes and the whole tree are
// checked. The harness keeps no owning pointer to an item between steps, as the lifetime check
// depends on it.
class CHarness {
public:
    void run(CInput& in) {
        // The cap bounds the time one input can take, since the whole tree is compared after each
        // step.
        while (!in.empty() && steps < 64) {
            step(in);
            ++steps;
            compareWhole();
        }
        // Destroying the tree drops every registration.
        tree.reset();
        // With every count at zero, checkAlive accepts only items destroyed exactly once.
        for (auto& r : model.refs) r.second = 0;
        checkAlive("after destruction");
    }

private:
    // Held by pointer so that run can destroy the tree while the model and the specs are still
    // there to check against.
    std::unique_ptr<CFuseFs> tree = std::make_unique<CFuseFs>();
    SModel model;
    // Kept by id because the item itself is moved into the tree, while its behaviour is needed for
    // later expectations.
    std::map<int, SItemSpec> specs;
    // Every item made, weakly: one can be registered again without the
    // harness keeping it alive.
    std::map<int, std::weak_ptr<IFuseFsItem>> live;
    int steps = 0;

    std::shared_ptr<CFuzzItem> newItem(CInput& in, const std::string& recordPath) {
        SItemSpec spec;
        // The order of these four reads is part of the input format; changing it gives stored
        // inputs another meaning.
        spec.info = makeBehaviour(in);
        spec.read = makeBehaviour(in);
        spec.write = makeBehaviour(in);
        spec.ioctl = makeBehaviour(in);
        spec.recordPath = recordPath;
        const int id = static_cast<int>(destroyed.size());
        destroyed.push_back(0);
        specs[id] = spec;
        // Starts at zero, so an item whose registration is refused must be destroyed by the end of
        // the step.
        model.refs[id] = 0;
        auto item = std::make_shared<CFuzzItem>(id, spec);
        live[id] = item;
        return item;
    }

    // The call under test has already run when this body starts, because got is an argument. The
    // entries in logged are therefore those of that call.
    void expect(const std::string& what, const SExpect& want, const std::string& got) {
        std::vector<std::string> log;
        for (const auto& e : logged)
            log.push_back((e.level == logging::ELevel::Info ? "I " : "E ") + e.text);
        // Emptied here so that the next comparison sees only its own call's entries.
        logged.clear();
        if (got != want.result) mismatch(what + ": got [" + printable(got) + "], want [" + printable(want.result) + "]");
        if (log != want.log) {
            std::string text;
            for (const auto& l : log) text += "\n  got " + printable(l);
            for (const auto& l : want.log) text += "\n  want " + printable(l);
            mismatch(what + ": log differs" + text);
        }
    }

    void checkAlive(const char* when) {
        for (const auto& r : model.refs) {
            // An item must live exactly as long as it has a registration: still alive at zero is a
            // leak, and destroyed above zero is an early release.
            const bool alive = destroyed[static_cast<std::size_t>(r.first)] == 0;
            if (destroyed[static_cast<std::size_t>(r.first)] > 1) mismatch("item destroyed twice");
            if (alive != (r.second > 0))
                mismatch(std::string("item ") + std::to_string(r.first) + (alive ? " alive" : " destroyed") +
                         " with " + std::to_string(r.second) + " registrations " + when);
        }
    }

    void step(CInput& in) {
        // Each step is read as the operation, then the path, then whatever that operation needs. A
        // new operation changes the divisor and with it the meaning of stored inputs.
        const std::uint8_t op = in.byte() % 18;
        const std::string path = makePath(in);
        const std::string what = "step " + std::to_string(steps) + " op " + std::to_string(op) + " [" + printable(path) + "]";
        CFuseFs& fs = *tree;
        switch (op) {
            case 0:
            case 1: {  // addItem(item, path), addItem(item)
                auto item = newItem(in, path);
                // Read before the item is moved away below.
                const int id = item->id;
                const std::string refused = SModel::refusal(path, true);
                SExpect want{"ok", {}};
                const SBehaviour& info = specs[id].info;
                // Without a path the tree has to ask the item for its record, so a failing
                // getFileInfo is expected to come out as it is, without the "Failed to add" text.
                // With a path, op 0, that behaviour plays no part.
                if (op == 1 && info.how != SBehaviour::Count) {
                    want.result = info.how == SBehaviour::Code   ? "code " + std::to_string(info.code)
                                  : info.how == SBehaviour::Std ? "std item failure"
                                                                : "int " + std::to_string(info.code);
                } else if (!refused.empty()) {
                    want.result = "regen " + fill("Failed to add FUSE FS item [%1].", path) + " <- " + refused;
                } else {
                    model.add(id, path);
                }
                const std::string got = outcome([&] {
                    if (op == 0) fs.addItem(std::move(item), path);
                    else fs.addItem(std::move(item));
                    return std::string("ok");
                });
                expect(what, want, got);
                break;
            }
            case 2: {  // register an item already in the tree once more
                int id = -1;
                // Goes through the registered items in id order and spends one byte on each; the
                // first even byte selects. After the end of the input the bytes are 0, so the
                // first registered item left is taken.
                for (const auto& r : model.refs) {
                    if (r.second > 0 && in.byte() % 2 == 0) {
                        id = r.first;
                        break;
                    }
                }
                // Nothing is registered or nothing was selected, so the tree is not called.
                if (id < 0) break;
                // The model says the item is registered, so the tree must own it and the lock must
                // succeed.
                std::shared_ptr<IFuseFsItem> item = live[id].lock();
                if (!item) mismatch("a registered item is not reachable");
                const std::string refused = SModel::refusal(path, true);
                SExpect want{"ok", {}};
                if (!refused.empty()) want.result = "regen " + fill("Failed to add FUSE FS item [%1].", path) + " <- " + refused;
                else model.add(id, path);
                expect(what, want, outcome([&] {
                           fs.addItem(std::move(item), path);
                           return std::string("ok");
                       }));
                break;
            }
            case 3: {  // removeItem
                std::string dir, name;
                split(path, dir, name);
                SExpect want{"ok", {}};
                SDir* d = model.find(dir);
                const char* tmpl = "Failed to remove FUSE FS item [%1].";
                if (d == nullptr) {
                    // This message names the directory part, while the one for a missing file
                    // names the path as given.
                    want.result = "regen " + fill(tmpl, path) + " <- " + fill("Directory not found [%1].", dir);
                } else if (d->items.count(name) == 0) {
                    want.result = "regen " + fill(tmpl, path) + " <- " + fill("File not found [%1].", path);
                } else {
                    model.drop(d->items[name]);
                    // Only the item goes. Directories made for it stay, even empty, and later
                    // listings must still show them.
                    d->items.erase(name);
                }
                expect(what, want, outcome([&] {
                           fs.removeItem(path);
                           return std::string("ok");
                       }));
                break;
            }
            case 17: {  // removeDirectory
                const std::vector<std::string> parts = components(path);
                const char* tmpl = "Failed to remove FUSE FS directory [%1].";
                SExpect want{"ok", {}};
                SDir* parent = parts.empty() ? nullptr : &model.root;
                // Stops one component short: for "a", "b", "c" it walks through "a" and "b" and
                // leaves "c" to be looked up in the parent. A missing directory ends the walk with
                // a null parent.
                for (std::size_t i = 0; parent != nullptr && i + 1 < parts.size(); ++i) {
                    auto it = parent->dirs.find(parts[i]);
                    parent = it == parent->dirs.end() ? nullptr : &it->second;
                }
                if (parts.empty()) {
                    want.result = "regen " + fill(tmpl, path) + " <- The root directory cannot be removed; setItems with no entries empties the tree.";
                } else if (parent == nullptr || parent->dirs.count(parts.back()) == 0) {
                    want.result = "regen " + fill(tmpl, path) + " <- " + fill("Directory not found [%1].", path);
                } else {
                    // The counts must be lowered while the subtree still exists to be walked.
                    model.dropAll(parent->dirs[parts.back()]);
                    parent->dirs.erase(parts.back());
                }
                expect(what, want, outcome([&] {
                           fs.removeDirectory(path);
                           return std::string("ok");
                       }));
                break;
            }
            case 4:
            case 5: {  // setItems; op 5 may hold an empty pointer
                // Keys are path texts, so "/a" and "a" are two entries for one place. They are
                // added in key order, where "/a" comes first, so the item under "a" replaces it
                // and the other must be destroyed.
                std::map<std::string, std::shared_ptr<IFuseFsItem>> next;
                const int entries = in.byte() % 5;
                std::string p = path;
                for (int i = 0; i < entries; ++i) {
                    if (i > 0) p = makePath(in);
                    const bool null = op == 5 && in.byte() % 3 == 0;
                    // When a path repeats, the assignment releases the earlier item, whose count
                    // is zero, so it must be destroyed too.
                    next[p] = null ? nullptr : std::shared_ptr<IFuseFsItem>(newItem(in, p));
                }
                SExpect want{"ok", {}};
                // The first bad entry in key order decides the message. One bad entry refuses the
                // whole call, and the model then keeps its old content.
                for (const auto& e : next) {
                    const std::string refused = SModel::refusal(e.first, e.second != nullptr);
                    if (!refused.empty()) {
                        want.result = "regen " + fill("Failed to add FUSE FS item [%1].", e.first) + " <- " + refused;
                        break;
                    }
                }
                if (want.result == "ok") {
                    model.dropAll(model.root);
                    model.root = SDir();
                    // The cast holds because newItem makes each non-null entry, and the loop above
                    // has ruled out null ones.
                    for (const auto& e : next) model.add(static_cast<CFuzzItem&>(*e.second).id, e.first);
                }
                expect(what, want, outcome([&] {
                           fs.setItems(next);
                           return std::string("ok");
                       }));
                break;
            }
            case 6: {  // addItem with an empty pointer, both forms
                // Never empty here, as the pointer is missing; a path without a name still gives
                // the name as the reason.
                const std::string refused = SModel::refusal(path, false);
                expect(what, {"regen " + fill("Failed to add FUSE FS item [%1].", path) + " <- " + refused, {}},
                       outcome([&] {
                           fs.addItem(nullptr, path);
                           return std::string("ok");
                       }));
                // There is no item to ask for a path, so the brackets in the message are empty.
                expect(what, {"regen Failed to add FUSE FS item []. <- Empty item pointer.", {}}, outcome([&] {
                           fs.addItem(nullptr);
                           return std::string("ok");
                       }));
                break;
            }
            case 7:
            case 8: {  // openFile, releaseFile
                // The item's behaviours play no part in opening or releasing; only its presence
                // counts.
                SExpect want{model.itemAt(path) < 0 ? "code 2" : "ok", {}};
                expect(what, want, outcome([&] {
                           if (op == 7) fs.openFile(path, in.byte());
                           else fs.releaseFile(path);
                           return std::string("ok");
                       }));
                break;
            }
            case 9:
            case 10: {  // readFromFile, writeInFile
                const int id = model.itemAt(path);
                const unsigned long size = in.byte();
                const unsigned long offset = in.byte();
                const char* tmpl = op == 9 ? "FUSE FS: unable to read from file [%1]."
                                           : "FuseFs: Unable to write in file [%1].";
                // The test on id must come first, because specs[-1] would add an empty entry to
                // the map.
                const SExpect want = id < 0 ? SExpect{"code 2", {}}
                                            : dataCall(op == 9 ? specs[id].read : specs[id].write, tmpl, path);
                // Sixteen guard bytes follow the part the tree may fill, and they also keep the
                // buffer non-empty when size is 0.
                std::vector<char> buf(size + 16, 'g');
                expect(what, want, outcome([&] {
                           const int n = op == 9 ? fs.readFromFile(path, buf.data(), size, offset)
                                                 : fs.writeInFile(path, buf.data(), size, offset);
                           return "n " + std::to_string(n);
                       }));
                for (std::size_t i = size; i < buf.size(); ++i) {
                    if (buf[i] != 'g') mismatch(what + ": written past the size asked");
                }
                break;
            }
            case 11: {  // ioctlFile
                const int cmds[] = {0, 1, 7, -1, static_cast<int>(0x80000000u), 0x40085401, -2147450880};
                const int cmd = in.pick(cmds);
                const bool withData = in.byte() % 2 == 0;
                // Item ids start at 0, so -1 shows that nothing was written.
                int data = -1;
                // The info entry is expected whatever the outcome, and ahead of an error entry.
                SExpect want{"ok", {"I IOCTL [" + path + "] [" + std::to_string(cmd) + "]."}};
                std::string dir, name;
                split(path, dir, name);
                const int id = model.itemAt(path);
                // Directories are tested first, so a name that is both directory and item gives
                // code 22. The empty path finds the root and gives 22 as well.
                if (model.find(path) != nullptr) {
                    want.result = "code 22";
                } else if (id < 0) {
                    want.result = "code 2";
                } else {
                    const SBehaviour& b = specs[id].ioctl;
                    // Only the bare int gets through. The other two throws become code 22 with an
                    // error entry, while a plain refusal gives 22 and logs nothing more.
                    if (b.how == SBehaviour::Int) {
                        want.result = "int " + std::to_string(b.code);
                    } else if (b.how == SBehaviour::Code || b.how == SBehaviour::Std) {
                        want.result = "code 22";
                        want.log.push_back(b.how == SBehaviour::Std
                                               ? "E item failure"
                                               : "E fuselib::CFuseExc (code " + std::to_string(b.code) + ")");
                    } else if (b.count == 0) {
                        want.result = "code 22";
                    }
                }
                expect(what, want, outcome([&] {
                           const int r = fs.ioctlFile(path, cmd, &data, 0, withData ? &data : nullptr);
                           return r == 0 ? std::string("ok") : "r " + std::to_string(r);
                       }));
                if (want.result == "ok" && withData && data != id) mismatch(what + ": data not the item's");
                // The address of data is also passed as the plain argument, so an unchanged -1
                // shows that nothing wrote through that one.
                if (!withData && data != -1) mismatch(what + ": arg written");
                break;
            }
            case 12: {  // readDirectory
                SDir* d = model.find(path);
                SExpect want{d == nullptr ? "code 2" : listing(*d), {}};
                expect(what, want, outcome([&] { return join(fs.readDirectory(path)); }));
                break;
            }
            case 13: {  // getAttributes
                expect(what, expectedAttributes(path), outcome([&] { return recordText(fs.getAttributes(path)); }));
                break;
            }
            case 14: {  // readLink
                char buf[4] = {'k', 'k', 'k', 'k'};
                // Code 2 is expected for every path, items and directories included.
                expect(what, {"code 2", {}}, outcome([&] {
                           fs.readLink(path, buf, sizeof buf);
                           return std::string("returned");
                       }));
                if (buf[0] != 'k') mismatch(what + ": readLink wrote");
                break;
            }
            case 15:
            case 16: {  // getXAttr, listXAttr
                char buf[4] = {'k', 'k', 'k', 'k'};
                // Both are expected to return 0 for any path, even for items whose record holds an
                // attribute. The calls are made outside outcome, so an exception would leave step.
                const int r = op == 15 ? fs.getXAttr(path, "user.id", buf, sizeof buf)
                                       : fs.listXAttr(path, buf, sizeof buf);
                expect(what, {"r 0", {}}, "r " + std::to_string(r));
                if (buf[0] != 'k') mismatch(what + ": xattr buffer written");
                break;
            }
            default: break;
        }
        // Placed after the switch, where the cases' own shared pointers are gone and only the tree
        // can still hold an item.
        checkAlive(what.c_str());
    }

    static std::string join(const std::vector<std::string>& names) {
        std::string out = "list";
        for (const auto& n : names) out += " <" + n + ">";
        return out;
    }

    static std::string listing(const SDir& d) {
        // Directories come before items, each sorted by name. A name that is both appears twice,
        // and so does "." once a path such as "/./a" has made a directory of that name.
        std::vector<std::string> names = {".", ".."};
        for (const auto& s : d.dirs) names.push_back(s.first);
        for (const auto& i : d.items) names.push_back(i.first);
        return join(names);
    }

    SExpect expectedAttributes(const std::string& path) {
        std::string dir, name;
        split(path, dir, name);
        SDir* d = model.find(dir);
        if (d == nullptr) return {"code 2", {}};
        // Only the exact text "/" is the root here: "//" splits into an empty name, which matches
        // nothing and gives code 2. A directory wins over an item with the same name.
        if (path == "/" || d->dirs.count(name) != 0) return {directoryRecord(), {}};
        auto it = d->items.find(name);
        if (it == d->items.end()) return {"code 2", {}};
        const SItemSpec& spec = specs[it->second];
        switch (spec.info.how) {
            case SBehaviour::Code: return {"code " + std::to_string(spec.info.code), {}};
            case SBehaviour::Int: return {"int " + std::to_string(spec.info.code), {}};
            case SBehaviour::Std:
                return {"code 5", {"E " + fill("FuseFs: Unable to get attributes for file [%1].", path) + " <- item failure"}};
            case SBehaviour::Count: break;
        }
        SFuseAttributes record;
        record.type.set(4);
        record.mode.set(static_cast<std::uint32_t>(600 + it->second % 100));
        record.value1.set(static_cast<std::uint64_t>(it->second));
        // The path the item was made with, which differs from the one asked about once the item is
        // registered elsewhere too.
        record.path = spec.recordPath;
        // Only the number of attributes is compared, so an empty one will do.
        record.xattrs.resize(1);
        return {recordText(record), {}};
    }

    // Every directory lists as the model says and every item answers its
    // record as the model says.
    void compareWhole() {
        compareDir(model.root, "/");
        // Items that throw a standard exception log an error when asked for their record. Left in
        // place, those entries would count against the next step.
        logged.clear();
    }

    // Visits the model's directories depth first and asks the tree about each. Extra entries in
    // the tree show up as a differing listing, so walking the model alone is enough.
    void compareDir(SDir& d, const std::string& path) {
        CFuseFs& fs = *tree;
        const std::string got = outcome([&] { return join(fs.readDirectory(path)); });
        if (got != listing(d)) mismatch("listing of [" + printable(path) + "]: " + printable(got) + " want " + printable(listing(d)));
        // The root already ends in a slash, so its children are joined without another one.
        for (auto& s : d.dirs) compareDir(s.second, path == "/" ? "/" + s.first : path + "/" + s.first);
        for (auto& i : d.items) {
            const std::string itemPath = path == "/" ? "/" + i.first : path + "/" + i.first;
            const SExpect want = expectedAttributes(itemPath);
            const std::string gotRecord = outcome([&] { return recordText(fs.getAttributes(itemPath)); });
            if (gotRecord != want.result)
                mismatch("record of [" + printable(itemPath) + "]: " + printable(gotRecord) + " want " + printable(want.result));
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The fuzzer calls this function many times in one process; the static makes the sink be
    // installed on the first call only.
    static const bool sinkInstalled = [] {
        logging::setLogSink([](const logging::SLogEntry& e) { logged.push_back(e); });
        return true;
    }();
    (void)sinkInstalled;
    logged.clear();
    // Restarts the ids at 0, so an input behaves the same whatever ran before it. This relies on
    // run having destroyed the previous tree, since an item left alive would later index this
    // vector with an old id.
    destroyed.clear();
    CInput in(data, size);
    CHarness harness;
    harness.run(in);
    return 0;
}
