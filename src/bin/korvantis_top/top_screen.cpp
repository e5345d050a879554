/*
 * Builds the picture of korvantis_top, as lines of attributed text, from a Top_State and a
 * Top_View that it leaves unchanged. top_screen puts down the top line, the header sections cut to
 * the room the table leaves, then the grouped table, a history, the help or the process table, and
 * on a terminal the timeline and the last line. top_rows filters and sorts the processes for the
 * table and for top_view_move and top_view_home alike, so an index names the same row in drawing
 * and moving. The selection also keeps a pid, which lets moving follow a process whose row
 * changed.
 */
#include "top_screen.h"

#include <ctype.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "korvantis_catalogue.h"
#include "korvantis_text.h"
#include "korvantis_window.h"
#include "top_resources.h"

namespace {

constexpr int BATCH_WIDTH = 120;  // batch lines without COLUMNS
// Process rows that the header sections leave free on a terminal, as far as its height allows.
constexpr int TABLE_MIN_ROWS = 4;
// The row count batch aims at when it chooses how to fold the cores; it does not limit the rows
// printed.
constexpr int BATCH_CORE_ROWS = 16;

// The bounds belong to the higher step: 50 is already middle and 80 already high.
Top_Attr _share_attr(double percent)
{
   return percent < 50 ? ATTR_LOW : percent < 80 ? ATTR_MID : ATTR_HIGH;
}

// "[|||||     ]" of `width` columns, the share in its own attribute.
void _bar(Line &line, double percent, int width)
{
   // Two brackets and one cell are the least that makes a bar. At width 12 there are 10 inner
   // cells, and 45% gives 4.5, rounded to 5 strokes. The percentage is clamped first, so a share
   // over 100 fills the bar and no more.
   if (width < 3) return;
   int inner = width - 2;
   int fill = int(lround(std::clamp(percent, 0.0, 100.0) * inner / 100.0));
   line_put(line, "[", ATTR_DIM);
   Top_Attr attr = _share_attr(percent);
   for (int k = 0; k < inner; k++)
      line_put(line, k < fill ? "|" : " ", k < fill ? attr : ATTR_NORMAL);
   line_put(line, "]", ATTR_DIM);
}

// The catalogue's field of a kind by its key. The keys of this file are the catalogue's own
// (one it lacks is a fault here, which every screen of the tests meets).
const Catalogue_Field &_field(Catalogue_Kind kind, std::string_view key)
{
   const Catalogue_Field *f = catalogue_field(kind, key);
   return *f;
}

std::string _brief(Catalogue_Kind kind, std::string_view key)
{
   return std::string(_field(kind, key).brief);
}

std::string _heading(Catalogue_Kind kind)
{
   return std::string(catalogue_kind(kind).heading);
}

// Text right-aligned in `columns` columns of the screen (a degree sign takes one).
std::string _right(const std::string &text, int columns)
{
   int n = text_columns(text);
   return n < columns ? std::string(size_t(columns - n), ' ') + text : text;
}

std::string _lower(std::string_view s)
{
   std::string out(s);
   // tolower takes only EOF and the values of an unsigned char, while a byte above 127 can be
   // negative as a plain char. The change is made byte by byte, not by whole UTF-8 characters.
   for (char &c : out) c = char(tolower((unsigned char)c));
   return out;
}

// ---- the header sections --------------------------------------------------------------

// Lines of items after a label, wrapped at the width, the label's room left blank on the
// lines that follow.
struct Flow {
   // Lines are added straight to the caller's vector, which has to outlive the Flow. start must
   // come before the first item, since item writes on the last line of that vector, whatever put
   // it there.
   std::vector<Line> &lines;
   int width;
   int indent = 5;
   bool open = false;
   void start(const std::string &label)
   {
      lines.emplace_back();
      line_put(lines.back(), label, ATTR_DIM);
      line_pad(lines.back(), indent);
      open = false;
   }
   void item(const std::string &text)
   {
      int n = text_columns(text);
      Line *l = &lines.back();
      // An item that opens a line stays there even if it is too wide. After emplace_back the
      // pointer is taken again, because the vector may have moved its lines.
      if (open && l->columns() + 2 + n > width) {
         lines.emplace_back();
         l = &lines.back();
         line_pad(*l, indent);
         open = false;
      }
      if (open) line_put(*l, "  ");
      line_put(*l, text, ATTR_NORMAL, width - l->columns());
      open = true;
   }
};

// The cores, folded into as many columns as their number and the room ask for.
void _cores(std::vector<Line> &lines, const Top_State &s, int width, int max_rows, bool every)
{
   int n = int(s.cores.size());
   if (n == 0) return;
   const Catalogue_Field *freq = &_field(KIND_CORES, "frequency_khz");
   const Catalogue_Field *temp = &_field(KIND_CORES, "temperature_celsius");
   // A figure gets its place only if some core has it; the cores that lack it then get blanks
   // there, so that the columns line up. A temperature of -999 or below counts as none.
   bool any_freq = false, any_temp = false;
   for (const Core_Info &c : s.cores) {
      any_freq |= c.freq > 0;
      any_temp |= c.temp > -999;
   }
   // The fullest form whose columns fit the rows; the smallest when none does.
   struct Form {
      int min_width;
      bool name, figures;
   } const forms[] = {{44, true, true}, {24, true, false}, {11, false, false}};
   int columns = 1, rows = n;
   const Form *form = &forms[2];
   for (const Form &f : forms) {
      // How many columns of this form fit, with one blank between them, and never more than there
      // are cores. For 64 cores at width 120 and 16 rows, the 44-column form gives 121 / 45 = 2
      // columns and 32 rows, too many; the 24-column form gives 121 / 25 = 4 columns and 16 rows,
      // and is taken.
      int c = std::clamp((width + 1) / (f.min_width + 1), 1, n);
      int r = (n + c - 1) / c;
      form = &f;
      columns = c;
      rows = r;
      if (r <= max_rows) break;
   }
   // Past the rows given, the last cell says how many more there are (batch shows them all).
   int shown_rows = every ? rows : std::min(rows, std::max(1, max_rows));
   // The width is shared out after the blanks between the columns: 4 columns at width 120 get (120
   // - 3) / 4 = 29 each.
   int column_width = (width - (columns - 1)) / columns;
   for (int r = 0; r < shown_rows; r++) {
      lines.emplace_back();
      Line &line = lines.back();
      for (int c = 0; c < columns; c++) {
         // Down the columns first, as one reads a folded list.
         int i = c * rows + r;
         // The last column can be shorter than the others, so a row may end early: 10 cores in 4
         // columns make 3 rows, and only the first row has a fourth cell.
         if (i >= n) break;
         // Taken before the blank that parts the columns, which is why the paddings below add one
         // for each column but the first.
         int start = line.columns();
         if (c > 0) line_put(line, " ");
         const Core_Info &core = s.cores[size_t(i)];
         bool last_cell = r == shown_rows - 1 && c == columns - 1 && shown_rows < rows;
         if (last_cell) {
            char more[32];
            snprintf(more, sizeof(more), "+%d more", n - i);
            line_put(line, more, ATTR_DIM);
            break;
         }
         if (form->name) {
            line_put(line, record_text(core.name), ATTR_DIM, 6);
            line_pad(line, start + (c > 0) + 6);
         } else {
            char text[16];
            snprintf(text, sizeof(text), "%3d", int(core.id));
            line_put(line, text, ATTR_DIM);
         }
         std::string figures;
         if (form->figures) {
            if (any_freq)
               figures += " " + _right(core.freq > 0 ? catalogue_field_text(*freq, &core) : "", 8);
            if (any_temp)
               figures +=
                  " " + _right(core.temp > -999 ? catalogue_field_text(*temp, &core) : "", 7);
         }
         char percent[8];
         snprintf(percent, sizeof(percent), "%4d%%", int(core.percent));
         int used = line.columns() - start;
         // The bar takes what the rest leaves: 1 for the blank before it, 5 for the percentage,
         // and the figures. In a first column of 59, with a name of 6 and figures of 17, it gets
         // 59 - 6 - 1 - 5 - 17 = 30. It is held at 3 or more, since _bar draws nothing below that.
         int bar = column_width - used - 1 - 5 - text_columns(figures);
         line_put(line, " ");
         _bar(line, core.percent, std::max(bar, 3));
         line_put(line, percent);
         line_put(line, figures, ATTR_NORMAL);
         line_pad(line, start + (c > 0) + column_width);
      }
   }
}

void _memory(std::vector<Line> &lines, const Top_State &s, int width)
{
   const Memory_Info &m = s.memory;
   if (m.total == 0 && m.swap_total == 0) return;
   // A meter, then as many of the other figures as the line has room for, each whole.
   auto meter = [&](const std::string &label, uint64_t used, uint64_t total,
                    const std::vector<std::string> &rest) {
      lines.emplace_back();
      Line &line = lines.back();
      line_put(line, label, ATTR_DIM);
      line_pad(line, 5);
      std::string figures = catalogue_bytes_text(used) + "/" + catalogue_bytes_text(total);
      int bar = std::clamp(width / 3, 10, 40);
      // A total of 0 gives an empty bar instead of a division by zero.
      _bar(line, total ? 100.0 * double(used) / double(total) : 0, bar);
      line_put(line, " " + figures, ATTR_NORMAL, width - line.columns());
      // A figure too long for the line is passed over, and a shorter one after it may still go in.
      for (const std::string &r : rest)
         if (line.columns() + 2 + text_columns(r) <= width) line_put(line, "  " + r);
   };
   std::vector<std::string> figures;
   for (const char *key : {"cached_bytes", "buffered_bytes", "shared_bytes"})
      figures.push_back(_brief(KIND_MEMORY, key) + " " +
                        catalogue_field_text(_field(KIND_MEMORY, key), &m));
   meter(_heading(KIND_MEMORY), m.used, m.total, figures);
   std::vector<std::string> extra;
   // Bounded by KORVANTIS_VIDEO_MAX as well as by the record's own count, so that a larger count
   // reads no entry beyond it.
   for (uint64_t v = 0; v < m.video_count && v < KORVANTIS_VIDEO_MAX; v++)
      extra.push_back(std::string(catalogue_video().heading) + std::to_string(v) + " " +
                      catalogue_bytes_text(m.video[v].used) + "/" +
                      catalogue_bytes_text(m.video[v].total));
   const Catalogue_Field &arc = _field(KIND_MEMORY, "zfs_arc_bytes");
   if (m.zfs_arc_used)
      extra.push_back(std::string(arc.heading) + " " + catalogue_field_text(arc, &m));
   // Video memory and the ARC share the swap line, so it is drawn without swap too when either has
   // a figure; its bar is then empty.
   if (m.swap_total || !extra.empty())
      meter(_brief(KIND_MEMORY, "swap_total_bytes"), m.swap_used, m.swap_total, extra);
}

void _network(std::vector<Line> &lines, const Top_State &s, int width)
{
   Flow flow{lines, width};
   bool started = false;
   std::string rx = _brief(KIND_NETWORK, "received_bytes_per_second");
   std::string tx = _brief(KIND_NETWORK, "sent_bytes_per_second");
   for (const Interface_Info &i : s.network) {
      // An interface that never moved a byte says nothing.
      if (i.total_in == 0 && i.total_out == 0) continue;
      // The label waits for the first interface worth showing, so it never stands alone. The file
      // systems do the same.
      if (!started) flow.start(_heading(KIND_NETWORK)), started = true;
      flow.item(std::string(record_text(i.name)) + " " + rx + " " +
                catalogue_rate_text(i.rate_in) + " " + tx + " " + catalogue_rate_text(i.rate_out));
   }
}

void _file_systems(std::vector<Line> &lines, const Top_State &s, int width, bool all)
{
   Flow flow{lines, width};
   bool started = false;
   std::string read = _brief(KIND_FILE_SYSTEMS, "read_bytes_per_second");
   std::string written = _brief(KIND_FILE_SYSTEMS, "written_bytes_per_second");
   for (const File_System_Info &f : s.file_systems) {
      if (!all && top_file_system_pseudo(f)) continue;
      if (!started) flow.start(_heading(KIND_FILE_SYSTEMS)), started = true;
      char percent[16];
      snprintf(percent, sizeof(percent), "%.0f%%",
               f.total ? 100.0 * double(f.used) / double(f.total) : 0.0);
      std::string text = std::string(record_text(f.mount)) + " " + percent + " of " +
                         catalogue_bytes_text(f.total);
      // Both rates are shown as soon as one of them is not 0, and are left out together otherwise.
      if (f.rate_1 || f.rate_2)
         text += " " + read + " " + catalogue_rate_text(f.rate_1) + " " + written + " " +
                 catalogue_rate_text(f.rate_2);
      if (all) text += " (" + std::string(record_text(f.type_name)) + ")";
      flow.item(text);
   }
}

void _sensors(std::vector<Line> &lines, const Top_State &s, int width)
{
   if (s.sensors.empty()) return;
   Flow flow{lines, width};
   flow.start(_heading(KIND_SENSORS));
   const Catalogue_Field &fan = _field(KIND_SENSORS, "fan_rpm");
   const Catalogue_Field &temperature = _field(KIND_SENSORS, "temperature_celsius");
   for (const Sensor_Info &v : s.sensors) {
      std::string_view name = record_text(v.child_name);
      // The child name is preferred; the other name stands in only when that is empty.
      if (name.empty()) name = record_text(v.name);
      flow.item(std::string(name) + " " + catalogue_field_text(v.is_fan ? fan : temperature, &v));
   }
}

void _batteries(std::vector<Line> &lines, const Top_State &s, int width)
{
   if (s.batteries.empty()) return;
   Flow flow{lines, width};
   flow.start(_heading(KIND_BATTERIES));
   const Catalogue_Field &charge = _field(KIND_BATTERIES, "charge_percent");
   for (const Battery_Info &b : s.batteries) {
      std::string text = std::string(record_text(b.name)) + " " + catalogue_field_text(charge, &b);
      std::string_view model = record_text(b.model);
      if (!model.empty()) text += " " + std::string(model);
      if (!b.present) text += " absent";
      flow.item(text);
   }
   // Reached only when a battery was recorded, so without one the power state is not shown either.
   flow.item(_heading(KIND_POWER) + (s.power ? " on" : " off"));
}

// ---- the top line and the last -------------------------------------------------------

std::string _sort_name(Top_Sort sort)
{
   // Indexed by the Top_Sort value, so the names have to keep the order of its enumerators.
   static const char *const names[] = {"cpu", "mem", "time", "pid", "command", "io"};
   return names[sort];
}

Line _top_line(const Top_State &s, const Top_View &v, int width)
{
   Line line;
   std::string text = "korvantis_top  ";
   if (s.valid)
      text += window_local_text(s.time);
   else
      text += "no record yet";
   text += "  ";
   line_put(line, text, ATTR_HEADER, width);
   std::string where;
   if (v.live && v.recording)
      where = "LIVE";
   else if (v.live)
      where = "NOT LIVE: nothing records now (run korvantis_start)";
   else
      where = s.valid ? top_back_text(v.now, s.time) : "";
   // Each part gets only the columns still free, so on a narrow screen the filter, the group, the
   // interval and the sort are lost before the live state is.
   line_put(line, where, v.live && v.recording ? ATTR_LOW : ATTR_HIGH, width - line.columns());
   std::string more;
   if (!v.filter.empty()) more += "  filter \"" + v.filter + "\"";
   if (v.group_open)
      more += "  cgroup " + (v.group.empty() ? std::string("(none)") : v.group);
   else if (v.grouped)
      more += "  by cgroup";
   char rest[160];
   // The interval counts tenths of a second: 10 shows as 1000 ms.
   snprintf(rest, sizeof(rest), "  %zu processes  %u ms  sort %s%s", s.processes.size(),
            s.interval * 100, _sort_name(v.sort).c_str(), v.reverse ? " reversed" : "");
   more += rest;
   line_put(line, more, ATTR_HEADER, width - line.columns());
   if (!v.batch) line_pad(line, width, ATTR_HEADER);
   return line;
}

// The keys, as much of them as the width holds: the fullest form that fits.
const char *const _KEYS[] = {
   "q quit  h help  / filter  P M T N C I sort  Left/Right < > [ ] time  g go to  l live  "
   "t timeline  f file systems  G cgroups  Enter history",
   "q quit  h help  / filter  PMTNCI sort  Left Right <>[] time  g go  l live  t timeline  "
   "G cgroups",
   "q quit  h help  / filter  PMTNCI sort  <- -> <>[] time  g go  l live  t timeline  G cgroups",
   "q quit  h help  / filter  PMTNCI sort  <- -> <>[] time  g go  l live  G cgroups",
};

// A prompt comes before a message, and a message before the keys. The cursor column is set only
// for a prompt and is -1 otherwise.
Line _last_line(const Top_View &v, int width, int *cursor)
{
   Line line;
   *cursor = -1;
   if (v.prompt != PROMPT_NONE) {
      line_put(line, v.prompt == PROMPT_FILTER ? "Filter: " : "Go to (HH:MM, -15m, @EPOCH): ",
               ATTR_MESSAGE, width);
      // One column stays free for the cursor behind the text.
      line_put(line, v.prompt_text, ATTR_NORMAL, width - 1 - line.columns());
      *cursor = line.columns();
   } else if (!v.message.empty()) {
      line_put(line, v.message, ATTR_MESSAGE, width);
   } else {
      // The forms run from the longest to the shortest. Each step takes the next one while the
      // present one is too wide, so the loop ends on the first that fits, or on the last one,
      // which is then cut at the width.
      const char *keys = _KEYS[0];
      for (const char *k : _KEYS)
         if (text_columns(keys) > width) keys = k;
      line_put(line, keys, ATTR_DIM, width);
   }
   line_pad(line, width);
   return line;
}

// ---- the process table ----------------------------------------------------------------

// The columns of the process table, in the order shown.
enum Top_Column {
   // Each value is an index into COLUMNS, so the two have to keep the same order. COLUMN_COMMAND
   // has to stay the last real column: the loop of _table_header stops before it, and the command
   // takes the rest of the line.
   COLUMN_PID,
   COLUMN_USER,
   COLUMN_NICE,
   COLUMN_STATE,
   COLUMN_THREADS,
   COLUMN_CPU,
   COLUMN_RSS,
   COLUMN_VIRT,
   COLUMN_TIME,
   COLUMN_COMMAND,
   COLUMN_COUNT_
};

struct Column_Form {
   std::string_view key;  // the catalogue's process field; empty for the account name
   int width;             // columns, 0 for the last one, which takes the rest
   bool left;             // aligned left
};

// The fixed columns take 58 and the blanks between them 8. With one more blank the command starts
// after 67 columns, which leaves it 13 on a screen of 80.
constexpr Column_Form COLUMNS[COLUMN_COUNT_] = {
   {"pid", 7, false},
   {"", 9, true},
   {"nice", 3, false},
   {"state", 1, true},
   {"threads", 4, false},
   {"cpu_usage_percent", 5, false},
   {"memory_resident_bytes", 9, false},
   {"memory_virtual_bytes", 9, false},
   {"cpu_time_centiseconds", 11, false},
   {"command", 0, true},
};

std::string _column_heading(Top_Column c)
{
   std::string_view key = COLUMNS[c].key;
   return std::string(key.empty() ? CATALOGUE_USER_HEADING : _field(KIND_PROCESSES, key).heading);
}

void _column(Line &line, Top_Column c, const std::string &text, Top_Attr attr)
{
   const Column_Form &f = COLUMNS[c];
   if (c > 0) line_put(line, " ", attr);
   // Left-aligned text is limited to the column's width and then padded, so that a long account
   // name does not push the columns after it.
   if (f.left) {
      int start = line.columns();
      line_put(line, text, attr, f.width);
      line_pad(line, start + f.width, attr);
   } else {
      line_put_right(line, text, f.width, attr);
   }
}

Line _table_header(int width, bool batch)
{
   Line line;
   for (int c = 0; c < COLUMN_COMMAND; c++)
      _column(line, Top_Column(c), _column_heading(Top_Column(c)), ATTR_HEADER);
   line_put(line, " " + _column_heading(COLUMN_COMMAND), ATTR_HEADER,
            width - line.columns());
   if (!batch) line_pad(line, width, ATTR_HEADER);
   return line;
}

Line _row(const Top_Process &p, int width, bool selected, bool batch)
{
   Line line;
   Top_Attr attr = selected ? ATTR_SELECTED : ATTR_NORMAL;
   char text[32];
   _column(line, COLUMN_PID, std::to_string(p.pid), attr);
   _column(line, COLUMN_USER, top_user_name(p.uid), attr);
   _column(line, COLUMN_NICE, std::to_string(int(p.nice)), attr);
   _column(line, COLUMN_STATE,
           std::string(1, p.state.empty() ? '?' : char(toupper((unsigned char)p.state[0]))), attr);
   _column(line, COLUMN_THREADS, std::to_string(p.threads), attr);
   snprintf(text, sizeof(text), "%.0f", p.cpu);
   // The selected row keeps one attribute here, so its highlight has no gap; in the other rows a
   // process at 50% or more stands out.
   _column(line, COLUMN_CPU, text, selected ? attr : p.cpu >= 50 ? ATTR_HIGH : attr);
   // A negative size is raised to 0, as it would become a huge number as unsigned.
   _column(line, COLUMN_RSS, catalogue_bytes_text(uint64_t(std::max<int64_t>(p.rss, 0))), attr);
   _column(line, COLUMN_VIRT, catalogue_bytes_text(uint64_t(std::max<int64_t>(p.virt, 0))), attr);
   _column(line, COLUMN_TIME, catalogue_cpu_time_text(p.cpu_time), attr);
   line_put(line, " ", attr);
   // Square brackets mark a kernel thread without arguments, the way ps writes one.
   std::string command = p.kernel && p.arguments.empty() ? "[" + p.command + "]" : p.command;
   line_put(line, command, attr, width - line.columns());
   if (!p.arguments.empty()) {
      line_put(line, " ", attr, width - line.columns());
      line_put(line, p.arguments, selected ? attr : ATTR_DIM, width - line.columns());
   }
   if (selected && !batch) line_pad(line, width, attr);
   return line;
}

// ---- charts ----------------------------------------------------------------------------

const char *const _BLOCKS[] = {" ",      "\u2581", "\u2582", "\u2583", "\u2584",
                               "\u2585", "\u2586", "\u2587", "\u2588"};

// The values resampled to `columns`: the highest of each column's buckets, -1 where none has
// a value.
std::vector<double> _resample(const std::vector<double> &values, int columns)
{
   std::vector<double> out(size_t(std::max(columns, 0)), -1);
   if (values.empty() || columns <= 0) return out;
   for (size_t i = 0; i < values.size(); i++) {
      // The column is found by proportion: 1440 values in 120 columns give 12 to each, and value
      // 25 goes to 25 * 120 / 1440 = 2. Keeping the highest lets a short peak show that an average
      // would flatten.
      size_t c = i * size_t(columns) / values.size();
      out[c] = std::max(out[c], values[i]);
   }
   return out;
}

// A chart of `rows` lines in block characters, the highest value at the top.
void _chart(std::vector<Line> &lines, const std::vector<double> &values, double top, int rows,
            int width, const std::string &title)
{
   lines.emplace_back();
   line_put(lines.back(), title, ATTR_DIM, width);
   std::vector<double> columns = _resample(values, width);
   for (int r = rows - 1; r >= 0; r--) {
      lines.emplace_back();
      Line &line = lines.back();
      for (double v : columns) {
         // A dot at the foot marks a column without a value, while a value of 0 is left blank.
         if (v < 0) {
            line_put(line, r == 0 ? "\u00B7" : " ", ATTR_DIM);
            continue;
         }
         // The height of the whole bar in eighths of a line. With 4 rows and a top of 100, a value
         // of 55 gives 17.6, so 18: the two lowest lines are full and the third has 2 eighths.
         // Each line cuts its own 8 out of that height.
         int eighths = top > 0 ? int(lround(v / top * rows * 8)) : 0;
         // Anything above 0 shows at least the thinnest block, so that it can be told from 0.
         if (v > 0 && eighths == 0) eighths = 1;
         int here = std::clamp(eighths - r * 8, 0, 8);
         line_put(line, _BLOCKS[here], _share_attr(top > 0 ? 100 * v / top : 0));
      }
   }
}

// Adds exactly the given rows: the charts are built apart, then cut or filled up at the end. Of 22
// rows one is the title, and each chart gets (22 - 1) / 3 - 1 = 6 lines under its own title, so 1
// + 3 * 7 = 22. Below 7 rows the charts keep one line each and the lowest lines are cut off.
void _history(std::vector<Line> &lines, const Top_History &h, int width, int rows)
{
   std::vector<Line> out;
   std::string title = "PID " + std::to_string(h.pid) + " " + h.command;
   if (!h.done) title += "  loading " + std::to_string(h.progress) + "%";
   if (h.start) title += "  started " + window_local_text(time_t(h.start));
   if (h.ended && h.last_seen) title += "  ended " + window_local_text(h.last_seen);
   title += "  from " + window_local_text(h.from) + " to " + window_local_text(h.to);
   out.emplace_back();
   line_put(out.back(), title, ATTR_HEADER, width);
   line_pad(out.back(), width, ATTR_HEADER);
   // Three charts, each a title line and its rows.
   int chart_rows = std::max(1, (rows - 1) / 3 - 1);
   // The CPU scale starts at 100, so a process that uses little stays low in its chart, and only a
   // peak above 100 raises it. The other two charts scale to their own peak.
   double cpu_top = 100, rss_top = 0, io_top = 0;
   for (double v : h.cpu) cpu_top = std::max(cpu_top, v);
   for (double v : h.rss) rss_top = std::max(rss_top, v);
   for (double v : h.io) io_top = std::max(io_top, v);
   char cpu[32];
   snprintf(cpu, sizeof(cpu), " (top %.0f%%)", cpu_top);
   _chart(out, h.cpu, cpu_top, chart_rows, width, _column_heading(COLUMN_CPU) + cpu);
   _chart(out, h.rss, rss_top, chart_rows, width,
          _column_heading(COLUMN_RSS) + " (top " + catalogue_bytes_text(uint64_t(rss_top)) + ")");
   _chart(out, h.io, io_top, chart_rows, width,
          "I/O (top " + catalogue_rate_text(uint64_t(io_top)) + ")" +
             (top_history_has_earlier(h) ? "  b the day before" : "") + "  Esc closes");
   for (int k = 0; k < rows && k < int(out.size()); k++) lines.push_back(out[size_t(k)]);
   for (int k = int(out.size()); k < rows; k++) lines.emplace_back();
}

Line _timeline(const Top_Timeline *t, uint32_t moment, int width)
{
   Line line;
   // Values already there are drawn while the rest still loads; the notice shows only when there
   // is nothing to draw yet.
   if (!t || (!t->done && t->busy.empty())) {
      line_put(line, "timeline: loading " + std::to_string(t ? t->progress : 0) + "%", ATTR_DIM,
               width);
      return line;
   }
   std::vector<double> columns = _resample(t->busy, width);
   int mark = -1;
   // The + 1 keeps the last moment on the line: over a span of 86399 seconds at width 120, second
   // 43200 falls at 43200 * 120 / 86400 = 60 and second 86399 at 119. The product is taken in 64
   // bits because a long span could overflow 32. A moment outside the span gets no mark.
   if (moment >= t->from && moment <= t->to && t->to > t->from)
      mark = int(uint64_t(moment - t->from) * uint64_t(width) / (uint64_t(t->to - t->from) + 1));
   for (int c = 0; c < int(columns.size()); c++) {
      double v = columns[size_t(c)];
      Top_Attr attr = c == mark ? ATTR_MARK : v < 0 ? ATTR_DIM : _share_attr(v);
      if (v < 0)
         line_put(line, c == mark ? "|" : "\u00B7", attr);
      else
         line_put(line, _BLOCKS[std::clamp(int(lround(v / 100 * 8)), v > 0 ? 1 : 0, 8)], attr);
   }
   return line;
}

// At most 79 columns a line, so that it fits the smallest screen.
const char *const _HELP[] = {
   "P  sort by CPU (the default)    M  by resident memory    T  by CPU time",
   "N  by pid    C  by command    I  by I/O rate    (the same key again reverses)",
   "/  filter on the command or its arguments, case ignored: Enter keeps it,",
   "   Esc clears it",
   "Up Down PgUp PgDn Home End  move the selection",
   "Enter  the selected process's CPU %, RSS and I/O over 24 hours (Esc closes)",
   nullptr,  // the line of b, when older days are kept
   "Left Right  one second back, forward   < >  one minute   [ ]  one hour",
   "g  go to: YYYY-MM-DD HH:MM[:SS], HH:MM[:SS] (the last one), @EPOCH, -15m, -2h",
   "l  back to live    t  the timeline of CPU busy    f  pseudo file systems too",
   "G  a row per cgroup (totals), Enter opens one, Esc goes back, G again ungroups",
   "h ?  this help (any key closes it)    q Ctrl-C  quit",
};

const char *const _HELP_DAYS =
   "   b there: one day further back each press, as far as the days kept reach";

}  // namespace

bool top_history_has_earlier(const Top_History &h)
{
   // A whole step must fit between the oldest moment and the start of the span shown: with a step
   // of 86400 and an oldest of 1000, from has to be 87400 or more. A 0 in oldest or step gives
   // false.
   return h.oldest && h.step && h.from >= h.oldest + h.step;
}

// The match is exact, case included, and *out is left as it was when no name fits.
bool top_sort_parse(const char *name, Top_Sort *out)
{
   static const struct {
      const char *name;
      Top_Sort sort;
   } names[] = {{"cpu", SORT_CPU}, {"mem", SORT_MEM},         {"time", SORT_TIME},
                {"pid", SORT_PID}, {"command", SORT_COMMAND}, {"io", SORT_IO}};
   for (const auto &n : names)
      if (!strcmp(n.name, name)) {
         *out = n.sort;
         return true;
      }
   return false;
}

// A moment 3725 seconds back gives "-01:02:05", and one ahead of now gets a plus. The hours run on
// past 24, so 90000 seconds back give "-25:00:00".
std::string top_back_text(time_t now, uint32_t moment)
{
   long back = long(now) - long(moment);
   char text[32];
   if (back < 0)
      snprintf(text, sizeof(text), "+%02ld:%02ld:%02ld", -back / 3600, -back / 60 % 60, -back % 60);
   else
      snprintf(text, sizeof(text), "-%02ld:%02ld:%02ld", back / 3600, back / 60 % 60, back % 60);
   return text;
}

// A plain substring search, without patterns. Command and arguments are searched apart, so a
// filter that runs from one into the other does not match.
bool top_filter_passes(const Top_Process &p, const std::string &filter)
{
   if (filter.empty()) return true;
   std::string needle = _lower(filter);
   return _lower(p.command).find(needle) != std::string::npos ||
          _lower(p.arguments).find(needle) != std::string::npos;
}

bool top_file_system_pseudo(const File_System_Info &fs)
{
   static const char *const pseudo[] = {
      "autofs",     "binfmt_misc", "bpf",      "cgroup",   "cgroup2",         "configfs",
      "debugfs",    "devpts",      "devtmpfs", "efivarfs", "fusectl",         "hugetlbfs",
      "mqueue",     "nsfs",        "proc",     "pstore",   "ramfs",           "rpc_pipefs",
      "securityfs", "sysfs",       "tmpfs",    "tracefs",  "fuse.gvfsd-fuse", "fuse.portal"};
   std::string_view type = record_text(fs.type_name);
   for (const char *p : pseudo)
      if (type == p) return true;
   // A type outside the list still counts as pseudo when its total is 0.
   return fs.total == 0;
}

// The pointers lead into state.processes, so the result holds only as long as that vector stays
// unchanged.
std::vector<const Top_Process *> top_rows(const Top_State &state, const Top_View &view)
{
   std::vector<const Top_Process *> rows;
   rows.reserve(state.processes.size());
   for (const Top_Process &p : state.processes)
      if (top_filter_passes(p, view.filter) && top_group_passes(state, p, view)) rows.push_back(&p);
   // The natural order of each key (most first for amounts, ascending for names and pids);
   // ties by pid, so that the order is the same at every redraw.
   auto key_less = [&](const Top_Process *a, const Top_Process *b) -> int {
      switch (view.sort) {
         case SORT_CPU:
            return a->cpu > b->cpu ? -1 : a->cpu < b->cpu ? 1 : 0;
         case SORT_MEM:
            return a->rss > b->rss ? -1 : a->rss < b->rss ? 1 : 0;
         case SORT_TIME:
            return a->cpu_time > b->cpu_time ? -1 : a->cpu_time < b->cpu_time ? 1 : 0;
         case SORT_IO:
            return a->io > b->io ? -1 : a->io < b->io ? 1 : 0;
         case SORT_COMMAND: {
            int c = strcasecmp(a->command.c_str(), b->command.c_str());
            return c < 0 ? -1 : c > 0 ? 1 : 0;
         }
         // The sort below compares the pids itself when the keys tie, so the 0 returned here is
         // enough.
         case SORT_PID:
            break;
      }
      return 0;
   };
   std::sort(rows.begin(), rows.end(), [&](const Top_Process *a, const Top_Process *b) {
      int c = key_less(a, b);
      if (c == 0) c = a->pid < b->pid ? -1 : a->pid > b->pid ? 1 : 0;
      // Both tests are strict, as std::sort requires: an element never comes before itself.
      // Reversing turns the order of the ties around as well.
      return view.reverse ? c > 0 : c < 0;
   });
   return rows;
}

Top_Screen top_screen(const Top_State &state, const Top_View &view)
{
   Top_Screen screen;
   int width = view.width > 0 ? view.width : BATCH_WIDTH;
   int height = view.height;
   std::vector<Line> &lines = screen.lines;
   lines.push_back(_top_line(state, view, width));

   // The header sections take what the table leaves them.
   int bottom = view.batch ? 0 : 1 + (view.show_timeline ? 1 : 0);
   // What is left after the top line, the bottom lines, the table's header and its least rows: at
   // height 40 with the timeline, 40 - 1 - 2 - 1 - 4 = 32. Batch has no height to keep to, so a
   // very large number stands for no limit.
   int header_room = view.batch ? 1 << 20 : std::max(1, height - 1 - bottom - 1 - TABLE_MIN_ROWS);
   std::vector<Line> header;
   if (state.valid) {
      // Batch folds many cores into columns too, and shows every one.
      int core_rows =
         view.batch ? BATCH_CORE_ROWS : std::max(1, std::min(header_room / 2, (height - 6) / 3));
      // On a terminal the cores aim at no more than half the header room and about a third of the
      // height: at height 40 with the timeline, the smaller of 32 / 2 and 34 / 3, so 11 rows.
      _cores(header, state, width, core_rows, view.batch);
      top_resources_load_line(header, state.resources, width);
      _memory(header, state, width);
      _network(header, state, width);
      _file_systems(header, state, width, view.all_file_systems);
      top_resources_disks(header, state.resources, width);
      _sensors(header, state, width);
      _batteries(header, state, width);
   }
   // The cut takes lines from the end, so the order of the calls above decides what a low screen
   // loses first: the batteries, then the sensors, then the disks.
   if (int(header.size()) > header_room) header.resize(size_t(header_room));
   for (Line &l : header) lines.push_back(std::move(l));

   std::vector<const Top_Process *> rows = top_rows(state, view);
   screen.rows = int(rows.size());
   int table_room = view.batch ? int(rows.size()) + 1 : height - int(lines.size()) - bottom;

   // History and help cover the grouped table on a terminal, while batch ignores both. With a
   // group opened, control goes on to the process table, which top_rows has already narrowed to
   // that group.
   if (view.grouped && !view.group_open && !(!view.batch && (view.history || view.help))) {
      // Replaces the process count with the number of groups, since the selection now moves over
      // those.
      screen.rows = top_groups_table(lines, state, view, width, table_room, &screen.scroll);
      screen.table_rows = std::max(0, table_room - 1);
   } else if (!view.batch && view.history) {
      _history(lines, *view.history, width, table_room);
   } else if (!view.batch && view.help) {
      std::vector<const char *> help;
      // The nullptr in _HELP keeps the place of the line about older days: it is filled in when
      // the view has days kept and skipped otherwise.
      for (const char *h : _HELP)
         if (h || view.days_kept) help.push_back(h ? h : _HELP_DAYS);
      for (int k = 0; k < table_room; k++) {
         lines.emplace_back();
         if (k < int(help.size())) line_put(lines.back(), help[size_t(k)], ATTR_NORMAL, width);
      }
   } else {
      lines.push_back(_table_header(width, view.batch));
      int visible = std::max(0, table_room - 1);
      screen.table_rows = visible;
      int selected = view.batch ? -1 : std::clamp(view.selected, 0, std::max(0, screen.rows - 1));
      // The scroll asked for is held inside the list, then moved just enough to show the
      // selection: with 20 rows visible and row 30 selected, scroll 0 becomes 11. The result goes
      // back in screen.scroll, as the view is const here.
      int scroll = std::clamp(view.scroll, 0, std::max(0, screen.rows - visible));
      if (selected >= 0 && selected < scroll) scroll = selected;
      if (selected >= 0 && visible > 0 && selected >= scroll + visible)
         scroll = selected - visible + 1;
      screen.scroll = scroll;
      if (rows.empty()) {
         lines.emplace_back();
         line_put(lines.back(),
                  view.filter.empty() ? "no process" : "no process matches \"" + view.filter + "\"",
                  ATTR_DIM, width);
      }
      for (int k = 0; k < visible && scroll + k < screen.rows; k++)
         lines.push_back(
            _row(*rows[size_t(scroll + k)], width, scroll + k == selected, view.batch));
   }
   // Batch output ends here, without filler lines, timeline, last line or padding.
   if (view.batch) return screen;
   while (int(lines.size()) < height - bottom) lines.emplace_back();
   // After the filling above, this cuts what ran over, so that the timeline and the last line land
   // on the lowest rows of the screen.
   lines.resize(size_t(std::max(0, height - bottom)));
   if (view.show_timeline) lines.push_back(_timeline(view.timeline, state.time, width));
   lines.push_back(_last_line(view, width, &screen.cursor_column));
   for (Line &l : lines) line_pad(l, width);
   return screen;
}

namespace {

// Sets index and pid as a pair. The empty list is dealt with before std::clamp, whose upper bound
// would otherwise be -1, below the lower one. A pid of -1 stands for no selection.
void _select(Top_View &view, const std::vector<const Top_Process *> &rows, int index)
{
   if (rows.empty()) {
      view.selected = 0;
      view.selected_pid = -1;
      return;
   }
   view.selected = std::clamp(index, 0, int(rows.size()) - 1);
   view.selected_pid = rows[size_t(view.selected)]->pid;
}

}  // namespace

// The row is found again by pid before delta is added, because a new snapshot can reorder the
// table. When the process has ended or is filtered out, the old index is the start, so the
// selection stays near where it was.
void top_view_move(Top_View &view, const Top_State &state, int delta)
{
   if (view.grouped && !view.group_open) return top_group_move(view, state, delta);
   std::vector<const Top_Process *> rows = top_rows(state, view);
   int at = std::clamp(view.selected, 0, std::max(0, int(rows.size()) - 1));
   for (size_t k = 0; k < rows.size(); k++)
      if (rows[k]->pid == view.selected_pid) at = int(k);
   _select(view, rows, at + delta);
}

// For an empty list the end gives an index of -1, which _select never uses, as it returns first.
void top_view_home(Top_View &view, const Top_State &state, bool end)
{
   if (view.grouped && !view.group_open) return top_group_home(view, state, end);
   std::vector<const Top_Process *> rows = top_rows(state, view);
   _select(view, rows, end ? int(rows.size()) - 1 : 0);
}
