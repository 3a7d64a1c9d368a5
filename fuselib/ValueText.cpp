/*
 * Turns numbers, bools and strings into the text a value file shows and parses written text back,
 * throwing CFuseExc with EINVAL for a bad shape and ERANGE for a number that does not fit.
 * Integers are trimmed, split from their sign, read as a 64-bit magnitude and then compared with
 * the type's limits. wordProspect judges a word that may still be growing, so the shapes it
 * accepts must stay in step with the parsers.
 */
#include "fuselib/ValueText.h"

#include "baselib/exc.h"
#include "fuselib/FuseExc.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <functional>
#include <iterator>
#include <system_error>

namespace fuselib::detail {

namespace {

// The words of true, then those of false.
constexpr const char* BOOL_WORDS[] = {"1", "y", "yes", "true", "on", "0", "n", "no", "false", "off"};

bool isBlank(char c) {
    // isspace is undefined for a negative char, hence the cast.
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string trimmed(const std::string& text) {
    const auto first = std::find_if_not(text.begin(), text.end(), isBlank);
    const auto last = std::find_if_not(text.rbegin(), text.rend(), isBlank).base();
    // For all-blank text first is the end and last the beginning; the comparison avoids building a
    // string from an inverted range.
    return first < last ? std::string(first, last) : std::string();
}

// The magnitude of an integer text without its sign, refusing anything
// from_chars would skip or stop at. A magnitude beyond 64 bits is ERANGE.
std::uint64_t magnitude(const std::string& digits, EFormat format) {
    std::string_view rest(digits);
    int base = 10;
    if (format == EFormat::hex) {
        base = 16;
        // A bare "0x" keeps its prefix; from_chars then stops at the x and the text is EINVAL.
        if (rest.size() > 2 && rest[0] == '0' && (rest[1] == 'x' || rest[1] == 'X')) {
            rest.remove_prefix(2);
        }
    }
    // A lone sign leaves rest empty, and a second one, as in "--5", is no digit; both end here.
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
    // Hex takes no plus: "+ff" keeps it and magnitude refuses it.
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
    // Without a precision to_chars writes the shortest text that parses back to the same value,
    // 0.1f as "0.1", whatever the locale.
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

template <typename T>
T floatValue(const std::string& text) {
    const std::string body = trimmed(text);
    if (body.empty()) throw CFuseExc(EINVAL);
    T value{};
    // from_chars takes no leading plus, so "+1.5" is EINVAL although a decimal integer may carry
    // one.
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (error == std::errc::result_out_of_range) throw CFuseExc(ERANGE);
    if (error != std::errc() || end != body.data() + body.size()) throw CFuseExc(EINVAL);
    return value;
}

bool isDigitIn(char c, EFormat format) {
    const auto u = static_cast<unsigned char>(c);
    return format == EFormat::hex ? std::isxdigit(u) != 0 : std::isdigit(u) != 0;
}

bool allDigits(std::string_view text, EFormat format) {
    return std::all_of(text.begin(), text.end(), [format](char c) { return isDigitIn(c, format); });
}

char lower(char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Whether text, in any case, starts the word whole.
bool startsWord(std::string_view text, std::string_view whole) {
    // The length test must come first, as equal reads as many characters of whole as text has.
    // whole must be lower case, since only text is folded; an empty text starts every word.
    return text.size() <= whole.size() &&
           std::equal(text.begin(), text.end(), whole.begin(),
                      [](char a, char b) { return lower(a) == b; });
}

// The shapes parseSigned and parseUnsigned take: decimal [+-]digits, hex
// -[0x]hexdigits. Complete when it holds a digit.
bool integerStart(std::string_view word, EFormat format, bool& complete) {
    std::string_view rest = word;
    if (!rest.empty() && (rest[0] == '-' || (rest[0] == '+' && format == EFormat::decimal))) {
        rest.remove_prefix(1);
    }
    if (format == EFormat::hex && rest.size() >= 2 && rest[0] == '0' &&
        (rest[1] == 'x' || rest[1] == 'X')) {
        rest.remove_prefix(2);
    }
    // "-" and "0x" leave nothing here: a possible start, but no number yet to check against the
    // range. "12z" sets complete and still returns false, so the caller needs both answers.
    complete = !rest.empty();
    return allDigits(rest, format);
}

// What std::from_chars reads as a float: -digits[.digits][e[+-]digits],
// inf, infinity, nan, nan(chars).
bool floatStart(std::string_view word) {
    std::string_view rest = word;
    if (!rest.empty() && rest[0] == '-') rest.remove_prefix(1);
    if (rest.empty()) return true;
    if (std::isalpha(static_cast<unsigned char>(rest[0])) != 0) {
        if (startsWord(rest, "infinity")) return true;
        // Up to three letters may still grow into nan; a longer word must go on with a bracket.
        if (rest.size() <= 3) return startsWord(rest, "nan");
        if (!startsWord(rest.substr(0, 4), "nan(")) return false;
        std::string_view inside = rest.substr(4);
        if (!inside.empty() && inside.back() == ')') inside.remove_suffix(1);
        return std::all_of(inside.begin(), inside.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
        });
    }
    bool digits = false, point = false, exponent = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
            // Only digits before the exponent count, so ".e5" is refused at its e, while "1e"
            // passes as a word still waiting for its exponent.
            digits = digits || !exponent;
        } else if (c == '.' && !point && !exponent) {
            point = true;
        } else if ((c == 'e' || c == 'E') && digits && !exponent) {
            exponent = true;
        } else {
            const bool exponentSign =
                (c == '+' || c == '-') && exponent && (rest[i - 1] == 'e' || rest[i - 1] == 'E');
            if (!exponentSign) return false;
        }
    }
    return true;
}

int errorOf(const std::function<void()>& parse) {
    try {
        parse();
    } catch (CFuseExc& e) {
        return e.GetErrorCode();
    }
    return 0;
}

}  // namespace

bool isValueBlank(char c) {
    return isBlank(c);
}

// Zero means that nothing rules the word out yet, not that it parses: "tr" gives 0 for a bool,
// "trx" EINVAL. Shape is judged first, then range, then length, so an overlong integer that is out
// of range reports ERANGE. Text returns at once, with no length limit.
int wordProspect(const SValueSyntax& syntax, std::string_view word) {
    const std::string text(word);
    int range = 0;  // the error the parse gives a complete integer
    bool viable = true;
    switch (syntax.kind) {
        case SValueSyntax::EKind::text:
            return 0;
        case SValueSyntax::EKind::boolean:
            viable = std::any_of(std::begin(BOOL_WORDS), std::end(BOOL_WORDS),
                                 [&](const char* w) { return startsWord(word, w); });
            break;
        case SValueSyntax::EKind::integer: {
            bool complete = false;
            viable = integerStart(word, syntax.format, complete);
            // More digits only make the magnitude larger: out of range stays so.
            if (viable && complete) {
                // With a maximum of 255, "25" gives 0 and "256" ERANGE, which is the only error
                // kept from this trial parse.
                range = errorOf([&] {
                    if (syntax.isSigned) {
                        parseSigned(text, syntax.format, syntax.min,
                                    static_cast<std::int64_t>(syntax.max));
                    } else {
                        parseUnsigned(text, syntax.format, syntax.max);
                    }
                });
                if (range != ERANGE) range = 0;
            }
            break;
        }
        case SValueSyntax::EKind::floating:
            viable = floatStart(word);
            break;
    }
    if (!viable) return EINVAL;
    if (range != 0) return range;
    return word.size() > MAX_VALUE_WORD ? EINVAL : 0;
}

void refuseHex(const char* type) {
    throw exc::CRuntimeExc("A %1 value file has no hex form; hex is for integers.", type);
}

std::string formatSigned(std::int64_t value, EFormat format) {
    if (format == EFormat::decimal) return std::to_string(value);
    // Negating after the cast wraps instead of overflowing, so the smallest int64 gives the
    // magnitude 2^63.
    const std::uint64_t bits =
        value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value);
    // The sign goes before the prefix, -255 as "-0xff", the order in which integer and magnitude
    // strip them.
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
        // min must not be positive nor max negative, as both are compared as magnitudes. For min
        // -128 the limit is 128: "-128" passes and "-129" is ERANGE.
        if (size > 0 - static_cast<std::uint64_t>(min)) throw CFuseExc(ERANGE);
        return static_cast<std::int64_t>(0 - size);
    }
    if (size > static_cast<std::uint64_t>(max)) throw CFuseExc(ERANGE);
    return static_cast<std::int64_t>(size);
}

std::uint64_t parseUnsigned(const std::string& text, EFormat format, std::uint64_t max) {
    const auto [negative, size] = integer(text, format);
    // A negative number counts as out of range, not malformed: "-1" gives ERANGE, while "-0" is 0.
    if (size > max || (negative && size != 0)) throw CFuseExc(ERANGE);
    return size;
}

bool parseBool(const std::string& text) {
    std::string word = trimmed(text);
    std::transform(word.begin(), word.end(), word.begin(), lower);
    for (std::size_t i = 0; i < std::size(BOOL_WORDS); ++i) {
        // The first half of the table means true: "YES\n" becomes "yes", index 2 of 10, below 5.
        // Added words must keep the halves equal in length.
        if (word == BOOL_WORDS[i]) return i < std::size(BOOL_WORDS) / 2;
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
    // Takes off one newline at most, so "a\n\n" keeps its first; other blanks stay, unlike in the
    // number and bool parsers.
    return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
}

}  // namespace fuselib::detail
