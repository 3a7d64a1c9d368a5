#include "baselib/util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct SSplitCase {
    const char* path;
    const char* dir;
    const char* name;
};

const SSplitCase kSplitCases[] = {
    {"/a/b/f", "/a/b", "f"}, {"/f", "/", "f"},  {"f", "", "f"},        {"/a/b/", "/a", "b"},
    {"/", "/", ""},          {"", "", ""},      {"//", "/", ""},       {"///", "/", ""},
    {"/a//f", "/a", "f"},    {"a/", "", "a"},   {"/a/", "/", "a"},     {"a/b", "a", "b"},
    {"a//b//", "a", "b"},    {"//a", "/", "a"}, {"/a/b//", "/a", "b"},
};

TEST(FsSplitPath, DirAndName) {
    for (const auto& c : kSplitCases) {
        SCOPED_TRACE(std::string("path \"") + c.path + "\"");
        // Outputs hold stale text to show they are overwritten, not appended to.
        std::string dir = "stale", name = "stale";
        util::fs_split_path(c.path, dir, name);
        EXPECT_EQ(dir, c.dir);
        EXPECT_EQ(name, c.name);
    }
}

struct SComponentsCase {
    const char* path;
    std::vector<std::string> components;
};

TEST(FsSplitPath, Components) {
    const SComponentsCase cases[] = {
        {"", {}},
        {"/", {}},
        {"///", {}},
        {"a", {"a"}},
        {"a//b/", {"a", "b"}},
        {"/a/b/c", {"a", "b", "c"}},
        {"//x//y//", {"x", "y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("path \"") + c.path + "\"");
        std::vector<std::string> out = {"kept"};
        util::fs_split_path(c.path, out);
        std::vector<std::string> expected = {"kept"};
        expected.insert(expected.end(), c.components.begin(), c.components.end());
        EXPECT_EQ(out, expected);
    }
}

TEST(StrIsStartsWith, Table) {
    const struct {
        const char* text;
        const char* prefix;
        bool expected;
    } cases[] = {
        {"user.comment", "user.", true}, {"user.", "user.", true}, {"use", "user.", false},
        {"anything", "", true},          {"", "", true},           {"xuser.", "user.", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.prefix);
        EXPECT_EQ(util::str_is_starts_with(c.text, c.prefix), c.expected);
    }
}

struct SFormatCase {
    const char* tmpl;
    std::vector<std::string> values;
    const char* expected;
};

TEST(StrFormat, Table) {
    const SFormatCase cases[] = {
        {"", {}, ""},
        {"plain", {"x"}, "plain"},
        {"[%1]", {"a"}, "[a]"},
        {"%1%2", {"a", "b"}, "ab"},
        {"%2 then %1 and %1", {"a", "b"}, "b then a and a"},
        {"%1", {""}, ""},
        {"%1 %2 %3 %4 %5 %6 %7 %8 %9",
         {"1", "2", "3", "4", "5", "6", "7", "8", "9"},
         "1 2 3 4 5 6 7 8 9"},
        // Only one digit is read.
        {"%10", {"a"}, "a0"},
        // Placeholders without a value and other '%' sequences stay.
        {"%9", {"a", "b"}, "%9"},
        {"%1", {}, "%1"},
        {"%0", {"a"}, "%0"},
        {"%x", {"a"}, "%x"},
        {"100%", {"a"}, "100%"},
        {"%", {}, "%"},
        {"%%", {"a"}, "%%"},
        // "%%" is no escape: the second '%' still starts a placeholder.
        {"%%1", {"a"}, "%a"},
        // Values are not scanned again.
        {"%1 %2", {"%2", "b"}, "%2 b"},
        {"%1", {"%1"}, "%1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("template \"") + c.tmpl + "\"");
        std::vector<boost::string_ref> refs(c.values.begin(), c.values.end());
        EXPECT_EQ(util::str_format(c.tmpl, refs), c.expected);
    }
}

TEST(StrFormat, EmbeddedNulBytes) {
    const std::string tmpl("a\0%1", 4);
    const std::string value("x\0y", 3);
    EXPECT_EQ(util::str_format(tmpl, {value}), std::string("a\0x\0y", 5));
}

}  // namespace
