// Linux value types of the base library.
#pragma once

#include <string>
#include <vector>

namespace lin {

// One extended attribute: its full name (e.g. "user.comment") and raw value.
struct SXAttr {
    std::string name;
    std::vector<char> value;
};

}  // namespace lin
