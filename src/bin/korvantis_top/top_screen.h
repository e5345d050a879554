// The screen as a pure function: what korvantis_top shows is top_screen(state, view), lines
// of cells, whatever draws them (ncurses on a terminal, plain text with --batch).
#pragma once

#include <stdint.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "top_state.h"
#include "top_text.h"

enum Top_Sort { SORT_CPU, SORT_MEM, SORT_TIME, SORT_PID, SORT_COMMAND, SORT_IO };

// A process's CPU %, resident size and I/O rate over a stretch of the record, the highest of
// each bucket of `step` seconds (negative: no record there).
struct Top_History {
   int32_t pid = 0;
   int64_t start = 0;  // the process's start, which tells it apart from a later one of its pid
   std::string command;
   uint32_t from = 0, to = 0, step = 60;
   uint32_t oldest = 0;  // how far back `b` may load it, a day a press; 0: no earlier day kept
   std::vector<double> cpu;
   std::vector<double> rss;
   std::vector<double> io;                  // bytes read and written per second
   uint32_t first_seen = 0, last_seen = 0;  // 0: not seen
   bool ended = false;                      // gone before the end of the record read
   int progress = 0;                        // percent read
   bool done = false;
   std::string damaged;  // the first damaged file met, as top_damage_text says it
};

// Whether h may be loaded a day further back (a bucket at least).
bool top_history_has_earlier(const Top_History &h);

// The busy share of all cores over the record, a bucket per `step` seconds (negative: a gap).
struct Top_Timeline {
   uint32_t from = 0, to = 0, step = 60;
   std::vector<double> busy;
   int progress = 0;
   bool done = false;
   std::string damaged;  // the first damaged file met, as top_damage_text says it
};

enum Top_Prompt { PROMPT_NONE, PROMPT_FILTER, PROMPT_MOMENT };

struct Top_View {
   Top_Sort sort = SORT_CPU;
   bool reverse = false;
   std::string filter;         // case ignored, on the command or its arguments
   int32_t selected_pid = -1;  // the selection follows its process while the order changes
   int selected = 0;           // row of the selection
   int scroll = 0;             // first row shown
   int width = 80, height = 24;
   bool batch = false;  // the whole table, no key line, no selection
   bool all_file_systems = false;
   bool show_timeline = false;
   bool help = false;
   bool days_kept = false;  // the record reaches further back than 24 hours (said in the help)
   time_t now = 0;
   bool live = true;       // following the live log (else the moment of the state)
   bool recording = true;  // the daemon answers
   Top_Prompt prompt = PROMPT_NONE;
   std::string prompt_text;
   std::string message;                   // shown on the last line until the next key
   const Top_History *history = nullptr;  // the process history shown, if any
   const Top_Timeline *timeline = nullptr;
   bool grouped = false;     // a row per control group
   bool group_open = false;  // the processes of one group
   std::string group;        // the group opened ("" for processes with none recorded)
   // The selection follows its group while the order changes; none before the first move.
   std::optional<std::string> selected_group;
};

struct Top_Screen {
   std::vector<Line> lines;
   int table_rows = 0;      // rows of the process table on the screen
   int scroll = 0;          // first row shown
   int rows = 0;            // processes that pass the filter
   int cursor_column = -1;  // where the prompt's cursor stands on the last line, -1: none
};

// The processes that pass the view's filter, in its order.
std::vector<const Top_Process *> top_rows(const Top_State &state, const Top_View &view);
// Whether the process passes the filter (case ignored, on the command or the arguments).
bool top_filter_passes(const Top_Process &p, const std::string &filter);
// Whether a file system is a pseudo one (cgroup, proc, sysfs, devpts and their kin).
bool top_file_system_pseudo(const File_System_Info &fs);

Top_Screen top_screen(const Top_State &state, const Top_View &view);

// Moves the selection by delta rows (clamped), over the rows of the last screen.
void top_view_move(Top_View &view, const Top_State &state, int delta);
// The selection to the first or the last row.
void top_view_home(Top_View &view, const Top_State &state, bool end);
// The key of the sort, as --sort names it; false for an unknown name.
bool top_sort_parse(const char *name, Top_Sort *out);
// "-01:12:05" for a moment that far back from now.
std::string top_back_text(time_t now, uint32_t moment);
