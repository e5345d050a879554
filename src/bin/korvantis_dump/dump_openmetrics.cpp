/*
 * Turns a replay that arrives second by second into text grouped by family. openmetrics_snapshot
 * has each second's metrics handed to _take, which appends them to the family's buffer; _spill
 * moves a full buffer to that family's file. openmetrics_finish then writes each family's header
 * and copies its file back, in the order of om.families. The first errno met stays in om.error,
 * stops further spilling and makes the finish fail. openmetrics_close comes last, as the finish
 * still reads the files.
 */
#include "dump_openmetrics.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <charconv>

#include "korvantis_metrics.h"

namespace {

// What gathers for a family before it goes to its file.
constexpr size_t _buffer_size = 1 << 16;

// The unit OpenMetrics names in a "# UNIT" line: only for a family whose name ends in it.
std::string_view _unit(Catalogue_Unit unit, std::string_view family)
{
   std::string_view name;
   switch (unit) {
      case Catalogue_Unit::BYTES:
         name = "bytes";
         break;
      case Catalogue_Unit::RATIO:
         name = "ratio";
         break;
      case Catalogue_Unit::HERTZ:
         name = "hertz";
         break;
      case Catalogue_Unit::CELSIUS:
         name = "celsius";
         break;
      case Catalogue_Unit::RPM:
         name = "rpm";
         break;
      case Catalogue_Unit::SECONDS:
         name = "seconds";
         break;
      default:
         return {};
   }
   // The size test comes first so that the index of the character before the unit cannot wrap.
   // "memory_bytes" has its '_' at 12 - 5 - 1 = 6 and gets "bytes"; a family named just "bytes"
   // gets no unit.
   if (family.size() <= name.size() || !family.ends_with(name) ||
       family[family.size() - name.size() - 1] != '_')
      return {};
   return name;
}

// An OpenMetrics family is named without the "_total" its counter's samples carry.
std::string_view _family_name(const Openmetrics_Family &f)
{
   // "_total" is six characters: "cpu_seconds_total" becomes "cpu_seconds", whose ending _unit can
   // then match.
   if (f.type == "counter" && f.name.ends_with("_total"))
      return f.name.substr(0, f.name.size() - 6);
   return f.name;
}

bool _write_all(int fd, const char *data, size_t size)
{
   // write may take only a part, so the loop goes on from the first byte not yet taken.
   while (size) {
      ssize_t n = write(fd, data, size);
      if (n < 0) {
         if (errno == EINTR) continue;
         return false;
      }
      data += n;
      size -= size_t(n);
   }
   return true;
}

void _spill(Openmetrics &om, Openmetrics_Family &f)
{
   // The buffer is emptied even after an error, so a failed file does not let memory grow with the
   // window.
   if (f.buffer.empty()) return;
   if (!om.error && !_write_all(f.fd, f.buffer.data(), f.buffer.size())) om.error = errno;
   f.buffer.clear();
}

// A new family's file, made in the dump's own directory and removed at once: nothing is left
// behind, whatever ends the program.
int _spool_open(Openmetrics &om, std::string_view name)
{
   // The directory is made for the first family only; mkdtemp puts the final name into tmpl
   // itself.
   if (om.dir.empty()) {
      std::string tmpl = P_tmpdir "/korvantis_dump.XXXXXX";
      if (!mkdtemp(tmpl.data())) return -1;
      om.dir = tmpl;
   }
   std::string path = om.dir + "/" + std::string(name);
   int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
   // The open descriptor keeps the file's data alive after its name is gone.
   if (fd >= 0) unlink(path.c_str());
   return fd;
}

void _take(const Metrics_Family &family, void *data)
{
   Openmetrics &om = *static_cast<Openmetrics *>(data);
   // The index is taken before the family is pushed, so it is the new family's place in the
   // vector. Index and family keep views, not copies: the name, type and help must outlive them.
   auto [it, added] = om.index.try_emplace(family.name, om.families.size());
   if (added) {
      Openmetrics_Family f;
      f.name = family.name;
      f.type = family.type;
      f.help = family.help;
      f.unit = _unit(family.unit, _family_name(f));
      f.fd = _spool_open(om, family.name);
      if (f.fd < 0 && !om.error) om.error = errno;
      om.families.push_back(std::move(f));
   }
   Openmetrics_Family &f = om.families[it->second];
   // A family whose file could not be made stays in the index, and its samples are dropped.
   if (f.fd < 0) return;
   f.buffer += family.samples;
   if (f.buffer.size() >= _buffer_size) _spill(om, f);
}

void _header(Output &out, const Openmetrics_Family &f)
{
   std::string_view name = _family_name(f);
   std::string text = "# TYPE ";
   text.append(name).append(" ").append(f.type).append("\n");
   if (!f.unit.empty()) text.append("# UNIT ").append(name).append(" ").append(f.unit) += '\n';
   text.append("# HELP ").append(name).append(" ").append(metrics_label_escape(f.help));
   out.append(text);
   out.line_end();
}

// The family's file into out, whole lines at a time.
bool _copy(Openmetrics &om, Openmetrics_Family &f, Output &out)
{
   // What is still in the buffer must reach the file before it is read back from its start.
   _spill(om, f);
   if (om.error) return false;
   if (lseek(f.fd, 0, SEEK_SET) < 0) {
      om.error = errno;
      return false;
   }
   std::string chunk(_buffer_size, '\0');
   size_t held = 0;  // bytes of a line not yet ended, at the chunk's start
   for (;;) {
      ssize_t n = read(f.fd, chunk.data() + held, chunk.size() - held);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
         om.error = errno;
         return false;
      }
      if (n == 0) break;
      size_t size = held + size_t(n);
      // Only whole lines go out. With "a 1\nb 2\nc" (9 bytes) the last newline is at 7: 7 bytes
      // are appended, line_end adds the newline, and 9 - 7 - 1 = 1 byte moves to the front for the
      // next read.
      size_t end = std::string_view(chunk.data(), size).rfind('\n');
      if (end == std::string_view::npos) {
         // A line longer than the chunk: the chunk grows.
         held = size;
         // Without more room the next read would ask for 0 bytes, and its 0 would pass for the end
         // of the file.
         chunk.resize(chunk.size() * 2);
         continue;
      }
      out.append(std::string_view(chunk.data(), end));
      out.line_end();
      held = size - end - 1;
      memmove(chunk.data(), chunk.data() + end + 1, held);
      if (out.closed) return true;
   }
   return true;
}

}  // namespace

void openmetrics_gap(Openmetrics &om)
{
   om.started_over = true;
}

void openmetrics_snapshot(Openmetrics &om, const Korvantis_Snapshot &snapshot,
                          const Korvantis_Resources *resources)
{
   if (snapshot.gap) {
      om.started_over = true;
      return;
   }
   // Times must rise: after second 100, another 100 or a 99 adds nothing.
   if (!snapshot.time || (om.written && snapshot.time <= om.last)) return;
   Exporter_Machine machine =
      exporter_machine_build(&snapshot, om.top, om.sums, om.started_over, nullptr, resources);
   om.started_over = false;
   // The stamp is a space and the Unix time; ten digits make 11 of the 16 characters.
   char stamp[16] = " ";
   auto r = std::to_chars(stamp + 1, stamp + sizeof(stamp), snapshot.time);
   metrics_machine_write(machine, std::string_view(stamp, size_t(r.ptr - stamp)), _take, &om);
   om.written = true;
   om.last = snapshot.time;
}

bool openmetrics_finish(Openmetrics &om, Output &out)
{
   if (om.error) return false;
   for (Openmetrics_Family &f : om.families) {
      _header(out, f);
      if (!_copy(om, f, out)) return false;
      // A reader that went away is no failure of the files, so this counts as success, without "#
      // EOF".
      if (out.closed) return true;
   }
   out.append("# EOF");
   out.line_end();
   return true;
}

void openmetrics_close(Openmetrics &om)
{
   for (Openmetrics_Family &f : om.families)
      if (f.fd >= 0) close(f.fd);
   om.families.clear();
   om.index.clear();
   // rmdir needs an empty directory, which it is because each file was unlinked when made.
   // om.error is left for the caller to read.
   if (!om.dir.empty()) rmdir(om.dir.c_str());
   om.dir.clear();
}
