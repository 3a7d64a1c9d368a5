/*
 * Makes date-times from the system clock or a timespec in one normal form, nanoseconds from 0 to
 * 999999999, which lets equality compare field by field.
 */
#include "baselib/datetime.h"

namespace datetime {

namespace {
constexpr std::int64_t NANOS_PER_SECOND = 1000000000;
}

CDateTime::CDateTime(bool isUtcValue) : utc(isUtcValue) {}

CDateTime CDateTime::now(bool isUtcValue) {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return fromTimespec(ts, isUtcValue);
}

CDateTime CDateTime::fromTimespec(const struct timespec& ts, bool isUtcValue) {
    CDateTime result(isUtcValue);
    // Normalise so that equal instants compare equal.
    std::int64_t sec = static_cast<std::int64_t>(ts.tv_sec);
    std::int64_t nsec = static_cast<std::int64_t>(ts.tv_nsec);
    sec += nsec / NANOS_PER_SECOND;
    nsec %= NANOS_PER_SECOND;
    // Division truncates toward zero, so a negative remainder borrows a second: {0, -1} becomes -1
    // s and 999999999 ns.
    if (nsec < 0) {
        nsec += NANOS_PER_SECOND;
        --sec;
    }
    result.seconds = sec;
    result.nanoseconds = static_cast<std::int32_t>(nsec);
    result.null = false;
    return result;
}

struct timespec CDateTime::toTimespec() const {
    struct timespec ts {};
    // The epoch itself also gives {0, 0}; only isNull() tells the two apart.
    if (!null) {
        ts.tv_sec = static_cast<time_t>(seconds);
        ts.tv_nsec = static_cast<long>(nanoseconds);
    }
    return ts;
}

bool CDateTime::operator==(const CDateTime& other) const {
    // Equal instants with different utc flags are unequal, and so are two null values.
    return null == other.null && seconds == other.seconds && nanoseconds == other.nanoseconds &&
           utc == other.utc;
}

}  // namespace datetime
