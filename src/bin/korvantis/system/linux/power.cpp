// Batteries and AC power from the power_supply class: system batteries (type Battery, not
// scope Device) and mains adapters.
#include "system/linux/kernel_files.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <set>
#include <unordered_map>

namespace {

std::mutex g_lock;
uint64_t g_generation = 0;
// Battery name ("bat1") -> its power_supply directory.
std::unordered_map<std::string, std::string> g_dirs;

bool _attr(const std::string &dir, const char *name, char *out, size_t size)
{
   return system_read_line((dir + "/" + name).c_str(), out, size);
}

bool _attr_u64(const std::string &dir, const char *name, uint64_t *value)
{
   return system_read_u64((dir + "/" + name).c_str(), value);
}

bool _is_system_battery(const std::string &dir)
{
   char type[64], scope[64];
   if (!_attr(dir, "type", type, sizeof(type)) || strcmp(type, "Battery") != 0) return false;
   // Mice, keyboards and headsets report their batteries with scope Device.
   return !_attr(dir, "scope", scope, sizeof(scope)) || strcmp(scope, "Device") != 0;
}

// The number at the end of the supply's name (BAT1 gives 1), or -1.
long _supply_number(const std::string &entry)
{
   size_t i = entry.size();
   while (i > 0 && entry[i - 1] >= '0' && entry[i - 1] <= '9') i--;
   if (i == entry.size() || entry.size() - i > 6) return -1;
   return strtol(entry.c_str() + i, nullptr, 10);
}

struct Battery_Dir {
   long number;
   std::string dir;
};

std::vector<Battery_Dir> _battery_dirs()
{
   std::vector<Battery_Dir> dirs;
   std::string base = system_path("/sys/class/power_supply");
   std::vector<std::string> entries = system_dir_list(base.c_str());
   std::set<long> taken;
   for (const std::string &entry : entries) {
      std::string dir = base + "/" + entry;
      if (!_is_system_battery(dir)) continue;
      long n = _supply_number(entry);
      // A battery without a number, or with one another battery has, gets the next free one.
      if (n >= 0 && !taken.insert(n).second) n = -1;
      dirs.push_back({n, dir});
   }
   long next = 0;
   for (Battery_Dir &d : dirs) {
      if (d.number >= 0) continue;
      while (taken.count(next)) next++;
      d.number = next;
      taken.insert(next);
   }
   std::sort(dirs.begin(), dirs.end(),
             [](const Battery_Dir &a, const Battery_Dir &b) { return a.number < b.number; });
   return dirs;
}

// full and current in the battery's own unit: mWh from energy_* (µWh), else mAh from
// charge_* (µAh); full falls back to the design capacity when the last full one is 0.
bool _charges(const std::string &dir, uint64_t *full, uint64_t *current)
{
   for (const char *kind : {"energy", "charge"}) {
      std::string k = kind;
      uint64_t f = 0, design = 0, now = 0;
      bool has_full = _attr_u64(dir, (k + "_full").c_str(), &f);
      bool has_design = _attr_u64(dir, (k + "_full_design").c_str(), &design);
      bool has_now = _attr_u64(dir, (k + "_now").c_str(), &now);
      if (!has_full && !has_design && !has_now) continue;
      if (f == 0) f = design;
      *full = f / 1000;
      *current = now / 1000;
      return true;
   }
   return false;
}

}  // namespace

namespace {

void _batteries_find(Eina_List **out)
{
   Eina_List *&list = *out;
   std::vector<Battery_Dir> dirs = _battery_dirs();
   std::lock_guard<std::mutex> guard(g_lock);
   g_generation = system_root_generation();
   g_dirs.clear();
   for (const Battery_Dir &d : dirs) {
      auto *bat = static_cast<Battery_Info *>(calloc(1, sizeof(Battery_Info)));
      if (!bat) {
         EINA_LOG_ERR("safety check failed: bat == NULL");
         continue;
      }
      // Listed at once: a record filled in by code that may throw is never lost.
      list = eina_list_append(list, bat);
      snprintf(bat->name, sizeof(bat->name), "bat%li", d.number);
      uint64_t present = 1;
      _attr_u64(d.dir, "present", &present);
      bat->present = present ? EINA_TRUE : EINA_FALSE;
      _attr(d.dir, "manufacturer", bat->vendor, sizeof(bat->vendor));
      _attr(d.dir, "model_name", bat->model, sizeof(bat->model));
      bat->unit = int8_t(d.number);
      g_dirs[bat->name] = d.dir;
   }
}

}  // namespace

Eina_List *batteries_find(void)
{
   return system_list_guard("list", _batteries_find);
}

void battery_update(Battery_Info *bat)
{
   korvantis_guard("battery", [&] {
      if (!bat || bat->present != EINA_TRUE) return;
      std::string dir;
      {
         std::lock_guard<std::mutex> guard(g_lock);
         if (g_generation != system_root_generation()) {
            g_generation = system_root_generation();
            g_dirs.clear();
            for (const Battery_Dir &d : _battery_dirs()) {
               char name[32];
               snprintf(name, sizeof(name), "bat%li", d.number);
               g_dirs[name] = d.dir;
            }
         }
         auto it = g_dirs.find(bat->name);
         if (it == g_dirs.end()) return;
         dir = it->second;
      }
      uint64_t full = 0, current = 0;
      if (!_charges(dir, &full, &current)) full = current = 0;
      bat->charge_full = uint32_t(full);
      bat->charge_current = uint32_t(current);
      uint64_t capacity = 0;
      if (full)
         bat->percent = float(double(current) / double(full) * 100.0);
      else if (_attr_u64(dir, "capacity", &capacity))
         // A fuel gauge that reports its level only: the kernel's percentage, charges 0.
         bat->percent = float(capacity);
      else
         bat->percent = 0.0f;
   });
}

int power_ac_present(void)
{
   return korvantis_guard("path", 0, [&]() -> int {
      std::string base = system_path("/sys/class/power_supply");
      for (const std::string &entry : system_dir_list(base.c_str())) {
         std::string dir = base + "/" + entry;
         char type[64];
         uint64_t online = 0;
         if (_attr(dir, "type", type, sizeof(type)) && strcmp(type, "Mains") == 0 &&
             _attr_u64(dir, "online", &online) && online == 1)
            return 1;
      }
      return 0;
   });
}
