// The memory monitor: one object, its figures written as whole 4096-byte pages. A move under
// a page is not written and not taken into the previous sample, so that it adds up with the
// next moves and the figure a reader rebuilds never drifts a page or more from the machine's.
#include <algorithm>

#include "monitor/monitor.h"
#include "monitor/monitor_track.h"

void korvantis_monitor_memory(Korvantis *korvantis, Memory_Info *previous)
{
   Memory_Info fresh;
   memory_info(&fresh);
   // The reader leaves the ARC out of used exactly while a ZFS data set is mounted.
   if (file_system_in_use("ZFS")) fresh.used += fresh.zfs_arc_used;

   if (korvantis->snapshot) {
      Message_Header msg = {MESSAGE_REFRESH, MEMORY, 1};
      log_stream_obj_write(korvantis, &korvantis->log, EVENT_MESSAGE, msg, &fresh, sizeof(fresh));
      *previous = fresh;
      return;
   }
   // Entries beyond the count of the last full record wait for the next one.
   monitor_fields_change(korvantis, *stream_kind(log_stream_format(&korvantis->log), MEMORY), 0,
                         reinterpret_cast<uint8_t *>(previous),
                         reinterpret_cast<const uint8_t *>(&fresh),
                         uint32_t(std::min<uint64_t>(previous->video_count, KORVANTIS_VIDEO_MAX)));
}
