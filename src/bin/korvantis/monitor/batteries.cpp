// The batteries monitor. The reader thread "batmon" refreshes the module's list of batteries
// about once a second under the module lock (and enumerates them again every second cycle);
// the pass only tries that lock and skips the tick when the reader holds it.
#include <string.h>

#include "monitor/monitor.h"
#include "monitor/monitor_reader.h"
#include "monitor/monitor_track.h"

namespace {

void _key(const uint8_t *record, std::string &key)
{
   key = reinterpret_cast<const Battery_Info *>(record)->name;
}

bool _before(const uint8_t *a, const uint8_t *b)
{
   return strcmp(reinterpret_cast<const Battery_Info *>(a)->name,
                 reinterpret_cast<const Battery_Info *>(b)->name) < 0;
}

const Monitor_Kind &_kind()
{
   static const Monitor_Kind kind = {stream_kind(korvantis_log_format, BATTERIES),
                                     _key,
                                     _before,
                                     nullptr,
                                     nullptr,
                                     nullptr,
                                     false};
   return kind;
}

Monitor_List_Reader g_reader = {.reader = {.name = "batmon", .cycle = batteries_cycle},
                                .find = batteries_find,
                                .update = batteries_update,
                                .refind_every = 2};

}  // namespace

void batteries_cycle(unsigned cycle)
{
   monitor_list_cycle(&g_reader, cycle);
}

Eina_Lock *batteries_lock()
{
   return &g_reader.reader.lock;
}

void batteries_init(Korvantis *)
{
   monitor_list_init(&g_reader);
}

void korvantis_monitor_batteries(Korvantis *korvantis, Eina_Hash **batteries)
{
   monitor_list_pass(&g_reader, korvantis, batteries, _kind(), &korvantis->batteries_thread);
}

void batteries_shutdown(Korvantis *korvantis)
{
   monitor_list_shutdown(&g_reader, &korvantis->batteries_thread);
}
