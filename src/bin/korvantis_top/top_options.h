// The command line of korvantis_top.
#pragma once

#include <time.h>

#include <optional>
#include <string>

#include "top_screen.h"

struct Top_Options {
   bool batch = false;
   long count = 0;  // screens with --batch, 0: until interrupted
   std::optional<time_t> at;
   std::string at_text;
   Top_Sort sort = SORT_CPU;
   std::string filter;
   bool group = false;  // a row per control group
   int delay = 1;  // tenths of a second at least between two redraws of the terminal
};

// Parses argv; prints the help or the version and exits, or refuses with status 2.
Top_Options top_options_parse(int argc, char **argv, time_t now);
