// The terminal TERM names, checked before ncurses starts (which would otherwise end the
// program with a message of its own). Apart from the interface, whose names the terminfo
// header would shadow with its macros.
#pragma once

// True when TERM names a terminal this machine knows; otherwise says why on standard error.
bool top_terminal_check();
