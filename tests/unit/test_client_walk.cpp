// The hours a replay visits: every local hour from the hour of the window's start to the hour
// of its end, with the clock changes of daylight-saving time.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "client/client_handle.h"

namespace {

// Checks client_replay_hours() against lists of expected local hours. Each table row gives a zone
// and two UTC instants; the parameterised test sets TZ, calls tzset(), runs the walk and compares
// hour numbers in order, so a repeat or a gap fails. A second test checks date keys across
// midnight. TZ is process-wide, so both tests unset it before they end.
time_t _utc(int year, int month, int day, int hour, int minute, int second)
{
   struct tm t = {};
   t.tm_year = year - 1900;
   t.tm_mon = month - 1;
   t.tm_mday = day;
   t.tm_hour = hour;
   t.tm_min = minute;
   t.tm_sec = second;
   // timegm() reads the fields as UTC whatever TZ says, so the table's instants stay put when a
   // test changes the zone.
   return timegm(&t);
}

struct Walk_Case {
   const char *name;
   const char *zone;
   time_t start;
   time_t end;
   std::vector<int> hours;
};

// _range(13, 23, _range(0, 14)) wraps past midnight: 13 to 23, then 0 to 14, 11 + 15 = 26 hours.
std::vector<int> _range(int from, int to_inclusive, std::vector<int> then = {})
{
   std::vector<int> out;
   for (int h = from; h <= to_inclusive; h++) out.push_back(h);
   out.insert(out.end(), then.begin(), then.end());
   return out;
}

// 89999 seconds are 24:59:59. From 13:59:59 the window ends at 14:59:58 next day and touches 26
// hours; from 13:00:00 it ends at 13:59:59 and touches 25.
const Walk_Case _walks[] = {
   {"across_the_hour", "UTC", _utc(2026, 6, 1, 13, 40, 0), _utc(2026, 6, 1, 14, 10, 0), {13, 14}},
   {"inside_one_hour", "UTC", _utc(2026, 6, 1, 9, 0, 0), _utc(2026, 6, 1, 9, 59, 59), {9}},
   {"two_hours_ending_mid_hour",
    "UTC",
    _utc(2026, 6, 1, 12, 25, 0),
    _utc(2026, 6, 1, 14, 25, 0),
    {12, 13, 14}},
   {"longest_window_26_hours", "UTC", _utc(2026, 6, 1, 13, 59, 59),
    _utc(2026, 6, 1, 13, 59, 59) + 89999, _range(13, 23, _range(0, 14))},
   {"longest_window_from_a_whole_hour", "UTC", _utc(2026, 6, 1, 13, 0, 0),
    _utc(2026, 6, 1, 13, 0, 0) + 89999, _range(13, 23, _range(0, 13))},
   // 2026-10-25 in Berlin: 03:00 summer time becomes 02:00 winter time; 02 comes once.
   {"repeated_hour_once",
    "Europe/Berlin",
    _utc(2026, 10, 24, 23, 30, 0),
    _utc(2026, 10, 25, 2, 30, 0),
    {1, 2, 3}},
   // 2026-03-29 in Berlin: 02:00 winter time becomes 03:00 summer time; 02 never comes.
   {"skipped_hour_not_at_all",
    "Europe/Berlin",
    _utc(2026, 3, 29, 0, 30, 0),
    _utc(2026, 3, 29, 1, 30, 0),
    {1, 3}},
};

struct Walk : testing::TestWithParam<Walk_Case> {};

TEST_P(Walk, VisitsEveryLocalHourOnce)
{
   const Walk_Case &c = GetParam();
   setenv("TZ", c.zone, 1);
   tzset();
   std::vector<int> hours;
   for (const Client_Hour &h : client_replay_hours(c.start, c.end)) hours.push_back(h.hour);
   EXPECT_EQ(hours, c.hours);
   unsetenv("TZ");
   tzset();
}

INSTANTIATE_TEST_SUITE_P(Replay, Walk, testing::ValuesIn(_walks),
                         [](const testing::TestParamInfo<Walk_Case> &i) {
                            return std::string(i.param.name);
                         });

TEST(Replay, HoursOfTwoDaysCarryTheirDates)
{
   setenv("TZ", "UTC", 1);
   tzset();
   std::vector<Client_Hour> hours =
      client_replay_hours(_utc(2026, 2, 28, 23, 30, 0), _utc(2026, 3, 1, 0, 30, 0));
   // The key is year * 10000 + month * 100 + day, so it changes at midnight between these two
   // hours.
   ASSERT_EQ(hours.size(), 2u);
   EXPECT_EQ(hours[0].key, 20260228);
   EXPECT_EQ(hours[1].key, 20260301);
   unsetenv("TZ");
   tzset();
}

}  // namespace
