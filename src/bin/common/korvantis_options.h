// The command lines of the programs on the library (korvantis_dump, korvantis_exporter,
// korvantis_report): GNU options through getopt_long, each program with -h/--help and
// --version, and one way of refusing what they do not know: "PROGRAM: REASON", the usage,
// both on standard error, and exit status 2, before anything has been started or written.
//
// The options end at the first argument that is not one (as POSIXLY_CORRECT would have it,
// whatever the environment says); that argument and any after it are refused.
#pragma once

#include <getopt.h>

#include <string>

// The next option of argv as getopt_long returns it (the option's code, -1 after the last
// one), or '?' with *reason set when argv holds something else there: an unknown or
// ambiguous option, an option without its value, a value given to an option that takes
// none. `shorts` is the short options' string without any leading '+' or ':'.
int options_next(int argc, char **argv, const char *shorts, const struct option *longs,
                 std::string *reason);

// After the options: the reason the first argument left is refused, or empty when none is
// left.
std::string options_rest(int argc, char **argv);

// "PROGRAM VERSION" on standard output, the version this program was built as.
void options_version_print(const char *program);

// "PROGRAM: REASON" and the usage on standard error; exit status 2.
[[noreturn]] void options_refuse(const char *program, const std::string &reason, const char *usage);
