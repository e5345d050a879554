// The window options of the history programs: durations, times, and how they combine.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "korvantis_options.h"
#include "korvantis_window.h"

namespace {

// Local time is UTC here, so that the expected seconds are plain numbers.
class WindowOptions : public ::testing::Test {
 protected:
   // Runs before each test of the fixture, so no test depends on the zone that an earlier one or
   // the shell left behind.
   void SetUp() override
   {
      // The final 1 replaces a TZ that is already set. Without it "10:00" would be read in the
      // machine's own zone, and the expected seconds would be off by that zone's offset.
      setenv("TZ", "UTC", 1);
      // Makes the C library take up the new TZ, since changing the environment alone does not
      // oblige it to.
      tzset();
   }
};

// 2026-12-22 10:00:00 UTC
constexpr time_t kNow = 1797933600;

// Units run from large to small, each at most once, and a bare number counts as seconds: "1d12h"
// is 86400 + 43200 = 129600. Signs, spaces, fractions, unknown units and a trailing number without
// a unit ("5m10") are refused. Of the two huge values, the first does not fit 64 bits at all,
// while the second fits until it is multiplied by 3600.
TEST_F(WindowOptions, Durations)
{
   struct Case {
      const char *text;
      // Zero is free to mean refusal because a duration of zero is itself refused.
      long seconds;  // 0: refused
   };
   const std::vector<Case> cases = {
      {"2h", 7200},
      {"90m", 5400},
      {"1h30m", 5400},
      {"45s", 45},
      {"1h0m5s", 3605},
      {"600", 600},
      {"3d", 259200},
      {"1d12h", 129600},
      {"", 0},
      {"0", 0},
      {"0h", 0},
      {"h", 0},
      {"2x", 0},
      {"-5m", 0},
      {"+5m", 0},
      {"1m1h", 0},
      {"2h2h", 0},
      {"1.5h", 0},
      {"2h ", 0},
      {" 2h", 0},
      {"5m10", 0},
      {"99999999999999999999h", 0},
      {"9223372036854775807h", 0},
   };
   for (const Case &c : cases) {
      // No row expects -1, so a parser that reports success without storing a result fails the
      // comparison.
      long seconds = -1;
      bool ok = window_duration_parse(c.text, &seconds);
      EXPECT_EQ(ok, c.seconds != 0) << '"' << c.text << '"';
      if (ok) {
         EXPECT_EQ(seconds, c.seconds) << '"' << c.text << '"';
      }
   }
}

// A clock time without a date means its latest occurrence that is not after now. At 10:00:00,
// "10:00:05" would be 1797933605 today, so a day of 86400 seconds comes off; "10:00" stays today.
TEST_F(WindowOptions, Times)
{
   struct Case {
      const char *text;
      // Zero cannot mark refusal here, because "@0" is a valid time.
      time_t expected;  // -1: refused
   };
   const std::vector<Case> cases = {
      {"2026-12-22 10:00", 1797933600},
      {"2026-12-22 10:00:05", 1797933605},
      {"2026-12-22T10:00:05", 1797933605},
      {"2024-02-29 23:59:59", 1709251199},
      {"00:00", 1797897600},  // today
      {"9:00", 1797897600 + 9 * 3600},
      {"10:00", 1797933600},                // now itself is not in the future
      {"10:00:05", 1797933605 - 86400},     // still to come today: yesterday's
      {"23:59:59", 1797897600 - 1},         // the second before today
      {"2026-12-22 10:00:05", 1797933605},  // a date is taken as it is
      {"@1700000000", 1700000000},
      {"@0", 0},
      {"2026-02-29 10:00", -1},  // no such day
      {"2026-13-01 10:00", -1},
      {"2026-12-22", -1},
      {"2026-12-22 24:00", -1},
      {"10:60", -1},
      {"10:00:60", -1},
      {"10", -1},
      {"10:00 ", -1},
      {"@-5", -1},
      {"@12x", -1},
      {"@", -1},
      {"@99999999999", -1},
      {"", -1},
      {"yesterday", -1},
   };
   for (const Case &c : cases) {
      // Differs from the refusal mark and from every accepted value, so an unset result shows.
      time_t t = -2;
      bool ok = window_time_parse(c.text, kNow, &t);
      EXPECT_EQ(ok, c.expected != -1) << '"' << c.text << '"';
      if (ok) {
         EXPECT_EQ(t, c.expected) << '"' << c.text << '"';
      }
   }
}

// Parses the arguments as a program would (getopt_long over the window's options alone) and
// resolves them at kNow.
struct Parsed {
   // Stays false on each early return and is set only by window_resolve, so window is meaningful
   // only when this is true.
   bool ok;
   Window window;
   std::string error;
};

// Takes the arguments by value because getopt needs writable strings and the program name is put
// in front.
Parsed _parse(std::vector<std::string> args, long default_since = 3600)
{
   args.insert(args.begin(), "program");
   std::vector<char *> argv;
   // These pointers lead into the strings of args, so args must not grow or change after this
   // loop.
   for (std::string &a : args) argv.push_back(a.data());
   argv.push_back(nullptr);
   int argc = int(args.size());
   std::vector<struct option> longs = window_long_options({});
   Window_Options options;
   Parsed out = {false, {}, ""};
   optind = 0;  // getopt_long starts over
   for (int c; (c = options_next(argc, argv.data(), "", longs.data(), &out.error)) != -1;) {
      if (c == '?') return out;
      // Only collects the option. Rules that span options wait for window_resolve, which is why
      // --to may come before --from.
      Window_Parse r = window_option_take(options, c, optarg, kNow, &out.error);
      if (r != Window_Parse::TAKEN) {
         if (r == Window_Parse::NOT_MINE) out.error = "not mine: " + std::to_string(c);
         return out;
      }
   }
   // Operands are checked once the options have run out; an empty string means none were left
   // over.
   out.error = options_rest(argc, argv.data());
   if (!out.error.empty()) return out;
   out.ok = window_resolve(options, kNow, default_since, &out.window, &out.error);
   return out;
}

// With no options the window is the last default_since seconds, here 3600. For "--from 09:00 --to
// 09:30" the bounds lie 3600 and 1800 seconds before 10:00. A lone --to, or --since together with
// --from, is refused.
TEST_F(WindowOptions, Combinations)
{
   struct Case {
      std::vector<std::string> args;
      bool ok;
      uint32_t start, end;
      std::string file;
   };
   const std::vector<Case> cases = {
      {{}, true, uint32_t(kNow - 3600), uint32_t(kNow), ""},
      {{"--since", "2h"}, true, uint32_t(kNow - 7200), uint32_t(kNow), ""},
      {{"--since=10m"}, true, uint32_t(kNow - 600), uint32_t(kNow), ""},
      {{"--from", "09:00"}, true, uint32_t(kNow - 3600), uint32_t(kNow), ""},
      {{"--from", "09:00", "--to", "09:30"},
       true,
       uint32_t(kNow - 3600),
       uint32_t(kNow - 1800),
       ""},
      {{"--to=09:30", "--from=09:00"}, true, uint32_t(kNow - 3600), uint32_t(kNow - 1800), ""},
      {{"--file", "/tmp/x.lz4", "--since", "5m"},
       true,
       uint32_t(kNow - 300),
       uint32_t(kNow),
       "/tmp/x.lz4"},
      {{"--from", "09:30", "--to", "09:00"}, false, 0, 0, ""},  // from after to
      // 11:00 today is still to come: yesterday's.
      {{"--from", "11:00"}, true, uint32_t(kNow - 23 * 3600), uint32_t(kNow), ""},
      {{"--from", "2026-12-22 11:00"}, false, 0, 0, ""},  // in the future
      {{"--since", "1h", "--from", "09:00"}, false, 0, 0, ""},
      {{"--to", "09:00"}, false, 0, 0, ""},
      {{"--since", "1x"}, false, 0, 0, ""},
      {{"--since"}, false, 0, 0, ""},
      {{"--from", "25:00"}, false, 0, 0, ""},
      {{"--file="}, false, 0, 0, ""},
      {{"--sincere", "1h"}, false, 0, 0, ""},  // not a window option
      {{"--since", "1h", "extra"}, false, 0, 0, ""},
      {{"--sin", "1h"}, true, uint32_t(kNow - 3600), uint32_t(kNow), ""},  // a unique start
      {{"--f", "09:00"}, false, 0, 0, ""},                                 // --from or --file
   };
   for (const Case &c : cases) {
      std::string shown;
      for (const std::string &a : c.args) shown += a + " ";
      Parsed p = _parse(c.args);
      EXPECT_EQ(p.ok, c.ok) << shown << "-> " << p.error;
      if (!c.ok) {
         EXPECT_FALSE(p.error.empty()) << shown;
         // The reason has to fit on one line.
         EXPECT_EQ(p.error.find('\n'), std::string::npos) << shown;
         continue;
      }
      if (!p.ok) continue;
      EXPECT_EQ(p.window.start, c.start) << shown;
      EXPECT_EQ(p.window.end, c.end) << shown;
      EXPECT_EQ(p.window.file, c.file) << shown;
   }
}

// Why a command line is refused, in the words the programs print after their name.
TEST_F(WindowOptions, RefusalReasons)
{
   struct Case {
      std::vector<std::string> args;
      std::string reason;
   };
   const std::vector<Case> cases = {
      {{"--bogus"}, "unknown option \"--bogus\""},
      {{"--bogus=1"}, "unknown option \"--bogus\""},
      {{"-x"}, "unknown option \"-x\""},
      {{"-x=1"}, "unknown option \"-x\""},
      {{"--help", "-xh"}, "unknown option \"-x\""},
      {{"--since"}, "--since needs a value"},
      {{"--help=yes"}, "--help takes no value"},
      {{"--f", "09:00"}, "ambiguous option \"--f\" (--from, --file)"},
      {{"extra"}, "unexpected argument \"extra\""},
      {{"--since", "1h", "extra", "--help"}, "unexpected argument \"extra\""},
      {{"--", "--help"}, "unexpected argument \"--help\""},
   };
   // Adds an option of the program's own, which supplies the no_argument case and a valid letter
   // to follow the bad one in "-xh".
   std::vector<struct option> longs = window_long_options({{"help", no_argument, nullptr, 'h'}});
   for (const Case &c : cases) {
      std::vector<std::string> args = c.args;
      args.insert(args.begin(), "program");
      std::vector<char *> argv;
      for (std::string &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      int argc = int(args.size());
      std::string reason;
      // Zero makes glibc reset its whole scanning state, including a place inside a cluster such
      // as "-xh" where the previous row stopped.
      optind = 0;
      int got;
      // Stops at the first refusal, whose reason is already stored, or at the end of the options.
      // Values are not interpreted here.
      while ((got = options_next(argc, argv.data(), "h", longs.data(), &reason)) != -1 &&
             got != '?') {
      }
      // Leftover operands matter only if no option was refused. In the row with "extra" before
      // "--help", scanning goes on past the operand, which is then reported.
      if (got == -1) reason = options_rest(argc, argv.data());
      EXPECT_EQ(reason, c.reason) << args[1];
   }
}

}  // namespace
