#include "dump_summary.h"

#include <math.h>

#include <algorithm>
#include <charconv>
#include <string_view>

#include "dump_text.h"

namespace {

Summary_Process &_process(Summary &s, const Process_Record &r)
{
   std::vector<size_t> &same_pid = s.by_pid[uint64_t(uint32_t(r.pid))];
   for (size_t i : same_pid)
      if (s.processes[i].start == r.start) return s.processes[i];
   same_pid.push_back(s.processes.size());
   Summary_Process &p = s.processes.emplace_back();
   p.pid = r.pid;
   p.start = r.start;
   p.cpu_from = r.start >= int64_t(s.window_start) ? 0 : r.cpu_time;
   return p;
}

void _text_keep(std::string &kept, const char *field, size_t size)
{
   std::string_view text = record_text(field, size);
   if (text != kept) kept.assign(text);
}

// Shortest text that reads back as the same number.
std::string_view _number(double value, char (&buf)[32])
{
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
   return p.records ? round(p.usage_sum / p.records * 10.0) / 10.0 : 0.0;
}

void _json_number(Json_Writer &json, double value)
{
   char buf[32];
   std::string_view s = _number(value, buf);
   json.RawValue(s.data(), s.size(), rapidjson::kNumberType);
}

void _json_text(Record_Writer &w, const std::string &text)
{
   std::string_view clean = utf8_clean(text, &w.scratch);
   w.json.String(clean.data(), rapidjson::SizeType(clean.size()));
}

void _csv_text(Record_Writer &w, const std::string &text)
{
   w.out.push_back(',');
   csv_text_append(utf8_clean(text, &w.scratch), &w.out);
}

void _csv_number(Record_Writer &w, double value)
{
   char buf[32];
   w.out.push_back(',');
   w.out.append(_number(value, buf));
}

}  // namespace

void summary_add(Summary &summary, const Korvantis_Snapshot &snapshot)
{
   // The log's close empties the lists: the processes were not seen to end.
   if (snapshot.gap) return;
   summary.last_pass = snapshot.time;
   const Eina_List *l;
   void *data;
   EINA_LIST_FOREACH(snapshot.processes, l, data)
   {
      const Process_Record &r = *static_cast<const Process_Record *>(data);
      Summary_Process &p = _process(summary, r);
      if (!p.records) p.first_seen = snapshot.time;
      p.last_seen = snapshot.time;
      p.cpu_to = r.cpu_time;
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
   return std::max<int64_t>(p.cpu_to - p.cpu_from, 0);
}

std::vector<const Summary_Process *> summary_sorted(Summary &summary, size_t top)
{
   std::vector<const Summary_Process *> sorted;
   sorted.reserve(summary.processes.size());
   for (Summary_Process &p : summary.processes) {
      p.ended = p.last_seen < summary.last_pass;
      sorted.push_back(&p);
   }
   std::sort(sorted.begin(), sorted.end(), [](const Summary_Process *a, const Summary_Process *b) {
      int64_t ua = summary_cpu_used(*a), ub = summary_cpu_used(*b);
      if (ua != ub) return ua > ub;
      if (a->first_seen != b->first_seen) return a->first_seen < b->first_seen;
      if (a->pid != b->pid) return a->pid < b->pid;
      return a->start < b->start;
   });
   if (top && sorted.size() > top) sorted.resize(top);
   return sorted;
}

void summary_json_line(Record_Writer &w, const Summary_Process &p)
{
   Json_Writer &json = w.json;
   json.Reset(w.out);
   json.StartObject();
   json.Key("pid");
   json.Int(p.pid);
   json.Key("started");
   w.json_time(uint32_t(std::clamp<int64_t>(p.start, 0, UINT32_MAX)));
   json.Key("command");
   _json_text(w, p.command);
   json.Key("arguments");
   _json_text(w, p.arguments);
   json.Key("first_seen");
   w.json_time(p.first_seen);
   json.Key("last_seen");
   w.json_time(p.last_seen);
   json.Key("cpu_seconds");
   _json_number(json, _seconds(summary_cpu_used(p)));
   json.Key("cpu_usage_mean_percent");
   _json_number(json, _mean(p));
   json.Key("cpu_usage_peak_percent");
   _json_number(json, p.usage_peak);
   json.Key("memory_resident_peak_bytes");
   json.Int64(p.resident_peak);
   json.Key("ended");
   json.Bool(p.ended);
   json.EndObject();
   w.out.line_end();
}

void summary_csv_header(Record_Writer &w)
{
   w.out.append(
      "pid,started,command,arguments,first_seen,last_seen,cpu_seconds,cpu_usage_mean_percent,"
      "cpu_usage_peak_percent,memory_resident_peak_bytes,ended");
   w.out.line_end("\r\n");
}

void summary_csv_row(Record_Writer &w, const Summary_Process &p)
{
   char buf[32];
   auto r = std::to_chars(buf, buf + sizeof(buf), p.pid);
   w.out.append(std::string_view(buf, size_t(r.ptr - buf)));
   w.out.push_back(',');
   w.csv_time(uint32_t(std::clamp<int64_t>(p.start, 0, UINT32_MAX)));
   _csv_text(w, p.command);
   _csv_text(w, p.arguments);
   w.out.push_back(',');
   w.csv_time(p.first_seen);
   w.out.push_back(',');
   w.csv_time(p.last_seen);
   _csv_number(w, _seconds(summary_cpu_used(p)));
   _csv_number(w, _mean(p));
   _csv_number(w, p.usage_peak);
   r = std::to_chars(buf, buf + sizeof(buf), p.resident_peak);
   w.out.push_back(',');
   w.out.append(std::string_view(buf, size_t(r.ptr - buf)));
   w.out.append(p.ended ? ",true" : ",false");
   w.out.line_end("\r\n");
}
