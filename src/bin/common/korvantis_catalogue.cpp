/*
 * Constant tables map the members of the monitoring records to names, units and metric families,
 * so that output code can walk a record without knowing its struct. A kind picks a table, and
 * catalogue_value reads one field of a record through the offset and type stored there.
 * catalogue_number turns that value into a double, with NaN for an absent one, and
 * catalogue_number_text formats it by unit. Nothing checks that a record belongs to the table it
 * is read with, so the caller must keep the two paired. The tables are compile-time constants and
 * the functions keep no state between calls.
 */
#include "korvantis_catalogue.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <charconv>

#include "korvantis_text.h"

namespace {

using U = Catalogue_Unit;
using A = Catalogue_Absent;

// ---- the exporter's families ----------------------------------------------------------

constexpr Catalogue_Metric _cpu_busy{"korvantis_cpu_busy_ratio", "gauge",
                                     "Share of the last interval the core was busy (0 to 1).",
                                     U::RATIO};
// The core field that refers to this family holds kilohertz while the family is in hertz, so a
// stored 2400000 stands for 2400000000 here; catalogue_convert has the factor.
constexpr Catalogue_Metric _cpu_frequency{"korvantis_cpu_frequency_hertz", "gauge",
                                          "Current frequency of the core.", U::HERTZ};
constexpr Catalogue_Metric _cpu_temperature{"korvantis_cpu_temperature_celsius", "gauge",
                                            "Temperature of the core.", U::CELSIUS};
// Several fields of _memory_fields share this family and are told apart by their metric_kind, so
// two fields with the same kind would produce clashing series.
constexpr Catalogue_Metric _memory{"korvantis_memory_bytes", "gauge",
                                   "Physical memory by kind: total, used (not available to new "
                                   "work), cached, buffered, shared, zfs_arc.",
                                   U::BYTES};
constexpr Catalogue_Metric _swap{"korvantis_swap_bytes", "gauge",
                                 "Swap space by kind: total, used.", U::BYTES};
constexpr Catalogue_Metric _video{"korvantis_video_memory_bytes", "gauge",
                                  "Memory of each video card by kind: total, used.", U::BYTES};
// This family and _fan_speed are fed from the same struct member; the absent rules in _sensors
// decide which of the two a given sensor belongs to.
constexpr Catalogue_Metric _sensor_temperature{"korvantis_sensor_temperature_celsius", "gauge",
                                               "Temperature of each sensor, by chip and label.",
                                               U::CELSIUS};
constexpr Catalogue_Metric _fan_speed{"korvantis_fan_speed_rpm", "gauge",
                                      "Speed of each fan, by chip and label.", U::RPM};
constexpr Catalogue_Metric _ac{"korvantis_power_ac_online", "gauge",
                               "1 when the machine runs on mains power.", U::FLAG};
// Hangs on the batteries table through info_metric rather than on a field, because its value is a
// constant 1 and the content lies in the labels.
constexpr Catalogue_Metric _battery_info{"korvantis_battery_info", "gauge",
                                         "Constant 1 for each battery, with its vendor and model.",
                                         U::NONE};
constexpr Catalogue_Metric _battery_present{"korvantis_battery_present", "gauge",
                                            "1 when the battery is in place.", U::FLAG};
constexpr Catalogue_Metric _battery_ratio{
   "korvantis_battery_charge_ratio", "gauge",
   "Charge of the battery as a share of its full charge (0 to 1).", U::RATIO};
// Whether a battery counts in mWh or mAh is not told by the unit, so charges of different
// batteries must not be added up or compared; the ratio of current to full charge is free of this.
constexpr Catalogue_Metric _battery_full{
   "korvantis_battery_charge_full", "gauge",
   "Charge of the battery when full, in its own unit (mWh or mAh).", U::CHARGE};
constexpr Catalogue_Metric _battery_current{
   "korvantis_battery_charge_current", "gauge",
   "Charge left in the battery, in its own unit (mWh or mAh).", U::CHARGE};
constexpr Catalogue_Metric _received{"korvantis_network_receive_bytes_total", "counter",
                                     "Bytes received by the interface since it was attached.",
                                     U::BYTES};
constexpr Catalogue_Metric _sent{"korvantis_network_transmit_bytes_total", "counter",
                                 "Bytes sent by the interface since it was attached.", U::BYTES};
constexpr Catalogue_Metric _fs_size{"korvantis_filesystem_size_bytes", "gauge",
                                    "Size of the file system.", U::BYTES};
constexpr Catalogue_Metric _fs_used{"korvantis_filesystem_used_bytes", "gauge",
                                    "Bytes in use on the file system.", U::BYTES};
// The field linked to this family, rate_1, is a rate in bytes per second, and catalogue_convert
// has no rule from a rate to bytes. A total has to be accumulated over time, not converted from a
// single reading.
constexpr Catalogue_Metric _fs_read{
   "korvantis_filesystem_read_bytes_total", "counter",
   "Bytes read from the file system's device since the exporter first saw it.", U::BYTES};
constexpr Catalogue_Metric _fs_written{
   "korvantis_filesystem_written_bytes_total", "counter",
   "Bytes written to the file system's device since the exporter first saw it.", U::BYTES};
// Linked from the processes table as count_metric, since it counts records and has no field of its
// own to read.
constexpr Catalogue_Metric _processes{"korvantis_processes", "gauge", "Number of processes.",
                                      U::NONE};
// The record holds a percentage of one CPU, so a stored 250 becomes 2.5 here, meaning two and a
// half CPUs busy.
constexpr Catalogue_Metric _process_cpu_usage{
   "korvantis_process_cpu_usage_ratio", "gauge",
   "CPU used by the process over the last interval, in CPUs (1 is one CPU busy); the busiest "
   "processes only.",
   U::RATIO};
constexpr Catalogue_Metric _process_cpu_time{
   "korvantis_process_cpu_seconds_total", "counter",
   "User and system CPU time of the process; the busiest processes only.", U::SECONDS};
constexpr Catalogue_Metric _process_resident{
   "korvantis_process_resident_memory_bytes", "gauge",
   "Resident memory of the process; the busiest processes only.", U::BYTES};

// some: at least one task waited; full: all non-idle tasks were stalled at once.
constexpr Catalogue_Metric _pressure_cpu_some{"korvantis_pressure_cpu_waiting_seconds_total",
                                              "counter", "Time at least one task waited for a CPU.",
                                              U::SECONDS};
constexpr Catalogue_Metric _pressure_cpu_full{
   "korvantis_pressure_cpu_stalled_seconds_total", "counter",
   "Time all non-idle tasks waited for a CPU at once.", U::SECONDS};
constexpr Catalogue_Metric _pressure_memory_some{
   "korvantis_pressure_memory_waiting_seconds_total", "counter",
   "Time at least one task waited for memory.", U::SECONDS};
constexpr Catalogue_Metric _pressure_memory_full{
   "korvantis_pressure_memory_stalled_seconds_total", "counter",
   "Time all non-idle tasks waited for memory at once.", U::SECONDS};
constexpr Catalogue_Metric _pressure_io_some{"korvantis_pressure_io_waiting_seconds_total",
                                             "counter", "Time at least one task waited for I/O.",
                                             U::SECONDS};
constexpr Catalogue_Metric _pressure_io_full{
   "korvantis_pressure_io_stalled_seconds_total", "counter",
   "Time all non-idle tasks waited for I/O at once.", U::SECONDS};
// Fed from a field in microseconds, so 2500000 in the record stands for 2.5 seconds in this
// family.
constexpr Catalogue_Metric _cgroup_cpu{
   "korvantis_cgroup_cpu_usage_seconds_total", "counter",
   "CPU time used by the control group and its children (depth 2 at most).", U::SECONDS};
constexpr Catalogue_Metric _cgroup_memory{
   "korvantis_cgroup_memory_bytes", "gauge",
   "Memory charged to the control group and its children (depth 2 at most).", U::BYTES};

// ---- the fields -----------------------------------------------------------------------

// clang-format off
// rec, member: where the field lies; key: its JSON key and CSV column; then the type, the unit,
// the heading and the label; the rest (.absent, .metric, ...) as designated initializers.
#define F(rec, member, key_, type_, unit_, heading_, label_, ...)                          \
   Catalogue_Field{.key = key_, .quoted = "\"" key_ "\"", .heading = heading_,             \
                   .label = label_, .unit = U::unit_, .type = Catalogue_Type::type_,       \
                   .offset = uint16_t(offsetof(rec, member)),                              \
                   .size = uint16_t(sizeof(rec::member)) __VA_OPT__(,) __VA_ARGS__}

constexpr Catalogue_Field _cores[] = {
   F(Core_Info, name, "name", TEXT, TEXT, "CPU", "name"),
   F(Core_Info, id, "core", U16, NONE, "", "core", .metric_label = "core"),
   F(Core_Info, top_id, "topology_id", U16, NONE, "", "topology id"),
   F(Core_Info, unique_id, "object_id", I32, NONE, "", "object id"),
   F(Core_Info, percent, "busy_percent", I8, PERCENT, "BUSY%", "busy", .metric = &_cpu_busy),
   F(Core_Info, freq, "frequency_khz", I32, KILOHERTZ, "FREQ", "frequency",
     .absent = A::MINUS_1, .metric = &_cpu_frequency),
   F(Core_Info, temp, "temperature_celsius", I32, CELSIUS, "TEMP", "temperature",
     .absent = A::MINUS_999, .metric = &_cpu_temperature),
};

// Main memory and swap sit in one record but feed two families. The kind "total" therefore appears
// twice, once under _memory and once under _swap, without a clash.
constexpr Catalogue_Field _memory_fields[] = {
   F(Memory_Info, total, "total_bytes", U64, BYTES, "TOTAL", "total",
     .metric = &_memory, .metric_kind = "total"),
   F(Memory_Info, used, "used_bytes", U64, BYTES, "USED", "used",
     .metric = &_memory, .metric_kind = "used"),
   F(Memory_Info, cached, "cached_bytes", U64, BYTES, "CACHED", "cached",
     .metric = &_memory, .metric_kind = "cached", .brief = "cache"),
   F(Memory_Info, buffered, "buffered_bytes", U64, BYTES, "BUFFERED", "buffered",
     .metric = &_memory, .metric_kind = "buffered", .brief = "buf"),
   F(Memory_Info, shared, "shared_bytes", U64, BYTES, "SHARED", "shared",
     .metric = &_memory, .metric_kind = "shared", .brief = "shm"),
   F(Memory_Info, swap_total, "swap_total_bytes", U64, BYTES, "SWAP", "swap total",
     .metric = &_swap, .metric_kind = "total", .brief = "Swp"),
   F(Memory_Info, swap_used, "swap_used_bytes", U64, BYTES, "SWAP USED", "swap used",
     .metric = &_swap, .metric_kind = "used"),
   F(Memory_Info, zfs_arc_used, "zfs_arc_bytes", U64, BYTES, "ARC", "ZFS ARC",
     .metric = &_memory, .metric_kind = "zfs_arc"),
};

// Offsets here count from the start of one Memory_Video entry, not from Memory_Info, so the record
// passed along must be the entry of a single card.
constexpr Catalogue_Field _video_fields[] = {
   F(Memory_Video, total, "total_bytes", U64, BYTES, "VIDEO", "video total",
     .metric = &_video, .metric_kind = "total"),
   F(Memory_Video, used, "used_bytes", U64, BYTES, "VIDEO USED", "video used",
     .metric = &_video, .metric_kind = "used"),
};

// The member value is listed twice, once as a temperature and once as a fan speed. For a sensor
// with is_fan set, temperature_celsius is absent and fan_rpm carries the number; for other sensors
// it is the reverse, so one of the two is left out for each record.
constexpr Catalogue_Field _sensors[] = {
   F(Sensor_Info, name, "name", TEXT, TEXT, "SENSOR", "name", .metric_label = "chip"),
   F(Sensor_Info, child_name, "child_name", TEXT, TEXT, "", "label", .metric_label = "label"),
   F(Sensor_Info, unique_id, "object_id", I32, NONE, "", "object id"),
   F(Sensor_Info, is_fan, "is_fan", NONZERO, FLAG, "", "fan"),
   F(Sensor_Info, value, "temperature_celsius", F64, CELSIUS, "TEMP", "temperature",
     .absent = A::FAN, .metric = &_sensor_temperature),
   F(Sensor_Info, value, "fan_rpm", F64, RPM, "FAN", "fan speed",
     .absent = A::NOT_FAN, .metric = &_fan_speed),
};
// clang-format on

// The AC state is one byte of the snapshot, no struct of its own.
constexpr Catalogue_Field _power[] = {
   Catalogue_Field{.key = "ac_present",
                   .quoted = "\"ac_present\"",
                   .heading = "AC",
                   .label = "AC",
                   .unit = U::FLAG,
                   .type = Catalogue_Type::BOOL,
                   .offset = 0,
                   .size = 1,
                   .metric = &_ac},
};

// clang-format off
constexpr Catalogue_Field _batteries[] = {
   F(Battery_Info, name, "name", TEXT, TEXT, "BATTERY", "name", .metric_label = "battery"),
   F(Battery_Info, vendor, "vendor", TEXT, TEXT, "VENDOR", "vendor", .metric_label = "vendor"),
   F(Battery_Info, model, "model", TEXT, TEXT, "MODEL", "model", .metric_label = "model"),
   F(Battery_Info, unit, "number", I8, NONE, "", "number"),
   F(Battery_Info, unique_id, "object_id", I32, NONE, "", "object id"),
   F(Battery_Info, present, "present", BOOL, FLAG, "", "present", .metric = &_battery_present),
   F(Battery_Info, charge_full, "charge_full_mwh_or_mah", U32, CHARGE, "FULL", "full charge",
     .metric = &_battery_full),
   F(Battery_Info, charge_current, "charge_current_mwh_or_mah", U32, CHARGE, "CHARGE",
     "charge", .metric = &_battery_current),
   F(Battery_Info, percent, "charge_percent", F32, PERCENT, "CHARGE%", "charge",
     .metric = &_battery_ratio),
};

// The running totals carry the metrics, while the per-second rates have none and carry a brief
// name instead. A change to one pair does not affect the other.
constexpr Catalogue_Field _network[] = {
   F(Interface_Info, name, "name", TEXT, TEXT, "INTERFACE", "name",
     .metric_label = "interface"),
   F(Interface_Info, unique_id, "object_id", I32, NONE, "", "object id"),
   F(Interface_Info, total_in, "received_bytes", U64, BYTES, "RX", "received",
     .metric = &_received),
   F(Interface_Info, total_out, "sent_bytes", U64, BYTES, "TX", "sent", .metric = &_sent),
   F(Interface_Info, rate_in, "received_bytes_per_second", U64, BYTES_PER_SECOND, "RX/s",
     "receive", .brief = "rx"),
   F(Interface_Info, rate_out, "sent_bytes_per_second", U64, BYTES_PER_SECOND, "TX/s",
     "transmit", .brief = "tx"),
};

// Device, mount point and type together label the metrics of a file system, so the same device
// mounted at two places still gives two distinct series.
constexpr Catalogue_Field _file_systems[] = {
   F(File_System_Info, path, "source", TEXT, TEXT, "DEVICE", "device",
     .metric_label = "device"),
   F(File_System_Info, mount, "mount_point", TEXT, TEXT, "MOUNT", "mount point",
     .metric_label = "mountpoint"),
   F(File_System_Info, type_name, "type", TEXT, TEXT, "TYPE", "type", .metric_label = "fstype"),
   F(File_System_Info, type, "type_code", U32, NONE, "", "type code"),
   F(File_System_Info, unique_id, "object_id", I32, NONE, "", "object id"),
   F(File_System_Info, total, "total_bytes", U64, BYTES, "SIZE", "size", .metric = &_fs_size),
   F(File_System_Info, used, "used_bytes", U64, BYTES, "USED", "used", .metric = &_fs_used),
   F(File_System_Info, rate_1, "read_bytes_per_second", U64, BYTES_PER_SECOND, "READ/s", "read",
     .metric = &_fs_read, .brief = "r"),
   F(File_System_Info, rate_2, "written_bytes_per_second", U64, BYTES_PER_SECOND, "WRITE/s",
     "write", .metric = &_fs_written, .brief = "w"),
};

// F narrows offsets and sizes to uint16_t with an explicit cast, so a member placed 65536 bytes or
// more into its record would wrap round without a compile error. Keep that limit in mind when
// enlarging text members of a record as wide as this one.
constexpr Catalogue_Field _process_fields[] = {
   F(Process_Record, pid, "pid", I32, NONE, "PID", "pid", .metric_label = "pid"),
   F(Process_Record, ppid, "parent_pid", I32, NONE, "PPID", "parent pid"),
   F(Process_Record, uid, "uid", U32, NONE, "UID", "user id"),
   F(Process_Record, command, "command", TEXT, TEXT, "COMMAND", "command",
     .metric_label = "command"),
   F(Process_Record, arguments, "arguments", TEXT, TEXT, "ARGUMENTS", "arguments"),
   F(Process_Record, path, "path", TEXT, TEXT, "PATH", "path"),
   F(Process_Record, state, "state", TEXT, TEXT, "S", "state"),
   F(Process_Record, wchan, "wchan", TEXT, TEXT, "WCHAN", "waiting in"),
   F(Process_Record, tid, "thread_id", I32, NONE, "TID", "thread id"),
   F(Process_Record, thread_name, "thread_name", TEXT, TEXT, "THREAD", "thread name"),
   F(Process_Record, nice, "nice", I8, NONE, "NI", "nice"),
   F(Process_Record, priority, "priority", I8, NONE, "PRI", "priority"),
   F(Process_Record, cpu_id, "cpu", I32, NONE, "CPU", "last CPU"),
   F(Process_Record, num_threads, "threads", I32, NONE, "THR", "threads"),
   F(Process_Record, num_files, "open_files", I32, NONE, "FILES", "open files"),
   F(Process_Record, cpu_time, "cpu_time_centiseconds", I64, CENTISECONDS, "TIME", "CPU time",
     .metric = &_process_cpu_time),
   F(Process_Record, cpu_usage, "cpu_usage_percent", F64, PERCENT, "CPU%", "CPU usage",
     .metric = &_process_cpu_usage),
   F(Process_Record, run_time, "run_time_seconds", I64, SECONDS, "RUN", "run time"),
   F(Process_Record, start, "start_unix_seconds", I64, UNIX_TIME, "START", "started"),
   F(Process_Record, mem_size, "memory_size_bytes", I64, BYTES, "SIZE", "memory size"),
   F(Process_Record, mem_virt, "memory_virtual_bytes", I64, BYTES, "VIRT", "virtual memory"),
   F(Process_Record, mem_rss, "memory_resident_bytes", I64, BYTES, "RSS", "resident memory",
     .metric = &_process_resident),
   F(Process_Record, mem_shared, "memory_shared_bytes", I64, BYTES, "SHR", "shared memory"),
   F(Process_Record, rate_1, "storage_read_bytes_per_second", U64, BYTES_PER_SECOND, "DISK R/s",
     "storage read"),
   F(Process_Record, rate_2, "storage_written_bytes_per_second", U64, BYTES_PER_SECOND,
     "DISK W/s", "storage written"),
   F(Process_Record, rate_3, "read_call_bytes_per_second", U64, BYTES_PER_SECOND, "IO R/s",
     "read calls"),
   F(Process_Record, rate_4, "write_call_bytes_per_second", U64, BYTES_PER_SECOND, "IO W/s",
     "write calls"),
   F(Process_Record, is_idle, "is_idle", BOOL, FLAG, "", "idle"),
   F(Process_Record, is_kernel, "is_kernel", BOOL, FLAG, "", "kernel thread"),
   F(Process_Record, is_initial, "is_initial", BOOL, FLAG, "", "initial"),
};

// The figures of one pressure line; the line is absent when its present flag is 0.
constexpr Catalogue_Field _pressure_fields[] = {
   F(Pressure_Line, avg10, "avg10", U32, PERCENT_HUNDREDTHS, "AVG10", "last 10 s",
     .written = U::RATIO),
   F(Pressure_Line, avg60, "avg60", U32, PERCENT_HUNDREDTHS, "AVG60", "last 60 s",
     .written = U::RATIO),
   F(Pressure_Line, avg300, "avg300", U32, PERCENT_HUNDREDTHS, "AVG300", "last 300 s",
     .written = U::RATIO),
   F(Pressure_Line, total_us, "total_us", U64, MICROSECONDS, "TOTAL", "total stall time"),
};

// Turns a line index into a byte offset from the start of Pressure_Info: entry 2 lies two
// Pressure_Line sizes after the start of lines. The fields in _pressure_fields count from the
// start of a line, so this offset has to be added to the record's address before they are read.
#define LINE(group_, name_, entry, metric_)                                                \
   Catalogue_Part{.group = group_, .name = name_,                                          \
                  .offset = uint16_t(offsetof(Pressure_Info, lines) +                      \
                                     entry * sizeof(Pressure_Line)),                       \
                  .metric = &metric_}

// The metrics hang on these parts and not on the fields, because the lines share one field table;
// a metric on total_us there could not tell CPU from memory or I/O. Group and name also build the
// column names in catalogue_part_column.
constexpr Catalogue_Part _pressure_parts[] = {
   LINE("cpu", "some", PRESSURE_CPU_SOME, _pressure_cpu_some),
   LINE("cpu", "full", PRESSURE_CPU_FULL, _pressure_cpu_full),
   LINE("memory", "some", PRESSURE_MEMORY_SOME, _pressure_memory_some),
   LINE("memory", "full", PRESSURE_MEMORY_FULL, _pressure_memory_full),
   LINE("io", "some", PRESSURE_IO_SOME, _pressure_io_some),
   LINE("io", "full", PRESSURE_IO_FULL, _pressure_io_full),
};

#undef LINE

// A cgroup's figure, left out where the group lacks the file of its bit.
#define G(member, key_, unit_, heading_, label_, bit, ...)                                 \
   F(Cgroup_Info, member, key_, U64, unit_, heading_, label_,                              \
     .absent = A::UNSET_BIT __VA_OPT__(,) __VA_ARGS__,                                     \
     .present_offset = uint16_t(offsetof(Cgroup_Info, present)),                           \
     .present_bit = KORVANTIS_CGROUP_##bit)

// Fields that share a bit appear and vanish together: without the CPU bit, the usage, user and
// system times are absent at once. Path and depth use F instead of G, so they are read whatever
// the bits say.
constexpr Catalogue_Field _cgroups[] = {
   F(Cgroup_Info, path, "path", TEXT, TEXT, "CGROUP", "path", .metric_label = "cgroup"),
   F(Cgroup_Info, depth, "depth", U32, NONE, "", "depth"),
   G(cpu_usage_us, "cpu_usec", MICROSECONDS, "CPU", "CPU time", CPU, .metric = &_cgroup_cpu),
   G(cpu_user_us, "cpu_user_usec", MICROSECONDS, "USER", "user CPU time", CPU),
   G(cpu_system_us, "cpu_system_usec", MICROSECONDS, "SYSTEM", "system CPU time", CPU),
   G(memory_bytes, "memory", BYTES, "MEM", "memory", MEMORY, .metric = &_cgroup_memory),
   G(swap_bytes, "swap", BYTES, "SWAP", "swap", SWAP),
   G(io_read_bytes, "io_read_bytes", BYTES, "READ", "read", IO),
   G(io_written_bytes, "io_written_bytes", BYTES, "WRITE", "written", IO),
   G(pids, "pids", NONE, "PIDS", "tasks", PIDS),
   G(cpu_some_us, "cpu_pressure_some_us", MICROSECONDS, "", "CPU waiting", CPU_PRESSURE),
   G(cpu_full_us, "cpu_pressure_full_us", MICROSECONDS, "", "CPU stalled", CPU_PRESSURE),
   G(memory_some_us, "memory_pressure_some_us", MICROSECONDS, "", "memory waiting",
     MEMORY_PRESSURE),
   G(memory_full_us, "memory_pressure_full_us", MICROSECONDS, "", "memory stalled",
     MEMORY_PRESSURE),
   G(io_some_us, "io_pressure_some_us", MICROSECONDS, "", "I/O waiting", IO_PRESSURE),
   G(io_full_us, "io_pressure_full_us", MICROSECONDS, "", "I/O stalled", IO_PRESSURE),
};

#undef G

// The loads are integers in hundredths, and .written names the unit they are to be given in: a
// stored 125 stands for a load of 1.25. The task counts are plain integers and need no such step.
constexpr Catalogue_Field _load[] = {
   F(Load_Info, load_1, "load_1", U32, HUNDREDTHS, "LOAD1", "load 1 min", .written = U::NONE),
   F(Load_Info, load_5, "load_5", U32, HUNDREDTHS, "LOAD5", "load 5 min", .written = U::NONE),
   F(Load_Info, load_15, "load_15", U32, HUNDREDTHS, "LOAD15", "load 15 min",
     .written = U::NONE),
   F(Load_Info, running, "running", U32, NONE, "RUN", "running tasks"),
   F(Load_Info, tasks, "tasks", U32, NONE, "TASKS", "tasks"),
};

// Times stay in milliseconds under keys that say so, while catalogue_number_text shows them in
// seconds: 1500 in busy_ms reads as "1.5 s".
constexpr Catalogue_Field _disks[] = {
   F(Disk_Info, name, "name", TEXT, TEXT, "DISK", "name"),
   F(Disk_Info, major, "major", U32, NONE, "", "major"),
   F(Disk_Info, minor, "minor", U32, NONE, "", "minor"),
   F(Disk_Info, unique_id, "object_id", I32, NONE, "", "object id"),
   F(Disk_Info, partition, "partition", BOOL, FLAG, "", "partition"),
   F(Disk_Info, reads, "reads", U64, NONE, "READS", "reads"),
   F(Disk_Info, writes, "writes", U64, NONE, "WRITES", "writes"),
   F(Disk_Info, read_bytes, "read_bytes", U64, BYTES, "READ", "read"),
   F(Disk_Info, written_bytes, "written_bytes", U64, BYTES, "WRITTEN", "written"),
   F(Disk_Info, busy_ms, "busy_milliseconds", U64, MILLISECONDS, "BUSY", "time busy"),
   F(Disk_Info, in_flight, "in_flight", U64, NONE, "QUEUE", "requests in flight"),
   F(Disk_Info, queue_ms, "queue_milliseconds", U64, MILLISECONDS, "", "weighted time busy"),
};

// No field has an absent rule of its own. Whether the counters were read at all is one flag for
// the whole record, set up in the table entry and tested by catalogue_recorded, so a zero here is
// a real zero once that test has passed.
constexpr Catalogue_Field _net_counters[] = {
   F(Net_Counters, tcp_active_opens, "tcp_active_opens", U64, NONE, "", "TCP active opens"),
   F(Net_Counters, tcp_passive_opens, "tcp_passive_opens", U64, NONE, "", "TCP passive opens"),
   F(Net_Counters, tcp_attempt_fails, "tcp_attempt_fails", U64, NONE, "", "TCP failed attempts"),
   F(Net_Counters, tcp_estab_resets, "tcp_established_resets", U64, NONE, "",
     "TCP established resets"),
   F(Net_Counters, tcp_curr_estab, "tcp_established", U64, NONE, "", "TCP established"),
   F(Net_Counters, tcp_in_segs, "tcp_segments_received", U64, NONE, "",
     "TCP segments received"),
   F(Net_Counters, tcp_out_segs, "tcp_segments_sent", U64, NONE, "", "TCP segments sent"),
   F(Net_Counters, tcp_retrans_segs, "tcp_segments_retransmitted", U64, NONE, "",
     "TCP segments retransmitted"),
   F(Net_Counters, tcp_in_errs, "tcp_errors_received", U64, NONE, "", "TCP errors received"),
   F(Net_Counters, tcp_out_rsts, "tcp_resets_sent", U64, NONE, "", "TCP resets sent"),
   F(Net_Counters, udp_in_datagrams, "udp_datagrams_received", U64, NONE, "",
     "UDP datagrams received"),
   F(Net_Counters, udp_no_ports, "udp_no_ports", U64, NONE, "", "UDP to no port"),
   F(Net_Counters, udp_in_errors, "udp_errors_received", U64, NONE, "", "UDP errors received"),
   F(Net_Counters, udp_out_datagrams, "udp_datagrams_sent", U64, NONE, "",
     "UDP datagrams sent"),
   F(Net_Counters, udp_rcvbuf_errors, "udp_receive_buffer_errors", U64, NONE, "",
     "UDP receive buffer errors"),
   F(Net_Counters, udp_sndbuf_errors, "udp_send_buffer_errors", U64, NONE, "",
     "UDP send buffer errors"),
};
// clang-format on

#undef F

// Indexed directly by Catalogue_Kind, so the entries must stand in the order of the enumerators.
// Surplus entries fail to compile, but two swapped ones do not: records of one kind would then be
// read with the offsets of another. Where has_present is set, catalogue_recorded must be asked
// before the fields are read.
constexpr Catalogue_Table _tables[KIND_COUNT] = {
   {.key = "cores", .event_key = "core", .label = "cores", .heading = "CPU", .fields = _cores},
   {.key = "memory",
    .event_key = "memory",
    .label = "memory",
    .heading = "Mem",
    .fields = _memory_fields},
   {.key = "sensors", .event_key = "sensor", .label = "sensors", .heading = "Sens", .fields = _sensors},
   {.key = "power", .event_key = "power", .label = "power", .heading = "AC", .fields = _power},
   {.key = "batteries",
    .event_key = "battery",
    .label = "batteries",
    .heading = "Bat",
    .fields = _batteries,
    .info_metric = &_battery_info},
   {.key = "network",
    .event_key = "network_interface",
    .label = "network interfaces",
    .heading = "Net",
    .fields = _network},
   {.key = "file_systems",
    .event_key = "file_system",
    .label = "file systems",
    .heading = "Disk",
    .fields = _file_systems},
   {.key = "processes",
    .event_key = "process",
    .label = "processes",
    .heading = "Proc",
    .fields = _process_fields,
    .count_metric = &_processes},
   {.key = "pressure",
    .event_key = "pressure",
    .label = "pressure",
    .fields = _pressure_fields,
    .has_present = true,
    .present_offset = uint16_t(offsetof(Pressure_Line, present)),
    .parts = _pressure_parts},
   {.key = "cgroups", .event_key = "cgroup", .label = "control groups", .fields = _cgroups},
   {.key = "load",
    .event_key = "load",
    .label = "load",
    .fields = _load,
    .has_present = true,
    .present_offset = uint16_t(offsetof(Load_Info, present))},
   {.key = "disks", .event_key = "disk", .label = "disks", .fields = _disks},
   {.key = "net_counters",
    .event_key = "net_counters",
    .label = "network counters",
    .fields = _net_counters,
    .has_present = true,
    .present_offset = uint16_t(offsetof(Net_Counters, present))},
};

// Kept out of _tables because video memory has no kind of its own, so catalogue_kind_find("video")
// gives -1; catalogue_video is the way to reach it.
constexpr Catalogue_Table _video_table = {.key = "video",
                                          .label = "video memory",
                                          .heading = "GPU",
                                          .fields = _video_fields,
                                          .index_label = "card",
                                          .count_key = "video_count"};

// Reads a T that starts offset bytes into the record. T must have the width of the member stored
// there: a wider one would pull in neighbouring bytes, and nothing here can notice.
template <typename T>
T _get(const void *record, uint16_t offset)
{
   T v;
   // Copying the bytes keeps the read defined whatever the alignment or declared type of the
   // memory, which dereferencing a cast pointer would not.
   memcpy(&v, static_cast<const char *>(record) + offset, sizeof(v));
   return v;
}

// Gives the fewest digits that read back as the same double, with a point as decimal separator in
// any locale: 2.5 stays "2.5" and 3 becomes "3".
std::string _shortest(double v)
{
   // The longest form, such as -2.2250738585072014e-308, takes 24 characters, so the buffer
   // suffices. to_chars writes no terminator, hence the string is built from the end pointer.
   char buf[32];
   auto r = std::to_chars(buf, buf + sizeof(buf), v);
   return std::string(buf, r.ptr);
}

// The format must take exactly one double. Unlike _shortest, snprintf follows the locale's decimal
// separator, and output beyond 63 characters is cut off.
std::string _printed(const char *format, double v)
{
   char buf[64];
   snprintf(buf, sizeof(buf), format, v);
   return buf;
}

// Shows seconds since the epoch in the time zone of the process, so the same record can read
// differently on two machines. Fractions of a second are dropped by the cast to time_t.
std::string _local_time(double v)
{
   time_t at = time_t(v);
   struct tm tm;
   // The result of localtime_r is not looked at, so clearing the struct first keeps strftime from
   // reading indeterminate members if the conversion fails.
   memset(&tm, 0, sizeof(tm));
   localtime_r(&at, &tm);
   char buf[32];
   size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
   return std::string(buf, n);
}

uint64_t _whole(double v)
{
   // Written as a negated comparison so that NaN, for which every ordering test is false, also
   // ends up as 0 along with zero and negative figures.
   if (!(v > 0)) return 0;
   // As a double this literal rounds up to 2^64, one more than a uint64_t can hold, so figures
   // from there on are capped instead of cast.
   if (v >= 18446744073709551615.0) return UINT64_MAX;
   return uint64_t(llround(v));
}

}  // namespace

// A kind at or beyond KIND_COUNT yields the cores table rather than a read past the array. The
// caller gets no sign of this, so a doubtful kind has to be checked beforehand.
const Catalogue_Table &catalogue_kind(Catalogue_Kind kind)
{
   return _tables[kind < KIND_COUNT ? kind : KIND_CORES];
}

// Matches the plural table key exactly and with regard to case, not event_key: "cores" is found,
// "core" is not. Test for -1 before turning the result into a Catalogue_Kind.
int catalogue_kind_find(std::string_view name)
{
   for (int k = 0; k < KIND_COUNT; k++)
      if (_tables[k].key == name) return k;
   return -1;
}

const Catalogue_Table &catalogue_video()
{
   return _video_table;
}

// The card's index goes into the name because the field keys repeat for each card and also occur
// in the memory table. Card 0 with total_bytes gives "video_0_total_bytes".
std::string catalogue_video_column(size_t i, const Catalogue_Field &f)
{
   std::string column = "video_" + std::to_string(i) + "_";
   column.append(f.key);
   return column;
}

// Hands out the snapshot's own list, not a copy, so it must not be freed or used after the
// snapshot is gone. Since Eina represents an empty list as null, a null result can mean either no
// records or a kind that is not a list here, such as memory or power.
Eina_List *catalogue_list(Catalogue_Kind kind, const Korvantis_Snapshot &s)
{
   switch (kind) {
      case KIND_CORES:
         return s.cores;
      case KIND_SENSORS:
         return s.sensors;
      case KIND_BATTERIES:
         return s.batteries;
      case KIND_NETWORK:
         return s.network;
      case KIND_FILE_SYSTEMS:
         return s.file_systems;
      case KIND_PROCESSES:
         return s.processes;
      default:
         return nullptr;
   }
}

// Counterpart of catalogue_list for kinds kept in the resources instead of the snapshot. Here too
// null stands for both an empty list and a kind without one.
Eina_List *catalogue_resource_list(Catalogue_Kind kind, const Korvantis_Resources &r)
{
   switch (kind) {
      case KIND_CGROUPS:
         return r.cgroups;
      case KIND_DISKS:
         return r.disks;
      default:
         return nullptr;
   }
}

// For kinds with a single record. The pointer leads into r and lives no longer than it. For
// pressure it is the whole Pressure_Info, so a part's offset must be added before the fields or
// the present flag are read.
const void *catalogue_resource_record(Catalogue_Kind kind, const Korvantis_Resources &r)
{
   switch (kind) {
      case KIND_PRESSURE:
         return &r.pressure;
      case KIND_LOAD:
         return &r.load;
      case KIND_NET_COUNTERS:
         return &r.net_counters;
      default:
         return nullptr;
   }
}

// A table without a present flag counts as recorded without the record being touched. Otherwise
// the flag is read as 32 bits at present_offset; for pressure that offset counts from a single
// line, so pass the line and not the enclosing record.
bool catalogue_recorded(const Catalogue_Table &table, const void *record)
{
   return !table.has_present || _get<uint32_t>(record, table.present_offset) != 0;
}

// Joins the parts with underscores, so group "cpu", name "some" and key avg10 give
// "cpu_some_avg10". Both group and name are needed, as each of them recurs among the parts.
std::string catalogue_part_column(const Catalogue_Part &part, const Catalogue_Field &f)
{
   std::string column(part.group);
   column.append("_").append(part.name).append("_").append(f.key);
   return column;
}

// A linear search in the order of the table, so with a duplicate key the first entry would hide
// the later one. The pointer leads into the constant tables and stays valid for the whole run;
// null means the kind has no such key.
const Catalogue_Field *catalogue_field(Catalogue_Kind kind, std::string_view key)
{
   for (const Catalogue_Field &f : catalogue_kind(kind).fields)
      if (f.key == key) return &f;
   return nullptr;
}

std::string_view catalogue_label(Catalogue_Kind kind, std::string_view key)
{
   const Catalogue_Field *f = catalogue_field(kind, key);
   return f ? f->label : std::string_view();
}

// Works in two steps: the type decides how the bytes are read and into which member of the result
// they go, then the absent rule may change the kind to NONE. Callers must look at kind first,
// since a sentinel such as -999 is still stored beside a NONE.
Catalogue_Value catalogue_value(const Catalogue_Field &f, const void *record)
{
   Catalogue_Value v{};
   switch (f.type) {
      case Catalogue_Type::I8:
         v.kind = Catalogue_Value::INT, v.i = _get<int8_t>(record, f.offset);
         break;
      case Catalogue_Type::I16:
         v.kind = Catalogue_Value::INT, v.i = _get<int16_t>(record, f.offset);
         break;
      case Catalogue_Type::I32:
         v.kind = Catalogue_Value::INT, v.i = _get<int32_t>(record, f.offset);
         break;
      case Catalogue_Type::I64:
         v.kind = Catalogue_Value::INT, v.i = _get<int64_t>(record, f.offset);
         break;
      case Catalogue_Type::U16:
         v.kind = Catalogue_Value::UINT, v.u = _get<uint16_t>(record, f.offset);
         break;
      case Catalogue_Type::U32:
         v.kind = Catalogue_Value::UINT, v.u = _get<uint32_t>(record, f.offset);
         break;
      case Catalogue_Type::U64:
         v.kind = Catalogue_Value::UINT, v.u = _get<uint64_t>(record, f.offset);
         break;
      // Reads a single byte, which lets the power table work with offset 0 on the bare AC byte:
      // there the record pointer is the address of that byte.
      case Catalogue_Type::BOOL:
         v.kind = Catalogue_Value::BOOL, v.u = _get<uint8_t>(record, f.offset) != 0;
         break;
      // For flags stored as a 32-bit integer; a stored 4 comes out as 1, the same as from a BOOL
      // field.
      case Catalogue_Type::NONZERO:
         v.kind = Catalogue_Value::BOOL, v.u = _get<int32_t>(record, f.offset) != 0;
         break;
      case Catalogue_Type::F32:
         v.kind = Catalogue_Value::FLOAT, v.f = _get<float>(record, f.offset);
         // NaN and infinity count as no value, so later steps that format or convert do not meet
         // them.
         if (!isfinite(v.f)) v.kind = Catalogue_Value::NONE;
         break;
      case Catalogue_Type::F64:
         v.kind = Catalogue_Value::DOUBLE, v.d = _get<double>(record, f.offset);
         if (!isfinite(v.d)) v.kind = Catalogue_Value::NONE;
         break;
      // Text has no numeric value and is reported as NONE; it has to be fetched with
      // catalogue_text instead.
      case Catalogue_Type::TEXT:
         v.kind = Catalogue_Value::NONE;
         break;
   }
   // This step can take a value away but not bring one back. The two sentinel rules compare v.i,
   // which the signed integer types fill in, so they suit signed integer fields.
   switch (f.absent) {
      case A::NEVER:
         break;
      case A::MINUS_1:
         if (v.i == -1) v.kind = Catalogue_Value::NONE;
         break;
      case A::MINUS_999:
         if (v.i == -999) v.kind = Catalogue_Value::NONE;
         break;
      case A::FAN:
      case A::NOT_FAN: {
         // The cast assumes a Sensor_Info, so the FAN and NOT_FAN rules may be used in the sensor
         // table alone.
         bool fan = static_cast<const Sensor_Info *>(record)->is_fan != 0;
         // A::FAN means absent for fans, A::NOT_FAN absent for the rest. With is_fan set, the
         // first rule compares true with true and drops the value, while the second compares true
         // with false and keeps it.
         if (fan == (f.absent == A::FAN)) v.kind = Catalogue_Value::NONE;
         break;
      }
      case A::UNSET_BIT:
         // One bit of a shared 32-bit mask tells whether the figure was there to read, so a zero
         // with its bit set remains a genuine zero.
         if (!(_get<uint32_t>(record, f.present_offset) & f.present_bit))
            v.kind = Catalogue_Value::NONE;
         break;
   }
   return v;
}

// NaN carries the absence on to catalogue_number_text, which shows it as "-". Integers above 2^53
// lose their lowest digits in a double: 9007199254740993 becomes 9007199254740992. Where exact
// counts matter, use the integer in the value itself.
double catalogue_number(const Catalogue_Value &v)
{
   switch (v.kind) {
      case Catalogue_Value::INT:
         return double(v.i);
      case Catalogue_Value::UINT:
      case Catalogue_Value::BOOL:
         return double(v.u);
      case Catalogue_Value::FLOAT:
         return double(v.f);
      case Catalogue_Value::DOUBLE:
         return v.d;
      default:
         return NAN;
   }
}

// The size comes from sizeof on the member, so a TEXT field must be a char array inside the
// record; for a pointer member it would be the pointer's own size. A field of another type gives
// an empty view, which looks the same as an empty text.
std::string_view catalogue_text(const Catalogue_Field &f, const void *record)
{
   if (f.type != Catalogue_Type::TEXT) return {};
   return record_text(static_cast<const char *>(record) + f.offset, f.size);
}

// A pair without a rule returns v unchanged and reports nothing, which is right for equal units
// but hides a pair that was forgotten. Some rules run one way: microseconds become seconds, but
// there is no way back. A new unit needs a rule for each target it is written in.
double catalogue_convert(double v, Catalogue_Unit from, Catalogue_Unit to)
{
   if (from == U::PERCENT && to == U::RATIO) return v / 100.0;
   if (from == U::RATIO && to == U::PERCENT) return v * 100.0;
   if (from == U::KILOHERTZ && to == U::HERTZ) return v * 1000.0;
   if (from == U::HERTZ && to == U::KILOHERTZ) return v / 1000.0;
   if (from == U::CENTISECONDS && to == U::SECONDS) return v / 100.0;
   if (from == U::SECONDS && to == U::CENTISECONDS) return v * 100.0;
   if (from == U::MICROSECONDS && to == U::SECONDS) return v / 1e6;
   if (from == U::MILLISECONDS && to == U::SECONDS) return v / 1e3;
   if (from == U::HUNDREDTHS && to == U::NONE) return v / 100.0;
   // The stored unit is a hundredth of a percent, so 10000 makes a whole: 1234 becomes 0.1234 as a
   // ratio, or 12.34 by the percent rule below.
   if (from == U::PERCENT_HUNDREDTHS && to == U::RATIO) return v / 10000.0;
   if (from == U::PERCENT_HUNDREDTHS && to == U::PERCENT) return v / 100.0;
   return v;
}

// Both percent units share "%", so a raw 1234 in hundredths must be converted to 12.34 before the
// symbol fits. Units without a symbol, such as ratios and flags, give an empty view.
std::string_view catalogue_unit_symbol(Catalogue_Unit unit)
{
   switch (unit) {
      case U::BYTES:
         return "bytes";
      case U::BYTES_PER_SECOND:
         return "bytes/s";
      case U::KILOHERTZ:
         return "kHz";
      case U::HERTZ:
         return "Hz";
      case U::CELSIUS:
         return "C";
      case U::RPM:
         return "RPM";
      case U::PERCENT:
      case U::PERCENT_HUNDREDTHS:
         return "%";
      case U::MICROSECONDS:
         return "us";
      case U::MILLISECONDS:
         return "ms";
      case U::CENTISECONDS:
         return "cs";
      case U::SECONDS:
      case U::UNIX_TIME:
         return "s";
      case U::CHARGE:
         return "mWh or mAh";
      default:
         return "";
   }
}

// Uses steps of 1024 and one decimal, computed in integers to avoid floating-point rounding: 1536
// gives 15 tenths and "1.5 KiB". The 128-bit type is needed because ten times a large uint64_t no
// longer fits in 64 bits.
std::string catalogue_bytes_text(uint64_t bytes)
{
   if (bytes < 1024) return std::to_string(bytes) + " B";
   static const char *const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
   // Tenths of the unit, rounded half up; a figure that rounds to 1024 goes to the next unit.
   unsigned __int128 b = bytes;
   unsigned __int128 tenths = 0;
   size_t u = 0;
   for (;; u++) {
      // Unit u is worth 2^(10(u+1)) bytes: 1024 for KiB at index 0, up to 2^60 for EiB at index 5.
      unsigned __int128 divisor = (unsigned __int128)1 << (10 * (u + 1));
      tenths = (b * 10 + divisor / 2) / divisor;
      // 1048575 bytes come to 10240 tenths of a KiB, which would read "1024.0 KiB", so the loop
      // goes on and gives "1.0 MiB". The second condition ends it at EiB, where the largest input
      // shows as "16.0 EiB".
      if (tenths < 10240 || u + 1 == sizeof(units) / sizeof(units[0])) break;
   }
   char buf[32];
   snprintf(buf, sizeof(buf), "%llu.%llu %s", (unsigned long long)(tenths / 10),
            (unsigned long long)(tenths % 10), units[u]);
   return buf;
}

std::string catalogue_rate_text(uint64_t bytes_per_second)
{
   return catalogue_bytes_text(bytes_per_second) + "/s";
}

// Formats like a stopwatch: 754 gives "00:07.54" and 366101 gives "1:01:01.01". Hours are left out
// when zero and do not roll over into days, so they may pass 24.
std::string catalogue_cpu_time_text(int64_t centiseconds)
{
   // Negative input is set to zero before the change to unsigned, where -1 would otherwise turn
   // into an enormous time.
   uint64_t cs = centiseconds > 0 ? uint64_t(centiseconds) : 0;
   uint64_t seconds = cs / 100;
   unsigned long long hours = seconds / 3600, minutes = seconds / 60 % 60, s = seconds % 60,
                      hundredths = cs % 100;
   char buf[48];
   if (hours)
      snprintf(buf, sizeof(buf), "%llu:%02llu:%02llu.%02llu", hours, minutes, s, hundredths);
   else
      snprintf(buf, sizeof(buf), "%02llu:%02llu.%02llu", minutes, s, hundredths);
   return buf;
}

// The unit selects the format, and v must be in that unit. Units in fractions of another are
// converted first and then follow that unit's format, so both show alike. An absent value arrives
// as NaN and is caught before the switch, as no format below allows for it.
std::string catalogue_number_text(double v, Catalogue_Unit unit)
{
   if (isnan(v)) return "-";
   switch (unit) {
      case U::BYTES:
         return catalogue_bytes_text(_whole(v));
      case U::BYTES_PER_SECOND:
         return catalogue_rate_text(_whole(v));
      case U::HERTZ:
         return catalogue_number_text(catalogue_convert(v, U::HERTZ, U::KILOHERTZ), U::KILOHERTZ);
      // At 999499 kHz the result is "999 MHz"; from 999500 on, the MHz form would round to 1000,
      // so it becomes "1.00 GHz".
      case U::KILOHERTZ:
         // From the figure that would show as "1000 MHz" on.
         return v >= 999500 ? _printed("%.2f GHz", v / 1e6) : _printed("%.0f MHz", v / 1e3);
      case U::CELSIUS:
         return _printed("%.1f \u00b0C", v);
      case U::RPM:
         return _printed("%.0f RPM", v);
      case U::PERCENT:
         return _printed("%.1f%%", v);
      case U::RATIO:
         return _printed("%.2f", v);
      // The cap lies just under the largest int64_t, so llround is not handed a figure too large
      // for its result type.
      case U::CENTISECONDS:
         return catalogue_cpu_time_text(v >= 9.2e18 ? INT64_MAX : int64_t(llround(v)));
      case U::SECONDS:
         return _shortest(v) + " s";
      case U::UNIX_TIME:
         return _local_time(v);
      case U::FLAG:
         return v != 0 ? "yes" : "no";
      // 1234 becomes 12.34 percent and shows as "12.3%", with the same single decimal as a plain
      // percentage.
      case U::PERCENT_HUNDREDTHS:
         return catalogue_number_text(catalogue_convert(v, unit, U::PERCENT), U::PERCENT);
      case U::HUNDREDTHS:
         return _printed("%.2f", catalogue_convert(v, unit, U::NONE));
      // Both are shown in seconds without padding: 1500000 microseconds and 1500 milliseconds each
      // give "1.5 s".
      case U::MICROSECONDS:
      case U::MILLISECONDS:
         return _shortest(catalogue_convert(v, unit, U::SECONDS)) + " s";
      // Plain counts end up here, and so do battery charges, which appear as a bare number;
      // catalogue_unit_symbol has the wording for their unit.
      default:
         return _shortest(v);
   }
}

// Text must branch off first, because catalogue_value reports it as NONE and it would show as "-".
// For numbers the absence passes through as NaN, so a core with temperature -999 reads "-". The
// stored unit decides the format here, and the field's written unit plays no part.
std::string catalogue_field_text(const Catalogue_Field &f, const void *record)
{
   if (f.type == Catalogue_Type::TEXT) return std::string(catalogue_text(f, record));
   return catalogue_number_text(catalogue_number(catalogue_value(f, record)), f.unit);
}
