// The text of a value file (fuselib/Items.h): what a read shows and what a
// write may hold. Supported: the integers of 8 to 64 bits, signed and
// unsigned, in decimal or hex; bool; float and double; std::string.
//
//   type       shows            a write takes (the whole text written)
//   integers   42, -7           decimal: an optional sign and digits, nothing else
//                               (010 is ten, not eight)
//              0x2a, -0x7       hex: an optional '-', then hex digits with or
//                               without 0x
//   bool       1 or 0           1 y yes true on / 0 n no false off, any case
//   float      0.1, 1e+30       what std::from_chars reads: 0.5, 1e3, inf, nan
//   string     the text         the text; one trailing newline is dropped
//
// Numbers and bool may be surrounded by blanks and newlines. Text that is no
// such value fails with CFuseExc(EINVAL); a number that reads well but does
// not fit the type (300 for a uint8_t, -1 for an unsigned, 1e39 for a float)
// fails with CFuseExc(ERANGE), as the kernel's kstrto* do.
#pragma once

#include "fuselib/export.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

namespace fuselib {

// How an integer value shows and is written. Hex is for integers only.
enum class EFormat { decimal, hex };

namespace detail {

template <typename T>
inline constexpr bool isInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t>;

template <typename T>
inline constexpr bool isValue =
    isInteger<T> || std::is_same_v<T, bool> || std::is_same_v<T, float> ||
    std::is_same_v<T, double> || std::is_same_v<T, std::string>;

// Throws exc::CRuntimeExc: hex was asked for a value that is no integer.
[[noreturn]] FUSELIB_EXPORT void refuseHex(const char* type);

FUSELIB_EXPORT std::string formatSigned(std::int64_t value, EFormat format);
FUSELIB_EXPORT std::string formatUnsigned(std::uint64_t value, EFormat format);
FUSELIB_EXPORT std::string formatFloat(float value);
FUSELIB_EXPORT std::string formatDouble(double value);
FUSELIB_EXPORT std::int64_t parseSigned(const std::string& text, EFormat format, std::int64_t min,
                                        std::int64_t max);
FUSELIB_EXPORT std::uint64_t parseUnsigned(const std::string& text, EFormat format,
                                           std::uint64_t max);
FUSELIB_EXPORT bool parseBool(const std::string& text);
FUSELIB_EXPORT float parseFloat(const std::string& text);
FUSELIB_EXPORT double parseDouble(const std::string& text);
FUSELIB_EXPORT std::string parseString(const std::string& text);

// What kind of text a value takes, so that a file written in many pieces
// can judge each piece as it comes instead of parsing all the text again: a
// number or bool is one word (its text without the blanks around it) that
// never needs more than MAX_VALUE_WORD characters; a string is any text.
struct SValueSyntax {
    enum class EKind { text, integer, boolean, floating };
    EKind kind = EKind::text;
    EFormat format = EFormat::decimal;
    bool isSigned = false;
    std::int64_t min = 0;   // the range of a signed integer
    std::uint64_t max = 0;  // the upper end of any integer
};

// Longer words are refused: no value of ours needs that many characters, and
// the bound keeps the parse after each piece cheap.
inline constexpr std::size_t MAX_VALUE_WORD = 256;

// 0 when word is a value of syntax, or the start of one that more characters
// could complete; otherwise the error (EINVAL, or ERANGE for an integer that
// can only grow past its range) that every longer word would get too. A
// word past MAX_VALUE_WORD gets that error, or EINVAL.
FUSELIB_EXPORT int wordProspect(const SValueSyntax& syntax, std::string_view word);

FUSELIB_EXPORT bool isValueBlank(char c);

template <typename T>
SValueSyntax valueSyntax(EFormat format) {
    SValueSyntax syntax;
    syntax.format = format;
    if constexpr (std::is_same_v<T, bool>) {
        syntax.kind = SValueSyntax::EKind::boolean;
    } else if constexpr (isInteger<T>) {
        syntax.kind = SValueSyntax::EKind::integer;
        syntax.isSigned = std::is_signed_v<T>;
        syntax.min = static_cast<std::int64_t>(std::numeric_limits<T>::min());
        syntax.max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
    } else if constexpr (std::is_floating_point_v<T>) {
        syntax.kind = SValueSyntax::EKind::floating;
    }
    return syntax;
}

template <typename T>
void checkFormat(EFormat format) {
    static_assert(isValue<T>, "a value file holds an integer, bool, float, double or std::string");
    if constexpr (!isInteger<T>) {
        if (format == EFormat::hex) {
            refuseHex(std::is_same_v<T, bool>          ? "bool"
                      : std::is_same_v<T, std::string> ? "string"
                                                       : "floating point");
        }
    }
}

}  // namespace detail

// The text a read shows, without its newline. Throws exc::CRuntimeExc for
// hex of a value that is no integer.
template <typename T>
std::string formatValue(const T& value, EFormat format = EFormat::decimal) {
    detail::checkFormat<T>(format);
    if constexpr (std::is_same_v<T, bool>) {
        return value ? "1" : "0";
    } else if constexpr (detail::isInteger<T> && std::is_signed_v<T>) {
        return detail::formatSigned(value, format);
    } else if constexpr (detail::isInteger<T>) {
        return detail::formatUnsigned(value, format);
    } else if constexpr (std::is_same_v<T, float>) {
        return detail::formatFloat(value);
    } else if constexpr (std::is_same_v<T, double>) {
        return detail::formatDouble(value);
    } else {
        return value;
    }
}

// The value the whole text holds; CFuseExc(EINVAL) or CFuseExc(ERANGE) as
// the table above says.
template <typename T>
T parseValue(const std::string& text, EFormat format = EFormat::decimal) {
    detail::checkFormat<T>(format);
    if constexpr (std::is_same_v<T, bool>) {
        return detail::parseBool(text);
    } else if constexpr (detail::isInteger<T> && std::is_signed_v<T>) {
        return static_cast<T>(detail::parseSigned(text, format, std::numeric_limits<T>::min(),
                                                  std::numeric_limits<T>::max()));
    } else if constexpr (detail::isInteger<T>) {
        return static_cast<T>(detail::parseUnsigned(text, format, std::numeric_limits<T>::max()));
    } else if constexpr (std::is_same_v<T, float>) {
        return detail::parseFloat(text);
    } else if constexpr (std::is_same_v<T, double>) {
        return detail::parseDouble(text);
    } else {
        return detail::parseString(text);
    }
}

}  // namespace fuselib
