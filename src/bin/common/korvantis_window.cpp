/*
 * Turns the text of the window options into a pair of Unix times and an optional file.
 * window_option_take is given one getopt_long code at a time and stores the parsed value in
 * Window_Options, with window_duration_parse and window_time_parse doing the reading.
 * window_resolve has to run after the last option, because only then can it see contradictions and
 * fill in the defaults. The parsers share small helpers that move a pointer through the text, so
 * that the caller can check what follows. The current time is passed in by the caller, so one
 * value of it can serve the whole command line.
 */
#include "korvantis_window.h"

#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <climits>

const char *const WINDOW_USAGE =
   "  --since DURATION   the last DURATION (s, m, h, d: 90m, 1h30m, 3d, 1d12h)\n"
   "  --from TIME        from TIME: \"YYYY-MM-DD HH:MM[:SS]\", \"HH:MM[:SS]\" (the last one),\n"
   "                     \"@EPOCH\"\n"
   "  --to TIME          up to TIME (with --from; default now)\n"
   "  --file PATH        one live log or archive instead of the history\n";

namespace {

// Digits only, into *out; false on none, a sign, or overflow.
bool _number(const char *&p, long *out)
{
   if (!isdigit((unsigned char)*p)) return false;
   long v = 0;
   while (isdigit((unsigned char)*p)) {
      int d = *p - '0';
      // Tested before the multiplication, because signed overflow is undefined: v * 10 + d fits
      // exactly when v is at most (LONG_MAX - d) / 10.
      if (v > (LONG_MAX - d) / 10) return false;
      v = v * 10 + d;
      p++;
   }
   *out = v;
   return true;
}

// Exactly "NN" digits in [lo, hi].
bool _field(const char *&p, int width, int lo, int hi, int *out)
{
   int v = 0;
   // A NUL is not a digit, so a text that is too short ends the loop before p can pass its end.
   // After a false result the position of p means nothing.
   for (int k = 0; k < width; k++, p++) {
      if (!isdigit((unsigned char)*p)) return false;
      v = v * 10 + (*p - '0');
   }
   if (v < lo || v > hi) return false;
   *out = v;
   return true;
}

// "HH:MM[:SS]" (the hour may have one digit) at p, to the end of the text.
bool _clock(const char *p, int *h, int *m, int *s)
{
   // One digit right before a colon selects width 1, so "9:05" is read as 9 and 05; otherwise two
   // digits are required. p[1] is looked at only once p[0] is known to be a digit.
   int width = isdigit((unsigned char)p[0]) && p[1] == ':' ? 1 : 2;
   if (!_field(p, width, 0, 23, h) || *p++ != ':' || !_field(p, 2, 0, 59, m)) return false;
   *s = 0;
   if (*p == ':') {
      p++;
      if (!_field(p, 2, 0, 59, s)) return false;
   }
   return *p == '\0';
}

// Local time of the fields; false when they name no such day (31 February) or the clock
// cannot be represented.
bool _local(int year, int mon, int day, int h, int m, int s, time_t *out)
{
   struct tm t;
   memset(&t, 0, sizeof(t));
   t.tm_year = year - 1900;
   t.tm_mon = mon - 1;
   t.tm_mday = day;
   t.tm_hour = h;
   t.tm_min = m;
   t.tm_sec = s;
   // -1 lets mktime work out whether summer time applies at that moment.
   t.tm_isdst = -1;
   time_t v = mktime(&t);
   if (v == time_t(-1)) return false;
   // mktime normalises instead of failing: 31 February comes back as a day in early March, so
   // tm_mon is 2 instead of 1 and the date is refused. The time of day is not compared.
   if (t.tm_year != year - 1900 || t.tm_mon != mon - 1 || t.tm_mday != day) return false;
   *out = v;
   return true;
}

const struct option _options[] = {
   {"since", required_argument, nullptr, WINDOW_OPTION_SINCE},
   {"from", required_argument, nullptr, WINDOW_OPTION_FROM},
   {"to", required_argument, nullptr, WINDOW_OPTION_TO},
   {"file", required_argument, nullptr, WINDOW_OPTION_FILE},
};

}  // namespace

bool window_duration_parse(const char *text, long *seconds)
{
   if (!text || !*text) return false;
   const char *p = text;
   long total = 0;
   int last_unit = INT_MAX;  // units must come in falling order, each once
   while (*p) {
      long v;
      if (!_number(p, &v)) return false;
      long unit;
      int rank;
      switch (*p) {
         case 'd':
            unit = 86400, rank = 4;
            p++;
            break;
         case 'h':
            unit = 3600, rank = 3;
            p++;
            break;
         case 'm':
            unit = 60, rank = 2;
            p++;
            break;
         case 's':
            unit = 1, rank = 1;
            p++;
            break;
         case '\0':
            // A bare number is taken only while the total is still 0, so "600" means 600 seconds
            // and "1h30" is refused. p stays on the NUL, which ends the loop.
            if (p - text != long(strlen(text)) || total != 0) return false;
            unit = 1, rank = 0;
            break;
         default:
            return false;
      }
      // Equal ranks are refused too, so "1h1h" fails just as "30m1h" does. "1d12h" passes with
      // ranks 4 and 3 and gives 86400 + 43200 = 129600.
      if (rank >= last_unit) return false;
      last_unit = rank;
      // Covers the product and the sum in one test: v * unit must fit into what total leaves below
      // LONG_MAX.
      if (v > (LONG_MAX - total) / unit) return false;
      total += v * unit;
   }
   if (total <= 0) return false;
   *seconds = total;
   return true;
}

bool window_time_parse(const char *text, time_t now, time_t *out)
{
   if (!text || !*text) return false;
   if (text[0] == '@') {
      const char *p = text + 1;
      long v;
      // A window keeps its ends in 32 bits, so a later epoch is refused already here.
      if (!_number(p, &v) || *p != '\0' || v > long(UINT32_MAX)) return false;
      *out = time_t(v);
      return true;
   }
   int h, m, s;
   if (strchr(text, '-')) {
      const char *p = text;
      int year, mon, day;
      // 2105 is the last whole year that fits into 32-bit Unix seconds.
      if (!_field(p, 4, 1970, 2105, &year) || *p++ != '-' || !_field(p, 2, 1, 12, &mon) ||
          *p++ != '-' || !_field(p, 2, 1, 31, &day))
         return false;
      if (*p != ' ' && *p != 'T') return false;
      p++;
      if (!_clock(p, &h, &m, &s)) return false;
      return _local(year, mon, day, h, m, s, out);
   }
   if (!_clock(text, &h, &m, &s)) return false;
   // The latest such moment that is not in the future: today's, or else yesterday's, so that
   // "23:30" typed just after midnight names the half hour that has just been.
   struct tm day;
   memset(&day, 0, sizeof(day));
   localtime_r(&now, &day);
   time_t t;
   if (_local(day.tm_year + 1900, day.tm_mon + 1, day.tm_mday, h, m, s, &t) && t <= now) {
      *out = t;
      return true;
   }
   // Noon of the day before, whatever the changes of the clock in between.
   day.tm_mday -= 1;
   day.tm_hour = 12;
   day.tm_min = day.tm_sec = 0;
   day.tm_isdst = -1;
   // mktime also carries the day over: on 1 March tm_mday is 0 here and becomes the last day of
   // February, with month and year following.
   if (mktime(&day) == time_t(-1)) return false;
   return _local(day.tm_year + 1900, day.tm_mon + 1, day.tm_mday, h, m, s, out);
}

std::vector<struct option> window_long_options(std::initializer_list<struct option> own)
{
   std::vector<struct option> all(own);
   for (const struct option &o : _options) all.push_back(o);
   // getopt_long finds the end of its table by this zero entry, so nothing may be added behind it.
   all.push_back(option{nullptr, 0, nullptr, 0});
   return all;
}

Window_Parse window_option_take(Window_Options &options, int code, const char *value, time_t now,
                                std::string *error)
{
   const char *name = nullptr;
   for (const struct option &o : _options)
      if (o.val == code) name = o.name;
   if (!name) return Window_Parse::NOT_MINE;

   // value must not be null here; the window's entries are all required_argument, so getopt_long
   // supplies one.
   std::string bad = std::string("bad value for --") + name + ": \"" + value + "\"";
   if (code == WINDOW_OPTION_SINCE) {
      long seconds;
      if (!window_duration_parse(value, &seconds)) {
         *error = bad;
         return Window_Parse::BAD;
      }
      options.since = seconds;
   } else if (code == WINDOW_OPTION_FILE) {
      if (!*value) {
         *error = bad;
         return Window_Parse::BAD;
      }
      options.file = value;
   } else {
      time_t t;
      if (!window_time_parse(value, now, &t)) {
         *error = bad;
         return Window_Parse::BAD;
      }
      (code == WINDOW_OPTION_FROM ? options.from : options.to) = t;
   }
   return Window_Parse::TAKEN;
}

bool window_resolve(const Window_Options &options, time_t now, long default_since, Window *out,
                    std::string *error)
{
   // Asks whether the options were given, not what they hold: "--from @0" counts as given.
   if (options.since && (options.from || options.to)) {
      *error = "--since cannot be combined with --from or --to";
      return false;
   }
   if (options.to && !options.from) {
      *error = "--to needs --from";
      return false;
   }
   time_t start, end;
   if (options.from) {
      start = *options.from;
      end = options.to ? *options.to : now;
      if (start > end) {
         *error = options.to ? "--from is after --to" : "--from is in the future";
         return false;
      }
   } else {
      long span = options.since ? *options.since : default_since;
      end = now;
      // A span that reaches back past the epoch starts at 0: with now = 1000 and a span of 3600
      // the start would otherwise be -2600 and the window refused.
      start = span >= now ? 0 : now - span;
   }
   // Protects the casts below, which would wrap silently for values outside 32 bits.
   if (start < 0 || end > time_t(UINT32_MAX)) {
      *error = "the window lies outside the times a log can hold";
      return false;
   }
   out->start = uint32_t(start);
   out->end = uint32_t(end);
   out->file = options.file;
   return true;
}

std::string window_local_text(time_t t, const char *format)
{
   struct tm tm;
   memset(&tm, 0, sizeof(tm));
   localtime_r(&t, &tm);
   char text[64];
   strftime(text, sizeof(text), format, &tm);
   return text;
}
