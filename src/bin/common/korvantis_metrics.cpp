/*
 * Turns an Exporter_Machine into metric families, each holding its samples as finished text lines,
 * and hands them one by one to the caller's emit function. metrics_machine_write goes through the
 * cores first and then through the shared pass, if there is one. The helpers take names, help
 * texts, labels and units from the catalogue, fill their families in a loop over the records and
 * emit them after it, so that a family's samples stay together. metrics_family_text puts the HELP
 * and TYPE lines before a family's samples. No state is kept from one call to the next.
 */
#include "korvantis_metrics.h"

#include <math.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <span>

#include "korvantis_text.h"

namespace {

// Where the families go, and the stamp their samples carry.
struct Sink {
   // A view only: the text behind it must last until metrics_machine_write returns.
   std::string_view stamp;
   // Gets a reference to a family that is local to its helper, so a receiver that needs the family
   // later must copy it.
   Metrics_Emit emit;
   void *data;
};

// Sets no units to convert between: a caller that wants _converted sets from and to itself, as
// _resources does, or uses the overload below.
Metrics_Family _family(const Sink &sink, const Catalogue_Metric &m)
{
   Metrics_Family family = metrics_family(m);
   family.stamp = sink.stamp;
   return family;
}

// The family in which the field of the kind with the key is published.
Metrics_Family _family(const Sink &sink, Catalogue_Kind kind, std::string_view key)
{
   // The key must be in the kind's table and its field must be published, for both pointers are
   // followed without a check.
   const Catalogue_Field &f = *catalogue_field(kind, key);
   Metrics_Family family = _family(sink, *f.metric);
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
double _converted(const Metrics_Family &f, double v)
{
   // From PERCENT to RATIO, 25 becomes 0.25. A pair of units that catalogue_convert does not know
   // leaves v as it is.
   return catalogue_convert(v, f.from, f.to);
}

// NaN and the infinities are spelled out because the text format wants "NaN", "+Inf" and "-Inf",
// where to_chars would write "nan" and "inf". The shortest form of a double takes at most 24
// characters, so buf is large enough.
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

// Keeps integers exact: as a double, 9007199254740993 would come out as 9007199254740992. The
// largest value has 20 digits.
void _number(std::string &out, uint64_t v)
{
   char buf[24];
   auto r = std::to_chars(buf, buf + sizeof(buf), v);
   out.append(buf, r.ptr);
}

// V picks the _number overload. A family named x with the label a of value b and a sample of 3
// gives the line x{a="b"} 3; without labels the braces are left out.
template <typename V>
void _sample(Metrics_Family &f, const Metrics_Labels &labels, V value, const char *suffix)
{
   std::string &out = f.samples;
   out += f.name;
   out += suffix;
   if (!labels.empty()) {
      out += '{';
      bool first = true;
      // Inside this loop value is the label's text and hides the sample's number, which is meant
      // again after the loop.
      for (const auto &[name, value] : labels) {
         if (!first) out += ',';
         first = false;
         // Only the label's value is escaped, so its name must already be a valid one.
         out += name;
         out += "=\"";
         out += metrics_label_escape(value);
         out += '"';
      }
      out += '}';
   }
   out += ' ';
   _number(out, value);
   // Nothing is put between number and stamp: a stamp that is not empty must begin with its own
   // space.
   out += f.stamp;
   out += '\n';
}

// Skipping empty families keeps a machine without batteries, for example, from showing battery
// families with no samples.
void _emit(const Sink &sink, const Metrics_Family &f)
{
   if (!f.samples.empty()) sink.emit(f, sink.data);
}

// The fields of a table published as one family with a "kind" label each, family by family
// in the order of their first field; rec is the record they are read from.
void _kinds(const Sink &sink, std::span<const Catalogue_Field> fields, const void *rec)
{
   // Holds the families already written, compared by address. Fields with the metrics A, B, A give
   // A with two samples, then B with one; without this list A would be emitted twice.
   std::vector<const Catalogue_Metric *> done;
   for (const Catalogue_Field &first : fields) {
      if (!first.metric || first.metric_kind.empty()) continue;
      if (std::find(done.begin(), done.end(), first.metric) != done.end()) continue;
      done.push_back(first.metric);
      Metrics_Family family = _family(sink, *first.metric);
      for (const Catalogue_Field &f : fields) {
         if (f.metric != first.metric) continue;
         // Reads the unsigned member without conversion or a test for absence, so a field
         // published by kind must be an unsigned number or a flag, already in its family's unit.
         metrics_sample(family, {{CATALOGUE_KIND_LABEL, f.metric_kind}}, catalogue_value(f, rec).u);
      }
      _emit(sink, family);
   }
}

void _cores(const Sink &sink, const Exporter_Machine &m)
{
   Metrics_Family busy = _family(sink, KIND_CORES, "busy_percent");
   Metrics_Family freq = _family(sink, KIND_CORES, "frequency_khz");
   Metrics_Family ctemp = _family(sink, KIND_CORES, "temperature_celsius");
   std::string_view core = _label(KIND_CORES, "core");
   for (const Exporter_Core &c : m.cores) {
      std::string id = std::to_string(c.id);
      Metrics_Labels l{{core, id}};
      metrics_sample(busy, l, _converted(busy, c.percent));
      // An unknown frequency (-1) leaves the sample out. From kilohertz to hertz, 2400000 becomes
      // 2400000000.
      if (c.freq >= 0) metrics_sample(freq, l, _converted(freq, c.freq));
      // Compared with the exact mark, since a temperature below zero is valid. The cast chooses
      // the double overload; a plain int32_t would fit both equally and not compile.
      if (c.temp != -999) metrics_sample(ctemp, l, double(c.temp));
   }
   for (const Metrics_Family *f : {&busy, &freq, &ctemp}) _emit(sink, *f);
}

void _memory(const Sink &sink, const Exporter_Pass &p)
{
   const Memory_Info &mi = p.memory;
   _kinds(sink, catalogue_kind(KIND_MEMORY).fields, &mi);
   const Catalogue_Table &video = catalogue_video();
   // The one family takes the samples of all the video fields, so the table's first field must
   // have a metric.
   Metrics_Family cards = _family(sink, *video.fields[0].metric);
   // The second limit keeps a count larger than the array from reading past mi.video.
   for (uint64_t i = 0; i < mi.video_count && i < KORVANTIS_VIDEO_MAX; i++) {
      std::string card = std::to_string(i);
      for (const Catalogue_Field &f : video.fields)
         metrics_sample(cards, {{video.index_label, card}, {CATALOGUE_KIND_LABEL, f.metric_kind}},
                        catalogue_value(f, &mi.video[i]).u);
   }
   _emit(sink, cards);
}

void _sensors_power_batteries(const Sink &sink, const Exporter_Pass &p)
{
   Metrics_Family temp = _family(sink, KIND_SENSORS, "temperature_celsius");
   Metrics_Family fan = _family(sink, KIND_SENSORS, "fan_rpm");
   std::string_view chip = _label(KIND_SENSORS, "name"), label = _label(KIND_SENSORS, "child_name");
   std::set<std::pair<std::string_view, std::string_view>> seen;
   for (const Exporter_Sensor &s : p.sensors) {
      // Two samples with the same labels in one family would make the page invalid, so the first
      // record of a pair wins. The views in seen point into p, which does not change here.
      if (!seen.insert({s.chip, s.label}).second) continue;
      metrics_sample(s.is_fan ? fan : temp, {{chip, s.chip}, {label, s.label}}, s.value);
   }
   _emit(sink, temp);
   _emit(sink, fan);

   Metrics_Family ac = _family(sink, KIND_POWER, "ac_present");
   // Any value other than 0 is published as 1.
   metrics_sample(ac, {}, uint64_t(p.power ? 1 : 0));
   _emit(sink, ac);

   Metrics_Family bat_info = _family(sink, *catalogue_kind(KIND_BATTERIES).info_metric);
   Metrics_Family bat_present = _family(sink, KIND_BATTERIES, "present");
   Metrics_Family bat_ratio = _family(sink, KIND_BATTERIES, "charge_percent");
   Metrics_Family bat_full = _family(sink, KIND_BATTERIES, "charge_full_mwh_or_mah");
   Metrics_Family bat_now = _family(sink, KIND_BATTERIES, "charge_current_mwh_or_mah");
   std::string_view battery = _label(KIND_BATTERIES, "name"),
                    vendor = _label(KIND_BATTERIES, "vendor"),
                    model = _label(KIND_BATTERIES, "model");
   for (const Exporter_Battery &b : p.batteries) {
      Metrics_Labels l{{battery, b.name}};
      // The constant 1 only carries the texts. The battery's other samples have just its name as
      // label, by which a query can join them to vendor and model.
      metrics_sample(bat_info, {{battery, b.name}, {vendor, b.vendor}, {model, b.model}},
                     uint64_t(1));
      metrics_sample(bat_present, l, uint64_t(b.present ? 1 : 0));
      metrics_sample(bat_ratio, l, _converted(bat_ratio, b.percent));
      metrics_sample(bat_full, l, uint64_t(b.charge_full));
      metrics_sample(bat_now, l, uint64_t(b.charge_current));
   }
   for (const Metrics_Family *f : {&bat_info, &bat_present, &bat_ratio, &bat_full, &bat_now})
      _emit(sink, *f);
}

void _network_file_systems(const Sink &sink, const Exporter_Pass &p)
{
   Metrics_Family rx = _family(sink, KIND_NETWORK, "received_bytes");
   Metrics_Family tx = _family(sink, KIND_NETWORK, "sent_bytes");
   std::string_view interface = _label(KIND_NETWORK, "name");
   std::set<std::string_view> names;
   for (const Exporter_Interface &i : p.interfaces) {
      // A repeated name is dropped for both directions at once, so received and sent come from the
      // same record.
      if (!names.insert(i.name).second) continue;
      metrics_sample(rx, {{interface, i.name}}, i.received);
      metrics_sample(tx, {{interface, i.name}}, i.sent);
   }
   _emit(sink, rx);
   _emit(sink, tx);

   // Read and written are the rates of the log summed by the follower (korvantis_machine.h).
   Metrics_Family fs_size = _family(sink, KIND_FILE_SYSTEMS, "total_bytes");
   Metrics_Family fs_used = _family(sink, KIND_FILE_SYSTEMS, "used_bytes");
   // The keys name rates, but the samples below are the summed bytes, written without conversion.
   Metrics_Family fs_read = _family(sink, KIND_FILE_SYSTEMS, "read_bytes_per_second");
   Metrics_Family fs_written = _family(sink, KIND_FILE_SYSTEMS, "written_bytes_per_second");
   std::string_view device = _label(KIND_FILE_SYSTEMS, "source"),
                    mountpoint = _label(KIND_FILE_SYSTEMS, "mount_point"),
                    fstype = _label(KIND_FILE_SYSTEMS, "type");
   std::set<std::pair<std::string_view, std::string_view>> seen;
   for (const Exporter_File_System &fs : p.file_systems) {
      // The type is no part of the pair: records that differ in it alone count as the same, like
      // in Exporter_Disk_Sums.
      if (!seen.insert({fs.device, fs.mount}).second) continue;
      Metrics_Labels l{{device, fs.device}, {mountpoint, fs.mount}, {fstype, fs.type}};
      metrics_sample(fs_size, l, fs.size);
      metrics_sample(fs_used, l, fs.used);
      metrics_sample(fs_read, l, fs.read);
      metrics_sample(fs_written, l, fs.written);
   }
   for (const Metrics_Family *f : {&fs_size, &fs_used, &fs_read, &fs_written}) _emit(sink, *f);
}

// The pressure totals and the cgroups of the resource stream, where recorded.
void _resources(const Sink &sink, const Exporter_Pass &p)
{
   const Catalogue_Table &pressure = catalogue_kind(KIND_PRESSURE);
   const Catalogue_Field &total = *catalogue_field(KIND_PRESSURE, "total_us");
   for (const Catalogue_Part &part : pressure.parts) {
      // The part's offset counts from the start of Pressure_Info, while the table's present flag
      // and fields are then read relative to this line.
      const void *line = reinterpret_cast<const char *>(&p.pressure) + part.offset;
      // A pass built without resources has a zeroed pressure, so its lines all count as not
      // recorded and give no family.
      if (!part.metric || !catalogue_recorded(pressure, line)) continue;
      Metrics_Family f = _family(sink, *part.metric);
      // The family belongs to the part and the unit held to the field, so they are joined here by
      // hand. From microseconds to seconds, 2500000 becomes 2.5.
      f.from = total.unit;
      f.to = part.metric->unit;
      metrics_sample(f, {}, _converted(f, catalogue_number(catalogue_value(total, line))));
      _emit(sink, f);
   }
   Metrics_Family cpu = _family(sink, KIND_CGROUPS, "cpu_usec");
   Metrics_Family mem = _family(sink, KIND_CGROUPS, "memory");
   std::string_view cgroup = _label(KIND_CGROUPS, "path");
   for (const Exporter_Cgroup &g : p.cgroups) {
      Metrics_Labels l{{cgroup, g.path}};
      // Each figure has its own flag: a group that lacks one of them still publishes the other,
      // and a missing one is not shown as 0.
      if (g.has_cpu) metrics_sample(cpu, l, _converted(cpu, double(g.cpu_usage_us)));
      if (g.has_memory) metrics_sample(mem, l, g.memory);
   }
   _emit(sink, cpu);
   _emit(sink, mem);
}

// The process's pid and command only: its arguments can hold secrets.
void _processes(const Sink &sink, const Exporter_Pass &p)
{
   Metrics_Family procs = _family(sink, *catalogue_kind(KIND_PROCESSES).count_metric);
   // Counts the whole process list, not just the busiest ones written below.
   metrics_sample(procs, {}, uint64_t(p.process_count));
   _emit(sink, procs);
   Metrics_Family p_ratio = _family(sink, KIND_PROCESSES, "cpu_usage_percent");
   Metrics_Family p_cpu = _family(sink, KIND_PROCESSES, "cpu_time_centiseconds");
   Metrics_Family p_rss = _family(sink, KIND_PROCESSES, "memory_resident_bytes");
   std::string_view pid_label = _label(KIND_PROCESSES, "pid"),
                    command = _label(KIND_PROCESSES, "command");
   for (const Exporter_Process &proc : p.top) {
      std::string pid = std::to_string(proc.pid);
      Metrics_Labels l{{pid_label, pid}, {command, proc.command}};
      metrics_sample(p_ratio, l, _converted(p_ratio, proc.cpu_usage));
      metrics_sample(p_cpu, l, _converted(p_cpu, double(proc.cpu_time)));
      // A negative size would wrap when made unsigned, -1 becoming 18446744073709551615, so it is
      // published as 0.
      metrics_sample(p_rss, l, uint64_t(proc.rss > 0 ? proc.rss : 0));
   }
   for (const Metrics_Family *f : {&p_ratio, &p_cpu, &p_rss}) _emit(sink, *f);
}

}  // namespace

// Fills in only what the catalogue knows; the stamp and the units to convert between are left for
// the caller to set.
Metrics_Family metrics_family(const Catalogue_Metric &metric)
{
   Metrics_Family family;
   family.name = metric.name;
   family.type = metric.type;
   family.help = metric.help;
   family.unit = metric.unit;
   return family;
}

// The suffix goes right after the family's name, before the labels.
void metrics_sample(Metrics_Family &family, const Metrics_Labels &labels, double value,
                    const char *suffix)
{
   _sample(family, labels, value, suffix);
}

// Integers of other types need a cast to uint64_t, as the calls above have: a plain int fits both
// overloads equally well.
void metrics_sample(Metrics_Family &family, const Metrics_Labels &labels, uint64_t value,
                    const char *suffix)
{
   _sample(family, labels, value, suffix);
}

// Appends to the page and leaves it as it was for a family without samples. The help text is
// copied unescaped, so it must not hold a line break.
void metrics_family_text(std::string &page, const Metrics_Family &f)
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

void metrics_machine_write(const Exporter_Machine &machine, std::string_view stamp,
                           Metrics_Emit emit, void *data)
{
   const Sink sink{stamp, emit, data};
   _cores(sink, machine);
   // Without a pass the core families are still written.
   if (!machine.pass) return;
   const Exporter_Pass &p = *machine.pass;
   _memory(sink, p);
   _sensors_power_batteries(sink, p);
   _network_file_systems(sink, p);
   _resources(sink, p);
   _processes(sink, p);
}

// Makes raw bytes fit between the quotes of a label: a"b becomes a\"b, and a line break becomes
// \n, which would otherwise end the sample. Other single-byte characters, control characters
// included, pass unchanged.
std::string metrics_label_escape(std::string_view value)
{
   std::string out;
   out.reserve(value.size());
   const auto *p = reinterpret_cast<const unsigned char *>(value.data());
   for (size_t i = 0; i < value.size();) {
      // A length of 0 means no valid sequence starts here. One byte is then replaced and the
      // search goes on at the next, so the loop always moves forward and valid text after a broken
      // byte is kept.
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
         // Copied whole: the bytes of a longer UTF-8 sequence are all 0x80 or above, so none can
         // be a quote, a backslash or a line break.
         out.append(value.substr(i, n));
      }
      i += n;
   }
   return out;
}
