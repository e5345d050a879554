#include "dump_fields.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <charconv>
#include <initializer_list>

#include "dump_text.h"

const char *const DUMP_KIND_NAMES[KIND_COUNT] = {
   "cores",     "memory",   "sensors", "power", "batteries", "network",     "file_systems",
   "processes", "pressure", "cgroups", "load",  "disks",     "net_counters"};
const char *const DUMP_EVENT_KIND_NAMES[KIND_COUNT] = {
   "core",    "memory",   "sensor", "power", "battery", "network_interface", "file_system",
   "process", "pressure", "cgroup", "load",  "disk",    "net_counters"};

int dump_kind_find(const char *name, size_t length)
{
   for (int k = 0; k < KIND_COUNT; k++)
      if (strlen(DUMP_KIND_NAMES[k]) == length && strncmp(DUMP_KIND_NAMES[k], name, length) == 0)
         return k;
   return -1;
}

namespace {

enum class Type : uint8_t { I8, I16, I32, I64, U16, U32, U64, BOOL, NONZERO, F32, F64, TEXT };

// Values that stand for "could not be read" are written as null (JSON) or an empty cell.
enum class Rule : uint8_t {
   ALWAYS,
   NOT_MINUS_1,    // frequency -1
   NOT_MINUS_999,  // core temperature -999
   NOT_FAN,        // a sensor's value is a temperature
   FAN,            // a sensor's value is a fan speed
};

struct Field {
   const char *name;
   std::string_view quoted;  // "name" with its double quotes
   Type type;
   uint16_t offset;
   uint16_t size;
   Rule rule = Rule::ALWAYS;
};

// clang-format off
#define F(rec, key, type, member, ...)                                             \
   Field{key, "\"" key "\"", Type::type, uint16_t(offsetof(rec, member)),          \
         uint16_t(sizeof(rec::member)), ##__VA_ARGS__}
// clang-format on

const Field _cores[] = {
   F(Core_Info, "name", TEXT, name),
   F(Core_Info, "core", U16, id),
   F(Core_Info, "topology_id", U16, top_id),
   F(Core_Info, "object_id", I32, unique_id),
   F(Core_Info, "busy_percent", I8, percent),
   F(Core_Info, "frequency_khz", I32, freq, Rule::NOT_MINUS_1),
   F(Core_Info, "temperature_celsius", I32, temp, Rule::NOT_MINUS_999),
};

const Field _sensors[] = {
   F(Sensor_Info, "name", TEXT, name),
   F(Sensor_Info, "child_name", TEXT, child_name),
   F(Sensor_Info, "object_id", I32, unique_id),
   F(Sensor_Info, "is_fan", NONZERO, is_fan),
   F(Sensor_Info, "temperature_celsius", F64, value, Rule::NOT_FAN),
   F(Sensor_Info, "fan_rpm", F64, value, Rule::FAN),
};

const Field _batteries[] = {
   F(Battery_Info, "name", TEXT, name),
   F(Battery_Info, "vendor", TEXT, vendor),
   F(Battery_Info, "model", TEXT, model),
   F(Battery_Info, "number", I8, unit),
   F(Battery_Info, "object_id", I32, unique_id),
   F(Battery_Info, "present", BOOL, present),
   F(Battery_Info, "charge_full_mwh_or_mah", U32, charge_full),
   F(Battery_Info, "charge_current_mwh_or_mah", U32, charge_current),
   F(Battery_Info, "charge_percent", F32, percent),
};

const Field _network[] = {
   F(Interface_Info, "name", TEXT, name),
   F(Interface_Info, "object_id", I32, unique_id),
   F(Interface_Info, "received_bytes", U64, total_in),
   F(Interface_Info, "sent_bytes", U64, total_out),
   F(Interface_Info, "received_bytes_per_second", U64, rate_in),
   F(Interface_Info, "sent_bytes_per_second", U64, rate_out),
};

const Field _file_systems[] = {
   F(File_System_Info, "source", TEXT, path),
   F(File_System_Info, "mount_point", TEXT, mount),
   F(File_System_Info, "type", TEXT, type_name),
   F(File_System_Info, "type_code", U32, type),
   F(File_System_Info, "object_id", I32, unique_id),
   F(File_System_Info, "total_bytes", U64, total),
   F(File_System_Info, "used_bytes", U64, used),
   F(File_System_Info, "read_bytes_per_second", U64, rate_1),
   F(File_System_Info, "written_bytes_per_second", U64, rate_2),
};

const Field _processes[] = {
   F(Process_Record, "pid", I32, pid),
   F(Process_Record, "parent_pid", I32, ppid),
   F(Process_Record, "uid", U32, uid),
   F(Process_Record, "command", TEXT, command),
   F(Process_Record, "arguments", TEXT, arguments),
   F(Process_Record, "path", TEXT, path),
   F(Process_Record, "state", TEXT, state),
   F(Process_Record, "wchan", TEXT, wchan),
   F(Process_Record, "thread_id", I32, tid),
   F(Process_Record, "thread_name", TEXT, thread_name),
   F(Process_Record, "nice", I8, nice),
   F(Process_Record, "priority", I8, priority),
   F(Process_Record, "cpu", I32, cpu_id),
   F(Process_Record, "threads", I32, num_threads),
   F(Process_Record, "open_files", I32, num_files),
   F(Process_Record, "cpu_time_centiseconds", I64, cpu_time),
   F(Process_Record, "cpu_usage_percent", F64, cpu_usage),
   F(Process_Record, "run_time_seconds", I64, run_time),
   F(Process_Record, "start_unix_seconds", I64, start),
   F(Process_Record, "memory_size_bytes", I64, mem_size),
   F(Process_Record, "memory_virtual_bytes", I64, mem_virt),
   F(Process_Record, "memory_resident_bytes", I64, mem_rss),
   F(Process_Record, "memory_shared_bytes", I64, mem_shared),
   F(Process_Record, "storage_read_bytes_per_second", U64, rate_1),
   F(Process_Record, "storage_written_bytes_per_second", U64, rate_2),
   F(Process_Record, "read_call_bytes_per_second", U64, rate_3),
   F(Process_Record, "write_call_bytes_per_second", U64, rate_4),
   F(Process_Record, "is_idle", BOOL, is_idle),
   F(Process_Record, "is_kernel", BOOL, is_kernel),
   F(Process_Record, "is_initial", BOOL, is_initial),
};

const Field _memory[] = {
   F(Memory_Info, "total_bytes", U64, total),
   F(Memory_Info, "used_bytes", U64, used),
   F(Memory_Info, "cached_bytes", U64, cached),
   F(Memory_Info, "buffered_bytes", U64, buffered),
   F(Memory_Info, "shared_bytes", U64, shared),
   F(Memory_Info, "swap_total_bytes", U64, swap_total),
   F(Memory_Info, "swap_used_bytes", U64, swap_used),
   F(Memory_Info, "zfs_arc_bytes", U64, zfs_arc_used),
};

const Field _disks[] = {
   F(Disk_Info, "name", TEXT, name),
   F(Disk_Info, "major", U32, major),
   F(Disk_Info, "minor", U32, minor),
   F(Disk_Info, "object_id", I32, unique_id),
   F(Disk_Info, "partition", BOOL, partition),
   F(Disk_Info, "reads", U64, reads),
   F(Disk_Info, "writes", U64, writes),
   F(Disk_Info, "read_bytes", U64, read_bytes),
   F(Disk_Info, "written_bytes", U64, written_bytes),
   F(Disk_Info, "busy_milliseconds", U64, busy_ms),
   F(Disk_Info, "in_flight", U64, in_flight),
   F(Disk_Info, "queue_milliseconds", U64, queue_ms),
};

const Field _load[] = {
   F(Load_Info, "running", U32, running),
   F(Load_Info, "tasks", U32, tasks),
};

const Field _net_counters[] = {
   F(Net_Counters, "tcp_active_opens", U64, tcp_active_opens),
   F(Net_Counters, "tcp_passive_opens", U64, tcp_passive_opens),
   F(Net_Counters, "tcp_attempt_fails", U64, tcp_attempt_fails),
   F(Net_Counters, "tcp_established_resets", U64, tcp_estab_resets),
   F(Net_Counters, "tcp_established", U64, tcp_curr_estab),
   F(Net_Counters, "tcp_segments_received", U64, tcp_in_segs),
   F(Net_Counters, "tcp_segments_sent", U64, tcp_out_segs),
   F(Net_Counters, "tcp_segments_retransmitted", U64, tcp_retrans_segs),
   F(Net_Counters, "tcp_errors_received", U64, tcp_in_errs),
   F(Net_Counters, "tcp_resets_sent", U64, tcp_out_rsts),
   F(Net_Counters, "udp_datagrams_received", U64, udp_in_datagrams),
   F(Net_Counters, "udp_no_ports", U64, udp_no_ports),
   F(Net_Counters, "udp_errors_received", U64, udp_in_errors),
   F(Net_Counters, "udp_datagrams_sent", U64, udp_out_datagrams),
   F(Net_Counters, "udp_receive_buffer_errors", U64, udp_rcvbuf_errors),
   F(Net_Counters, "udp_send_buffer_errors", U64, udp_sndbuf_errors),
};

// A cgroup's figures, each with the present bit of the file it comes from.
struct Cgroup_Field {
   Field field;
   uint32_t bit;
};

const Cgroup_Field _cgroups[] = {
   {F(Cgroup_Info, "cpu_usec", U64, cpu_usage_us), KORVANTIS_CGROUP_CPU},
   {F(Cgroup_Info, "cpu_user_usec", U64, cpu_user_us), KORVANTIS_CGROUP_CPU},
   {F(Cgroup_Info, "cpu_system_usec", U64, cpu_system_us), KORVANTIS_CGROUP_CPU},
   {F(Cgroup_Info, "memory", U64, memory_bytes), KORVANTIS_CGROUP_MEMORY},
   {F(Cgroup_Info, "swap", U64, swap_bytes), KORVANTIS_CGROUP_SWAP},
   {F(Cgroup_Info, "io_read_bytes", U64, io_read_bytes), KORVANTIS_CGROUP_IO},
   {F(Cgroup_Info, "io_written_bytes", U64, io_written_bytes), KORVANTIS_CGROUP_IO},
   {F(Cgroup_Info, "pids", U64, pids), KORVANTIS_CGROUP_PIDS},
   {F(Cgroup_Info, "cpu_pressure_some_us", U64, cpu_some_us), KORVANTIS_CGROUP_CPU_PRESSURE},
   {F(Cgroup_Info, "cpu_pressure_full_us", U64, cpu_full_us), KORVANTIS_CGROUP_CPU_PRESSURE},
   {F(Cgroup_Info, "memory_pressure_some_us", U64, memory_some_us),
    KORVANTIS_CGROUP_MEMORY_PRESSURE},
   {F(Cgroup_Info, "memory_pressure_full_us", U64, memory_full_us),
    KORVANTIS_CGROUP_MEMORY_PRESSURE},
   {F(Cgroup_Info, "io_pressure_some_us", U64, io_some_us), KORVANTIS_CGROUP_IO_PRESSURE},
   {F(Cgroup_Info, "io_pressure_full_us", U64, io_full_us), KORVANTIS_CGROUP_IO_PRESSURE},
};

#undef F

struct Table {
   const Field *fields;
   size_t count;
};

template <size_t N>
constexpr Table _table(const Field (&f)[N])
{
   return Table{f, N};
}

Table _table_of(Dump_Kind kind)
{
   switch (kind) {
      case KIND_CORES:
         return _table(_cores);
      case KIND_SENSORS:
         return _table(_sensors);
      case KIND_BATTERIES:
         return _table(_batteries);
      case KIND_NETWORK:
         return _table(_network);
      case KIND_FILE_SYSTEMS:
         return _table(_file_systems);
      case KIND_PROCESSES:
         return _table(_processes);
      case KIND_MEMORY:
         return _table(_memory);
      case KIND_DISKS:
         return _table(_disks);
      case KIND_LOAD:
         return _table(_load);
      case KIND_NET_COUNTERS:
         return _table(_net_counters);
      default:
         return Table{nullptr, 0};
   }
}

Eina_List *_list_of(Dump_Kind kind, const Korvantis_Snapshot &s)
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

template <typename T>
T _get(const void *record, uint16_t offset)
{
   T v;
   memcpy(&v, static_cast<const char *>(record) + offset, sizeof(v));
   return v;
}

// A field's value as one of three numbers, or none when its rule says it was not read.
struct Value {
   enum { NONE, INT, UINT, DOUBLE, BOOL, FLOAT } kind;
   int64_t i;
   uint64_t u;
   double d;
   float f;
};

Value _value(const Field &f, const void *record)
{
   Value v{};
   switch (f.type) {
      case Type::I8:
         v.kind = Value::INT, v.i = _get<int8_t>(record, f.offset);
         break;
      case Type::I16:
         v.kind = Value::INT, v.i = _get<int16_t>(record, f.offset);
         break;
      case Type::I32:
         v.kind = Value::INT, v.i = _get<int32_t>(record, f.offset);
         break;
      case Type::I64:
         v.kind = Value::INT, v.i = _get<int64_t>(record, f.offset);
         break;
      case Type::U16:
         v.kind = Value::UINT, v.u = _get<uint16_t>(record, f.offset);
         break;
      case Type::U32:
         v.kind = Value::UINT, v.u = _get<uint32_t>(record, f.offset);
         break;
      case Type::U64:
         v.kind = Value::UINT, v.u = _get<uint64_t>(record, f.offset);
         break;
      case Type::BOOL:
         v.kind = Value::BOOL, v.u = _get<uint8_t>(record, f.offset) != 0;
         break;
      case Type::NONZERO:
         v.kind = Value::BOOL, v.u = _get<int32_t>(record, f.offset) != 0;
         break;
      case Type::F32:
         v.kind = Value::FLOAT, v.f = _get<float>(record, f.offset);
         if (!isfinite(v.f)) v.kind = Value::NONE;
         break;
      case Type::F64:
         v.kind = Value::DOUBLE, v.d = _get<double>(record, f.offset);
         if (!isfinite(v.d)) v.kind = Value::NONE;
         break;
      case Type::TEXT:
         v.kind = Value::NONE;
         break;
   }
   switch (f.rule) {
      case Rule::ALWAYS:
         break;
      case Rule::NOT_MINUS_1:
         if (v.i == -1) v.kind = Value::NONE;
         break;
      case Rule::NOT_MINUS_999:
         if (v.i == -999) v.kind = Value::NONE;
         break;
      case Rule::NOT_FAN:
      case Rule::FAN: {
         bool fan = static_cast<const Sensor_Info *>(record)->is_fan != 0;
         if (fan != (f.rule == Rule::FAN)) v.kind = Value::NONE;
         break;
      }
   }
   return v;
}

// Shortest text that reads back as the same number.
template <typename T>
std::string_view _number(T value, char (&buf)[32])
{
   auto r = std::to_chars(buf, buf + sizeof(buf), value);
   return std::string_view(buf, size_t(r.ptr - buf));
}

void _csv_value(const Value &v, Output *out)
{
   char buf[32];
   switch (v.kind) {
      case Value::NONE:
         break;
      case Value::INT:
         out->append(_number(v.i, buf));
         break;
      case Value::UINT:
         out->append(_number(v.u, buf));
         break;
      case Value::BOOL:
         out->append(v.u ? "true" : "false");
         break;
      case Value::DOUBLE:
         out->append(_number(v.d, buf));
         break;
      case Value::FLOAT:
         out->append(_number(v.f, buf));
         break;
   }
}

}  // namespace

void Record_Writer::json_text(const char *field, size_t size)
{
   std::string_view text = utf8_clean(record_text(field, size), &scratch);
   json.String(text.data(), rapidjson::SizeType(text.size()));
}

namespace {

void _json_value(Json_Writer &json, const Value &v)
{
   char buf[32];
   switch (v.kind) {
      case Value::NONE:
         json.Null();
         break;
      case Value::INT:
         json.Int64(v.i);
         break;
      case Value::UINT:
         json.Uint64(v.u);
         break;
      case Value::BOOL:
         json.Bool(v.u != 0);
         break;
      case Value::DOUBLE: {
         std::string_view s = _number(v.d, buf);
         json.RawValue(s.data(), s.size(), rapidjson::kNumberType);
         break;
      }
      case Value::FLOAT: {
         std::string_view s = _number(v.f, buf);
         json.RawValue(s.data(), s.size(), rapidjson::kNumberType);
         break;
      }
   }
}

void _json_table(Record_Writer &w, Table table, const void *record)
{
   for (size_t k = 0; k < table.count; k++) {
      const Field &f = table.fields[k];
      w.json.plain_key(f.quoted);
      if (f.type == Type::TEXT) {
         w.json_text(static_cast<const char *>(record) + f.offset, f.size);
      } else {
         _json_value(w.json, _value(f, record));
      }
   }
}

void _csv_table(Record_Writer &w, Table table, const void *record)
{
   for (size_t k = 0; k < table.count; k++) {
      const Field &f = table.fields[k];
      w.out.push_back(',');
      if (f.type == Type::TEXT) {
         std::string_view text = record_text(static_cast<const char *>(record) + f.offset, f.size);
         csv_text_append(utf8_clean(text, &w.scratch), &w.out);
      } else {
         _csv_value(_value(f, record), &w.out);
      }
   }
}

void _csv_row_start(Record_Writer &w, uint32_t time, bool ticks, int tick)
{
   char buf[32];
   w.csv_time(time);
   if (!ticks) return;
   w.out.push_back(',');
   if (tick >= 0) w.out.append(_number(tick, buf));
}

}  // namespace

std::string dump_time_text(uint32_t t, Time_Form form)
{
   time_t at = time_t(t);
   struct tm tm;
   memset(&tm, 0, sizeof(tm));
   if (form == Time_Form::LOCAL)
      localtime_r(&at, &tm);
   else
      gmtime_r(&at, &tm);
   char text[64];
   size_t n = strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S", &tm);
   if (form != Time_Form::LOCAL) return std::string(text, n) + "Z";
   // strftime's %z has no colon ("+0100"); ISO 8601's extended form has one.
   long offset = tm.tm_gmtoff;
   char sign = offset < 0 ? '-' : '+';
   if (offset < 0) offset = -offset;
   snprintf(text + n, sizeof(text) - n, "%c%02ld:%02ld", sign, offset / 3600, offset / 60 % 60);
   return text;
}

std::string_view Record_Writer::_time_text(uint32_t t)
{
   if (!time_cache_valid_ || time_cached_ != t) {
      time_cache_ = dump_time_text(t, time_form);
      time_cached_ = t;
      time_cache_valid_ = true;
   }
   return time_cache_;
}

void Record_Writer::json_time(uint32_t t)
{
   if (time_form == Time_Form::EPOCH) {
      json.Uint(t);
      return;
   }
   std::string_view text = _time_text(t);
   json.String(text.data(), rapidjson::SizeType(text.size()));
}

void Record_Writer::csv_time(uint32_t t)
{
   if (time_form == Time_Form::EPOCH) {
      char buf[32];
      out.append(_number(t, buf));
      return;
   }
   out.append(_time_text(t));
}

void Record_Writer::json_fields(Dump_Kind kind, const void *record)
{
   _json_table(*this, _table_of(kind), record);
}

void Record_Writer::json_memory(const Memory_Info &memory)
{
   _json_table(*this, _table(_memory), &memory);
   json.Key("video");
   json.StartArray();
   uint64_t count =
      memory.video_count < KORVANTIS_VIDEO_MAX ? memory.video_count : KORVANTIS_VIDEO_MAX;
   for (uint64_t i = 0; i < count; i++) {
      json.StartObject();
      json.Key("total_bytes");
      json.Uint64(memory.video[i].total);
      json.Key("used_bytes");
      json.Uint64(memory.video[i].used);
      json.EndObject();
   }
   json.EndArray();
}

void Record_Writer::json_power(uint8_t power)
{
   json.Key("ac_present");
   json.Bool(power != 0);
}

void Record_Writer::json_member(Dump_Kind kind, const Korvantis_Snapshot &snapshot)
{
   json.Key(DUMP_KIND_NAMES[kind]);
   if (kind == KIND_MEMORY || kind == KIND_POWER) {
      json.StartObject();
      if (kind == KIND_MEMORY)
         json_memory(snapshot.memory);
      else
         json_power(snapshot.power);
      json.EndObject();
      return;
   }
   json.StartArray();
   const Eina_List *l;
   void *record;
   EINA_LIST_FOREACH(_list_of(kind, snapshot), l, record)
   {
      json.StartObject();
      json_fields(kind, record);
      json.EndObject();
   }
   json.EndArray();
}

namespace {

// The three resources of a pressure record, its lines "some" and "full" each.
constexpr const char *_pressure_resources[] = {"cpu", "memory", "io"};
constexpr const char *_pressure_lines[] = {"some", "full"};
constexpr const char *_pressure_averages[] = {"avg10", "avg60", "avg300"};

bool _pressure_recorded(const Pressure_Info &p)
{
   for (const Pressure_Line &l : p.lines)
      if (l.present) return true;
   return false;
}

// Hundredths of a percent as a ratio of 0 to 1.
double _ratio(uint32_t hundredths)
{
   return double(hundredths) / 10000.0;
}

}  // namespace

void Record_Writer::csv_header(Dump_Kind kind, bool ticks)
{
   out.append(ticks ? "time,tick" : "time");
   if (kind == KIND_POWER) {
      out.append(",ac_present");
   } else if (kind == KIND_PRESSURE) {
      for (const char *res : _pressure_resources)
         for (const char *line : _pressure_lines) {
            for (const char *avg : _pressure_averages)
               out.append(std::string(",") + res + "_" + line + "_" + avg);
            out.append(std::string(",") + res + "_" + line + "_total_us");
         }
   } else {
      if (kind == KIND_LOAD) out.append(",load_1,load_5,load_15");
      Table t = _table_of(kind);
      for (size_t k = 0; k < t.count; k++) {
         out.push_back(',');
         out.append(t.fields[k].name);
      }
   }
   if (kind == KIND_MEMORY) {
      out.append(",video_count");
      for (int i = 0; i < KORVANTIS_VIDEO_MAX; i++)
         for (const char *what : {"total", "used"})
            out.append(",video_" + std::to_string(i) + "_" + what + "_bytes");
   }
   out.line_end("\r\n");
}

void Record_Writer::csv_list_rows(Dump_Kind kind, const Eina_List *list, uint32_t time, bool ticks,
                                  int tick)
{
   Table t = _table_of(kind);
   const Eina_List *l;
   void *record;
   EINA_LIST_FOREACH(list, l, record)
   {
      _csv_row_start(*this, time, ticks, tick);
      _csv_table(*this, t, record);
      out.line_end("\r\n");
   }
}

void Record_Writer::csv_rows(Dump_Kind kind, const Korvantis_Snapshot &snapshot, uint32_t time,
                             bool ticks, int tick)
{
   if (kind == KIND_POWER) {
      _csv_row_start(*this, time, ticks, tick);
      out.append(snapshot.power ? ",true" : ",false");
      out.line_end("\r\n");
      return;
   }
   if (kind != KIND_MEMORY) {
      csv_list_rows(kind, _list_of(kind, snapshot), time, ticks, tick);
      return;
   }
   const Memory_Info &m = snapshot.memory;
   _csv_row_start(*this, time, ticks, tick);
   _csv_table(*this, _table(_memory), &m);
   char buf[32];
   out.push_back(',');
   out.append(_number(m.video_count, buf));
   for (uint64_t i = 0; i < KORVANTIS_VIDEO_MAX; i++) {
      bool valid = i < m.video_count;
      out.push_back(',');
      if (valid) out.append(_number(m.video[i].total, buf));
      out.push_back(',');
      if (valid) out.append(_number(m.video[i].used, buf));
   }
   out.line_end("\r\n");
}

namespace {

// The member "kind": [...] of a list that is not empty, each record's members by `fields`.
template <typename F>
void _json_objects(Record_Writer &w, Dump_Kind kind, const Eina_List *list, F fields)
{
   if (!list) return;
   w.json.Key(DUMP_KIND_NAMES[kind]);
   w.json.StartArray();
   const Eina_List *l;
   void *data;
   EINA_LIST_FOREACH(list, l, data)
   {
      w.json.StartObject();
      fields(data);
      w.json.EndObject();
   }
   w.json.EndArray();
}

}  // namespace

void Record_Writer::json_resource_member(Dump_Kind kind, const Korvantis_Resources &r)
{
   char buf[32];
   switch (kind) {
      case KIND_PRESSURE: {
         if (!_pressure_recorded(r.pressure)) return;
         json.Key(DUMP_KIND_NAMES[kind]);
         json.StartObject();
         for (int res = 0; res < 3; res++) {
            const Pressure_Line *some = &r.pressure.lines[2 * res];
            if (!some[0].present && !some[1].present) continue;
            json.Key(_pressure_resources[res]);
            json.StartObject();
            for (int line = 0; line < 2; line++) {
               const Pressure_Line &l = some[line];
               if (!l.present) continue;
               json.Key(_pressure_lines[line]);
               json.StartObject();
               uint32_t averages[] = {l.avg10, l.avg60, l.avg300};
               for (int a = 0; a < 3; a++) {
                  json.Key(_pressure_averages[a]);
                  std::string_view v = _number(_ratio(averages[a]), buf);
                  json.RawValue(v.data(), v.size(), rapidjson::kNumberType);
               }
               json.Key("total_us");
               json.Uint64(l.total_us);
               json.EndObject();
            }
            json.EndObject();
         }
         json.EndObject();
         return;
      }
      case KIND_CGROUPS:
         _json_objects(*this, kind, r.cgroups, [this](const void *data) {
            auto *g = static_cast<const Cgroup_Info *>(data);
            json.Key("path");
            json_text(g->path, sizeof(g->path));
            json.Key("depth");
            json.Uint(g->depth);
            for (const Cgroup_Field &c : _cgroups) {
               if (!(g->present & c.bit)) continue;
               json.plain_key(c.field.quoted);
               _json_value(json, _value(c.field, g));
            }
         });
         return;
      case KIND_LOAD: {
         if (!r.load.present) return;
         json.Key(DUMP_KIND_NAMES[kind]);
         json.StartObject();
         const char *names[] = {"load_1", "load_5", "load_15"};
         uint32_t values[] = {r.load.load_1, r.load.load_5, r.load.load_15};
         for (int i = 0; i < 3; i++) {
            json.Key(names[i]);
            std::string_view v = _number(double(values[i]) / 100.0, buf);
            json.RawValue(v.data(), v.size(), rapidjson::kNumberType);
         }
         _json_table(*this, _table(_load), &r.load);
         json.EndObject();
         return;
      }
      case KIND_DISKS:
         _json_objects(*this, kind, r.disks,
                       [this](const void *data) { _json_table(*this, _table(_disks), data); });
         return;
      case KIND_NET_COUNTERS:
         if (!r.net_counters.present) return;
         json.Key(DUMP_KIND_NAMES[kind]);
         json.StartObject();
         _json_table(*this, _table(_net_counters), &r.net_counters);
         json.EndObject();
         return;
      default:
         return;
   }
}

void Record_Writer::csv_resource_rows(Dump_Kind kind, const Korvantis_Resources &r, uint32_t time)
{
   char buf[32];
   switch (kind) {
      case KIND_PRESSURE:
         if (!_pressure_recorded(r.pressure)) return;
         _csv_row_start(*this, time, false, -1);
         for (const Pressure_Line &l : r.pressure.lines) {
            uint32_t averages[] = {l.avg10, l.avg60, l.avg300};
            for (uint32_t a : averages) {
               out.push_back(',');
               if (l.present) out.append(_number(_ratio(a), buf));
            }
            out.push_back(',');
            if (l.present) out.append(_number(l.total_us, buf));
         }
         out.line_end("\r\n");
         return;
      case KIND_LOAD:
         if (!r.load.present) return;
         _csv_row_start(*this, time, false, -1);
         for (uint32_t v : {r.load.load_1, r.load.load_5, r.load.load_15}) {
            out.push_back(',');
            out.append(_number(double(v) / 100.0, buf));
         }
         _csv_table(*this, _table(_load), &r.load);
         out.line_end("\r\n");
         return;
      case KIND_NET_COUNTERS:
         if (!r.net_counters.present) return;
         _csv_row_start(*this, time, false, -1);
         _csv_table(*this, _table(_net_counters), &r.net_counters);
         out.line_end("\r\n");
         return;
      case KIND_DISKS:
         csv_list_rows(kind, r.disks, time, false, -1);
         return;
      default:
         return;
   }
}
