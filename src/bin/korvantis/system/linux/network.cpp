// Network interfaces from the net class: every interface in ifindex order with its
// cumulative byte counters.
#include "system/linux/kernel_files.h"

#include <stdlib.h>

#include <algorithm>
#include <memory>

namespace {

// Builds the interface list in two stages: each name under the net class is read into an owned
// record, then the records are sorted by ifindex and handed to the Eina list. An entry missing its
// index or either counter is left out whole.
void _interfaces_find(Eina_List **list)
{
   std::string base = system_path("/sys/class/net");
   struct Found {
      uint64_t index;
      std::unique_ptr<Interface_Info, decltype(&free)> info;
   };
   std::vector<Found> found;
   for (const std::string &name : system_dir_list(base.c_str())) {
      std::string dir = base + "/" + name;
      uint64_t index, in, out;
      if (!system_read_u64((dir + "/ifindex").c_str(), &index) ||
          !system_read_u64((dir + "/statistics/rx_bytes").c_str(), &in) ||
          !system_read_u64((dir + "/statistics/tx_bytes").c_str(), &out))
         continue;  // gone between the listing and the read, or not an interface
      // calloc zeroes the fields not set below, and the pointer frees the record if a later step
      // throws before the list takes it.
      Found f = {index, {static_cast<Interface_Info *>(calloc(1, sizeof(Interface_Info))), &free}};
      if (!f.info) {
         EINA_LOG_ERR("safety check failed: iface == NULL");
         continue;
      }
      system_copy(f.info->name, sizeof(f.info->name), name);
      f.info->total_in = in;
      f.info->total_out = out;
      found.push_back(std::move(f));
   }
   // Names arrive in natural order, which a stable sort keeps for equal indexes.
   std::stable_sort(found.begin(), found.end(),
                    [](const Found &a, const Found &b) { return a.index < b.index; });
   for (Found &f : found) *list = eina_list_append(*list, f.info.release());
}

}  // namespace

Eina_List *network_interfaces_find(void)
{
   return system_list_guard("list", _interfaces_find);
}
