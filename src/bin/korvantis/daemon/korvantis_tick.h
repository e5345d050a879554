// One tick of the sampling thread, without its sleep.
#pragma once

#include <Korvantis_Client.h>

// Reads the clock into poll_time, rotates the live log when its period ended, runs the cores
// pass and, on a snapshot tick or every 10th tick, the full pass with its end-of-pass record
// and the interval change; then compresses the tick's records into one frame and sets up
// the snapshot of the next tick.
void korvantis_tick(Korvantis *korvantis, Monitor_Info *info);

// Frees the tables of the monitors and the record.
void korvantis_monitor_info_free(Monitor_Info *info);
