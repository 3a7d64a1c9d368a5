// Counts what a mount must never do while the program changes its tree, and
// measures the costs that must stay linear or bounded:
//   1. a refused open that still empties the file (a root-only buffer swapped
//      over a path that an ordinary user keeps opening with O_TRUNC);
//   2. reads of a flipping value that are not one whole version, idle and
//      with busy clients in another folder;
//   3. cut or NUL-padded reads of an item replaced 2,000 times a second;
//   4. value writes: 4 MiB against 1 MiB, another client's opens meanwhile,
//      and a 17 MiB write that must fail and keep the value;
//   5. the server's memory for 1,000 open descriptors and 400 open listings.
// Each part mounts its own tree in a private temporary folder; every path
// out, exceptions and Ctrl-C included, unmounts and removes it.
//
//   fuselib_bench_soundness [--quick] [--json FILE]
//
// Prints a markdown table (measure, figure, target) on stdout. Exits 77
// (skipped) without root or /dev/fuse.
#include "bench_mount.h"
#include "fuselib/FileRecord.h"
#include "fuselib/FuseFs.h"
#include "fuselib/Items.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace fuselib::bench;

// readWhole asks for this much at a time. The versions judged here are at most 41 bytes long, so
// an untorn one arrives in the first read and a second read meets the end of the file.
constexpr std::size_t READ_PIECE = 4096;

// Bytes as C would write them, so that a bad read can be shown.
std::string escaped(const char* data, std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size && i < 48; ++i) {
        // The cast keeps bytes from 0x80 up positive. A negative char would be widened with its
        // sign, and %02x would print 0xff as ffffffff instead of ff.
        const unsigned char c = static_cast<unsigned char>(data[i]);
        char code[8];
        if (c == '\n')
            text += "\\n";
        else if (c >= 32 && c < 127)
            text += static_cast<char>(c);
        else {
            std::snprintf(code, sizeof code, "\\x%02x", c);
            text += code;
        }
    }
    if (size > 48) text += "...";
    // The count is of all the bytes passed in, not only of the 48 shown: "2\n" comes out as 2\n (2
    // bytes), and a text of 60 bytes ends in "... (60 bytes)".
    return text + " (" + std::to_string(size) + " bytes)";
}

// ---- reader processes -------------------------------------------------------

// Reads fd to its end in 4 KiB pieces (from offset 0 with pread when
// positioned); the size read, or -errno.
long readWhole(int fd, char* buf, std::size_t capacity, bool positioned) {
    std::size_t total = 0;
    for (;;) {
        // The request shrinks as the buffer fills. When no room is left the function returns the
        // capacity, which does not tell whether the file goes on.
        const std::size_t want = std::min(READ_PIECE, capacity - total);
        if (want == 0) return static_cast<long>(total);
        // pread takes its offset from the count so far and leaves the descriptor's own position
        // alone, so one descriptor can be read from the start again and again.
        const ssize_t got = positioned ? pread(fd, buf + total, want, static_cast<off_t>(total))
                                       : read(fd, buf + total, want);
        // An error after some pieces discards them: the caller gets only the negated errno. A
        // short read is not taken for the end; only a read of 0 bytes is.
        if (got < 0) return -errno;
        if (got == 0) return static_cast<long>(total);
        total += static_cast<std::size_t>(got);
    }
}

// Sorts one whole read against the versions the program serves.
void judge(SCounts& counts, const char* data, std::size_t size,
           const std::vector<std::string>& versions) {
    // A read is good if it equals any one version in size and bytes. With "1111111\n" and "2\n"
    // served, "11" counts as cut, "2\n" followed by six NULs as padded and "1\n" as differs. An
    // empty read is a prefix of every version and so counts as cut.
    ++counts.reads;
    for (const std::string& v : versions)
        if (size == v.size() && std::memcmp(data, v.data(), size) == 0) return;
    ++counts.bad;
    bool prefix = false;
    for (const std::string& v : versions)
        prefix = prefix || (size < v.size() && std::memcmp(data, v.data(), size) == 0);
    // No version served here contains a NUL byte, so a single one in the data shows that the read
    // was filled up beyond its text.
    if (std::memchr(data, '\0', size))
        ++counts.padded;
    else if (prefix)
        ++counts.cut;
    else
        ++counts.differs;
    int none = -1;
    // Only the first bad read becomes the sample: it swaps the -1 for 0, and later ones find
    // another number there and leave the bytes alone. The true size is stored after the bytes are
    // copied.
    if (counts.sampleSize.compare_exchange_strong(none, 0)) {
        // The bytes are clipped to the sample buffer while sampleSize keeps the full length, which
        // sum() uses to tell that something was left out.
        const std::size_t kept = std::min(size, sizeof counts.sample);
        std::memcpy(counts.sample, data, kept);
        counts.sampleSize = static_cast<int>(size);
    }
}

// Reads fd whole and sorts what came, or counts the error.
void readAndJudge(SCounts& counts, int fd, bool positioned,
                  const std::vector<std::string>& versions) {
    // Far larger than any version, so a read that brings too many bytes is seen at its full length
    // and judged bad, not trimmed until it happens to match.
    char buf[65536];
    const long got = readWhole(fd, buf, sizeof buf, positioned);
    if (got < 0)
        countError(counts, static_cast<int>(-got));
    else
        judge(counts, buf, static_cast<std::size_t>(got), versions);
}

// Plain totals over the counts of all children of one part. bad is the sum of cut, padded and
// differs, since judge() puts each bad read into exactly one of them.
struct STotals {
    std::uint64_t reads = 0, bad = 0, cut = 0, padded = 0, differs = 0;
    std::uint64_t opened = 0, failed = 0, enodev = 0, estale = 0, enoent = 0, eacces = 0, other = 0;
    int otherErrno = 0;
    std::string sample;
};

// Adds up the children's counts. The callers run stopAll() first, so that the figures no longer
// move, and call this while the CChildren object that gives out the counts still exists.
STotals sum(const CChildren& children) {
    STotals t;
    for (std::size_t i = 0; i < children.size(); ++i) {
        const SCounts& c = children.counts(i);
        t.reads += c.reads, t.bad += c.bad, t.cut += c.cut, t.padded += c.padded;
        t.differs += c.differs, t.opened += c.opened, t.failed += c.failed;
        t.enodev += c.enodev, t.estale += c.estale, t.enoent += c.enoent, t.eacces += c.eacces;
        t.other += c.otherErrors;
        // One errno stands for all the other errors: the last child that has one wins. The sample
        // goes the other way, with the first child that has one providing it.
        if (c.otherErrno) t.otherErrno = c.otherErrno;
        if (t.sample.empty() && c.sampleSize >= 0) {
            const std::size_t size = static_cast<std::size_t>(c.sampleSize.load());
            // escaped() gets only the bytes that were kept, so its own count is the kept size; the
            // next line appends the real size when that was larger.
            t.sample = escaped(c.sample, std::min(size, sizeof c.sample));
            if (size > sizeof c.sample) t.sample += " of " + std::to_string(size);
        }
    }
    return t;
}

// Gives the error part of a result row. EACCES and other errors are named only if there were some,
// while ENODEV, ESTALE and ENOENT appear even when they are 0.
std::string errorsText(const STotals& t) {
    std::string text = std::to_string(t.failed) + " errors (ENODEV " + std::to_string(t.enodev) +
                       ", ESTALE " + std::to_string(t.estale) + ", ENOENT " +
                       std::to_string(t.enoent);
    if (t.eacces) text += ", EACCES " + std::to_string(t.eacces);
    if (t.other) text += ", other " + std::to_string(t.other) + ": " + std::strerror(t.otherErrno);
    return text + ")";
}

// ---- 1. refused opens ------------------------------------------------------------

void refusedOpens(const std::string& dir, double seconds) {
    CMounted m(dir, "fuselib-soundness");
    // Two buffers take turns at one path: mode 0666 lets any user open it for writing, 0600 only
    // its owner. Both pointers stay here, so the secret one can be inspected whichever of them is
    // in the tree.
    auto everyone = fuselib::makeBufferFile(4096, "open\n", 0666);
    auto secret = fuselib::makeBufferFile(4096, "secret", 0600);
    m.fs.addItem(everyone, "/b");
    m.start();
    CChildren children;
    const std::string path = m.path("/b");
    children.spawn(true, [&](SCounts& counts, const std::atomic<bool>& stop) {
        while (!stop) {
            // The open itself is the test, as O_TRUNC asks for the file to be emptied with nothing
            // written. Refusals are expected while the 0600 buffer is at the path; they are
            // reported but are not what the target measures.
            const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
            if (fd < 0) {
                countError(counts, errno);
                continue;
            }
            ++counts.opened;
            close(fd);
        }
    });
    std::uint64_t swaps = 0, emptied = 0;
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    while (!interrupted && Clock::now() < end) {
        // Odd swaps put the secret buffer in place, even ones the open buffer, so the first swap
        // already brings in the secret one.
        m.fs.addItem(++swaps % 2 ? secret : everyone, "/b");
        // Checked after each swap in either direction, since an open may be admitted against one
        // buffer and its truncation land on the other. The content is put back at once, as
        // otherwise a single loss would be counted again on every later swap.
        if (secret->content() != "secret") {
            ++emptied;
            secret->setContent("secret");
        }
    }
    children.stopAll();
    const STotals t = sum(children);
    row("1. root-only buffer emptied by a refused O_TRUNC open (uid 65534)",
        "emptied " + std::to_string(emptied) + " times in " + std::to_string(swaps) +
            " swaps; the user's opens: " + std::to_string(t.opened) + " succeeded, " +
            errorsText(t),
        "0");
}

// ---- 2. whole versions of a value ---------------------------------------------------

// Client threads that stat and read the fixed files /busy/f0..f99 until they go.
void wholeVersions(const std::string& dir, double seconds, bool busy) {
    CMounted m(dir, "fuselib-soundness");
    fuselib::CValue<std::string> value{"1111111"};
    m.fs.addItem(fuselib::makeValueFile(value), "/v");
    for (int i = 0; i < 100; ++i)
        m.fs.addItem(fuselib::makeFixedFile("busy content\n"), "/busy/f" + std::to_string(i));
    m.start();
    // The values as the file shows them, with a newline after each. Their lengths, 8 and 2 bytes,
    // differ so that a size taken from one and bytes from the other cannot pass: "11" is cut, and
    // "2\n" with NULs up to 8 bytes is padded.
    const std::vector<std::string> versions{"1111111\n", "2\n"};
    // Started before the readers and dropped only after they have stopped, so the load covers the
    // whole measurement. The 100 matches the files f0 to f99 added above.
    std::unique_ptr<CBusyClients> clients;
    if (busy) clients = std::make_unique<CBusyClients>(m.path("/busy"), 100, 30);
    STotals t;
    std::uint64_t flips = 0;
    {
        CChildren children;
        const std::string path = m.path("/v");
        for (int r = 0; r < 4; ++r) {
            children.spawn(false, [&](SCounts& counts, const std::atomic<bool>& stop) {
                // Opened once and read again in each round, next to a fresh open per round. This
                // covers both a descriptor that lives through many flips and one opened in the
                // middle of them.
                const int held = open(path.c_str(), O_RDONLY);
                while (!stop) {
                    const int fd = open(path.c_str(), O_RDONLY);
                    if (fd < 0) {
                        countError(counts, errno);
                    } else {
                        readAndJudge(counts, fd, false, versions);
                        close(fd);
                    }
                    if (held >= 0) readAndJudge(counts, held, true, versions);
                }
            });
        }
        // Declared after the children, so it goes on flipping while stopAll() ends them, and the
        // last reads are taken under change too. Odd changes set the short value, even ones the
        // long one.
        CChanger flipper(std::chrono::microseconds(500),
                         [&](std::uint64_t n) { value.set(n % 2 ? "2" : "1111111"); });
        sleepFor(seconds);
        // Taken before the readers are stopped, so the flips made during the stopping are not in
        // the figure.
        flips = flipper.changes();
        children.stopAll();
        t = sum(children);
    }
    clients.reset();
    std::string figure = std::to_string(t.bad) + " of " + std::to_string(t.reads) +
                         " reads not whole (" + std::to_string(flips) + " flips; " + errorsText(t) +
                         ")";
    if (t.bad) figure += "; first: " + t.sample;
    row(std::string("2. value flipped every 0.5 ms, 4 readers, ") +
            (busy ? "30 busy clients elsewhere" : "idle"),
        figure, "0");
}

// ---- 3. a replaced item -------------------------------------------------------------

void replacedItem(const std::string& dir, double seconds) {
    CMounted m(dir, "fuselib-soundness");
    // 7 and 41 bytes. The long item cut to the short one's size reads as seven L's, and the short
    // item stretched to the long one's size as "short!\n" and 34 NULs; judge() tells the two
    // apart.
    const std::vector<std::string> versions{"short!\n", std::string(40, 'L') + "\n"};
    m.fs.addItem(fuselib::makeFixedFile(versions[0]), "/r");
    m.start();
    STotals t;
    std::uint64_t replaced = 0;
    {
        CChildren children;
        const std::string path = m.path("/r");
        for (int r = 0; r < 4; ++r) {
            children.spawn(true, [&](SCounts& counts, const std::atomic<bool>& stop) {
                while (!stop) {
                    const int fd = open(path.c_str(), O_RDONLY);
                    if (fd < 0) {
                        countError(counts, errno);
                        continue;
                    }
                    readAndJudge(counts, fd, false, versions);
                    close(fd);
                }
            });
        }
        // Each change puts a newly made item at the same path, unlike part 2, where one item stays
        // and its value changes. 500 microseconds between changes give the 2,000 a second in the
        // row.
        CChanger changer(std::chrono::microseconds(500), [&](std::uint64_t n) {
            m.fs.addItem(fuselib::makeFixedFile(versions[n % 2]), "/r");
        });
        sleepFor(seconds);
        replaced = changer.changes();
        children.stopAll();
        t = sum(children);
    }
    std::string figure = std::to_string(t.cut) + " cut, " + std::to_string(t.padded) +
                         " NUL-padded, " + std::to_string(t.differs) + " other of " +
                         std::to_string(t.reads) + " reads (" + std::to_string(replaced) +
                         " replacements; " + errorsText(t) + ")";
    if (t.bad) figure += "; first: " + t.sample;
    row("3. item replaced 2,000 times a second (7 and 41 bytes), 4 readers (uid 65534)", figure,
        "0 cut or padded");
}

// ---- 4. value writes ------------------------------------------------------------------

// Seconds to write size bytes into path in pieces through one open, in
// all and of that in the close (where a value stores its text).
struct SWriteTime {
    double total, close;
};
SWriteTime timedWrite(const std::string& path, std::size_t size, std::size_t piece) {
    const std::string bytes(piece, 'w');
    const auto start = Clock::now();
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0)
        throw std::runtime_error("open for writing failed: " + std::string(strerror(errno)));
    // Whole pieces only, so size must be a multiple of piece: 1 MiB in 4096-byte pieces is 256
    // writes and 4 MiB is 1,024, whereas a size of 5,000 would write 8,192 bytes.
    for (std::size_t done = 0; done < size; done += piece) {
        if (write(fd, bytes.data(), piece) != static_cast<ssize_t>(piece)) {
            close(fd);
            throw std::runtime_error("a value write failed: " + std::string(strerror(errno)));
        }
    }
    const auto closing = Clock::now();
    // The result matters here, because the text is stored at the close: a value that refuses it
    // can report that only now, after every write has succeeded.
    if (close(fd) != 0) throw std::runtime_error("close of a value failed");
    const auto end = Clock::now();
    return {std::chrono::duration<double>(end - start).count(),
            std::chrono::duration<double>(end - closing).count()};
}

// What write(2) and close returned while writing total bytes in pieces,
// repeats folded: "16x 1048576, -1 EFBIG; close -1 EFBIG".
std::string oversizedWrite(const std::string& path, std::size_t total, std::size_t piece) {
    const std::string bytes(piece, 'o');
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) return "open: " + std::string(strerror(errno));
    std::vector<std::string> seen;
    std::size_t done = 0;
    while (done < total) {
        const std::size_t want = std::min(piece, total - done);
        const ssize_t got = write(fd, bytes.data(), want);
        seen.push_back(got < 0 ? "-1 " + std::string(strerrorname_np(errno)) : std::to_string(got));
        // The first refused write ends the loop, so the list of results closes with the error. The
        // bytes accepted until then are in done.
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    std::string text;
    // Each round takes one run of equal results and jumps past it. With sixteen times 1048576 and
    // then an error, i goes from 0 to 16 and then to 17.
    for (std::size_t i = 0; i < seen.size();) {
        std::size_t same = 1;
        while (i + same < seen.size() && seen[i + same] == seen[i]) ++same;
        text +=
            (i ? ", " : "") + (same > 1 ? std::to_string(same) + "x " : std::string()) + seen[i];
        i += same;
    }
    // Makes it visible when no write was refused. The close is reported separately below, since
    // the limit may also show there.
    if (done >= total) text += " (all " + mib(static_cast<double>(done)) + " accepted)";
    const int closed = close(fd);
    return text + "; close " + (closed == 0 ? "0" : "-1 " + std::string(strerrorname_np(errno)));
}

void valueWrites(const std::string& dir, int repetitions) {
    CMounted m(dir, "fuselib-soundness");
    fuselib::CValue<std::string> value{"before"};
    m.fs.addItem(fuselib::makeValueFile(value), "/w");
    m.fs.addItem(fuselib::makeFixedFile("fixed content\n"), "/fixed");
    m.start();
    const std::string path = m.path("/w");

    // A client's open+read+close latencies, in ms, while during() runs.
    const auto probed = [&](const std::function<void()>& during) {
        // The client thread alone appends to this while it runs; it is read only after the join,
        // so it needs no lock.
        std::vector<double> latencies;
        std::atomic<bool> stop{false};
        std::thread client([&] {
            char buf[64];
            const std::string fixed = m.path("/fixed");
            while (!stop) {
                const auto start = Clock::now();
                const int fd = open(fixed.c_str(), O_RDONLY);
                if (fd >= 0) {
                    [[maybe_unused]] const ssize_t got = read(fd, buf, sizeof buf);
                    close(fd);
                }
                latencies.push_back(millis(Clock::now() - start));
            }
        });
        // A std::thread destroyed while still joinable ends the program, so a failure in during()
        // must stop and join the client before it travels on.
        try {
            during();
        } catch (...) {
            stop = true;
            client.join();
            throw;
        }
        stop = true;
        client.join();
        return latencies;
    };

    std::vector<double> one, four, oneClose, fourClose, idle, busy;
    // Each write starts from the same short value, as the cost of a write
    // may depend on what the value held before (measured apart below).
    for (int r = 0; r < repetitions; ++r) {
        value.set("before");
        const SWriteTime small = timedWrite(path, 1 << 20, 4096);
        one.push_back(small.total);
        oneClose.push_back(small.close);
        double seconds = 0;
        value.set("before");
        const std::vector<double> during = probed([&] {
            const SWriteTime large = timedWrite(path, 4 << 20, 4096);
            seconds = large.total;
            fourClose.push_back(large.close);
        });
        four.push_back(seconds);
        busy.insert(busy.end(), during.begin(), during.end());
        // The quiet probe lasts exactly as long as the 4 MiB write just took, so the idle and busy
        // latencies are gathered over equal times and alternate between repetitions.
        const std::vector<double> quiet =
            probed([&] { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); });
        idle.insert(idle.end(), quiet.begin(), quiet.end());
    }
    // A cost linear in the size gives about 4, a quadratic one would tend to 16; the target of 5
    // leaves some room for noise. At least one repetition is needed, as the extremes below are
    // read from the vectors without a check for empty ones.
    const double ratio = median(four) / median(one);
    char figure[320];
    std::snprintf(figure, sizeof figure,
                  "1 MiB %.1f ms (%.1f–%.1f), 4 MiB %.1f ms (%.1f–%.1f): %.2fx; of that the "
                  "close %.1f and %.1f ms",
                  median(one) * 1e3, *std::min_element(one.begin(), one.end()) * 1e3,
                  *std::max_element(one.begin(), one.end()) * 1e3, median(four) * 1e3,
                  *std::min_element(four.begin(), four.end()) * 1e3,
                  *std::max_element(four.begin(), four.end()) * 1e3, ratio, median(oneClose) * 1e3,
                  median(fourClose) * 1e3);
    row("4. value written in 4 KiB pieces through one open, 4 MiB / 1 MiB", figure, "≤ 5x");
    std::vector<double> overLarge;
    for (int r = 0; r < repetitions; ++r) {
        value.set(std::string(4 << 20, 'p'));
        overLarge.push_back(timedWrite(path, 1 << 20, 4096).total);
    }
    std::snprintf(figure, sizeof figure, "%.1f ms (%.2fx the same over a short value)",
                  median(overLarge) * 1e3, median(overLarge) / median(one));
    row("4. 1 MiB written the same way over a 4 MiB value", figure, "(measured)");
    // These latencies are in milliseconds already, so they are printed without the factor 1e3 that
    // the write times, kept in seconds, need.
    const double idleMedian = median(idle), busyMedian = median(busy);
    std::snprintf(figure, sizeof figure,
                  "median %.3f ms vs %.3f ms idle (%.2fx); worst %.2f ms vs %.2f ms idle",
                  busyMedian, idleMedian, busyMedian / idleMedian,
                  busy.empty() ? 0.0 : *std::max_element(busy.begin(), busy.end()),
                  idle.empty() ? 0.0 : *std::max_element(idle.begin(), idle.end()));
    row("4. another client's open+read+close of a fixed file during the 4 MiB write", figure,
        "median ≤ 1.5x idle");

    value.set("before");
    // With the piece as large as the total, the first write call offers all 17 MiB. The value is
    // looked at after the function has closed the file, so a store made by the close would be
    // noticed.
    const std::string once = oversizedWrite(path, 17 << 20, 17 << 20);
    const bool keptOnce = value.get() == "before";
    const std::string pieces = oversizedWrite(path, 17 << 20, 1 << 20);
    const bool keptPieces = value.get() == "before";
    row("4. 17 MiB written in one write(2)", once + "; value kept: " + (keptOnce ? "yes" : "no"),
        "EFBIG, kept");
    row("4. 17 MiB written in 1 MiB pieces",
        pieces + "; value kept: " + (keptPieces ? "yes" : "no"), "EFBIG, kept");
}

// ---- 5. descriptor memory ----------------------------------------------------------------

void raiseFileLimit(rlim_t wanted) {
    struct rlimit limit {};
    getrlimit(RLIMIT_NOFILE, &limit);
    // A limit that is already high enough stays as it is. Lifting the hard limit as well needs
    // privilege, and a refusal throws here instead of showing up later as failed opens.
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = wanted;
    if (limit.rlim_max < wanted) limit.rlim_max = wanted;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
        throw std::runtime_error("cannot raise RLIMIT_NOFILE to " + std::to_string(wanted));
}

void descriptorMemory(const std::string& dir, int descriptors, int listings, int entries) {
    // Room for all descriptors and listings held at the same time, with 256 to spare for
    // everything else: 1,000 + 400 + 256 = 1,656 in the run that main() sets up.
    raiseFileLimit(static_cast<rlim_t>(descriptors + listings + 256));
    CMounted m(dir, "fuselib-soundness");
    // The file makes its text on demand. A copy kept for each of 1,000 descriptors would come to
    // about 1,000 MiB, far above the 2 MiB target.
    m.fs.addItem(fuselib::makeGeneratedFile([] { return std::string(1 << 20, 'g'); }), "/g");
    for (int i = 0; i < entries; ++i)
        m.fs.addItem(fuselib::makeFixedFile("e\n"), "/many/e" + std::to_string(i));
    m.start();
    // Allocated and zeroed before the first RSS figure is taken, so its pages do not count as
    // growth.
    std::vector<char> buf(1 << 20);
    const std::string file = m.path("/g");
    // One open and one listing first, so that what every mount has is counted before.
    const auto readOnce = [&](int fd) {
        long total = 0;
        ssize_t got;
        while ((got = read(fd, buf.data(), 128 << 10)) > 0) total += got;
        return got < 0 ? -1 : total;
    };
    {
        const int fd = open(file.c_str(), O_RDONLY);
        if (fd >= 0) {
            readOnce(fd);
            close(fd);
        }
        if (DIR* d = opendir(m.path("/many").c_str())) {
            readdir(d);
            closedir(d);
        }
    }

    std::vector<int> fds;
    int failedOpens = 0, failedReads = 0, firstErrno = 0;
    const double before = rssBytes();
    for (int i = 0; i < descriptors && !interrupted; ++i) {
        const int fd = open(file.c_str(), O_RDONLY);
        if (fd < 0) {
            ++failedOpens;
            firstErrno = firstErrno ? firstErrno : errno;
            continue;
        }
        fds.push_back(fd);
        // Only a full 1,048,576 bytes count as a success; both an error, given as -1, and a file
        // that ends early are failed reads. The descriptor stays in fds either way and is closed
        // below.
        if (readOnce(fd) != 1 << 20) {
            ++failedReads;
            firstErrno = firstErrno ? firstErrno : errno;
        }
    }
    // Measured while all descriptors are still open, since the memory they hold is the figure
    // wanted. They are closed before the listings start.
    const double afterFiles = rssBytes();
    for (const int fd : fds) close(fd);
    std::string failures = "none failed";
    if (failedOpens || failedReads)
        failures = std::to_string(failedOpens) + " opens, " + std::to_string(failedReads) +
                   " reads failed (first " + strerrorname_np(firstErrno) + ")";
    row("5. server RSS growth, " + std::to_string(descriptors) +
            " descriptors on a 1 MiB generated file, each read whole and kept",
        mib(afterFiles - before) + "; " + failures, "≤ 2 MiB");

    std::vector<DIR*> dirs;
    int failedDirs = 0;
    firstErrno = 0;
    const std::string folder = m.path("/many");
    const double beforeDirs = rssBytes();
    for (int i = 0; i < listings && !interrupted; ++i) {
        DIR* d = opendir(folder.c_str());
        // readdir returns null both at the end of a folder and on an error, and only errno tells
        // the two apart, so it has to be 0 before the call.
        errno = 0;
        if (!d || (!readdir(d) && errno)) {
            ++failedDirs;
            firstErrno = firstErrno ? firstErrno : errno;
        }
        if (d) dirs.push_back(d);
    }
    // Again taken before anything is closed, so that the growth is that of the open listings.
    const double afterDirs = rssBytes();
    for (DIR* d : dirs) closedir(d);
    row("5. server RSS growth, " + std::to_string(listings) + " open listings of a " +
            std::to_string(entries) + "-item folder, each read once and kept",
        mib(afterDirs - beforeDirs) + "; " +
            (failedDirs ? std::to_string(failedDirs) + " failed (first " +
                              strerrorname_np(firstErrno) + ")"
                        : std::string("none failed")),
        "(measured)");
}

}  // namespace

int main(int argc, char** argv) {
    return benchMain(argc, argv, "it mounts FUSE and switches users", "fuselib-soundness",
                     [](bool quick) {
                         const double seconds = quick ? 1 : 10;
                         // The parts run after this lambda has returned, so each holds copies of
                         // seconds and quick; references to them would dangle. Part 2 is listed
                         // twice, idle first and then with busy clients.
                         return std::vector<part_t>{
                             [=](const std::string& dir) { refusedOpens(dir, seconds); },
                             [=](const std::string& dir) { wholeVersions(dir, seconds, false); },
                             [=](const std::string& dir) { wholeVersions(dir, seconds, true); },
                             [=](const std::string& dir) { replacedItem(dir, seconds); },
                             [=](const std::string& dir) { valueWrites(dir, quick ? 1 : 5); },
                             [=](const std::string& dir) {
                                 // A quick run keeps the 1,000 descriptors and 400 listings and
                                 // shrinks only the folder, from 20,000 items to 2,000.
                                 descriptorMemory(dir, 1000, 400, quick ? 2000 : 20000);
                             },
                         };
                     });
}
