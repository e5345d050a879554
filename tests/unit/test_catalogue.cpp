// The field catalogue: the texts a screen shows (binary units, CPU time, the other units at
// their edges), the conversions to the exporter's units, the fields read from records, and
// tables that every program can rely on (unique keys, fields inside their records).
#include <gtest/gtest.h>
#include <math.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

#include <set>
#include <string>
#include <vector>

#include "korvantis_catalogue.h"

namespace {

using U = Catalogue_Unit;

TEST(Catalogue, BytesInBinaryUnitsWithOneDecimal)
{
   struct Case {
      uint64_t bytes;
      const char *text;
   };
   // The powers are built by multiplication: EiB is 2^40 * 2^20 = 2^60, which still fits in 64
   // bits.
   const uint64_t KiB = 1024, MiB = KiB * KiB, GiB = MiB * KiB, TiB = GiB * KiB, EiB = TiB * MiB;
   // The rows sit on both sides of each rounding edge. The unit is chosen by the rounded value:
   // 1048525 bytes are 1023.9502 KiB, which would round to 1024.0, so the text moves on to 1.0
   // MiB. The largest input is one byte short of 16 EiB and rounds to it.
   const std::vector<Case> cases = {
      {0, "0 B"},
      {1, "1 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1075, "1.0 KiB"},  // 1.0498 KiB
      {1076, "1.1 KiB"},  // 1.0508 KiB
      {1280, "1.3 KiB"},  // 1.25 exactly: half up
      {1536, "1.5 KiB"},
      {MiB - 52, "1023.9 KiB"},
      {MiB - 51, "1.0 MiB"},  // 1023.95 KiB would show as 1024.0: the next unit
      {MiB - 1, "1.0 MiB"},
      {MiB, "1.0 MiB"},
      {GiB + GiB / 2, "1.5 GiB"},
      {GiB * 1000, "1000.0 GiB"},
      {10 * TiB, "10.0 TiB"},
      {EiB, "1.0 EiB"},
      {UINT64_MAX, "16.0 EiB"},
   };
   for (const Case &c : cases) {
      EXPECT_EQ(catalogue_bytes_text(c.bytes), c.text) << c.bytes;
      // A rate is the same text with "/s" behind it, so the edges hold for both.
      EXPECT_EQ(catalogue_rate_text(c.bytes), std::string(c.text) + "/s") << c.bytes;
   }
}

TEST(Catalogue, CpuTimeAsHoursMinutesSecondsAndHundredths)
{
   struct Case {
      int64_t centiseconds;
      const char *text;
   };
   // Hours appear from 360000 centiseconds on and are not padded or limited to a day. 4523456 is
   // 45234.56 seconds: 12 hours take 43200, 33 minutes take 1980, and 54.56 remain. A negative
   // time shows as zero.
   const std::vector<Case> cases = {
      {0, "00:00.00"},          {1, "00:00.01"},
      {99, "00:00.99"},         {100, "00:01.00"},
      {5999, "00:59.99"},       {6000, "01:00.00"},
      {359999, "59:59.99"},     {360000, "1:00:00.00"},
      {4523456, "12:33:54.56"}, {360000LL * 100, "100:00:00.00"},
      {-5, "00:00.00"},
   };
   for (const Case &c : cases) EXPECT_EQ(catalogue_cpu_time_text(c.centiseconds), c.text);
}

TEST(Catalogue, NumbersWithTheirUnits)
{
   struct Case {
      double v;
      Catalogue_Unit unit;
      const char *text;
   };
   // Values outside the range of a byte count are clamped: -5 shows as 0 B and 1e30 as the largest
   // count. NaN shows as "-" whatever the unit. Ties differ by unit: -3.25 degrees becomes -3.2,
   // while 1.25 KiB in the test above becomes 1.3.
   const std::vector<Case> cases = {
      {1536, U::BYTES, "1.5 KiB"},
      {1536.4, U::BYTES, "1.5 KiB"},
      {-5, U::BYTES, "0 B"},
      {1e30, U::BYTES, "16.0 EiB"},
      {2048, U::BYTES_PER_SECOND, "2.0 KiB/s"},
      {800000, U::KILOHERTZ, "800 MHz"},
      {999499, U::KILOHERTZ, "999 MHz"},
      {999500, U::KILOHERTZ, "1.00 GHz"},  // not "1000 MHz"
      {2400000, U::KILOHERTZ, "2.40 GHz"},
      {2.4e9, U::HERTZ, "2.40 GHz"},
      {45, U::CELSIUS, "45.0 \u00b0C"},
      {-3.25, U::CELSIUS, "-3.2 \u00b0C"},
      {1200.4, U::RPM, "1200 RPM"},
      {12.5, U::PERCENT, "12.5%"},
      {100, U::PERCENT, "100.0%"},
      {0.25, U::RATIO, "0.25"},
      {6000, U::CENTISECONDS, "01:00.00"},
      {90, U::SECONDS, "90 s"},
      {1, U::FLAG, "yes"},
      {0, U::FLAG, "no"},
      {42, U::NONE, "42"},
      {-1, U::NONE, "-1"},
      {50000, U::CHARGE, "50000"},
      {152, U::PERCENT_HUNDREDTHS, "1.5%"},
      {152, U::HUNDREDTHS, "1.52"},
      {1500000, U::MICROSECONDS, "1.5 s"},
      {250, U::MILLISECONDS, "0.25 s"},
      {NAN, U::BYTES, "-"},
      {NAN, U::NONE, "-"},
   };
   // The unit is part of the message because the same number occurs with several units.
   for (const Case &c : cases)
      EXPECT_EQ(catalogue_number_text(c.v, c.unit), c.text) << c.v << " unit " << int(c.unit);
}

TEST(Catalogue, UnixTimeIsTheLocalDateAndTime)
{
   // The text is in local time, so the zone is fixed to make the expected date hold on any
   // machine. tzset makes the C library take up the change, which then stays in force for the rest
   // of the process.
   ASSERT_EQ(setenv("TZ", "UTC", 1), 0);
   tzset();
   EXPECT_EQ(catalogue_number_text(1798758000, U::UNIX_TIME), "2026-12-31 23:00:00");
}

TEST(Catalogue, ConversionsToTheExportersUnits)
{
   struct Case {
      double v;
      Catalogue_Unit from, to;
      double out;
   };
   // A unit converted to itself, or a rate to its plain count, keeps its number. The others are
   // scaled: 152 hundredths of a percent are 1.52 percent and, as a ratio, 152 / 10000 = 0.0152.
   const std::vector<Case> cases = {
      {7, U::PERCENT, U::RATIO, 7 / 100.0},
      {0.25, U::RATIO, U::PERCENT, 25},
      {2400000, U::KILOHERTZ, U::HERTZ, 2.4e9},
      {2.4e9, U::HERTZ, U::KILOHERTZ, 2400000},
      {12345, U::CENTISECONDS, U::SECONDS, 123.45},
      {1.5, U::SECONDS, U::CENTISECONDS, 150},
      {4096, U::BYTES, U::BYTES, 4096},
      {4096, U::BYTES_PER_SECOND, U::BYTES, 4096},
      {123456789, U::MICROSECONDS, U::SECONDS, 123.456789},
      {1500, U::MILLISECONDS, U::SECONDS, 1.5},
      {152, U::HUNDREDTHS, U::NONE, 1.52},
      {152, U::PERCENT_HUNDREDTHS, U::RATIO, 0.0152},
      {152, U::PERCENT_HUNDREDTHS, U::PERCENT, 1.52},
   };
   // Exactly the published values (the page prints the shortest text of each double).
   for (const Case &c : cases) EXPECT_EQ(catalogue_convert(c.v, c.from, c.to), c.out) << c.v;
}

TEST(Catalogue, FieldsReadFromRecordsAsAScreenShowsThem)
{
   // Records start zeroed, so fields that are not set here hold defined values.
   Process_Record p = {};
   p.pid = 4242;
   p.mem_rss = 1610612736;
   p.cpu_time = 4523456;
   p.cpu_usage = 12.5;
   strcpy(p.command, "make");
   Core_Info c = {};
   c.freq = -1;
   c.temp = 61;
   Sensor_Info fan = {};
   fan.is_fan = 1;
   fan.value = 1200;
   uint8_t ac = 1;
   // A group with cpu.stat but no memory.current: its memory is absent, not 0.
   Cgroup_Info g = {};
   // The present flags decide what is shown: with the CPU bit alone, the memory field reads "-"
   // although its number is a valid 0.
   g.present = KORVANTIS_CGROUP_CPU;
   g.cpu_usage_us = 2500000;
   g.memory_bytes = 0;
   Pressure_Line some = {};
   // Averages are kept in hundredths of a percent, so 152 shows as 1.5%.
   some.avg10 = 152;
   some.present = 1;
   Disk_Info d = {};
   d.busy_ms = 1500;
   // The record is an untyped pointer, so each row must pair it with the kind whose struct it
   // points to; the compiler cannot catch a mix-up.
   struct Case {
      Catalogue_Kind kind;
      const char *key;
      const void *record;
      const char *text;
   };
   // The same fan record is read through two keys: its value belongs to fan_rpm, and the
   // temperature key gives "-" instead of 1200 degrees.
   const std::vector<Case> cases = {
      {KIND_PROCESSES, "pid", &p, "4242"},
      {KIND_PROCESSES, "memory_resident_bytes", &p, "1.5 GiB"},
      {KIND_PROCESSES, "cpu_time_centiseconds", &p, "12:33:54.56"},
      {KIND_PROCESSES, "cpu_usage_percent", &p, "12.5%"},
      {KIND_PROCESSES, "command", &p, "make"},
      {KIND_CORES, "frequency_khz", &c, "-"},  // -1: could not be read
      {KIND_CORES, "temperature_celsius", &c, "61.0 \u00b0C"},
      {KIND_SENSORS, "temperature_celsius", &fan, "-"},  // a fan has no temperature
      {KIND_SENSORS, "fan_rpm", &fan, "1200 RPM"},
      {KIND_POWER, "ac_present", &ac, "yes"},
      {KIND_CGROUPS, "cpu_usec", &g, "2.5 s"},
      {KIND_CGROUPS, "memory", &g, "-"},
      {KIND_PRESSURE, "avg10", &some, "1.5%"},
      {KIND_DISKS, "busy_milliseconds", &d, "1.5 s"},
   };
   for (const Case &k : cases) {
      const Catalogue_Field *f = catalogue_field(k.kind, k.key);
      // Stops the test on an unknown key, because the next line dereferences the field.
      ASSERT_NE(f, nullptr) << k.key;
      EXPECT_EQ(catalogue_field_text(*f, k.record), k.text) << k.key;
   }
   // Lookups want the whole name: an unknown key gives null, and "file_system" without its last
   // letter gives -1.
   EXPECT_EQ(catalogue_field(KIND_PROCESSES, "no_such_key"), nullptr);
   EXPECT_EQ(catalogue_label(KIND_MEMORY, "swap_used_bytes"), "swap used");
   EXPECT_EQ(catalogue_kind_find("file_systems"), KIND_FILE_SYSTEMS);
   EXPECT_EQ(catalogue_kind_find("file_system"), -1);
   EXPECT_EQ(catalogue_kind_find("net_counters"), KIND_NET_COUNTERS);
}

// The resource kinds: a record whose present flag is 0 was not recorded, and the pressure
// lines are parts of one record, named in their CSV columns.
TEST(Catalogue, ResourceRecordsAndTheirParts)
{
   Korvantis_Resources r = {};
   const Catalogue_Table &load = catalogue_kind(KIND_LOAD);
   EXPECT_FALSE(catalogue_recorded(load, catalogue_resource_record(KIND_LOAD, r)));
   r.load.present = 1;
   EXPECT_TRUE(catalogue_recorded(load, catalogue_resource_record(KIND_LOAD, r)));
   // A kind without a present flag counts as recorded whatever it is given, so the address of the
   // whole struct serves here.
   EXPECT_TRUE(catalogue_recorded(catalogue_kind(KIND_DISKS), &r));  // no present flag
   // The two accessors divide the kinds between them: disks come as a list and have no single
   // record, load is a single record and has no list.
   EXPECT_EQ(catalogue_resource_record(KIND_DISKS, r), nullptr);
   EXPECT_EQ(catalogue_resource_list(KIND_LOAD, r), nullptr);

   const Catalogue_Table &pressure = catalogue_kind(KIND_PRESSURE);
   ASSERT_EQ(pressure.parts.size(), size_t(KORVANTIS_PRESSURE_LINES));
   // Just one line is marked present, so the loop can show that each part answers for its own flag
   // and not for the whole record.
   r.pressure.lines[PRESSURE_IO_FULL].present = 1;
   for (size_t i = 0; i < pressure.parts.size(); i++) {
      const Catalogue_Part &part = pressure.parts[i];
      // Part i must point at element i of the lines array, which ties the order of the parts to
      // the order of the enum.
      EXPECT_EQ(part.offset, offsetof(Pressure_Info, lines) + i * sizeof(Pressure_Line));
      EXPECT_EQ(
         catalogue_recorded(pressure, reinterpret_cast<const char *>(&r.pressure) + part.offset),
         i == PRESSURE_IO_FULL);
      ASSERT_NE(part.metric, nullptr);
      EXPECT_TRUE(part.metric->name.ends_with("_seconds_total")) << part.metric->name;
   }
   // The column name joins the part and the key of the field, here "memory_some" and "avg10".
   EXPECT_EQ(catalogue_part_column(pressure.parts[PRESSURE_MEMORY_SOME], pressure.fields[0]),
             "memory_some_avg10");
}

// Keys are unique within a table and written as they are quoted; every field lies inside
// its record; a published field names a family that follows the exporter's naming rules.
TEST(Catalogue, TablesHoldTogether)
{
   // The order must follow Catalogue_Kind, since the loop below pairs sizes with kinds by index.
   // An entry left out at the end would be 0 and fail the bounds check for that kind.
   const size_t sizes[KIND_COUNT] = {
      sizeof(Core_Info),        sizeof(Memory_Info),    sizeof(Sensor_Info),
      sizeof(uint8_t),          sizeof(Battery_Info),   sizeof(Interface_Info),
      sizeof(File_System_Info), sizeof(Process_Record), sizeof(Pressure_Line),
      sizeof(Cgroup_Info),      sizeof(Load_Info),      sizeof(Disk_Info),
      sizeof(Net_Counters)};
   std::vector<std::pair<const Catalogue_Table *, size_t>> tables;
   for (int k = 0; k < KIND_COUNT; k++)
      tables.emplace_back(&catalogue_kind(Catalogue_Kind(k)), sizes[k]);
   // The video table is not one of the kinds, so it is added by hand to go through the same
   // checks.
   tables.emplace_back(&catalogue_video(), sizeof(Memory_Video));
   for (const auto &[table, size] : tables) {
      std::set<std::string_view> keys;
      EXPECT_FALSE(table->fields.empty()) << table->key;
      for (const Catalogue_Field &f : table->fields) {
         // insert reports false in second when the key is already in the set.
         EXPECT_TRUE(keys.insert(f.key).second) << table->key << ": " << f.key << " twice";
         EXPECT_EQ(f.quoted, "\"" + std::string(f.key) + "\"");
         // A field may end exactly at the end of its record but not beyond it; otherwise reading
         // it would run into foreign memory.
         EXPECT_LE(size_t(f.offset) + f.size, size) << f.key;
         EXPECT_EQ(f.type == Catalogue_Type::TEXT, f.unit == U::TEXT) << f.key;
         EXPECT_FALSE(f.label.empty()) << f.key;
         // Fields that are not published have no metric, so the naming rules below do not apply to
         // them.
         if (!f.metric) continue;
         std::string_view name = f.metric->name;
         EXPECT_EQ(name.substr(0, 10), "korvantis_") << name;
         // Holds in both directions: a counter must end in "_total", and no other type may.
         EXPECT_EQ(f.metric->type == "counter", name.ends_with("_total")) << name;
      }
   }
}

}  // namespace
