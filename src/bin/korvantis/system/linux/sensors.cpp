// Sensors: every hwmon temperature and fan input, and the thermal zones that have no hwmon
// chip of their own; a CPU zone only when no CPU chip (coretemp, k10temp) covers the CPU.
#include "system/linux/hwmon.h"
#include "system/linux/kernel_files.h"

#include <stdlib.h>
#include <string.h>

#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace {

struct Found {
   std::string name, child, path;
   bool is_fan;
   double scale;  // the file's unit per record unit: 1000 for millidegrees, 1 for RPM
};

std::mutex g_lock;
uint64_t g_generation = 0;
// When a sensor that the last scan did not find is asked for, scan again at most this often.
constexpr double RESCAN_PERIOD = 5.0;
double g_scan_time = -RESCAN_PERIOD;
// "name.child" -> the file the value is read from, as the last scan found it.
std::unordered_map<std::string, std::pair<std::string, double>> g_paths;

// Inputs of one hwmon chip, temperatures before fans, each in natural order.
void _chip_inputs(const std::string &dir, const std::string &name, std::vector<Found> &out)
{
   std::vector<std::string> files = system_dir_list(dir.c_str());
   std::set<std::string> labels;
   for (const char *kind : {"temp", "fan"}) {
      for (const std::string &file : files) {
         if (!hwmon_is_input(file, kind)) continue;
         std::string base = file.substr(0, file.size() - 6);
         char label[255] = "";
         system_read_line((dir + "/" + base + "_label").c_str(), label, sizeof(label));
         // The label names the input; an unlabelled or repeated label gives the input's name.
         std::string child = label[0] && !labels.count(label) ? label : base;
         labels.insert(child);
         bool fan = kind[0] == 'f';
         out.push_back({name, child, dir + "/" + file, fan, fan ? 1.0 : 1000.0});
      }
   }
}

std::vector<Found> _scan()
{
   std::vector<Found> found;
   std::vector<Hwmon_Chip> chips = hwmon_chips();
   std::map<std::string, int> name_count;
   for (const Hwmon_Chip &chip : chips) name_count[chip.name]++;
   std::map<std::string, int> instance;
   std::set<std::string> chip_names;
   bool cpu_covered = false;
   for (const Hwmon_Chip &chip : chips) {
      chip_names.insert(chip.name);
      // Several chips of one driver (two NVMe drives) get their instance number.
      std::string unique = chip.name;
      if (name_count[chip.name] > 1) {
         unique += '-';
         unique += std::to_string(instance[chip.name]++);
      }
      size_t before = found.size();
      _chip_inputs(chip.inputs, unique, found);
      if (found.size() > before && hwmon_is_cpu_chip(chip.name)) cpu_covered = true;
   }
   std::string thermal = system_path("/sys/class/thermal");
   for (const std::string &zone : system_dir_list(thermal.c_str())) {
      if (zone.compare(0, 12, "thermal_zone") != 0) continue;
      std::string dir = thermal + "/" + zone;
      char type[200];
      if (!system_read_line((dir + "/type").c_str(), type, sizeof(type))) continue;
      // The CPU chip reports the package and every core already.
      if (cpu_covered && thermal_is_cpu_zone(type)) continue;
      // A zone usually registers a hwmon chip named after its type ('-' becomes '_').
      std::string as_hwmon = type;
      for (char &c : as_hwmon)
         if (c == '-') c = '_';
      if (chip_names.count(type) || chip_names.count(as_hwmon)) continue;
      found.push_back({type, zone, dir + "/temp", false, 1000.0});
   }
   return found;
}

std::string _key(const char *name, const char *child)
{
   std::string key = name;
   key += '.';
   key += child;
   return key;
}

void _remember(const std::vector<Found> &found)
{
   g_paths.clear();
   for (const Found &f : found) g_paths[_key(f.name.c_str(), f.child.c_str())] = {f.path, f.scale};
}

bool _value_read(const std::string &path, double scale, double *value)
{
   int64_t raw;
   if (!system_read_i64(path.c_str(), &raw)) return false;
   *value = double(raw) / scale;
   return true;
}

}  // namespace

namespace {

void _sensors_find(Eina_List **out)
{
   Eina_List *&list = *out;
   std::vector<Found> found = _scan();
   {
      std::lock_guard<std::mutex> guard(g_lock);
      g_generation = system_root_generation();
      g_scan_time = system_monotonic();
      _remember(found);
   }
   for (const Found &f : found) {
      double value;
      if (!_value_read(f.path, f.scale, &value)) continue;
      auto *sensor = static_cast<Sensor_Info *>(calloc(1, sizeof(Sensor_Info)));
      if (!sensor) {
         EINA_LOG_ERR("safety check failed: sensor == NULL");
         continue;
      }
      system_copy(sensor->name, sizeof(sensor->name), f.name);
      system_copy(sensor->child_name, sizeof(sensor->child_name), f.child);
      sensor->value = value;
      sensor->is_fan = f.is_fan ? 1 : 0;
      list = eina_list_append(list, sensor);
   }
}

}  // namespace

Eina_List *sensors_find(void)
{
   return system_list_guard("list", _sensors_find);
}

Eina_Bool sensor_update(Sensor_Info *sensor)
{
   return korvantis_guard("sensor", Eina_Bool(EINA_FALSE), [&]() -> Eina_Bool {
      if (!sensor) return EINA_FALSE;
      std::string key = _key(sensor->name, sensor->child_name);
      std::string path;
      double scale = 1000.0;
      {
         std::lock_guard<std::mutex> guard(g_lock);
         bool stale = g_generation != system_root_generation();
         if (stale || (!g_paths.count(key) && system_monotonic() - g_scan_time >= RESCAN_PERIOD)) {
            // A new root, or a sensor this process has not scanned yet: scan once more.
            g_generation = system_root_generation();
            g_scan_time = system_monotonic();
            _remember(_scan());
         }
         auto it = g_paths.find(key);
         if (it == g_paths.end()) return EINA_FALSE;
         path = it->second.first;
         scale = it->second.second;
      }
      double value;
      if (!_value_read(path, scale, &value)) return EINA_FALSE;
      sensor->value = value;
      return EINA_TRUE;
   });
}
