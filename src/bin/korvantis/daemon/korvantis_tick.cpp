// One tick of the sampling thread.
#include "daemon/korvantis_tick.h"

#include <stdlib.h>
#include <time.h>

#include "daemon/korvantis_config.h"
#include "log/korvantis_log.h"
#include "monitor/monitor.h"

namespace {

void _broadcast(Korvantis *korvantis)
{
   Message_Header none = {0, 0, 0};
   korvantis_log_header(korvantis, EVENT_BROADCAST, none);
}

// True when the pass applied a new interval.
bool _full_pass(Korvantis *korvantis, Monitor_Info *info)
{
   if (korvantis->interval != 1) korvantis_monitor_cores(korvantis, &info->cores);
   korvantis_monitor_memory(korvantis, &info->memory);
   korvantis_monitor_sensors(korvantis, &info->sensors);
   korvantis_monitor_power(korvantis, &info->power);
   korvantis_monitor_batteries(korvantis, &info->batteries);
   korvantis_monitor_network(korvantis, &info->network);
   korvantis_monitor_file_systems(korvantis, &info->file_systems);
   korvantis_log_process_write(korvantis, &info->processes);
   korvantis_monitor_resources(korvantis, &info->resources, info->processes);

   Message_Header none = {0, 0, 0};
   korvantis_log_header(korvantis, EVENT_SNAPSHOT, none);

   eina_lock_take(&korvantis->lock);
   bool changed = korvantis->interval_request != korvantis->interval;
   if (changed) {
      korvantis->interval = korvantis->interval_request;
      korvantis->config->interval = korvantis->interval_request;
      korvantis_config_save(korvantis->config);
   }
   eina_lock_release(&korvantis->lock);
   return changed;
}

void _hash_free(Eina_Hash *hash)
{
   if (hash) eina_hash_free(hash);
}

}  // namespace

void korvantis_tick(Korvantis *korvantis, Monitor_Info *info)
{
   uint32_t k = korvantis->ticks;
   struct timespec now;
   clock_gettime(CLOCK_REALTIME, &now);
   korvantis->poll_time = uint32_t(now.tv_sec);

   // The resource stream turns over with the main one, its copy compressed by the main
   // stream's thread of this rotation (or by one of its own when the main one did not
   // rotate); it lists everything on a new file.
   log_stream_rotate(korvantis, &korvantis->resources, true);
   bool rotated = korvantis_log_rotate(korvantis);
   log_stream_beside_compress(&korvantis->resources);
   if (rotated) {
      korvantis->snapshot = EINA_TRUE;
      _broadcast(korvantis);
   } else if (korvantis->snapshot) {
      _broadcast(korvantis);
   }

   if (korvantis->interval == 1) korvantis_monitor_cores(korvantis, &info->cores);
   bool full = korvantis->snapshot || k % 10 == 0;
   bool changed = full && _full_pass(korvantis, info);

   // The pass's resource frame goes first: a reader of second S then finds its figures
   // before the main log's full pass of S.
   if (full) log_stream_crush(&korvantis->resources);
   korvantis_log_crush(korvantis);

   // Readers learn an interval from a broadcast only: a new one opens the next tick with one,
   // and complete lists, so that their frames' moments are right from there on.
   korvantis->snapshot = changed ? EINA_TRUE : EINA_FALSE;
   uint32_t period = korvantis->snapshot_period / uint32_t(korvantis->interval);
   if (k != 0 && period != 0 && k % period == 0) korvantis->snapshot = EINA_TRUE;
   korvantis->ticks = k + 1;
}

void korvantis_monitor_info_free(Monitor_Info *info)
{
   if (!info) return;
   _hash_free(info->cores);
   _hash_free(info->sensors);
   _hash_free(info->batteries);
   _hash_free(info->network);
   _hash_free(info->file_systems);
   _hash_free(info->processes);
   korvantis_monitor_resources_free(info->resources);
   free(info);
}
