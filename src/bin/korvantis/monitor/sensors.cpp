// The sensors monitor. The reader thread "sensemon" refreshes the module's list of sensors
// about once a second under the module lock (and enumerates them again every third cycle);
// the pass only tries that lock and skips the tick when the reader holds it.
#include "monitor/monitor.h"
#include "monitor/monitor_reader.h"
#include "monitor/monitor_track.h"

namespace {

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

const Monitor_Kind &_kind()
{
   static const Monitor_Kind kind = {
      stream_kind(korvantis_log_format, SENSORS), _key, _before, nullptr, nullptr, nullptr, false};
   return kind;
}

Monitor_List_Reader g_reader = {.reader = {.name = "sensemon", .cycle = sensors_cycle},
                                .find = sensors_find,
                                .update = sensors_update,
                                .refind_every = 3};

}  // namespace

void sensors_cycle(unsigned cycle)
{
   monitor_list_cycle(&g_reader, cycle);
}

Eina_Lock *sensors_lock()
{
   return &g_reader.reader.lock;
}

void sensors_init(Korvantis *)
{
   monitor_list_init(&g_reader);
}

void korvantis_monitor_sensors(Korvantis *korvantis, Eina_Hash **sensors)
{
   monitor_list_pass(&g_reader, korvantis, sensors, _kind(), &korvantis->sensors_thread);
}

void sensors_shutdown(Korvantis *korvantis)
{
   monitor_list_shutdown(&g_reader, &korvantis->sensors_thread);
}
