/*
 * Turns a count of seconds and nanoseconds into date text by pure integer arithmetic. Each
 * formatter goes through civil_from, which shifts by the zone offset and splits the result into
 * fields, then date_time, which joins them with the separators asked for; RFC 3339 forms add their
 * suffix afterwards. The C library is consulted just for the local offset, and days_from_civil
 * serves that step by turning local fields back into seconds. The Time factories keep nsec
 * non-negative even before 1970, and the fraction printing relies on this.
 */
#include "base/timefmt.h"

#include <ctime>

namespace qn {
namespace {

constexpr std::int64_t kNanos = 1000000000;

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    // Years here start in March, so a leap day falls at the end: January and February belong to
    // the previous year. For 2024-03-05 the era is 5, yoe 24, doy 4 and doe 8770, which gives day
    // 19787.
    y -= m <= 2;
    // Subtracting 399 first makes the truncating division round down, so yoe stays in 0..399 for
    // negative years too.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * static_cast<unsigned>(m + (m > 2 ? -3 : 9)) + 2) / 5 + static_cast<unsigned>(d) - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civil_from_days(std::int64_t z, std::int64_t& y, int& m, int& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // The corrections take out leap days before dividing by 365. The last one matters only on the
    // final day of an era: doe 146096 gives 145999 / 365 = 399, where without it the result would
    // be 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    // January and February go back to the following calendar year, undoing the March-based shift.
    y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
}

// C++ division truncates toward zero; this rounds down, so the remainder callers derive is never
// negative for a positive b. With a = -1 and b = 86400 the result is -1, leaving 86399.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Expects 0..99; a larger value would produce a character that is not a digit.
void put2(std::string& out, int v) {
    out.push_back(static_cast<char>('0' + v / 10));
    out.push_back(static_cast<char>('0' + v % 10));
}

void put_year(std::string& out, std::int64_t y) {
    if (y < 0) {
        out.push_back('-');
        y = -y;
    }
    std::string digits = std::to_string(y);
    // Pads to at least four digits after the sign, so year 33 becomes "0033"; longer years are not
    // cut.
    if (digits.size() < 4) out.append(4 - digits.size(), '0');
    out += digits;
}

// "2024-03-05T14:07:09" (date_sep '-', time_sep ':') and friends.
std::string date_time(const CivilTime& c, char date_sep, char mid, char time_sep) {
    std::string out;
    out.reserve(32);
    put_year(out, c.year);
    out.push_back(date_sep);
    put2(out, c.month);
    out.push_back(date_sep);
    put2(out, c.day);
    out.push_back(mid);
    put2(out, c.hour);
    out.push_back(time_sep);
    put2(out, c.minute);
    out.push_back(time_sep);
    put2(out, c.second);
    return out;
}

void put_fraction(std::string& out, std::int32_t nsec) {
    if (nsec <= 0) return;
    char digits[9];
    // Filled from the right so that leading zeros survive: 5000000 becomes "005000000" and is then
    // trimmed to ".005".
    for (int i = 8; i >= 0; --i) {
        digits[i] = static_cast<char>('0' + nsec % 10);
        nsec /= 10;
    }
    int n = 9;
    while (n > 0 && digits[n - 1] == '0') --n;
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(n));
}

void put_zone(std::string& out, int offset_seconds) {
    if (offset_seconds == 0) {
        out.push_back('Z');
        return;
    }
    // The text has no seconds field, so an offset is cut to whole minutes: -19800 gives -330 and
    // prints "-05:30".
    int minutes = offset_seconds / 60;
    out.push_back(minutes < 0 ? '-' : '+');
    if (minutes < 0) minutes = -minutes;
    put2(out, minutes / 60);
    out.push_back(':');
    put2(out, minutes % 60);
}

}  // namespace

Time Time::from_unix_nanos(std::int64_t ns) {
    // Rounding down keeps nsec in range before 1970: -1 ns becomes sec -1, nsec 999999999.
    std::int64_t sec = floor_div(ns, kNanos);
    return Time{sec, static_cast<std::int32_t>(ns - sec * kNanos)};
}

Time Time::from_filetime(std::uint64_t ft) {
    constexpr std::uint64_t kEpochDiff = 116444736000000000ULL;  // 1601 -> 1970 in 100 ns
    // Seconds are split off before the epoch is subtracted, in signed arithmetic, so earlier dates
    // get a negative sec while the fraction stays positive.
    auto t = static_cast<std::int64_t>(ft / 10000000) - static_cast<std::int64_t>(kEpochDiff / 10000000);
    return Time{t, static_cast<std::int32_t>((ft % 10000000) * 100)};
}

Time Time::from(std::chrono::system_clock::time_point tp) {
    return from_unix_nanos(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
}

Time Time::now() { return from(std::chrono::system_clock::now()); }

CivilTime civil_from(std::int64_t unix_sec, std::int32_t nsec, int offset_seconds) {
    std::int64_t s = unix_sec + offset_seconds;
    std::int64_t days = floor_div(s, 86400);
    std::int64_t rem = s - days * 86400;
    CivilTime c{};
    civil_from_days(days, c.year, c.month, c.day);
    c.hour = static_cast<int>(rem / 3600);
    c.minute = static_cast<int>(rem / 60 % 60);
    c.second = static_cast<int>(rem % 60);
    c.nsec = nsec;
    return c;
}

int local_offset_seconds(Time t) {
    auto tt = static_cast<std::time_t>(t.sec);
    std::tm tm{};
#ifdef _WIN32
    // The C runtime keeps localtime's result per thread.
    const std::tm* p = std::localtime(&tt);
    if (p == nullptr) return 0;
    tm = *p;
#else
    if (localtime_r(&tt, &tm) == nullptr) return 0;
#endif
    // Reads the local fields as if they were UTC; the distance from the real UTC seconds is then
    // the offset, daylight saving included.
    std::int64_t local = days_from_civil(tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday) * 86400 +
                         tm.tm_hour * 3600LL + tm.tm_min * 60LL + tm.tm_sec;
    return static_cast<int>(local - t.sec);
}

std::string rfc3339_utc(Time t) {
    std::string out = date_time(civil_from(t.sec, 0), '-', 'T', ':');
    out.push_back('Z');
    return out;
}

std::string rfc3339nano(Time t, int offset_seconds) {
    std::string out = date_time(civil_from(t.sec, t.nsec, offset_seconds), '-', 'T', ':');
    put_fraction(out, t.nsec);
    put_zone(out, offset_seconds);
    return out;
}

std::string rfc3339nano_utc(Time t) { return rfc3339nano(t, 0); }

std::string rfc3339nano_local(Time t) { return rfc3339nano(t, local_offset_seconds(t)); }

std::string run_stamp(Time t) { return date_time(civil_from(t.sec, 0), '-', 'T', '-'); }

std::string log_stamp(Time t, int offset_seconds) {
    return date_time(civil_from(t.sec, 0, offset_seconds), '/', ' ', ':');
}

std::string log_stamp(Time t) { return log_stamp(t, local_offset_seconds(t)); }

}  // namespace qn
