// The AC power monitor: one byte, 1 on mains power. The reader thread "powermon" reads it
// about once a second under the module lock; the pass only tries that lock and skips the
// tick when the reader holds it.
#include "monitor.h"
#include "monitor/monitor_reader.h"
#include "monitor/monitor_track.h"

namespace {

Eina_Lock g_lock;
bool g_lock_made = false;
uint8_t g_power_ac = 0;  // guarded by g_lock
// A snapshot went by while the reader held the lock: the next pass writes the full record.
bool g_record_owed = false;
Korvantis_Worker g_worker;

void _powermon(void *, Ecore_Thread *thread)
{
   monitor_reader_loop(thread, "powermon", [](unsigned) { _power_cycle(); });
}

}  // namespace

void _power_cycle()
{
   eina_lock_take(&g_lock);
   g_power_ac = uint8_t(power_ac_present());
   eina_lock_release(&g_lock);
}

Eina_Lock *_power_lock()
{
   return &g_lock;
}

void power_init(Korvantis *korvantis)
{
   if (!g_lock_made) g_lock_made = eina_lock_new(&g_lock);
   g_power_ac = uint8_t(power_ac_present());
   g_record_owed = false;
   if (g_lock_made && _monitor_reader_threads())
      korvantis->power_thread = korvantis_worker_run(&g_worker, _powermon, nullptr);
}

void korvantis_monitor_power(Korvantis *korvantis, uint8_t *previous)
{
   if (!g_lock_made) return;
   if (eina_lock_take_try(&g_lock) != EINA_LOCK_SUCCEED) {
      if (korvantis->snapshot) g_record_owed = true;
      return;
   }
   uint8_t fresh = g_power_ac;
   if (korvantis->snapshot || g_record_owed) {
      Message_Header msg = {MESSAGE_REFRESH, POWER, 1};
      korvantis_log_obj_write(korvantis, EVENT_MESSAGE, msg, &fresh, 1);
      *previous = fresh;
      g_record_owed = false;
   } else {
      // The change carries the new state itself.
      monitor_change(korvantis, POWER_AC, 0, previous, &fresh);
   }
   eina_lock_release(&g_lock);
}

void power_shutdown(Korvantis *korvantis)
{
   // The reader is gone before its lock is.
   korvantis_worker_stop(&g_worker);
   korvantis->power_thread = nullptr;
   if (!g_lock_made) return;
   eina_lock_take(&g_lock);
   eina_lock_release(&g_lock);
   eina_lock_free(&g_lock);
   g_lock_made = false;
}
