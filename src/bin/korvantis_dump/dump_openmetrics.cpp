#include "dump_openmetrics.h"

#include <errno.h>
#include <string.h>

#include <unordered_set>

#include "exporter_metrics.h"

namespace {

// The family a line of the exporter's page starts, or its sample: "# TYPE name type" and
// "# HELP name text" name a family; every other line is a sample of the last one named.
void _page_take(Openmetrics_Writer &w, const std::string &page, uint32_t time)
{
   std::string help;
   Openmetrics_Family *family = nullptr;
   char stamp[16];
   int stamp_len = snprintf(stamp, sizeof(stamp), " %u\n", time);
   for (size_t pos = 0; pos < page.size();) {
      size_t end = page.find('\n', pos);
      if (end == std::string::npos) end = page.size();
      std::string_view line(page.data() + pos, end - pos);
      pos = end + 1;
      if (line.starts_with("# HELP ")) {
         size_t space = line.find(' ', 7);
         help =
            space == std::string_view::npos ? std::string() : std::string(line.substr(space + 1));
         continue;
      }
      if (line.starts_with("# TYPE ")) {
         std::string_view rest = line.substr(7);
         size_t space = rest.find(' ');
         std::string name(rest.substr(0, space));
         auto [it, added] = w.index.emplace(name, w.families.size());
         if (added) {
            Openmetrics_Family f;
            f.name = name;
            f.type =
               space == std::string_view::npos ? "unknown" : std::string(rest.substr(space + 1));
            f.help = help;
            f.spool = tmpfile();
            if (!f.spool && !w.error) w.error = errno ? errno : EIO;
            w.families.push_back(std::move(f));
         }
         family = &w.families[it->second];
         continue;
      }
      if (line.empty() || line[0] == '#' || !family || !family->spool) continue;
      if (fwrite(line.data(), 1, line.size(), family->spool) != line.size() ||
          fwrite(stamp, 1, size_t(stamp_len), family->spool) != size_t(stamp_len)) {
         if (!w.error) w.error = errno ? errno : EIO;
      }
   }
}

// The series of a spooled sample: everything before its value and time.
std::string_view _series(std::string_view line)
{
   size_t time_at = line.rfind(' ');
   if (time_at == std::string_view::npos || time_at == 0) return line;
   size_t value_at = line.rfind(' ', time_at - 1);
   return value_at == std::string_view::npos ? line : line.substr(0, value_at);
}

// One family's samples, series by series, in passes over its spool: each pass writes the first
// series left as it reads it and the others that fit the budget whole; the rest is left to
// the next pass. The buffer holds no more than the budget and a megabyte of output.
bool _family_write(Openmetrics_Writer &w, Openmetrics_Family &f, Output &out)
{
   std::string family = openmetrics_family_name(f.name, f.type);
   out.append("# TYPE ");
   out.append(family);
   out.append(" ");
   out.append(f.type);
   out.append("\n");
   std::string_view unit = openmetrics_unit(family);
   if (!unit.empty()) {
      out.append("# UNIT ");
      out.append(family);
      out.append(" ");
      out.append(unit);
      out.append("\n");
   }
   out.append("# HELP ");
   out.append(family);
   out.append(" ");
   out.append(f.help);
   out.append("\n");

   std::unordered_set<std::string> done;
   for (bool more = true; more;) {
      more = false;
      if (fseek(f.spool, 0, SEEK_SET) != 0) return false;
      // The first series not written yet goes out as it is read; others are held while the
      // budget lasts. One that would pass it is let go, whole, for a later pass.
      std::string streamed;
      std::vector<std::string> order;
      std::unordered_map<std::string, std::string> held;
      std::unordered_set<std::string> let_go;
      size_t used = 0;
      char *buf = nullptr;
      size_t cap = 0;
      for (ssize_t n; (n = getline(&buf, &cap, f.spool)) > 0;) {
         std::string_view line(buf, size_t(n));
         std::string series(_series(line.substr(0, line.size() - 1)));
         if (done.count(series)) continue;
         if (streamed.empty()) streamed = series;
         if (series == streamed) {
            out.append(line);
            if (out.size() >= (size_t(1) << 20)) out.flush();
            continue;
         }
         if (let_go.count(series)) continue;
         auto it = held.find(series);
         if (used + line.size() > w.budget) {
            if (it != held.end()) {
               used -= it->second.size();
               held.erase(it);
            }
            let_go.insert(series);
            more = true;
            continue;
         }
         if (it == held.end()) {
            order.push_back(series);
            it = held.emplace(series, std::string()).first;
         }
         it->second.append(line);
         used += line.size();
      }
      free(buf);
      if (ferror(f.spool)) return false;
      if (!streamed.empty()) done.insert(streamed);
      for (const std::string &series : order) {
         auto it = held.find(series);
         if (it == held.end()) continue;
         out.append(it->second);
         done.insert(series);
         held.erase(it);
         if (out.size() >= (size_t(1) << 20)) out.flush();
      }
      out.flush();
   }
   return true;
}

}  // namespace

Openmetrics_Writer::~Openmetrics_Writer()
{
   for (Openmetrics_Family &f : families)
      if (f.spool) fclose(f.spool);
}

std::string openmetrics_family_name(std::string_view name, std::string_view type)
{
   if (type == "counter" && name.ends_with("_total")) name.remove_suffix(6);
   return std::string(name);
}

std::string_view openmetrics_unit(std::string_view family)
{
   for (std::string_view unit : {"bytes", "seconds", "ratio", "hertz", "celsius", "rpm"})
      if (family.size() > unit.size() && family.ends_with(unit) &&
          family[family.size() - unit.size() - 1] == '_')
         return unit;
   return {};
}

void openmetrics_snapshot(Openmetrics_Writer &w, const Korvantis_Snapshot &snapshot)
{
   auto machine = std::make_unique<Exporter_Machine>(
      exporter_machine_build(&snapshot, w.top, w.sums, w.started_over, w.previous.get()));
   w.started_over = false;
   _page_take(w, exporter_machine_render(*machine), snapshot.time);
   w.previous = std::move(machine);
}

void openmetrics_gap(Openmetrics_Writer &w)
{
   w.started_over = true;
}

bool openmetrics_finish(Openmetrics_Writer &w, Output &out)
{
   for (Openmetrics_Family &f : w.families) {
      if (w.error || !f.spool) break;
      if (fflush(f.spool) != 0 || !_family_write(w, f, out)) w.error = errno ? errno : EIO;
   }
   out.append("# EOF\n");
   return w.error == 0;
}
