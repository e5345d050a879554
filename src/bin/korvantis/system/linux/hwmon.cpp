// hwmon chips: where each chip keeps its name and its inputs, and which ones report the CPU.
#include "system/linux/hwmon.h"

#include <string.h>

#include "system/linux/kernel_files.h"

// Scans the hwmon class directory and pairs each named chip with the directory that holds its temp
// and fan inputs; separate name tests pick out the chips and thermal zones that measure the CPU.
bool hwmon_is_cpu_chip(const std::string &name)
{
   return name == "coretemp" || name == "k10temp" || name == "zenpower";
}

bool thermal_is_cpu_zone(const char *type)
{
   return strcmp(type, "x86_pkg_temp") == 0 || strstr(type, "cpu") || strstr(type, "CPU");
}

bool hwmon_is_input(const std::string &file, const char *kind)
{
   size_t klen = strlen(kind);
   if (file.compare(0, klen, kind) != 0 || file.size() <= klen + 6 ||
       file.compare(file.size() - 6, 6, "_input") != 0)
      return false;
   // In "temp1_input" the first non-digit after the kind is at 5, which equals 11 - 6, so only
   // digits lie between; "temp_input" already failed the length test.
   return file.find_first_not_of("0123456789", klen) == file.size() - 6;
}

namespace {

bool _has_inputs(const std::string &dir)
{
   for (const std::string &file : system_dir_list(dir.c_str()))
      if (hwmon_is_input(file, "temp") || hwmon_is_input(file, "fan")) return true;
   return false;
}

}  // namespace

std::vector<Hwmon_Chip> hwmon_chips()
{
   std::vector<Hwmon_Chip> chips;
   std::string hwmon = system_path("/sys/class/hwmon");
   for (const std::string &entry : system_dir_list(hwmon.c_str())) {
      std::string dir = hwmon + "/" + entry;
      std::string device = dir + "/device";
      char name[200];
      if (!system_read_line((dir + "/name").c_str(), name, sizeof(name)) &&
          !system_read_line((device + "/name").c_str(), name, sizeof(name)))
         continue;
      bool own = _has_inputs(dir);
      // The device directory is chosen only when it alone has inputs; a chip with none in either
      // place is still listed, under its own directory.
      chips.push_back({name, !own && _has_inputs(device) ? device : dir});
   }
   return chips;
}
