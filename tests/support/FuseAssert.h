// EXPECT_FUSE_CODE(statement, code): the statement raises a CFuseExc with code;
// failure(action): the message of what action raises.
#pragma once

#include "fuselib/FuseExc.h"

#include <gtest/gtest.h>

#include <exception>
#include <string>

#define EXPECT_FUSE_CODE(statement, expected)                                      \
    do {                                                                           \
        try {                                                                      \
            statement;                                                             \
            ADD_FAILURE() << #statement " returned; expected code " << (expected); \
        } catch (::fuselib::CFuseExc & fuseExc) {                                  \
            EXPECT_EQ(fuseExc.GetErrorCode(), (expected)) << #statement;           \
        }                                                                          \
    } while (false)

namespace fuselib::test {

// The message of what `action` raises, or "" when it returns.
template <typename Action>
std::string failure(Action action) {
    try {
        action();
    } catch (std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace fuselib::test
