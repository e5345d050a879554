// Copies the client's snapshot into the exporter's plain machine record.
#include "korvantis_machine.h"

#include <algorithm>

#include "korvantis_text.h"

namespace {

// Matches only true char arrays, whose length N is part of the type. The returned string owns its
// bytes, so it outlives the snapshot's lists.
template <size_t N>
std::string _text(const char (&field)[N])
{
   return std::string(record_text(field));
}

// The cast is unchecked: T must be the record type the list really holds. A NULL list makes no
// call of f.
template <typename T, typename F>
void _each(const Eina_List *list, F &&f)
{
   const Eina_List *l;
   void *data;
   EINA_LIST_FOREACH(list, l, data) f(*static_cast<const T *>(data));
}

// Also brings sums to the snapshot's time. With an entry last brought to 100, a snapshot at 105
// and a rate_1 of 200, read grows by 5 * 200 = 1000 bytes.
void _file_systems(const Korvantis_Snapshot *snapshot, Exporter_Pass &m, Exporter_Disk_Sums &sums,
                   bool started_over)
{
   _each<File_System_Info>(snapshot->file_systems, [&](const File_System_Info &fs) {
      Exporter_File_System out;
      out.device = _text(fs.path);
      out.mount = _text(fs.mount);
      out.type = _text(fs.type_name);
      out.size = fs.total;
      out.used = fs.used;
      // A new pair gets an entry of zeros, whose time of 0 keeps its first pass from adding
      // anything. A second record of the same pair finds the time already at the snapshot's, so
      // its rates are not added.
      Exporter_Disk_Sum &sum = sums[{out.device, out.mount}];
      // rate_1 and rate_2 are the bytes per second read and written over the pass that ended
      // at the snapshot's time.
      if (!started_over && sum.time && snapshot->time > sum.time) {
         // The test above keeps this unsigned difference from wrapping when the time goes back.
         uint64_t seconds = snapshot->time - sum.time;
         sum.read += fs.rate_1 * seconds;
         sum.written += fs.rate_2 * seconds;
      }
      // Set even when nothing was added: the sweep below drops entries with another time.
      sum.time = snapshot->time;
      out.read = sum.read;
      out.written = sum.written;
      m.file_systems.push_back(std::move(out));
   });
   // A file system that is gone starts again from 0 should it come back.
   for (auto it = sums.begin(); it != sums.end();)
      it = it->second.time == snapshot->time ? std::next(it) : sums.erase(it);
}

void _processes(const Korvantis_Snapshot *snapshot, size_t top, Exporter_Pass &m)
{
   std::vector<const Process_Record *> all;
   all.reserve(eina_list_count(snapshot->processes));
   _each<Process_Record>(snapshot->processes, [&](const Process_Record &p) { all.push_back(&p); });
   m.process_count = all.size();
   // Without this limit, a top above the number of processes would put partial_sort's middle past
   // the end.
   size_t n = std::min(top, all.size());
   std::partial_sort(all.begin(), all.begin() + ptrdiff_t(n), all.end(),
                     [](const Process_Record *a, const Process_Record *b) {
                        if (a->cpu_usage != b->cpu_usage) return a->cpu_usage > b->cpu_usage;
                        // Makes the choice at the cut independent of the list's order: of pids 7
                        // and 9 with equal usage, 7 comes first.
                        return a->pid < b->pid;
                     });
   m.top.reserve(n);
   for (size_t i = 0; i < n; i++) {
      const Process_Record &p = *all[i];
      m.top.push_back({p.pid, _text(p.command), p.cpu_usage, p.cpu_time, p.mem_rss});
   }
}

// Groups are compared at one depth: a parent's figures hold its children's.
constexpr uint32_t _cgroup_depth_most = 2;

void _resources(const Korvantis_Resources *r, Exporter_Pass &m)
{
   if (!r) return;
   m.pressure = r->pressure;
   _each<Cgroup_Info>(r->cgroups, [&](const Cgroup_Info &g) {
      if (g.depth > _cgroup_depth_most) return;
      // The figures are copied whether or not their bits are set; readers must look at has_cpu and
      // has_memory first, since 0 is also a real value.
      m.cgroups.push_back({_text(g.path), (g.present & KORVANTIS_CGROUP_CPU) != 0, g.cpu_usage_us,
                           (g.present & KORVANTIS_CGROUP_MEMORY) != 0, g.memory_bytes});
   });
}

std::shared_ptr<const Exporter_Pass> _pass(const Korvantis_Snapshot *snapshot, size_t top,
                                           Exporter_Disk_Sums &sums, bool started_over,
                                           const Korvantis_Resources *resources)
{
   auto p = std::make_shared<Exporter_Pass>();
   Exporter_Pass &m = *p;
   _resources(resources, m);
   m.memory = snapshot->memory;
   _each<Sensor_Info>(snapshot->sensors, [&](const Sensor_Info &s) {
      m.sensors.push_back({_text(s.name), _text(s.child_name), s.value, s.is_fan != 0});
   });
   m.power = snapshot->power;
   _each<Battery_Info>(snapshot->batteries, [&](const Battery_Info &b) {
      m.batteries.push_back({_text(b.name), _text(b.vendor), _text(b.model), b.charge_full,
                             b.charge_current, b.percent, b.present != 0});
   });
   _each<Interface_Info>(snapshot->network, [&](const Interface_Info &i) {
      m.interfaces.push_back({_text(i.name), i.total_in, i.total_out});
   });
   _file_systems(snapshot, m, sums, started_over);
   _processes(snapshot, top, m);
   return p;
}

}  // namespace

Exporter_Machine exporter_machine_build(const Korvantis_Snapshot *snapshot, size_t top,
                                        Exporter_Disk_Sums &sums, bool started_over,
                                        const Exporter_Machine *previous,
                                        const Korvantis_Resources *resources)
{
   Exporter_Machine m;
   m.time = snapshot->time;
   m.cores.reserve(eina_list_count(snapshot->cores));
   _each<Core_Info>(snapshot->cores, [&](const Core_Info &c) {
      m.cores.push_back({c.id, c.percent, c.freq, c.temp});
   });
   std::sort(m.cores.begin(), m.cores.end(),
             [](const Exporter_Core &a, const Exporter_Core &b) { return a.id < b.id; });
   // Sharing the old pass leaves sums untouched and ignores top and resources in this call: a
   // changed top shows only once a pass is built again. The cores above are taken afresh each
   // time.
   if (previous && previous->pass && previous->time == snapshot->time && !started_over)
      m.pass = previous->pass;
   else
      m.pass = _pass(snapshot, top, sums, started_over, resources);
   return m;
}
