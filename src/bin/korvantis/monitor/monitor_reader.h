// What the three reader modules (sensors, batteries, AC power) share: the loop of their
// threads, and the hooks that let tests drive their cycles without threads.
#pragma once

#include <Korvantis_Client.h>

#include "korvantis_worker.h"

// Whether the passes and power_init start the reader threads (they do unless a test turns
// this off and runs the cycles itself).
void _monitor_reader_threads_set(bool start);
bool _monitor_reader_threads();

// The body of a reader thread: names it, then runs cycle(0), cycle(1), ... until the job is
// cancelled, sleeping about a second after each cycle and checking for cancellation at
// least every 50 ms.
void monitor_reader_loop(Ecore_Thread *thread, const char *name, void (*cycle)(unsigned));

// One cycle of each reader thread, taking its module lock; `cycle` is the thread's counter.
void _sensors_cycle(unsigned cycle);
void _batteries_cycle(unsigned cycle);
void _power_cycle();

// The module locks, for tests that hold one across a pass.
Eina_Lock *_sensors_lock();
Eina_Lock *_batteries_lock();
Eina_Lock *_power_lock();
