// The live log, followed on the EFL main loop: the state as the daemon's last pass and its
// frames since left it, and whether a daemon records at all.
#pragma once

#include <Korvantis_Client.h>

#include <functional>
#include <string>

#include "top_state.h"

struct Top_Live {
   Korvantis_Client *client = nullptr;
   Top_State state;
   bool ready = false;    // the live log has been read to its end once
   bool waiting = false;  // no live log to read yet
   std::string damaged;   // a damaged live log not yet said, as top_damage_text says it
   // Called after every read that changed the state; `full` when a new full pass came.
   std::function<void(bool full)> updated;
};

// Starts following (ecore_init first). False when no handle could be made.
bool top_live_start(Top_Live &live);
void top_live_stop(Top_Live &live);

// Whether the daemon of this user runs: its pid file names a live process.
bool top_recording();
