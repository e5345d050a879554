// The library's notices as the programs on it say them: once, on standard error, in place
// of a line per missing hour. A replay gathers the hours of its window that have no file;
// afterwards one line says how many of the hours asked lack a record and which, or, with no
// record at all, that nothing was recorded and how to start recording. A follower's wait
// for its live log is said once.
#pragma once

#include <Korvantis_Client.h>

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

struct Notices {
   const char *program = "";
   std::vector<uint32_t> missing;  // the start of every hour a replay found no file for
   bool waiting_said = false;      // a follower's wait for the live log was said
};

// Gives the handle the notice callback that gathers into notices.
void notices_attach(Notices &notices, Korvantis_Client *client);

// The hours of the history a replay of [start, end] asks for, as the library reads them: each
// local hour once (the archive HH.lz4 holds the last hour HH of the day), the current one
// from the live log; a window reaching past now ends now.
int notices_hours_asked(uint32_t start, uint32_t end, time_t now);

// What a window lacks, in one line without the program's name, or "" when it lacks nothing:
// `missing` the starts of the hours without a file, of `asked`; `seen` whether any record of
// the window was read.
std::string notices_missing_text(std::vector<uint32_t> missing, int asked, bool seen);

// After a replay of [start, end]: says the line of notices_missing_text on standard error,
// after the program's name. True when it said that the window holds no record at all.
bool notices_missing_say(const Notices &notices, uint32_t start, uint32_t end, bool seen);
