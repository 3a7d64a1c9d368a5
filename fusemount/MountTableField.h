// One field of /proc/self/mountinfo as it names a path: the kernel writes
// space, tab, newline and backslash as \040, \011, \012 and \134.
#pragma once

#include <string>

namespace fuselib::mount {

// The field with every \ooo escape undone, also one that ends the field; a
// backslash not followed by three octal digits stays as it is.
inline std::string unescapeMountField(const std::string& field) {
    const auto isOctal = [](char c) { return c >= '0' && c <= '7'; };
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && field.size() - i > 3 && isOctal(field[i + 1]) &&
            isOctal(field[i + 2]) && isOctal(field[i + 3])) {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
            continue;
        }
        out += field[i];
    }
    return out;
}

}  // namespace fuselib::mount
