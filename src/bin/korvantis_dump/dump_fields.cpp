/*
 * Turns records into JSON members and CSV rows, driven by the catalogue's field tables rather than
 * by code per record type. For each field a value is fetched by the record's address, converted to
 * the unit it is written in, then printed by the JSON or the CSV printer. JSON drops some missing
 * figures, while CSV keeps an empty cell for them, so rows stay aligned with the header. The
 * header and the row writers walk parts, fields and video slots in the same order and must change
 * together. Text cleaning and time formatting reuse buffers in the writer, so their results are
 * used up at once.
 */
#include "dump_fields.h"

#include <math.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <charconv>
#include <span>

#include "dump_text.h"

namespace {

using Table = std::span<const Catalogue_Field>;
using Value = Catalogue_Value;

Table _table_of(Dump_Kind kind)
{
   return catalogue_kind(kind).fields;
}

// Shortest text that reads back as the same number.
template <typename T>
std::string_view _number(T value, char (&buf)[32])
{
   // With no format or precision given, to_chars picks the shortest form that round-trips, and 32
   // bytes hold any 64-bit integer or double. It writes no terminating NUL, so the length comes
   // from r.ptr.
   auto r = std::to_chars(buf, buf + sizeof(buf), value);
   return std::string_view(buf, size_t(r.ptr - buf));
}

void _csv_value(const Value &v, Output *out)
{
   char buf[32];
   switch (v.kind) {
      // A missing value adds nothing; the comma already written by _csv_table leaves an empty
      // cell.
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
      // Kept apart from DOUBLE because the shortest text depends on the type: 0.1 held as a float
      // prints as 0.1, but widened to double it would print as 0.10000000149011612.
      case Value::FLOAT:
         out->append(_number(v.f, buf));
         break;
   }
}

}  // namespace

// The cleaned text may live in scratch, so it is handed to the JSON writer before anything else
// can reuse that buffer.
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
         // The digits go in as raw number text, so JSON shows the same figure as the CSV cell
         // instead of the JSON library's own formatting.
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

// The field's value in the unit the dump writes it in.
Value _written(const Catalogue_Field &f, const void *record)
{
   Value v = catalogue_value(f, record);
   // Values written as held keep their integer or float kind and so their exact digits; a
   // converted one always becomes a DOUBLE, even when it started as an integer. NONE passes
   // through so that the printers still see it as missing.
   if (f.written == Catalogue_Unit::AS_HELD || v.kind == Value::NONE) return v;
   v.d = catalogue_convert(catalogue_number(v), f.unit, f.written);
   v.kind = Value::DOUBLE;
   return v;
}

void _json_table(Record_Writer &w, Table table, const void *record)
{
   for (const Catalogue_Field &f : table) {
      if (f.type == Catalogue_Type::TEXT) {
         w.json.plain_key(f.quoted);
         w.json_text(static_cast<const char *>(record) + f.offset, f.size);
         continue;
      }
      Value v = _written(f, record);
      // A figure whose source the record lacks has no key at all.
      if (v.kind == Value::NONE && f.absent == Catalogue_Absent::UNSET_BIT) continue;
      w.json.plain_key(f.quoted);
      _json_value(w.json, v);
   }
}

void _csv_table(Record_Writer &w, Table table, const void *record)
{
   for (const Catalogue_Field &f : table) {
      // The comma goes before each cell, since the time cell always opens the row; it is written
      // even for a missing value, which keeps later columns in place.
      w.out.push_back(',');
      if (f.type == Catalogue_Type::TEXT) {
         csv_text_append(utf8_clean(catalogue_text(f, record), &w.scratch), &w.out);
      } else {
         _csv_value(_written(f, record), &w.out);
      }
   }
}

void _csv_row_start(Record_Writer &w, uint32_t time, bool ticks, int tick)
{
   char buf[32];
   w.csv_time(time);
   // Without ticks the row has no tick column at all; with them, a negative tick leaves the column
   // empty, matching the header's "time,tick".
   if (!ticks) return;
   w.out.push_back(',');
   if (tick >= 0) w.out.append(_number(tick, buf));
}

}  // namespace

// Any form other than LOCAL is written in UTC with a trailing Z.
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
   // Overwrites the terminator strftime left at text + n. The sign is taken off first so that both
   // parts divide as positive numbers: -12600 seconds gives 12600 / 3600 = 3 and 210 % 60 = 30,
   // hence "-03:30".
   snprintf(text + n, sizeof(text) - n, "%c%02ld:%02ld", sign, offset / 3600, offset / 60 % 60);
   return text;
}

// Rows of one snapshot share their time, so the last text is kept and formatted again only when t
// changes. The view points into time_cache_ and holds only until a call with another time. The
// cache is keyed by t alone, so changing time_form after a call would still return the old form
// for the same t.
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

// Writes only the members; the caller opens and closes the object around them.
void Record_Writer::json_fields(Dump_Kind kind, const void *record)
{
   _json_table(*this, _table_of(kind), record);
}

void Record_Writer::json_memory(const Memory_Info &memory)
{
   _json_table(*this, _table_of(KIND_MEMORY), &memory);
   const Catalogue_Table &video = catalogue_video();
   json.Key(video.key.data(), rapidjson::SizeType(video.key.size()));
   json.StartArray();
   // The recorded count is capped to the slots the array has, so a larger one cannot lead the loop
   // past its end.
   uint64_t count =
      memory.video_count < KORVANTIS_VIDEO_MAX ? memory.video_count : KORVANTIS_VIDEO_MAX;
   for (uint64_t i = 0; i < count; i++) {
      json.StartObject();
      _json_table(*this, video.fields, &memory.video[i]);
      json.EndObject();
   }
   json.EndArray();
}

void Record_Writer::json_power(uint8_t power)
{
   // Fields are read by offset from a record's address, so the single byte can stand as a record
   // of its own.
   _json_table(*this, _table_of(KIND_POWER), &power);
}

void Record_Writer::json_member(Dump_Kind kind, const Korvantis_Snapshot &snapshot)
{
   std::string_view key = catalogue_kind(kind).key;
   json.Key(key.data(), rapidjson::SizeType(key.size()));
   // These two kinds are one record per snapshot and become an object; the rest are lists and
   // become an array, which is written as [] when the list is empty.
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
   EINA_LIST_FOREACH(catalogue_list(kind, snapshot), l, record)
   {
      json.StartObject();
      json_fields(kind, record);
      json.EndObject();
   }
   json.EndArray();
}

void Record_Writer::csv_header(Dump_Kind kind, bool ticks)
{
   out.append(ticks ? "time,tick" : "time");
   const Catalogue_Table &table = catalogue_kind(kind);
   // A table with parts gets one column for each pair of part and field, part by part: 2 parts of
   // 3 fields make 6 columns. csv_resource_rows fills them in this order.
   for (const Catalogue_Part &part : table.parts)
      for (const Catalogue_Field &f : table.fields) {
         out.push_back(',');
         out.append(catalogue_part_column(part, f));
      }
   if (table.parts.empty())
      for (const Catalogue_Field &f : table.fields) {
         out.push_back(',');
         out.append(f.key);
      }
   // Columns for all KORVANTIS_VIDEO_MAX slots are named whatever the machine has, so the header
   // does not depend on a snapshot.
   if (kind == KIND_MEMORY) {
      const Catalogue_Table &video = catalogue_video();
      out.push_back(',');
      out.append(video.count_key);
      for (size_t i = 0; i < KORVANTIS_VIDEO_MAX; i++)
         for (const Catalogue_Field &f : video.fields) {
            out.push_back(',');
            out.append(catalogue_video_column(i, f));
         }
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
      _csv_table(*this, _table_of(KIND_POWER), &snapshot.power);
      out.line_end("\r\n");
      return;
   }
   // Memory alone goes on below, because its row carries the video columns after the table's own.
   if (kind != KIND_MEMORY) {
      csv_list_rows(kind, catalogue_list(kind, snapshot), time, ticks, tick);
      return;
   }
   const Memory_Info &m = snapshot.memory;
   _csv_row_start(*this, time, ticks, tick);
   _csv_table(*this, _table_of(KIND_MEMORY), &m);
   char buf[32];
   out.push_back(',');
   // The count is written as recorded, without the cap that json_memory applies to its loop.
   out.append(_number(m.video_count, buf));
   Table video = catalogue_video().fields;
   // Slots beyond the count still get one comma per field, so the row has as many cells as the
   // header.
   for (uint64_t i = 0; i < KORVANTIS_VIDEO_MAX; i++) {
      if (i < m.video_count)
         _csv_table(*this, video, &m.video[i]);
      else
         for (size_t k = 0; k < video.size(); k++) out.push_back(',');
   }
   out.line_end("\r\n");
}

namespace {

const void *_part(const void *record, const Catalogue_Part &part)
{
   return static_cast<const char *>(record) + part.offset;
}

bool _any_part_recorded(const Catalogue_Table &table, const void *record)
{
   for (const Catalogue_Part &part : table.parts)
      if (catalogue_recorded(table, _part(record, part))) return true;
   return false;
}

// The parts of a record as members group: {name: {fields}}, a part not recorded left out,
// and a group without any part recorded too.
void _json_parts(Record_Writer &w, const Catalogue_Table &table, const void *record)
{
   std::span<const Catalogue_Part> parts = table.parts;
   for (size_t i = 0; i < parts.size();) {
      // A group is a run of neighbouring parts with the same group name: for a, a, b the first
      // turn covers 0 to 1 and the next starts at 2. Parts of one group must therefore stay
      // adjacent in the catalogue, or its key would be written twice.
      size_t end = i;
      bool any = false;
      for (; end < parts.size() && parts[end].group == parts[i].group; end++)
         any = any || catalogue_recorded(table, _part(record, parts[end]));
      // Checked before the key is written, since a key already in the output cannot be taken back.
      if (any) {
         w.json.Key(parts[i].group.data(), rapidjson::SizeType(parts[i].group.size()));
         w.json.StartObject();
         for (size_t k = i; k < end; k++) {
            const void *line = _part(record, parts[k]);
            if (!catalogue_recorded(table, line)) continue;
            w.json.Key(parts[k].name.data(), rapidjson::SizeType(parts[k].name.size()));
            w.json.StartObject();
            _json_table(w, table.fields, line);
            w.json.EndObject();
         }
         w.json.EndObject();
      }
      i = end;
   }
}

}  // namespace

void Record_Writer::json_resource_member(Dump_Kind kind, const Korvantis_Resources &r)
{
   const Catalogue_Table &table = catalogue_kind(kind);
   // An empty Eina list is NULL, so it does not enter this branch but goes on to the single-record
   // lookup, where a NULL record writes no key.
   if (const Eina_List *list = catalogue_resource_list(kind, r)) {
      json.Key(table.key.data(), rapidjson::SizeType(table.key.size()));
      json.StartArray();
      const Eina_List *l;
      void *record;
      EINA_LIST_FOREACH(list, l, record)
      {
         json.StartObject();
         _json_table(*this, table.fields, record);
         json.EndObject();
      }
      json.EndArray();
      return;
   }
   const void *record = catalogue_resource_record(kind, r);
   if (!record) return;
   // Tables with parts are judged part by part, as one recorded part is enough to make the member
   // worth writing.
   if (table.parts.empty() ? !catalogue_recorded(table, record)
                           : !_any_part_recorded(table, record))
      return;
   json.Key(table.key.data(), rapidjson::SizeType(table.key.size()));
   json.StartObject();
   if (table.parts.empty())
      _json_table(*this, table.fields, record);
   else
      _json_parts(*this, table, record);
   json.EndObject();
}

void Record_Writer::csv_resource_rows(Dump_Kind kind, const Korvantis_Resources &r, uint32_t time)
{
   const Catalogue_Table &table = catalogue_kind(kind);
   // Chosen by kind and not by a non-NULL list, so an empty list simply gives no rows.
   if (kind == KIND_DISKS || kind == KIND_CGROUPS) {
      csv_list_rows(kind, catalogue_resource_list(kind, r), time, false, -1);
      return;
   }
   const void *record = catalogue_resource_record(kind, r);
   if (!record) return;
   if (table.parts.empty()) {
      if (!catalogue_recorded(table, record)) return;
      _csv_row_start(*this, time, false, -1);
      _csv_table(*this, table.fields, record);
      out.line_end("\r\n");
      return;
   }
   // With nothing recorded the whole row is left out, rather than a time followed by empty cells.
   if (!_any_part_recorded(table, record)) return;
   _csv_row_start(*this, time, false, -1);
   // Here a missing part keeps its place with one comma per field, where JSON would leave it out.
   for (const Catalogue_Part &part : table.parts) {
      const void *line = _part(record, part);
      if (catalogue_recorded(table, line))
         _csv_table(*this, table.fields, line);
      else
         for (size_t k = 0; k < table.fields.size(); k++) out.push_back(',');
   }
   out.line_end("\r\n");
}
