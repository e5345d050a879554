// The terminal interface: ncurses with wide characters, on the EFL main loop.
#pragma once

#include "top_options.h"

// Runs the screen until q, Ctrl-C, SIGTERM or SIGHUP; the exit status.
int top_ui_run(const Top_Options &options);

// The last line EFL's log gave, shown on the screen's last line (set by the print callback).
void top_efl_log_take(const char *line);
