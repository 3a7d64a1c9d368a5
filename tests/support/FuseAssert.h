// EXPECT_FUSE_CODE(statement, code): the statement raises a CFuseExc with code.
#pragma once

#include "fuselib/FuseExc.h"

#include <gtest/gtest.h>

#define EXPECT_FUSE_CODE(statement, expected)                                      \
    do {                                                                           \
        try {                                                                      \
            statement;                                                             \
            ADD_FAILURE() << #statement " returned; expected code " << (expected); \
        } catch (::fuselib::CFuseExc & fuseExc) {                                  \
            EXPECT_EQ(fuseExc.GetErrorCode(), (expected)) << #statement;           \
        }                                                                          \
    } while (false)
