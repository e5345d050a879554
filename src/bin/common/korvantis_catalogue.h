// The field catalogue: what each field of the stable records is called and in which unit it
// is shown, decided once for every program on the library (korvantis_dump's JSON keys and CSV
// columns, korvantis_exporter's metric names, labels and HELP texts, korvantis_report's legends
// and units, a terminal screen's headings and cells). Scripts and dashboards read these names:
// an entry's key, metric name or label never changes once published.
//
// One table per record kind of Korvantis_Client.h, in the order the dump writes the fields.
// Each entry (Catalogue_Field) holds:
// - key:      the JSON key and CSV column, lower case with its unit in the name;
// - quoted:   the key between double quotes, for writers that copy it as it is;
// - heading:  a screen's column heading ("RSS", "CPU%"), empty where a screen has none;
// - label:    words for a legend or a line of text ("swap used");
// - unit:     the unit of the value as the record holds it (kilohertz, centiseconds, ...);
// - type, offset, size, absent: how to read it from the record (catalogue_value), and which
//   value stands for "could not be read";
// - metric, metric_kind: the exporter's family it is published in (nullptr: not published)
//   and the value of that family's "kind" label, where one family holds several fields;
// - metric_label: for a field that names the instance (a core's id, a mount point), the
//   name of the label that carries it on the exporter's page;
// - brief:    a screen's word for the field inside a line of figures ("rx", "cache"), empty
//   where a screen has none.
// A metric's value is the field's, converted from the field's unit to the metric's
// (catalogue_convert): percents to ratios, kilohertz to hertz, centiseconds to seconds. A
// rate published as a counter (bytes per second as bytes) is summed over the seconds between
// passes by the exporter.
//
// A screen's column, for example: catalogue_field(KIND_PROCESSES, "memory_resident_bytes")
// has the heading "RSS", and catalogue_field_text of it over a Process_Record gives "1.5 GiB".
//
// Built on the stable C interface only. Free functions over constant tables; no allocation
// except for the texts returned.
#pragma once

#include <Korvantis_Client.h>

#include <stddef.h>
#include <stdint.h>

#include <span>
#include <string>
#include <string_view>

// The record kinds, in the order the dump writes a snapshot.
enum Catalogue_Kind {
   KIND_CORES,
   KIND_MEMORY,
   KIND_SENSORS,
   KIND_POWER,
   KIND_BATTERIES,
   KIND_NETWORK,
   KIND_FILE_SYSTEMS,
   KIND_PROCESSES,
   // The resource stream's (Korvantis_Resources), each present only where it was recorded.
   KIND_PRESSURE,
   KIND_CGROUPS,
   KIND_LOAD,
   KIND_DISKS,
   KIND_NET_COUNTERS,
   KIND_COUNT
};

// True for the kinds of the resource stream.
constexpr bool catalogue_kind_is_resource(int kind)
{
   return kind >= KIND_PRESSURE && kind < KIND_COUNT;
}

// The units a value is held or shown in.
enum class Catalogue_Unit : uint8_t {
   NONE,              // a count, an id, a code: the number itself
   TEXT,              // a text field of the record
   FLAG,              // true or false
   BYTES,             // shown in binary units with one decimal: "1.5 GiB"
   BYTES_PER_SECOND,  // "1.5 MiB/s"
   KILOHERTZ,         // "800 MHz", "2.40 GHz"
   HERTZ,
   CELSIUS,       // "45.0 °C"
   RPM,           // revolutions per minute
   PERCENT,       // 0 to 100 (a process's CPU share may pass 100: several CPUs)
   RATIO,         // 0 to 1
   CENTISECONDS,  // CPU time: [h:]mm:ss.cc
   SECONDS,
   UNIX_TIME,  // seconds since the epoch: local "YYYY-MM-DD HH:MM:SS"
   CHARGE,     // a battery's own unit, mWh or mAh
   MICROSECONDS,
   MILLISECONDS,
   HUNDREDTHS,          // a number times 100: a load average
   PERCENT_HUNDREDTHS,  // hundredths of a percent, 0 to 10000: a pressure share
   AS_HELD,             // Catalogue_Field::written only: the unit the field is held in
};

// How a field lies in its record.
enum class Catalogue_Type : uint8_t {
   I8,
   I16,
   I32,
   I64,
   U16,
   U32,
   U64,
   BOOL,
   NONZERO,
   F32,
   F64,
   TEXT
};

// Which value of a field stands for "could not be read" (NaN always does, for F32 and F64).
enum class Catalogue_Absent : uint8_t {
   NEVER,
   MINUS_1,    // a core's frequency
   MINUS_999,  // a core's temperature
   FAN,        // a sensor's temperature, when the sensor is a fan
   NOT_FAN,    // a sensor's fan speed, when it is a temperature
   UNSET_BIT,  // none of present_bit is set in the uint32_t at present_offset (a cgroup's
               // figure whose file the group lacks): the field is left out, not null
};

// The exporter's label that tells the fields of one family apart (Catalogue_Field::metric_kind).
constexpr std::string_view CATALOGUE_KIND_LABEL = "kind";

// One family of the exporter's page.
struct Catalogue_Metric {
   std::string_view name;  // Prometheus's rules: base units, "_total" on counters
   std::string_view type;  // "gauge" or "counter"
   std::string_view help;
   Catalogue_Unit unit;  // of the published value
};

struct Catalogue_Field {
   std::string_view key;
   std::string_view quoted;
   std::string_view heading;
   std::string_view label;
   Catalogue_Unit unit;
   Catalogue_Type type;
   uint16_t offset;
   uint16_t size;
   Catalogue_Absent absent = Catalogue_Absent::NEVER;
   const Catalogue_Metric *metric = nullptr;
   std::string_view metric_kind = {};
   std::string_view metric_label = {};
   // For Catalogue_Absent::UNSET_BIT: where the record's present bits lie, and the field's.
   uint16_t present_offset = 0;
   uint32_t present_bit = 0;
   // The unit the dump writes the value in, where it is not the unit held (a pressure share
   // as a ratio, a load average as a plain number).
   Catalogue_Unit written = Catalogue_Unit::AS_HELD;
   std::string_view brief = {};
};

// A named record inside a kind's record, of the kind's fields: a line of the pressure
// figures ("cpu", "some"), written as the member group.name in JSON and as the CSV columns
// "group_name_KEY".
struct Catalogue_Part {
   std::string_view group;
   std::string_view name;
   uint16_t offset;
   // The exporter's family of the part's total, or nullptr.
   const Catalogue_Metric *metric = nullptr;
};

// A table of fields: a record kind, or the video memory entries of Memory_Info.
struct Catalogue_Table {
   std::string_view key;             // "cores", "memory", ..., "video": --kind and snapshot keys
   std::string_view event_key = {};  // "core", "memory", ...: the kind of an add or delete line
   std::string_view label = {};      // words for a heading ("file systems")
   std::string_view heading = {};    // a screen's label of the kind's figures ("Mem", "Net")
   std::span<const Catalogue_Field> fields = {};
   // The exporter's count of records ("korvantis_processes"), or nullptr.
   const Catalogue_Metric *count_metric = nullptr;
   // The exporter's constant 1 per record with its text fields as labels, or nullptr.
   const Catalogue_Metric *info_metric = nullptr;
   // The label that numbers the entries where no field names them ("card"), else empty.
   std::string_view index_label = {};
   // The CSV column of the number of entries ("video_count"), else empty.
   std::string_view count_key = {};
   // A record with a uint32_t at present_offset that is 0 was not recorded (has_present).
   bool has_present = false;
   uint16_t present_offset = 0;
   // A record made of parts (Catalogue_Part), each with the fields, else empty.
   std::span<const Catalogue_Part> parts = {};
};

// A screen's heading of a process's account name, shown in place of its uid (the name is
// the screen's own look-up, no field of the record).
constexpr std::string_view CATALOGUE_USER_HEADING = "USER";

// The table of a kind.
const Catalogue_Table &catalogue_kind(Catalogue_Kind kind);
// The kind whose key is name ("cores", ...), or -1.
int catalogue_kind_find(std::string_view name);
// Memory_Info's video entries (Memory_Video), KORVANTIS_VIDEO_MAX at the most.
const Catalogue_Table &catalogue_video();
// The CSV column of field f of video entry i: "video_0_total_bytes".
std::string catalogue_video_column(size_t i, const Catalogue_Field &f);

// The snapshot's list of a list kind (Core_Info, ... as the kind's table reads them); NULL
// for memory and power, whose records are snapshot.memory and the byte snapshot.power.
Eina_List *catalogue_list(Catalogue_Kind kind, const Korvantis_Snapshot &snapshot);

// The resources' list of a list kind of the resource stream (cgroups, disks), else NULL.
Eina_List *catalogue_resource_list(Catalogue_Kind kind, const Korvantis_Resources &resources);
// The record of a record kind of the resource stream (pressure, load, net_counters) in the
// resources, else NULL.
const void *catalogue_resource_record(Catalogue_Kind kind, const Korvantis_Resources &resources);
// False for a record of a table with has_present whose present flag is 0.
bool catalogue_recorded(const Catalogue_Table &table, const void *record);
// The CSV column of field f of a part: "cpu_some_avg10".
std::string catalogue_part_column(const Catalogue_Part &part, const Catalogue_Field &f);

// The field of the kind with the key, or nullptr.
const Catalogue_Field *catalogue_field(Catalogue_Kind kind, std::string_view key);
// The label of the field with the key ("" when none).
std::string_view catalogue_label(Catalogue_Kind kind, std::string_view key);

// A field's value read from a record of its table.
struct Catalogue_Value {
   enum { NONE, INT, UINT, BOOL, FLOAT, DOUBLE } kind;  // NONE: not read, or a text
   int64_t i;
   uint64_t u;  // UINT, and BOOL as 0 or 1
   float f;
   double d;
};
Catalogue_Value catalogue_value(const Catalogue_Field &f, const void *record);
// The value as a double; NaN when none.
double catalogue_number(const Catalogue_Value &v);
// A text field of a record, up to its first NUL (raw bytes: not yet made valid UTF-8 or safe
// for a terminal).
std::string_view catalogue_text(const Catalogue_Field &f, const void *record);

// v in unit `from` as unit `to`: PERCENT to RATIO, KILOHERTZ to HERTZ, CENTISECONDS to
// SECONDS and back, MICROSECONDS and MILLISECONDS to SECONDS, HUNDREDTHS to NONE,
// PERCENT_HUNDREDTHS to RATIO and PERCENT; any other pair leaves v as it is.
double catalogue_convert(double v, Catalogue_Unit from, Catalogue_Unit to);

// The unit's short name, as the report's page takes it: "%", "kHz", "Hz", "C", "bytes",
// "bytes/s", "RPM", "cs", "s" (seconds and Unix times), "mWh or mAh", "us", "ms", "%"
// (PERCENT_HUNDREDTHS shown as a percent); empty for NONE, TEXT, FLAG, RATIO and HUNDREDTHS.
std::string_view catalogue_unit_symbol(Catalogue_Unit unit);

// ---- texts for a screen ------------------------------------------------------------------

// Bytes in binary units with one decimal, the number rounded below 1024 of its unit: "0 B",
// "1023 B", "1.0 KiB", "1.5 GiB", "16.0 EiB".
std::string catalogue_bytes_text(uint64_t bytes);
// A rate of bytes a second: "512 B/s", "1.5 MiB/s".
std::string catalogue_rate_text(uint64_t bytes_per_second);
// CPU time in hundredths of a second as [h:]mm:ss.cc: "00:00.00", "59:59.99", "1:00:00.00"
// (a negative time as 0).
std::string catalogue_cpu_time_text(int64_t centiseconds);
// A number in the unit, with the unit, as a screen shows it: bytes and rates as above,
// "2.40 GHz" (kilohertz from 1 GHz on, else "800 MHz"), "45.0 °C", "1200 RPM", "12.5%",
// "0.25" (ratio), CPU time as above, "90 s", a Unix time as the local
// "YYYY-MM-DD HH:MM:SS"; NONE and CHARGE as the plain number. NaN is "-".
std::string catalogue_number_text(double v, Catalogue_Unit unit);
// One field of a record as a screen shows it: catalogue_number_text of its value, "yes" or
// "no" for a flag, the raw text of a text field (the screen makes it harmless), "-" when it
// could not be read.
std::string catalogue_field_text(const Catalogue_Field &f, const void *record);
