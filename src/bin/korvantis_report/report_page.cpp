/*
 * Turns a gathered Report into a single HTML page and writes it to disk. report_page calls
 * report_json for the data, escapes that text for a script element and sets it between the
 * embedded styles, the licence and the scripts. The JSON is streamed through one writer that the
 * helpers share, so members come out in the order of the calls and each key has to be followed by
 * its value. A chart takes its path from timeline columns through _columns and _refs to _chart,
 * which holds pointers to the values and copies none. The x values stand once per timeline, and a
 * chart refers to them by the timeline's name.
 */
#include "report_page.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "korvantis_catalogue.h"
#include "report_assets.h"
#include "report_json.h"

namespace {

using Json = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr size_t _top_count = 10;

// For text that comes from the recorded system or the caller. The writer with its default flags
// passes bytes through without checking their encoding, so an ill-formed name would otherwise make
// the whole document invalid UTF-8.
void _string(Json &w, std::string_view text)
{
   std::string clean = report_utf8_clean(text);
   w.String(clean.data(), rapidjson::SizeType(clean.size()));
}

void _key(Json &w, const char *key)
{
   w.Key(key);
}

// A text of this program (valid UTF-8 already).
void _plain(Json &w, std::string_view text)
{
   w.String(text.data(), rapidjson::SizeType(text.size()));
}

// The page's name of the unit of the kind's field with the key.
std::string_view _unit(Catalogue_Kind kind, std::string_view key)
{
   // The result of the lookup is dereferenced at once, so kind and key have to name a field the
   // catalogue holds.
   return catalogue_unit_symbol(catalogue_field(kind, key)->unit);
}

// The page draws a series of the AC's unit as on and off: its unit is the AC's label.
std::string_view _ac_unit()
{
   return catalogue_label(KIND_POWER, "ac_present");
}

// Whether the values can go as differences. The limit of 9e15 lies just below 2^53 (about
// 9.007e15), up to which a double holds whole numbers exactly, so the later cast to int64_t loses
// nothing; it also turns infinities away. NaN is passed over, and one value such as 12.5 makes the
// whole series go as plain numbers.
bool _integral(const std::vector<double> &v)
{
   for (double d : v)
      if (!std::isnan(d) && (d != std::floor(d) || std::fabs(d) > 9e15)) return false;
   return true;
}

bool _has_values(const std::vector<double> &v)
{
   return std::any_of(v.begin(), v.end(), [](double d) { return !std::isnan(d); });
}

// False for a column without rows and for one of only zeros and NaN; this is the test for a rate
// that never moved.
bool _nonzero(const std::vector<double> &v)
{
   return std::any_of(v.begin(), v.end(), [](double d) { return !std::isnan(d) && d != 0; });
}

// Whether two of the values differ.
bool _changes(const std::vector<double> &v)
{
   // Comparing with the first real value is enough: if two values differ, at least one differs
   // from it. With no real value first is the end, the second search has nothing to visit and
   // *first is never read. NaN, 5, NaN, 5 gives false; 5, 7 gives true.
   auto first = std::find_if(v.begin(), v.end(), [](double d) { return !std::isnan(d); });
   return std::any_of(first, v.end(), [&](double d) { return !std::isnan(d) && d != *first; });
}

// Whole numbers go as differences from the value before (NaN as null, skipped by the
// differences): the page adds them up again. Other numbers go as they are.
void _values(Json &w, const std::vector<double> &v)
{
   // "d" tells the reader which of the two encodings "v" has. 100, 103, NaN, 101 goes out as 100,
   // 3, null, -2: the first is taken against 0, and the last against 103, the value before the
   // gap.
   bool delta = _integral(v);
   _key(w, "d");
   w.Bool(delta);
   _key(w, "v");
   w.StartArray();
   int64_t prev = 0;
   for (double d : v) {
      // This test has to come first: JSON has no NaN, and casting one to an integer is undefined.
      // prev stays as it is, so the next difference reaches back across the gap.
      if (std::isnan(d)) {
         w.Null();
      } else if (delta) {
         int64_t i = int64_t(d);
         w.Int64(i - prev);
         prev = i;
      } else {
         w.Double(d);
      }
   }
   w.EndArray();
}

// One line of a chart. The label is a copy, but v is borrowed: the vector it points to must
// neither move nor end before _chart has written it.
struct Series_Ref {
   std::string label;
   const std::vector<double> *v;
   const char *scale;  // nullptr: the chart's first scale
};

// kind: how the page draws the chart; nullptr for lines, "heat" for a row of colour per series.
// unit, unit2: the page's names of the units (catalogue_unit_symbol); no unit2 when empty.
void _chart(Json &w, const char *id, const std::string &title, const char *timeline,
            std::string_view unit, std::string_view unit2, const std::vector<Series_Ref> &series,
            const char *kind = nullptr)
{
   // timeline must be one of the names under "timelines", "ticks" or "passes", and the values of
   // each series are matched to its rows by position. The optional members are left out altogether
   // when unset, not written as null.
   w.StartObject();
   _key(w, "id");
   w.String(id);
   if (kind) {
      _key(w, "kind");
      w.String(kind);
   }
   _key(w, "title");
   _string(w, title);
   _key(w, "timeline");
   w.String(timeline);
   _key(w, "unit");
   _plain(w, unit);
   if (!unit2.empty()) {
      _key(w, "unit2");
      _plain(w, unit2);
   }
   _key(w, "series");
   w.StartArray();
   for (const Series_Ref &s : series) {
      w.StartObject();
      _key(w, "label");
      _string(w, s.label);
      if (s.scale) {
         _key(w, "scale");
         w.String(s.scale);
      }
      _values(w, *s.v);
      w.EndObject();
   }
   w.EndArray();
   w.EndObject();
}

// Columns of one kind and field, in the order they appeared (cores by id).
std::vector<const Report_Column *> _columns(const Report_Timeline &tl, uint32_t kind,
                                            uint32_t field)
{
   // The pointers lead into tl.columns and hold only as long as no column is added to it.
   std::vector<const Report_Column *> out;
   for (const Report_Column &c : tl.columns)
      if (report_key_kind(c.key) == kind && report_key_field(c.key) == field) out.push_back(&c);
   // A core first seen late would otherwise stand behind higher numbered ones.
   if (kind == REPORT_CORE)
      std::stable_sort(out.begin(), out.end(), [](const Report_Column *a, const Report_Column *b) {
         return report_key_id(a->key) < report_key_id(b->key);
      });
   return out;
}

// Each entry points at the column's own values, so the columns must outlive the result. The one
// scale is given to every series.
std::vector<Series_Ref> _refs(const std::vector<const Report_Column *> &cols,
                              const char *scale = nullptr)
{
   std::vector<Series_Ref> out;
   for (const Report_Column *c : cols) out.push_back({c->label, &c->v, scale});
   return out;
}

// False for an empty list and also where columns exist but hold only NaN, so that a figure the
// machine never delivered gets no empty chart.
bool _any(const std::vector<Series_Ref> &refs)
{
   return std::any_of(refs.begin(), refs.end(),
                      [](const Series_Ref &s) { return _has_values(*s.v); });
}

// x is written as steps from the row before, the first from 0, in tenths of a second after base:
// rows at 0, 10, 20 and 35 become 0, 10, 10, 15.
void _timeline(Json &w, const Report_Timeline &tl, uint32_t base)
{
   w.StartObject();
   _key(w, "base");
   w.Uint(base);
   _key(w, "x");
   w.StartArray();
   int64_t prev = 0;
   for (int64_t x : tl.x) {
      w.Int64(x - prev);
      prev = x;
   }
   w.EndArray();
   w.EndObject();
}

// The pid keeps apart processes that run the same command. The command is still raw here; _chart
// cleans the label when it writes it.
std::string _process_label(const Report_Process &p)
{
   return std::to_string(p.pid) + " " + p.command;
}

// top holds indexes into r.processes, and its order is the order of the rows. cpu chooses between
// the CPU and the resident memory figures, so it has to agree with the list and the unit passed
// in.
void _table(Json &w, const char *id, const char *title, std::string_view unit, const Report &r,
            const std::vector<size_t> &top, bool cpu)
{
   w.StartObject();
   _key(w, "id");
   w.String(id);
   _key(w, "title");
   w.String(title);
   _key(w, "unit");
   _plain(w, unit);
   _key(w, "rows");
   w.StartArray();
   for (size_t i : top) {
      const Report_Process &p = r.processes[i];
      w.StartObject();
      _key(w, "pid");
      w.Int(p.pid);
      _key(w, "command");
      _string(w, p.command);
      _key(w, "arguments");
      _string(w, p.arguments);
      if (cpu) {
         _key(w, "cpu_seconds");
         w.Double(report_cpu_seconds(p));
      }
      _key(w, "peak");
      w.Double(cpu ? p.cpu_peak : p.rss_peak);
      _key(w, "mean");
      // A sum of 150 over 3 samples gives 50. The divisor is at least 1, because 0 / 0 would be
      // NaN, which JSON cannot hold.
      w.Double((cpu ? p.cpu_sum : p.rss_sum) / double(p.samples ? p.samples : 1));
      w.EndObject();
   }
   w.EndArray();
   w.EndObject();
}

// Goes through the text once, character by character, so the "&" of an entity just written is not
// escaped again.
std::string _html_escape(std::string_view text)
{
   std::string out;
   for (char c : text) {
      switch (c) {
         case '&':
            out += "&amp;";
            break;
         case '<':
            out += "&lt;";
            break;
         case '>':
            out += "&gt;";
            break;
         case '"':
            out += "&quot;";
            break;
         case '\'':
            out += "&#39;";
            break;
         default:
            out += c;
      }
   }
   return out;
}

// A view of the embedded bytes, without a copy. The length comes from size, so the array needs no
// terminating zero.
std::string_view _asset(const unsigned char *data, size_t size)
{
   return std::string_view(reinterpret_cast<const char *>(data), size);
}

}  // namespace

// Writes one object with the members meta, timelines, charts, idle and tables. Since the writer
// cannot go back, names of things that get no chart are collected while the charts are written and
// follow in "idle".
std::string report_json(const Report &r, const Report_Meta &meta)
{
   rapidjson::StringBuffer buffer;
   Json w(buffer);
   // Holds for every Double below, the fractional series as well as the table figures. The writer
   // cuts off further decimals and does not round: 12.3456 becomes 12.345.
   w.SetMaxDecimalPlaces(3);
   w.StartObject();

   _key(w, "meta");
   w.StartObject();
   _key(w, "source_label");
   _string(w, meta.source_label);
   _key(w, "source");
   _string(w, meta.source);
   _key(w, "window_start");
   w.Uint(meta.window_start);
   _key(w, "window_end");
   w.Uint(meta.window_end);
   _key(w, "first");
   w.Uint(r.first);
   _key(w, "last");
   w.Uint(r.last);
   _key(w, "made");
   w.Int64(meta.made);
   _key(w, "cores");
   w.Uint64(r.cores_max);
   _key(w, "memory_total");
   w.Uint64(r.memory_total);
   _key(w, "interval");
   w.Uint(r.interval);
   _key(w, "full");
   w.Bool(r.full);
   _key(w, "snapshots");
   w.Uint64(r.snapshots);
   _key(w, "ticks");
   w.Uint64(r.ticks_seen);
   _key(w, "gaps");
   w.Uint64(r.gaps);
   _key(w, "errors");
   w.Int(meta.errors);
   _key(w, "damaged");
   w.StartArray();
   for (const Report_Meta::Damaged &d : meta.damaged) {
      w.StartObject();
      _key(w, "file");
      _string(w, d.file);
      _key(w, "hour");
      w.Uint(d.hour);
      _key(w, "offset");
      w.Uint64(d.offset);
      w.EndObject();
   }
   w.EndArray();
   w.EndObject();

   _key(w, "timelines");
   w.StartObject();
   _key(w, "ticks");
   _timeline(w, r.ticks, r.base);
   _key(w, "passes");
   _timeline(w, r.passes, r.base);
   w.EndObject();

   // Series of the top processes, made here and kept until the JSON is written.
   std::vector<size_t> top_cpu = report_top_cpu(r, _top_count);
   std::vector<size_t> top_rss = report_top_rss(r, _top_count);
   // Both outer vectors are filled completely before the address of any element is taken further
   // down; a later push_back could move the elements and leave the Series_Ref pointers dangling.
   std::vector<std::vector<double>> cpu_series, rss_series;
   for (size_t i : top_cpu) cpu_series.push_back(report_process_series(r, r.processes[i], true));
   for (size_t i : top_rss) rss_series.push_back(report_process_series(r, r.processes[i], false));

   _key(w, "charts");
   w.StartArray();
   // The machine as a line, above its cores as rows of colour.
   auto busy = _refs(_columns(r.ticks, REPORT_CORE, REPORT_CORE_BUSY));
   // Here the existence of a busy column for some core is enough for both charts, whereas
   // frequency and temperature also need at least one real value.
   if (!busy.empty()) {
      std::string_view percent = _unit(KIND_CORES, "busy_percent");
      _chart(w, "busy", "CPU busy: the machine (the mean of its cores)", "ticks", percent, {},
             _refs(_columns(r.ticks, REPORT_MACHINE, REPORT_MACHINE_BUSY)));
      _chart(w, "cores", "CPU busy per core", "ticks", percent, {}, busy, "heat");
   }
   auto freq = _refs(_columns(r.ticks, REPORT_CORE, REPORT_CORE_FREQ));
   if (_any(freq))
      _chart(w, "frequency", "CPU frequency per core", "ticks", _unit(KIND_CORES, "frequency_khz"),
             {}, freq);
   auto temp = _refs(_columns(r.ticks, REPORT_CORE, REPORT_CORE_TEMP));
   if (_any(temp))
      _chart(w, "temperature", "CPU temperature per core", "ticks",
             _unit(KIND_CORES, "temperature_celsius"), {}, temp);

   std::vector<Series_Ref> memory;
   // The loop relies on the memory fields being numbered without a gap from used to swap used. It
   // puts the lines in the order of the fields, whatever order the columns appeared in.
   for (uint32_t f = REPORT_MEMORY_USED; f <= REPORT_MEMORY_SWAP_USED; f++)
      for (auto &s : _refs(_columns(r.passes, REPORT_MEMORY, f))) memory.push_back(s);
   if (!memory.empty())
      _chart(w, "memory", "Memory", "passes", _unit(KIND_MEMORY, "used_bytes"), {}, memory);

   // One chart per interface and per file system that moved, in the order they appeared; the
   // others are named once.
   std::vector<std::string> idle_interfaces, idle_file_systems;
   // Counts only the charts drawn, so ids have no gaps: with the first and third interface active
   // and the second idle, the ids are network-0 and network-1.
   int n = 0;
   for (const Report_Column &c : r.passes.columns) {
      // Each interface is visited once, at its receive column. The transmit column is then found
      // by the same id with the other field: for id 2 the keys are 0x0300000000000002 and
      // 0x0301000000000002. at() throws when the key is missing, so whatever creates one column of
      // the pair must create the other.
      if (report_key_kind(c.key) != REPORT_NETWORK || report_key_field(c.key) != REPORT_NETWORK_RX)
         continue;
      uint32_t id = report_key_id(c.key);
      const Report_Column &tx =
         r.passes.columns[r.passes.by_key.at(report_key(REPORT_NETWORK, REPORT_NETWORK_TX, id))];
      // Traffic in one direction is enough for a chart, which then shows both.
      if (!_nonzero(c.v) && !_nonzero(tx.v)) {
         idle_interfaces.push_back(c.group);
         continue;
      }
      std::string chart_id = "network-" + std::to_string(n++);
      _chart(w, chart_id.c_str(), "Network: " + c.group, "passes",
             _unit(KIND_NETWORK, "received_bytes_per_second"), {},
             {{c.label, &c.v, nullptr}, {tx.label, &tx.v, nullptr}});
   }
   // Starting again at 0 cannot clash, because the id's prefix differs for each sort of object.
   n = 0;
   for (const Report_Column &c : r.passes.columns) {
      if (report_key_kind(c.key) != REPORT_FILE_SYSTEM ||
          report_key_field(c.key) != REPORT_FILE_SYSTEM_USED)
         continue;
      uint32_t id = report_key_id(c.key);
      const Report_Column &rd = r.passes.columns[r.passes.by_key.at(
         report_key(REPORT_FILE_SYSTEM, REPORT_FILE_SYSTEM_READ, id))];
      const Report_Column &wr = r.passes.columns[r.passes.by_key.at(
         report_key(REPORT_FILE_SYSTEM, REPORT_FILE_SYSTEM_WRITE, id))];
      // One that holds nothing (proc, sysfs, cgroup) is no storage and goes unnamed.
      if (!_changes(c.v) && !_nonzero(rd.v) && !_nonzero(wr.v)) {
         // The used bytes are a level, so standing still is what counts as idle, not being zero. A
         // file system with 5000000000 bytes used in every row and no reads or writes is named as
         // idle; one that stays at 0 is dropped without a mention.
         if (_nonzero(c.v)) idle_file_systems.push_back(c.group);
         continue;
      }
      std::string chart_id = "file-system-" + std::to_string(n++);
      // Used bytes and transfer rates have different units, so the two rates are put on the second
      // scale, "y2", whose unit goes in as unit2.
      _chart(w, chart_id.c_str(), "File system: " + c.group, "passes",
             _unit(KIND_FILE_SYSTEMS, "used_bytes"),
             _unit(KIND_FILE_SYSTEMS, "read_bytes_per_second"),
             {{c.label, &c.v, nullptr}, {rd.label, &rd.v, "y2"}, {wr.label, &wr.v, "y2"}});
   }

   // The resource stream's charts, where it was recorded.
   auto pressure = _refs(_columns(r.passes, REPORT_PRESSURE, REPORT_PRESSURE_AVG10));
   if (_any(pressure))
      _chart(w, "pressure",
             "Pressure: share of the last 10 s (avg10) in which some tasks waited, or all "
             "stalled (full), for CPU, memory or I/O",
             "passes", _unit(KIND_PRESSURE, "avg10"), {}, pressure);
   std::vector<Series_Ref> load;
   // Like the memory fields, the three load fields must stay numbered in sequence; the lines come
   // out as 1, 5 and 15 minutes.
   for (uint32_t f = REPORT_LOAD_1; f <= REPORT_LOAD_15; f++)
      for (auto &s : _refs(_columns(r.passes, REPORT_LOAD, f))) load.push_back(s);
   if (_any(load)) _chart(w, "load", "Load averages", "passes", {}, {}, load);
   std::vector<std::string> idle_disks;
   n = 0;
   for (const Report_Column &c : r.passes.columns) {
      if (report_key_kind(c.key) != REPORT_DISK || report_key_field(c.key) != REPORT_DISK_READ)
         continue;
      // The same pairing as for interfaces: every disk with a read column needs its write column,
      // or at() throws.
      const Report_Column &wr = r.passes.columns[r.passes.by_key.at(
         report_key(REPORT_DISK, REPORT_DISK_WRITE, report_key_id(c.key)))];
      if (!_nonzero(c.v) && !_nonzero(wr.v)) {
         idle_disks.push_back(c.group);
         continue;
      }
      std::string chart_id = "disk-" + std::to_string(n++);
      _chart(w, chart_id.c_str(), "Disk I/O: " + c.group, "passes",
             catalogue_unit_symbol(Catalogue_Unit::BYTES_PER_SECOND), {},
             {{c.label, &c.v, nullptr}, {wr.label, &wr.v, nullptr}});
   }

   auto sensors = _refs(_columns(r.passes, REPORT_SENSOR, REPORT_VALUE));
   if (_any(sensors))
      _chart(w, "sensors", "Sensors", "passes", _unit(KIND_SENSORS, "temperature_celsius"), {},
             sensors);
   auto fans = _refs(_columns(r.passes, REPORT_FAN, REPORT_VALUE));
   if (_any(fans)) _chart(w, "fans", "Fans", "passes", _unit(KIND_SENSORS, "fan_rpm"), {}, fans);
   // Bound to "y2" for the chart shared with the batteries, where the first scale is taken by the
   // charge in percent.
   auto ac = _refs(_columns(r.passes, REPORT_AC, REPORT_VALUE), "y2");
   if (r.battery_seen) {
      auto batteries = _refs(_columns(r.passes, REPORT_BATTERY, REPORT_VALUE));
      batteries.insert(batteries.end(), ac.begin(), ac.end());
      _chart(w, "batteries", "Batteries and AC", "passes", _unit(KIND_BATTERIES, "charge_percent"),
             _ac_unit(), batteries);
   } else if (r.ac_on_seen) {
      // The columns are fetched anew without a scale: alone in its chart the AC uses the first
      // one, and no second unit is given here. With neither a battery nor AC power seen, there is
      // no power chart at all.
      _chart(w, "ac", "AC power", "passes", _ac_unit(), {},
             _refs(_columns(r.passes, REPORT_AC, 0)));
   }

   // Entry k of cpu_series belongs to entry k of top_cpu, as both were filled in the same order;
   // the same holds for the resident memory pair.
   std::vector<Series_Ref> cpu_refs, rss_refs;
   for (size_t k = 0; k < top_cpu.size(); k++)
      cpu_refs.push_back({_process_label(r.processes[top_cpu[k]]), &cpu_series[k], nullptr});
   for (size_t k = 0; k < top_rss.size(); k++)
      rss_refs.push_back({_process_label(r.processes[top_rss[k]]), &rss_series[k], nullptr});
   std::string_view cpu_unit = _unit(KIND_PROCESSES, "cpu_usage_percent"),
                    rss_unit = _unit(KIND_PROCESSES, "memory_resident_bytes");
   if (!cpu_refs.empty())
      _chart(w, "top-cpu", "Top processes by CPU", "passes", cpu_unit, {}, cpu_refs);
   if (!rss_refs.empty())
      _chart(w, "top-rss", "Top processes by resident memory", "passes", rss_unit, {}, rss_refs);
   Report_Cgroup_Top top_cgroups = report_top_cgroups(r, _top_count);
   std::vector<std::vector<double>> cgroup_series;
   for (size_t i : top_cgroups.groups) {
      // The report is const, so the values are copied before they are brought to the length of the
      // pass timeline. A group with 3 values on a timeline of 5 rows gets two NaN at the end,
      // written as null, and its values still match the rows by position.
      cgroup_series.push_back(r.cgroups[i].cpu);
      cgroup_series.back().resize(r.passes.x.size(), std::nan(""));
   }
   std::vector<Series_Ref> cgroup_refs;
   // Taking these addresses has to wait until the loop above has finished growing cgroup_series.
   for (size_t k = 0; k < top_cgroups.groups.size(); k++)
      cgroup_refs.push_back({r.cgroups[top_cgroups.groups[k]].path, &cgroup_series[k], nullptr});
   if (!cgroup_refs.empty())
      _chart(w, "top-cgroups",
             "Top control groups by CPU, of depth " + std::to_string(top_cgroups.depth) +
                " (each with the groups below it)",
             "passes", cpu_unit, {}, cgroup_refs);
   w.EndArray();

   // The three lists are written even when empty, so a reader can count on finding them.
   _key(w, "idle");
   w.StartObject();
   _key(w, "interfaces");
   w.StartArray();
   for (const std::string &name : idle_interfaces) _string(w, name);
   w.EndArray();
   _key(w, "file_systems");
   w.StartArray();
   for (const std::string &name : idle_file_systems) _string(w, name);
   w.EndArray();
   _key(w, "disks");
   w.StartArray();
   for (const std::string &name : idle_disks) _string(w, name);
   w.EndArray();
   w.EndObject();

   _key(w, "tables");
   w.StartArray();
   // Both tables are written even without rows, unlike the charts. They use the same index lists
   // as the top charts, so row k is the process of series k.
   _table(w, "top-cpu", "Top processes by CPU (CPU seconds used in the window; percent of one CPU)",
          cpu_unit, r, top_cpu, true);
   _table(w, "top-rss", "Top processes by resident memory", rss_unit, r, top_rss, false);
   w.EndArray();

   w.EndObject();
   return std::string(buffer.GetString(), buffer.GetSize());
}

// The order of the parts matters. Inline scripts run in document order while the page is parsed,
// so the page's own script, put last, finds the containers, the data element and uPlot's script
// already in place.
std::string report_page(const Report &report, const Report_Meta &meta)
{
   std::string json = report_json_for_html(report_json(report, meta));
   std::string page;
   // Room for the data and an allowance for everything else. It only saves reallocations; the
   // string grows further if the rest is larger.
   page.reserve(json.size() + 80000);
   // The policy admits inline script and style and images from data: URLs. An asset changed to
   // fetch a font, a script or data would be refused by the browser.
   page +=
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      // Nothing is ever loaded: the page carries all it needs.
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
      "script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:\">\n"
      "<title>korvantis report</title>\n<style>\n";
   // Style and script contents go in unescaped, since HTML does not decode entities inside these
   // elements. An asset must therefore not contain the closing tag of the element it sits in.
   page += _asset(kv_asset_uplot_css, kv_asset_uplot_css_size);
   page += "\n</style>\n<style>\n";
   page += _asset(kv_asset_page_css, kv_asset_page_css_size);
   page +=
      "\n</style>\n</head>\n<body>\n"
      "<header><h1>korvantis report</h1><dl id=\"kv-meta\"></dl>"
      "<p class=\"kv-help\">Drag across a chart to zoom in (all charts follow), double-click "
      "to see the whole window again, click a legend entry to hide or show its line (or its "
      "row of the heat map).</p>"
      "</header>\n<main id=\"kv-charts\"></main>\n<section id=\"kv-tables\"></section>\n"
      "<footer><p>Charts drawn with uPlot, which this page carries under its licence:</p>"
      "<pre id=\"kv-uplot-license\">";
   // This one is ordinary text inside a pre element, where markup characters would be interpreted,
   // so it is escaped.
   page += _html_escape(_asset(kv_asset_uplot_license, kv_asset_uplot_license_size));
   page += "</pre></footer>\n<script type=\"application/json\" id=\"kv-data\">";
   page += json;
   page += "</script>\n<script>\n";
   page += _asset(kv_asset_uplot_js, kv_asset_uplot_js_size);
   page += "\n</script>\n<script>\n";
   page += _asset(kv_asset_page_js, kv_asset_page_js_size);
   page += "\n</script>\n</body>\n</html>\n";
   return page;
}

// Opening for writing empties a file already at path, so after a failed write neither the old
// content nor a partial page is left there. error must point to a string; it is set only on
// failure.
bool report_page_write(const std::string &path, const std::string &page, std::string *error)
{
   FILE *f = fopen(path.c_str(), "w");
   if (!f) {
      *error = path + ": " + strerror(errno);
      return false;
   }
   bool ok = fwrite(page.data(), 1, page.size(), f) == page.size();
   // Kept at once, because fclose may overwrite errno.
   int saved = errno;
   // The file is closed in either case. Buffered bytes may reach the disk only now, so a full disk
   // can show up here first. The errno of fclose counts only if the write had succeeded; otherwise
   // the earlier cause is the one reported.
   if (fclose(f) != 0 && ok) {
      ok = false;
      saved = errno;
   }
   if (!ok) {
      *error = path + ": " + strerror(saved);
      unlink(path.c_str());
   }
   return ok;
}
