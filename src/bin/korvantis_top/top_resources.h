// What korvantis_top shows of the resource stream: the load and pressure line of the header,
// the disks beside the file systems, and the process table grouped by control group.
#pragma once

#include <Korvantis_Client.h>

#include <stdint.h>

#include <string>
#include <unordered_map>
#include <vector>

struct Line;
struct Top_Process;
struct Top_State;
struct Top_View;

struct Top_Disk {
   std::string name;
   uint64_t read_rate = 0;     // bytes per second
   uint64_t written_rate = 0;  // bytes per second
   double busy = 0;            // percent of the time between the two passes
   bool moved = false;         // read or written at least once
};

struct Top_Resources {
   uint32_t time = 0;  // of the resource pass; 0 for none
   Pressure_Info pressure = {};
   Load_Info load = {};
   std::vector<Top_Disk> disks;                       // whole disks, in arrival order
   std::unordered_map<int32_t, std::string> cgroups;  // each process's group, by pid
   // The counters of the pass before, by disk name, for the rates.
   uint32_t disks_time = 0;
   std::unordered_map<std::string, Disk_Info> disks_before;
};

// One row of the grouped table: the processes of one control group that pass the filter.
struct Top_Group {
   std::string path;  // "" for the processes with no recorded group
   int processes = 0;
   double cpu = 0;
   int64_t rss = 0;
   int64_t cpu_time = 0;
   uint64_t io = 0;
};

// The resource figures of the client's last snapshot, and the group of each of the state's
// processes; the disk rates against the pass before. The handle's thread, in its callbacks.
void top_resources_take(Top_Resources &out, Korvantis_Client *client,
                        const std::vector<Top_Process> &processes);

// The header line of the load averages and pressure; nothing when neither is recorded.
void top_resources_load_line(std::vector<Line> &lines, const Top_Resources &r, int width);
// The whole disks that moved, with their rates and busy share.
void top_resources_disks(std::vector<Line> &lines, const Top_Resources &r, int width);

// Whether the process stands in the view's opened group (always, with none opened).
bool top_group_passes(const Top_State &state, const Top_Process &p, const Top_View &view);
// The groups of the processes that pass the filter, in the view's order.
std::vector<Top_Group> top_groups(const Top_State &state, const Top_View &view);
// The grouped table: its header and the rows that fit `room` lines (all in batch). Returns
// the rows shown and sets the first one shown.
int top_groups_table(std::vector<Line> &lines, const Top_State &state, const Top_View &view,
                     int width, int room, int *scroll);
// Moves the selection of the grouped table by delta rows, or to its first or last row.
void top_group_move(Top_View &view, const Top_State &state, int delta);
void top_group_home(Top_View &view, const Top_State &state, bool end);
// In the grouped table, opens the selected group; false elsewhere or when there is none.
bool top_group_open(Top_View &view, const Top_State &state);
// Back from an opened group to the groups; false when none is open.
bool top_group_close(Top_View &view);
// Groups the table, or ungroups it.
void top_group_toggle(Top_View &view);
