#include "fuselib/ValueText.h"

#include "baselib/exc.h"
#include "fuselib/FuseExc.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <system_error>

namespace fuselib::detail {

namespace {

bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string trimmed(const std::string& text) {
    const auto first = std::find_if_not(text.begin(), text.end(), isBlank);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), isBlank).base();
    return first < last ? std::string(first, last) : std::string();
}

// The magnitude of an integer text without its sign, refusing anything
// from_chars would skip or stop at. A magnitude beyond 64 bits is ERANGE.
std::uint64_t magnitude(const std::string& digits, EFormat format) {
    std::string_view rest(digits);
    int base = 10;
    if (format == EFormat::hex) {
        base = 16;
        if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
            rest.remove_prefix(2);
        }
    }
    if (rest.empty() || !std::isxdigit(static_cast<unsigned char>(rest[0]))) {
        throw CFuseExc(EINVAL);
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value, base);
    if (error == std::errc::result_out_of_range) throw CFuseExc(ERANGE);
    if (error != std::errc() || end != rest.data() + rest.size()) throw CFuseExc(EINVAL);
    return value;
}

// The sign and the magnitude of an integer text.
std::pair<bool, std::uint64_t> integer(const std::string& text, EFormat format) {
    const std::string body = trimmed(text);
    const bool negative = !body.empty() && body[0] == '-';
    const bool signedText =
        negative || (!body.empty() && body[0] == '+' && format == EFormat::decimal);
    return {negative, magnitude(signedText ? body.substr(1) : body, format)};
}

std::string hexText(std::uint64_t value) {
    char digits[20];
    const auto result = std::to_chars(digits, digits + sizeof digits, value, 16);
    return "0x" + std::string(digits, result.ptr);
}

template <typename T>
std::string floatText(T value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

template <typename T>
T floatValue(const std::string& text) {
    const std::string body = trimmed(text);
    if (body.empty()) throw CFuseExc(EINVAL);
    T value{};
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (error == std::errc::result_out_of_range) throw CFuseExc(ERANGE);
    if (error != std::errc() || end != body.data() + body.size()) throw CFuseExc(EINVAL);
    return value;
}

}  // namespace

void refuseHex(const char* type) {
    throw exc::CRuntimeExc("A %1 value file has no hex form; hex is for integers.", type);
}

std::string formatSigned(std::int64_t value, EFormat format) {
    if (format == EFormat::decimal) return std::to_string(value);
    const std::uint64_t bits =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    return (value < 0 ? "-" : "") + hexText(bits);
}

std::string formatUnsigned(std::uint64_t value, EFormat format) {
    return format == EFormat::decimal ? std::to_string(value) : hexText(value);
}

std::string formatFloat(float value) {
    return floatText(value);
}
std::string formatDouble(double value) {
    return floatText(value);
}

std::int64_t parseSigned(const std::string& text, EFormat format, std::int64_t min,
                         std::int64_t max) {
    const auto [negative, size] = integer(text, format);
    if (negative) {
        if (size > 0 - static_cast<std::uint64_t>(min)) throw CFuseExc(ERANGE);
        return static_cast<std::int64_t>(0 - size);
    }
    if (size > static_cast<std::uint64_t>(max)) throw CFuseExc(ERANGE);
    return static_cast<std::int64_t>(size);
}

std::uint64_t parseUnsigned(const std::string& text, EFormat format, std::uint64_t max) {
    const auto [negative, size] = integer(text, format);
    if (size > max || (negative && size != 0)) throw CFuseExc(ERANGE);
    return size;
}

bool parseBool(const std::string& text) {
    std::string word = trimmed(text);
    std::transform(word.begin(), word.end(), word.begin(), [](char c) {
        return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    for (const char* yes : {"1", "y", "yes", "true", "on"}) {
        if (word == yes) return true;
    }
    for (const char* no : {"0", "n", "no", "false", "off"}) {
        if (word == no) return false;
    }
    throw CFuseExc(EINVAL);
}

float parseFloat(const std::string& text) {
    return floatValue<float>(text);
}
double parseDouble(const std::string& text) {
    return floatValue<double>(text);
}

std::string parseString(const std::string& text) {
    return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
}

}  // namespace fuselib::detail
