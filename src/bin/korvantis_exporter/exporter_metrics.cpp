// Renders the metrics page. Names follow Prometheus's rules: base units (bytes, seconds,
// hertz, celsius, ratios 0 to 1), "_total" on counters, one label per kind of instance.
#include "exporter_metrics.h"

#include <math.h>

#include <charconv>
#include <set>
#include <utility>
#include <vector>

#include "korvantis_text.h"

namespace {

using Labels = std::vector<std::pair<const char *, std::string_view>>;

// One metric family: its samples are collected first, so that a family without any sample
// writes no HELP and TYPE lines either.
struct Family {
   // These three are bare pointers, not copies. Whatever they point at must outlive the Family;
   // here they are string literals, some reached through the pressure table.
   const char *name;
   const char *type;
   const char *help;
   // Finished sample lines, each ending in a line feed. _emit copies them out unchanged.
   std::string samples;
};

// The text format spells the special values NaN, +Inf and -Inf, which to_chars would write as
// "nan" and "inf", so they are handled before it is called.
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
      // to_chars writes no terminating zero; r.ptr marks the end of the text. The shortest form of
      // a double takes at most 24 characters, so 32 bytes suffice.
      out.append(buf, r.ptr);
   }
}

// Whole numbers keep every digit here, where a double would round above 2^53. A plain int matches
// neither overload better than the other and does not compile, hence the uint64_t(...) casts at
// the callers.
void _number(std::string &out, uint64_t v)
{
   out += std::to_string(v);
}

// Appends one line such as name{core="0"} 0.5 to the family. The type of the value picks the
// _number overload, so it decides between integer and floating-point text. The suffix goes on the
// sample's name only; the HELP and TYPE lines keep the bare name.
template <typename V>
void _sample(Family &f, const Labels &labels, V value, const char *suffix = "")
{
   std::string &out = f.samples;
   out += f.name;
   out += suffix;
   // Without labels the braces are left out altogether: "korvantis_up 1".
   if (!labels.empty()) {
      out += '{';
      bool first = true;
      // Inside this loop `value` is the label's text and hides the parameter of the same name;
      // after the loop it means the sample's number again.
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

// The format wants all samples of a family in one block under its HELP and TYPE lines. That is why
// callers fill several families side by side in one loop and emit them one after the other when it
// is done. The help text is written unescaped, so it must hold no line feed or backslash.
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

// The pressure totals and the cgroups of the resource stream, where recorded.
void _resources(std::string &page, const Exporter_Pass &p)
{
   // some: at least one task waited; full: all non-idle tasks were stalled at once.
   struct {
      int line;
      const char *name;
      const char *help;
   } const pressure[] = {
      {PRESSURE_CPU_SOME, "korvantis_pressure_cpu_waiting_seconds_total",
       "Time at least one task waited for a CPU."},
      {PRESSURE_CPU_FULL, "korvantis_pressure_cpu_stalled_seconds_total",
       "Time all non-idle tasks waited for a CPU at once."},
      {PRESSURE_MEMORY_SOME, "korvantis_pressure_memory_waiting_seconds_total",
       "Time at least one task waited for memory."},
      {PRESSURE_MEMORY_FULL, "korvantis_pressure_memory_stalled_seconds_total",
       "Time all non-idle tasks waited for memory at once."},
      {PRESSURE_IO_SOME, "korvantis_pressure_io_waiting_seconds_total",
       "Time at least one task waited for I/O."},
      {PRESSURE_IO_FULL, "korvantis_pressure_io_stalled_seconds_total",
       "Time all non-idle tasks waited for I/O at once."},
   };
   for (const auto &e : pressure) {
      const Pressure_Line &l = p.pressure.lines[e.line];
      // A pressure line that was not recorded gives no series at all, rather than a zero that
      // would read as "never waited".
      if (!l.present) continue;
      Family f{e.name, "counter", e.help, {}};
      // Microseconds to seconds: a total of 2500000 is written as 2.5.
      _sample(f, {}, double(l.total_us) / 1e6);
      _emit(page, f);
   }
   Family cpu{"korvantis_cgroup_cpu_usage_seconds_total",
              "counter",
              "CPU time used by the control group and its children (depth 2 at most).",
              {}};
   Family mem{"korvantis_cgroup_memory_bytes",
              "gauge",
              "Memory charged to the control group and its children (depth 2 at most).",
              {}};
   // The two figures are independent: a group with only one of them appears in that family alone.
   // By the help texts a group's figures include its children, so adding up a parent and its child
   // counts the child twice.
   for (const Exporter_Cgroup &g : p.cgroups) {
      Labels l{{"cgroup", g.path}};
      if (g.has_cpu) _sample(cpu, l, double(g.cpu_usage_us) / 1e6);
      if (g.has_memory) _sample(mem, l, g.memory);
   }
   _emit(page, cpu);
   _emit(page, mem);
}

// Writes the state series: the cores first, which need no pass, then everything taken from the
// pass. Label values are string_views into the machine or into local strings, so both must stay
// unchanged until _sample has copied them into the family.
void _machine(std::string &page, const Exporter_Machine &m)
{
   Family busy{"korvantis_cpu_busy_ratio",
               "gauge",
               "Share of the last interval the core was busy (0 to 1).",
               {}};
   Family freq{"korvantis_cpu_frequency_hertz", "gauge", "Current frequency of the core.", {}};
   Family ctemp{"korvantis_cpu_temperature_celsius", "gauge", "Temperature of the core.", {}};
   for (const Exporter_Core &c : m.cores) {
      // A named string, because the label keeps only a view of it; a temporary would be gone
      // before _sample reads it.
      std::string id = std::to_string(c.id);
      Labels l{{"core", id}};
      _sample(busy, l, c.percent / 100.0);
      // The factor turns kilohertz into hertz: 2400000 becomes 2400000000. A negative frequency
      // means there is none to report.
      if (c.freq >= 0) _sample(freq, l, double(c.freq) * 1000.0);
      // Only -999 stands for "no reading"; other temperatures below zero are written as they are.
      if (c.temp != -999) _sample(ctemp, l, double(c.temp));
   }
   _emit(page, busy);
   _emit(page, freq);
   _emit(page, ctemp);
   // Without a pass only the core families are written, and `p` below must not be bound to a null
   // pointer.
   if (!m.pass) return;
   const Exporter_Pass &p = *m.pass;

   Family mem{"korvantis_memory_bytes",
              "gauge",
              "Physical memory by kind: total, used (not available to new work), cached, "
              "buffered, shared, zfs_arc.",
              {}};
   const Memory_Info &mi = p.memory;
   // The first pair spells out its type so that the list's type can be deduced. The kinds overlap,
   // "total" being the whole, so a sum over them has no meaning.
   for (const auto &[kind, v] : {std::pair<const char *, uint64_t>{"total", mi.total},
                                 {"used", mi.used},
                                 {"cached", mi.cached},
                                 {"buffered", mi.buffered},
                                 {"shared", mi.shared},
                                 {"zfs_arc", mi.zfs_arc_used}})
      _sample(mem, {{"kind", kind}}, v);
   _emit(page, mem);
   Family swap{"korvantis_swap_bytes", "gauge", "Swap space by kind: total, used.", {}};
   _sample(swap, {{"kind", "total"}}, mi.swap_total);
   _sample(swap, {{"kind", "used"}}, mi.swap_used);
   _emit(page, swap);
   Family video{"korvantis_video_memory_bytes",
                "gauge",
                "Memory of each video card by kind: total, used.",
                {}};
   // The smaller of the count and KORVANTIS_VIDEO_MAX ends the loop. The card label is just the
   // position in the array, and with no card the family is left out.
   for (uint64_t i = 0; i < mi.video_count && i < KORVANTIS_VIDEO_MAX; i++) {
      std::string card = std::to_string(i);
      _sample(video, {{"card", card}, {"kind", "total"}}, mi.video[i].total);
      _sample(video, {{"card", card}, {"kind", "used"}}, mi.video[i].used);
   }
   _emit(page, video);

   Family temp{"korvantis_sensor_temperature_celsius",
               "gauge",
               "Temperature of each sensor, by chip and label.",
               {}};
   Family fan{"korvantis_fan_speed_rpm", "gauge", "Speed of each fan, by chip and label.", {}};
   std::set<std::pair<std::string_view, std::string_view>> seen;
   for (const Exporter_Sensor &s : p.sensors) {
      // A page must not hold the same series twice, so the first sensor with a given chip and
      // label wins and later ones are skipped.
      if (!seen.insert({s.chip, s.label}).second) continue;
      _sample(s.is_fan ? fan : temp, {{"chip", s.chip}, {"label", s.label}}, s.value);
   }
   _emit(page, temp);
   _emit(page, fan);

   Family ac{"korvantis_power_ac_online", "gauge", "1 when the machine runs on mains power.", {}};
   _sample(ac, {}, uint64_t(p.power ? 1 : 0));
   _emit(page, ac);

   Family bat_info{"korvantis_battery_info",
                   "gauge",
                   "Constant 1 for each battery, with its vendor and model.",
                   {}};
   Family bat_present{"korvantis_battery_present", "gauge", "1 when the battery is in place.", {}};
   Family bat_ratio{"korvantis_battery_charge_ratio",
                    "gauge",
                    "Charge of the battery as a share of its full charge (0 to 1).",
                    {}};
   Family bat_full{"korvantis_battery_charge_full",
                   "gauge",
                   "Charge of the battery when full, in its own unit (mWh or mAh).",
                   {}};
   Family bat_now{"korvantis_battery_charge_current",
                  "gauge",
                  "Charge left in the battery, in its own unit (mWh or mAh).",
                  {}};
   for (const Exporter_Battery &b : p.batteries) {
      Labels l{{"battery", b.name}};
      // Vendor and model are labels of this constant series only. The other battery series carry
      // just the name, which is enough to join them with this one.
      _sample(bat_info, {{"battery", b.name}, {"vendor", b.vendor}, {"model", b.model}},
              uint64_t(1));
      _sample(bat_present, l, uint64_t(b.present ? 1 : 0));
      _sample(bat_ratio, l, double(b.percent) / 100.0);
      // Charges are passed on unconverted, so the figures of two batteries compare only if both
      // use the same unit.
      _sample(bat_full, l, uint64_t(b.charge_full));
      _sample(bat_now, l, uint64_t(b.charge_current));
   }
   for (const Family *f : {&bat_info, &bat_present, &bat_ratio, &bat_full, &bat_now})
      _emit(page, *f);

   Family rx{"korvantis_network_receive_bytes_total",
             "counter",
             "Bytes received by the interface since it was attached.",
             {}};
   Family tx{"korvantis_network_transmit_bytes_total",
             "counter",
             "Bytes sent by the interface since it was attached.",
             {}};
   std::set<std::string_view> names;
   for (const Exporter_Interface &i : p.interfaces) {
      // As with the sensors, a repeated interface name keeps its first entry, for both directions.
      if (!names.insert(i.name).second) continue;
      _sample(rx, {{"interface", i.name}}, i.received);
      _sample(tx, {{"interface", i.name}}, i.sent);
   }
   _emit(page, rx);
   _emit(page, tx);

   Family fs_size{"korvantis_filesystem_size_bytes", "gauge", "Size of the file system.", {}};
   Family fs_used{
      "korvantis_filesystem_used_bytes", "gauge", "Bytes in use on the file system.", {}};
   Family fs_read{"korvantis_filesystem_read_bytes_total",
                  "counter",
                  "Bytes read from the file system's device since the exporter first saw it.",
                  {}};
   Family fs_written{"korvantis_filesystem_written_bytes_total",
                     "counter",
                     "Bytes written to the file system's device since the exporter first saw it.",
                     {}};
   // The set is used again for pairs of device and mount point. Left uncleared, a pair equal to
   // some sensor's chip and label would be taken for a duplicate.
   seen.clear();
   for (const Exporter_File_System &fs : p.file_systems) {
      // One device mounted in two places gives two sets of series; only an exact repeat of device
      // and mount point is dropped.
      if (!seen.insert({fs.device, fs.mount}).second) continue;
      Labels l{{"device", fs.device}, {"mountpoint", fs.mount}, {"fstype", fs.type}};
      _sample(fs_size, l, fs.size);
      _sample(fs_used, l, fs.used);
      _sample(fs_read, l, fs.read);
      _sample(fs_written, l, fs.written);
   }
   for (const Family *f : {&fs_size, &fs_used, &fs_read, &fs_written}) _emit(page, *f);

   _resources(page, p);

   Family procs{"korvantis_processes", "gauge", "Number of processes.", {}};
   _sample(procs, {}, uint64_t(p.process_count));
   _emit(page, procs);
   Family p_ratio{"korvantis_process_cpu_usage_ratio",
                  "gauge",
                  "CPU used by the process over the last interval, in CPUs (1 is one CPU busy); "
                  "the busiest processes only.",
                  {}};
   Family p_cpu{"korvantis_process_cpu_seconds_total",
                "counter",
                "User and system CPU time of the process; the busiest processes only.",
                {}};
   Family p_rss{"korvantis_process_resident_memory_bytes",
                "gauge",
                "Resident memory of the process; the busiest processes only.",
                {}};
   // The list holds only the busiest processes, so a process's series come and go as it enters and
   // leaves the list, even while it is still running.
   for (const Exporter_Process &proc : p.top) {
      std::string pid = std::to_string(proc.pid);
      Labels l{{"pid", pid}, {"command", proc.command}};
      // Percent of one CPU to CPUs: 150 becomes 1.5, so the ratio can exceed 1.
      _sample(p_ratio, l, proc.cpu_usage / 100.0);
      // The CPU time is counted in hundredths of a second: 12345 becomes 123.45.
      _sample(p_cpu, l, double(proc.cpu_time) / 100.0);
      // Clamped before the cast, since a negative size would wrap to a huge unsigned number.
      _sample(p_rss, l, uint64_t(proc.rss > 0 ? proc.rss : 0));
   }
   for (const Family *f : {&p_ratio, &p_cpu, &p_rss}) _emit(page, *f);
}

}  // namespace

// Walks the value one UTF-8 sequence at a time. The three characters to escape are single bytes,
// so longer sequences are copied whole. For example, the bytes a, double quote, 0xFF come out as
// a, backslash, double quote, U+FFFD.
std::string exporter_label_escape(std::string_view value)
{
   std::string out;
   out.reserve(value.size());
   const auto *p = reinterpret_cast<const unsigned char *>(value.data());
   for (size_t i = 0; i < value.size();) {
      size_t bad, n = utf8_sequence(p + i, value.size() - i, &bad);
      // Zero means no valid sequence starts here. Exactly one byte is replaced and skipped, so
      // valid text right after a bad byte is still kept, and the loop moves on in every case.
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
   // A starting size to spare reallocations, not a limit.
   page.reserve(16384);
   Family up{"korvantis_up",
             "gauge",
             "1 while the daemon runs and its live log is read and current; 0 withdraws every "
             "state series.",
             {}};
   _sample(up, {}, uint64_t(view.up ? 1 : 0));
   _emit(page, up);
   // When the state is not current its series vanish from the page instead of repeating old
   // values, while the exporter's own figures below are still served.
   if (view.up && view.machine) _machine(page, *view.machine);

   Family age{"korvantis_exporter_newest_record_age_seconds",
              "gauge",
              "Seconds since the newest full pass the exporter has read from the live log.",
              {}};
   // A negative age means no pass was seen; the family then has no sample and _emit writes nothing
   // for it.
   if (view.record_age >= 0) _sample(age, {}, view.record_age);
   _emit(page, age);
   Family restarts{"korvantis_exporter_follow_restarts_total",
                   "counter",
                   "Times the follower started over on a new live log (rotation, replacement) "
                   "or saw the daemon start again.",
                   {}};
   // Written even at 0, so that a later rise shows as an increase from a known start.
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
   // A summary without quantiles: the sum divided by the count gives the mean, 2.5 seconds over 10
   // scrapes being 0.25 each. The scrape being rendered is in neither figure, as its time is added
   // only once the page is built.
   _sample(scrape, {}, view.scrape_seconds, "_sum");
   _sample(scrape, {}, view.scrapes, "_count");
   _emit(page, scrape);
   return page;
}
