// The AC power monitor: one byte, 1 on mains power. The reader thread "powermon" reads it
// about once a second under the module lock; the pass only tries that lock and skips the
// tick when the reader holds it.
#include "monitor/monitor.h"
#include "monitor/monitor_reader.h"
#include "monitor/monitor_track.h"

namespace {

uint8_t g_power_ac = 0;  // guarded by the module lock
Monitor_Reader g_reader = {.name = "powermon", .cycle = [](unsigned) { power_cycle(); }};

}  // namespace

void power_cycle()
{
   eina_lock_take(&g_reader.lock);
   g_power_ac = uint8_t(power_ac_present());
   eina_lock_release(&g_reader.lock);
}

Eina_Lock *power_lock()
{
   return &g_reader.lock;
}

void power_init(Korvantis *korvantis)
{
   monitor_reader_init(&g_reader);
   g_power_ac = uint8_t(power_ac_present());
   monitor_reader_start(&g_reader, &korvantis->power_thread);
}

void korvantis_monitor_power(Korvantis *korvantis, uint8_t *previous)
{
   bool full;
   if (!monitor_reader_try(&g_reader, korvantis, &full)) return;
   uint8_t fresh = g_power_ac;
   if (full) {
      Message_Header msg = {MESSAGE_REFRESH, POWER, 1};
      log_stream_obj_write(korvantis, &korvantis->log, EVENT_MESSAGE, msg, &fresh, 1);
      *previous = fresh;
   } else {
      // The change carries the new state itself.
      monitor_fields_change(korvantis, *stream_kind(log_stream_format(&korvantis->log), POWER), 0,
                            previous, &fresh);
   }
   monitor_reader_release(&g_reader);
}

void power_shutdown(Korvantis *korvantis)
{
   monitor_reader_shutdown(&g_reader, &korvantis->power_thread, nullptr, nullptr);
}
