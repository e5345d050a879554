// The sensors monitor. The reader thread "sensemon" refreshes the module's list of sensors
// about once a second under the module lock (and enumerates them again every third cycle);
// the pass only tries that lock and skips the tick when the reader holds it.
#include "monitor.h"
#include "monitor/monitor_reader.h"
#include "monitor/monitor_track.h"

namespace {

Eina_Lock g_lock;
bool g_lock_made = false;
Eina_List *g_sensors = nullptr;  // guarded by g_lock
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
   const auto *s = reinterpret_cast<const Sensor_Info *>(record);
   key = s->name;
   key += '.';
   key += s->child_name;
}

bool _before(const uint8_t *a, const uint8_t *b)
{
   std::string ka, kb;
   _key(a, ka);
   _key(b, kb);
   // std::string compares its chars as unsigned bytes.
   return ka < kb;
}

void _changes(Korvantis *korvantis, uint8_t *stored, uint8_t *fresh, uint32_t id)
{
   monitor_change(korvantis, SENSOR_VALUE, id, stored, fresh);
}

const Monitor_Kind &_kind()
{
   static const Monitor_Kind kind = {
      stream_kind(SENSORS), _key, _before, nullptr, _changes, nullptr, false};
   return kind;
}

void _sensemon(void *, Ecore_Thread *thread)
{
   monitor_reader_loop(thread, "sensemon", _sensors_cycle);
}

}  // namespace

void _sensors_cycle(unsigned cycle)
{
   eina_lock_take(&g_lock);
   if (cycle > 0 && cycle % 3 == 0) {
      _free_all(&g_sensors);
      g_sensors = sensors_find();
   }
   sensors_update(g_sensors);
   eina_lock_release(&g_lock);
}

Eina_Lock *_sensors_lock()
{
   return &g_lock;
}

void sensors_init(Korvantis *)
{
   if (!g_lock_made) g_lock_made = eina_lock_new(&g_lock);
   _free_all(&g_sensors);
   g_sensors = sensors_find();
   sensors_update(g_sensors);
   g_list_owed = false;
}

void korvantis_monitor_sensors(Korvantis *korvantis, Eina_Hash **sensors)
{
   if (!g_lock_made) return;
   if (eina_lock_take_try(&g_lock) != EINA_LOCK_SUCCEED) {
      if (korvantis->snapshot) g_list_owed = true;
      return;
   }
   bool list = korvantis->snapshot || g_list_owed;
   bool first = monitor_track_pass(korvantis, sensors, _kind(), g_sensors, list);
   g_list_owed = false;
   if (first && _monitor_reader_threads())
      korvantis->sensors_thread = korvantis_worker_run(&g_worker, _sensemon, nullptr);
   eina_lock_release(&g_lock);
}

void sensors_shutdown(Korvantis *korvantis)
{
   // The reader is gone before its list and lock are.
   korvantis_worker_stop(&g_worker);
   korvantis->sensors_thread = nullptr;
   if (!g_lock_made) return;
   eina_lock_take(&g_lock);
   _free_all(&g_sensors);
   eina_lock_release(&g_lock);
   eina_lock_free(&g_lock);
   g_lock_made = false;
}
