/*
 * Gathers the hours a replay finds no file for and puts them into one sentence. While the library
 * runs, the callback stores the start of each missing hour in the caller's Notices; afterwards the
 * window is turned into a count of the files asked for, and the two are set side by side. The
 * Notices object is the callback's data pointer, so it must stay at its address as long as the
 * client can call back.
 */
#include "korvantis_notices.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "korvantis_window.h"

namespace {

void _notice(Korvantis_Client *, int32_t code, uint32_t time, const char *message, void *data)
{
   Notices &notices = *static_cast<Notices *>(data);
   if (code == KORVANTIS_NOTICE_MISSING_HOUR) {
      notices.missing.push_back(time);
      return;
   }
   if (code == KORVANTIS_NOTICE_WAITING) {
      if (notices.waiting_said) return;
      notices.waiting_said = true;
   }
   // A notice of a later version of the library is said as the library would say it.
   fprintf(stderr, "%s\n", message);
}

struct Hour {
   int date;  // YYYYMMDD, local
   int hour;  // 0 to 23, local
   bool operator==(const Hour &o) const
   {
      return date == o.date && hour == o.hour;
   }
};

// Takes the local minutes and seconds off t, so 14:25:10 gives t - 1510 as the start of hour 14.
// This also holds in zones whose offset is not a whole number of hours, where rounding t itself to
// 3600 would not.
Hour _hour(time_t t, time_t *start)
{
   struct tm lt;
   memset(&lt, 0, sizeof(lt));
   localtime_r(&t, &lt);
   *start = t - (lt.tm_min * 60 + lt.tm_sec);
   return Hour{(lt.tm_year + 1900) * 10000 + (lt.tm_mon + 1) * 100 + lt.tm_mday, lt.tm_hour};
}

std::string _hour_text(uint32_t t)
{
   return window_local_text(time_t(t), "%Y-%m-%d %H:%M");
}

}  // namespace

void notices_attach(Notices &notices, Korvantis_Client *client)
{
   korvantis_client_notice_callback_set(client, _notice, &notices);
}

int notices_hours_asked(uint32_t start, uint32_t end, time_t now)
{
   time_t last = time_t(end) > now ? now : time_t(end);
   std::vector<Hour> hours;
   for (time_t t = time_t(start); t <= last;) {
      time_t hour_start;
      Hour h = _hour(t, &hour_start);
      // When the clock is set back, two steps in a row can give the same date and hour; they count
      // once.
      if (hours.empty() || !(hours.back() == h)) hours.push_back(h);
      time_t next = hour_start + 3600;
      t = next > t ? next : t + 1;
   }
   time_t unused;
   Hour current = _hour(now, &unused);
   int asked = 0;
   for (size_t i = 0; i < hours.size(); i++) {
      if (i + 1 == hours.size() && hours[i] == current) {
         asked++;  // the live log
         continue;
      }
      // An archive is read once, for the last hour of the window that has its name.
      bool later = false;
      // For a window from yesterday 10:00 to now, today 12:30, the list has 27 hours. Yesterday's
      // 10 and 11 give way to today's, but yesterday's 12 still counts, because today's 12 comes
      // from the live log and not from an archive: 25 in all.
      for (size_t j = i + 1; j < hours.size() && !later; j++)
         later = hours[j].hour == hours[i].hour && !(j + 1 == hours.size() && hours[j] == current);
      if (!later) asked++;
   }
   return asked;
}

std::string notices_missing_text(std::vector<uint32_t> missing, int asked, bool seen)
{
   if (missing.empty()) return "";
   if (!seen) return "nothing recorded in this window; start recording with korvantis_start";
   // unique only drops equal neighbours, and front and back below must be the first and last hour.
   std::sort(missing.begin(), missing.end());
   missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
   int count = int(missing.size());
   int stretches = 1;
   // Starts at 10:00, 11:00 and 14:00 make two stretches.
   for (size_t i = 1; i < missing.size(); i++)
      if (missing[i] - missing[i - 1] > 3600) stretches++;
   std::string text = "no record for " + std::to_string(count) + " of the " +
                      std::to_string(std::max(asked, count)) + (asked == 1 ? " hour" : " hours") +
                      " asked (the daemon was not running, or the history is younger); missing: " +
                      _hour_text(missing.front());
   if (count > 1) text += " to " + _hour_text(missing.back());
   if (stretches > 1) text += ", in " + std::to_string(stretches) + " stretches";
   return text;
}

bool notices_missing_say(const Notices &notices, uint32_t start, uint32_t end, bool seen)
{
   std::string text =
      notices_missing_text(notices.missing, notices_hours_asked(start, end, time(nullptr)), seen);
   if (text.empty()) return false;
   fprintf(stderr, "%s: %s\n", notices.program, text.c_str());
   return !seen;
}
