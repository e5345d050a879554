// The CPU cores monitor: busy percentage, temperature and frequency of every core, every
// tick at interval 1 and in the full pass otherwise.
#include <math.h>

#include "monitor/monitor.h"
#include "monitor/monitor_track.h"

namespace {

void _key(const uint8_t *record, std::string &key)
{
   key = reinterpret_cast<const Core_Info *>(record)->name;
}

bool _before(const uint8_t *a, const uint8_t *b)
{
   return reinterpret_cast<const Core_Info *>(a)->id < reinterpret_cast<const Core_Info *>(b)->id;
}

// The busy percentage comes from both samples' counters; the counters themselves are not
// written, the stored copy takes them.
void _compare(Korvantis *korvantis, uint8_t *stored, uint8_t *fresh)
{
   auto *s = reinterpret_cast<Core_Info *>(stored);
   auto *f = reinterpret_cast<Core_Info *>(fresh);
   f->percent = monitor_cores_percent(s->total, s->idle, f->total, f->idle, korvantis->interval);
   s->idle = f->idle;
   s->total = f->total;
}

const Monitor_Kind &_kind()
{
   static const Monitor_Kind kind = {
      stream_kind(korvantis_log_format, CORES), _key, _before, nullptr, _compare, nullptr, true};
   return kind;
}

}  // namespace

int8_t monitor_cores_percent(uint64_t total_before, uint64_t idle_before, uint64_t total,
                             uint64_t idle, int32_t interval)
{
   uint32_t divisor = interval > 0 ? uint32_t(interval) : 1;
   uint32_t d_total = uint32_t((total - total_before) / divisor);
   uint32_t d_idle = uint32_t((idle - idle_before) / divisor);
   uint32_t busy = d_total - d_idle;
   // No ticks at all: the quotient would be not a number or infinite, which comes out as 0.
   if (int32_t(d_total) == 0) return 0;
   // A negative busy count becomes a huge unsigned one, and with it the quotient.
   double quotient = double(uint64_t(int64_t(int32_t(busy)))) / (double(int32_t(d_total)) / 100.0);
   int32_t percent = INT32_MIN;
   if (!isnan(quotient) && quotient > -2147483649.0 && quotient < 2147483648.0)
      percent = int32_t(quotient);
   if (percent <= 0) return 0;
   if (percent >= 100) return 100;
   return int8_t(percent);
}

void korvantis_monitor_cores(Korvantis *korvantis, Eina_Hash **cores)
{
   Eina_List *fresh = cores_find();
   cores_update(fresh);
   monitor_track_pass(korvantis, cores, _kind(), fresh, korvantis->snapshot);
}
