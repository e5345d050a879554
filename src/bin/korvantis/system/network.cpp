// Network interfaces from the net class: every interface in ifindex order with its
// cumulative byte counters.
#include "system_root.h"

#include <stdlib.h>

#include <algorithm>

Eina_List *network_interfaces_find(void)
{
   std::string base = _system_path("/sys/class/net");
   struct Found {
      uint64_t index;
      Interface_Info *info;
   };
   std::vector<Found> found;
   for (const std::string &name : _system_dir_list(base.c_str())) {
      std::string dir = base + "/" + name;
      uint64_t index, in, out;
      if (!_system_read_u64((dir + "/ifindex").c_str(), &index) ||
          !_system_read_u64((dir + "/statistics/rx_bytes").c_str(), &in) ||
          !_system_read_u64((dir + "/statistics/tx_bytes").c_str(), &out))
         continue;  // gone between the listing and the read, or not an interface
      auto *info = static_cast<Interface_Info *>(calloc(1, sizeof(Interface_Info)));
      if (!info) {
         EINA_LOG_ERR("safety check failed: iface == NULL");
         continue;
      }
      _system_copy(info->name, sizeof(info->name), name);
      info->total_in = in;
      info->total_out = out;
      found.push_back({index, info});
   }
   std::stable_sort(found.begin(), found.end(),
                    [](const Found &a, const Found &b) { return a.index < b.index; });
   Eina_List *list = nullptr;
   for (const Found &f : found) list = eina_list_append(list, f.info);
   return list;
}
