// The file systems monitor: size and use of every mounted file system, and the per-second
// rates of the two counters the reader leaves in rate_1 and rate_2.
#include <string.h>

#include "monitor/monitor.h"
#include "monitor/monitor_track.h"

namespace {

// "path:mount" -> the counters of its last pass. Sampling thread only; main frees it.
Eina_Hash *g_rates = nullptr;

void _key(const uint8_t *record, std::string &key)
{
   const auto *fs = reinterpret_cast<const File_System_Info *>(record);
   key = fs->path;
   key += ':';
   key += fs->mount;
}

bool _before(const uint8_t *a, const uint8_t *b)
{
   return strcmp(reinterpret_cast<const File_System_Info *>(a)->path,
                 reinterpret_cast<const File_System_Info *>(b)->path) < 0;
}

// The counters become rates in their own fields.
void _rates(Korvantis *korvantis, uint8_t *record, const std::string &key)
{
   auto *fs = reinterpret_cast<File_System_Info *>(record);
   monitor_rates(korvantis, &g_rates, key, fs->rate_1, fs->rate_2, &fs->rate_1, &fs->rate_2);
}

void _vanished(const std::string &key)
{
   monitor_rates_forget(g_rates, key);
}

const Monitor_Kind &_kind()
{
   static const Monitor_Kind kind = {stream_kind(korvantis_log_format, FILE_SYSTEMS),
                                     _key,
                                     _before,
                                     _rates,
                                     nullptr,
                                     _vanished,
                                     true};
   return kind;
}

}  // namespace

void korvantis_monitor_file_systems(Korvantis *korvantis, Eina_Hash **file_systems)
{
   monitor_track_pass(korvantis, file_systems, _kind(), file_systems_find(), korvantis->snapshot);
}

void file_systems_rates_free()
{
   monitor_rates_free(&g_rates);
}
