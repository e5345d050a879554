/*
 * Folds the process records of many snapshots into one entry per process, then sorts and prints
 * the entries. summary_add finds or makes the entry through by_pid and updates its times, sums and
 * peaks. Once all snapshots are in, summary_sorted sets `ended` and returns pointers into
 * summary.processes, which stay valid only until another process is added. The JSON and CSV
 * writers both walk the list made by _fields, so names, order and values have one source.
 */
#include "dump_summary.h"

#include <math.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "dump_text.h"

namespace {

Summary_Process &_process(Summary &s, const Process_Record &r)
{
   // The cast through uint32_t keeps a negative pid from being sign-extended into the key. The
   // lists hold indexes, which stay right when the vector of processes moves.
   std::vector<size_t> &same_pid = s.by_pid[uint64_t(uint32_t(r.pid))];
   for (size_t i : same_pid)
      if (s.processes[i].start == r.start) return s.processes[i];
   same_pid.push_back(s.processes.size());
   Summary_Process &p = s.processes.emplace_back();
   p.pid = r.pid;
   p.start = r.start;
   // With a window from 1000, a process started at 1200 that shows 150 hundredths has used all 150
   // in the window. One started at 400 counts only what it adds to its first 150.
   p.cpu_from = r.start >= int64_t(s.window_start) ? 0 : r.cpu_time;
   return p;
}

void _text_keep(std::string &kept, const char *field, size_t size)
{
   std::string_view text = record_text(field, size);
   // The text is the same in most snapshots of a process; comparing first saves the copy.
   if (text != kept) kept.assign(text);
}

// Shortest text that reads back as the same number.
template <typename T>
std::string_view _number(T value, char (&buf)[32])
{
   // The view points into buf, so it must be used before buf is filled again.
   auto r = std::to_chars(buf, buf + sizeof(buf), value);
   return std::string_view(buf, size_t(r.ptr - buf));
}

double _seconds(int64_t centiseconds)
{
   return double(centiseconds) / 100.0;
}

// The mean to a tenth of a percent: the records hold whole percents.
double _mean(const Summary_Process &p)
{
   // A sum of 10 over 3 records is 3.33, times 10 rounds to 33, giving 3.3. No records give 0
   // instead of a division by zero.
   return p.records ? round(p.usage_sum / p.records * 10.0) / 10.0 : 0.0;
}

}  // namespace

void summary_add(Summary &summary, const Korvantis_Snapshot &snapshot)
{
   // The log's close empties the lists: the processes were not seen to end.
   if (snapshot.gap) return;
   // Set even when the snapshot has no processes, so that those seen earlier count as ended.
   summary.last_pass = snapshot.time;
   const Eina_List *l;
   void *data;
   EINA_LIST_FOREACH(snapshot.processes, l, data)
   {
      const Process_Record &r = *static_cast<const Process_Record *>(data);
      Summary_Process &p = _process(summary, r);
      // No records yet means _process has just made the entry.
      if (!p.records) p.first_seen = snapshot.time;
      p.last_seen = snapshot.time;
      p.cpu_to = r.cpu_time;
      // A single NaN or infinity would spoil the sum for the rest of the window.
      if (isfinite(r.cpu_usage)) {
         p.usage_sum += r.cpu_usage;
         p.usage_peak = std::max(p.usage_peak, r.cpu_usage);
      }
      p.records++;
      p.resident_peak = std::max(p.resident_peak, r.mem_rss);
      _text_keep(p.command, r.command, sizeof(r.command));
      _text_keep(p.arguments, r.arguments, sizeof(r.arguments));
   }
}

int64_t summary_cpu_used(const Summary_Process &p)
{
   // A CPU time that went back counts as 0, never as negative use.
   return std::max<int64_t>(p.cpu_to - p.cpu_from, 0);
}

std::vector<const Summary_Process *> summary_sorted(Summary &summary, size_t top)
{
   std::vector<const Summary_Process *> sorted;
   sorted.reserve(summary.processes.size());
   for (Summary_Process &p : summary.processes) {
      // Set for every process before the list is cut, by comparing with the last snapshot's time:
      // last seen at 90 with a last pass at 100 is ended, at 100 it is not.
      p.ended = p.last_seen < summary.last_pass;
      sorted.push_back(&p);
   }
   std::sort(sorted.begin(), sorted.end(), [](const Summary_Process *a, const Summary_Process *b) {
      int64_t ua = summary_cpu_used(*a), ub = summary_cpu_used(*b);
      if (ua != ub) return ua > ub;
      if (a->first_seen != b->first_seen) return a->first_seen < b->first_seen;
      if (a->pid != b->pid) return a->pid < b->pid;
      // Pid and start together tell any two entries apart, so no tie is left and the order is the
      // same on each run.
      return a->start < b->start;
   });
   if (top && sorted.size() > top) sorted.resize(top);
   return sorted;
}

namespace {

// One field of a summary line, in the order of the line and of the CSV columns.
struct Summary_Field {
   // The type tells which member holds the value: text for TEXT, d for NUMBER, i for the others.
   // The text pointer borrows from the process, which must outlive the field.
   enum { INT, TIME, TEXT, NUMBER, BOOL } type;
   const char *name;
   int64_t i = 0;
   double d = 0;
   const std::string *text = nullptr;
};

std::vector<Summary_Field> _fields(const Summary_Process &p)
{
   // A start outside the range of a 32-bit time is held at its nearest end instead of wrapping to
   // an unrelated date.
   uint32_t started = uint32_t(std::clamp<int64_t>(p.start, 0, UINT32_MAX));
   return {
      {Summary_Field::INT, "pid", p.pid},
      {Summary_Field::TIME, "started", started},
      {Summary_Field::TEXT, "command", 0, 0, &p.command},
      {Summary_Field::TEXT, "arguments", 0, 0, &p.arguments},
      {Summary_Field::TIME, "first_seen", p.first_seen},
      {Summary_Field::TIME, "last_seen", p.last_seen},
      {Summary_Field::NUMBER, "cpu_seconds", 0, _seconds(summary_cpu_used(p))},
      {Summary_Field::NUMBER, "cpu_usage_mean_percent", 0, _mean(p)},
      {Summary_Field::NUMBER, "cpu_usage_peak_percent", 0, p.usage_peak},
      {Summary_Field::INT, "memory_resident_peak_bytes", p.resident_peak},
      {Summary_Field::BOOL, "ended", p.ended},
   };
}

}  // namespace

void summary_json_line(Record_Writer &w, const Summary_Process &p)
{
   Json_Writer &json = w.json;
   // The writer takes one root value; the reset lets each line be a new one.
   json.Reset(w.out);
   json.StartObject();
   for (const Summary_Field &f : _fields(p)) {
      json.Key(f.name);
      switch (f.type) {
         case Summary_Field::INT:
            json.Int64(f.i);
            break;
         case Summary_Field::TIME:
            w.json_time(uint32_t(f.i));
            break;
         case Summary_Field::TEXT: {
            std::string_view clean = utf8_clean(*f.text, &w.scratch);
            json.String(clean.data(), rapidjson::SizeType(clean.size()));
            break;
         }
         case Summary_Field::NUMBER: {
            char buf[32];
            std::string_view text = _number(f.d, buf);
            // RawValue puts the digits of _number out unchanged, so JSON and CSV show the same
            // number.
            json.RawValue(text.data(), text.size(), rapidjson::kNumberType);
            break;
         }
         case Summary_Field::BOOL:
            json.Bool(f.i != 0);
            break;
      }
   }
   json.EndObject();
   w.out.line_end();
}

void summary_csv_header(Record_Writer &w)
{
   // Only the names are read, so an empty process will do; it must live through the loop because
   // the fields point to its texts.
   Summary_Process none;
   bool first = true;
   for (const Summary_Field &f : _fields(none)) {
      if (!first) w.out.push_back(',');
      first = false;
      w.out.append(f.name);
   }
   w.out.line_end("\r\n");
}

void summary_csv_row(Record_Writer &w, const Summary_Process &p)
{
   char buf[32];
   bool first = true;
   for (const Summary_Field &f : _fields(p)) {
      if (!first) w.out.push_back(',');
      first = false;
      switch (f.type) {
         case Summary_Field::INT:
            // append copies the digits, so buf can serve the next field.
            w.out.append(_number(f.i, buf));
            break;
         case Summary_Field::TIME:
            w.csv_time(uint32_t(f.i));
            break;
         case Summary_Field::TEXT:
            csv_text_append(utf8_clean(*f.text, &w.scratch), &w.out);
            break;
         case Summary_Field::NUMBER:
            w.out.append(_number(f.d, buf));
            break;
         case Summary_Field::BOOL:
            w.out.append(f.i ? "true" : "false");
            break;
      }
   }
   w.out.line_end("\r\n");
}
