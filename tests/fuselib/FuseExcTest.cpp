/*
 * Pins down how a CFuseExc carries its error code. An integer is stored as given, and it survives
 * a rethrow out of a std::exception handler, being raised again through the base class, and
 * cloning. Copies are told from their originals by address.
 */
#include "fuselib/FuseExc.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using fuselib::CFuseExc;

TEST(FuseExc, StoresAnyCodeUnchanged) {
    for (int code : {2, 0, -1, 5000}) {
        CFuseExc e(code);
        EXPECT_EQ(e.GetErrorCode(), code);
        EXPECT_STREQ(e.what(), "");
    }
}

TEST(FuseExc, KeepsItsCodeWhenRethrownAsStdException) {
    try {
        try {
            throw CFuseExc(2);
        } catch (std::exception&) {
            // A bare throw passes on the same object. Throwing a std::exception copy would slice
            // it, and the outer handler would not match.
            throw;
        }
    } catch (CFuseExc& e) {
        EXPECT_EQ(e.GetErrorCode(), 2);
    }
}

TEST(FuseExc, GenerateRaisesACopyAndLeavesTheOriginal) {
    CFuseExc original(22);
    exc::exc_base_t& base = original;
    try {
        base.Generate();
    } catch (CFuseExc& raised) {
        EXPECT_EQ(raised.GetErrorCode(), 22);
        EXPECT_NE(&raised, &original);
    }
    EXPECT_EQ(original.GetErrorCode(), 22);
    EXPECT_THROW(base.Generate(), std::exception);
}

TEST(FuseExc, CloneIsADistinctObjectWithTheSameCode) {
    CFuseExc original(13);
    std::shared_ptr<exc::exc_base_t> clone = original.Clone();
    ASSERT_NE(clone, nullptr);
    EXPECT_NE(clone.get(), &original);
    auto* fuseClone = dynamic_cast<CFuseExc*>(clone.get());
    ASSERT_NE(fuseClone, nullptr);
    EXPECT_EQ(fuseClone->GetErrorCode(), 13);
    clone.reset();
    EXPECT_EQ(original.GetErrorCode(), 13);
}

TEST(FuseExc, IsNamedByItsCodeInMessages) {
    CFuseExc e(13);
    EXPECT_EQ(exc::describe(e), "fuselib::CFuseExc (code 13)");
}
