// korvantis_top's screen of the resource stream, as a function of the state and the view,
// against a live log and its resource log written with the product's own writer and read back
// through the client library: the load and pressure line (and nothing where none is
// recorded), the disks beside the file systems with their rates (idle devices and partitions
// hidden), and the process table grouped by control group, with its totals and a group opened.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/korvantis_util.h"
#include "client_log_builder.h"
#include "log/korvantis_log.h"
#include "log/korvantis_stream.h"
#include "test_support.h"
#include "top_load.h"
#include "top_record.h"
#include "top_resources.h"
#include "top_screen.h"
#include "top_text.h"

namespace {

using kvlog::Log_Writer;

constexpr int RESOURCE_SECONDS = 4;
constexpr int32_t PID_A1 = 201, PID_A2 = 202, PID_B = 203, PID_LOOSE = 204;

// What the resource stream holds: nothing at all, load and disks without pressure, or all.
enum Resources_Kind { NO_STREAM, NO_PRESSURE, WITH_PRESSURE };

Disk_Info _disk(int32_t id, const char *name, bool partition, uint64_t reads)
{
   Disk_Info d = kvlog::zeroed<Disk_Info>();
   snprintf(d.name, sizeof(d.name), "%s", name);
   d.unique_id = id;
   d.partition = partition;
   d.reads = reads;
   return d;
}

Process_Cgroup _in(int32_t pid, const char *path)
{
   Process_Cgroup c = kvlog::zeroed<Process_Cgroup>();
   c.pid = pid;
   c.start = 1700000000 + pid;
   snprintf(c.path, sizeof(c.path), "%s", path);
   return c;
}

template <typename T>
void _refresh(Log_Writer &w, uint32_t type, const std::vector<T> &items)
{
   Eina_List *l = nullptr;
   for (const T &t : items) l = eina_list_append(l, &t);
   log_stream_list_write(&w.k, &w.k.resources, EVENT_MESSAGE,
                         Message_Header{MESSAGE_REFRESH, type, uint32_t(items.size())}, l,
                         sizeof(T));
   eina_list_free(l);
}

// RESOURCE_SECONDS full passes ending a second ago, inside the current hour: four processes,
// three in two groups and one in none; with a resource stream, sda reading 1 MiB and writing
// 2 MiB a second at a quarter busy, a partition of it, a disk that never moved and one that
// moved once, long ago.
uint32_t _record(Resources_Kind kind)
{
   time_t now = time(nullptr);
   struct tm lt = kvtest::local_time(now);
   int into_hour = lt.tm_min * 60 + lt.tm_sec;
   if (into_hour < RESOURCE_SECONDS + 2) sleep(unsigned(RESOURCE_SECONDS + 2 - into_hour));
   uint32_t t0 = uint32_t(time(nullptr)) - RESOURCE_SECONDS;
   std::vector<Process_Record> procs = {
      kvtop::process(PID_A1, "one", 10, 1 << 20, 100),
      kvtop::process(PID_A2, "two", 20, 2 << 20, 200),
      kvtop::process(PID_B, "three", 5, 10 << 20, 300),
      kvtop::process(PID_LOOSE, "loose", 1, 1 << 20, 400),
   };
   procs[1].rate_1 = 4096;
   std::vector<Process_Cgroup> groups = {_in(PID_A1, "/system.slice/a.service"),
                                         _in(PID_A2, "/system.slice/a.service"),
                                         _in(PID_B, "/user.slice/b.scope")};

   // Each record stands alone: the live log is written anew, and a resource log of an
   // earlier record must not stand beside one that has none.
   unlink(korvantis_live_log_path("resources").c_str());
   Log_Writer w(t0);
   w.k.resources.name = "resources";
   w.k.resources.format = &korvantis_resource_format;
   w.k.resources.hour = KORVANTIS_LOG_CLOSED;
   if (kind != NO_STREAM) {
      EXPECT_NE(log_stream_open(&w.k, &w.k.resources), nullptr);
   }
   for (int s = 0; s < RESOURCE_SECONDS; s++) {
      w.at(t0 + uint32_t(s));
      if (kind != NO_STREAM) {
         if (s == 0) log_stream_header(&w.k, &w.k.resources, EVENT_BROADCAST, {});
         Pressure_Info p = kvlog::zeroed<Pressure_Info>();
         if (kind == WITH_PRESSURE) {
            const uint32_t avg10[] = {1250, 0, 30, 10, 200, 100};
            for (int e = 0; e < KORVANTIS_PRESSURE_LINES; e++) {
               p.lines[e].avg10 = avg10[e];
               p.lines[e].present = e != PRESSURE_CPU_FULL;
            }
            _refresh(w, RESOURCE_PRESSURE, std::vector<Pressure_Info>{p});
         }
         Load_Info load = {152, 75, 5, 3, 412, 1};
         _refresh(w, RESOURCE_LOAD, std::vector<Load_Info>{load});
         Disk_Info sda = _disk(0, "sda", false, 100 + uint64_t(s));
         sda.read_bytes = uint64_t(s) << 20;
         sda.written_bytes = uint64_t(s) << 21;
         sda.busy_ms = 250 * uint64_t(s);
         Disk_Info part = _disk(1, "sda1", true, 100 + uint64_t(s));
         part.read_bytes = sda.read_bytes;
         _refresh(w, RESOURCE_DISKS,
                  std::vector<Disk_Info>{sda, part, _disk(2, "loop0", false, 0),
                                         _disk(3, "vdb", false, 5)});
         _refresh(w, RESOURCE_PROCESS_CGROUPS, groups);
         log_stream_header(&w.k, &w.k.resources, EVENT_SNAPSHOT, {});
         log_stream_crush(&w.k.resources);
      }
      if (s == 0) {
         w.broadcast();
         w.refresh(PROCESSES, procs);
      }
      w.snapshot();
      w.frame();
   }
   if (kind != NO_STREAM) log_stream_close(&w.k, &w.k.resources);
   return t0 + RESOURCE_SECONDS - 1;
}

std::vector<std::string> _texts(const Top_Screen &screen)
{
   std::vector<std::string> out;
   for (const Line &l : screen.lines) out.push_back(line_text(l));
   return out;
}

std::string _joined(const Top_Screen &screen)
{
   std::string all;
   for (const std::string &t : _texts(screen)) all += t + "\n";
   return all;
}

// The lines of the table after its header, up to the first that is not a row.
std::vector<std::string> _table(const Top_Screen &screen, const char *header)
{
   std::vector<std::string> rows;
   bool table = false;
   for (const std::string &t : _texts(screen)) {
      if (t.find(header) != std::string::npos) {
         table = true;
         continue;
      }
      if (table && (t.empty() || t.find("q quit") == 0)) break;
      if (table) rows.push_back(t);
   }
   return rows;
}

class TopResources : public ::testing::Test {
 protected:
   void SetUp() override
   {
      ASSERT_TRUE(top_locale_set());
   }
   Top_State at(uint32_t t)
   {
      Top_State state;
      std::string error;
      EXPECT_TRUE(top_moment_load(t, &state, &error)) << error;
      return state;
   }
   Top_View batch() const
   {
      Top_View v;
      v.batch = true;
      v.width = 120;
      v.now = time(nullptr);
      v.live = false;
      return v;
   }
};

TEST_F(TopResources, LoadAndPressureLineOnlyWhereRecorded)
{
   struct Case {
      Resources_Kind kind;
      const char *load;  // the line, or null for none
   } const cases[] = {
      {WITH_PRESSURE, "Load 1.52 0.75 0.05  tasks 3/412  pressure cpu 12.5%  mem 0.3%  io 2.0%"},
      {NO_PRESSURE, "Load 1.52 0.75 0.05  tasks 3/412"},
      {NO_STREAM, nullptr},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(c.kind);
      Top_State state = at(_record(c.kind));
      std::vector<std::string> found;
      for (const std::string &t : _texts(top_screen(state, batch())))
         if (t.find("Load") == 0 || t.find("pressure") != std::string::npos) found.push_back(t);
      if (c.load)
         EXPECT_EQ(found, std::vector<std::string>{c.load});
      else
         EXPECT_TRUE(found.empty()) << found.front();
   }
}

TEST_F(TopResources, WholeDisksThatMovedBesideTheFileSystems)
{
   Top_State state = at(_record(NO_PRESSURE));
   std::string all = _joined(top_screen(state, batch()));
   EXPECT_NE(all.find("Disk sda r 1.0 MiB/s w 2.0 MiB/s busy 25%  vdb r 0 B/s w 0 B/s busy 0%\n"),
             std::string::npos)
      << all;
   for (const char *hidden : {"sda1", "loop0"}) EXPECT_EQ(all.find(hidden), std::string::npos);
   // The same figures on the terminal's screen, within its lines.
   Top_View v = batch();
   v.batch = false;
   v.width = 80;
   v.height = 24;
   Top_Screen screen = top_screen(state, v);
   ASSERT_EQ(screen.lines.size(), 24u);
   EXPECT_NE(_joined(screen).find("Disk sda r 1.0 MiB/s"), std::string::npos);
}

TEST_F(TopResources, GroupsWithTotalsInTheSortOrderAndOneOpened)
{
   Top_State state = at(_record(NO_PRESSURE));
   const char *header = "PROCS   CPU%";
   struct Case {
      Top_Sort sort;
      std::string filter;
      std::vector<std::string> rows;
   } const cases[] = {
      {SORT_CPU,
       "",
       {"      2     30    3.0 MiB    00:03.00    4.0 KiB/s /system.slice/a.service",
        "      1      5   10.0 MiB    00:03.00        0 B/s /user.slice/b.scope",
        "      1      1    1.0 MiB    00:04.00        0 B/s (no group recorded)"}},
      {SORT_MEM,
       "",
       {"      1      5   10.0 MiB    00:03.00        0 B/s /user.slice/b.scope",
        "      2     30    3.0 MiB    00:03.00    4.0 KiB/s /system.slice/a.service",
        "      1      1    1.0 MiB    00:04.00        0 B/s (no group recorded)"}},
      {SORT_TIME,
       "",
       {"      1      1    1.0 MiB    00:04.00        0 B/s (no group recorded)",
        "      2     30    3.0 MiB    00:03.00    4.0 KiB/s /system.slice/a.service",
        "      1      5   10.0 MiB    00:03.00        0 B/s /user.slice/b.scope"}},
      // The filter comes before the totals.
      {SORT_CPU,
       "two",
       {"      1     20    2.0 MiB    00:02.00    4.0 KiB/s /system.slice/a.service"}},
   };
   for (const Case &c : cases) {
      SCOPED_TRACE(int(c.sort));
      Top_View v = batch();
      v.sort = c.sort;
      v.filter = c.filter;
      v.grouped = true;
      EXPECT_EQ(_table(top_screen(state, v), header), c.rows);
   }

   // On the terminal: the selection moves over the groups, Enter opens one, Esc goes back to
   // it, G again ungroups.
   Top_View v = batch();
   v.batch = false;
   v.width = 100;
   v.height = 30;
   top_group_toggle(v);
   top_view_move(v, state, 1);
   EXPECT_EQ(v.selected_group.value_or("none"), "/user.slice/b.scope");
   top_view_move(v, state, -1);
   ASSERT_TRUE(top_group_open(v, state));
   EXPECT_FALSE(top_group_open(v, state));  // the processes now: Enter opens a history
   Top_Screen opened = top_screen(state, v);
   std::vector<int32_t> pids;
   for (const std::string &row : _table(opened, "    PID USER")) pids.push_back(atoi(row.c_str()));
   EXPECT_EQ(pids, (std::vector<int32_t>{PID_A2, PID_A1}));
   EXPECT_NE(_texts(opened).front().find("cgroup /system.slice/a.service"), std::string::npos);
   EXPECT_TRUE(top_group_close(v));
   EXPECT_FALSE(top_group_close(v));
   top_view_move(v, state, 0);
   EXPECT_EQ(v.selected_group.value_or("none"), "/system.slice/a.service");
   EXPECT_EQ(v.selected, 0);
   top_group_toggle(v);
   EXPECT_EQ(_table(top_screen(state, v), "    PID USER").size(), 4u);
}

// The program itself, with -b at a past moment: the same load line and disks, and with
// --group the grouped table.
TEST_F(TopResources, BatchShowsTheFiguresAndGroups)
{
   uint32_t t = _record(WITH_PRESSURE);
   std::string at = "@" + std::to_string(t);
   kvtest::Run_Result r =
      kvtest::run({kvtest::bin_dir() + "/korvantis_top", "-b", "--at", at, "--group"},
                  std::chrono::seconds(60), {"COLUMNS=100"});
   ASSERT_EQ(r.status, 0) << r.err;
   for (const char *shown :
        {"\nLoad 1.52 0.75 0.05  tasks 3/412  pressure cpu 12.5%  mem 0.3%  io 2.0%\n",
         "\nDisk sda r 1.0 MiB/s w 2.0 MiB/s busy 25%", " by cgroup ",
         "\n      2     30    3.0 MiB    00:03.00    4.0 KiB/s /system.slice/a.service\n"})
      EXPECT_NE(r.out.find(shown), std::string::npos) << shown << "\n" << r.out;
   EXPECT_EQ(r.out.find("    PID USER"), std::string::npos) << r.out;
}

}  // namespace
