// Date-time value of the base library.
#pragma once

#include "baselib/export.h"

#include <cstdint>
#include <ctime>

namespace datetime {

class BASELIB_EXPORT CDateTime {
public:
    // The null ("not set") date-time. utc tells how the value is meant to be
    // shown once it is set; it does not change the instant.
    explicit CDateTime(bool utc);

    static CDateTime now(bool utc = true);
    static CDateTime fromTimespec(const struct timespec& ts, bool utc = true);

    bool isNull() const { return null; }
    bool isUtc() const { return utc; }
    // The instant since the epoch; {0, 0} for the null date-time.
    struct timespec toTimespec() const;

    bool operator==(const CDateTime& other) const;
    bool operator!=(const CDateTime& other) const { return !(*this == other); }

private:
    std::int64_t seconds = 0;
    std::int32_t nanoseconds = 0;
    bool utc;
    bool null = true;
};

}  // namespace datetime
