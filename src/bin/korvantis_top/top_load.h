// What korvantis_top reads of the record besides the live log: the machine at a past moment,
// and, in the background, the timeline and a process's history. Each call makes a handle of
// its own on the caller's thread, with error and notice callbacks, so that nothing the library
// says reaches the terminal.
#pragma once

#include <stdint.h>
#include <time.h>

#include <Korvantis_Client.h>

#include <atomic>
#include <functional>
#include <string>

#include "top_screen.h"
#include "top_state.h"

// The span of the record the timeline and a history cover.
constexpr uint32_t TOP_HISTORY_SPAN = 86400;
// The longest window the record serves without the days kept: the last 24 hours and the
// current one.
constexpr uint32_t TOP_RECENT_SPAN = 89999;

// The moment a text names: the forms of the programs' --from ("YYYY-MM-DD HH:MM[:SS]",
// "HH:MM[:SS]", "@EPOCH") and "-DURATION" back from now ("-15m", "-2h", "-90s", "-1h30m").
bool top_moment_parse(const char *text, time_t now, time_t *out);

// The machine as the record held it at t: the last full pass at most a few seconds before it.
// False, with *error the line to show, when the record holds none there. `damaged` gets the
// first damaged file the load met, as top_damage_text says it, if any (a load that found the
// moment may have met one too).
bool top_moment_load(uint32_t t, Top_State *out, std::string *error,
                     std::string *damaged = nullptr);

// A damage the library reported on the handle, as korvantis_top says it: "FILE at byte N:
// MESSAGE" (the message alone when the library names no file). Called in the error callback.
std::string top_damage_text(Korvantis_Client *client, const char *message);

// Progress of a background load: called with the work so far; returns false to stop it.
typedef std::function<bool(int percent)> Top_Progress;

// The busy share of all cores over [from, to], a bucket a minute. The buckets of the
// record's damaged files and of its gaps stay negative; out.damaged names the first damaged
// file met.
void top_timeline_load(Top_Timeline &out, uint32_t from, uint32_t to, const Top_Progress &progress);

// The history of the process of pid and start over [from, to].
void top_history_load(Top_History &out, uint32_t from, uint32_t to, const Top_Progress &progress);

// The oldest moment a history opened at `now` may reach: 0 when the record serves the last
// 24 hours only, else as far back as the days kept under days/ reach.
uint32_t top_history_oldest(uint32_t now);

// The day before h.from (no further back than h.oldest) read into h, its buckets put before
// the ones already loaded; h.done false while it loads.
void top_history_earlier(Top_History &h, const Top_Progress &progress);
