// The machine as the exporter publishes it: what one read pass of the log left in the client's
// snapshot, taken out of the library's lists into plain values that a scrape can render on any
// thread while the follower goes on, and that korvantis_dump's OpenMetrics output writes second
// by second (korvantis_metrics.h writes both).
#pragma once

#include <Korvantis_Client.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct Exporter_Core {
   uint16_t id = 0;
   int8_t percent = 0;   // busy, 0 to 100
   int32_t freq = -1;    // kHz, -1 unknown
   int32_t temp = -999;  // degrees Celsius, -999 unknown
};

struct Exporter_Sensor {
   std::string chip;
   std::string label;
   double value = 0;  // degrees Celsius, or revolutions per minute for a fan
   bool is_fan = false;
};

struct Exporter_Battery {
   std::string name;
   std::string vendor;
   std::string model;
   uint32_t charge_full = 0;  // the battery's own unit (mWh or mAh)
   uint32_t charge_current = 0;
   float percent = 0;
   bool present = false;
};

struct Exporter_Interface {
   std::string name;
   uint64_t received = 0;  // bytes
   uint64_t sent = 0;
};

struct Exporter_File_System {
   std::string device;
   std::string mount;
   std::string type;
   uint64_t size = 0;  // bytes
   uint64_t used = 0;
   // Bytes read and written since the exporter first saw the file system, summed from the
   // per-second rates the log carries.
   uint64_t read = 0;
   uint64_t written = 0;
};

struct Exporter_Process {
   int32_t pid = 0;
   std::string command;
   double cpu_usage = 0;  // percent of one CPU
   int64_t cpu_time = 0;  // hundredths of a second
   int64_t rss = 0;       // bytes
};

// A control group of depth 2 at most (the root "/" included).
struct Exporter_Cgroup {
   std::string path;
   bool has_cpu = false;
   uint64_t cpu_usage_us = 0;
   bool has_memory = false;
   uint64_t memory = 0;  // bytes
};

// What a full pass of the daemon leaves: everything but the cores, which change every tick.
struct Exporter_Pass {
   Pressure_Info pressure = {};  // from the resource stream; present 0 where not recorded
   std::vector<Exporter_Cgroup> cgroups;
   Memory_Info memory = {};
   std::vector<Exporter_Sensor> sensors;
   uint8_t power = 0;
   std::vector<Exporter_Battery> batteries;
   std::vector<Exporter_Interface> interfaces;
   std::vector<Exporter_File_System> file_systems;
   size_t process_count = 0;
   std::vector<Exporter_Process> top;  // the busiest processes, busiest first
};

// One complete state of the machine.
struct Exporter_Machine {
   uint32_t time = 0;  // Unix time of the newest full pass
   std::vector<Exporter_Core> cores;
   // Shared by the states of the ticks between two full passes.
   std::shared_ptr<const Exporter_Pass> pass;
};

// The running sums behind the file systems' read and written bytes, by device and mount
// point; kept by the follower from one pass to the next.
struct Exporter_Disk_Sum {
   uint32_t time = 0;  // full pass the sums were last brought to
   uint64_t read = 0;
   uint64_t written = 0;
};
using Exporter_Disk_Sums = std::map<std::pair<std::string, std::string>, Exporter_Disk_Sum>;

// The machine as the snapshot holds it, with the `top` busiest processes (by CPU usage, then
// by pid). `sums` grows by each file system's rates times the seconds since its last pass;
// with `started_over` (the first pass of a file, or after a gap) the sums only take the new
// pass's time, since the seconds between say nothing about the rates. When `previous` is of
// the same full pass (only core ticks came since) and nothing started over, its pass part is
// shared rather than built again.
// `resources` (may be NULL) gives the pressure totals and the cgroups of depth 2 at most.
Exporter_Machine exporter_machine_build(const Korvantis_Snapshot *snapshot, size_t top,
                                        Exporter_Disk_Sums &sums, bool started_over,
                                        const Exporter_Machine *previous = nullptr,
                                        const Korvantis_Resources *resources = nullptr);
