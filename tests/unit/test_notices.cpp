// What the programs on the library say of a window's missing hours: which hours a replay
// asks for, and the one line that stands for the library's line per missing hour.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "korvantis_notices.h"

namespace {

// Local time is UTC here, so that the hours are plain numbers.
class Notices_Text : public ::testing::Test {
 protected:
   // Setting the variable isn't enough: tzset makes the C library take it up before hours are
   // worked out.
   void SetUp() override
   {
      setenv("TZ", "UTC", 1);
      tzset();
   }
};

// 2026-12-31 16:30:00 UTC
constexpr uint32_t kNow = 1798734600;
// Half an hour before kNow, the start of the hour that is still being recorded.
constexpr uint32_t kHour = 1798732800;  // 16:00

TEST_F(Notices_Text, HoursAsked)
{
   struct Case {
      const char *what;
      uint32_t start, end;
      int asked;
   };
   // Hours are counted by what they touch: 15:50 to 16:30 is two. The longest window starts at
   // 15:30:01 the day before and touches 26 clock hours, but both 15:00 hours share one archive
   // name, which leaves 25.
   const std::vector<Case> cases = {
      {"ten minutes of this hour", kNow - 600, kNow, 1},
      {"across the hour", kHour - 600, kNow, 2},
      {"a window ending in the future ends now", kNow - 600, kNow + 7200, 1},
      {"the longest window: each archive name once", kNow - 89999, kNow, 25},
      {"exactly a day back: the first hour's archive is the last one's", kHour - 86400, kNow, 25},
      {"three past hours", kHour - 3 * 3600, kHour - 1, 3},
      {"the same hour a day ago is its archive, not the live log", kHour - 86400,
       kHour - 86400 + 60, 1},
   };
   for (const Case &c : cases)
      EXPECT_EQ(notices_hours_asked(c.start, c.end, time_t(kNow)), c.asked) << c.what;
}

TEST_F(Notices_Text, OneLineForTheMissingHours)
{
   // Turns hours back from 16:00 into start times: 1 is 15:00 and 24 is 16:00 the day before.
   auto hours = [](std::initializer_list<int> back) {
      std::vector<uint32_t> v;
      for (int b : back) v.push_back(kHour - uint32_t(b) * 3600);
      return v;
   };
   const std::string why = " asked (the daemon was not running, or the history is younger); ";
   struct Case {
      const char *what;
      std::vector<uint32_t> missing;
      int asked;
      bool seen;
      std::string text;
   };
   // In the unsorted case, 24 and 23 back are 16:00 and 17:00, and 3 and 2 back are 13:00 and
   // 14:00: two stretches, though the text names just the outer ends. With nothing seen, missing
   // hours give the line about an empty window instead of a count.
   const std::vector<Case> cases = {
      {"nothing missing", {}, 25, true, ""},
      {"nothing missing, nothing seen: the program says so itself", {}, 1, false, ""},
      {"one hour", hours({1}), 2, true,
       "no record for 1 of the 2 hours" + why + "missing: 2026-12-31 15:00"},
      {"a stretch, in any order, named by its first and last hour", hours({2, 24, 3, 23}), 25, true,
       "no record for 4 of the 25 hours" + why +
          "missing: 2026-12-30 16:00 to 2026-12-31 14:00, "
          "in 2 stretches"},
      {"one stretch across midnight", hours({17, 16, 18}), 25, true,
       "no record for 3 of the 25 hours" + why + "missing: 2026-12-30 22:00 to 2026-12-31 00:00"},
      {"the same hour told twice counts once", hours({1, 1}), 2, true,
       "no record for 1 of the 2 hours" + why + "missing: 2026-12-31 15:00"},
      {"no record at all", hours({0, 1}), 2, false,
       "nothing recorded in this window; start recording with korvantis_start"},
   };
   for (const Case &c : cases)
      EXPECT_EQ(notices_missing_text(c.missing, c.asked, c.seen), c.text) << c.what;
}

}  // namespace
