/*
 * Splits slash-separated paths and fills numbered placeholders in text. The functions keep no
 * state between calls and do not call each other. Of the two path splitters, one overwrites its
 * two output strings while the other appends to the caller's vector. str_format copies its
 * template in stretches between placeholders, so ordinary text is not copied character by
 * character.
 */
#include "baselib/util.h"

#include <cstring>

namespace util {

void fs_split_path(const std::string& path, std::string& dir, std::string& name) {
    std::size_t len = path.size();
    while (len > 1 && path[len - 1] == '/') --len;
    // A path of slashes only is the root; keep exactly one of them.
    if (len == 1 && path[0] == '/') {
        dir.assign("/");
        name.clear();
        return;
    }

    // The search starts at len - 1 to pass over trailing slashes: for "/a/b/" len is 4, so the
    // slash at index 2 is found, not the one at 4.
    const std::size_t slash = path.rfind('/', len == 0 ? 0 : len - 1);
    if (len == 0 || slash == std::string::npos) {
        dir.clear();
        name.assign(path, 0, len);
        return;
    }

    // path is read again below, so name must not be the same string as path.
    name.assign(path, slash + 1, len - slash - 1);
    std::size_t dirLen = slash;
    while (dirLen > 0 && path[dirLen - 1] == '/') --dirLen;
    if (dirLen == 0)
        dir.assign("/");  // slash > npos, so the path starts with '/'
    else
        dir.assign(path, 0, dirLen);
}

void fs_split_path(const std::string& path, std::vector<std::string>& components) {
    std::size_t pos = 0;
    const std::size_t size = path.size();
    while (pos < size) {
        const std::size_t next = path.find('/', pos);
        const std::size_t stop = next == std::string::npos ? size : next;
        if (stop > pos) components.emplace_back(path, pos, stop - pos);
        pos = stop + 1;
    }
}

bool str_is_starts_with(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

std::string str_format(boost::string_ref tmpl, const std::vector<boost::string_ref>& values) {
    std::size_t valuesSize = 0;
    for (const auto& value : values) valuesSize += value.size();

    std::string out;
    out.reserve(tmpl.size() + valuesSize);

    const char* const end = tmpl.data() + tmpl.size();
    const char* run = tmpl.data();  // start of the text not copied yet
    const char* pos = run;
    while (pos != end) {
        const void* found = std::memchr(pos, '%', static_cast<std::size_t>(end - pos));
        if (found == nullptr) break;
        const char* pct = static_cast<const char*>(found);
        // tmpl need not end in a zero byte, so the length is tested before pct[1] is read.
        if (end - pct >= 2 && pct[1] >= '1' && pct[1] <= '9') {
            const auto index = static_cast<std::size_t>(pct[1] - '1');
            if (index < values.size()) {
                out.append(run, pct);
                out.append(values[index].data(), values[index].size());
                // Moving run along with pos keeps the inserted value out of the scan.
                pos = run = pct + 2;
                continue;
            }
        }
        // Not a placeholder with a value: the '%' stays, and the next
        // character is looked at on its own.
        pos = pct + 1;
    }
    out.append(run, end);
    return out;
}

}  // namespace util
