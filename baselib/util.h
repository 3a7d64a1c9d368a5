// Path and text helpers of the base library.
#pragma once

#include "baselib/export.h"

#include <boost/utility/string_ref.hpp>

#include <string>
#include <vector>

namespace util {

// Splits a slash-separated path into its directory part and its last
// component. Trailing slashes are ignored unless the path is nothing but
// slashes; doubled slashes before the last component are dropped.
//   "/a/b/f" -> "/a/b", "f"      "/f" -> "/", "f"     "f" -> "", "f"
//   "/a/b/"  -> "/a",   "b"      "/"  -> "/", ""      ""  -> "",  ""
//   "//"     -> "/",    ""       "/a//f" -> "/a", "f"
// dir and name are overwritten.
BASELIB_EXPORT void fs_split_path(const std::string& path, std::string& dir, std::string& name);

// Appends the non-empty components of path, in order, to components:
//   "a//b/" -> a, b      "" and "/" -> nothing
BASELIB_EXPORT void fs_split_path(const std::string& path, std::vector<std::string>& components);

BASELIB_EXPORT bool str_is_starts_with(const std::string& text, const std::string& prefix);

// Replaces %1 to %9 with values[0] to values[8]. A placeholder without a
// value, "%" followed by anything else, and every other character stay as
// they stand. Inserted values are not scanned again.
BASELIB_EXPORT std::string str_format(boost::string_ref tmpl,
                                      const std::vector<boost::string_ref>& values);

}  // namespace util
