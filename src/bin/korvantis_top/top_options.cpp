/*
 * Turns the command line into a Top_Options. Options are taken one by one, each value is checked
 * as it is met, and rules between options are checked after the last. Help and version print and
 * exit at once, and a bad value ends in _bad, so a returned Top_Options has passed each check
 * here.
 */
#include "top_options.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "korvantis_options.h"
#include "top_load.h"

namespace {

// Shown alone with a refusal, and followed by _options_usage for --help.
const char *const _usage =
   "usage: korvantis_top [--at MOMENT] [--sort cpu|mem|time|pid|command|io] [--filter TEXT]\n"
   "                     [--group] [-d TENTHS] [-b | --batch [-n COUNT]]\n"
   "       korvantis_top -h | --help | --version\n";

const char *const _options_usage =
   "  --at MOMENT        open at a past moment: \"YYYY-MM-DD HH:MM[:SS]\", \"HH:MM[:SS]\"\n"
   "                     (the last one), \"@EPOCH\", or back from now: \"-15m\", \"-2h\"\n"
   "  --sort KEY         the order of the processes (default cpu)\n"
   "  --filter TEXT      only the processes whose command or arguments hold TEXT\n"
   "                     (case ignored)\n"
   "  --group            a row per cgroup, with the totals of its processes (as G)\n"
   "  -d, --delay TENTHS the least time between two redraws, in tenths of a second\n"
   "                     (default 1: ten a second, with the cores)\n"
   "  -b, --batch        no terminal interface: screens as plain text on standard\n"
   "                     output, one a second when live, once with --at\n"
   "  -n COUNT           with --batch: COUNT screens, then end (default: until\n"
   "                     interrupted)\n"
   "  -h, --help         this text\n"
   "      --version      the version\n"
   "keys: h or ? on the screen\n";

// Codes start above the range of a char, so they cannot collide with the short option letters.
// Long options with a short form return its letter and share its case.
enum Option_Code { OPTION_AT = 0x100, OPTION_SORT, OPTION_FILTER, OPTION_GROUP, OPTION_VERSION };

// The callers count on this not returning: after a refused --at, for example, t holds no value to
// store.
[[noreturn]] void _bad(const std::string &message)
{
   options_refuse("korvantis_top", message, _usage);
}

}  // namespace

Top_Options top_options_parse(int argc, char **argv, time_t now)
{
   const struct option longs[] = {
      {"at", required_argument, nullptr, OPTION_AT},
      {"sort", required_argument, nullptr, OPTION_SORT},
      {"filter", required_argument, nullptr, OPTION_FILTER},
      {"group", no_argument, nullptr, OPTION_GROUP},
      {"batch", no_argument, nullptr, 'b'},
      {"delay", required_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, OPTION_VERSION},
      {nullptr, 0, nullptr, 0},
   };
   Top_Options o;
   bool count_given = false;
   std::string error;
   for (int c; (c = options_next(argc, argv, "bd:n:h", longs, &error)) != -1;) {
      // Null for options without an argument, so only the cases that require one may read it.
      const char *v = optarg;
      switch (c) {
         case 'h':
            printf("%s%s", _usage, _options_usage);
            exit(0);
         case OPTION_VERSION:
            options_version_print("korvantis_top");
            exit(0);
         case 'b':
            o.batch = true;
            break;
         case 'n': {
            char *end = nullptr;
            errno = 0;
            // strtol alone would accept leading blanks and a sign, so "+5" and " 5" are stopped by
            // the digit test. They give n = 0 with end still null, which is why n <= 0 is tested
            // before *end. "12x" leaves end at the x and is refused, and errno tells an overflow.
            long n = isdigit((unsigned char)*v) ? strtol(v, &end, 10) : 0;
            if (n <= 0 || errno || *end || n > 100000000)
               _bad(std::string("bad value for -n: \"") + v + "\" (a count from 1)");
            o.count = n;
            count_given = true;
            break;
         }
         case 'd': {
            char *end = nullptr;
            errno = 0;
            // Checked as for -n: "25" means 2.5 seconds, "601" is over the limit of one minute.
            long n = isdigit((unsigned char)*v) ? strtol(v, &end, 10) : 0;
            if (n <= 0 || errno || *end || n > 600)
               _bad(std::string("bad value for -d: \"") + v + "\" (tenths of a second, 1 to 600)");
            o.delay = int(n);
            break;
         }
         case OPTION_AT: {
            time_t t;
            // Measured against the caller's now, so "-15m" does not depend on when parsing reaches
            // it.
            if (!top_moment_parse(v, now, &t))
               _bad(std::string("bad value for --at: \"") + v + "\"");
            o.at = t;
            // The text as typed is kept for the batch error message, which names it when the
            // moment cannot be loaded.
            o.at_text = v;
            break;
         }
         case OPTION_SORT:
            if (!top_sort_parse(v, &o.sort))
               _bad(std::string("bad value for --sort: \"") + v +
                    "\" (cpu, mem, time, pid, command or io)");
            break;
         case OPTION_FILTER:
            o.filter = v;
            break;
         case OPTION_GROUP:
            o.group = true;
            break;
         default:
            _bad(error);
      }
   }
   error = options_rest(argc, argv);
   if (!error.empty()) _bad(error);
   // Tested only after the loop, so that "-n 5 -b" is as good as "-b -n 5".
   if (count_given && !o.batch) _bad("-n needs --batch");
   return o;
}
