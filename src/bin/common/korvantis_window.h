// The window options shared by the programs that read a stretch of the recorded history
// (korvantis_dump, korvantis_report):
//
//   --since DURATION | --from TIME [--to TIME]   and   --file PATH
//
// DURATION is a whole number with an s, m, h or d suffix, or several of them in falling order
// ("90m", "1h30m", "3d", "1d12h");
// a bare number is seconds. TIME is local "YYYY-MM-DD HH:MM[:SS]", "HH:MM[:SS]" (the latest
// such moment that is not in the future: today's, or yesterday's while today's is still to
// come) or "@EPOCH". Each option takes its value as the next argument or after "=" (getopt_long).
#pragma once

#include <getopt.h>
#include <stdint.h>
#include <time.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

struct Window_Options {
   std::optional<long> since;  // seconds
   std::optional<time_t> from;
   std::optional<time_t> to;
   std::string file;  // one live log or archive instead of the user's history
};

// The resolved window: Unix seconds, both ends included.
struct Window {
   uint32_t start;
   uint32_t end;
   std::string file;
};

enum class Window_Parse { NOT_MINE, TAKEN, BAD };

// The getopt_long codes of the window options, above every character.
enum Window_Option_Code {
   WINDOW_OPTION_SINCE = 0x100,
   WINDOW_OPTION_FROM,
   WINDOW_OPTION_TO,
   WINDOW_OPTION_FILE,
};

// The window options as entries of a getopt_long table: `own` (a program's options, without
// the closing entry), then the window's, then the closing entry.
std::vector<struct option> window_long_options(std::initializer_list<struct option> own);

// Takes the option of getopt_long's code with its value: a window option into options,
// anything else is left alone (NOT_MINE). BAD sets *error to a one-line message.
Window_Parse window_option_take(Window_Options &options, int code, const char *value, time_t now,
                                std::string *error);

// The window the options give at now; default_since applies when neither --since nor --from
// was given. False with *error set when the options contradict each other.
bool window_resolve(const Window_Options &options, time_t now, long default_since, Window *out,
                    std::string *error);

// "2h", "90m", "1h30m", "45s", "3d", "1d12h", "600": seconds, > 0. False on anything else.
bool window_duration_parse(const char *text, long *seconds);
// The three TIME forms, in local time for the first two ("HH:MM[:SS]" the latest one not
// after now). False on anything else.
bool window_time_parse(const char *text, time_t now, time_t *out);

// t in local time as strftime writes it in format (at most 63 bytes): the window's ends in
// the programs' messages.
std::string window_local_text(time_t t, const char *format = "%Y-%m-%d %H:%M:%S");

// The usage lines of the window options, for a program's help text.
extern const char *const WINDOW_USAGE;
