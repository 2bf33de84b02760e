/*
 * Checks conversion between clock representations and their text, using fixed instants with known
 * Go output. A Time is a count of seconds since 1970 plus nanoseconds, and the formatters turn it
 * into text for UTC, an explicit offset in seconds, or the machine's own zone. The local tests
 * come in two kinds: one accepts whatever zone the machine has and checks consistency, the other
 * sets the zone itself, outside Windows. Those change the TZ variable of the whole process, so
 * they must restore it before other tests run.
 */
#include "base/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace qn {
namespace {

// Expected texts are Go's time.Format of the same instants (RFC3339, RFC3339Nano, in UTC,
// at UTC+01:00 and at UTC-05:30; the run stamp layout; the log layout at UTC-05:30).
TEST(TimeFormat, MatchesGo) {
    // Nanoseconds count forward even before 1970, so the row -1 with 999999999 is one nanosecond
    // before the epoch. The nano columns drop trailing zeros, and the point too if nothing is
    // left: 500000000 gives .5, while 100 gives .0000001. The offset can carry the year past four
    // digits or back to 0000.
    struct Case {
        long long sec;
        int nsec;
        const char* rfc3339;
        const char* nano_utc;
        const char* nano_plus1;
        const char* nano_minus530;
        const char* run;
        const char* log_minus530;
    } cases[] = {
    {1709647629LL, 0, "2024-03-05T14:07:09Z", "2024-03-05T14:07:09Z", "2024-03-05T15:07:09+01:00", "2024-03-05T08:37:09-05:30", "2024-03-05T14-07-09", "2024/03/05 08:37:09"},
    {1709647629LL, 500000000, "2024-03-05T14:07:09Z", "2024-03-05T14:07:09.5Z", "2024-03-05T15:07:09.5+01:00", "2024-03-05T08:37:09.5-05:30", "2024-03-05T14-07-09", "2024/03/05 08:37:09"},
    {1709647629LL, 123456789, "2024-03-05T14:07:09Z", "2024-03-05T14:07:09.123456789Z", "2024-03-05T15:07:09.123456789+01:00", "2024-03-05T08:37:09.123456789-05:30", "2024-03-05T14-07-09", "2024/03/05 08:37:09"},
    {1709647629LL, 100, "2024-03-05T14:07:09Z", "2024-03-05T14:07:09.0000001Z", "2024-03-05T15:07:09.0000001+01:00", "2024-03-05T08:37:09.0000001-05:30", "2024-03-05T14-07-09", "2024/03/05 08:37:09"},
    {0LL, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z", "1970-01-01T01:00:00+01:00", "1969-12-31T18:30:00-05:30", "1970-01-01T00-00-00", "1969/12/31 18:30:00"},
    {-1LL, 999999999, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.999999999Z", "1970-01-01T00:59:59.999999999+01:00", "1969-12-31T18:29:59.999999999-05:30", "1969-12-31T23-59-59", "1969/12/31 18:29:59"},
    {951782400LL, 0, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z", "2000-02-29T01:00:00+01:00", "2000-02-28T18:30:00-05:30", "2000-02-29T00-00-00", "2000/02/28 18:30:00"},
    {253402300799LL, 0, "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", "10000-01-01T00:59:59+01:00", "9999-12-31T18:29:59-05:30", "9999-12-31T23-59-59", "9999/12/31 18:29:59"},
    {-62135596800LL, 0, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z", "0001-01-01T01:00:00+01:00", "0000-12-31T18:30:00-05:30", "0001-01-01T00-00-00", "0000/12/31 18:30:00"},
    {4102444800LL, 10, "2100-01-01T00:00:00Z", "2100-01-01T00:00:00.00000001Z", "2100-01-01T01:00:00.00000001+01:00", "2099-12-31T18:30:00.00000001-05:30", "2100-01-01T00-00-00", "2099/12/31 18:30:00"},
    };
    for (const auto& c : cases) {
        Time t{c.sec, c.nsec};
        EXPECT_EQ(rfc3339_utc(t), c.rfc3339);
        EXPECT_EQ(rfc3339nano_utc(t), c.nano_utc);
        // An offset of zero is written as Z, not +00:00.
        EXPECT_EQ(rfc3339nano(t, 0), c.nano_utc);
        EXPECT_EQ(rfc3339nano(t, 3600), c.nano_plus1);
        // The sign covers hours and minutes together: -19800 seconds takes 14:07:09 back to
        // 08:37:09.
        EXPECT_EQ(rfc3339nano(t, -(5 * 3600 + 30 * 60)), c.nano_minus530);
        EXPECT_EQ(run_stamp(t), c.run);
        EXPECT_EQ(log_stamp(t, -(5 * 3600 + 30 * 60)), c.log_minus530);
    }
}

TEST(Time, Conversions) {
    // A FILETIME counts 100 ns ticks from the start of 1601. The epoch of 1970 lies
    // 116444736000000000 ticks later, which is 11644473600 seconds, so one extra tick is 100 ns
    // and zero gives a negative second count.
    EXPECT_EQ(Time::from_filetime(116444736000000000ULL), (Time{0, 0}));
    EXPECT_EQ(Time::from_filetime(116444736000000001ULL), (Time{0, 100}));
    EXPECT_EQ(Time::from_filetime(133540000000000000ULL), (Time{1709526400, 0}));
    EXPECT_EQ(Time::from_filetime(0), (Time{-11644473600LL, 0}));
    EXPECT_EQ(rfc3339_utc(Time::from_filetime(0)), "1601-01-01T00:00:00Z");

    // Division must round toward minus infinity here. Truncating would give 0 seconds and -1 ns,
    // which breaks the rule that nsec lies between 0 and 999999999.
    EXPECT_EQ(Time::from_unix_nanos(-1), (Time{-1, 999999999}));
    EXPECT_EQ(Time::from_unix_nanos(1500000000), (Time{1, 500000000}));
    EXPECT_EQ((Time{3, 7}).unix_nanos(), 3000000007LL);
    EXPECT_LT((Time{1, 999999999}), (Time{2, 0}));

    auto tp = std::chrono::system_clock::time_point(std::chrono::seconds(1709647629));
    EXPECT_EQ(Time::from(tp), (Time{1709647629, 0}));
    Time now = Time::now();
    EXPECT_GE(now.nsec, 0);
    EXPECT_LT(now.nsec, 1000000000);
    EXPECT_GT(now.sec, 1700000000);  // any machine clock running this is past 2023
}

TEST(Time, CivilFields) {
    // The arguments are seconds, nanoseconds and the offset in seconds; the 5 comes back as nsec.
    CivilTime c = civil_from(1709647629, 5, 0);
    EXPECT_EQ(c.year, 2024);
    EXPECT_EQ(c.month, 3);
    EXPECT_EQ(c.day, 5);
    EXPECT_EQ(c.hour, 14);
    EXPECT_EQ(c.minute, 7);
    EXPECT_EQ(c.second, 9);
    EXPECT_EQ(c.nsec, 5);
    CivilTime leap = civil_from(951782400 - 1, 0, 0);  // the second before 2000-02-29
    EXPECT_EQ(leap.month, 2);
    EXPECT_EQ(leap.day, 28);
    EXPECT_EQ(leap.hour, 23);
}

TEST(LocalTime, ConsistentWithTheLocalOffset) {
    Time t{1709647629, 120000000};
    int off = local_offset_seconds(t);
    // Zones in use reach at most 14 hours from UTC, so a larger result points to a wrong unit or a
    // wrong date.
    EXPECT_LE(off, 14 * 3600);
    EXPECT_GE(off, -14 * 3600);
    EXPECT_EQ(rfc3339nano_local(t), rfc3339nano(t, off));
    EXPECT_EQ(log_stamp(t), log_stamp(t, off));
    // The log stamp is the local wall clock the C library reports.
    std::time_t tt = static_cast<std::time_t>(t.sec);
    const std::tm* tm = std::localtime(&tt);
    // strftime reads through this pointer, so a null result has to stop the test here.
    ASSERT_NE(tm, nullptr);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", tm);
    EXPECT_EQ(log_stamp(t), buf);
}

#ifndef _WIN32
// POSIX zone rules need no zone database, so these run on any Linux machine.
class ZoneGuard {
public:
    explicit ZoneGuard(const char* tz) {
        // The old value is copied before setenv, which may invalidate the pointer from getenv.
        if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
        setenv("TZ", tz, 1);
        // The C library reads TZ again only when told to, so both the change and the restoration
        // end with tzset.
        tzset();
    }
    ~ZoneGuard() {
        if (had_) setenv("TZ", saved_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    std::string saved_;
    // Tells an unset variable from one set to an empty string, since the destructor must remove
    // the first and restore the second.
    bool had_ = false;
};

TEST(LocalTime, FollowsTheZoneAndItsSummerTime) {
    {
        // POSIX zone strings count hours west of Greenwich as positive, so -5:30 means UTC+05:30.
        // The guard lives until its block ends, which keeps the zones from overlapping.
        ZoneGuard z("XST-5:30");
        Time t{1709647629, 500000000};
        EXPECT_EQ(local_offset_seconds(t), 5 * 3600 + 30 * 60);
        EXPECT_EQ(rfc3339nano_local(t), "2024-03-05T19:37:09.5+05:30");
        EXPECT_EQ(log_stamp(t), "2024/03/05 19:37:09");
    }
    {
        // Summer time runs from the second Sunday in March to the first Sunday in November. 5
        // March 2024 falls before the change and 1 July after it, so one zone must give two
        // offsets.
        ZoneGuard z("EST5EDT,M3.2.0,M11.1.0");
        EXPECT_EQ(rfc3339nano_local(Time{1709647629, 0}), "2024-03-05T09:07:09-05:00");  // winter
        EXPECT_EQ(rfc3339nano_local(Time{1719842400, 0}), "2024-07-01T10:00:00-04:00");  // summer
    }
    {
        ZoneGuard z("UTC0");
        EXPECT_EQ(rfc3339nano_local(Time{1709647629, 0}), "2024-03-05T14:07:09Z");
    }
}
#endif

}  // namespace
}  // namespace qn
