// Memory: /proc/meminfo with the figures computed the way Debian's free(1) does, the ZFS ARC
// from its kstat, and video memory from DRM devices that report VRAM.
#include "system/linux/kernel_files.h"

#include <string.h>

namespace {

struct Meminfo {
   uint64_t total = 0, free = 0, available = 0, buffers = 0, cached = 0, reclaimable = 0, shmem = 0,
            swap_total = 0, swap_free = 0;
   bool has_total = false, has_available = false;
};

// Parses "Key:   123 kB" lines; values in kB become bytes.
Meminfo _meminfo_parse(const char *text)
{
   Meminfo m;
   struct Key {
      const char *name;
      uint64_t *value;
      bool *seen;
   } keys[] = {
      {"MemTotal:", &m.total, &m.has_total},
      {"MemFree:", &m.free, nullptr},
      {"MemAvailable:", &m.available, &m.has_available},
      {"Buffers:", &m.buffers, nullptr},
      {"Cached:", &m.cached, nullptr},
      {"SReclaimable:", &m.reclaimable, nullptr},
      {"Shmem:", &m.shmem, nullptr},
      {"SwapTotal:", &m.swap_total, nullptr},
      {"SwapFree:", &m.swap_free, nullptr},
   };
   const char *p = text;
   while (*p) {
      for (const Key &k : keys) {
         size_t len = strlen(k.name);
         if (strncmp(p, k.name, len) != 0) continue;
         const char *q = p + len;
         uint64_t v;
         if (system_parse_u64(&q, &v)) {
            while (*q == ' ') q++;
            *k.value = strncmp(q, "kB", 2) == 0 ? v * 1024 : v;
            if (k.seen) *k.seen = true;
         }
         break;
      }
      const char *nl = strchr(p, '\n');
      if (!nl) break;
      p = nl + 1;
   }
   return m;
}

// The ARC's target size "c" from the ZFS kstat (lines of name, type, value).
uint64_t _zfs_arc_target()
{
   char buf[16384];
   if (system_read(system_path("/proc/spl/kstat/zfs/arcstats").c_str(), buf, sizeof(buf)) <= 0)
      return 0;
   const char *p = buf;
   while ((p = strstr(p, "\nc "))) {
      p += 3;
      uint64_t type, value;
      if (system_parse_u64(&p, &type) && system_parse_u64(&p, &value)) return value;
   }
   return 0;
}

void _video_memory(Memory_Info *info)
{
   std::string drm = system_path("/sys/class/drm");
   for (const std::string &card : system_dir_list(drm.c_str())) {
      if (info->video_count >= KORVANTIS_VIDEO_MAX) break;
      // cardN only: cardN-DP-1 and friends are its connectors.
      if (card.compare(0, 4, "card") != 0 || card.size() == 4 ||
          card.find_first_not_of("0123456789", 4) != std::string::npos)
         continue;
      std::string dev = drm + "/" + card + "/device/";
      uint64_t total, used;
      if (!system_read_u64((dev + "mem_info_vram_total").c_str(), &total) ||
          !system_read_u64((dev + "mem_info_vram_used").c_str(), &used) || total == 0)
         continue;
      info->video[info->video_count].total = total;
      info->video[info->video_count].used = used;
      info->video_count++;
   }
}

}  // namespace

namespace {

void _memory_fill(Memory_Info *info)
{
   char buf[8192];
   if (system_read(system_path("/proc/meminfo").c_str(), buf, sizeof(buf)) <= 0) return;
   Meminfo m = _meminfo_parse(buf);
   if (!m.has_total) return;
   info->total = m.total;
   uint64_t cached = m.cached + m.reclaimable;
   // Kernels before 3.14 have no MemAvailable: free(1) then counts free, buffers and cache.
   uint64_t available = m.has_available ? m.available : m.free + m.buffers + cached;
   uint64_t used = m.total > available ? m.total - available : 0;
   info->cached = cached;
   info->buffered = m.buffers;
   info->shared = m.shmem;
   info->swap_total = m.swap_total;
   info->swap_used = m.swap_total > m.swap_free ? m.swap_total - m.swap_free : 0;
   info->zfs_arc_used = _zfs_arc_target();
   // The ARC is already counted as used on this kernel; the memory monitor adds it back when
   // a ZFS file system is mounted, so it is taken out here only then, to keep the total right.
   if (info->zfs_arc_used && used > info->zfs_arc_used && file_system_in_use("zfs"))
      used -= info->zfs_arc_used;
   info->used = used;
   _video_memory(info);
}

}  // namespace

void memory_info(Memory_Info *info)
{
   if (!info) return;
   memset(info, 0, sizeof(*info));
   // A reading cut short leaves no half-filled record behind: all zero, as when unreadable.
   if (!korvantis_guard("path", false, [info] {
          _memory_fill(info);
          return true;
       }))
      memset(info, 0, sizeof(*info));
}
