// Renders the metrics page. The machine's names, HELP texts, labels and units are the field
// catalogue's (Prometheus's rules: base units, "_total" on counters, one label per kind of
// instance); the exporter's own figures are named here.
#include "exporter_metrics.h"

#include <math.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "korvantis_catalogue.h"
#include "korvantis_text.h"

namespace {

using Labels = std::vector<std::pair<std::string_view, std::string_view>>;

// One metric family: its samples are collected first, so that a family without any sample
// writes no HELP and TYPE lines either.
struct Family {
   std::string_view name;
   std::string_view type;
   std::string_view help;
   std::string samples;
   // The field's unit and the published one, for values that change unit on the way.
   Catalogue_Unit from = Catalogue_Unit::NONE, to = Catalogue_Unit::NONE;
};

Family _family(const Catalogue_Metric &m)
{
   return Family{m.name, m.type, m.help, {}};
}

// The family in which the field of the kind with the key is published.
Family _family(Catalogue_Kind kind, std::string_view key)
{
   const Catalogue_Field &f = *catalogue_field(kind, key);
   Family family = _family(*f.metric);
   family.from = f.unit;
   family.to = f.metric->unit;
   return family;
}

// The label that carries the field of the kind with the key.
std::string_view _label(Catalogue_Kind kind, std::string_view key)
{
   return catalogue_field(kind, key)->metric_label;
}

// A value of the family's field in the family's unit.
double _converted(const Family &f, double v)
{
   return catalogue_convert(v, f.from, f.to);
}

void _number(std::string &out, double v)
{
   char buf[32];
   if (isnan(v))
      out += "NaN";
   else if (isinf(v))
      out += v > 0 ? "+Inf" : "-Inf";
   else {
      // The shortest text that reads back as the same double.
      auto r = std::to_chars(buf, buf + sizeof(buf), v);
      out.append(buf, r.ptr);
   }
}

void _number(std::string &out, uint64_t v)
{
   out += std::to_string(v);
}

template <typename V>
void _sample(Family &f, const Labels &labels, V value, const char *suffix = "")
{
   std::string &out = f.samples;
   out += f.name;
   out += suffix;
   if (!labels.empty()) {
      out += '{';
      bool first = true;
      for (const auto &[name, value] : labels) {
         if (!first) out += ',';
         first = false;
         out += name;
         out += "=\"";
         out += exporter_label_escape(value);
         out += '"';
      }
      out += '}';
   }
   out += ' ';
   _number(out, value);
   out += '\n';
}

void _emit(std::string &page, const Family &f)
{
   if (f.samples.empty()) return;
   page += "# HELP ";
   page += f.name;
   page += ' ';
   page += f.help;
   page += "\n# TYPE ";
   page += f.name;
   page += ' ';
   page += f.type;
   page += '\n';
   page += f.samples;
}

// The fields of a table published as one family with a "kind" label each, family by family
// in the order of their first field; rec is the record they are read from.
void _kinds(std::string &page, std::span<const Catalogue_Field> fields, const void *rec,
            Labels instance = {})
{
   std::vector<const Catalogue_Metric *> done;
   for (const Catalogue_Field &first : fields) {
      if (!first.metric || first.metric_kind.empty()) continue;
      if (std::find(done.begin(), done.end(), first.metric) != done.end()) continue;
      done.push_back(first.metric);
      Family family = _family(*first.metric);
      for (const Catalogue_Field &f : fields) {
         if (f.metric != first.metric) continue;
         Labels l = instance;
         l.emplace_back(CATALOGUE_KIND_LABEL, f.metric_kind);
         _sample(family, l, catalogue_value(f, rec).u);
      }
      _emit(page, family);
   }
}

void _machine(std::string &page, const Exporter_Machine &m)
{
   Family busy = _family(KIND_CORES, "busy_percent");
   Family freq = _family(KIND_CORES, "frequency_khz");
   Family ctemp = _family(KIND_CORES, "temperature_celsius");
   std::string_view core = _label(KIND_CORES, "core");
   for (const Exporter_Core &c : m.cores) {
      std::string id = std::to_string(c.id);
      Labels l{{core, id}};
      _sample(busy, l, _converted(busy, c.percent));
      if (c.freq >= 0) _sample(freq, l, _converted(freq, c.freq));
      if (c.temp != -999) _sample(ctemp, l, double(c.temp));
   }
   _emit(page, busy);
   _emit(page, freq);
   _emit(page, ctemp);
   if (!m.pass) return;
   const Exporter_Pass &p = *m.pass;

   const Memory_Info &mi = p.memory;
   _kinds(page, catalogue_kind(KIND_MEMORY).fields, &mi);
   const Catalogue_Table &video = catalogue_video();
   Family cards = _family(*video.fields[0].metric);
   for (uint64_t i = 0; i < mi.video_count && i < KORVANTIS_VIDEO_MAX; i++) {
      std::string card = std::to_string(i);
      for (const Catalogue_Field &f : video.fields)
         _sample(cards, {{video.index_label, card}, {CATALOGUE_KIND_LABEL, f.metric_kind}},
                 catalogue_value(f, &mi.video[i]).u);
   }
   _emit(page, cards);

   Family temp = _family(KIND_SENSORS, "temperature_celsius");
   Family fan = _family(KIND_SENSORS, "fan_rpm");
   std::string_view chip = _label(KIND_SENSORS, "name"), label = _label(KIND_SENSORS, "child_name");
   std::set<std::pair<std::string_view, std::string_view>> seen;
   for (const Exporter_Sensor &s : p.sensors) {
      if (!seen.insert({s.chip, s.label}).second) continue;
      _sample(s.is_fan ? fan : temp, {{chip, s.chip}, {label, s.label}}, s.value);
   }
   _emit(page, temp);
   _emit(page, fan);

   Family ac = _family(KIND_POWER, "ac_present");
   _sample(ac, {}, uint64_t(p.power ? 1 : 0));
   _emit(page, ac);

   Family bat_info = _family(*catalogue_kind(KIND_BATTERIES).info_metric);
   Family bat_present = _family(KIND_BATTERIES, "present");
   Family bat_ratio = _family(KIND_BATTERIES, "charge_percent");
   Family bat_full = _family(KIND_BATTERIES, "charge_full_mwh_or_mah");
   Family bat_now = _family(KIND_BATTERIES, "charge_current_mwh_or_mah");
   std::string_view battery = _label(KIND_BATTERIES, "name"),
                    vendor = _label(KIND_BATTERIES, "vendor"),
                    model = _label(KIND_BATTERIES, "model");
   for (const Exporter_Battery &b : p.batteries) {
      Labels l{{battery, b.name}};
      _sample(bat_info, {{battery, b.name}, {vendor, b.vendor}, {model, b.model}}, uint64_t(1));
      _sample(bat_present, l, uint64_t(b.present ? 1 : 0));
      _sample(bat_ratio, l, _converted(bat_ratio, b.percent));
      _sample(bat_full, l, uint64_t(b.charge_full));
      _sample(bat_now, l, uint64_t(b.charge_current));
   }
   for (const Family *f : {&bat_info, &bat_present, &bat_ratio, &bat_full, &bat_now})
      _emit(page, *f);

   Family rx = _family(KIND_NETWORK, "received_bytes");
   Family tx = _family(KIND_NETWORK, "sent_bytes");
   std::string_view interface = _label(KIND_NETWORK, "name");
   std::set<std::string_view> names;
   for (const Exporter_Interface &i : p.interfaces) {
      if (!names.insert(i.name).second) continue;
      _sample(rx, {{interface, i.name}}, i.received);
      _sample(tx, {{interface, i.name}}, i.sent);
   }
   _emit(page, rx);
   _emit(page, tx);

   // Read and written are the rates of the log summed by the follower (exporter_state.h).
   Family fs_size = _family(KIND_FILE_SYSTEMS, "total_bytes");
   Family fs_used = _family(KIND_FILE_SYSTEMS, "used_bytes");
   Family fs_read = _family(KIND_FILE_SYSTEMS, "read_bytes_per_second");
   Family fs_written = _family(KIND_FILE_SYSTEMS, "written_bytes_per_second");
   std::string_view device = _label(KIND_FILE_SYSTEMS, "source"),
                    mountpoint = _label(KIND_FILE_SYSTEMS, "mount_point"),
                    fstype = _label(KIND_FILE_SYSTEMS, "type");
   seen.clear();
   for (const Exporter_File_System &fs : p.file_systems) {
      if (!seen.insert({fs.device, fs.mount}).second) continue;
      Labels l{{device, fs.device}, {mountpoint, fs.mount}, {fstype, fs.type}};
      _sample(fs_size, l, fs.size);
      _sample(fs_used, l, fs.used);
      _sample(fs_read, l, fs.read);
      _sample(fs_written, l, fs.written);
   }
   for (const Family *f : {&fs_size, &fs_used, &fs_read, &fs_written}) _emit(page, *f);

   Family procs = _family(*catalogue_kind(KIND_PROCESSES).count_metric);
   _sample(procs, {}, uint64_t(p.process_count));
   _emit(page, procs);
   Family p_ratio = _family(KIND_PROCESSES, "cpu_usage_percent");
   Family p_cpu = _family(KIND_PROCESSES, "cpu_time_centiseconds");
   Family p_rss = _family(KIND_PROCESSES, "memory_resident_bytes");
   std::string_view pid_label = _label(KIND_PROCESSES, "pid"),
                    command = _label(KIND_PROCESSES, "command");
   for (const Exporter_Process &proc : p.top) {
      std::string pid = std::to_string(proc.pid);
      Labels l{{pid_label, pid}, {command, proc.command}};
      _sample(p_ratio, l, _converted(p_ratio, proc.cpu_usage));
      _sample(p_cpu, l, _converted(p_cpu, double(proc.cpu_time)));
      _sample(p_rss, l, uint64_t(proc.rss > 0 ? proc.rss : 0));
   }
   for (const Family *f : {&p_ratio, &p_cpu, &p_rss}) _emit(page, *f);
}

}  // namespace

std::string exporter_label_escape(std::string_view value)
{
   std::string out;
   out.reserve(value.size());
   const auto *p = reinterpret_cast<const unsigned char *>(value.data());
   for (size_t i = 0; i < value.size();) {
      size_t bad, n = utf8_sequence(p + i, value.size() - i, &bad);
      if (n == 0) {
         out += UTF8_REPLACEMENT;
         i++;
         continue;
      }
      if (n == 1) {
         char c = value[i];
         if (c == '\\')
            out += "\\\\";
         else if (c == '"')
            out += "\\\"";
         else if (c == '\n')
            out += "\\n";
         else
            out += c;
      } else {
         out.append(value.substr(i, n));
      }
      i += n;
   }
   return out;
}

std::string exporter_metrics_render(const Exporter_View &view)
{
   std::string page;
   page.reserve(16384);
   Family up{"korvantis_up",
             "gauge",
             "1 while the daemon runs and its live log is read and current; 0 withdraws every "
             "state series.",
             {}};
   _sample(up, {}, uint64_t(view.up ? 1 : 0));
   _emit(page, up);
   if (view.up && view.machine) _machine(page, *view.machine);

   Family age{"korvantis_exporter_newest_record_age_seconds",
              "gauge",
              "Seconds since the newest full pass the exporter has read from the live log.",
              {}};
   if (view.record_age >= 0) _sample(age, {}, view.record_age);
   _emit(page, age);
   Family restarts{"korvantis_exporter_follow_restarts_total",
                   "counter",
                   "Times the follower started over on a new live log (rotation, replacement) "
                   "or saw the daemon start again.",
                   {}};
   _sample(restarts, {}, view.follow_restarts);
   _emit(page, restarts);
   Family errors{"korvantis_exporter_log_errors_total",
                 "counter",
                 "Times the live log was found corrupt or unreadable.",
                 {}};
   _sample(errors, {}, view.log_errors);
   _emit(page, errors);
   Family scrape{"korvantis_exporter_scrape_duration_seconds",
                 "summary",
                 "Time taken to build the metrics page of earlier scrapes.",
                 {}};
   _sample(scrape, {}, view.scrape_seconds, "_sum");
   _sample(scrape, {}, view.scrapes, "_count");
   _emit(page, scrape);
   return page;
}
