// The report's collection, its text handling and the page's data, fed directly with snapshots
// and ticks as the client's callbacks hand them over.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "../support/client_log_builder.h"
#include "report_data.h"
#include "report_json.h"
#include "report_page.h"

namespace {

// Checks that a rejected byte is replaced by itself, one mark for one byte, instead of one mark
// for a whole bad sequence. The length of the output therefore tells how many bytes were refused.
TEST(ReportText, Utf8Cleaning)
{
   struct Case {
      std::string in, out;
   };
   const std::string r = "\xEF\xBF\xBD";
   // Well-formed sequences of two, three and four bytes come back unchanged. In the case of \xC3
   // before "(", only the lead byte is replaced and the bracket survives, so a bad lead byte must
   // not swallow what follows. The last case gives its length of 6 because a plain literal would
   // end at the NUL, which has to pass through.
   const std::vector<Case> cases = {
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF\xFE", r + r},
      {"a\x80z", "a" + r + "z"},            // stray continuation byte
      {"\xC0\xAF", r + r},                  // overlong "/"
      {"\xE0\x80\xAF", r + r + r},          // overlong, three bytes
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"cut \xE2\x82", "cut " + r + r},     // sequence cut short at the end
      {"\xC3(", r + "("},                   // lead byte without its continuation
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
   };
   for (const Case &c : cases) EXPECT_EQ(report_utf8_clean(c.in), c.out) << c.in;
}

TEST(ReportText, JsonCannotEndTheScriptElement)
{
   struct Case {
      std::string in, out;
   };
   // U+2028 and U+2029 begin with the same byte, E2, as the euro sign beside them, which must stay
   // as it is: the match has to be on all three bytes. The last case has nothing to escape and
   // must come back byte for byte.
   const std::vector<Case> cases = {
      {R"({"a":"</script><script>x</script>"})",
       R"({"a":"\u003c/script\u003e\u003cscript\u003ex\u003c/script\u003e"})"},
      {R"({"a":"<!-- & -->"})", R"({"a":"\u003c!-- \u0026 --\u003e"})"},
      {"{\"a\":\"\xE2\x80\xA8\xE2\x80\xA9\xE2\x82\xAC\"}",
       "{\"a\":\"\\u2028\\u2029\xE2\x82\xAC\"}"},
      {R"([1,2,{"b":null}])", R"([1,2,{"b":null}])"},
   };
   for (const Case &c : cases) EXPECT_EQ(report_json_for_html(c.in), c.out) << c.in;
}

// Snapshots and ticks built by hand, as the callbacks deliver them.
struct Feed {
   // The lists hold pointers, not copies: core_list points into the cores vector, and
   // snapshot.processes into a vector of the test. Those vectors must stay alive and unmoved while
   // a report function reads the snapshot.
   Korvantis_Snapshot snapshot{};
   std::vector<Core_Info> cores;
   Eina_List *core_list = nullptr;
   // Eina has to be initialised before its lists are used, and a Feed is made before a test builds
   // its first list.
   Feed()
   {
      eina_init();
   }
   // eina_list_free releases the list nodes and leaves the elements to the vectors that own them.
   // snapshot.cores is the same list as core_list, so it is freed once. The network and file
   // system lists are not freed here; a test that fills them frees them itself.
   ~Feed()
   {
      eina_list_free(core_list);
      eina_list_free(snapshot.processes);
   }
   // Replaces the cores that both the next pass and the next ticks will carry, so it is called
   // before them. A core's number is its index in percents. An empty vector gives a null list,
   // which is how a tick without cores is made.
   void set_cores(std::vector<int> percents)
   {
      cores.clear();
      for (size_t i = 0; i < percents.size(); i++)
         cores.push_back(kvlog::core(int32_t(i), int8_t(percents[i])));
      core_list = eina_list_free(core_list);
      // The list is built after the vector is complete, because a push_back may move the elements
      // and leave earlier pointers dangling.
      for (Core_Info &c : cores) core_list = eina_list_append(core_list, &c);
      snapshot.cores = core_list;
   }
   void pass(Report &r, uint32_t time, uint64_t used)
   {
      snapshot.time = time;
      snapshot.memory.used = used;
      report_snapshot(r, &snapshot);
   }
   // The time given is that of the pass the tick belongs to, not the tick's own moment;
   // report_tick works that out from position and interval. The tick is a local, so the pointer
   // handed over is valid during the call only.
   void tick(Report &r, uint32_t time, uint32_t position, uint32_t interval = 1)
   {
      Korvantis_Tick t{time, position, interval, core_list};
      report_tick(r, &t);
   }
};

// Goes from key to column index to column. Both lookups use at(), so a key the report did not
// record throws and fails the test instead of silently yielding an empty column.
const Report_Column &_column(const Report_Timeline &tl, uint64_t key)
{
   return tl.columns.at(tl.by_key.at(key));
}

std::vector<double> _values(const Report_Timeline &tl, uint64_t key)
{
   return _column(tl, key).v;
}

// The last part of a key says which one of its kind is meant: here core 0, in later tests a disk's
// unique_id or a pressure line. Figures that exist once use 0.
constexpr uint64_t kBusy0 = report_key(REPORT_CORE, REPORT_CORE_BUSY, 0);
constexpr uint64_t kUsed = report_key(REPORT_MEMORY, REPORT_MEMORY_USED, 0);
constexpr uint64_t kMachine = report_key(REPORT_MACHINE, REPORT_MACHINE_BUSY, 0);

// The report keeps two timelines, ticks for the cores and passes for the rest. With no tick fed,
// the cores of the snapshots fill the first one. The x values are tenths of a second since the
// start given to report_init, so second 1001 lies at 10.
TEST(ReportData, WithoutTicksTheCoresOfEachPassAreDrawnAtItsTime)
{
   Report r;
   report_init(r, 1000, true);
   Feed f;
   f.set_cores({10, 20});
   f.pass(r, 1000, 4096);
   f.set_cores({30, 40});
   f.pass(r, 1001, 8192);
   report_finish(r);
   EXPECT_EQ(r.ticks.x, (std::vector<int64_t>{0, 10}));
   EXPECT_EQ(_values(r.ticks, kBusy0), (std::vector<double>{10, 30}));
   EXPECT_EQ(r.passes.x, (std::vector<int64_t>{0, 10}));
   EXPECT_EQ(_values(r.passes, kUsed), (std::vector<double>{4096, 8192}));
   EXPECT_EQ(r.cores_max, 2u);
}

// Worked example with interval 4: pass 2 has time 1008, and its tick at position 3 lies at 8 * 10
// + 3 * 4 = 92 with the value 23. Ten positions span one interval, so position 9 of a pass at 36
// is followed by position 0 of the next at 40.
TEST(ReportData, TicksArePlacedAtThePassTimePlusPositionTimesInterval)
{
   for (uint32_t interval : {1u, 4u}) {
      Report r;
      report_init(r, 1000, true);
      Feed f;
      std::vector<int64_t> expected_x;
      std::vector<double> expected_busy;
      for (uint32_t pass = 0; pass < 3; pass++) {
         uint32_t time = 1000 + pass * interval;
         f.set_cores({int(pass * 10), 0});
         // The snapshot carries the same percentage as the tick at position 0. As ticks follow,
         // the snapshot's cores must not add a row of their own: ten rows are expected for a pass,
         // not eleven.
         f.pass(r, time, 4096);
         for (uint32_t pos = 0; pos < 10; pos++) {
            f.set_cores({int(pass * 10 + pos), 0});
            f.tick(r, time, pos, interval);
            expected_x.push_back(int64_t(time - 1000) * 10 + pos * interval);
            expected_busy.push_back(pass * 10 + pos);
         }
      }
      report_finish(r);
      EXPECT_EQ(r.ticks.x, expected_x) << "interval " << interval;
      EXPECT_EQ(_values(r.ticks, kBusy0), expected_busy) << "interval " << interval;
      // With interval 4 the passes are four seconds apart, and that spacing must not count as a
      // gap: three rows, with no empty one between them.
      EXPECT_EQ(r.passes.x.size(), 3u);
   }
}

// A break comes from either of two causes: too long a time between passes, or a call to
// report_gap, which breaks the line even when the times follow on by one second. A step of two
// seconds is tolerated, one of sixty is not.
TEST(ReportData, GapsBreakTheLinesWithARowOfNothing)
{
   struct Case {
      const char *name;
      std::vector<uint32_t> times;
      // Both lists have one entry for each pass. The first says whether report_gap is called just
      // before it, the second whether an empty row must stand just before its values.
      std::vector<bool> gap_event_before;
      std::vector<bool> null_row_before;
   };
   const std::vector<Case> cases = {
      {"steady", {100, 101, 102, 103}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"one second skipped by jitter", {100, 101, 103, 104}, {0, 0, 0, 0}, {0, 0, 0, 0}},
      {"daemon down for a minute", {100, 101, 161, 162}, {0, 0, 0, 0}, {0, 0, 1, 0}},
      {"restart within seconds", {100, 101, 102, 103}, {0, 0, 1, 0}, {0, 0, 1, 0}},
   };
   for (const Case &c : cases) {
      Report r;
      report_init(r, 100, true);
      Feed f;
      f.set_cores({50});
      for (size_t i = 0; i < c.times.size(); i++) {
         if (c.gap_event_before[i]) report_gap(r);
         f.pass(r, c.times[i], 4096 * (i + 1));
      }
      report_finish(r);
      std::vector<bool> null_before;
      std::vector<double> used = _values(r.passes, kUsed);
      // Empty rows are skipped and charged to the pass after them, so the result lines up with the
      // passes. For the minute's outage the column reads 4096, 8192, NaN, 12288, 16384, which
      // gives 0, 0, 1, 0.
      for (size_t row = 0; row < used.size(); row++) {
         if (std::isnan(used[row])) continue;
         null_before.push_back(row > 0 && std::isnan(used[row - 1]));
      }
      EXPECT_EQ(null_before, c.null_row_before) << c.name;
      // The cores break at the same places.
      std::vector<double> busy = _values(r.ticks, kBusy0);
      EXPECT_EQ(busy.size(), used.size()) << c.name;
      // The loop is bounded by both sizes because the expectation above does not stop the test
      // when they differ.
      for (size_t row = 0; row < busy.size() && row < used.size(); row++)
         EXPECT_EQ(std::isnan(busy[row]), std::isnan(used[row])) << c.name << " row " << row;
   }
}

// With false as the last argument of report_init, a second is reduced to two rows: its minimum at
// the start of the second and its maximum half a second later. The order is fixed and does not
// follow when they occurred: in the second row of percents the 50 comes before the 0, yet 0 is
// drawn first.
TEST(ReportData, LongWindowsKeepEachSecondsMinimumAndMaximum)
{
   Report r;
   report_init(r, 1000, false);
   Feed f;
   // Each second has a single outlier, a spike to 100 or a dip to 0, which an average over the
   // second would hide.
   const int percents[2][10] = {{5, 9, 100, 7, 5, 5, 5, 5, 5, 6},
                                {50, 50, 0, 50, 50, 50, 50, 50, 50, 50}};
   for (uint32_t s = 0; s < 2; s++) {
      f.set_cores({percents[s][0]});
      f.pass(r, 1000 + s, 4096);
      for (uint32_t pos = 0; pos < 10; pos++) {
         f.set_cores({percents[s][pos]});
         f.tick(r, 1000 + s, pos);
      }
   }
   report_finish(r);
   EXPECT_EQ(r.ticks.x, (std::vector<int64_t>{0, 5, 10, 15}));
   EXPECT_EQ(_values(r.ticks, kBusy0), (std::vector<double>{5, 100, 0, 50}));
}

// The three ticks have means of 21, 33.3 and 50. Reducing each core first and averaging afterwards
// would give a minimum of (0 + 0 + 33) / 3 = 11, a load the machine did not have at any tick, so
// the mean has to be taken before the extremes.
TEST(ReportData, TheMachineIsTheMeanOfItsCoresInBothResolutions)
{
   const std::vector<std::vector<int>> ticks = {{10, 20, 33}, {0, 0, 100}, {50, 50, 50}};
   for (bool full : {true, false}) {
      Report r;
      report_init(r, 1000, full);
      Feed f;
      f.set_cores(ticks[0]);
      f.pass(r, 1000, 4096);
      for (uint32_t pos = 0; pos < ticks.size(); pos++) {
         f.set_cores(ticks[pos]);
         f.tick(r, 1000, pos);
      }
      report_finish(r);
      // A second's extremes: the lowest and the highest mean, not the means of the extremes.
      std::vector<double> expected =
         full ? std::vector<double>{21, 33.3, 50} : std::vector<double>{21, 50};
      // The comparison is exact, so the second mean must be stored rounded to one decimal, 33.3
      // and not 33.33.
      EXPECT_EQ(_values(r.ticks, kMachine), expected) << (full ? "every tick" : "extremes");
      EXPECT_EQ(_column(r.ticks, kMachine).label, "all cores");
   }
}

// A process already running when the window opens counts from its first reading: 1600 - 1000
// hundredths are 6 seconds. One whose start is at or after the window's beginning counts from
// zero, even if it is first seen late: its 300 hundredths are all 3 seconds.
TEST(ReportData, CpuSecondsAreTheGrowthOfCpuTimeInTheWindow)
{
   // CPU time in hundredths at each of three passes (0 where the process is not running);
   // the window begins at second 100.
   struct Case {
      const char *name;
      // The pid alone does not identify a process: 13 occurs twice with different starts, and the
      // two must stay separate entries with 1.0 and 0.7 seconds.
      int32_t pid;
      int64_t start;
      std::vector<int64_t> cpu_time;
      double seconds;
   };
   const std::vector<Case> cases = {
      {"running before the window", 10, 50, {1000, 1250, 1600}, 6.0},
      {"started in the window, counted from 0", 11, 100, {10, 40, 90}, 0.9},
      {"started in the window, first seen late", 12, 101, {0, 0, 300}, 3.0},
      {"ended in the window", 13, 20, {5000, 5100, 0}, 1.0},
      {"the same pid again, a new process", 13, 102, {0, 0, 70}, 0.7},
      {"idle", 14, 20, {800, 800, 800}, 0.0},
   };
   // Filled completely before any list points into it; growing it later would invalidate those
   // pointers.
   std::vector<Process_Record> procs;
   for (const Case &c : cases) {
      procs.push_back(kvlog::process(c.pid, c.name));
      procs.back().start = c.start;
   }
   Report r;
   report_init(r, 100, true);
   Feed f;
   for (uint32_t pass = 0; pass < 3; pass++) {
      f.snapshot.processes = eina_list_free(f.snapshot.processes);
      for (size_t i = 0; i < cases.size(); i++) {
         if (cases[i].cpu_time[pass] == 0) continue;
         procs[i].cpu_time = cases[i].cpu_time[pass];
         // Passes are one second apart, so the growth in hundredths of a second is also the
         // percentage of one core. The first pass has no reading before it and uses 0.
         procs[i].cpu_usage =
            pass ? double(cases[i].cpu_time[pass] - cases[i].cpu_time[pass - 1]) : 0;
         f.snapshot.processes = eina_list_append(f.snapshot.processes, &procs[i]);
      }
      f.pass(r, 100 + pass, 4096);
   }
   report_finish(r);
   ASSERT_EQ(r.processes.size(), cases.size());
   for (const Case &c : cases) {
      // Looked up by name, which is unique here, since the order of the report's processes is not
      // what is tested and a pid may be shared.
      auto p = std::find_if(r.processes.begin(), r.processes.end(),
                            [&](const Report_Process &p) { return p.command == c.name; });
      ASSERT_NE(p, r.processes.end()) << c.name;
      EXPECT_DOUBLE_EQ(report_cpu_seconds(*p), c.seconds) << c.name;
   }
   // Most CPU seconds first; the idle one is left out.
   std::vector<std::string> top;
   // report_top_cpu returns indexes into r.processes, not processes. The expected order follows
   // from 6.0, 3.0, 1.0, 0.9 and 0.7 seconds.
   for (size_t i : report_top_cpu(r, 10)) top.push_back(r.processes[i].command);
   EXPECT_EQ(top, (std::vector<std::string>{cases[0].name, cases[2].name, cases[3].name,
                                            cases[1].name, cases[4].name}));
}

// One non-zero rate in any pass is enough to get a chart, and so is a steady rate that does not
// change. For a file system a change in the bytes used counts too. What stays still goes to the
// idle lists, except a file system that holds nothing, which is not named at all.
TEST(ReportJson, InterfacesAndFileSystemsThatNeverMovedAreNamedOnceInsteadOfDrawn)
{
   // Rates of each pass, and the bytes a file system holds.
   struct Interface_Case {
      const char *name;
      std::vector<uint64_t> in, out;
   };
   struct File_System_Case {
      const char *mount;
      std::vector<uint64_t> used, read, write;
   };
   const std::vector<Interface_Case> interfaces = {
      {"eth0", {0, 0, 0}, {0, 512, 0}},  // sent once
      {"ifb0", {0, 0, 0}, {0, 0, 0}},
      {"wlan0", {7, 7, 7}, {0, 0, 0}},  // a steady stream moves
      {"ifb1", {0, 0, 0}, {0, 0, 0}},
   };
   const std::vector<File_System_Case> file_systems = {
      {"/", {100, 100, 100}, {0, 4096, 0}, {0, 0, 0}},   // read once
      {"/boot", {200, 200, 200}, {0, 0, 0}, {0, 0, 0}},  // holds, never moves
      {"/home", {300, 300, 400}, {0, 0, 0}, {0, 0, 0}},  // grew
      {"/proc", {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},        // holds nothing: unnamed
      {"/srv", {500, 500, 500}, {0, 0, 0}, {0, 0, 0}},   // holds, never moves
   };
   std::vector<Interface_Info> ifs;
   for (size_t i = 0; i < interfaces.size(); i++) {
      ifs.push_back(kvlog::iface(int32_t(i + 1), 0, 0));
      snprintf(ifs.back().name, sizeof(ifs.back().name), "%s", interfaces[i].name);
   }
   std::vector<File_System_Info> fss;
   for (size_t i = 0; i < file_systems.size(); i++) {
      // The ids run from 1 and show up in the device names expected below: /home is third and
      // appears as /dev/sda3.
      fss.push_back(kvlog::file_system(int32_t(i + 1), 1000, 0));
      snprintf(fss.back().mount, sizeof(fss.back().mount), "%s", file_systems[i].mount);
   }
   Report r;
   report_init(r, 1000, true);
   Feed f;
   f.set_cores({10});
   for (uint32_t pass = 0; pass < 3; pass++) {
      f.snapshot.network = eina_list_free(f.snapshot.network);
      f.snapshot.file_systems = eina_list_free(f.snapshot.file_systems);
      for (size_t i = 0; i < ifs.size(); i++) {
         ifs[i].rate_in = interfaces[i].in[pass];
         ifs[i].rate_out = interfaces[i].out[pass];
         f.snapshot.network = eina_list_append(f.snapshot.network, &ifs[i]);
      }
      for (size_t i = 0; i < fss.size(); i++) {
         fss[i].used = file_systems[i].used[pass];
         fss[i].rate_1 = file_systems[i].read[pass];
         fss[i].rate_2 = file_systems[i].write[pass];
         f.snapshot.file_systems = eina_list_append(f.snapshot.file_systems, &fss[i]);
      }
      f.pass(r, 1000 + pass, 4096);
   }
   report_finish(r);
   // Freed here because Feed's destructor does not cover these two lists. The JSON is then made
   // from the report alone, so nothing in it may depend on the snapshot's lists.
   f.snapshot.network = eina_list_free(f.snapshot.network);
   f.snapshot.file_systems = eina_list_free(f.snapshot.file_systems);

   rapidjson::Document d;
   d.Parse(report_json(r, Report_Meta{}).c_str());
   // Fatal on purpose: looking up members in a document that failed to parse is not valid in
   // RapidJSON.
   ASSERT_FALSE(d.HasParseError());
   std::vector<std::string> titles;
   for (const auto &c : d["charts"].GetArray()) {
      std::string id = c["id"].GetString();
      // rfind with position 0 is a prefix test. It leaves out the charts of other kinds, so a new
      // kind of chart does not disturb this test.
      if (id.rfind("network-", 0) == 0 || id.rfind("file-system-", 0) == 0)
         titles.push_back(c["title"].GetString());
   }
   EXPECT_EQ(titles, (std::vector<std::string>{"Network: eth0", "Network: wlan0",
                                               "File system: / (/dev/sda1)",
                                               "File system: /home (/dev/sda3)"}));
   std::vector<std::string> idle_interfaces, idle_file_systems;
   for (const auto &n : d["idle"]["interfaces"].GetArray())
      idle_interfaces.push_back(n.GetString());
   for (const auto &n : d["idle"]["file_systems"].GetArray())
      idle_file_systems.push_back(n.GetString());
   EXPECT_EQ(idle_interfaces, (std::vector<std::string>{"ifb0", "ifb1"}));
   EXPECT_EQ(idle_file_systems,
             (std::vector<std::string>{"/boot (/dev/sda2)", "/srv (/dev/sda5)"}));
}

TEST(ReportData, TopProcessesAndTheirSeries)
{
   Report r;
   report_init(r, 1000, true);
   Feed f;
   std::vector<Process_Record> procs = {kvlog::process(10, "idle"), kvlog::process(11, "busy"),
                                        kvlog::process(12, "short")};
   procs[0].cpu_usage = 0;
   procs[1].cpu_usage = 50;
   procs[2].cpu_usage = 90;
   procs[2].mem_rss = 1 << 30;
   // "short" runs in the second pass only.
   for (uint32_t t = 0; t < 3; t++) {
      // The list is rebuilt for each pass because its members change: pid 12 is in the second one
      // only.
      eina_list_free(f.snapshot.processes);
      f.snapshot.processes = nullptr;
      for (Process_Record &p : procs)
         if (p.pid != 12 || t == 1)
            f.snapshot.processes = eina_list_append(f.snapshot.processes, &p);
      f.pass(r, 1000 + t, 4096);
   }
   report_finish(r);
   std::vector<size_t> cpu = report_top_cpu(r, 10);
   ASSERT_EQ(cpu.size(), 2u);  // the idle one used no CPU
   // The ranking goes by the total over the window, not by the highest reading: 50 in three passes
   // makes 150, ahead of a single 90.
   EXPECT_EQ(r.processes[cpu[0]].command, "busy");
   EXPECT_DOUBLE_EQ(r.processes[cpu[0]].cpu_sum, 150);
   EXPECT_EQ(r.processes[cpu[1]].command, "short");
   std::vector<size_t> rss = report_top_rss(r, 1);
   ASSERT_EQ(rss.size(), 1u);
   EXPECT_EQ(r.processes[rss[0]].command, "short");
   // The series has one value for each row of the passes timeline. Where the process was not
   // running the value is NaN and not 0, so the line is broken instead of drawn along the bottom.
   std::vector<double> series = report_process_series(r, r.processes[cpu[1]], true);
   ASSERT_EQ(series.size(), 3u);
   EXPECT_TRUE(std::isnan(series[0]));
   EXPECT_EQ(series[1], 90);
   EXPECT_TRUE(std::isnan(series[2]));
}

}  // namespace

namespace {

// An empty tick and the report_gap after it both ask for a break, and together they must give one
// empty row, not two. The second pass is only one second after the first, so the time between them
// adds no break.
TEST(ReportData, TicksWithoutCoresBreakTheLinesOnce)
{
   Report r;
   report_init(r, 0, true);
   Feed f;
   f.set_cores({10});
   f.pass(r, 0, 4096);
   f.tick(r, 0, 0);
   f.tick(r, 0, 1);
   f.set_cores({});
   f.tick(r, 0, 2);  // the frame that closed the record
   report_gap(r);
   f.set_cores({30});
   f.pass(r, 1, 4096);
   f.tick(r, 1, 0);
   report_finish(r);
   std::vector<double> busy = _values(r.ticks, kBusy0);
   ASSERT_EQ(busy.size(), 4u);
   EXPECT_EQ(busy[0], 10);
   EXPECT_EQ(busy[1], 10);
   EXPECT_TRUE(std::isnan(busy[2]));
   EXPECT_EQ(busy[3], 30);
}

// Resource figures built by hand, as korvantis_client_resources_get hands them over.
struct Resource_Feed {
   // Works like Feed: the lists in res point into groups and disks, and the destructor frees the
   // nodes only.
   Korvantis_Resources res{};
   std::vector<Cgroup_Info> groups;
   std::vector<Disk_Info> disks;
   ~Resource_Feed()
   {
      eina_list_free(res.cgroups);
      eina_list_free(res.disks);
   }
   // Has to be called after every change to which elements the vectors hold, since assigning or
   // growing a vector may move them. Changing a field of an element in place needs no new list.
   void lists()
   {
      res.cgroups = eina_list_free(res.cgroups);
      res.disks = eina_list_free(res.disks);
      for (Cgroup_Info &g : groups) res.cgroups = eina_list_append(res.cgroups, &g);
      for (Disk_Info &d : disks) res.disks = eina_list_append(res.disks, &d);
   }
};

Cgroup_Info _group(const char *path, uint32_t depth)
{
   Cgroup_Info g{};
   snprintf(g.path, sizeof(g.path), "%s", path);
   g.depth = depth;
   g.present = KORVANTIS_CGROUP_CPU;
   return g;
}

// A parent's CPU usage includes that of its children: the 500000 of /b contain the 450000 of /b/x.
// Ranking them together would count the same work twice, so one depth is chosen. It is the first
// with something to compare: a single slice gives way to its services, and the root alone leaves
// the list empty.
TEST(ReportData, TopControlGroupsAreOfOneDepth)
{
   struct Group {
      const char *path;
      uint32_t depth;
      uint64_t usage_per_second;  // microseconds
   };
   struct Case {
      const char *name;
      std::vector<Group> groups;
      uint32_t depth;
      std::vector<std::string> top;
   };
   const std::vector<Case> cases = {
      {"slices, not their services",
       {{"/", 0, 1000000}, {"/a", 1, 200000}, {"/b", 1, 500000}, {"/b/x", 2, 450000}},
       1,
       {"/b", "/a"}},
      {"one slice: its services",
       {{"/", 0, 400000}, {"/a", 1, 400000}, {"/a/x", 2, 100000}, {"/a/y", 2, 300000}},
       2,
       {"/a/y", "/a/x"}},
      {"a group that used nothing is left out",
       {{"/", 0, 100}, {"/a", 1, 0}, {"/b", 1, 100}},
       1,
       {"/b"}},
      {"the root alone", {{"/", 0, 1000000}}, 0, {}},
   };
   for (const Case &c : cases) {
      Report r;
      report_init(r, 100, true);
      Feed f;
      Resource_Feed rf;
      for (const Group &g : c.groups) rf.groups.push_back(_group(g.path, g.depth));
      for (uint32_t t = 100; t < 103; t++) {
         for (size_t i = 0; i < c.groups.size(); i++)
            rf.groups[i].cpu_usage_us = c.groups[i].usage_per_second * (t - 100);
         rf.res.time = t;
         rf.lists();
         f.snapshot.time = t;
         // Called directly because Feed's pass hands over no resource figures.
         report_snapshot(r, &f.snapshot, &rf.res);
      }
      report_finish(r);
      Report_Cgroup_Top top = report_top_cgroups(r, 10);
      EXPECT_EQ(top.depth, c.depth) << c.name;
      std::vector<std::string> paths;
      for (size_t i : top.groups) paths.push_back(r.cgroups[i].path);
      EXPECT_EQ(paths, c.top) << c.name;
      if (!top.groups.empty()) {
         std::vector<double> cpu = r.cgroups[top.groups[0]].cpu;
         ASSERT_EQ(cpu.size(), 3u) << c.name;
         EXPECT_TRUE(std::isnan(cpu[0])) << c.name;
         // Microseconds per second divided by 10000 are percent of one core: 500000 gives 50. The
         // same index is used for both arrays, which holds because the report keeps the groups in
         // the order they were fed.
         EXPECT_DOUBLE_EQ(cpu[2], double(c.groups[top.groups[0]].usage_per_second) / 1e4);
      }
   }
}

// A disk's rate is the growth since the resource pass before: none at a snapshot that has no
// resource pass of its own, across a gap, or where the counter went back; partitions and
// absent pressure lines get no column.
TEST(ReportData, ResourceRatesBreakWhereTheCountersDoNotFollowOn)
{
   struct Step {
      bool gap_before;
      uint32_t resource_time;
      uint64_t read_bytes;
   };
   // The steps are snapshots at seconds 100 to 106. The third repeats the resource pass of 101 and
   // has no rate. The fourth spreads its growth over two seconds: (3000 - 1000) / (103 - 101) =
   // 1000. After the gap, 4000 has nothing to follow on from; then the counter falls to 10, and
   // 510 - 10 gives 500.
   const std::vector<Step> steps = {{false, 100, 0},    {false, 101, 1000}, {false, 101, 1000},
                                    {false, 103, 3000}, {true, 104, 4000},  {false, 105, 10},
                                    {false, 106, 510}};
   Report r;
   report_init(r, 100, true);
   Feed f;
   Resource_Feed rf;
   Disk_Info disk{}, partition{};
   snprintf(disk.name, sizeof(disk.name), "sda");
   disk.unique_id = 1;
   snprintf(partition.name, sizeof(partition.name), "sda1");
   partition.unique_id = 2;
   partition.partition = 1;
   rf.res.pressure.lines[PRESSURE_CPU_SOME] = {250, 0, 0, 1, 0};
   for (size_t i = 0; i < steps.size(); i++) {
      if (steps[i].gap_before) report_gap(r);
      // The partition gets the same moving counter as the disk, so its missing column can only
      // come from its being a partition, not from a lack of traffic.
      disk.read_bytes = partition.read_bytes = steps[i].read_bytes;
      rf.disks = {disk, partition};
      rf.res.time = steps[i].resource_time;
      rf.lists();
      f.snapshot.time = uint32_t(100 + i);
      report_snapshot(r, &f.snapshot, &rf.res);
   }
   report_finish(r);
   std::vector<double> read = _values(r.passes, report_key(REPORT_DISK, REPORT_DISK_READ, 1));
   const double n = NAN;
   // Seven steps give eight rows: the fifth is the empty row of the gap, and the sixth is the
   // snapshot after it, which has no rate yet.
   const std::vector<double> expected = {n, 1000, n, 1000, n, n, n, 500};
   ASSERT_EQ(read.size(), expected.size());
   for (size_t i = 0; i < read.size(); i++) {
      // NaN is not equal to itself, so the two vectors cannot be compared as a whole.
      if (std::isnan(expected[i]))
         EXPECT_TRUE(std::isnan(read[i])) << "row " << i;
      else
         EXPECT_EQ(read[i], expected[i]) << "row " << i;
   }
   EXPECT_EQ(r.passes.by_key.count(report_key(REPORT_DISK, REPORT_DISK_READ, 2)), 0u);
   // The pressure figure is there from the first row on, because it is a ready average and needs
   // no earlier reading. It is held in hundredths, so 250 becomes 2.5.
   EXPECT_EQ(
      _values(r.passes, report_key(REPORT_PRESSURE, REPORT_PRESSURE_AVG10, PRESSURE_CPU_SOME))[0],
      2.5);
   EXPECT_EQ(
      r.passes.by_key.count(report_key(REPORT_PRESSURE, REPORT_PRESSURE_AVG10, PRESSURE_IO_SOME)),
      0u);
}

}  // namespace
