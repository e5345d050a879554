// The reader modules' shared part: lock, thread, owed list, and the list readers' cycle.
#include "monitor/monitor_reader.h"

#include "monitor/monitor_track.h"

#include <atomic>

namespace {

// Consulted only when a reader is about to be started. Clearing it does not stop a thread that
// already runs.
std::atomic<bool> g_threads{true};

// A cycle lasts about a second, a nap that a stop ends at once.
constexpr double CYCLE_SECONDS = 1.0;

void _reader_loop(void *data, Ecore_Thread *thread)
{
   auto *reader = static_cast<Monitor_Reader *>(data);
   eina_thread_name_set(eina_thread_self(), reader->name);
   for (unsigned i = 0; !ecore_thread_check(thread); i++) {
      reader->cycle(i);
      if (korvantis_worker_nap(&reader->worker, thread, CYCLE_SECONDS)) break;
   }
}

void _list_free(Eina_List **list)
{
   void *data;
   EINA_LIST_FREE(*list, data) free(data);
}

}  // namespace

void monitor_reader_threads_set(bool start)
{
   g_threads.store(start);
}

bool monitor_reader_threads()
{
   return g_threads.load();
}

void monitor_reader_init(Monitor_Reader *reader)
{
   // A repeated init keeps the lock it has. When the lock cannot be made, lock_made stays false,
   // so passes are skipped and no thread is started.
   if (!reader->lock_made) reader->lock_made = eina_lock_new(&reader->lock);
   reader->owed = false;
}

// On true the caller holds the lock and must give it back with monitor_reader_release. On false
// `list` is left unset.
bool monitor_reader_try(Monitor_Reader *reader, Korvantis *korvantis, bool *list)
{
   if (!reader->lock_made) return false;
   if (eina_lock_take_try(&reader->lock) != EINA_LOCK_SUCCEED) {
      // A full pass that finds the lock taken leaves a debt: the next pass that gets the lock sets
      // `list` even when its own tick is no snapshot.
      if (korvantis->snapshot) reader->owed = true;
      return false;
   }
   // Only the passes touch the owed flag, so it may be settled before the pass writes.
   *list = korvantis->snapshot || reader->owed;
   reader->owed = false;
   return true;
}

void monitor_reader_release(Monitor_Reader *reader)
{
   eina_lock_release(&reader->lock);
}

void monitor_reader_start(Monitor_Reader *reader, Ecore_Thread **thread)
{
   if (reader->lock_made && monitor_reader_threads())
      *thread = korvantis_worker_run(&reader->worker, _reader_loop, reader);
}

// The join must come before the lock is taken, since a reader waiting for a lock held here would
// never return.
void monitor_reader_shutdown(Monitor_Reader *reader, Ecore_Thread **thread,
                             void (*free_state)(void *data), void *data)
{
   // The reader is gone before its state and lock are.
   korvantis_worker_stop(&reader->worker);
   *thread = nullptr;
   if (!reader->lock_made) return;
   eina_lock_take(&reader->lock);
   if (free_state) free_state(data);
   eina_lock_release(&reader->lock);
   eina_lock_free(&reader->lock);
   // From here on passes and starts turn back at once, a second shutdown has nothing to free, and
   // a later init makes a new lock.
   reader->lock_made = false;
}

// Fills the list without taking the lock, so no reader thread or pass may be using it yet.
void monitor_list_init(Monitor_List_Reader *reader)
{
   monitor_reader_init(&reader->reader);
   _list_free(&reader->list);
   reader->list = reader->find();
   reader->update(reader->list);
}

void monitor_list_cycle(Monitor_List_Reader *reader, unsigned cycle)
{
   eina_lock_take(&reader->reader.lock);
   // Cycle 0 reuses the list that init has just found. With refind_every 2 the list is found anew
   // in cycles 2, 4, 6; the value must not be 0, as it is a divisor.
   if (cycle > 0 && cycle % reader->refind_every == 0) {
      _list_free(&reader->list);
      reader->list = reader->find();
   }
   reader->update(reader->list);
   eina_lock_release(&reader->reader.lock);
}

void monitor_list_pass(Monitor_List_Reader *reader, Korvantis *korvantis, Eina_Hash **table,
                       const Monitor_Kind &kind, Ecore_Thread **thread)
{
   bool list;
   if (!monitor_reader_try(&reader->reader, korvantis, &list)) return;
   // The reader is started with the lock still held, so its first cycle waits until this pass has
   // released the list.
   if (monitor_track_pass(korvantis, table, kind, reader->list, list))
      monitor_reader_start(&reader->reader, thread);
   monitor_reader_release(&reader->reader);
}

void monitor_list_shutdown(Monitor_List_Reader *reader, Ecore_Thread **thread)
{
   monitor_reader_shutdown(
      &reader->reader, thread,
      [](void *data) { _list_free(&static_cast<Monitor_List_Reader *>(data)->list); }, reader);
}
