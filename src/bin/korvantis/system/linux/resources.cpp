// The machine's resource figures the main log has no room for: pressure stall information
// (/proc/pressure), the load averages (/proc/loadavg), block device counters
// (/proc/diskstats) and the TCP and UDP counters (/proc/net/snmp).
#include "system/linux/kernel_files.h"
#include "system/linux/resources.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string_view>

namespace {

// "0.52" as hundredths (52); "12.5" as 1250. False when no digit comes first.
bool _hundredths(const char **p, uint32_t *out)
{
   uint64_t whole;
   // The parse moves the caller's pointer past the digits it used, so after success it stands on
   // the dot or on whatever follows the number.
   if (!system_parse_u64(p, &whole)) return false;
   uint64_t part = 0;
   if (**p == '.') {
      ++*p;
      // Both rounds run even when the digits end early, which pads the fraction: for "12.5" part
      // becomes 5, then 50, giving 1250. Further digits are skipped and not rounded, so "0.529"
      // gives 52 and the pointer still ends up behind the whole number.
      for (int digits = 0; digits < 2; digits++) {
         part *= 10;
         if (**p >= '0' && **p <= '9') part += uint64_t(*(*p)++ - '0');
      }
      while (**p >= '0' && **p <= '9') ++*p;
   }
   *out = uint32_t(whole * 100 + part);
   return true;
}

// The value after "key=" in a line; false when the key is not in it.
const char *_after(std::string_view line, const char *key)
{
   size_t at = line.find(key);
   // The pointer leads into the text behind the view and carries no end of its own, so the number
   // parsed there has to stop at the first character that is not a digit.
   return at == std::string_view::npos ? nullptr : line.data() + at + strlen(key);
}

bool _line_parse(std::string_view line, Pressure_Line *out)
{
   // The figures are collected in a local record and copied out only once all four keys have
   // parsed; a line with a missing key leaves the caller's record as it was.
   Pressure_Line l = {};
   const char *p;
   if (!(p = _after(line, "avg10=")) || !_hundredths(&p, &l.avg10)) return false;
   if (!(p = _after(line, "avg60=")) || !_hundredths(&p, &l.avg60)) return false;
   if (!(p = _after(line, "avg300=")) || !_hundredths(&p, &l.avg300)) return false;
   if (!(p = _after(line, "total=")) || !system_parse_u64(&p, &l.total_us)) return false;
   l.present = 1;
   *out = l;
   return true;
}

// Calls f(line) for each line of a NUL-terminated text.
template <typename F>
void _lines(const char *text, F f)
{
   // A final newline produces no extra empty line, while a last line without one is still
   // delivered. Blank lines in between arrive as empty views, and every view points into the text,
   // so it must not outlive it.
   for (const char *p = text; *p;) {
      const char *end = strchr(p, '\n');
      std::string_view line(p, end ? size_t(end - p) : strlen(p));
      f(line);
      if (!end) break;
      p = end + 1;
   }
}

}  // namespace

bool resources_pressure_parse(const char *text, Pressure_Line *some, Pressure_Line *full)
{
   bool any = false;
   _lines(text, [&](std::string_view line) {
      // Comparing at position 0 is valid for a line shorter than five characters too; it just does
      // not match.
      if (line.compare(0, 5, "some ") == 0) any |= _line_parse(line, some);
      if (line.compare(0, 5, "full ") == 0) any |= _line_parse(line, full);
   });
   return any;
}

Eina_Bool pressure_info(Pressure_Info *info)
{
   if (!info) return EINA_FALSE;
   return korvantis_guard("path", Eina_Bool(EINA_FALSE), [&]() -> Eina_Bool {
      // Clearing first means a failed read leaves zeros and present = 0, not the figures of an
      // earlier call.
      memset(info, 0, sizeof(*info));
      static const char *const files[] = {"/proc/pressure/cpu", "/proc/pressure/memory",
                                          "/proc/pressure/io"};
      bool any = false;
      for (int i = 0; i < 3; i++) {
         char buf[512];
         // A resource whose file gives nothing is skipped and its two records stay zero; the call
         // succeeds as long as one line of one file parsed.
         if (system_read(system_path(files[i]).c_str(), buf, sizeof(buf)) <= 0) continue;
         // The records lie in pairs in the order of the files: cpu some and full at 0 and 1,
         // memory at 2 and 3, io at 4 and 5.
         any |= resources_pressure_parse(buf, &info->lines[2 * i], &info->lines[2 * i + 1]);
      }
      return any ? EINA_TRUE : EINA_FALSE;
   });
}

Eina_Bool load_info(Load_Info *info)
{
   if (!info) return EINA_FALSE;
   return korvantis_guard("path", Eina_Bool(EINA_FALSE), [&]() -> Eina_Bool {
      memset(info, 0, sizeof(*info));
      char buf[256];
      if (system_read(system_path("/proc/loadavg").c_str(), buf, sizeof(buf)) <= 0)
         return EINA_FALSE;
      // "0.52 0.58 0.59 2/345 12345": three averages, running/all tasks, the last pid.
      const char *p = buf;
      uint64_t running, tasks;
      Load_Info l = {};
      while (*p == ' ') p++;
      if (!_hundredths(&p, &l.load_1)) return EINA_FALSE;
      while (*p == ' ') p++;
      if (!_hundredths(&p, &l.load_5)) return EINA_FALSE;
      while (*p == ' ') p++;
      if (!_hundredths(&p, &l.load_15)) return EINA_FALSE;
      // The order matters: after "2" the pointer stands on the slash, which the middle test checks
      // and steps over so that the last parse starts at "345". The pid behind it is not read.
      if (!system_parse_u64(&p, &running) || *p++ != '/' || !system_parse_u64(&p, &tasks))
         return EINA_FALSE;
      l.running = uint32_t(running);
      l.tasks = uint32_t(tasks);
      l.present = 1;
      *info = l;
      return EINA_TRUE;
   });
}

namespace {

void _disks_find(Eina_List **list)
{
   std::string text;
   {
      char buf[65536];
      if (system_read(system_path("/proc/diskstats").c_str(), buf, sizeof(buf)) <= 0) return;
      text = buf;
   }
   _lines(text.c_str(), [&](std::string_view line) {
      // major minor name, then reads merged sectors ms, writes merged sectors ms, in flight,
      // io ms, weighted ms (Documentation/admin-guide/iostats.rst); later kernels add more.
      std::string owned(line);
      // The line's own copy ends in NUL, so a line with too few fields cannot run on into the
      // numbers of the next one.
      const char *p = owned.c_str();
      uint64_t major, minor;
      if (!system_parse_u64(&p, &major) || !system_parse_u64(&p, &minor)) return;
      while (*p == ' ') p++;
      const char *name = p;
      while (*p && *p != ' ') p++;
      std::string_view dev(name, size_t(p - name));
      // The indexes follow the field order above: v[0] reads, v[2] sectors read, v[4] writes, v[6]
      // sectors written, v[8] in flight. A line with fewer than eleven counters is dropped, and
      // extra ones are ignored.
      uint64_t v[11] = {};
      for (uint64_t &x : v)
         if (!system_parse_u64(&p, &x)) return;
      if (dev.empty() || (v[0] == 0 && v[4] == 0)) return;  // never used
      auto *d = static_cast<Disk_Info *>(calloc(1, sizeof(Disk_Info)));
      if (!d) {
         EINA_LOG_ERR("safety check failed: disk == NULL");
         return;
      }
      system_copy(d->name, sizeof(d->name), dev);
      d->major = uint32_t(major);
      d->minor = uint32_t(minor);
      // Only partitions have a "partition" attribute (Documentation/ABI/testing/sysfs-block).
      struct stat st;
      std::string attr = system_path("/sys/dev/block/" + std::to_string(major) + ":" +
                                     std::to_string(minor) + "/partition");
      // Any failure of stat, not just a missing attribute, makes the device count as a whole disk.
      d->partition = stat(attr.c_str(), &st) == 0 ? 1 : 0;
      d->reads = v[0];
      // The kernel counts sectors of 512 bytes here whatever the device's real block size, so 8
      // sectors are 4096 bytes.
      d->read_bytes = v[2] * 512;
      d->writes = v[4];
      d->written_bytes = v[6] * 512;
      d->in_flight = v[8];
      d->busy_ms = v[9];
      // This time is weighted by the requests in flight: four of them pending for 10 ms add 40
      // here but only 10 to busy_ms.
      d->queue_ms = v[10];
      *list = eina_list_append(*list, d);
   });
}

}  // namespace

Eina_List *disks_find(void)
{
   return system_list_guard("list", _disks_find);
}

namespace {

// The value under `name` of the two "Proto: ..." lines (names, then values) of one protocol.
struct Snmp_Key {
   // Includes the colon, because it is compared with the whole first word of a line.
   const char *proto;
   const char *name;
   // Eight bytes are written at this offset, so each field named in the table must be a uint64_t.
   size_t offset;
};

#define KV_SNMP(proto, name, field)              \
   {                                             \
      proto, name, offsetof(Net_Counters, field) \
   }
constexpr Snmp_Key _snmp_keys[] = {
   KV_SNMP("Tcp:", "ActiveOpens", tcp_active_opens),
   KV_SNMP("Tcp:", "PassiveOpens", tcp_passive_opens),
   KV_SNMP("Tcp:", "AttemptFails", tcp_attempt_fails),
   KV_SNMP("Tcp:", "EstabResets", tcp_estab_resets),
   KV_SNMP("Tcp:", "CurrEstab", tcp_curr_estab),
   KV_SNMP("Tcp:", "InSegs", tcp_in_segs),
   KV_SNMP("Tcp:", "OutSegs", tcp_out_segs),
   KV_SNMP("Tcp:", "RetransSegs", tcp_retrans_segs),
   KV_SNMP("Tcp:", "InErrs", tcp_in_errs),
   KV_SNMP("Tcp:", "OutRsts", tcp_out_rsts),
   KV_SNMP("Udp:", "InDatagrams", udp_in_datagrams),
   KV_SNMP("Udp:", "NoPorts", udp_no_ports),
   KV_SNMP("Udp:", "InErrors", udp_in_errors),
   KV_SNMP("Udp:", "OutDatagrams", udp_out_datagrams),
   KV_SNMP("Udp:", "RcvbufErrors", udp_rcvbuf_errors),
   KV_SNMP("Udp:", "SndbufErrors", udp_sndbuf_errors),
};
#undef KV_SNMP

// Splits at runs of blanks and never yields an empty word, so callers may look at a word's first
// character. The words are views into the line's text.
std::vector<std::string_view> _words(std::string_view line)
{
   std::vector<std::string_view> words;
   size_t i = 0;
   while (i < line.size()) {
      while (i < line.size() && line[i] == ' ') i++;
      size_t start = i;
      while (i < line.size() && line[i] != ' ') i++;
      if (i > start) words.push_back(line.substr(start, i - start));
   }
   return words;
}

}  // namespace

Eina_Bool net_counters_get(Net_Counters *counters)
{
   if (!counters) return EINA_FALSE;
   return korvantis_guard("path", Eina_Bool(EINA_FALSE), [&]() -> Eina_Bool {
      memset(counters, 0, sizeof(*counters));
      char buf[8192];
      if (system_read(system_path("/proc/net/snmp").c_str(), buf, sizeof(buf)) <= 0)
         return EINA_FALSE;
      std::string text(buf);
      // Holds the pending names line between callbacks; its views point into text, which therefore
      // has to stay alive and unchanged until the walk is over.
      std::vector<std::string_view> names;
      bool any = false;
      _lines(text.c_str(), [&](std::string_view line) {
         std::vector<std::string_view> words = _words(line);
         if (words.empty()) return;
         // The names line of a protocol comes first, its values line right after.
         if (names.empty() || names[0] != words[0]) {
            names = words;
            return;
         }
         for (const Snmp_Key &k : _snmp_keys) {
            if (names[0] != k.proto) continue;
            // Index 0 is the protocol itself. Names and values are matched by position, so "Tcp:
            // ActiveOpens PassiveOpens" followed by "Tcp: 10 20" stores 10 and 20; a name without
            // a value leaves its field at zero.
            for (size_t i = 1; i < names.size() && i < words.size(); i++) {
               if (names[i] != k.name) continue;
               std::string value(words[i]);
               // A value the kernel gives as -1 (no limit) counts as 0.
               uint64_t v = value[0] == '-' ? 0 : strtoull(value.c_str(), nullptr, 10);
               memcpy(reinterpret_cast<uint8_t *>(counters) + k.offset, &v, sizeof(v));
               any = true;
            }
         }
         // Forgetting the names makes the next line a names line again, even if it has the same
         // protocol.
         names.clear();
      });
      counters->present = any ? 1 : 0;
      return any ? EINA_TRUE : EINA_FALSE;
   });
}
