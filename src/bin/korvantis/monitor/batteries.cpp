// The batteries monitor. The reader thread "batmon" refreshes the module's list of batteries
// about once a second under the module lock (and enumerates them again every second cycle);
// the pass only tries that lock and skips the tick when the reader holds it.
#include <string.h>

#include "monitor.h"
#include "monitor/monitor_reader.h"
#include "monitor/monitor_track.h"

namespace {

Eina_List *g_batteries = nullptr;  // guarded by the module lock
Monitor_Reader g_reader = {.name = "batmon", .cycle = _batteries_cycle};

void _free_list()
{
   monitor_reader_list_free(&g_batteries);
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

}  // namespace

void _batteries_cycle(unsigned cycle)
{
   eina_lock_take(&g_reader.lock);
   if (cycle > 0 && cycle % 2 == 0) {
      _free_list();
      g_batteries = batteries_find();
   }
   batteries_update(g_batteries);
   eina_lock_release(&g_reader.lock);
}

Eina_Lock *_batteries_lock()
{
   return &g_reader.lock;
}

void batteries_init(Korvantis *)
{
   monitor_reader_init(&g_reader);
   _free_list();
   g_batteries = batteries_find();
   batteries_update(g_batteries);
}

void korvantis_monitor_batteries(Korvantis *korvantis, Eina_Hash **batteries)
{
   bool list;
   if (!monitor_reader_try(&g_reader, korvantis, &list)) return;
   if (monitor_track_pass(korvantis, batteries, _kind(), g_batteries, list))
      monitor_reader_start(&g_reader, &korvantis->batteries_thread);
   monitor_reader_release(&g_reader);
}

void batteries_shutdown(Korvantis *korvantis)
{
   monitor_reader_shutdown(&g_reader, &korvantis->batteries_thread, _free_list);
}
