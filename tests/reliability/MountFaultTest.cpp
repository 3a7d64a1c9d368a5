// Items that fail one call in a hundred, in every way the mount must
// survive: CFuseExc with an errno, with 0 or with a code beyond errno, a
// std::runtime_error, std::bad_alloc, an int, more bytes than asked, a
// negative count, a count beyond int. Each fault must come out of the
// system call as the errno the adapter documents, the item must have seen
// every fault it was asked for, and the mount must keep serving.
#include "MountHarness.h"

#include "fuselib/FuseExc.h"

#include <sys/ioctl.h>

#include <atomic>
#include <cstdint>
#include <new>
#include <stdexcept>

using namespace fuselib;
using namespace fuselib::test;

namespace {

constexpr int CLIENTS = 4;
// One call in a hundred is a fault, so each client makes 505 of them and the four together 2020,
// just above the 2000 demanded at the end.
constexpr int CALLS_PER_CLIENT = 50500;
// Reads and writes carry the fault kind in the offset: FAULT_OFFSET + 7 asks for MoreThanAsked.
// Ordinary calls use offset 0 and stay far below it.
constexpr unsigned long FAULT_OFFSET = 1UL << 40;
// Number 100 lies outside the fault kinds, so this command can't be taken for a request to fail.
constexpr unsigned long ACCEPTED = _IO('F', 100);

// The order matters. The values index the names in faultName, travel as offsets and command
// numbers, and the kinds that throw must come first so that THROWN_KINDS can cut the list after
// IntThrown.
enum EFault {
    CodeEacces, CodeEnospc, CodeBeyond, CodeZero, StdError, BadAlloc, IntThrown,  // every call
    MoreThanAsked, NegativeCount, BeyondInt,                                       // counts only
    FAULT_KINDS
};
constexpr int THROWN_KINDS = IntThrown + 1;

// The names follow the order of EFault, and kind is used as an index unchecked, so it must be from
// 0 to FAULT_KINDS - 1.
const char* faultName(int kind) {
    static const char* const names[] = {"CFuseExc(13)", "CFuseExc(28)", "CFuseExc(5000)", "CFuseExc(0)",
                                        "std::runtime_error", "std::bad_alloc", "int",
                                        "more bytes than asked", "count -18", "count 2^31"};
    return names[kind];
}

enum ECall { Read, Write, Fstat, Ioctl, CALL_KINDS };

// The errno each fault must give, by call.
int expectedErrno(ECall call, int kind) {
    // Even CFuseExc(EACCES) comes out of ioctl as EINVAL; only the thrown int differs.
    if (call == Ioctl) return kind == IntThrown ? EIO : EINVAL;  // the tree makes item failures EINVAL
    switch (kind) {
        case CodeEacces: return EACCES;
        case CodeEnospc: return ENOSPC;
        // The count is a negated errno, -18 for EXDEV, and comes out as that errno. The other two
        // bad counts fall to EIO below.
        case NegativeCount: return EXDEV;
        default: return EIO;
    }
}

// A fault is requested by whatever the call can carry: the offset for reads and writes, the
// command number for ioctl. An fstat carries neither, so the client arms armedInfoFault
// beforehand.
class CFaultyItem : public IFuseFsItem {
public:
    CFaultyItem() {
        // No size: direct I/O, so that every read reaches the item.
        info.mode.set(644);
    }
    const SFuseAttributes& getFileInfo() override {
        // Taking and clearing the fault in one atomic step makes it fire once, even if the mount
        // asks for the attributes several times.
        const int kind = armedInfoFault.exchange(-1);
        if (kind >= 0) inject(kind);
        return info;
    }
    unsigned long read(char* buf, unsigned long size, unsigned long offset) override {
        if (offset >= FAULT_OFFSET) return injectCount(static_cast<int>(offset - FAULT_OFFSET), size);
        // The content is 24 bytes without its terminating zero, so the clients' 64-byte read gets
        // it whole; any other ordinary offset reads as end of file.
        const unsigned long n = std::min<unsigned long>(size, sizeof CONTENT - 1);
        std::memcpy(buf, CONTENT, n);
        return offset == 0 ? n : 0;
    }
    unsigned long write(const char*, unsigned long size, unsigned long offset) override {
        if (offset >= FAULT_OFFSET) return injectCount(static_cast<int>(offset - FAULT_OFFSET), size);
        return size;
    }
    bool tryIoctl(int cmd, void*) override {
        const auto number = static_cast<unsigned>(cmd);
        if (number == ACCEPTED) return true;
        // The command number is the fault kind, and for the kinds that throw, control doesn't come
        // back here.
        inject(static_cast<int>(_IOC_NR(number)));
        return false;
    }

    static constexpr char CONTENT[] = "a faulty item's content\n";
    // -1 means nothing is armed. It is atomic because the client thread sets it and the mount's
    // side takes it.
    std::atomic<int> armedInfoFault{-1};
    std::atomic<long> injected{0};

private:
    void inject(int kind) {
        // Counted before the throw, so that thrown faults are included in the total compared at
        // the end.
        ++injected;
        switch (kind) {
            case CodeEacces: throw CFuseExc(EACCES);
            case CodeEnospc: throw CFuseExc(ENOSPC);
            case CodeBeyond: throw CFuseExc(5000);
            case CodeZero: throw CFuseExc(0);
            case StdError: throw std::runtime_error("injected failure");
            case BadAlloc: throw std::bad_alloc();
            case IntThrown: throw kind;
            // The three count faults throw nothing; they return to injectCount, which makes up the
            // count.
            default: break;
        }
    }
    unsigned long injectCount(int kind, unsigned long size) {
        inject(kind);
        switch (kind) {
            case MoreThanAsked: return size + 10;  // claims more; fills nothing
            // As an unsigned long this is 2^64 - 18, which only reads as -18 once it is taken as
            // signed again.
            case NegativeCount: return static_cast<unsigned long>(-static_cast<long>(EXDEV));
            // 2147483648, one more than the largest 32-bit int.
            case BeyondInt: return 1UL << 31;
            default: return 0;
        }
    }
    SFuseAttributes info;
};

// Error entries a fault must leave: the adapter logs what it turns into EIO
// itself, the tree what its policy turns into EIO and every failure of a
// control request.
void expectedEntries(ECall call, int kind, long& adapter, long& tree, long& tooMany) {
    if (call == Ioctl) {
        if (kind == IntThrown) ++adapter;
        else ++tree;
        return;
    }
    switch (kind) {
        case CodeBeyond:
        case CodeZero:
        case IntThrown: ++adapter; break;
        // Counted twice on purpose: the one entry is matched once by its section and once by its
        // text.
        case MoreThanAsked:
            ++adapter;
            ++tooMany;
            break;
        case StdError:
        case BadAlloc:
        case BeyondInt: ++tree; break;
        // CodeEacces, CodeEnospc and NegativeCount pass through as ordinary errnos and leave no
        // error entry.
        default: break;
    }
}

// Each client thread writes only its own tally, so no lock is needed; the totals are summed after
// the threads are joined.
struct STally {
    long adapterEntries = 0, treeEntries = 0, tooMany = 0;
    long calls = 0, faults = 0;
    std::vector<std::string> wrong;
    void bad(const std::string& what) {
        // Keeps the first 20 messages, enough to fail the test without flooding the output when
        // every call goes wrong.
        if (wrong.size() < 20) wrong.push_back(what);
    }
};

class MountFaults : public CMountedTest {};

}  // namespace

TEST_F(MountFaults, EveryFaultGivesItsErrnoAndTheMountStaysUp) {
    std::vector<std::shared_ptr<CFaultyItem>> items;
    for (int c = 0; c < CLIENTS; ++c) {
        items.push_back(std::make_shared<CFaultyItem>());
        fs.addItem(items.back(), "/client" + std::to_string(c));
    }
    // Taken before mounting, to be compared once the mount has been stopped.
    const SProcessCounts before = SProcessCounts::now();
    std::vector<STally> tallies(CLIENTS);
    int hung = 0;
    {
        SFuseMountOptions options;
        options.entryTimeout = 0;
        options.attrTimeout = 0;  // every fstat asks the item
        mountTree(options);
        CWatchdog watchdog(dir, CLIENTS);
        std::vector<std::thread> clients;
        for (int c = 0; c < CLIENTS; ++c) {
            // c is captured by value because the loop changes it while the threads run.
            clients.emplace_back([&, c] {
                STally& t = tallies[static_cast<std::size_t>(c)];
                CFaultyItem& item = *items[static_cast<std::size_t>(c)];
                const std::string path = at("/client" + std::to_string(c));
                const int fd = open(path.c_str(), O_RDWR);
                if (fd < 0) {
                    t.bad(std::string("open: ") + std::strerror(errno));
                    return;
                }
                for (int i = 0; i < CALLS_PER_CLIENT; ++i) {
                    const bool fault = i % 100 == 99;
                    // Faults walk through the four calls, shifted by client: at i = 99 client 0
                    // fails a read, client 1 a write, client 2 an fstat and client 3 an ioctl.
                    const auto call = static_cast<ECall>(fault ? (i / 100 + c) % CALL_KINDS : i % CALL_KINDS);
                    const int kinds = call == Read || call == Write ? FAULT_KINDS : THROWN_KINDS;
                    // Dividing by 400 holds the kind for four faults in a row, so each call meets
                    // it once before the next kind: i = 99 to 399 gives kind 0, i = 499 to 799
                    // kind 1. All ten kinds take 4000 calls.
                    const int kind = fault ? (i / 400) % kinds : -1;
                    char buf[64] = {};
                    long result = 0;
                    const unsigned long offset = fault ? FAULT_OFFSET + static_cast<unsigned long>(kind) : 0;
                    switch (call) {
                        case Read:
                            result = watchdog.bounded(c, [&] { return pread(fd, buf, sizeof buf, static_cast<off_t>(offset)); });
                            if (!fault && result >= 0 &&
                                std::string(buf, static_cast<std::size_t>(result)) != CFaultyItem::CONTENT)
                                t.bad("read returned other content");
                            break;
                        case Write:
                            result = watchdog.bounded(c, [&] { return pwrite(fd, buf, sizeof buf, static_cast<off_t>(offset)); });
                            if (!fault && result != static_cast<long>(sizeof buf) && result >= 0) t.bad("short write");
                            break;
                        case Fstat: {
                            struct stat st {};
                            if (fault) item.armedInfoFault = kind;
                            result = watchdog.bounded(c, [&] { return fstat(fd, &st); });
                            // A fault still armed means the item was not asked. The exchange also
                            // clears it, so it can't strike a later call.
                            if (fault && item.armedInfoFault.exchange(-1) != -1) t.bad("fstat did not ask the item");
                            break;
                        }
                        case Ioctl: {
                            const unsigned long cmd = fault ? _IO('F', kind) : ACCEPTED;
                            result = watchdog.bounded(c, [&] { return ioctl(fd, cmd, 0); });
                            break;
                        }
                        default: break;
                    }
                    // errno is read only after a failure, since a successful call leaves an old
                    // value in it.
                    const int error = result < 0 ? errno : 0;
                    ++t.calls;
                    if (fault) {
                        ++t.faults;
                        // Added whether or not the errno turns out right, so the log check stays
                        // independent of the errno check.
                        expectedEntries(call, kind, t.adapterEntries, t.treeEntries, t.tooMany);
                        const int want = expectedErrno(call, kind);
                        if (error != want) {
                            t.bad(std::string(faultName(kind)) + " in call " + std::to_string(call) + " gave " +
                                  (error ? std::strerror(error) : "success") + ", want " + std::strerror(want));
                        }
                    } else if (error != 0) {
                        t.bad("a call without a fault failed: " + std::string(std::strerror(error)));
                    }
                }
                close(fd);
            });
        }
        for (auto& t : clients) t.join();
        hung = watchdog.hung();

        // Still serving, and answering right.
        EXPECT_TRUE(mount->isServing());
        char buf[64] = {};
        const int fd = open(at("/client0").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(pread(fd, buf, sizeof buf, 0), static_cast<ssize_t>(sizeof CFaultyItem::CONTENT - 1));
        close(fd);
        // Stopped inside the block, before the log is counted and the process counts are compared.
        EXPECT_TRUE(stopsWithin(mount));
    }
    EXPECT_EQ(hung, 0);

    long calls = 0, faults = 0, injected = 0, adapterEntries = 0, treeEntries = 0, tooMany = 0;
    for (const auto& t : tallies) {
        calls += t.calls;
        faults += t.faults;
        adapterEntries += t.adapterEntries;
        treeEntries += t.treeEntries;
        tooMany += t.tooMany;
        for (const auto& w : t.wrong) ADD_FAILURE() << w;
    }
    for (const auto& item : items) injected += item->injected;
    // A higher number would mean a request reached the item twice, a lower one that a fault never
    // arrived.
    EXPECT_EQ(injected, faults) << "each fault asked for reached the item once";
    long adapterLogged = 0, treeLogged = 0, tooManyLogged = 0;
    for (const auto& e : log.entries()) {
        if (e.level != logging::ELevel::Error) continue;
        if (e.section == "fusemount") ++adapterLogged;
        if (e.section == "fuse") ++treeLogged;
        if (e.text.find("for a request of") != std::string::npos) ++tooManyLogged;
    }
    // The match is exact, so a single unexpected error entry in this section, even from mounting
    // or stopping, fails the test.
    EXPECT_EQ(adapterLogged, adapterEntries);
    EXPECT_EQ(treeLogged, treeEntries);
    EXPECT_EQ(tooManyLogged, tooMany) << "each count beyond the request is refused and logged";
    EXPECT_GE(faults, 2000);
    EXPECT_EQ(SProcessCounts::now(), before);
    std::printf("mount faults: %ld calls, %ld faults injected, %ld survived with their errno\n", calls, injected,
                faults);
}
