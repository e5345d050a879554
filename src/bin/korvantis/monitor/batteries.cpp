// The batteries monitor. The reader thread "batmon" refreshes the module's list of batteries
// about once a second under the module lock (and enumerates them again every second cycle);
// the pass only tries that lock and skips the tick when the reader holds it.
#include <string.h>

#include "monitor.h"
#include "monitor/monitor_reader.h"
#include "monitor/monitor_track.h"

namespace {

Eina_Lock g_lock;
bool g_lock_made = false;
Eina_List *g_batteries = nullptr;  // guarded by g_lock
// A snapshot went by while the reader held the lock: the next pass writes the full list.
bool g_list_owed = false;
Korvantis_Worker g_worker;

void _free_all(Eina_List **list)
{
   void *data;
   EINA_LIST_FREE(*list, data) free(data);
}

void _key(const uint8_t *record, std::string &key)
{
   key = reinterpret_cast<const Battery_Info *>(record)->name;
}

bool _before(const uint8_t *a, const uint8_t *b)
{
   return strcmp(reinterpret_cast<const Battery_Info *>(a)->name,
                 reinterpret_cast<const Battery_Info *>(b)->name) < 0;
}

void _changes(Korvantis *korvantis, uint8_t *stored, uint8_t *fresh, uint32_t id)
{
   monitor_change(korvantis, BATTERY_PERCENT, id, stored, fresh);
   // A charge that falls by d travels as 2^32 - d.
   monitor_change(korvantis, BATTERY_CHARGE_FULL, id, stored, fresh, true);
   monitor_change(korvantis, BATTERY_CHARGE_CURRENT, id, stored, fresh, true);
}

const Monitor_Kind &_kind()
{
   static const Monitor_Kind kind = {
      stream_kind(BATTERIES), _key, _before, nullptr, _changes, nullptr, false};
   return kind;
}

void _batmon(void *, Ecore_Thread *thread)
{
   monitor_reader_loop(thread, "batmon", _batteries_cycle);
}

}  // namespace

void _batteries_cycle(unsigned cycle)
{
   eina_lock_take(&g_lock);
   if (cycle > 0 && cycle % 2 == 0) {
      _free_all(&g_batteries);
      g_batteries = batteries_find();
   }
   batteries_update(g_batteries);
   eina_lock_release(&g_lock);
}

Eina_Lock *_batteries_lock()
{
   return &g_lock;
}

void batteries_init(Korvantis *)
{
   if (!g_lock_made) g_lock_made = eina_lock_new(&g_lock);
   _free_all(&g_batteries);
   g_batteries = batteries_find();
   batteries_update(g_batteries);
   g_list_owed = false;
}

void korvantis_monitor_batteries(Korvantis *korvantis, Eina_Hash **batteries)
{
   if (!g_lock_made) return;
   if (eina_lock_take_try(&g_lock) != EINA_LOCK_SUCCEED) {
      if (korvantis->snapshot) g_list_owed = true;
      return;
   }
   bool list = korvantis->snapshot || g_list_owed;
   bool first = monitor_track_pass(korvantis, batteries, _kind(), g_batteries, list);
   g_list_owed = false;
   if (first && _monitor_reader_threads())
      korvantis->batteries_thread = korvantis_worker_run(&g_worker, _batmon, nullptr);
   eina_lock_release(&g_lock);
}

void batteries_shutdown(Korvantis *korvantis)
{
   // The reader is gone before its list and lock are.
   korvantis_worker_stop(&g_worker);
   korvantis->batteries_thread = nullptr;
   if (!g_lock_made) return;
   eina_lock_take(&g_lock);
   _free_all(&g_batteries);
   eina_lock_release(&g_lock);
   eina_lock_free(&g_lock);
   g_lock_made = false;
}
