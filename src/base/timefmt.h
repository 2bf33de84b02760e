#pragma once
// Moments and their text forms: RFC 3339 in UTC (with or without the fraction), RFC 3339
// in local time with the zone offset, the run-name stamp and the log line's date and time.
//
//   Time t = Time::now();
//   rfc3339_utc(t)        -> "2024-03-05T14:07:09Z"
//   rfc3339nano_utc(t)    -> "2024-03-05T14:07:09.5Z" (up to nine digits, zeros dropped)
//   rfc3339nano_local(t)  -> "2024-03-05T15:07:09.5+01:00" ("Z" when the local offset is 0)
//   run_stamp(t)          -> "2024-03-05T14-07-09" (UTC)
//   log_stamp(t)          -> "2024/03/05 15:07:09" (local)
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>

namespace qn {

// Seconds since 1970-01-01T00:00:00Z and nanoseconds into that second (0..999999999).
struct Time {
    std::int64_t sec = 0;
    std::int32_t nsec = 0;

    static Time now();
    static Time from_unix_nanos(std::int64_t ns);
    // Windows FILETIME: 100-nanosecond intervals since 1601-01-01 UTC.
    static Time from_filetime(std::uint64_t ft);
    static Time from(std::chrono::system_clock::time_point tp);

    std::int64_t unix_nanos() const { return sec * 1000000000 + nsec; }
    auto operator<=>(const Time&) const = default;
};

// Broken-down civil time.
struct CivilTime {
    std::int64_t year;
    int month, day, hour, minute, second;  // month 1..12, day 1..31
    std::int32_t nsec;
};

CivilTime civil_from(std::int64_t unix_sec, std::int32_t nsec, int offset_seconds = 0);

// The local zone's offset from UTC at `t`, in seconds east of UTC (0 when unknown).
int local_offset_seconds(Time t);

// RFC 3339 to the second, UTC: "2024-03-05T14:07:09Z".
std::string rfc3339_utc(Time t);
// RFC 3339 with up to nine fraction digits (trailing zeros and a bare point dropped), UTC.
std::string rfc3339nano_utc(Time t);
// The same at a given offset: "+01:00" / "-05:30", or "Z" for 0 (Go's Z07:00).
std::string rfc3339nano(Time t, int offset_seconds);
// The same in the local zone.
std::string rfc3339nano_local(Time t);
// The run-name stamp: "2024-03-05T14-07-09", UTC.
std::string run_stamp(Time t);
// The log line's local date and time: "2024/03/05 14:07:09".
std::string log_stamp(Time t);
std::string log_stamp(Time t, int offset_seconds);

}  // namespace qn
