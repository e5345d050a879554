#include "korvantis_options.h"

#include <Korvantis_Client.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

std::string _quoted(const std::string &text)
{
   return "\"" + text + "\"";
}

// The long options whose names start with `typed` (the text after "--", up to any "=").
std::string _candidates(const std::string &typed, const struct option *longs, int *count)
{
   std::string names;
   *count = 0;
   for (const struct option *o = longs; o->name; o++) {
      if (strncmp(o->name, typed.c_str(), typed.size()) != 0) continue;
      names += std::string(*count ? ", --" : "--") + o->name;
      ++*count;
   }
   return names;
}

// The argument getopt_long looked at last: it leaves optind past a long option it took or
// refused, and past a cluster of short options whose last one it took or refused.
std::string _last_argument(int argc, char **argv)
{
   return optind >= 1 && optind <= argc ? argv[optind - 1] : "";
}

// The name of a long option as typed, "--name" without any "=VALUE".
std::string _long_typed(const std::string &arg)
{
   return arg.substr(0, arg.find('='));
}

// The long option that `typed` names, as getopt_long matches it: exactly, or as the start of
// one name only.
const struct option *_long_find(const std::string &typed, const struct option *longs)
{
   std::string name = typed.substr(2);
   const struct option *found = nullptr;
   int count = 0;
   for (const struct option *o = longs; o->name; o++) {
      if (name == o->name) return o;
      if (strncmp(o->name, name.c_str(), name.size()) == 0) found = o, count++;
   }
   return count == 1 ? found : nullptr;
}

}  // namespace

int options_next(int argc, char **argv, const char *shorts, const struct option *longs,
                 std::string *reason)
{
   // '+': stop at the first argument that is no option; ':': a missing value is told
   // apart from an unknown option. getopt_long itself prints nothing.
   std::string optstring = std::string("+:") + shorts;
   opterr = 0;
   int c = getopt_long(argc, argv, optstring.c_str(), longs, nullptr);
   if (c != '?' && c != ':') return c;
   std::string last = _last_argument(argc, argv);
   std::string typed = last.rfind("--", 0) == 0 ? _long_typed(last) : "";
   std::string short_name = std::string("-") + char(optopt);
   if (c == ':') {
      *reason = (typed.empty() ? short_name : typed) + " needs a value";
   } else if (optopt) {
      // A long option given "=VALUE" that it does not take, or an unknown short option
      // (perhaps inside a cluster, after a long option).
      const struct option *o =
         !typed.empty() && typed.size() < last.size() ? _long_find(typed, longs) : nullptr;
      *reason = o && o->val == optopt ? typed + " takes no value"
                                      : "unknown option " + _quoted(short_name);
   } else {
      int count = 0;
      std::string names = _candidates(typed.substr(2), longs, &count);
      *reason = count > 1 ? "ambiguous option " + _quoted(typed) + " (" + names + ")"
                          : "unknown option " + _quoted(typed);
   }
   return '?';
}

std::string options_rest(int argc, char **argv)
{
   if (optind >= argc) return "";
   return "unexpected argument " + _quoted(argv[optind]);
}

void options_version_print(const char *program)
{
   printf("%s %s\n", program, KORVANTIS_VERSION);
}

void options_refuse(const char *program, const std::string &reason, const char *usage)
{
   fprintf(stderr, "%s: %s\n%s", program, reason.c_str(), usage);
   exit(2);
}
