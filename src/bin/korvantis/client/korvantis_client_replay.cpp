// History replay: a window over the days kept (days/YYYY-MM-DD/), the hourly archives of the
// last 24 hours and, for the current hour, the live log.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include "client/client_handle.h"
#include "base/korvantis_guard.h"
#include "base/korvantis_util.h"

namespace {

int _date_key(const struct tm &t)
{
   return (t.tm_year + 1900) * 10000 + (t.tm_mon + 1) * 100 + t.tm_mday;
}

struct tm _local(time_t t)
{
   struct tm out;
   memset(&out, 0, sizeof(out));
   localtime_r(&t, &out);
   return out;
}

int _mtime_key(const std::string &path)
{
   struct stat st;
   if (stat(path.c_str(), &st) != 0) return 0;
   return _date_key(_local(st.st_mtime));
}

bool _exists(const std::string &path)
{
   struct stat st;
   return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The archives a day directory holds for the hour of the slot, in the order of their
// records: "HH.lz4", then the second pass of an hour that the clock repeated ("HH+ZZZZ.lz4",
// with its offset from UTC).
std::vector<std::string> _day_archives(const Client_Hour &slot)
{
   std::string day = korvantis_day_name(slot.start);
   std::vector<std::string> found;
   if (day.empty()) return found;
   char name[64];
   snprintf(name, sizeof(name), "%02i.lz4", slot.hour);
   std::string plain = korvantis_day_path(day.c_str(), name);
   if (_exists(plain)) found.push_back(plain);
   std::string last_offset;
   for (time_t t : {slot.start, slot.start + 3600}) {
      struct tm lt = _local(t);
      char offset[16] = {};
      if (lt.tm_hour != slot.hour || !strftime(offset, sizeof(offset), "%z", &lt)) continue;
      if (offset == last_offset) continue;
      last_offset = offset;
      snprintf(name, sizeof(name), "%02i%s.lz4", slot.hour, offset);
      std::string repeated = korvantis_day_path(day.c_str(), name);
      if (_exists(repeated)) found.push_back(repeated);
   }
   return found;
}

}  // namespace

uint32_t client_replay_span_max()
{
   // The days kept: every directory of a day's name under days/.
   uint32_t days = 0;
   std::string path = korvantis_days_path();
   if (DIR *dir = path.empty() ? nullptr : opendir(path.c_str())) {
      while (dirent *ent = readdir(dir)) {
         if (!korvantis_day_name_is(ent->d_name)) continue;
         struct stat st;
         std::string day = korvantis_day_path(ent->d_name);
         if (lstat(day.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) days++;
      }
      closedir(dir);
   }
   if (days > KORVANTIS_CLIENT_DAYS_MAX) days = KORVANTIS_CLIENT_DAYS_MAX;
   return KORVANTIS_CLIENT_REPLAY_SPAN_MAX + days * 86400u;
}

std::vector<std::string> client_replay_files(Korvantis_Client *client, uint32_t start,
                                             uint32_t end_time, std::vector<uint32_t> *hours)
{
   time_t now = time(nullptr);
   struct tm now_tm = _local(now);
   int today = _date_key(now_tm);
   int yesterday = _date_key(_local(now - 86400));
   Client_Hour current = {today, now_tm.tm_hour, now};

   // Nothing is recorded after now: a window reaching into the future, or up to the end of the
   // record (an end of 0), ends at the live log.
   time_t end = end_time ? time_t(end_time) : now;
   if (end > now && time_t(start) <= now) end = now;
   std::vector<Client_Hour> slots = client_replay_hours(time_t(start), end);

   // The hours from here on are in the log directory; earlier ones moved into their days
   // when their names came round again.
   time_t recent = current.start - 86400;
   std::vector<std::string> names;
   std::vector<time_t> starts;
   // The days' archives, accepted by their directories' dates.
   std::vector<bool> dated;
   for (size_t i = 0; i < slots.size(); i++) {
      if (i + 1 == slots.size() && slots[i] == current) {
         char *live = korvantis_log_path();
         names.push_back(live ? live : "");
         starts.push_back(slots[i].start);
         dated.push_back(false);
         free(live);
         continue;
      }
      std::vector<std::string> kept;
      if (slots[i].start < recent) kept = _day_archives(slots[i]);
      for (std::string &path : kept) {
         names.push_back(std::move(path));
         starts.push_back(slots[i].start);
         dated.push_back(true);
      }
      if (kept.empty()) {
         names.push_back(korvantis_archive_path(slots[i].hour, -1));
         starts.push_back(slots[i].start);
         dated.push_back(false);
      }
   }

   std::vector<std::string> files;
   for (size_t i = 0; i < names.size(); i++) {
      if (dated[i]) {
         files.push_back(names[i]);
         if (hours) hours->push_back(uint32_t(starts[i]));
         continue;
      }
      bool later = false;
      for (size_t j = i + 1; j < names.size() && !later; j++) later = names[j] == names[i];
      if (later || names[i].empty()) continue;
      int key = _mtime_key(names[i]);
      if (key != today && key != yesterday) {
         client_notice(client, KORVANTIS_NOTICE_MISSING_HOUR, uint32_t(starts[i]),
                       "cowardly ignoring: %s", names[i].c_str());
         if (client->stopped) return {};
         continue;
      }
      files.push_back(names[i]);
      if (hours) hours->push_back(uint32_t(starts[i]));
   }
   return files;
}

namespace {

// The window is not empty and its span within the limit; one up to the end of the record (an
// end of 0) is counted to now.
bool _span_ok(const Korvantis_Client *client)
{
   if (client->time_end == 0) {
      uint32_t now = uint32_t(time(nullptr));
      return client->time_start <= now && now - client->time_start <= client_replay_span_max();
   }
   return client->time_start < client->time_end &&
          client->time_end - client->time_start <= client_replay_span_max();
}

// The files of the window, each read as `read` has it; the number read, -1 when the window is
// refused.
template <typename Read>
int32_t _files_read(Korvantis_Client *client, Read read)
{
   if (!client || !client->window || !_span_ok(client)) return -1;
   std::vector<uint32_t> hours;
   std::vector<std::string> files =
      client_replay_files(client, client->time_start, client->time_end, &hours);
   // A file that turns out damaged is reported and dropped; the next file's broadcast then
   // reports the gap. A stop from a callback ends the replay.
   int32_t n = 0;
   for (size_t i = 0; i < files.size(); i++) {
      n++;
      if (!client_source_replace(client, files[i].c_str())) continue;
      client->source_hour = hours[i];
      read();
      client->source_hour = 0;
      if (client->stopped) break;
   }
   return n;
}

Eina_Bool _replay(Korvantis_Client *client)
{
   return _files_read(client, [client] { client_read_reported(client); }) > 0;
}

// Reads the file whole, from a window that holds every record, and hands nothing out.
void _check_one(Korvantis_Client *client)
{
   uint32_t start = client->time_start, end = client->time_end;
   client->time_start = 0;
   client->time_end = 0;
   client->checking = EINA_TRUE;
   client_read_reported(client);
   client->checking = EINA_FALSE;
   client->time_start = start;
   client->time_end = end;
}

}  // namespace

std::vector<Client_Hour> client_replay_hours(time_t start, time_t end)
{
   std::vector<Client_Hour> slots;
   for (time_t t = start; t <= end;) {
      struct tm lt = _local(t);
      Client_Hour slot = {_date_key(lt), lt.tm_hour, t - (lt.tm_min * 60 + lt.tm_sec)};
      if (slots.empty() || !(slots.back() == slot)) slots.push_back(slot);
      // On to the start of the next local hour.
      time_t next = t + 3600 - (lt.tm_min * 60 + lt.tm_sec);
      if (next <= t) next = t + 1;
      t = next;
   }
   return slots;
}

Eina_Bool korvantis_client_replay(Korvantis_Client *client)
{
   if (!client) return EINA_FALSE;
   client->stopped = EINA_FALSE;
   Client_Busy busy(client);
   return korvantis_guard("files", EINA_FALSE, [&] { return _replay(client); });
}

int32_t korvantis_client_check(Korvantis_Client *client)
{
   if (!client) return -1;
   client->stopped = EINA_FALSE;
   Client_Busy busy(client);
   return korvantis_guard("files", int32_t(-1),
                          [&] { return _files_read(client, [client] { _check_one(client); }); });
}

uint32_t korvantis_client_history_span(void)
{
   return korvantis_guard("days", uint32_t(KORVANTIS_CLIENT_REPLAY_SPAN_MAX),
                          [] { return client_replay_span_max(); });
}
