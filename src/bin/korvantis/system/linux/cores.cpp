// CPU cores: counters from /proc/stat, frequency from cpufreq (else /proc/cpuinfo),
// temperature from hwmon (coretemp, k10temp) or a CPU thermal zone.
#include "system/linux/hwmon.h"
#include "system/linux/kernel_files.h"

#include "base/korvantis_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

// Frequency and temperature are slow on some machines (cpufreq can take 15 ms per CPU, a
// hwmon read can wait on a bus): they are read at most once a second and reused between.
constexpr double SLOW_PERIOD = 1.0;
// A cpufreq pass slower than this per CPU switches to the single read of /proc/cpuinfo.
constexpr double CPUFREQ_SLOW_PER_CPU = 0.005;

struct Cores_Cache {
   uint64_t generation = 0;
   int count = 0;
   bool sources_done = false;
   std::string stat_path;
   std::string cpuinfo_path;
   std::vector<std::string> freq_paths;  // scaling_cur_freq per CPU
   std::vector<std::string> temp_paths;  // millidegrees file per CPU, "" for none
   bool freq_from_cpuinfo = false;
   std::vector<int32_t> freq;  // last slow readings per CPU
   std::vector<int32_t> temp;
   double slow_time = 0;
   bool slow_done = false;
   std::vector<char> buffer;  // /proc/stat and /proc/cpuinfo text
   // On the real root both are kept open and read again from their start: /proc/stat ten
   // times a second, /proc/cpuinfo once. Under another root they are plain files, opened
   // at every read.
   Unique_Fd stat_fd;
   Unique_Fd cpuinfo_fd;
   struct Counters {
      uint64_t total, idle;
      bool seen;
   };
   std::vector<Counters> counters;
};

std::mutex g_lock;
Cores_Cache g_cache;

void _cache_check()
{
   uint64_t gen = system_root_generation();
   if (g_cache.generation == gen) return;
   g_cache = Cores_Cache();
   g_cache.generation = gen;
}

// Highest CPU number in a kernel CPU list such as "0-3,8,10-11", plus one; 0 when empty.
int _cpu_list_span(const char *text)
{
   int span = 0;
   const char *p = text;
   for (;;) {
      uint64_t a, b;
      if (!system_parse_u64(&p, &a)) break;
      b = a;
      if (*p == '-') {
         p++;
         if (!system_parse_u64(&p, &b)) break;
      }
      if (int64_t(b) + 1 > span && b < 65536) span = int(b) + 1;
      if (*p != ',') break;
      p++;
   }
   return span;
}

// Reads path into the buffer; through *kept, opened at the first read and kept, when given
// and the file is the real one.
ssize_t _read_into_buffer(const std::string &path, size_t initial, Unique_Fd *kept = nullptr)
{
   std::vector<char> &buf = g_cache.buffer;
   if (buf.size() < initial) buf.resize(initial);
   if (kept && !*kept && system_path("").empty()) *kept = io_open(path.c_str(), O_RDONLY);
   for (;;) {
      ssize_t n = kept && *kept ? system_reread(kept->get(), buf.data(), buf.size())
                                : system_read(path.c_str(), buf.data(), buf.size());
      if (n < 0 && kept) kept->reset();
      if (n < 0) return -1;
      if (size_t(n) + 1 < buf.size() || buf.size() >= (16u << 20)) return n;
      buf.resize(buf.size() * 2);
   }
}

int _count_locked()
{
   _cache_check();
   if (g_cache.count > 0) return g_cache.count;
   char text[256];
   int count = 0;
   if (system_read(system_path("/sys/devices/system/cpu/present").c_str(), text, sizeof(text)) > 0)
      count = _cpu_list_span(text);
   if (count <= 0) {
      // Without sysfs: the per-CPU lines of /proc/stat (online CPUs only).
      std::string path = system_path("/proc/stat");
      ssize_t n = _read_into_buffer(path, 65536);
      if (n > 0) {
         const char *p = g_cache.buffer.data();
         while ((p = strstr(p, "\ncpu"))) {
            p += 4;
            uint64_t id;
            if (system_parse_u64(&p, &id) && id < 65536 && int(id) + 1 > count) count = int(id) + 1;
         }
      }
   }
   if (count > 0) g_cache.count = count;
   return count;
}

std::string _cpu_dir(int i)
{
   return system_path("/sys/devices/system/cpu/cpu" + std::to_string(i));
}

bool _starts_with(const char *s, const char *prefix)
{
   return strncmp(s, prefix, strlen(prefix)) == 0;
}

// coretemp's label of the package input: "Package id N", or "Physical id N" on older kernels.
bool _package_label(const char *label, long *package)
{
   for (const char *prefix : {"Package id ", "Physical id "})
      if (_starts_with(label, prefix)) {
         *package = strtol(label + strlen(prefix), nullptr, 10);
         return true;
      }
   return false;
}

// The millidegree file per CPU: coretemp's "Core N" inputs matched through the CPU's
// package and core ids; k10temp's Tdie (else Tctl) for every CPU; else a CPU thermal zone.
void _temp_sources_find(int count)
{
   std::vector<std::string> &paths = g_cache.temp_paths;
   paths.assign(size_t(count), std::string());
   struct Core_Input {
      long package, core;
      std::string path;
   };
   std::vector<Core_Input> core_inputs;
   std::vector<std::pair<long, std::string>> package_inputs;
   std::string amd_path;
   for (const Hwmon_Chip &chip : hwmon_chips()) {
      const std::string &dir = chip.inputs;
      if (!hwmon_is_cpu_chip(chip.name)) continue;
      bool coretemp = chip.name == "coretemp";
      bool k10temp = !coretemp;  // k10temp or zenpower
      long package = -1;
      std::vector<std::pair<long, std::string>> cores;
      std::string tctl, tdie;
      for (const std::string &file : system_dir_list(dir.c_str())) {
         if (!_starts_with(file.c_str(), "temp") || file.size() < 7 ||
             file.compare(file.size() - 6, 6, "_label") != 0)
            continue;
         char label[64];
         if (!system_read_line((dir + "/" + file).c_str(), label, sizeof(label))) continue;
         std::string input = dir + "/" + file.substr(0, file.size() - 6) + "_input";
         if (coretemp && _starts_with(label, "Core ")) {
            cores.emplace_back(strtol(label + 5, nullptr, 10), input);
         } else if (coretemp && _package_label(label, &package)) {
            package_inputs.emplace_back(package, input);
         } else if (k10temp && strcmp(label, "Tdie") == 0) {
            tdie = input;
         } else if (k10temp && strcmp(label, "Tctl") == 0) {
            tctl = input;
         }
      }
      for (auto &c : cores) core_inputs.push_back({package, c.first, c.second});
      if (amd_path.empty()) amd_path = !tdie.empty() ? tdie : tctl;
   }
   std::string zone_path;
   std::string thermal = system_path("/sys/class/thermal");
   for (const std::string &zone : system_dir_list(thermal.c_str())) {
      if (!_starts_with(zone.c_str(), "thermal_zone")) continue;
      char type[64];
      std::string dir = thermal + "/" + zone;
      if (!system_read_line((dir + "/type").c_str(), type, sizeof(type))) continue;
      if (thermal_is_cpu_zone(type)) {
         zone_path = dir + "/temp";
         break;
      }
   }
   for (int i = 0; i < count; i++) {
      if (!core_inputs.empty()) {
         std::string topo = _cpu_dir(i) + "/topology/";
         int64_t core = i, package = 0;
         system_read_i64((topo + "core_id").c_str(), &core);
         system_read_i64((topo + "physical_package_id").c_str(), &package);
         for (const Core_Input &c : core_inputs)
            if (c.core == core && (c.package == package || c.package < 0)) {
               paths[size_t(i)] = c.path;
               break;
            }
         if (paths[size_t(i)].empty())
            for (auto &p : package_inputs)
               if (p.first == package) paths[size_t(i)] = p.second;
      }
      if (paths[size_t(i)].empty() && !amd_path.empty()) paths[size_t(i)] = amd_path;
      if (paths[size_t(i)].empty()) paths[size_t(i)] = zone_path;
   }
}

void _sources_locked(int count)
{
   if (g_cache.sources_done && int(g_cache.freq_paths.size()) >= count) return;
   g_cache.stat_path = system_path("/proc/stat");
   g_cache.cpuinfo_path = system_path("/proc/cpuinfo");
   g_cache.freq_paths.clear();
   bool any_cpufreq = false;
   for (int i = 0; i < count; i++) {
      std::string path = _cpu_dir(i) + "/cpufreq/scaling_cur_freq";
      if (!any_cpufreq && access(path.c_str(), R_OK) == 0) any_cpufreq = true;
      g_cache.freq_paths.push_back(std::move(path));
   }
   g_cache.freq_from_cpuinfo = !any_cpufreq;
   _temp_sources_find(count);
   g_cache.freq.assign(size_t(count), -1);
   g_cache.temp.assign(size_t(count), -999);
   g_cache.sources_done = true;
   g_cache.slow_done = false;
}

// "cpu MHz" of every processor block of /proc/cpuinfo, in kHz, into freq (-1 when absent).
void _cpuinfo_frequencies(std::vector<int32_t> &freq)
{
   for (int32_t &f : freq) f = -1;
   ssize_t n = _read_into_buffer(g_cache.cpuinfo_path, 65536, &g_cache.cpuinfo_fd);
   if (n <= 0) return;
   long processor = -1;
   const char *p = g_cache.buffer.data();
   while (*p) {
      const char *end = strchr(p, '\n');
      size_t len = end ? size_t(end - p) : strlen(p);
      std::string_view line(p, len);
      size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
         std::string_view key = line.substr(0, colon);
         while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
         bool is_processor = key == "processor";
         bool is_mhz = key == "cpu MHz" && processor >= 0 && size_t(processor) < freq.size();
         if (is_processor || is_mhz) {
            // The value alone, NUL-terminated without an allocation (the flags line, which
            // is long, is never copied).
            char value[64];
            std::string_view rest = line.substr(colon + 1);
            size_t n = std::min(rest.size(), sizeof(value) - 1);
            memcpy(value, rest.data(), n);
            value[n] = '\0';
            if (is_processor) {
               processor = strtol(value, nullptr, 10);
            } else {
               double mhz = strtod(value, nullptr);
               if (mhz > 0) freq[size_t(processor)] = int32_t(std::lround(mhz * 1000.0));
            }
         }
      }
      p += len;
      if (*p) p++;
   }
}

int32_t _temp_read(const std::string &path)
{
   int64_t milli;
   if (path.empty() || !system_read_i64(path.c_str(), &milli)) return -999;
   return int32_t(milli / 1000);
}

int32_t _freq_read_one(int i)
{
   uint64_t khz;
   if (!g_cache.freq_from_cpuinfo && system_read_u64(g_cache.freq_paths[size_t(i)].c_str(), &khz))
      return int32_t(khz);
   std::vector<int32_t> freq(g_cache.freq.size(), -1);
   _cpuinfo_frequencies(freq);
   return freq[size_t(i)];
}

void _slow_refresh(int count)
{
   double now = system_monotonic();
   if (g_cache.slow_done && now - g_cache.slow_time < SLOW_PERIOD) return;
   g_cache.slow_done = true;
   g_cache.slow_time = now;
   if (!g_cache.freq_from_cpuinfo) {
      double start = system_monotonic();
      bool any = false, slow = false;
      int i = 0;
      for (; i < count && !slow; i++) {
         uint64_t khz;
         bool ok = system_read_u64(g_cache.freq_paths[size_t(i)].c_str(), &khz);
         g_cache.freq[size_t(i)] = ok ? int32_t(khz) : -1;
         any = any || ok;
         // Stop at the first sign of a slow driver rather than paying for every CPU.
         slow = system_monotonic() - start > CPUFREQ_SLOW_PER_CPU * (i + 1);
      }
      if (!any || slow) {
         std::vector<int32_t> other(size_t(count), -1);
         _cpuinfo_frequencies(other);
         if (std::any_of(other.begin(), other.end(), [](int32_t f) { return f > 0; })) {
            g_cache.freq = other;
            g_cache.freq_from_cpuinfo = true;
         } else {
            // No cheaper source: cpufreq it is, slow or not (still once a second).
            for (; i < count; i++) {
               uint64_t khz;
               bool ok = system_read_u64(g_cache.freq_paths[size_t(i)].c_str(), &khz);
               g_cache.freq[size_t(i)] = ok ? int32_t(khz) : -1;
            }
         }
      }
   } else {
      _cpuinfo_frequencies(g_cache.freq);
   }
   // Several CPUs share one input (a package or core sensor): each file is read once.
   std::unordered_map<std::string_view, int32_t> read;
   for (int i = 0; i < count; i++) {
      const std::string &path = g_cache.temp_paths[size_t(i)];
      auto found = read.find(path);
      if (found == read.end()) found = read.emplace(path, _temp_read(path)).first;
      g_cache.temp[size_t(i)] = found->second;
   }
}

// Parses the per-CPU lines of /proc/stat into g_cache.counters, indexed by CPU number.
bool _stat_read(int count)
{
   ssize_t n = _read_into_buffer(g_cache.stat_path, size_t(count) * 160 + 1024, &g_cache.stat_fd);
   if (n <= 0) return false;
   auto &counters = g_cache.counters;
   counters.assign(size_t(count), Cores_Cache::Counters{0, 0, false});
   const char *p = g_cache.buffer.data();
   while ((p = strstr(p, "\ncpu"))) {
      p += 4;
      uint64_t id;
      if (!system_parse_u64(&p, &id)) continue;  // the "cpu" summary line
      // user nice system idle iowait irq softirq steal guest guest_nice: guest time is
      // already counted in user (and guest_nice in nice), so it is not added again.
      uint64_t v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      for (int k = 0; k < 8; k++)
         if (!system_parse_u64(&p, &v[k])) break;
      if (id >= counters.size()) continue;
      uint64_t total = 0;
      for (uint64_t x : v) total += x;
      counters[id] = {total, v[3] + v[4], true};
   }
   return true;
}

}  // namespace

int cores_count(void)
{
   return korvantis_guard("cache", 0, [&]() -> int {
      std::lock_guard<std::mutex> guard(g_lock);
      return _count_locked();
   });
}

int cores_online_count(void)
{
   return cores_count();
}

Eina_List *cores_find(void)
{
   int count = cores_count();
   if (count <= 0) return nullptr;
   Eina_List *list = nullptr;
   for (int i = 0; i < count; i++) {
      auto *core = static_cast<Core_Info *>(calloc(1, sizeof(Core_Info)));
      if (!core) {
         EINA_LOG_ERR("safety check failed: core == NULL");
         continue;
      }
      core->id = uint16_t(i);
      snprintf(core->name, sizeof(core->name), "cpu%i", i);
      list = eina_list_append(list, core);
   }
   cores_topology(list);
   return list;
}

void cores_topology(Eina_List *cores)
{
   Eina_List *l;
   void *data;
   EINA_LIST_FOREACH(cores, l, data)
   {
      auto *core = static_cast<Core_Info *>(data);
      core->top_id = core->id;
   }
}

void cores_update(Eina_List *cores)
{
   korvantis_guard("cache", [&] {
      if (!cores) return;
      std::lock_guard<std::mutex> guard(g_lock);
      int count = _count_locked();
      if (count <= 0) return;
      _sources_locked(count);
      if (!_stat_read(count)) return;
      _slow_refresh(count);
      Eina_List *l;
      void *data;
      EINA_LIST_FOREACH(cores, l, data)
      {
         auto *core = static_cast<Core_Info *>(data);
         // Matched by CPU number: /proc/stat lists online CPUs only, and an offline CPU keeps
         // the counters it had.
         if (core->id >= count) continue;
         const auto &c = g_cache.counters[core->id];
         if (c.seen) {
            core->total = c.total;
            core->idle = c.idle;
         }
         core->freq = g_cache.freq[core->id];
         core->temp = g_cache.temp[core->id];
      }
   });
}

int core_id_frequency(int id)
{
   return korvantis_guard("cache", -1, [&]() -> int {
      std::lock_guard<std::mutex> guard(g_lock);
      int count = _count_locked();
      if (id < 0 || id >= count) return -1;
      _sources_locked(count);
      return _freq_read_one(id);
   });
}

int cores_frequency_min_max(int *min, int *max)
{
   return korvantis_guard("cache", -1, [&]() -> int {
      std::lock_guard<std::mutex> guard(g_lock);
      int count = _count_locked();
      int64_t lo = INT32_MAX, hi = 0;
      for (int i = 0; i < count; i++) {
         std::string dir = _cpu_dir(i) + "/cpufreq/";
         uint64_t v;
         if (system_read_u64((dir + "cpuinfo_min_freq").c_str(), &v) && int64_t(v) < lo)
            lo = int64_t(v);
         if (system_read_u64((dir + "cpuinfo_max_freq").c_str(), &v) && int64_t(v) > hi)
            hi = int64_t(v);
      }
      if (lo == INT32_MAX || hi == 0 || hi > INT32_MAX) return -1;
      if (min) *min = int(lo);
      if (max) *max = int(hi);
      return 0;
   });
}

int core_id_temperature(int id)
{
   return korvantis_guard("cache", -999, [&]() -> int {
      std::lock_guard<std::mutex> guard(g_lock);
      int count = _count_locked();
      if (id < 0 || id >= count) return -999;
      _sources_locked(count);
      return _temp_read(g_cache.temp_paths[size_t(id)]);
   });
}

int cores_temperature_min_max(int *min, int *max)
{
   if (min) *min = 0;
   if (max) *max = 100;
   return 0;
}
