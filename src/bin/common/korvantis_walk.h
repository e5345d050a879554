// One replay of a window through the public client API, as the history programs do it: the
// handle on the user's history or on one file (or on the live log, replayed into its follow), the
// error callback that turns a damaged file into a message on standard error naming the file and
// the byte where the damage begins (the replay goes on with the next file), the notices said once (korvantis_notices.h), and a progress line on
// standard error when it is a terminal and the replay takes more than a second.
#pragma once

#include <Korvantis_Client.h>

#include <time.h>

#include <string>
#include <vector>

#include "korvantis_notices.h"
#include "korvantis_window.h"

// A damaged file the library reported: its path, the byte where the damage begins and the
// time it concerns (the start of its hour in a replay; 0 when unknown).
struct Walk_Damage {
   std::string file;
   uint64_t offset = 0;
   uint32_t time = 0;
};

struct Walk {
   Korvantis_Client *client = nullptr;
   Window window = {};
   int errors = 0;  // messages the library reported
   std::vector<Walk_Damage> damaged;
   bool terminal = false;  // standard error is a terminal
   struct timespec started = {};
   int shown = -1;  // percentage on the progress line, -1 when none is shown
   Notices notices;
};

// Makes the handle for the program of that name; the caller then registers its callbacks on
// walk.client. False with *error set when the handle cannot be made.
bool walk_open(Walk &walk, const char *program, const Window &window, std::string *error);
// Reads the window; false when no file of it could be read.
bool walk_run(Walk &walk);
// Makes a handle on the live log that, once started (korvantis_client_monitor_add), replays the
// history from the window's start and then follows the live log, with the same error callback
// and progress line; the caller registers its callbacks. False with *error set when the handle
// cannot be made.
bool walk_follow_open(Walk &walk, const char *program, const Window &window, std::string *error);
// Called from the caller's snapshot callback with the snapshot's time: moves the progress line.
void walk_progress(Walk &walk, uint32_t time);
// Takes the progress line away, if shown (before any other line goes to standard error).
void walk_progress_clear(Walk &walk);
// After walk_run: says once what the window lacks (the hours without a record), where
// `seen` tells whether any record of the window was read. True when it said that the window
// holds no record at all.
bool walk_missing_say(Walk &walk, bool seen);
// Gives another handle (a follower of the live log after the replay) the walk's error and
// notice callbacks: its messages are printed and counted like the replay's.
void walk_errors_attach(Walk &walk, Korvantis_Client *client);
// Frees the handle.
void walk_close(Walk &walk);
