/*
 * Makes a single mutex acquisition fail inside calls to CFuseFs and checks what the caller and the
 * log then see. The fixture stores an item at /d/f, and a test arms the failure directly before
 * the call under test, because the first lock taken anywhere in the process uses it up. Follow-up
 * calls then show that the tree still answers.
 */
#include "LockFailure.h"
#include "LogCapture.h"
#include "OperationOutcome.h"
#include "TestItem.h"

#include "fuselib/FuseFs.h"

#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

using namespace fuselib;
using namespace fuselib::test;
using Names = std::vector<std::string>;

namespace {

const std::string LOCK_ERROR = "boost: mutex lock failed in pthread_mutex_lock: Invalid argument";

class LockFailure : public ::testing::Test {
protected:
    // Runs before any failure is armed, so this registration takes its locks normally.
    void SetUp() override { fs.addItem(std::make_shared<CTestItem>(), "/d/f"); }
    CLogCapture log;
    CFuseFs fs;
};

}  // namespace

// Open and release regenerate the exception and log nothing, while the other five log one error
// and raise code 5. ReadDirectory gets code 5 although /d/f is an item, because the lock fails
// before the lookup could answer code 2.
TEST_F(LockFailure, EachOperationTranslatesItByItsPolicy) {
    struct {
        EOp op;
        std::string expected;
        std::string error;
    } const cases[] = {
        {EOp::Open, "regen FUSE FS: unable to open file [/d/f]. <- " + LOCK_ERROR, ""},
        {EOp::Release, "regen FUSE FS: unable to release file [/d/f]. <- " + LOCK_ERROR, ""},
        {EOp::Read, "code 5", "FUSE FS: unable to read from file [/d/f]. <- " + LOCK_ERROR},
        {EOp::Write, "code 5", "FuseFs: Unable to write in file [/d/f]. <- " + LOCK_ERROR},
        {EOp::Ioctl, "code 5", "FuseFs: Unable to ioctl on file [/d/f]. <- " + LOCK_ERROR},
        {EOp::ReadDirectory, "code 5", "FUSE FS: unable to read directory [/d/f]. <- " + LOCK_ERROR},
        {EOp::GetAttributes, "code 5",
         "FuseFs: Unable to get attributes for file [/d/f]. <- " + LOCK_ERROR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(name(c.op));
        log.clear();
        failNextMutexLock();
        EXPECT_EQ(outcome(fs, c.op, "/d/f"), c.expected);
        // No info line for an ioctl that never got the lock.
        EXPECT_TRUE(log.infos().empty());
        EXPECT_EQ(log.errors(), c.error.empty() ? Names{} : Names{c.error});
        // The failure was one-shot, so the same tree must answer normally again.
        EXPECT_NO_THROW(fs.getAttributes("/d/f"));
    }
}

TEST_F(LockFailure, RegistrationPassesItOnOrRegeneratesIt) {
    failNextMutexLock();
    EXPECT_THROW(fs.addItem(std::make_shared<CTestItem>(), "/g"), boost::lock_error);
    failNextMutexLock();
    EXPECT_THROW(fs.setItems({}), boost::lock_error);
    // The failed setItems({}) must not have emptied the tree.
    EXPECT_EQ(fs.readDirectory("/d"), (Names{".", "..", "f"}));

    failNextMutexLock();
    try {
        fs.removeItem("/d/f");
        FAIL() << "removeItem returned";
    } catch (exc::CRegenExc& e) {
        EXPECT_EQ(std::string(e.what()), "Failed to remove FUSE FS item [/d/f]. <- " + LOCK_ERROR);
    }
    EXPECT_EQ(fs.readDirectory("/d"), (Names{".", "..", "f"}));
    EXPECT_TRUE(log.entries().empty());
}
