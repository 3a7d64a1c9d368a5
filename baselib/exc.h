// Exception family of the base library.
//
// Every exception of the family is a std::exception that can be copied
// polymorphically (Clone), re-raised with its dynamic type (Generate) and
// written to / read from a byte buffer (Serialize / Unserialize).
#pragma once

#include "baselib/export.h"

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace cnt {

// Append-only byte buffer that exceptions serialise into.
class BASELIB_EXPORT CBufWriter {
public:
    void writeString(const std::string& text);
    const std::vector<char>& data() const { return bytes; }

private:
    std::vector<char> bytes;
};

// Reads back what CBufWriter wrote. Throws exc::CRuntimeExc on truncated input.
class BASELIB_EXPORT CBufReader {
public:
    CBufReader(const char* data, std::size_t size);
    std::string readString();

private:
    const char* cursor;
    const char* end;
};

}  // namespace cnt

namespace exc {

// Rewrites the message of an exception, e.g. to strip details before the text
// leaves the process.
class BASELIB_EXPORT exc_msg_filter_t {
public:
    virtual ~exc_msg_filter_t();
    virtual std::string filter(const std::string& message) const = 0;
};

class BASELIB_EXPORT exc_base_t : public std::exception {
public:
    exc_base_t() = default;
    exc_base_t(const exc_base_t&) = default;
    exc_base_t& operator=(const exc_base_t&) = default;

    ~exc_base_t() override;
    const char* what() const noexcept override;
    virtual std::shared_ptr<exc_base_t> Clone() const;
    [[noreturn]] virtual void Generate();
    virtual void Unserialize(cnt::CBufReader& reader);
    virtual void Serialize(cnt::CBufWriter& writer) const;
    virtual void FilterMessages(std::shared_ptr<exc_msg_filter_t> filter);

protected:
    explicit exc_base_t(std::string text) : message(std::move(text)) {}

private:
    std::string message;
};

// A failure described by a message template; %1 and %2 are filled with the
// arguments (see util::str_format).
class BASELIB_EXPORT CRuntimeExc : public exc_base_t {
public:
    explicit CRuntimeExc(const std::string& tmpl);
    CRuntimeExc(const std::string& tmpl, const std::string& arg1);
    CRuntimeExc(const std::string& tmpl, const std::string& arg1, const std::string& arg2);

    ~CRuntimeExc() override;
    std::shared_ptr<exc_base_t> Clone() const override;
    [[noreturn]] void Generate() override;

protected:
    struct SRawText {};
    CRuntimeExc(SRawText, std::string text) : exc_base_t(std::move(text)) {}
};

// What RegenExc raises: the filled template, REGEN_SEPARATOR, then the
// description of the cause, so that one line tells the whole story.
class BASELIB_EXPORT CRegenExc : public CRuntimeExc {
public:
    CRegenExc(const std::string& tmpl, const std::string& arg, const std::exception& cause);

    ~CRegenExc() override;
    std::shared_ptr<exc_base_t> Clone() const override;
    [[noreturn]] void Generate() override;

    // The cause as it was caught, or null when RegenExc was called outside the
    // handler of that exception. Rethrow it to walk the chain.
    std::exception_ptr cause() const { return causePtr; }

private:
    std::exception_ptr causePtr;
};

inline constexpr const char* REGEN_SEPARATOR = " <- ";

// Raises a CRegenExc made from tmpl (with %1 = arg) and the caught exception.
[[noreturn]] BASELIB_EXPORT void RegenExc(const std::string& tmpl, const std::string& arg,
                                          std::exception& cause);

// Text that names an exception in messages and log entries: what() when it
// says something, otherwise the demangled type name, refined by the
// describers that libraries register (e.g. to add an error code).
BASELIB_EXPORT std::string describe(const std::exception& e);

// A describer returns a non-empty text for the exceptions it knows and an
// empty one for all others. Describers are consulted only when what() is empty.
using describer_t = std::function<std::string(const std::exception&)>;
BASELIB_EXPORT void addDescriber(describer_t describer);

// Demangled name of a type, e.g. "fuselib::CFuseExc".
BASELIB_EXPORT std::string demangle(const char* mangled);

}  // namespace exc
