// What korvantis_dump writes for each kind of object: the catalogue's fields of each record
// type, whose keys (units in the names) serve alike as JSON keys and CSV columns.
#pragma once

#include <Korvantis_Client.h>

#include <stddef.h>
#include <stdint.h>

#include <rapidjson/writer.h>

#include <string>
#include <string_view>

#include "dump_output.h"
#include "korvantis_catalogue.h"

// The kinds as the catalogue has them: names, fields and order.
using Dump_Kind = Catalogue_Kind;

// True for the kinds of the resource stream.
inline bool dump_kind_is_resource(int kind)
{
   return catalogue_kind_is_resource(kind);
}

// How the dump writes a time (--time): Unix seconds, ISO 8601 in UTC
// ("2026-12-31T16:00:00Z"), or ISO 8601 in local time with its offset
// ("2026-12-31T17:00:00+01:00").
enum class Time_Form { EPOCH, ISO, LOCAL };

// The ISO 8601 text of t in the form (ISO or LOCAL).
std::string dump_time_text(uint32_t t, Time_Form form);

// The JSON writer, with one addition for speed: the field names of the catalogue, plain
// identifiers of the programs, go out as they are instead of being scanned for characters
// to escape (every text from the log goes through the writer's String).
class Json_Writer : public rapidjson::Writer<Output> {
 public:
   explicit Json_Writer(Output &out) : Writer(out) {}
   // quoted: the name with its double quotes.
   void plain_key(std::string_view quoted)
   {
      Prefix(rapidjson::kStringType);
      os_->append(quoted);
   }
};

// Writes records of the kinds; one per dump, over the dump's output.
struct Record_Writer {
   Output &out;
   Json_Writer json;
   std::string scratch;
   Time_Form time_form = Time_Form::EPOCH;

   explicit Record_Writer(Output &o) : out(o), json(o) {}

   // The fields of one record of a list kind (cores, sensors, batteries, network, file
   // systems, processes) as members of the JSON object being written.
   void json_fields(Dump_Kind kind, const void *record);
   // The memory object's members, the power object's members.
   void json_memory(const Memory_Info &memory);
   void json_power(uint8_t power);
   // A whole JSON snapshot member "kind": [...] or {...}.
   void json_member(Dump_Kind kind, const Korvantis_Snapshot &snapshot);

   // A resource kind's member "kind": {...} or [...], when it was recorded; nothing else.
   void json_resource_member(Dump_Kind kind, const Korvantis_Resources &resources);
   // The CSV rows of a resource kind that takes CSV (pressure, load, disks, net_counters):
   // nothing when it was not recorded.
   void csv_resource_rows(Dump_Kind kind, const Korvantis_Resources &resources, uint32_t time);

   // The CSV header of a kind (after "time" and, with ticks, "tick").
   void csv_header(Dump_Kind kind, bool ticks);
   // One CSV row per record of the kind (one row for memory and power). tick < 0 leaves the
   // tick column empty; no tick column when !ticks.
   void csv_rows(Dump_Kind kind, const Korvantis_Snapshot &snapshot, uint32_t time, bool ticks,
                 int tick);
   void csv_list_rows(Dump_Kind kind, const Eina_List *list, uint32_t time, bool ticks, int tick);

   // A JSON string of a record's text field, made valid UTF-8.
   void json_text(const char *field, size_t size);

   // A time in the writer's form: a JSON number or string, a CSV cell.
   void json_time(uint32_t t);
   void csv_time(uint32_t t);

 private:
   // The text of the time written last: every row of a snapshot has the same.
   std::string_view _time_text(uint32_t t);
   uint32_t time_cached_ = 0;
   bool time_cache_valid_ = false;
   std::string time_cache_;
};
