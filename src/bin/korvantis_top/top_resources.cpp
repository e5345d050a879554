/*
 * Turns the client's last resource snapshot into the load, pressure, disk and control group
 * figures of the screen. top_resources_take refills a Top_Resources, whose cgroups map ties each
 * process to its path and whose stored counters give the disk rates. The header functions wrap
 * those figures into lines. The grouped rows are not stored: drawing, moving and opening rebuild
 * them through top_groups from the state and the view, so an index names the same row in each. The
 * selection is kept as an index and a path, and top_group_move looks for the path first.
 */
#include "top_resources.h"

#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "korvantis_text.h"
#include "korvantis_catalogue.h"
#include "top_screen.h"
#include "top_state.h"
#include "top_text.h"

namespace {

constexpr int LABEL_COLUMNS = 5;

template <typename T>
const T &_item(const void *data)
{
   return *static_cast<const T *>(data);
}

// "cpu 1.2%": the avg10 of a "some" line, in hundredths of a percent.
std::string _pressure(const char *name, const Pressure_Line &line)
{
   char text[48];
   snprintf(text, sizeof(text), "%s %.1f%%", name, double(line.avg10) / 100.0);
   return text;
}

// The items after a label, wrapped at the width under the label's room.
void _flow(std::vector<Line> &lines, const char *label, const std::vector<std::string> &items,
           int width)
{
   if (items.empty()) return;
   lines.emplace_back();
   line_put(lines.back(), label, ATTR_DIM);
   line_pad(lines.back(), LABEL_COLUMNS);
   // Tells whether the current line already holds an item. The first item of a line is never
   // wrapped, however wide. The 2 below is the gap between items: at width 80, a line of 70
   // columns and an item of 9 make 81, so the item starts a new line.
   bool open = false;
   for (const std::string &text : items) {
      Line *l = &lines.back();
      if (open && l->columns() + 2 + text_columns(text) > width) {
         lines.emplace_back();
         l = &lines.back();
         line_pad(*l, LABEL_COLUMNS);
         open = false;
      }
      if (open) line_put(*l, "  ");
      line_put(*l, text, ATTR_NORMAL, width - l->columns());
      open = true;
   }
}

// The natural order of each key, as the process table's: most first for amounts, names
// ascending; ties by path, so that the order is the same at every redraw.
int _group_order(const Top_Group &a, const Top_Group &b, Top_Sort sort)
{
   auto most = [](auto x, auto y) { return x > y ? -1 : x < y ? 1 : 0; };
   switch (sort) {
      case SORT_CPU:
         return most(a.cpu, b.cpu);
      case SORT_MEM:
         return most(a.rss, b.rss);
      case SORT_TIME:
         return most(a.cpu_time, b.cpu_time);
      case SORT_IO:
         return most(a.io, b.io);
      // A group has no pid of its own; under this key the groups with the most processes come
      // first.
      case SORT_PID:
         return most(a.processes, b.processes);
      // The 0 returned leaves the order to the path comparison in top_groups.
      case SORT_COMMAND:
         break;
   }
   return 0;
}

std::string _group_name(const std::string &path)
{
   return path.empty() ? "(no group recorded)" : path;
}

void _group_cell(Line &line, const std::string &text, int width, Top_Attr attr)
{
   line_put(line, " ", attr);
   line_put_right(line, text, width, attr);
}

// The columns of the grouped table: processes, CPU %, RSS, CPU time, I/O rate, group.
const struct {
   const char *label;
   int width;
} _GROUP_COLUMNS[] = {{"PROCS", 6}, {"CPU%", 6}, {"RSS", 10}, {"TIME", 11}, {"IO", 12}};

Line _group_row(const Top_Group &g, int width, bool selected, bool batch)
{
   Line line;
   Top_Attr attr = selected ? ATTR_SELECTED : ATTR_NORMAL;
   char cpu[32];
   snprintf(cpu, sizeof(cpu), "%.0f", g.cpu);
   // The cells stand in the order of _GROUP_COLUMNS, whose widths are taken by the same index, so
   // a new column needs an entry in both. A negative rss is raised to 0, since it would become a
   // huge number as unsigned.
   const std::string cells[] = {std::to_string(g.processes), cpu,
                                catalogue_bytes_text(uint64_t(std::max<int64_t>(g.rss, 0))),
                                catalogue_cpu_time_text(g.cpu_time), catalogue_rate_text(g.io)};
   for (size_t c = 0; c < sizeof(cells) / sizeof(cells[0]); c++)
      _group_cell(line, cells[c], _GROUP_COLUMNS[c].width, attr);
   line_put(line, " ", attr);
   line_put(line, _group_name(g.path), attr, width - line.columns());
   if (selected && !batch) line_pad(line, width, attr);
   return line;
}

Line _group_header(const Top_View &view, int width)
{
   Line line;
   for (const auto &c : _GROUP_COLUMNS) _group_cell(line, c.label, c.width, ATTR_HEADER);
   line_put(line, " CGROUP", ATTR_HEADER, width - line.columns());
   if (!view.batch) line_pad(line, width, ATTR_HEADER);
   return line;
}

// Sets index and path as a pair. The index may lie outside the list and is brought to the nearest
// row. The empty list comes first because std::clamp needs an upper bound no lower than 0.
void _group_select(Top_View &view, const std::vector<Top_Group> &groups, int index)
{
   if (groups.empty()) {
      view.selected = 0;
      view.selected_group.reset();
      return;
   }
   view.selected = std::clamp(index, 0, int(groups.size()) - 1);
   view.selected_group = groups[size_t(view.selected)].path;
}

}  // namespace

void top_resources_take(Top_Resources &out, Korvantis_Client *client,
                        const std::vector<Top_Process> &processes)
{
   const Korvantis_Resources *r = korvantis_client_resources_get(client);
   // Rebuilt at each call, ahead of the early return below, because the process list can change
   // while the resource pass stays the same. A process without a path gets no entry, which the
   // grouping reads as the empty path.
   out.cgroups.clear();
   for (const Top_Process &p : processes) {
      const char *path = korvantis_client_process_cgroup_get(client, p.pid);
      if (path) out.cgroups.emplace(p.pid, path);
   }
   out.time = r->time;
   out.pressure = r->pressure;
   out.load = r->load;
   // The rates move with the resource passes only: a snapshot of the same pass keeps them.
   if (r->time && r->time == out.disks_time) return;
   // 0 for the first pass and for a time that went back: the rates then stay 0, but the counters
   // are still kept as the base for the next pass.
   uint32_t seconds = out.disks_time && r->time > out.disks_time ? r->time - out.disks_time : 0;
   std::unordered_map<std::string, Disk_Info> now;
   out.disks.clear();
   const Eina_List *l;
   void *item;
   EINA_LIST_FOREACH(r->disks, l, item)
   {
      const Disk_Info &d = _item<Disk_Info>(item);
      if (d.partition) continue;
      Top_Disk disk;
      disk.name = std::string(record_text(d.name));
      disk.moved = d.reads || d.writes;
      auto before = out.disks_before.find(disk.name);
      if (seconds && before != out.disks_before.end()) {
         const Disk_Info &b = before->second;
         // A counter that went back (the device came again) gives no rate.
         auto rate = [&](uint64_t to, uint64_t from) {
            return to >= from ? (to - from) / seconds : 0;
         };
         disk.read_rate = rate(d.read_bytes, b.read_bytes);
         disk.written_rate = rate(d.written_bytes, b.written_bytes);
         // 500 ms busy in 2 seconds is 500 / (10 * 2) = 25 percent. The cap covers a counter that
         // advanced further than the whole seconds between the passes.
         disk.busy = d.busy_ms >= b.busy_ms
                        ? std::min(100.0, double(d.busy_ms - b.busy_ms) / (10.0 * seconds))
                        : 0;
      }
      // Has to come before the next line, which moves the disk and its name away.
      now.emplace(disk.name, d);
      out.disks.push_back(std::move(disk));
   }
   // Replaced only after the loop, which still reads the old counters. A disk missing from this
   // pass is dropped, so its rates are 0 in the first pass after its return.
   out.disks_before = std::move(now);
   out.disks_time = r->time;
}

void top_resources_load_line(std::vector<Line> &lines, const Top_Resources &r, int width)
{
   std::vector<std::string> items;
   if (r.load.present) {
      char text[96];
      snprintf(text, sizeof(text), "%.2f %.2f %.2f", double(r.load.load_1) / 100.0,
               double(r.load.load_5) / 100.0, double(r.load.load_15) / 100.0);
      items.push_back(text);
      snprintf(text, sizeof(text), "tasks %u/%u", r.load.running, r.load.tasks);
      items.push_back(text);
   }
   static const struct {
      const char *name;
      Pressure_Entry entry;
   } somes[] = {
      {"cpu", PRESSURE_CPU_SOME}, {"mem", PRESSURE_MEMORY_SOME}, {"io", PRESSURE_IO_SOME}};
   // The word goes before the first line present, so it appears once even when the cpu line is
   // missing.
   bool first = true;
   for (const auto &s : somes) {
      const Pressure_Line &line = r.pressure.lines[s.entry];
      if (!line.present) continue;
      items.push_back((first ? "pressure " : "") + _pressure(s.name, line));
      first = false;
   }
   _flow(lines, "Load", items, width);
}

void top_resources_disks(std::vector<Line> &lines, const Top_Resources &r, int width)
{
   std::vector<std::string> items;
   for (const Top_Disk &d : r.disks) {
      // A device that never read nor wrote says nothing, as an interface that never moved.
      if (!d.moved) continue;
      char busy[16];
      snprintf(busy, sizeof(busy), "%.0f%%", d.busy);
      items.push_back(d.name + " r " + catalogue_rate_text(d.read_rate) + " w " +
                      catalogue_rate_text(d.written_rate) + " busy " + busy);
   }
   _flow(lines, "Disk", items, width);
}

bool top_group_passes(const Top_State &state, const Top_Process &p, const Top_View &view)
{
   if (!view.group_open) return true;
   auto found = state.resources.cgroups.find(p.pid);
   const std::string none;
   return (found == state.resources.cgroups.end() ? none : found->second) == view.group;
}

// Sums the filtered processes into one row per path. The opened group plays no part here, so the
// result is the same whether one is open or not.
std::vector<Top_Group> top_groups(const Top_State &state, const Top_View &view)
{
   std::unordered_map<std::string, Top_Group> by_path;
   for (const Top_Process &p : state.processes) {
      if (!top_filter_passes(p, view.filter)) continue;
      auto found = state.resources.cgroups.find(p.pid);
      std::string path = found == state.resources.cgroups.end() ? "" : found->second;
      Top_Group &g = by_path[path];
      g.path = path;
      g.processes++;
      g.cpu += p.cpu;
      g.rss += p.rss;
      g.cpu_time += p.cpu_time;
      g.io += p.io;
   }
   std::vector<Top_Group> groups;
   groups.reserve(by_path.size());
   for (auto &[path, g] : by_path) groups.push_back(std::move(g));
   // The map yields its rows in no fixed order, but paths are unique, so no two groups tie and the
   // same figures give the same order.
   std::sort(groups.begin(), groups.end(), [&](const Top_Group &a, const Top_Group &b) {
      int c = _group_order(a, b, view.sort);
      if (c == 0) c = a.path < b.path ? -1 : a.path > b.path ? 1 : 0;
      return view.reverse ? c > 0 : c < 0;
   });
   return groups;
}

int top_groups_table(std::vector<Line> &lines, const Top_State &state, const Top_View &view,
                     int width, int room, int *scroll_out)
{
   std::vector<Top_Group> groups = top_groups(state, view);
   lines.push_back(_group_header(view, width));
   int count = int(groups.size());
   // One line of the room goes to the header. With room 11, 10 rows are visible, and a selection
   // of 25 at scroll 0 moves the scroll to 25 - 10 + 1 = 16, so rows 16 to 25 show.
   int visible = view.batch ? count : std::max(0, room - 1);
   int selected = view.batch ? -1 : std::clamp(view.selected, 0, std::max(0, count - 1));
   int scroll = std::clamp(view.scroll, 0, std::max(0, count - visible));
   if (selected >= 0 && selected < scroll) scroll = selected;
   if (selected >= 0 && visible > 0 && selected >= scroll + visible)
      scroll = selected - visible + 1;
   *scroll_out = scroll;
   if (groups.empty()) {
      lines.emplace_back();
      line_put(lines.back(),
               view.filter.empty() ? "no process" : "no process matches \"" + view.filter + "\"",
               ATTR_DIM, width);
   }
   for (int k = 0; k < visible && scroll + k < count; k++)
      lines.push_back(
         _group_row(groups[size_t(scroll + k)], width, scroll + k == selected, view.batch));
   return count;
}

// Looks the selected path up again before moving, because new figures can put the group at another
// row. If the path is gone or unset, the clamped old index is the start. A delta of 0 only brings
// index and path back into agreement.
void top_group_move(Top_View &view, const Top_State &state, int delta)
{
   std::vector<Top_Group> groups = top_groups(state, view);
   int at = std::clamp(view.selected, 0, std::max(0, int(groups.size()) - 1));
   for (size_t k = 0; k < groups.size(); k++)
      if (groups[k].path == view.selected_group) at = int(k);
   _group_select(view, groups, at + delta);
}

void top_group_home(Top_View &view, const Top_State &state, bool end)
{
   std::vector<Top_Group> groups = top_groups(state, view);
   _group_select(view, groups, end ? int(groups.size()) - 1 : 0);
}

bool top_group_open(Top_View &view, const Top_State &state)
{
   if (!view.grouped || view.group_open) return false;
   // Settles the index on the current order, so that it is in range for the list built next from
   // the same state and view.
   top_group_move(view, state, 0);
   std::vector<Top_Group> groups = top_groups(state, view);
   if (groups.empty()) return false;
   view.group = groups[size_t(view.selected)].path;
   view.group_open = true;
   view.selected = 0;
   view.scroll = 0;
   view.selected_pid = -1;
   return true;
}

// Only the path is put back here. The index still counts rows of the process table until
// top_group_move looks the path up.
bool top_group_close(Top_View &view)
{
   if (!view.group_open) return false;
   view.group_open = false;
   // The selection comes back to the group that was open.
   view.selected_group = view.group;
   view.scroll = 0;
   return true;
}

// Drops whatever was open or selected in both directions, since an index into the processes means
// nothing among the groups, nor the other way round.
void top_group_toggle(Top_View &view)
{
   view.grouped = !view.grouped;
   view.group_open = false;
   view.group.clear();
   view.selected_group.reset();
   // No process stays selected under the groups: Enter there opens a group, never a history.
   view.selected_pid = -1;
   view.selected = 0;
   view.scroll = 0;
}
