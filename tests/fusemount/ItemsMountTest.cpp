// The ready-made files on a real mount, seen through the everyday tools.
#include "MountFixture.h"

#include "fuselib/Items.h"

#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace fuselib::test {
namespace {

class CItemsMountTest : public CMountTest {
protected:
    // The program of the README: one of each ready-made file.
    void SetUp() override {
        CMountTest::SetUp();
        if (dir.empty()) return;
        tree->addItem(makeFixedFile("1.2.0\n"), "/version");
        tree->addItem(
            makeGeneratedFile([this] { return "served " + std::to_string(++served) + "\n"; }),
            "/status");
        tree->addItem(makeValueFile(level), "/settings/level");
        tree->addItem(makeValueFile(mask, 0600, EFormat::hex), "/settings/mask");
        tree->addItem(makeValueFile(name, nameLock), "/settings/name");
        tree->addItem(makeValueFile(served, 0444), "/served");
        tree->addItem(notes, "/notes");
        mountFs();
    }

    std::string sh(const std::string& command) { return shell("cd '" + dir + "' && " + command); }

    std::atomic<int> level{3};
    std::atomic<std::uint32_t> mask{0x1f};
    std::atomic<int> served{0};
    std::string name = "fuselib";
    std::mutex nameLock;
    std::shared_ptr<CBufferFile> notes = makeBufferFile(16, "first note\n");
};

TEST_F(CItemsMountTest, ToolsShowContentSizesAndPermissions) {
    EXPECT_EQ(sh("stat -c '%n %a %s' version status settings/level settings/mask served notes"),
              "version 444 6\nstatus 444 0\nsettings/level 644 2\nsettings/mask 600 5\n"
              "served 444 2\nnotes 644 11\n");
    EXPECT_EQ(sh("ls -l notes | cut -c1-10"), "-rw-r--r--\n");
    EXPECT_EQ(sh("cat version settings/level settings/mask settings/name notes"),
              "1.2.0\n3\n0x1f\nfuselib\nfirst note\n");
    EXPECT_EQ(sh("cat status; cat status"), "served 1\nserved 2\n");
    EXPECT_EQ(sh("cat served"), "2\n");
}

// What sendfile (Python's shutil.copyfile), tar and cp copy of each file:
// values, sized by their text, come whole; a generated file is size-less,
// so the tools that trust st_size copy nothing of it. status goes last: its
// reads count in served.
TEST_F(CItemsMountTest, CopiesOfValuesAreWhole) {
    auto sendfileOf = [this](const char* path) {
        const int in = open(at(path).c_str(), O_RDONLY);
        if (in < 0) return "<open: " + std::string(std::strerror(errno)) + ">";
        char copyName[] = "/tmp/fusemount-copy.XXXXXX";
        const int out = mkstemp(copyName);
        unlink(copyName);
        ssize_t n = 0;
        while ((n = sendfile(out, in, nullptr, 1 << 20)) > 0) {
        }
        std::string copy = n < 0 ? "<sendfile: " + std::string(std::strerror(errno)) + ">" : "";
        char buf[256];
        lseek(out, 0, SEEK_SET);
        for (ssize_t got; (got = read(out, buf, sizeof buf)) > 0;)
            copy.append(buf, static_cast<std::size_t>(got));
        close(out);
        close(in);
        return copy;
    };
    const std::pair<const char*, const char*> files[] = {
        {"/version", "1.2.0\n"},
        {"/settings/level", "3\n"},
        {"/settings/mask", "0x1f\n"},
        {"/settings/name", "fuselib\n"},
        {"/served", "0\n"},
        {"/notes", "first note\n"},
        {"/status", ""},
    };
    for (const auto& [path, text] : files) EXPECT_EQ(sendfileOf(path), text) << path;
    const std::string members = "version settings/level settings/mask settings/name served notes";
    EXPECT_EQ(sh("tar -cf - " + members + " status | tar -xOf -"),
              "1.2.0\n3\n0x1f\nfuselib\n0\nfirst note\n");
    const std::string copies = dir + ".copies";
    EXPECT_EQ(
        shell("rm -rf '" + copies + "' && mkdir '" + copies + "' && cd '" + dir + "' && cp " +
              members + " '" + copies + "' && cd '" + copies +
              "' && cat version level mask name served notes; cd / && rm -rf '" + copies + "'"),
        "1.2.0\n3\n0x1f\nfuselib\n0\nfirst note\n");
    EXPECT_EQ(served, 0);

    // An open for reading and writing of a value that is not announced reads
    // what the value is now, whatever size the kernel last heard of.
    const int fd = open(at("/settings/level").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    char buf[16];
    EXPECT_EQ(pread(fd, buf, sizeof buf, 0), 2);
    level = 12345;
    ASSERT_EQ(pread(fd, buf, sizeof buf, 0), 6);
    EXPECT_EQ(std::string(buf, 6), "12345\n");
    close(fd);
}

TEST_F(CItemsMountTest, EchoWritesValuesAndRefusalsKeepThem) {
    EXPECT_EQ(sh("echo 42 > settings/level && cat settings/level"), "42\n");
    EXPECT_EQ(level, 42);
    EXPECT_EQ(sh("echo ff > settings/mask && cat settings/mask"), "0xff\n");
    EXPECT_EQ(sh("echo 'new name' > settings/name && cat settings/name"), "new name\n");
    {
        std::lock_guard<std::mutex> lock(nameLock);
        EXPECT_EQ(name, "new name");
    }

    const struct {
        const char* path;
        const char* text;
        int error;
    } refused[] = {{"/settings/level", "many\n", EINVAL},
                   {"/settings/level", "99999999999\n", ERANGE},
                   {"/version", "2.0\n", EACCES},  // root passes the kernel's check
                   {"/served", "0\n", EACCES},
                   {"/notes", "seventeen bytes!!", EFBIG}};
    for (const auto& r : refused) {
        const int fd = open(at(r.path).c_str(), O_WRONLY | O_TRUNC);
        ASSERT_GE(fd, 0) << r.path << ": " << std::strerror(errno);
        EXPECT_EQ(errnoOf(write(fd, r.text, std::strlen(r.text))), r.error)
            << r.path << " " << r.text;
        close(fd);
    }
    // The open with O_TRUNC emptied notes, as it empties a file on disk.
    EXPECT_EQ(sh("cat settings/level version served notes"), "42\n1.2.0\n0\n");

    EXPECT_EQ(sh("echo replaced > notes && cat notes && stat -c %s notes"), "replaced\n9\n");
    EXPECT_EQ(notes->content(), "replaced\n");
}

TEST_F(CItemsMountTest, RemovingAFolderWhileMountedTakesEverythingBelow) {
    tree->addItem(makeFixedFile("running\n"), "/jobs/42/state");
    tree->addItem(makeFixedFile("line\n"), "/jobs/42/logs/1");
    tree->addItem(makeFixedFile("queued\n"), "/jobs/43/state");
    EXPECT_EQ(sh("ls jobs jobs/42; cat jobs/42/logs/1"),
              "jobs:\n42\n43\n\njobs/42:\nlogs\nstate\nline\n");
    const int held = open(at("/jobs/42/state").c_str(), O_RDONLY);
    ASSERT_GE(held, 0) << std::strerror(errno);

    tree->removeDirectory("/jobs/42");
    // At once, not after the kernel's timeouts: the mount hears of the change.
    EXPECT_EQ(sh("ls jobs; cat jobs/42/state"),
              "43\ncat: jobs/42/state: No such file or directory\n<exit 1>");
    char buf[16];
    EXPECT_EQ(errnoOf(pread(held, buf, sizeof buf, 0)), ENODEV);
    close(held);
}

// A shell whose folder the owner removed still gets out with `cd ..`, in
// either form: physical (the kernel follows its parent) and logical (bash
// walks the parent's path again).
TEST_F(CItemsMountTest, CdDotDotLeavesARemovedFolder) {
    tree->addItem(makeFixedFile("kept\n"), "/a/keep");
    const struct {
        const char* name;
        bool logical;
    } forms[] = {{"physical", false}, {"logical", true}};
    for (const auto& form : forms) {
        SCOPED_TRACE(form.name);
        tree->addItem(makeFixedFile("f\n"), "/a/b/f");
        const std::string inner = at("/a/b");
        const std::string parent = at("/a");
        int go[2];
        int told[2];
        ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
        const pid_t child = fork();
        if (child == 0) {
            // Only async-signal-safe calls: the parent has threads. Without
            // the mount's device, which would outlive the parent's stop.
            if (dup2(go[0], STDIN_FILENO) < 0 || dup2(told[1], STDOUT_FILENO) < 0) _exit(1);
            closefrom(3);
            char step = chdir(inner.c_str()) == 0 ? 0 : static_cast<char>(errno);
            if (write(STDOUT_FILENO, &step, 1) != 1 || step != 0) _exit(1);
            if (read(STDIN_FILENO, &step, 1) != 1) _exit(1);
            const int moved = form.logical ? chdir(parent.c_str()) : chdir("..");
            char result[2] = {static_cast<char>(moved == 0 ? 0 : errno), 0};
            struct stat st;
            if (moved == 0 && stat("keep", &st) != 0) result[1] = static_cast<char>(errno);
            _exit(write(STDOUT_FILENO, result, 2) == 2 ? 0 : 1);
        }
        close(go[0]);
        close(told[1]);
        ASSERT_GT(child, 0) << std::strerror(errno);
        char entered = -1;
        EXPECT_EQ(read(told[0], &entered, 1), 1);
        EXPECT_EQ(entered, 0) << std::strerror(entered);
        tree->removeDirectory("/a/b");
        EXPECT_EQ(write(go[1], "", 1), 1);
        char result[2] = {-1, -1};
        EXPECT_EQ(read(told[0], result, 2), 2);
        close(go[1]);
        close(told[0]);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(result[0], 0) << "cd ..: " << std::strerror(result[0]);
        EXPECT_EQ(result[1], 0) << "then keep: " << std::strerror(result[1]);
    }
}

}  // namespace
}  // namespace fuselib::test
