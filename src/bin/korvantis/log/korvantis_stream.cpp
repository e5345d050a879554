// The stream format's tables and the walk of one record.
#include "log/korvantis_stream.h"

#include <string.h>

#include <type_traits>

// The array length comes from the header's constant: a longer list does not compile, while a
// shorter one would be filled up with zeros and no error given.
const uint8_t korvantis_broadcast_marker[KORVANTIS_BROADCAST_MARKER_SIZE] = {
   0xFE, 0xCA, 0x0D, 0xF0, 0xFE, 0xCA, 0x0D, 0xF0, 0xFE, 0xCA, 0x0D, 0xF0, 0xFE, 0xCA, 0x0D, 0xF0,
};

namespace {

// Offset, width and sign are taken from the record's own member, so a member that moves or changes
// its width stays described correctly after a rebuild. The array extents are stripped before the
// sign test because a text member is an array, and an array type never counts as signed. The two
// zeros are the stride and the count: the field is a single value, not one repeated across an
// array of entries.
#define KV_FIELD_AS(code, kind, record, field, encoding, difference, order)                 \
   Stream_Field                                                                             \
   {                                                                                        \
      code, kind, uint32_t(offsetof(record, field)), uint32_t(sizeof(record::field)), 0, 0, \
         encoding, std::is_signed_v<std::remove_all_extents_t<decltype(record::field)>>,    \
         difference, order                                                                  \
   }
// The common case: a widened difference, written in the first pass (order 0). Fields that need
// another difference or a later pass use KV_FIELD_AS directly.
#define KV_FIELD(code, kind, record, field, encoding) \
   KV_FIELD_AS(code, kind, record, field, encoding, Field_Difference::WIDENED, 0)
// Counts and ids of 32 bits or less: a difference in their own width.
#define KV_FIELD_WRAPPED(code, kind, record, field) \
   KV_FIELD_AS(code, kind, record, field, FIELD_INT, Field_Difference::WRAPPED, 0)

// Here and in the tables below the entries stand in code order, since stream_field finds an entry
// by its position (code minus kind minus 1) and not by a search. A new field goes where its code
// puts it.
constexpr Stream_Field _core_fields[] = {
   KV_FIELD_WRAPPED(CORE_PERCENT, CORES, Core_Info, percent),
   KV_FIELD_WRAPPED(CORE_TEMPERATURE, CORES, Core_Info, temp),
   KV_FIELD_WRAPPED(CORE_FREQUENCY, CORES, Core_Info, freq),
};

// The two video fields are spelled out because the macro describes single members only. Their
// offset is that of the member in the first video entry, the stride leads to the same member of
// the next entry, and the count bounds how many entries there are.
constexpr Stream_Field _memory_fields[] = {
   KV_FIELD(MEMORY_TOTAL, MEMORY, Memory_Info, total, FIELD_PAGES),
   KV_FIELD(MEMORY_USED, MEMORY, Memory_Info, used, FIELD_PAGES),
   KV_FIELD(MEMORY_CACHED, MEMORY, Memory_Info, cached, FIELD_PAGES),
   KV_FIELD(MEMORY_BUFFERED, MEMORY, Memory_Info, buffered, FIELD_PAGES),
   KV_FIELD(MEMORY_SHARED, MEMORY, Memory_Info, shared, FIELD_PAGES),
   KV_FIELD(MEMORY_SWAP_TOTAL, MEMORY, Memory_Info, swap_total, FIELD_PAGES),
   KV_FIELD(MEMORY_SWAP_USED, MEMORY, Memory_Info, swap_used, FIELD_PAGES),
   {MEMORY_VIDEO_TOTAL, MEMORY,
    uint32_t(offsetof(Memory_Info, video) + offsetof(Memory_Video, total)), 8,
    uint32_t(sizeof(Memory_Video)), KORVANTIS_VIDEO_MAX, FIELD_PAGES, false,
    Field_Difference::WIDENED, 0},
   {MEMORY_VIDEO_USED, MEMORY,
    uint32_t(offsetof(Memory_Info, video) + offsetof(Memory_Video, used)), 8,
    uint32_t(sizeof(Memory_Video)), KORVANTIS_VIDEO_MAX, FIELD_PAGES, false,
    Field_Difference::WIDENED, 0},
};

constexpr Stream_Field _sensor_fields[] = {
   KV_FIELD(SENSOR_VALUE, SENSORS, Sensor_Info, value, FIELD_FLOAT),
};

// The AC state is the whole record: one byte at offset 0.
constexpr Stream_Field _power_fields[] = {
   {POWER_AC, POWER, 0, 1, 0, 0, FIELD_BYTE, false, Field_Difference::WIDENED, 0},
};

// The percentage is written first; a charge that falls by d travels as 2^32 - d.
constexpr Stream_Field _battery_fields[] = {
   KV_FIELD_AS(BATTERY_CHARGE_FULL, BATTERIES, Battery_Info, charge_full, FIELD_INT,
               Field_Difference::MODULO, 1),
   KV_FIELD_AS(BATTERY_CHARGE_CURRENT, BATTERIES, Battery_Info, charge_current, FIELD_INT,
               Field_Difference::MODULO, 1),
   KV_FIELD(BATTERY_PERCENT, BATTERIES, Battery_Info, percent, FIELD_FLOAT),
};

constexpr Stream_Field _network_fields[] = {
   KV_FIELD(NETWORK_TOTAL_IN, NETWORK, Interface_Info, total_in, FIELD_INT),
   KV_FIELD(NETWORK_TOTAL_OUT, NETWORK, Interface_Info, total_out, FIELD_INT),
   KV_FIELD(NETWORK_RATE_IN, NETWORK, Interface_Info, rate_in, FIELD_INT),
   KV_FIELD(NETWORK_RATE_OUT, NETWORK, Interface_Info, rate_out, FIELD_INT),
};

constexpr Stream_Field _file_system_fields[] = {
   KV_FIELD(FILE_SYSTEM_TOTAL, FILE_SYSTEMS, File_System_Info, total, FIELD_INT),
   KV_FIELD(FILE_SYSTEM_USED, FILE_SYSTEMS, File_System_Info, used, FIELD_INT),
   KV_FIELD(FILE_SYSTEM_RATE_1, FILE_SYSTEMS, File_System_Info, rate_1, FIELD_INT),
   KV_FIELD(FILE_SYSTEM_RATE_2, FILE_SYSTEMS, File_System_Info, rate_2, FIELD_INT),
};

// Codes 34 to 65, in code order; the texts and the usage are written after the numbers.
constexpr Stream_Field _process_fields[] = {
   KV_FIELD(PROCESS_PPID, PROCESSES, Process_Record, ppid, FIELD_INT),
   KV_FIELD(PROCESS_UID, PROCESSES, Process_Record, uid, FIELD_INT),
   KV_FIELD(PROCESS_NICE, PROCESSES, Process_Record, nice, FIELD_INT),
   KV_FIELD(PROCESS_PRIORITY, PROCESSES, Process_Record, priority, FIELD_INT),
   KV_FIELD_WRAPPED(PROCESS_CPU_ID, PROCESSES, Process_Record, cpu_id),
   KV_FIELD_WRAPPED(PROCESS_NUM_THREADS, PROCESSES, Process_Record, num_threads),
   KV_FIELD(PROCESS_CPU_TIME, PROCESSES, Process_Record, cpu_time, FIELD_INT),
   KV_FIELD(PROCESS_RUN_TIME, PROCESSES, Process_Record, run_time, FIELD_INT),
   KV_FIELD(PROCESS_START, PROCESSES, Process_Record, start, FIELD_INT),
   KV_FIELD(PROCESS_MEM_SIZE, PROCESSES, Process_Record, mem_size, FIELD_PROCESS_PAGES),
   KV_FIELD(PROCESS_MEM_RSS, PROCESSES, Process_Record, mem_rss, FIELD_PROCESS_PAGES),
   KV_FIELD(PROCESS_MEM_SHARED, PROCESSES, Process_Record, mem_shared, FIELD_PROCESS_PAGES),
   KV_FIELD(PROCESS_MEM_VIRT, PROCESSES, Process_Record, mem_virt, FIELD_PROCESS_PAGES),
   KV_FIELD(PROCESS_RATE_1, PROCESSES, Process_Record, rate_1, FIELD_INT),
   KV_FIELD(PROCESS_RATE_2, PROCESSES, Process_Record, rate_2, FIELD_INT),
   KV_FIELD(PROCESS_RATE_3, PROCESSES, Process_Record, rate_3, FIELD_INT),
   KV_FIELD(PROCESS_RATE_4, PROCESSES, Process_Record, rate_4, FIELD_INT),
   KV_FIELD_AS(PROCESS_COMMAND, PROCESSES, Process_Record, command, FIELD_TEXT,
               Field_Difference::WIDENED, 1),
   KV_FIELD_AS(PROCESS_ARGUMENTS, PROCESSES, Process_Record, arguments, FIELD_TEXT,
               Field_Difference::WIDENED, 1),
   KV_FIELD_AS(PROCESS_STATE, PROCESSES, Process_Record, state, FIELD_TEXT,
               Field_Difference::WIDENED, 1),
   KV_FIELD_AS(PROCESS_WCHAN, PROCESSES, Process_Record, wchan, FIELD_TEXT,
               Field_Difference::WIDENED, 1),
   KV_FIELD_WRAPPED(PROCESS_NUM_FILES, PROCESSES, Process_Record, num_files),
   KV_FIELD(PROCESS_IS_IDLE, PROCESSES, Process_Record, is_idle, FIELD_FLAG),
   KV_FIELD(PROCESS_IS_KERNEL, PROCESSES, Process_Record, is_kernel, FIELD_FLAG),
   KV_FIELD(PROCESS_IS_INITIAL, PROCESSES, Process_Record, is_initial, FIELD_FLAG),
   KV_FIELD_WRAPPED(PROCESS_TID, PROCESSES, Process_Record, tid),
   KV_FIELD_AS(PROCESS_THREAD_NAME, PROCESSES, Process_Record, thread_name, FIELD_TEXT,
               Field_Difference::WIDENED, 1),
   KV_FIELD_WRAPPED(PROCESS_EXTRA_COUNT, PROCESSES, Process_Record, extra_count),
   KV_FIELD_WRAPPED(PROCESS_THREADS_COUNT, PROCESSES, Process_Record, threads_count),
   KV_FIELD_WRAPPED(PROCESS_CHILDREN_COUNT, PROCESSES, Process_Record, children_count),
   KV_FIELD_AS(PROCESS_PATH, PROCESSES, Process_Record, path, FIELD_TEXT, Field_Difference::WIDENED,
               1),
   KV_FIELD_AS(PROCESS_CPU_USAGE, PROCESSES, Process_Record, cpu_usage, FIELD_DOUBLE,
               Field_Difference::WIDENED, 1),
};
// The 32 codes from 34 to 65 need 32 entries. This catches an entry left out or added without its
// code, but two entries that changed places would still pass, so their order has to be kept by
// hand.
static_assert(sizeof(_process_fields) / sizeof(_process_fields[0]) ==
              PROCESS_CPU_USAGE - PROCESS_PPID + 1);

// The resource stream: every figure an integer difference, pressure by line (a stride).
#define KV_LINE(code, field)                                                      \
   Stream_Field                                                                   \
   {                                                                              \
      code, RESOURCE_PRESSURE, uint32_t(offsetof(Pressure_Line, field)),          \
         uint32_t(sizeof(Pressure_Line::field)), uint32_t(sizeof(Pressure_Line)), \
         KORVANTIS_PRESSURE_LINES, FIELD_INT, false, Field_Difference::WIDENED, 0 \
   }
// The offsets count from the start of a Pressure_Line, not of the Pressure_Info record, so they
// hold only while the lines lie at the very start of that record. Each field repeats once per
// line, with the size of a line as its stride.
constexpr Stream_Field _pressure_fields[] = {
   KV_LINE(2, avg10),   KV_LINE(3, avg60),    KV_LINE(4, avg300),
   KV_LINE(5, present), KV_LINE(6, total_us),
};
#undef KV_LINE

// Codes start at 8 because the pressure fields end at 6 and 7 is the code of the load object
// itself. Each later table skips one number in the same way: 14, 32, 40, 45 and 61 are object
// codes.
constexpr Stream_Field _load_fields[] = {
   KV_FIELD(8, RESOURCE_LOAD, Load_Info, load_1, FIELD_INT),
   KV_FIELD(9, RESOURCE_LOAD, Load_Info, load_5, FIELD_INT),
   KV_FIELD(10, RESOURCE_LOAD, Load_Info, load_15, FIELD_INT),
   KV_FIELD(11, RESOURCE_LOAD, Load_Info, running, FIELD_INT),
   KV_FIELD(12, RESOURCE_LOAD, Load_Info, tasks, FIELD_INT),
   KV_FIELD(13, RESOURCE_LOAD, Load_Info, present, FIELD_INT),
};

// Inserting a counter in the middle shifts the codes after it, including those of the later kinds,
// and logs already written would then be read with the wrong fields.
constexpr Stream_Field _net_counter_fields[] = {
   KV_FIELD(15, RESOURCE_NET_COUNTERS, Net_Counters, tcp_active_opens, FIELD_INT),
   KV_FIELD(16, RESOURCE_NET_COUNTERS, Net_Counters, tcp_passive_opens, FIELD_INT),
   KV_FIELD(17, RESOURCE_NET_COUNTERS, Net_Counters, tcp_attempt_fails, FIELD_INT),
   KV_FIELD(18, RESOURCE_NET_COUNTERS, Net_Counters, tcp_estab_resets, FIELD_INT),
   KV_FIELD(19, RESOURCE_NET_COUNTERS, Net_Counters, tcp_curr_estab, FIELD_INT),
   KV_FIELD(20, RESOURCE_NET_COUNTERS, Net_Counters, tcp_in_segs, FIELD_INT),
   KV_FIELD(21, RESOURCE_NET_COUNTERS, Net_Counters, tcp_out_segs, FIELD_INT),
   KV_FIELD(22, RESOURCE_NET_COUNTERS, Net_Counters, tcp_retrans_segs, FIELD_INT),
   KV_FIELD(23, RESOURCE_NET_COUNTERS, Net_Counters, tcp_in_errs, FIELD_INT),
   KV_FIELD(24, RESOURCE_NET_COUNTERS, Net_Counters, tcp_out_rsts, FIELD_INT),
   KV_FIELD(25, RESOURCE_NET_COUNTERS, Net_Counters, udp_in_datagrams, FIELD_INT),
   KV_FIELD(26, RESOURCE_NET_COUNTERS, Net_Counters, udp_no_ports, FIELD_INT),
   KV_FIELD(27, RESOURCE_NET_COUNTERS, Net_Counters, udp_in_errors, FIELD_INT),
   KV_FIELD(28, RESOURCE_NET_COUNTERS, Net_Counters, udp_out_datagrams, FIELD_INT),
   KV_FIELD(29, RESOURCE_NET_COUNTERS, Net_Counters, udp_rcvbuf_errors, FIELD_INT),
   KV_FIELD(30, RESOURCE_NET_COUNTERS, Net_Counters, udp_sndbuf_errors, FIELD_INT),
   KV_FIELD(31, RESOURCE_NET_COUNTERS, Net_Counters, present, FIELD_INT),
};

constexpr Stream_Field _disk_fields[] = {
   KV_FIELD(33, RESOURCE_DISKS, Disk_Info, reads, FIELD_INT),
   KV_FIELD(34, RESOURCE_DISKS, Disk_Info, writes, FIELD_INT),
   KV_FIELD(35, RESOURCE_DISKS, Disk_Info, read_bytes, FIELD_INT),
   KV_FIELD(36, RESOURCE_DISKS, Disk_Info, written_bytes, FIELD_INT),
   KV_FIELD(37, RESOURCE_DISKS, Disk_Info, busy_ms, FIELD_INT),
   KV_FIELD(38, RESOURCE_DISKS, Disk_Info, in_flight, FIELD_INT),
   KV_FIELD(39, RESOURCE_DISKS, Disk_Info, queue_ms, FIELD_INT),
};

constexpr Stream_Field _cgroup_tree_fields[] = {
   KV_FIELD(41, RESOURCE_CGROUP_TREE, Cgroup_Tree, found, FIELD_INT),
   KV_FIELD(42, RESOURCE_CGROUP_TREE, Cgroup_Tree, count, FIELD_INT),
   KV_FIELD(43, RESOURCE_CGROUP_TREE, Cgroup_Tree, left_out, FIELD_INT),
   KV_FIELD(44, RESOURCE_CGROUP_TREE, Cgroup_Tree, cap, FIELD_INT),
};

constexpr Stream_Field _cgroup_fields[] = {
   KV_FIELD(46, RESOURCE_CGROUPS, Cgroup_Info, present, FIELD_INT),
   KV_FIELD(47, RESOURCE_CGROUPS, Cgroup_Info, cpu_usage_us, FIELD_INT),
   KV_FIELD(48, RESOURCE_CGROUPS, Cgroup_Info, cpu_user_us, FIELD_INT),
   KV_FIELD(49, RESOURCE_CGROUPS, Cgroup_Info, cpu_system_us, FIELD_INT),
   KV_FIELD(50, RESOURCE_CGROUPS, Cgroup_Info, memory_bytes, FIELD_INT),
   KV_FIELD(51, RESOURCE_CGROUPS, Cgroup_Info, swap_bytes, FIELD_INT),
   KV_FIELD(52, RESOURCE_CGROUPS, Cgroup_Info, io_read_bytes, FIELD_INT),
   KV_FIELD(53, RESOURCE_CGROUPS, Cgroup_Info, io_written_bytes, FIELD_INT),
   KV_FIELD(54, RESOURCE_CGROUPS, Cgroup_Info, pids, FIELD_INT),
   KV_FIELD(55, RESOURCE_CGROUPS, Cgroup_Info, cpu_some_us, FIELD_INT),
   KV_FIELD(56, RESOURCE_CGROUPS, Cgroup_Info, cpu_full_us, FIELD_INT),
   KV_FIELD(57, RESOURCE_CGROUPS, Cgroup_Info, memory_some_us, FIELD_INT),
   KV_FIELD(58, RESOURCE_CGROUPS, Cgroup_Info, memory_full_us, FIELD_INT),
   KV_FIELD(59, RESOURCE_CGROUPS, Cgroup_Info, io_some_us, FIELD_INT),
   KV_FIELD(60, RESOURCE_CGROUPS, Cgroup_Info, io_full_us, FIELD_INT),
};

// The one field here carries the highest code of the resource stream, which is also given to
// korvantis_resource_format as its last code. A field added after it must take over both that
// place and the one in the static_assert.
constexpr Stream_Field _process_cgroup_fields[] = {
   KV_FIELD(RESOURCE_PROCESS_CGROUP_PATH, RESOURCE_PROCESS_CGROUPS, Process_Cgroup, path,
            FIELD_TEXT),
};

#undef KV_FIELD_WRAPPED
#undef KV_FIELD
#undef KV_FIELD_AS

// Takes the array by reference, so the length is deduced from its type; a plain pointer would not
// compile instead of giving a wrong count.
template <size_t N>
constexpr size_t _count(const Stream_Field (&)[N])
{
   return N;
}

// Gives the highest pass that a table's fields ask for, so a writer knows where to stop: 0 for the
// cores, 1 for the batteries, whose charges come after the percentage.
template <size_t N>
constexpr uint8_t _last_order(const Stream_Field (&fields)[N])
{
   uint8_t last = 0;
   for (const Stream_Field &f : fields)
      if (f.order > last) last = f.order;
   return last;
}

// Gives the largest entry count among the repeated fields, or 0 when no field has a stride. The
// memory table yields KORVANTIS_VIDEO_MAX and the pressure table KORVANTIS_PRESSURE_LINES.
template <size_t N>
constexpr uint32_t _entries_most(const Stream_Field (&fields)[N])
{
   uint32_t most = 0;
   for (const Stream_Field &f : fields)
      if (f.stride && f.count > most) most = f.count;
   return most;
}

// The counts and bounds of a field table, as its kind's entry holds them.
#define KV_FIELDS(fields) fields, _count(fields), _last_order(fields), _entries_most(fields)

// The kinds must stand in ascending code order, because _kind_at_or_below keeps the last one that
// fits. The third value is the offset of the id that tells the objects of a kind apart; -1 marks a
// kind whose record has no such id. The static_assert below names memory and processes by their
// positions 1 and 7, so a kind inserted before them means changing those numbers too.
constexpr Stream_Kind _log_kinds[] = {
   {CORES, sizeof(Core_Info), int32_t(offsetof(Core_Info, unique_id)), KV_FIELDS(_core_fields)},
   {MEMORY, sizeof(Memory_Info), -1, KV_FIELDS(_memory_fields)},
   {SENSORS, sizeof(Sensor_Info), int32_t(offsetof(Sensor_Info, unique_id)),
    KV_FIELDS(_sensor_fields)},
   {POWER, 1, -1, KV_FIELDS(_power_fields)},
   {BATTERIES, sizeof(Battery_Info), int32_t(offsetof(Battery_Info, unique_id)),
    KV_FIELDS(_battery_fields)},
   {NETWORK, sizeof(Interface_Info), int32_t(offsetof(Interface_Info, unique_id)),
    KV_FIELDS(_network_fields)},
   {FILE_SYSTEMS, sizeof(File_System_Info), int32_t(offsetof(File_System_Info, unique_id)),
    KV_FIELDS(_file_system_fields)},
   {PROCESSES, sizeof(Process_Record), int32_t(offsetof(Process_Record, pid)),
    KV_FIELDS(_process_fields)},
};
#undef KV_FIELDS
// Made at compile time: the writer reads them on every object's changes.
static_assert(_log_kinds[1].entries_most == KORVANTIS_VIDEO_MAX && _log_kinds[7].last_order == 1);

}  // namespace

// The last value bounds the codes that stream_kind_of accepts. A field added after
// PROCESS_CPU_USAGE stays unknown to every lookup until this is raised with it.
const Stream_Format korvantis_log_format = {_log_kinds, sizeof(_log_kinds) / sizeof(_log_kinds[0]),
                                            PROCESS_CPU_USAGE};

namespace {

// Expands to four initialisers in the order of Stream_Kind's last members, so it has to follow any
// change to that order.
#define KV_FIELDS(fields) fields, _count(fields), _last_order(fields), _entries_most(fields)
// These codes are numbered independently of the log's, from 1 to 62, so a code has a meaning only
// together with its format. That is why the lookups below take the format as a parameter.
constexpr Stream_Kind _resource_kinds[] = {
   {RESOURCE_PRESSURE, sizeof(Pressure_Info), -1, KV_FIELDS(_pressure_fields)},
   {RESOURCE_LOAD, sizeof(Load_Info), -1, KV_FIELDS(_load_fields)},
   {RESOURCE_NET_COUNTERS, sizeof(Net_Counters), -1, KV_FIELDS(_net_counter_fields)},
   {RESOURCE_DISKS, sizeof(Disk_Info), int32_t(offsetof(Disk_Info, unique_id)),
    KV_FIELDS(_disk_fields)},
   {RESOURCE_CGROUP_TREE, sizeof(Cgroup_Tree), -1, KV_FIELDS(_cgroup_tree_fields)},
   {RESOURCE_CGROUPS, sizeof(Cgroup_Info), int32_t(offsetof(Cgroup_Info, unique_id)),
    KV_FIELDS(_cgroup_fields)},
   {RESOURCE_PROCESS_CGROUPS, sizeof(Process_Cgroup), int32_t(offsetof(Process_Cgroup, pid)),
    KV_FIELDS(_process_cgroup_fields)},
};
#undef KV_FIELDS

// Each kind's field codes follow its object code without a hole, up to the next kind's.
constexpr bool _codes_follow(const Stream_Kind *kinds, size_t n, uint32_t last)
{
   // Pressure has code 1 and five fields, so the next kind must have code 1 + 5 + 1 = 7, which is
   // load; load's six fields then lead to 14.
   for (size_t i = 0; i < n; i++) {
      // The last kind has no successor and is measured against the code after the last one: 61
      // with one field gives 63, which is 62 + 1.
      uint32_t next = i + 1 < n ? kinds[i + 1].type : last + 1;
      if (kinds[i].type + kinds[i].field_count + 1 != next) return false;
      // Besides its position, each entry must name the kind that holds it: this catches a line
      // copied from another table with its old kind left in.
      for (size_t f = 0; f < kinds[i].field_count; f++)
         if (kinds[i].fields[f].type != kinds[i].type + f + 1 ||
             kinds[i].fields[f].kind != kinds[i].type)
            return false;
   }
   return true;
}
// With this proven, stream_field can index the resource tables without a bounds check of its own.
static_assert(_codes_follow(_resource_kinds, sizeof(_resource_kinds) / sizeof(_resource_kinds[0]),
                            RESOURCE_PROCESS_CGROUP_PATH));

}  // namespace

// The last code must be the same constant that the static_assert above checks, or the proof would
// cover a different range than the lookups accept.
const Stream_Format korvantis_resource_format = {
   _resource_kinds, sizeof(_resource_kinds) / sizeof(_resource_kinds[0]),
   RESOURCE_PROCESS_CGROUP_PATH};

namespace {

// Each kind's field codes follow its object code, so the kind of a code is the last object
// code at or below.
const Stream_Kind *_kind_at_or_below(const Stream_Format &format, uint32_t type)
{
   // Stays null when the code lies below the first kind.
   const Stream_Kind *found = nullptr;
   // The scan does not stop at a match: later kinds overwrite earlier ones. For resource code 36
   // the kinds 1, 7, 14 and 32 fit and 40 does not, which leaves the disks.
   for (size_t i = 0; i < format.kind_count; i++)
      if (format.kinds[i].type <= type) found = &format.kinds[i];
   return found;
}

// Reads four bytes in the machine's own byte order; the caller has checked that they are there.
uint32_t _u32(const uint8_t *p)
{
   uint32_t v;
   // Copied rather than read through a cast pointer: a text change can end at any byte, so the
   // record after it need not be aligned.
   memcpy(&v, p, 4);
   return v;
}

}  // namespace

// Maps the block size id of an LZ4 frame to bytes. Id 0 is LZ4's default and means the same as 4.
// The result 0 marks an id without a size, such as 1 to 3, and has to be tested before it is used
// as a buffer size.
size_t stream_frame_chunk_size(unsigned id)
{
   switch (id) {
      case 0:
      case 4:
         return 65536;
      case 5:
         return 262144;
      case 6:
         return 1048576;
      case 7:
         return 4194304;
      default:
         return 0;
   }
}

size_t stream_frame_header_size(const uint8_t *data, size_t n)
{
   // Five bytes are enough to decide: the magic and the flag byte after it. The size returned may
   // therefore be larger than n, and the caller has to compare the two before reading the whole
   // header.
   if (n < 5 || _u32(data) != KORVANTIS_FRAME_MAGIC) return 0;
   uint8_t flags = data[4];
   // The optional content size takes 8 bytes and the optional dictionary id 4, so a frame with
   // both has a header 12 bytes longer than the plain one.
   return KORVANTIS_FRAME_HEADER_SIZE + ((flags & 0x08) ? 8 : 0) + ((flags & 0x01) ? 4 : 0);
}

// Accepts object codes and field codes alike: a field code leads to the kind that owns it.
const Stream_Kind *stream_kind_of(const Stream_Format &format, uint32_t type)
{
   // Without the upper bound, any large number would be taken for a field of the last kind, and
   // stream_field would index past the end of its table.
   if (type < 1 || type > format.last_code) return nullptr;
   return _kind_at_or_below(format, type);
}

const Stream_Kind *stream_kind(const Stream_Format &format, uint32_t type)
{
   const Stream_Kind *k = stream_kind_of(format, type);
   // Only the object's own code passes: in the resource format 32 gives the disks, while 33, their
   // first field, gives null.
   return k && k->type == type ? k : nullptr;
}

const Stream_Field *stream_field(const Stream_Format &format, uint32_t type)
{
   const Stream_Kind *k = stream_kind_of(format, type);
   // An object code is not a field; without this test the index below would wrap round to a huge
   // number.
   if (!k || k->type == type) return nullptr;
   // Resource code 36 belongs to the disks at 32, so it takes index 36 - 32 - 1 = 3, the bytes
   // written.
   return &k->fields[type - k->type - 1];
}

// Gives 0 both for a field code and for a code the format does not know.
size_t stream_object_size(const Stream_Format &format, uint32_t type)
{
   const Stream_Kind *k = stream_kind(format, type);
   return k ? k->record_size : 0;
}

// A text change has no fixed size and gives 0 here like an unknown type, so callers must deal with
// CHANGE_STRING before they ask.
size_t stream_change_value_size(uint32_t change_type)
{
   switch (change_type) {
      case CHANGE_FLOAT:
         return 4;
      case CHANGE_I8:
         return 1;
      case CHANGE_I16:
         return 2;
      case CHANGE_I32:
         return 4;
      case CHANGE_I64:
         return 8;
      default:
         return 0;
   }
}

// Returns 0 for a record that is cut short as well as for one that is not understood; the two are
// not told apart. A whole record is never shorter than the event header, so 0 cannot be mistaken
// for a length.
size_t stream_record_length(const Stream_Format &format, const uint8_t *p, size_t n)
{
   if (n < KORVANTIS_EVENT_HEADER_SIZE) return 0;
   uint32_t event = _u32(p);
   size_t length = KORVANTIS_EVENT_HEADER_SIZE;
   if (event == EVENT_BROADCAST) {
      length = KORVANTIS_BROADCAST_SIZE;
   } else if (event == EVENT_MESSAGE) {
      // The three words read next lie past the event header, so the larger fixed part has to be
      // there first.
      if (n < KORVANTIS_MESSAGE_RECORD_SIZE) return 0;
      uint32_t kind = _u32(p + 8);
      uint32_t type = _u32(p + 12);
      uint32_t number = _u32(p + 16);
      length = KORVANTIS_MESSAGE_RECORD_SIZE;
      if (kind == MESSAGE_REFRESH || kind == MESSAGE_ADD) {
         // The number comes from the record itself and may be far too large. Nothing is read on
         // its strength: the comparison at the end turns a length beyond n into 0.
         length += size_t(number) * stream_object_size(format, type);
      } else if (kind == MESSAGE_CHANGE) {
         // A change carries one more word after the fixed part, the type of its value, which must
         // be there before it is read.
         if (n < KORVANTIS_CHANGE_VALUE_OFFSET) return 0;
         uint32_t change = _u32(p + KORVANTIS_MESSAGE_RECORD_SIZE);
         if (change == CHANGE_STRING) {
            // The search stops at the end of the data, so a text whose terminator is missing
            // counts as cut short instead of running into what follows.
            const void *nul =
               memchr(p + KORVANTIS_CHANGE_VALUE_OFFSET, 0, n - KORVANTIS_CHANGE_VALUE_OFFSET);
            if (!nul) return 0;
            // The terminator belongs to the record: found at offset 30, it makes a length of 31.
            // It lies within n, so the comparison at the end is not needed here.
            return size_t(static_cast<const uint8_t *>(nul) - p) + 1;
         }
         size_t value = stream_change_value_size(change);
         // An unknown value type leaves no way to tell where the next record begins, so the walk
         // has to end.
         if (value == 0) return 0;
         length = KORVANTIS_CHANGE_VALUE_OFFSET + value;
      } else if (kind != MESSAGE_RESERVED && kind != MESSAGE_DEL) {
         // Reserved and delete messages consist of the fixed part alone; any other kind has an
         // unknown length.
         return 0;
      }
   } else if (event > EVENT_ROTATE) {
      // The remaining events up to EVENT_ROTATE are just a header. A new event with a higher code
      // is refused until this bound is moved.
      return 0;
   }
   return length <= n ? length : 0;
}

// Walks the records back to back. A rotate record followed by a close record gives EVENT_CLOSE,
// which is how the restart scan learns that a log was closed properly.
uint32_t stream_last_event(const Stream_Format &format, const uint8_t *p, size_t n)
{
   size_t pos = 0;
   uint32_t last = 0;
   while (pos < n) {
      size_t length = stream_record_length(format, p + pos, n - pos);
      // One bad record voids the whole walk, whatever came before it. A result other than 0
      // therefore means that the records fill the n bytes exactly, and the restart scan relies on
      // this to call a frame sound.
      if (length == 0) return 0;
      last = _u32(p + pos);
      // The length is at least a header and at most n - pos, so the loop moves on each time and
      // cannot step past the end.
      pos += length;
   }
   return last;
}
