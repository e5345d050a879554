// The network interfaces monitor: bytes received and sent of every interface, and their
// per-second rates.
#include <string.h>

#include "monitor/monitor.h"
#include "monitor/monitor_track.h"

namespace {

// Interface name -> the counters of its last pass. Sampling thread only; main frees it.
Eina_Hash *g_rates = nullptr;

void _key(const uint8_t *record, std::string &key)
{
   key = reinterpret_cast<const Interface_Info *>(record)->name;
}

bool _before(const uint8_t *a, const uint8_t *b)
{
   return strcmp(reinterpret_cast<const Interface_Info *>(a)->name,
                 reinterpret_cast<const Interface_Info *>(b)->name) < 0;
}

void _rates(Korvantis *korvantis, uint8_t *record, const std::string &key)
{
   auto *iface = reinterpret_cast<Interface_Info *>(record);
   monitor_rates(korvantis, &g_rates, key, iface->total_in, iface->total_out, &iface->rate_in,
                 &iface->rate_out);
}

void _vanished(const std::string &key)
{
   monitor_rates_forget(g_rates, key);
}

const Monitor_Kind &_kind()
{
   static const Monitor_Kind kind = {
      stream_kind(korvantis_log_format, NETWORK), _key, _before, _rates, nullptr, _vanished, true};
   return kind;
}

}  // namespace

void korvantis_monitor_network(Korvantis *korvantis, Eina_Hash **network)
{
   monitor_track_pass(korvantis, network, _kind(), network_interfaces_find(), korvantis->snapshot);
}

void network_rates_free()
{
   monitor_rates_free(&g_rates);
}
