// What a report shows, gathered from the callbacks of one replay: two timelines of columns
// (the cores at every tick, everything else at every full pass), and the processes' figures
// from which the top ten are picked at the end.
#pragma once

#include <Korvantis_Client.h>

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

// Kinds of column; a column's key is report_key(kind, field, object id).
enum Report_Kind : uint32_t {
   REPORT_CORE = 1,
   REPORT_MEMORY,
   REPORT_NETWORK,
   REPORT_FILE_SYSTEM,
   REPORT_SENSOR,
   REPORT_FAN,
   REPORT_BATTERY,
   REPORT_AC,
   REPORT_MACHINE,  // the machine as a whole
   // The resource stream's, only where it was recorded.
   REPORT_PRESSURE,  // field: the Pressure_Entry
   REPORT_LOAD,
   REPORT_DISK,
};

enum Report_Field : uint32_t {
   REPORT_CORE_BUSY = 0,  // percent
   REPORT_CORE_FREQ = 1,  // kHz
   REPORT_CORE_TEMP = 2,  // degrees Celsius
   REPORT_MEMORY_USED = 0,
   REPORT_MEMORY_CACHED = 1,
   REPORT_MEMORY_BUFFERED = 2,
   REPORT_MEMORY_SHARED = 3,
   REPORT_MEMORY_SWAP_USED = 4,
   REPORT_NETWORK_RX = 0,  // bytes per second
   REPORT_NETWORK_TX = 1,
   REPORT_FILE_SYSTEM_USED = 0,   // bytes
   REPORT_FILE_SYSTEM_READ = 1,   // bytes per second
   REPORT_FILE_SYSTEM_WRITE = 2,  // bytes per second
   REPORT_VALUE = 0,              // sensors, fans, batteries' percent, AC
   REPORT_MACHINE_BUSY = 0,       // percent: the mean of the cores, to a tenth
   REPORT_PRESSURE_AVG10 = 0,     // percent of the last 10 s
   REPORT_LOAD_1 = 0,             // load averages as plain numbers
   REPORT_LOAD_5 = 1,
   REPORT_LOAD_15 = 2,
   REPORT_DISK_READ = 0,   // bytes per second
   REPORT_DISK_WRITE = 1,  // bytes per second
};

constexpr uint64_t report_key(uint32_t kind, uint32_t field, uint32_t id)
{
   return (uint64_t(kind) << 56) | (uint64_t(field) << 48) | uint64_t(id);
}
constexpr uint32_t report_key_kind(uint64_t key)
{
   return uint32_t(key >> 56);
}
constexpr uint32_t report_key_field(uint64_t key)
{
   return uint32_t(key >> 48) & 0xFF;
}
constexpr uint32_t report_key_id(uint64_t key)
{
   return uint32_t(key);
}

struct Report_Column {
   uint64_t key = 0;
   std::string label;
   std::string group;      // the object's name, for charts of one object (an interface, a mount)
   std::vector<double> v;  // one value per row; NaN where there is none
};

// Rows in time order; x in tenths of a second after the report's base. A row of NaN in every
// column is a break in the lines (a gap in the record).
struct Report_Timeline {
   std::vector<int64_t> x;
   std::vector<Report_Column> columns;
   std::unordered_map<uint64_t, size_t> by_key;
   int64_t last = INT64_MIN;  // x of the last row
   bool break_pending = false;
};

// A value change of one process from a row on; NaN figures: not running from that row on.
struct Report_Run {
   uint32_t row;
   double cpu;
   double rss;
};

struct Report_Process {
   int32_t pid = 0;
   int64_t start = 0;
   std::string command;
   std::string arguments;
   uint32_t last_row = 0;  // last pass row it was seen in
   uint32_t samples = 0;
   // Its CPU time (hundredths of a second) when the window began, and at its last record: its
   // first record's, or 0 for a process that started inside the window.
   int64_t cpu_time_from = 0, cpu_time_last = 0;
   double cpu_sum = 0, cpu_peak = 0;  // percent of one CPU
   double rss_sum = 0, rss_peak = 0;  // bytes
   std::vector<Report_Run> runs;
};

// One control group: its CPU use at every pass row it was recorded in (percent of one CPU,
// the growth of its usage since the resource pass before; NaN elsewhere).
struct Report_Cgroup {
   std::string path;
   uint32_t depth = 0;
   bool counted = false;  // usage holds the figure of the resource pass before
   uint32_t usage_time = 0;
   uint64_t usage_us = 0;
   double cpu_seconds = 0;  // used in the window
   std::vector<double> cpu;
};

// A counter of the resource stream and the second it was read at, for its rate.
struct Report_Counter {
   uint32_t time = 0;
   uint64_t value = 0;
};

struct Report {
   uint32_t base = 0;  // Unix second that x counts from
   bool full = true;   // every tick; false: each second's minimum and maximum of the cores
   Report_Timeline ticks;
   Report_Timeline passes;

   // Each second's extremes of the cores, when not full; indexed like ticks.columns.
   int64_t bucket = INT64_MIN;
   bool bucket_used = false;
   std::vector<double> bucket_min, bucket_max;

   // The cores of the last pass, drawn at the pass's time when no tick of it arrives.
   bool pending = false;
   uint32_t pending_time = 0;
   std::vector<Core_Info> pending_cores;
   bool tick_seen = false;
   uint32_t last_tick_time = 0;

   uint32_t interval = 0;  // from the ticks; 0 before the first
   uint32_t min_pass_step = 0;
   uint32_t first = 0, last = 0;  // seconds of the first and last pass
   uint64_t snapshots = 0, ticks_seen = 0, gaps = 0;
   size_t cores_max = 0;
   uint64_t memory_total = 0;
   bool ac_on_seen = false, battery_seen = false;

   uint32_t resource_time = 0;  // second of the last resource pass taken; 0 before the first
   std::vector<Report_Cgroup> cgroups;
   std::unordered_map<std::string, size_t> cgroup_by_path;
   std::unordered_map<uint64_t, Report_Counter> counters;  // a disk's, by its column's key

   int64_t prev_pass_row = -1;
   std::vector<Report_Process> processes;
   std::unordered_map<uint64_t, size_t> process_by_key;
};

void report_init(Report &report, uint32_t base, bool full);
// A full pass inside the window (the snapshot callback), with the resource figures that stood
// at it (korvantis_client_resources_get; nullptr or time 0 where none were recorded).
void report_snapshot(Report &report, const Korvantis_Snapshot *snapshot,
                     const Korvantis_Resources *resources = nullptr);
// A frame inside the window (the tick callback).
void report_tick(Report &report, const Korvantis_Tick *tick);
// The record has a gap here (the gap event): the lines break.
void report_gap(Report &report);
// After the replay: what is still held back goes into the timelines.
void report_finish(Report &report);

// The processes that used the most CPU in the window (CPU seconds, then the sum of their
// per-pass usage) and those with the highest resident size, at most n of each, as indexes into
// report.processes.
std::vector<size_t> report_top_cpu(const Report &report, size_t n);
std::vector<size_t> report_top_rss(const Report &report, size_t n);
// The control groups to compare by CPU: those of one depth (a parent's figures include its
// children's, so groups of different depths are never set side by side), the shallowest below
// the root with more than one group; the n that used the most CPU in the window, as indexes
// into report.cgroups.
struct Report_Cgroup_Top {
   uint32_t depth = 0;
   std::vector<size_t> groups;
};
Report_Cgroup_Top report_top_cgroups(const Report &report, size_t n);
// CPU seconds a process used in the window: the growth of its CPU time.
double report_cpu_seconds(const Report_Process &p);
// One figure of a process over the pass timeline: NaN where it was not running.
std::vector<double> report_process_series(const Report &report, const Report_Process &p, bool cpu);
