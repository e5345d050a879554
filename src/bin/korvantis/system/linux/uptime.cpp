// Uptime: seconds since boot, from /proc/uptime.
#include "system/linux/kernel_files.h"

#include <stdint.h>

// Takes the unsigned number at the start of /proc/uptime; an empty or failed read, a failed parse
// or a value above INT64_MAX gives -1.
int64_t korvantis_system_uptime_get(void)
{
   return korvantis_guard("path", int64_t(-1), [&]() -> int64_t {
      char buf[128];
      if (system_read(system_path("/proc/uptime").c_str(), buf, sizeof(buf)) <= 0) return -1;
      const char *p = buf;
      uint64_t seconds;
      if (!system_parse_u64(&p, &seconds) || seconds > uint64_t(INT64_MAX)) return -1;
      return int64_t(seconds);
   });
}
