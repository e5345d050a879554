// The sensors monitor. The reader thread "sensemon" refreshes the module's list of sensors
// about once a second under the module lock (and enumerates them again every third cycle);
// the pass only tries that lock and skips the tick when the reader holds it.
#include "monitor.h"
#include "monitor/monitor_reader.h"
#include "monitor/monitor_track.h"

namespace {

Eina_List *g_sensors = nullptr;  // guarded by the module lock
Monitor_Reader g_reader = {.name = "sensemon", .cycle = _sensors_cycle};

void _free_list()
{
   monitor_reader_list_free(&g_sensors);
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

}  // namespace

void _sensors_cycle(unsigned cycle)
{
   eina_lock_take(&g_reader.lock);
   if (cycle > 0 && cycle % 3 == 0) {
      _free_list();
      g_sensors = sensors_find();
   }
   sensors_update(g_sensors);
   eina_lock_release(&g_reader.lock);
}

Eina_Lock *_sensors_lock()
{
   return &g_reader.lock;
}

void sensors_init(Korvantis *)
{
   monitor_reader_init(&g_reader);
   _free_list();
   g_sensors = sensors_find();
   sensors_update(g_sensors);
}

void korvantis_monitor_sensors(Korvantis *korvantis, Eina_Hash **sensors)
{
   bool list;
   if (!monitor_reader_try(&g_reader, korvantis, &list)) return;
   if (monitor_track_pass(korvantis, sensors, _kind(), g_sensors, list))
      monitor_reader_start(&g_reader, &korvantis->sensors_thread);
   monitor_reader_release(&g_reader);
}

void sensors_shutdown(Korvantis *korvantis)
{
   monitor_reader_shutdown(&g_reader, &korvantis->sensors_thread, _free_list);
}
