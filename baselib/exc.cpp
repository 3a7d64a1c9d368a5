#include "baselib/exc.h"

#include "baselib/exc_fork.h"
#include "baselib/util.h"

#include <cxxabi.h>
#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <typeinfo>

namespace cnt {

// Layout: host-order uint64 length, then the bytes. The buffer never leaves
// the host, so no byte-order conversion.
void CBufWriter::writeString(const std::string& text) {
    const auto length = static_cast<std::uint64_t>(text.size());
    const char* raw = reinterpret_cast<const char*>(&length);
    bytes.insert(bytes.end(), raw, raw + sizeof(length));
    bytes.insert(bytes.end(), text.begin(), text.end());
}

CBufReader::CBufReader(const char* data, std::size_t size) : cursor(data), end(data + size) {}

std::string CBufReader::readString() {
    std::uint64_t length = 0;
    if (static_cast<std::size_t>(end - cursor) < sizeof(length))
        throw exc::CRuntimeExc("Truncated buffer.");
    std::memcpy(&length, cursor, sizeof(length));
    cursor += sizeof(length);
    if (length > static_cast<std::uint64_t>(end - cursor)) throw exc::CRuntimeExc("Truncated buffer.");
    std::string text(cursor, static_cast<std::size_t>(length));
    cursor += length;
    return text;
}

}  // namespace cnt

namespace exc {

exc_msg_filter_t::~exc_msg_filter_t() = default;

// ---- exc_base_t ----

exc_base_t::~exc_base_t() = default;

const char* exc_base_t::what() const noexcept { return message.c_str(); }

std::shared_ptr<exc_base_t> exc_base_t::Clone() const { return std::make_shared<exc_base_t>(*this); }

void exc_base_t::Generate() { throw exc_base_t(*this); }

void exc_base_t::Unserialize(cnt::CBufReader& reader) { message = reader.readString(); }

void exc_base_t::Serialize(cnt::CBufWriter& writer) const { writer.writeString(message); }

void exc_base_t::FilterMessages(std::shared_ptr<exc_msg_filter_t> filter) {
    if (filter) message = filter->filter(message);
}

// ---- CRuntimeExc ----

// With no values str_format would return the template unchanged.
CRuntimeExc::CRuntimeExc(const std::string& tmpl) : exc_base_t(tmpl) {}

CRuntimeExc::CRuntimeExc(const std::string& tmpl, const std::string& arg1)
    : exc_base_t(util::str_format(tmpl, {arg1})) {}

CRuntimeExc::CRuntimeExc(const std::string& tmpl, const std::string& arg1, const std::string& arg2)
    : exc_base_t(util::str_format(tmpl, {arg1, arg2})) {}

CRuntimeExc::~CRuntimeExc() = default;

std::shared_ptr<exc_base_t> CRuntimeExc::Clone() const { return std::make_shared<CRuntimeExc>(*this); }

void CRuntimeExc::Generate() { throw CRuntimeExc(*this); }

// ---- CRegenExc ----

namespace {

// The exception being handled, if it is the very object `cause`; a copy or
// an unrelated exception must not be passed off as the cause.
std::exception_ptr capturedCause(const std::exception& cause) {
    std::exception_ptr current = std::current_exception();
    if (!current) return nullptr;
    try {
        std::rethrow_exception(current);
    } catch (const std::exception& caught) {
        if (&caught == &cause) return current;
    } catch (...) {
    }
    return nullptr;
}

}  // namespace

CRegenExc::CRegenExc(const std::string& tmpl, const std::string& arg, const std::exception& cause)
    : CRuntimeExc(SRawText{}, util::str_format(tmpl, {arg}) + REGEN_SEPARATOR + describe(cause)),
      causePtr(capturedCause(cause)) {}

CRegenExc::~CRegenExc() = default;

std::shared_ptr<exc_base_t> CRegenExc::Clone() const { return std::make_shared<CRegenExc>(*this); }

void CRegenExc::Generate() { throw CRegenExc(*this); }

void RegenExc(const std::string& tmpl, const std::string& arg, std::exception& cause) {
    throw CRegenExc(tmpl, arg, cause);
}

// ---- describe ----

namespace {

struct SDescribers {
    std::mutex mutex;
    std::vector<describer_t> list;
};

// Never destroyed: exceptions may be described from other objects'
// destructors at exit.
SDescribers& describers() {
    static auto* instance = new SDescribers;
    return *instance;
}

}  // namespace

// The child's one thread is the one that locked: a plain mutex may be
// unlocked there.
bool forking::lockDescribers() noexcept {
    try {
        return pthread_mutex_lock(describers().mutex.native_handle()) == 0;
    } catch (...) {
        return false;  // no memory for the registry: then nobody holds its lock either
    }
}
void forking::unlockDescribers() noexcept {
    pthread_mutex_unlock(describers().mutex.native_handle());
}

void addDescriber(describer_t describer) {
    auto& registry = describers();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.list.push_back(std::move(describer));
}

std::string describe(const std::exception& e) {
    const char* text = e.what();
    if (text != nullptr && *text != '\0') return text;

    // Call the describers outside the lock so that one may describe a nested
    // exception, or register another describer, without deadlocking.
    std::vector<describer_t> snapshot;
    {
        auto& registry = describers();
        std::lock_guard<std::mutex> lock(registry.mutex);
        snapshot = registry.list;
    }
    for (const auto& describer : snapshot) {
        try {
            std::string described = describer(e);
            if (!described.empty()) return described;
        } catch (...) {
            // A broken describer must not hide the exception being described.
        }
    }

    std::string name = demangle(typeid(e).name());
    return name.empty() ? std::string("std::exception") : name;
}

std::string demangle(const char* mangled) {
    if (mangled == nullptr) return std::string();
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    if (status != 0 || plain == nullptr) {
        std::free(plain);
        return mangled;
    }
    std::string result(plain);
    std::free(plain);
    return result;
}

}  // namespace exc
