// What the three reader modules (sensors, batteries, AC power) share: the module lock, the
// reader thread and its loop, the snapshot owed by a skipped pass, and the hooks that let
// tests drive their cycles without threads.
#pragma once

#include <Korvantis_Client.h>

#include "base/korvantis_worker.h"

// Whether the passes and power_init start the reader threads (they do unless a test turns
// this off and runs the cycles itself).
void monitor_reader_threads_set(bool start);
bool monitor_reader_threads();

// One reader module's shared part; the module's figures stay its own, guarded by `lock`.
// The thread, named `name`, runs cycle(0), cycle(1), ... until it is cancelled, sleeping
// about a second after each cycle and checking for cancellation at least every 50 ms; each
// cycle takes the lock itself.
struct Monitor_Reader {
   const char *name;
   void (*cycle)(unsigned);
   Eina_Lock lock{};
   bool lock_made = false;
   // A snapshot went by while the reader held the lock: the next pass writes the full list
   // (or record).
   bool owed = false;
   Korvantis_Worker worker{};
};

// Makes the lock (once) and forgets a full list owed from before.
void monitor_reader_init(Monitor_Reader *reader);

// The start of a pass: takes the lock without waiting. Returns false, and the pass writes
// nothing, when there is no lock or the reader holds it (a snapshot is then owed). Else
// `list` says whether the pass writes the full list (a snapshot, or one owed), and the pass
// ends with monitor_reader_release.
bool monitor_reader_try(Monitor_Reader *reader, Korvantis *korvantis, bool *list);
void monitor_reader_release(Monitor_Reader *reader);

// Starts the reader thread and keeps its handle in *thread, unless the module has no lock or
// the threads are turned off.
void monitor_reader_start(Monitor_Reader *reader, Ecore_Thread **thread);

// Stops the thread (claimed when it never started, else cancelled and joined) and forgets
// *thread; then, under the lock, free_state(data) (may be null) frees the module's figures,
// and the lock goes.
void monitor_reader_shutdown(Monitor_Reader *reader, Ecore_Thread **thread,
                             void (*free_state)(void *data), void *data);

struct Monitor_Kind;

// A reader module that keeps a list of records (sensors, batteries): the reader's cycle
// refreshes the list with update, and enumerates the objects again with find every
// `refind_every` cycles; the pass tracks the list in its table.
struct Monitor_List_Reader {
   Monitor_Reader reader;
   Eina_List *(*find)();
   void (*update)(Eina_List *list);
   unsigned refind_every;
   Eina_List *list = nullptr;  // malloc'ed records, guarded by the module lock
};

// The module's first figures: makes the lock, finds the objects and reads them.
void monitor_list_init(Monitor_List_Reader *reader);
// One cycle of the reader thread, under the lock; `cycle` is the thread's counter.
void monitor_list_cycle(Monitor_List_Reader *reader, unsigned cycle);
// The pass over the list (skipped when the reader holds the lock, see monitor_reader_try);
// the first one, which creates the table, starts the reader thread.
void monitor_list_pass(Monitor_List_Reader *reader, Korvantis *korvantis, Eina_Hash **table,
                       const Monitor_Kind &kind, Ecore_Thread **thread);
// Stops the thread, then frees the list and the lock.
void monitor_list_shutdown(Monitor_List_Reader *reader, Ecore_Thread **thread);

// One cycle of each reader thread, taking its module lock; `cycle` is the thread's counter.
void sensors_cycle(unsigned cycle);
void batteries_cycle(unsigned cycle);
void power_cycle();

// The module locks, for tests that hold one across a pass.
Eina_Lock *sensors_lock();
Eina_Lock *batteries_lock();
Eina_Lock *power_lock();
