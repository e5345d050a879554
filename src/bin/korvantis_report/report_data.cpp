/*
 * Gathers the recorded passes, ticks and gaps into two timelines of columns, plus per-process and
 * per-cgroup totals, for the page to draw. Both timelines count x in tenths of a second after
 * base, and each column is as long as its timeline's x, with NaN where there is no figure. A
 * snapshot fills a row of passes and sets its cores aside; a tick of the same time replaces them,
 * otherwise the next callback writes them to ticks. report_init comes first, then the callbacks in
 * the order of the record, then report_finish, without which the last held cores or the last
 * second would be missing. The top lists and the process series only read the result.
 */
#include "report_data.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "korvantis_catalogue.h"
#include "korvantis_text.h"

namespace {

// NaN stands for "no figure" throughout. It compares unequal even to itself, so tests for it must
// use std::isnan.
constexpr double _none = std::numeric_limits<double>::quiet_NaN();

// Length of one full pass in tenths of a second: the log's interval once a tick told it,
// else the shortest step seen between two passes.
int64_t _period(const Report &r)
{
   // With neither an interval nor a step known yet, one second is assumed. An interval of 3 gives
   // 30 tenths, so a hole of more than 60 tenths counts as a break.
   uint32_t seconds = r.interval ? r.interval : (r.min_pass_step ? r.min_pass_step : 1);
   return int64_t(seconds) * 10;
}

// Every column grows along with x, so an index into x is valid in each column. Figures are then
// written over the NaN by way of back().
void _row(Report_Timeline &tl, int64_t x)
{
   tl.x.push_back(x);
   for (Report_Column &c : tl.columns) c.v.push_back(_none);
   tl.last = x;
}

// Starts a row at x, after a row of nothing when the record broke off before it (a gap
// event, or more than two passes without a row). False when x lies before the last row (a
// clock set back): such a row cannot be drawn in order and is left out.
bool _row_begin(Report &r, Report_Timeline &tl, int64_t x)
{
   // INT64_MIN means that the timeline has no row yet, so the first row gets no break before it.
   // An x equal to the last one passes and gives a second row at the same moment.
   if (tl.last != INT64_MIN) {
      if (x < tl.last) return false;
      // The empty row goes halfway into the hole. With a period of 30, a last row at 100 and x at
      // 200, the step of 100 exceeds 60 and a NaN row lands at 150; a step of exactly 60 is still
      // joined.
      if (tl.break_pending || x - tl.last > 2 * _period(r)) _row(tl, tl.last + (x - tl.last) / 2);
   }
   tl.break_pending = false;
   _row(tl, x);
   return true;
}

// Finds the column of a key or creates it, and returns an index because a later push_back may move
// the columns. A column first seen late is filled with NaN for the rows already there, which keeps
// the lengths equal. The label callable runs only on creation, so a later change of name does not
// reach the column.
template <typename Label>
size_t _column(Report_Timeline &tl, uint64_t key, Label label)
{
   auto it = tl.by_key.find(key);
   if (it != tl.by_key.end()) return it->second;
   Report_Column c;
   c.key = key;
   label(c);
   c.v.assign(tl.x.size(), _none);
   tl.columns.push_back(std::move(c));
   tl.by_key.emplace(key, tl.columns.size() - 1);
   return tl.columns.size() - 1;
}

// Writes into the newest row, so a row must have been begun first: back() on an empty column is
// undefined.
template <typename Label>
void _set(Report_Timeline &tl, uint64_t key, double value, Label label)
{
   tl.columns[_column(tl, key, label)].v.back() = value;
}

// An unavailable frequency (negative) or temperature (-999) becomes NaN, so it leaves a hole in
// the line and does not pull a second's minimum down.
double _core_value(const Core_Info &c, uint32_t field)
{
   switch (field) {
      case REPORT_CORE_BUSY:
         return c.percent;
      case REPORT_CORE_FREQ:
         return c.freq < 0 ? _none : double(c.freq);
      default:
         return c.temp == -999 ? _none : double(c.temp);
   }
}

// A core without a recorded name is labelled by its id, such as "cpu3".
void _core_label(Report_Column &col, const Core_Info &c)
{
   col.label = record_text(c.name);
   if (col.label.empty()) col.label = "cpu" + std::to_string(c.id);
}

// Writes the gathered second as two rows, the minima at its start and the maxima half a second
// later: second 12 gives rows at 120 and 125. The extremes are reset even when the row is refused,
// so nothing leaks into the next second. r.bucket keeps its value, by which _cores_at still
// recognises late ticks.
void _bucket_flush(Report &r)
{
   if (!r.bucket_used) return;
   Report_Timeline &tl = r.ticks;
   int64_t x = r.bucket * 10;
   if (_row_begin(r, tl, x)) {
      for (size_t i = 0; i < tl.columns.size(); i++) tl.columns[i].v.back() = r.bucket_min[i];
      _row(tl, x + 5);
      for (size_t i = 0; i < tl.columns.size(); i++) tl.columns[i].v.back() = r.bucket_max[i];
   }
   std::fill(r.bucket_min.begin(), r.bucket_min.end(), _none);
   std::fill(r.bucket_max.begin(), r.bucket_max.end(), _none);
   r.bucket_used = false;
}

// Widens the extremes to the present number of columns before use, as a core may appear in the
// middle of a second. _cores_at adds the machine's busy last, after its columns exist, so both
// vectors then cover what _bucket_flush reads.
void _bucket_add(Report &r, size_t column, double v)
{
   if (r.bucket_min.size() < r.ticks.columns.size()) {
      r.bucket_min.resize(r.ticks.columns.size(), _none);
      r.bucket_max.resize(r.ticks.columns.size(), _none);
   }
   // A missing figure leaves the extremes alone; a column with no figure in the whole second stays
   // NaN.
   if (std::isnan(v)) return;
   if (std::isnan(r.bucket_min[column]) || v < r.bucket_min[column]) r.bucket_min[column] = v;
   if (std::isnan(r.bucket_max[column]) || v > r.bucket_max[column]) r.bucket_max[column] = v;
}

constexpr uint64_t _machine_busy = report_key(REPORT_MACHINE, REPORT_MACHINE_BUSY, 0);

void _machine_label(Report_Column &col)
{
   col.label = "all cores";
}

// Each core counts alike, as each has as many ticks; a tenth is all a chart can show.
double _mean_busy(double sum, size_t cores)
{
   // For example, a sum of 100 over 3 cores gives 333.33, rounded to 333, thus 33.3. The callers
   // return early on zero cores, so the divisor is at least 1.
   return std::round(sum * 10 / double(cores)) / 10;
}

// The cores at moment x (tenths after base), and the machine's busy, their mean. No cores at
// all (the record was closed) is a break in the lines.
template <typename Each>
void _cores_at(Report &r, int64_t x, size_t count, Each each_core)
{
   Report_Timeline &tl = r.ticks;
   if (count == 0) {
      // The second gathered so far belongs before the break, so it is written out before the flag
      // is set.
      if (!r.full) _bucket_flush(r);
      tl.break_pending = true;
      return;
   }
   double sum = 0;
   size_t cores = 0;
   if (r.full) {
      if (!_row_begin(r, tl, x)) return;
      each_core([&](const Core_Info &c) {
         for (uint32_t f = REPORT_CORE_BUSY; f <= REPORT_CORE_TEMP; f++)
            _set(tl, report_key(REPORT_CORE, f, c.id), _core_value(c, f),
                 [&](Report_Column &col) { _core_label(col, c); });
         sum += c.percent;
         cores++;
      });
      _set(tl, _machine_busy, _mean_busy(sum, cores), _machine_label);
      return;
   }
   // Rounds down for moments before base too: x = -5 belongs to second -1, where plain division
   // would put it in second 0.
   int64_t second = x >= 0 ? x / 10 : -((-x + 9) / 10);
   // A change of second closes the one before. A tick of an earlier second than the last one
   // gathered is then dropped, since its rows would lie out of order.
   if (r.bucket_used && second != r.bucket) _bucket_flush(r);
   if (r.bucket != INT64_MIN && second < r.bucket) return;
   r.bucket = second;
   r.bucket_used = true;
   each_core([&](const Core_Info &c) {
      for (uint32_t f = REPORT_CORE_BUSY; f <= REPORT_CORE_TEMP; f++)
         _bucket_add(r,
                     _column(tl, report_key(REPORT_CORE, f, c.id),
                             [&](Report_Column &col) { _core_label(col, c); }),
                     _core_value(c, f));
      sum += c.percent;
      cores++;
   });
   _bucket_add(r, _column(tl, _machine_busy, _machine_label), _mean_busy(sum, cores));
}

// Draws the cores of a pass that no tick has replaced, as one moment at the time of the pass. With
// no cores in the pass, _cores_at turns this into a break.
void _pending_flush(Report &r)
{
   if (!r.pending) return;
   r.pending = false;
   _cores_at(r, (int64_t(r.pending_time) - int64_t(r.base)) * 10, r.pending_cores.size(),
             [&](auto f) {
                for (const Core_Info &c : r.pending_cores) f(c);
             });
}

// Adds one pass to the totals of each process and stores its figures as runs: a new run starts
// only when the CPU or memory figure changes, so a steady process costs one entry over many
// passes. report_process_series expands them again.
void _processes(Report &r, const Korvantis_Snapshot *s, uint32_t row)
{
   // A whole file (base 0) is a window that begins at its first pass.
   int64_t window_start = r.base ? r.base : r.first;
   const Eina_List *l;
   void *data;
   EINA_LIST_FOREACH(s->processes, l, data)
   {
      const Process_Record &p = *static_cast<const Process_Record *>(data);
      // Pid and start time together identify a process, so a reused pid with another start time
      // gets an entry of its own.
      uint64_t key = (uint64_t(uint32_t(p.pid)) << 32) ^ uint64_t(p.start);
      auto it = r.process_by_key.find(key);
      Report_Process *e;
      bool contiguous = false;
      if (it == r.process_by_key.end()) {
         r.processes.emplace_back();
         e = &r.processes.back();
         e->pid = p.pid;
         e->start = p.start;
         // A process started within the window is charged with its whole CPU time; an older one
         // only with what it used after its first pass here.
         e->cpu_time_from = p.start >= window_start ? 0 : p.cpu_time;
         r.process_by_key.emplace(key, r.processes.size() - 1);
      } else {
         e = &r.processes[it->second];
         // Present in the previous pass means the run may go on. Otherwise a NaN run is put right
         // after the last row it was seen in: last seen in row 4 and back in row 8, it has no
         // figure in rows 5 to 7.
         contiguous = int64_t(e->last_row) == r.prev_pass_row;
         if (!contiguous) e->runs.push_back({e->last_row + 1, _none, _none});
      }
      std::string_view command = record_text(p.command), arguments = record_text(p.arguments);
      if (e->command != command) e->command = command;
      if (e->arguments != arguments) e->arguments = arguments;
      double cpu = p.cpu_usage, rss = double(p.mem_rss);
      // The test of contiguous must come first: a new process has no runs yet, and back() would be
      // undefined.
      if (!contiguous || e->runs.back().cpu != cpu || e->runs.back().rss != rss)
         e->runs.push_back({row, cpu, rss});
      e->last_row = row;
      e->cpu_time_last = p.cpu_time;
      e->samples++;
      e->cpu_sum += cpu;
      e->rss_sum += rss;
      e->cpu_peak = std::max(e->cpu_peak, cpu);
      e->rss_peak = std::max(e->rss_peak, rss);
   }
}

// The growth of a counter per second since the resource pass before; NaN after a break (a
// gap, or more than two passes without a figure) and where the counter went back (a reset).
double _rate(const Report &r, Report_Counter &c, bool counted, uint32_t time, uint64_t value)
{
   double rate = _none;
   if (counted && time > c.time && int64_t(time - c.time) * 10 <= 2 * _period(r) &&
       value >= c.value)
      rate = double(value - c.value) / double(time - c.time);
   // The reading is stored even when no rate results, so the next one is measured from here. With
   // a period of 30, readings 6 seconds apart still give a rate and 7 seconds apart do not; growth
   // of 6000 over 3 seconds gives 2000.
   c = {time, value};
   return rate;
}

// Indexed by the position in pressure.lines, so the order here must match it.
const char *const _pressure_labels[KORVANTIS_PRESSURE_LINES] = {
   "CPU some", "CPU full", "memory some", "memory full", "I/O some", "I/O full"};

// Adds the resource figures to the row that report_snapshot has just begun. Pressure and load are
// stored in hundredths, so 150 is drawn as 1.5; disk and cgroup figures are running counters and
// go through _rate.
void _resources(Report &r, const Korvantis_Resources *res, uint32_t row)
{
   // A snapshot without a resource pass of its own holds the last one's figures: drawn once.
   if (!res || !res->time || res->time == r.resource_time) return;
   r.resource_time = res->time;
   Report_Timeline &tl = r.passes;
   for (uint32_t e = 0; e < KORVANTIS_PRESSURE_LINES; e++) {
      const Pressure_Line &line = res->pressure.lines[e];
      if (!line.present) continue;
      _set(tl, report_key(REPORT_PRESSURE, REPORT_PRESSURE_AVG10, e), double(line.avg10) / 100,
           [e](Report_Column &c) { c.label = _pressure_labels[e]; });
   }
   if (res->load.present) {
      static constexpr std::string_view load_keys[] = {"load_1", "load_5", "load_15"};
      const uint32_t loads[] = {res->load.load_1, res->load.load_5, res->load.load_15};
      for (uint32_t f = 0; f < std::size(load_keys); f++)
         _set(tl, report_key(REPORT_LOAD, f, 0), double(loads[f]) / 100,
              [&](Report_Column &c) { c.label = catalogue_label(KIND_LOAD, load_keys[f]); });
   }
   const Eina_List *l;
   void *data;
   EINA_LIST_FOREACH(res->disks, l, data)
   {
      const Disk_Info &d = *static_cast<const Disk_Info *>(data);
      // A partition's I/O is part of its disk's.
      if (d.partition) continue;
      auto label = [&](std::string_view key) {
         return [&d, key](Report_Column &c) {
            c.group = record_text(d.name);
            c.label = catalogue_label(KIND_DISKS, key);
         };
      };
      const std::pair<uint32_t, uint64_t> figures[] = {{REPORT_DISK_READ, d.read_bytes},
                                                       {REPORT_DISK_WRITE, d.written_bytes}};
      for (auto [field, value] : figures) {
         uint64_t key = report_key(REPORT_DISK, field, uint32_t(d.unique_id));
         // A newly added counter has no earlier reading, so its first figure is NaN. This is also
         // how report_gap's clearing of the map takes effect.
         auto [it, added] = r.counters.try_emplace(key);
         _set(tl, key, _rate(r, it->second, !added, res->time, value),
              label(field == REPORT_DISK_READ ? "read_bytes" : "written_bytes"));
      }
   }
   EINA_LIST_FOREACH(res->cgroups, l, data)
   {
      const Cgroup_Info &g = *static_cast<const Cgroup_Info *>(data);
      if (!(g.present & KORVANTIS_CGROUP_CPU)) continue;
      std::string path(record_text(g.path));
      auto [it, added] = r.cgroup_by_path.try_emplace(path, r.cgroups.size());
      if (added) {
         r.cgroups.emplace_back();
         r.cgroups.back().path = path;
      }
      Report_Cgroup &c = r.cgroups[it->second];
      c.depth = g.depth;
      Report_Counter usage = {c.usage_time, c.usage_us};
      // Taken before usage_time is overwritten below. On a first reading it means nothing, but the
      // rate is then NaN and the loop moves on before using it.
      uint32_t since = res->time - c.usage_time;
      double rate = _rate(r, usage, c.counted, res->time, g.cpu_usage_us);
      c.counted = true;
      c.usage_time = usage.time;
      c.usage_us = usage.value;
      if (std::isnan(rate)) continue;
      // For example, 1500000 microseconds used over 3 seconds is a rate of 500000: 1.5 CPU seconds
      // are added and the row shows 50 percent.
      c.cpu_seconds += rate * 1e-6 * double(since);
      // The series grows only when a rate is known, with NaN for the rows skipped, so it may be
      // shorter than passes.x.
      if (c.cpu.size() <= row) c.cpu.resize(row + 1, _none);
      c.cpu[row] = rate / 1e4;  // microseconds per second as percent of one CPU
   }
}

}  // namespace

// Replaces whatever the report held before. The base is the zero point of x on both timelines.
void report_init(Report &report, uint32_t base, bool full)
{
   report = Report{};
   report.base = base;
   report.full = full;
}

// Takes one full pass into a new row of passes. Cores still held from the pass before are drawn
// first, as no tick came for them.
void report_snapshot(Report &r, const Korvantis_Snapshot *s, const Korvantis_Resources *resources)
{
   _pending_flush(r);
   Report_Timeline &tl = r.passes;
   int64_t x = (int64_t(s->time) - int64_t(r.base)) * 10;
   // The shortest step is updated before _row_begin, which measures breaks by it while no tick has
   // told the interval.
   if (r.snapshots && s->time > r.last) {
      uint32_t step = s->time - r.last;
      if (!r.min_pass_step || step < r.min_pass_step) r.min_pass_step = step;
   }
   // A pass set back in time is dropped whole: neither its totals, its processes nor its cores are
   // taken.
   if (!_row_begin(r, tl, x)) return;
   if (!r.snapshots) r.first = s->time;
   r.last = s->time;
   r.snapshots++;

   const Memory_Info &m = s->memory;
   r.memory_total = m.total;
   // The catalogue's memory fields, in the order of the REPORT_MEMORY_ fields.
   static constexpr std::string_view memory_keys[] = {
      "used_bytes", "cached_bytes", "buffered_bytes", "shared_bytes", "swap_used_bytes"};
   for (uint32_t f = 0; f < std::size(memory_keys); f++) {
      // The lookup is dereferenced unchecked, so each key above must exist in the catalogue.
      const Catalogue_Field &field = *catalogue_field(KIND_MEMORY, memory_keys[f]);
      _set(tl, report_key(REPORT_MEMORY, f, 0), catalogue_number(catalogue_value(field, &m)),
           [&](Report_Column &c) { c.label = field.label; });
   }

   const Eina_List *l;
   void *data;
   EINA_LIST_FOREACH(s->network, l, data)
   {
      const Interface_Info &i = *static_cast<const Interface_Info *>(data);
      // The label holds a reference to the interface of this turn of the loop. That is sound
      // because _set calls it at once or not at all.
      auto label = [&](std::string_view key) {
         return [&i, key](Report_Column &c) {
            c.group = record_text(i.name);
            c.label = catalogue_label(KIND_NETWORK, key);
         };
      };
      uint32_t id = uint32_t(i.unique_id);
      _set(tl, report_key(REPORT_NETWORK, REPORT_NETWORK_RX, id), double(i.rate_in),
           label("received_bytes_per_second"));
      _set(tl, report_key(REPORT_NETWORK, REPORT_NETWORK_TX, id), double(i.rate_out),
           label("sent_bytes_per_second"));
   }
   EINA_LIST_FOREACH(s->file_systems, l, data)
   {
      const File_System_Info &f = *static_cast<const File_System_Info *>(data);
      auto label = [&](std::string_view key) {
         return [&f, key](Report_Column &c) {
            c.group = record_text(f.mount);
            c.group.append(" (").append(record_text(f.path)).append(")");
            c.label = catalogue_label(KIND_FILE_SYSTEMS, key);
         };
      };
      uint32_t id = uint32_t(f.unique_id);
      _set(tl, report_key(REPORT_FILE_SYSTEM, REPORT_FILE_SYSTEM_USED, id), double(f.used),
           label("used_bytes"));
      _set(tl, report_key(REPORT_FILE_SYSTEM, REPORT_FILE_SYSTEM_READ, id), double(f.rate_1),
           label("read_bytes_per_second"));
      _set(tl, report_key(REPORT_FILE_SYSTEM, REPORT_FILE_SYSTEM_WRITE, id), double(f.rate_2),
           label("written_bytes_per_second"));
   }
   EINA_LIST_FOREACH(s->sensors, l, data)
   {
      const Sensor_Info &n = *static_cast<const Sensor_Info *>(data);
      uint32_t kind = n.is_fan ? REPORT_FAN : REPORT_SENSOR;
      _set(tl, report_key(kind, REPORT_VALUE, uint32_t(n.unique_id)), n.value,
           [&](Report_Column &c) {
              c.label = record_text(n.name);
              std::string_view child = record_text(n.child_name);
              if (!child.empty()) c.label.append(" ").append(child);
           });
   }
   EINA_LIST_FOREACH(s->batteries, l, data)
   {
      const Battery_Info &b = *static_cast<const Battery_Info *>(data);
      r.battery_seen = true;
      _set(tl, report_key(REPORT_BATTERY, REPORT_VALUE, uint32_t(b.unique_id)), b.percent,
           [&](Report_Column &c) { c.label = record_text(b.name); });
   }
   if (s->power) r.ac_on_seen = true;
   _set(tl, report_key(REPORT_AC, REPORT_VALUE, 0), s->power ? 1 : 0,
        [](Report_Column &c) { c.label = catalogue_label(KIND_POWER, "ac_present"); });

   // Read after _row_begin, which may have put an empty row before this one, so row numbers of
   // successive passes can differ by more than one.
   uint32_t row = uint32_t(tl.x.size() - 1);
   _processes(r, s, row);
   _resources(r, resources, row);
   // Set only after _processes, which compares each process's last row with the pass before.
   r.prev_pass_row = row;

   size_t cores = eina_list_count(s->cores);
   r.cores_max = std::max(r.cores_max, cores);
   // The pass's cores stand in for its ticks until a tick of this pass arrives.
   if (r.tick_seen && r.last_tick_time == s->time) return;
   // The cores are copied into the report, as they are drawn during a later callback or in
   // report_finish.
   r.pending = true;
   r.pending_time = s->time;
   r.pending_cores.clear();
   EINA_LIST_FOREACH(s->cores, l, data)
   r.pending_cores.push_back(*static_cast<const Core_Info *>(data));
}

// Drops the held cores if this tick belongs to their pass, otherwise draws them first, so that
// rows stay in order of time.
void report_tick(Report &r, const Korvantis_Tick *t)
{
   if (r.pending && r.pending_time == t->time) r.pending = false;
   _pending_flush(r);
   r.tick_seen = true;
   r.last_tick_time = t->time;
   r.ticks_seen++;
   // An interval outside 1 to 4 is ignored and the last accepted one stays in force.
   if (t->interval >= 1 && t->interval <= 4) r.interval = t->interval;
   uint32_t interval = r.interval ? r.interval : 1;
   // One position is a tenth of the interval, hence as many tenths of a second as the interval has
   // seconds. With interval 3, a pass 6 seconds after base and position 4, x is 60 + 12 = 72.
   int64_t x = (int64_t(t->time) - int64_t(r.base)) * 10 + int64_t(t->position) * interval;
   size_t cores = eina_list_count(t->cores);
   r.cores_max = std::max(r.cores_max, cores);
   _cores_at(r, x, cores, [&](auto f) {
      const Eina_List *l;
      void *data;
      EINA_LIST_FOREACH(t->cores, l, data) f(*static_cast<const Core_Info *>(data));
   });
}

// Writes out what came before the gap, then marks a break on both timelines. The held cores go
// first, because outside full resolution they land in the bucket that is flushed next.
void report_gap(Report &r)
{
   _pending_flush(r);
   if (!r.full) _bucket_flush(r);
   r.ticks.break_pending = true;
   r.passes.break_pending = true;
   // No rate spans the gap.
   r.counters.clear();
   for (Report_Cgroup &c : r.cgroups) c.counted = false;
   r.gaps++;
}

// Same order as in report_gap: the held cores may still join the last second before that is
// written.
void report_finish(Report &r)
{
   _pending_flush(r);
   if (!r.full) _bucket_flush(r);
}

namespace {

// The processes with a figure above zero, the greatest first (the second figure breaks ties,
// then the pid).
template <typename Figures>
std::vector<size_t> _top(const Report &r, size_t n, Figures figures)
{
   std::vector<size_t> idx;
   for (size_t i = 0; i < r.processes.size(); i++) {
      auto [first, second] = figures(r.processes[i]);
      if (first > 0 || second > 0) idx.push_back(i);
   }
   std::sort(idx.begin(), idx.end(), [&](size_t a, size_t b) {
      auto fa = figures(r.processes[a]), fb = figures(r.processes[b]);
      if (fa != fb) return fa > fb;
      return r.processes[a].pid < r.processes[b].pid;
   });
   // Cut only after sorting, so that the n greatest remain; fewer come back when fewer have a
   // figure.
   if (idx.size() > n) idx.resize(n);
   return idx;
}

}  // namespace

// Ranks by CPU time used in the window. The sum of the sampled percentages breaks ties and also
// admits a process whose CPU time did not grow by a whole tick between passes.
std::vector<size_t> report_top_cpu(const Report &report, size_t n)
{
   return _top(report, n,
               [](const Report_Process &p) { return std::pair(report_cpu_seconds(p), p.cpu_sum); });
}

std::vector<size_t> report_top_rss(const Report &report, size_t n)
{
   return _top(report, n, [](const Report_Process &p) { return std::pair(p.rss_peak, 0.0); });
}

// Picks the shallowest depth below the root at which more than one group has a CPU series, and
// ranks the groups of that depth. With one group at depth 1 and three at depth 2, depth 2 is
// taken. Keeping to one depth avoids listing a group beside its own children. Depth 0 in the
// result means that no depth qualified.
Report_Cgroup_Top report_top_cgroups(const Report &report, size_t n)
{
   Report_Cgroup_Top top;
   std::unordered_map<uint32_t, size_t> at_depth;
   for (const Report_Cgroup &c : report.cgroups)
      if (c.depth > 0 && !c.cpu.empty()) at_depth[c.depth]++;
   for (auto [depth, count] : at_depth)
      if (count > 1 && (!top.depth || depth < top.depth)) top.depth = depth;
   if (!top.depth) return top;
   // Groups that used no CPU are left out here though they counted above, so the list can be
   // shorter than that count, even empty.
   for (size_t i = 0; i < report.cgroups.size(); i++)
      if (report.cgroups[i].depth == top.depth && report.cgroups[i].cpu_seconds > 0)
         top.groups.push_back(i);
   std::sort(top.groups.begin(), top.groups.end(), [&](size_t a, size_t b) {
      const Report_Cgroup &ga = report.cgroups[a], &gb = report.cgroups[b];
      if (ga.cpu_seconds != gb.cpu_seconds) return ga.cpu_seconds > gb.cpu_seconds;
      return ga.path < gb.path;
   });
   if (top.groups.size() > n) top.groups.resize(n);
   return top;
}

// CPU time is counted in hundredths of a second, so a growth of 250 gives 2.5. A counter that went
// back counts as 0.
double report_cpu_seconds(const Report_Process &p)
{
   return double(std::max<int64_t>(p.cpu_time_last - p.cpu_time_from, 0)) / 100;
}

// Expands the runs to one value per row of passes. A run lasts until the next one's row, the last
// run through last_row: runs at rows 2 and 5 with last_row 7 fill 2 to 4 and 5 to 7, and the other
// rows stay NaN.
std::vector<double> report_process_series(const Report &report, const Report_Process &p, bool cpu)
{
   std::vector<double> v(report.passes.x.size(), _none);
   for (size_t i = 0; i < p.runs.size(); i++) {
      const Report_Run &run = p.runs[i];
      size_t end = i + 1 < p.runs.size() ? p.runs[i + 1].row : size_t(p.last_row) + 1;
      end = std::min(end, v.size());
      double value = cpu ? run.cpu : run.rss;
      for (size_t k = run.row; k < end; k++) v[k] = value;
   }
   // Rows that break the lines (a gap) hold no memory figure; nor does any process there.
   auto memory = report.passes.by_key.find(report_key(REPORT_MEMORY, REPORT_MEMORY_USED, 0));
   // Needed because _processes treats two passes as contiguous even with an empty row between
   // them, so a run can extend across that row.
   if (memory != report.passes.by_key.end()) {
      const std::vector<double> &used = report.passes.columns[memory->second].v;
      for (size_t k = 0; k < v.size() && k < used.size(); k++)
         if (std::isnan(used[k])) v[k] = _none;
   }
   return v;
}
