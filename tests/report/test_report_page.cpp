// korvantis_report as a user runs it: its options, and its page opened in a real browser
// (Debian's chromium, headless, driven by tests/browser/report_page.mjs) for histories
// written by the product's writer.
#include <gtest/gtest.h>

#include <rapidjson/document.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "../support/client_log_builder.h"
#include "monitor_support.h"
#include "report_json.h"
#include "test_support.h"

namespace {

std::string _report_bin()
{
   return kvtest::bin_dir() + "/korvantis_report";
}

// A directory of its own under HOME for pages, so that a test sees every file written.
std::string _out_dir()
{
   // The result of mkdir is ignored on purpose of reuse: a directory that already exists will do.
   std::string d = kvtest::home_dir() + "/out";
   mkdir(d.c_str(), 0700);
   return d;
}

// The iteration order is unspecified, so a result can be compared directly as long as at most one
// name is expected, as the callers here do.
std::vector<std::string> _files(const std::string &dir)
{
   std::vector<std::string> out;
   for (const auto &e : std::filesystem::directory_iterator(dir))
      out.push_back(e.path().filename());
   return out;
}

// Runs the program with dir as its working directory.
kvtest::Run_Result _report_in(const std::string &dir, const std::vector<std::string> &args)
{
   // The first argument after the script becomes $0, here the directory, and "$@" is the program
   // with its arguments, so nothing needs quoting by hand. exec replaces the shell, which makes
   // the status the program's own.
   std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir,
                                    _report_bin()};
   argv.insert(argv.end(), args.begin(), args.end());
   return kvtest::run(argv, std::chrono::seconds(60));
}

// Each piece tries a different way out of its place in the page: a closing script tag, quotes, an
// element, and two bytes that are not UTF-8. The text is copied into a fixed array with snprintf
// and later compared whole, so it has to stay short enough to fit.
constexpr const char *kEvilArguments =
   "sh -c 'echo </script><script>alert(1)</script>' \"quoted\" "
   "<b>bold</b> \xFF\xFE end";
constexpr const char *kEvilCommand = "ev\"il</script>";

// A history of the live log: two stretches of 20 full passes of ten ticks each (cores
// changing at every tick), the daemon stopped between them for 120 s. An interface and a file
// system that never move; an interface whose rates stay within 100 B/s of 146.5 KiB/s (labels
// as wide as "146.500 KiB/s"); a process whose CPU time grows by 0.9 s at every pass.
struct History {
   uint32_t first = 0;
   uint32_t resumed = 0;  // first pass after the gap
   uint32_t last = 0;
   double cpu_seconds = 0;  // of the busy process, from its first record to its last
};

History _history_write(uint32_t start)
{
   History h;
   // Each core at its own frequency and temperature: lines drawn over each other blend, and
   // the blend is no series' colour.
   std::vector<Core_Info> cores = {kvlog::core(0, 10, 1800000, 40), kvlog::core(1, 20, 2400000, 55),
                                   kvlog::core(2, 30, 3000000, 70)};
   std::vector<Process_Record> procs = {kvlog::process(100, "sleeper"), kvlog::process(200, "x")};
   snprintf(procs[1].command, sizeof(procs[1].command), "%s", kEvilCommand);
   snprintf(procs[1].arguments, sizeof(procs[1].arguments), "%s", kEvilArguments);
   procs[1].cpu_usage = 90;
   Memory_Info m = kvlog::zeroed<Memory_Info>();
   m.total = 8ull << 30;
   m.used = 2ull << 30;
   m.cached = 1ull << 30;
   m.buffered = 1ull << 26;
   m.shared = 1ull << 24;
   m.swap_total = 1ull << 30;
   m.swap_used = 1ull << 20;
   std::vector<Interface_Info> network = {kvlog::iface(1, 1 << 20, 1 << 19), kvlog::iface(2, 0, 0)};
   network[0].rate_in = network[0].rate_out = 150000;
   std::vector<File_System_Info> file_systems = {kvlog::file_system(1, 1ull << 40, 1ull << 38),
                                                 kvlog::file_system(2, 1ull << 40, 1ull << 30)};
   kvlog::Log_Writer w(start, 1);
   uint32_t t = start;
   int64_t cpu_first = -1;
   for (int stretch = 0; stretch < 2; stretch++) {
      if (stretch == 1) {
         w.at(t);
         w.event(EVENT_CLOSE);
         w.frame();
         t += 120;
         h.resumed = t;
      }
      w.at(t);
      w.broadcast();
      w.refresh(CORES, cores);
      w.memory(m);
      w.power(1);
      w.refresh(SENSORS, std::vector<Sensor_Info>{kvlog::sensor(1, 45.5)});
      w.refresh(BATTERIES, std::vector<Battery_Info>{kvlog::battery(1, 50000, 40000, 80)});
      w.refresh(NETWORK, network);
      w.refresh(FILE_SYSTEMS, file_systems);
      w.refresh(PROCESSES, procs);
      for (int pass = 0; pass < 20; pass++, t++) {
         for (int pos = 0; pos < 10; pos++) {
            w.at(t);
            for (uint32_t c = 0; c < 3; c++) w.diff(CORE_PERCENT, c, (pos + int(c)) % 3 - 1);
            if (pos == 0) {
               uint64_t used = m.used;
               m.used += 4096 * uint64_t(pass % 5);
               w.memory_diff(MEMORY_USED, used, m.used);
               int64_t rate = pass % 2 ? -100 : 100;
               w.diff(NETWORK_RATE_IN, 1, rate);
               network[0].rate_in += rate;
               w.diff(FILE_SYSTEM_RATE_1, 1, 4096);
               w.diff(PROCESS_CPU_USAGE, 200, pass % 2 ? 1 : -1);
               w.diff(PROCESS_CPU_TIME, 200, 90);
               procs[1].cpu_time += 90;
               if (cpu_first < 0) cpu_first = procs[1].cpu_time;
               w.snapshot();
               if (!h.first) h.first = t;
               h.last = t;
            }
            w.frame();
         }
      }
   }
   h.cpu_seconds = double(procs[1].cpu_time - cpu_first) / 100;
   return h;
}

// What the client API replays for a window: the cores' busy figures at every tick (or, when
// the library delivers no ticks, at every full pass) and the memory of every full pass.
struct Replayed {
   std::vector<std::pair<int64_t, std::vector<double>>> busy;    // tenths of a second
   std::vector<std::pair<int64_t, std::vector<double>>> memory;  // used .. swap used
   uint64_t ticks = 0;
};

// The figures are copied out, so the result holds no pointers into the client's lists. The order
// of the memory values matters: they are compared by position with the series of the memory chart.
void _replayed_snapshot(Korvantis_Client *, Korvantis_Snapshot *s, void *data)
{
   Replayed &r = *static_cast<Replayed *>(data);
   std::vector<double> busy;
   const Eina_List *l;
   void *d;
   EINA_LIST_FOREACH(s->cores, l, d) busy.push_back(static_cast<Core_Info *>(d)->percent);
   r.busy.push_back({int64_t(s->time) * 10, busy});
   const Memory_Info &m = s->memory;
   r.memory.push_back({int64_t(s->time) * 10,
                       {double(m.used), double(m.cached), double(m.buffered), double(m.shared),
                        double(m.swap_used)}});
}

struct Tick_Rows {
   std::vector<std::pair<int64_t, std::vector<double>>> rows;
};

void _replayed_tick(Korvantis_Client *, const Korvantis_Tick *t, void *data)
{
   Tick_Rows &r = *static_cast<Tick_Rows *>(data);
   std::vector<double> busy;
   const Eina_List *l;
   void *d;
   EINA_LIST_FOREACH(t->cores, l, d) busy.push_back(static_cast<Core_Info *>(d)->percent);
   if (busy.empty()) return;  // a frame of the closed record: a break, not a row
   // Widening before the multiplication is needed: 1,700,000,000 s times 10 is 17,000,000,000,
   // beyond 32 bits.
   r.rows.push_back({int64_t(t->time) * 10 + int64_t(t->position) * t->interval, busy});
}

Replayed _replay(uint32_t start, uint32_t end)
{
   Replayed r;
   Tick_Rows ticks;
   Korvantis_Client *c = korvantis_client_add();
   // The callbacks write to the two locals, so the replay has to be finished and the client
   // deleted before they go out of scope.
   korvantis_client_snapshot_callback_set(c, _replayed_snapshot, &r);
   korvantis_client_tick_callback_set(c, _replayed_tick, &ticks);
   korvantis_client_replay_time_start_set(c, start);
   korvantis_client_replay_time_end_set(c, end);
   korvantis_client_replay(c);
   korvantis_client_del(c);
   r.ticks = ticks.rows.size();
   // Tick rows replace the rows taken from the snapshots rather than joining them; the tick at
   // position 0 has the time of its pass and would appear twice.
   if (!ticks.rows.empty()) r.busy = ticks.rows;
   return r;
}

// Whether the library calls the tick callback (the page then draws every tick).
bool _library_delivers_ticks()
{
   // This writes a live log of its own and removes it afterwards, so it has to run before a test
   // writes the history it wants to examine. The replay uses the times of the history itself,
   // which may lie ahead of the clock.
   History h = _history_write(uint32_t(time(nullptr)) - 100);
   bool ticks = _replay(h.first, h.last).ticks > 0;
   unlink(kvtest::live_log().c_str());
   return ticks;
}

// A RapidJSON document cannot be copied, so the caller owns this and _open fills it in. Values
// found by _chart point into doc and last as long as it does.
struct Browser_Page {
   bool ok = false;
   std::string why;
   rapidjson::Document doc;
};

// Opens the page in chromium; skips (or fails, when the suite must run everything) where no
// browser can be had.
void _open(const std::string &page, Browser_Page &out, const std::string &screenshot = "")
{
   // A missing prerequisite sets why and records no failure, whereas a script that ran and failed
   // also calls ADD_FAILURE. OPEN_OR_SKIP relies on this difference to tell a skip from an error.
   std::string node = KV_NODE;
   std::string script = std::string(KV_BROWSER_DIR) + "/report_page.mjs";
   if (node.empty() || access(node.c_str(), X_OK) != 0) {
      out.why = "no node";
      return;
   }
   if (!kvtest::file_exists(std::string(KV_BROWSER_DIR) +
                            "/node_modules/puppeteer-core/package.json")) {
      out.why = "puppeteer-core is not installed (scripts/install-deps.sh runs npm ci)";
      return;
   }
   if (!kvtest::file_exists("/usr/bin/chromium")) {
      out.why = "no /usr/bin/chromium";
      return;
   }
   std::string json = page + ".json";
   std::vector<std::string> argv = {node, script, page, json};
   if (!screenshot.empty()) {
      argv.push_back("--screenshot");
      argv.push_back(screenshot);
   }
   kvtest::Run_Result r = kvtest::run(argv, std::chrono::seconds(120));
   if (r.status != 0) {
      out.why = "the browser script failed (" + std::to_string(r.status) + "): " + r.err;
      out.ok = false;
      ADD_FAILURE() << out.why;
      return;
   }
   out.doc.Parse(kvtest::read_file(json).c_str());
   // The callers index the document by name straight away, which RapidJSON allows on an object
   // alone, so valid JSON of another type is refused too.
   out.ok = !out.doc.HasParseError() && out.doc.IsObject();
   if (!out.ok) ADD_FAILURE() << "unreadable result of the browser script";
}

// A macro because the return and the skip must leave the test body; inside a function they would
// leave just that function. HasFailure() covers the whole test so far, so an earlier failed
// expectation also ends it here without a skip.
#define OPEN_OR_SKIP(page, result, ...)   \
   do {                                   \
      _open(page, result, ##__VA_ARGS__); \
      if (!result.ok) {                   \
         if (HasFailure()) return;        \
         KVTEST_SKIP_OR_FAIL(result.why); \
      }                                   \
   } while (0)

// Returns null for an unknown id, so callers assert on the pointer before using it.
const rapidjson::Value *_chart(const rapidjson::Document &doc, const char *id)
{
   for (const auto &c : doc["charts"].GetArray())
      if (std::string(c["id"].GetString()) == id) return &c;
   return nullptr;
}

// A chart's rows as the page holds them: x in tenths, a NaN for each null.
std::vector<std::pair<int64_t, std::vector<double>>> _rows(const rapidjson::Value &chart)
{
   // The page stores columns: data[0] holds the times and each further array one series. They are
   // turned into rows here to match the shape of Replayed.
   std::vector<std::pair<int64_t, std::vector<double>>> out;
   const auto &data = chart["data"].GetArray();
   for (rapidjson::SizeType i = 0; i < data[0].Size(); i++) {
      std::vector<double> values;
      for (rapidjson::SizeType s = 1; s < data.Size(); s++)
         values.push_back(data[s][i].IsNull() ? NAN : data[s][i].GetDouble());
      // Times in the page are in seconds, and most tenths have no exact binary form; rounding
      // avoids a product just below the whole number being cut to the tenth before.
      out.push_back({llround(data[0][i].GetDouble() * 10), values});
   }
   return out;
}

// One missing value does not make a break, the whole row has to be empty. A row without any values
// counts as empty.
bool _all_null(const std::vector<double> &v)
{
   for (double d : v)
      if (!std::isnan(d)) return false;
   return true;
}

// The page's rows equal what the API replayed, with exactly one row of nulls where the
// record breaks off (between the passes before and after the gap).
void _expect_rows_match(const char *what,
                        const std::vector<std::pair<int64_t, std::vector<double>>> &page,
                        const std::vector<std::pair<int64_t, std::vector<double>>> &replayed,
                        int64_t gap_after, int64_t gap_before)
{
   std::vector<std::pair<int64_t, std::vector<double>>> drawn;
   int breaks = 0;
   // Empty rows are sorted out and checked by their neighbours: the row before must be no later
   // than gap_after and the row after no earlier than gap_before. A break inside a stretch fails,
   // and so does one at either end of the chart.
   for (size_t i = 0; i < page.size(); i++) {
      if (_all_null(page[i].second)) {
         breaks++;
         EXPECT_GT(i, 0u) << what;
         EXPECT_LT(i + 1, page.size()) << what;
         if (i > 0 && i + 1 < page.size()) {
            EXPECT_LE(page[i - 1].first, gap_after) << what;
            EXPECT_GE(page[i + 1].first, gap_before) << what;
         }
         continue;
      }
      drawn.push_back(page[i]);
   }
   EXPECT_GE(breaks, 1) << what << ": a break in the lines at the gap";
   // Stops here on a mismatch because the loop below indexes both vectors with one counter.
   ASSERT_EQ(drawn.size(), replayed.size()) << what;
   for (size_t i = 0; i < drawn.size(); i++) {
      EXPECT_EQ(drawn[i].first, replayed[i].first) << what << " row " << i;
      // The doubles are compared exactly. A row with just some values missing fails as well, since
      // NaN is not equal to itself.
      EXPECT_EQ(drawn[i].second, replayed[i].second) << what << " row " << i;
   }
}

TEST(ReportProgram, BadOptionsGiveStatusTwoAMessageAndTheUsage)
{
   // The cases cover values that cannot be read, values left out or empty, options that exclude
   // each other, a window that ends before it starts, and arguments the program does not know.
   const std::vector<std::vector<std::string>> cases = {
      {"--since", "bogus"}, {"--since=0"},      {"--since"},
      {"--to", "@5"},       {"--from", "nope"}, {"--since", "1h", "--from", "@1"},
      {"--frob"},           {"extra"},          {"-o"},
      {"--output="},        {"--file="},        {"--from", "@200", "--to", "@100"},
   };
   std::string dir = _out_dir();
   for (const auto &args : cases) {
      std::string line;
      for (const auto &a : args) line += a + " ";
      kvtest::Run_Result r = _report_in(dir, args);
      EXPECT_EQ(r.status, 2) << line;
      EXPECT_EQ(r.out, "") << line;
      // rfind with position 0 tests for a prefix: the message has to come first, and the usage has
      // to start on a line of its own after it. Standard output stays empty, so a caller reading
      // the page's name from it gets none.
      EXPECT_EQ(r.err.rfind("korvantis_report: ", 0), 0u) << line << r.err;
      EXPECT_NE(r.err.find("\nUsage: korvantis_report"), std::string::npos) << line << r.err;
   }
   // Checked once after the loop, which is enough to show that none of the runs left a file
   // behind.
   EXPECT_TRUE(_files(dir).empty());
   kvtest::Run_Result help = _report_in(dir, {"--help"});
   EXPECT_EQ(help.status, 0);
   EXPECT_EQ(help.out.rfind("Usage: korvantis_report", 0), 0u);
}

TEST(ReportProgram, AnEmptyWindowSaysSoAndWritesNoFile)
{
   uint32_t now = uint32_t(time(nullptr));
   _history_write(now - 3000);
   std::string dir = _out_dir();
   for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {"--since", "5m"}, {"--since", "5m", "-o", "page.html"}}) {
      kvtest::Run_Result r = _report_in(dir, args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("nothing recorded"), std::string::npos) << r.err;
   }
   EXPECT_TRUE(_files(dir).empty());
   // No history at all: one line says so, and how to start recording.
   unlink(kvtest::live_log().c_str());
   kvtest::Run_Result r = _report_in(dir, {});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.err,
             "korvantis_report: nothing recorded in this window; start recording with "
             "korvantis_start\n");
   EXPECT_TRUE(_files(dir).empty());
}

TEST(ReportProgram, WritesTheDefaultNameInTheCurrentDirectoryAndPrintsIt)
{
   // The history ends 141 s ago, so both stretches lie inside the ten minutes asked for.
   _history_write(uint32_t(time(nullptr)) - 300);
   std::string dir = _out_dir();
   kvtest::Run_Result r = _report_in(dir, {"--since", "10m"});
   ASSERT_EQ(r.status, 0) << r.err;
   // korvantis-report-YYYYmmdd-HHMM.html
   std::string printed = r.out;
   // D stands for a digit and other characters for themselves. The size is asserted first because
   // the loop reads printed at each index of shape; the cast is there because isdigit is undefined
   // for negative char values.
   const std::string shape = "korvantis-report-DDDDDDDD-DDDD.html\n";
   ASSERT_EQ(printed.size(), shape.size()) << printed;
   for (size_t i = 0; i < shape.size(); i++)
      EXPECT_TRUE(shape[i] == 'D' ? isdigit((unsigned char)printed[i]) : printed[i] == shape[i])
         << printed;
   // The printed line without its newline must be the one file in the directory, which ties the
   // message to what was really written.
   EXPECT_EQ(_files(dir), std::vector<std::string>{printed.substr(0, printed.size() - 1)});
   r = _report_in(dir, {"--since", "10m", "-o", "x.html"});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out, "x.html\n");
   EXPECT_TRUE(kvtest::file_exists(dir + "/x.html"));
}

// Local time of t (seconds, to the millisecond) in the page's forms: fmt of strftime, and
// with decimals > 0 that many digits of the second after a point.
std::string _local(double t, const char *fmt, int decimals = 0)
{
   long long ms = llround(t * 1000);
   time_t whole = time_t(ms / 1000);
   struct tm tm;
   localtime_r(&whole, &tm);
   char text[64];
   strftime(text, sizeof(text), fmt, &tm);
   std::string out = text;
   if (decimals > 0) {
      char fraction[8];
      snprintf(fraction, sizeof(fraction), ".%03lld", ms % 1000);
      out.append(fraction, size_t(decimals) + 1);
   }
   return out;
}

// The labels of a time axis: the clock in 24-hour form to the step between them, the date
// (YYYY-MM-DD) on a second line under the first label and wherever it changes.
void _expect_time_labels(const std::string &id, const rapidjson::Value &splits,
                         const rapidjson::Value &labels)
{
   ASSERT_TRUE(splits.IsArray() && labels.IsArray()) << id;
   ASSERT_EQ(splits.Size(), labels.Size()) << id;
   ASSERT_GT(labels.Size(), 1u) << id;
   std::string previous_day;
   for (rapidjson::SizeType i = 0; i < labels.Size(); i++) {
      std::string label = labels[i].GetString();
      double t = splits[i].GetDouble();
      std::string clock = label.substr(0, label.find('\n'));
      const char *fmt = clock.size() == 5 ? "%H:%M" : "%H:%M:%S";
      int decimals = clock.size() > 8 ? int(clock.size()) - 9 : 0;
      EXPECT_EQ(clock, _local(t, fmt, decimals)) << id << " label " << i;
      std::string day = _local(t, "%Y-%m-%d");
      std::string expected = clock + (day != previous_day ? "\n" + day : "");
      EXPECT_EQ(label, expected) << id << " label " << i;
      previous_day = day;
   }
}

TEST(ReportPage, LoadsOfflineDrawsEveryChartAndHoldsWhatTheApiReplays)
{
   uint32_t now = uint32_t(time(nullptr));
   History h = _history_write(now - 400);
   std::string page = _out_dir() + "/page.html";
   kvtest::Run_Result r = kvtest::run({_report_bin(), "--since", "15m", "-o", page});
   ASSERT_EQ(r.status, 0) << r.err;
   Replayed api = _replay(now - 900, uint32_t(time(nullptr)));
   ASSERT_FALSE(api.memory.empty());

   Browser_Page b;
   std::string screenshot;
   OPEN_OR_SKIP(page, b);
   const rapidjson::Document &d = b.doc;
   EXPECT_EQ(d["blocked"].Size(), 0u) << "the page asked for something";
   EXPECT_EQ(d["console_errors"].Size(), 0u);
   EXPECT_EQ(d["page_errors"].Size(), 0u);
   for (const auto &e : d["console_errors"].GetArray()) ADD_FAILURE() << e.GetString();
   for (const auto &e : d["page_errors"].GetArray()) ADD_FAILURE() << e.GetString();
   EXPECT_TRUE(d["ready"].GetBool());

   std::vector<std::string> ids;
   for (const auto &c : d["charts"].GetArray()) {
      ids.push_back(c["id"].GetString());
      EXPECT_GT(c["drawn_pixels"].GetInt(), 0) << ids.back();
      EXPECT_GT(c["series_pixels"].GetInt(), 0) << ids.back() << ": no line of its series drawn";
      // No label of a side axis is wider than its axis leaves room for, nor reaches the edge.
      for (const auto &a : c["axes"].GetArray()) {
         EXPECT_GT(a["labels"].Size(), 0u) << ids.back();
         EXPECT_LE(a["widest"].GetDouble(), a["room"].GetDouble()) << ids.back();
         EXPECT_EQ(a["edge_ink"].GetInt(), 0) << ids.back() << ": a label cut at the edge";
      }
      _expect_time_labels(ids.back(), c["time_splits"], c["time_labels"]);
      // The legend tells the cursor's time as the header does, to the tenth on the ticks.
      ASSERT_TRUE(c["cursor_time"].IsNumber()) << ids.back();
      bool ticks = ids.back() == "busy" || ids.back() == "cores" || ids.back() == "frequency" ||
                   ids.back() == "temperature";
      EXPECT_EQ(c["legend_time"].GetString(),
                _local(c["cursor_time"].GetDouble(), "%Y-%m-%d %H:%M:%S", ticks ? 1 : 0))
         << ids.back();
   }
   // The plots of the charts of the page's width line up under each other (the heat map's
   // cells under the machine's line), as do those of the charts two to a row.
   std::map<bool, const rapidjson::Value *> first;  // by whether two go to a row
   for (const auto &c : d["charts"].GetArray()) {
      std::string id = c["id"].GetString();
      const rapidjson::Value *&f =
         first[id.rfind("network-", 0) == 0 || id.rfind("file-system-", 0) == 0];
      if (!f) f = &c;
      EXPECT_EQ(c["plot_left"].GetDouble(), (*f)["plot_left"].GetDouble()) << id;
      EXPECT_EQ(c["plot_width"].GetDouble(), (*f)["plot_width"].GetDouble()) << id;
   }
   const std::vector<std::string> expected_ids = {
      "busy",          "cores",   "frequency", "temperature", "memory", "network-0",
      "file-system-0", "sensors", "batteries", "top-cpu",     "top-rss"};
   EXPECT_EQ(ids, expected_ids);

   const rapidjson::Value *machine = _chart(d, "busy");
   const rapidjson::Value *cores = _chart(d, "cores");
   const rapidjson::Value *memory = _chart(d, "memory");
   const rapidjson::Value *network = _chart(d, "network-0");
   ASSERT_TRUE(machine && cores && memory && network);
   int64_t gap_after = int64_t(h.resumed - 120) * 10 + 9, gap_before = int64_t(h.resumed) * 10;
   _expect_rows_match("cores", _rows(*cores), api.busy, gap_after, gap_before);
   _expect_rows_match("memory", _rows(*memory), api.memory, gap_after, gap_before);

   // The machine's line is the mean of its cores; the heat map has a painted row per core.
   auto machine_rows = _rows(*machine), core_rows = _rows(*cores);
   ASSERT_EQ(machine_rows.size(), core_rows.size());
   for (size_t i = 0; i < core_rows.size(); i++) {
      ASSERT_EQ(machine_rows[i].second.size(), 1u);
      double sum = 0;
      for (double v : core_rows[i].second) sum += v;
      double mean = sum / double(core_rows[i].second.size());
      if (std::isnan(mean))
         EXPECT_TRUE(std::isnan(machine_rows[i].second[0])) << "row " << i;
      else
         EXPECT_NEAR(machine_rows[i].second[0], mean, 0.05) << "row " << i;
   }
   EXPECT_EQ((*cores)["kind"].GetString(), std::string("heat"));
   ASSERT_EQ((*cores)["heat_rows"].Size(), 3u) << "a row per core";
   for (const auto &painted : (*cores)["heat_rows"].GetArray()) EXPECT_GT(painted.GetInt(), 0);

   // Labels as wide as "146.500 KiB/s" (more than an axis of a fixed 80 px holds) are whole.
   EXPECT_GT((*network)["axes"][0]["widest"].GetDouble(), 80.0 - 15);

   // The interface and the file system that never moved have no chart, and are named once.
   ASSERT_TRUE(d["idle"].IsString());
   EXPECT_EQ(d["idle"].GetString(),
             std::string("Idle in this window, so not drawn: interface eth2; file system /mnt/2 "
                         "(/dev/sda2)."));

   // CPU seconds beside the peak and the mean: the growth of the process's CPU time.
   const rapidjson::Value *cpu_table = nullptr;
   for (const auto &t : d["tables"].GetArray())
      if (std::string(t["id"].GetString()) == "table-top-cpu") cpu_table = &t;
   ASSERT_TRUE(cpu_table);
   std::vector<std::string> head;
   for (const auto &th : (*cpu_table)["head"].GetArray()) head.push_back(th.GetString());
   EXPECT_EQ(head, (std::vector<std::string>{"pid", "command", "arguments", "CPU seconds", "peak",
                                             "mean"}));
   const auto &top = (*cpu_table)["rows"][0];
   EXPECT_EQ(top[0].GetString(), std::string("200"));
   char seconds[32];
   snprintf(seconds, sizeof(seconds), "%.2f", h.cpu_seconds);
   EXPECT_EQ(top[3].GetString(), std::string(seconds));
}

TEST(ReportPage, TextOfTheRecordIsShownAsTextAndCannotBreakOut)
{
   // The second stretch starts 40 s from now, so the first one supplies what the page shows.
   _history_write(uint32_t(time(nullptr)) - 100);
   std::string page = _out_dir() + "/page.html";
   kvtest::Run_Result r = kvtest::run({_report_bin(), "--since", "5m", "-o", page});
   ASSERT_EQ(r.status, 0) << r.err;
   std::string html = kvtest::read_file(page);
   // Looks at the raw file first, where the tags from the arguments must not appear literally; the
   // browser then shows how the file is really parsed.
   EXPECT_EQ(html.find("alert(1)</script>"), std::string::npos);
   EXPECT_EQ(html.find("<b>"), std::string::npos);

   Browser_Page b;
   OPEN_OR_SKIP(page, b);
   const rapidjson::Document &d = b.doc;
   EXPECT_EQ(d["page_errors"].Size(), 0u);
   // A script tag that took effect would raise this count, even if its code did nothing visible.
   EXPECT_EQ(d["scripts"].GetInt(), 3) << "the page's own three scripts, none more";
   for (const auto &e : d["elements"].GetArray()) {
      std::string tag = e.GetString();
      EXPECT_NE(tag, "b");
   }
   bool found = false;
   for (const auto &t : d["tables"].GetArray()) {
      for (const auto &row : t["rows"].GetArray()) {
         if (std::string(row[0].GetString()) != "200") continue;
         // Without the flag the test would pass when no table has a row for process 200, as the
         // comparisons would not run.
         found = true;
         EXPECT_EQ(row[1].GetString(), std::string(kEvilCommand));
         // The page shows cleaned text, so the bytes FF and FE are expected as two replacement
         // characters and the rest unchanged.
         EXPECT_EQ(row[2].GetString(), report_utf8_clean(kEvilArguments));
      }
   }
   EXPECT_TRUE(found) << "the process is in the tables";
}

TEST(ReportPage, FileOptionNamesTheFileInTheHeader)
{
   _history_write(uint32_t(time(nullptr)) - 3000);  // outside the default window
   std::string page = _out_dir() + "/page.html";
   // No window is given: with --file a history this old still has to produce a page, while the
   // live log would need --since.
   kvtest::Run_Result r = kvtest::run({_report_bin(), "--file", kvtest::live_log(), "-o", page});
   ASSERT_EQ(r.status, 0) << r.err;
   Browser_Page b;
   OPEN_OR_SKIP(page, b);
   std::vector<std::string> header;
   for (const auto &e : b.doc["header"].GetArray()) header.push_back(e.GetString());
   // The header arrives as one flat list in which a label is followed by its value, so the entry
   // after "File" is the name, expected without its directory.
   auto at = std::find(header.begin(), header.end(), "File");
   ASSERT_NE(at, header.end());
   EXPECT_EQ(*(at + 1), "korvantis.log");
   EXPECT_EQ(std::find(header.begin(), header.end(), "Host (the machine that made this report)"),
             header.end());
}

TEST(ReportPage, EveryTickIsDrawnAtItsTenthOfASecond)
{
   ASSERT_TRUE(_library_delivers_ticks()) << "the library delivers no ticks";
   uint32_t now = uint32_t(time(nullptr));
   History h = _history_write(now - 400);
   std::string page = _out_dir() + "/page.html";
   kvtest::Run_Result r = kvtest::run({_report_bin(), "--since", "15m", "-o", page});
   ASSERT_EQ(r.status, 0) << r.err;
   Replayed api = _replay(now - 900, uint32_t(time(nullptr)));
   ASSERT_EQ(api.busy.size(), 400u) << "two stretches of 20 passes of 10 ticks";
   Browser_Page b;
   OPEN_OR_SKIP(page, b);
   const rapidjson::Value *busy = _chart(b.doc, "cores");
   ASSERT_TRUE(busy);
   auto rows = _rows(*busy);
   int sub_second = 0;
   for (const auto &row : rows)
      if (!_all_null(row.second) && row.first % 10 != 0) sub_second++;
   EXPECT_EQ(sub_second, 360);
   _expect_rows_match("busy", rows, api.busy, int64_t(h.resumed - 120) * 10 + 9,
                      int64_t(h.resumed) * 10);
}

// A window with a damaged hour: the page is written with what was sound, says it is
// incomplete and names the damaged hour (shaded on the charts); the program says so on
// standard error, not as a success, and exits 1.
TEST(ReportPage, ADamagedHourIsMarkedAndThePageIsNoSuccess)
{
   uint32_t now = uint32_t(time(nullptr));
   uint32_t hour = kvlog::local_hour_start(time_t(now) - 3600);
   std::string archive = kvlog::one_pass_history(hour, now);
   ASSERT_EQ(unlink((archive + ".size").c_str()), 0);
   std::string page = _out_dir() + "/page.html";
   kvtest::Run_Result r =
      kvtest::run({_report_bin(), "--from", _local(hour, "%Y-%m-%d %H:%M:%S"), "-o", page});
   if (kvlog::local_hour_start(time(nullptr)) != kvlog::local_hour_start(now))
      GTEST_SKIP() << "the hour changed";
   EXPECT_EQ(r.status, 1) << r.err;
   EXPECT_EQ(r.out, "") << "no path printed as on success";
   std::vector<std::string> err = kvtest::lines(r.err);
   ASSERT_EQ(err.size(), 2u) << r.err;
   EXPECT_EQ(err[0], "korvantis_report: " + archive + " at byte 0: ERR: archive: missing index");
   EXPECT_EQ(err[1],
             "korvantis_report: " + page + " written incomplete: 1 damaged file marked on it");

   Browser_Page b;
   OPEN_OR_SKIP(page, b);
   EXPECT_EQ(b.doc["page_errors"].Size(), 0u);
   std::vector<std::string> header;
   for (const auto &e : b.doc["header"].GetArray()) header.push_back(e.GetString());
   auto at = std::find(header.begin(), header.end(), "Damaged hour");
   ASSERT_NE(at, header.end());
   std::string name = archive.substr(archive.rfind('/') + 1);
   EXPECT_EQ(*(at + 1), _local(hour, "%Y-%m-%d %H:%M:%S") + " to " +
                           _local(hour + 3599, "%Y-%m-%d %H:%M:%S") + ": " + name + " from byte 0");
}

// The page's data as the program wrote it into the page.
void _page_data(const std::string &page, rapidjson::Document &doc)
{
   std::string html = kvtest::read_file(page);
   const std::string open = "<script type=\"application/json\" id=\"kv-data\">";
   size_t from = html.find(open);
   ASSERT_NE(from, std::string::npos);
   from += open.size();
   size_t to = html.find("</script>", from);
   ASSERT_NE(to, std::string::npos);
   ASSERT_FALSE(doc.Parse(html.substr(from, to - from).c_str()).HasParseError());
}

// A series as the page adds it up again: whole numbers travel as differences.
std::vector<double> _series_values(const rapidjson::Value &series)
{
   std::vector<double> out;
   double sum = 0;
   for (const auto &v : series["v"].GetArray()) {
      if (v.IsNull()) {
         out.push_back(NAN);
         continue;
      }
      sum = series["d"].GetBool() ? sum + v.GetDouble() : v.GetDouble();
      out.push_back(sum);
   }
   return out;
}

const rapidjson::Value *_data_chart(const rapidjson::Document &doc, const char *id)
{
   for (const auto &c : doc["charts"].GetArray())
      if (std::string(c["id"].GetString()) == id) return &c;
   return nullptr;
}

std::vector<std::string> _series_labels(const rapidjson::Value &chart)
{
   std::vector<std::string> out;
   for (const auto &s : chart["series"].GetArray()) out.push_back(s["label"].GetString());
   return out;
}

// Three full passes of the daemon's resource monitor over a copy of a systemd machine's tree
// (tests/fixtures/resources-systemd-v2), its counters grown between them: a disk reads 1 MiB
// a second, groups of depth 1 and 2 use CPU, a second disk stays idle.
class ReportResources : public kvtest::Resource_Test {
 protected:
   const uint32_t t = 1800000000u;
   std::string root;

   void SetUp() override
   {
      Resource_Test::SetUp();
      root = kvtest::fixture_copy("resources-systemd-v2");
      korvantis_system_root_set(root.c_str());
   }
   void cpu_stat(const std::string &group, uint64_t usage)
   {
      ASSERT_TRUE(kvtest::write_file(
         root + "/sys/fs/cgroup" + group + "/cpu.stat",
         "usage_usec " + std::to_string(usage) + "\nuser_usec 0\nsystem_usec 0\n"));
   }
   // Writes the passes; with resources false, the main log alone.
   void record(bool resources)
   {
      for (uint32_t i = 0; i < 3; i++) {
         uint64_t sectors = 12690346 + 2048 * uint64_t(i);
         ASSERT_TRUE(kvtest::write_file(
            root + "/proc/diskstats",
            "   7       1 loop1 57 0 2192 12 0 0 0 0 0 24 12 0 0 0 0 0 0\n"
            " 259       0 nvme0n1 168211 52841 " +
               std::to_string(sectors) +
               " 35129 389811 217321 29081266 296338 2 185380 342105 0 0 0 0 21064 10637\n"
               " 259       1 nvme0n1p1 356 1015 " +
               std::to_string(sectors) + " 67 2 0 2 0 0 108 67 0 0 0 0 0 0\n"));
         cpu_stat("/system.slice", 300000000 + 500000 * uint64_t(i));
         cpu_stat("/system.slice/ssh.service", 100000000 + 400000 * uint64_t(i));
         cpu_stat("/user.slice", 500000000 + 250000 * uint64_t(i));
         cpu_stat("/machine.slice", 200000000 + 100000 * uint64_t(i));
         k.snapshot = EINA_TRUE;
         full_pass(t + i, resources);
      }
      streams_close();
   }
   kvtest::Run_Result report(const std::string &page)
   {
      return kvtest::run({_report_bin(), "--file", kvtest::live_log(), "--from",
                          "@" + std::to_string(t), "--to", "@" + std::to_string(t + 5), "-o",
                          page});
   }
};

TEST_F(ReportResources, PressureTopGroupsOfOneDepthDisksAndLoad)
{
   record(true);
   std::string page = _out_dir() + "/page.html";
   kvtest::Run_Result r = report(page);
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.err, "");
   rapidjson::Document doc;
   _page_data(page, doc);
   if (HasFatalFailure()) return;

   const rapidjson::Value *pressure = _data_chart(doc, "pressure");
   ASSERT_TRUE(pressure);
   EXPECT_EQ(_series_labels(*pressure),
             (std::vector<std::string>{"CPU some", "CPU full", "memory some", "memory full",
                                       "I/O some", "I/O full"}));
   EXPECT_EQ(std::string((*pressure)["unit"].GetString()), "%");
   // avg10 as the kernel gave it, in percent, at every pass.
   const double avg10[] = {1.52, 0, 0, 0, 12.3, 10.05};
   for (size_t i = 0; i < std::size(avg10); i++)
      for (double v : _series_values((*pressure)["series"][rapidjson::SizeType(i)]))
         EXPECT_DOUBLE_EQ(v, avg10[i]) << i;

   // Groups of depth 1 only, the busiest first, in percent of one CPU from the second pass
   // on; the group that used nothing is left out, and so is ssh.service below system.slice.
   const rapidjson::Value *groups = _data_chart(doc, "top-cgroups");
   ASSERT_TRUE(groups);
   EXPECT_NE(std::string((*groups)["title"].GetString()).find("depth 1"), std::string::npos);
   EXPECT_EQ(_series_labels(*groups),
             (std::vector<std::string>{"/system.slice", "/user.slice", "/machine.slice"}));
   const double percents[] = {50, 25, 10};
   for (size_t i = 0; i < std::size(percents); i++) {
      std::vector<double> v = _series_values((*groups)["series"][rapidjson::SizeType(i)]);
      ASSERT_EQ(v.size(), 3u);
      EXPECT_TRUE(std::isnan(v[0]));
      EXPECT_DOUBLE_EQ(v[1], percents[i]);
      EXPECT_DOUBLE_EQ(v[2], percents[i]);
   }

   // The whole disk that read, not its partition; the disk that did nothing is named idle.
   const rapidjson::Value *disk = _data_chart(doc, "disk-0");
   ASSERT_TRUE(disk);
   EXPECT_FALSE(_data_chart(doc, "disk-1"));
   EXPECT_EQ(std::string((*disk)["title"].GetString()), "Disk I/O: nvme0n1");
   EXPECT_EQ(_series_labels(*disk), (std::vector<std::string>{"read", "written"}));
   std::vector<double> read = _series_values((*disk)["series"][0]);
   ASSERT_EQ(read.size(), 3u);
   EXPECT_TRUE(std::isnan(read[0]));
   EXPECT_EQ(read[1], 1048576);
   EXPECT_EQ(read[2], 1048576);
   EXPECT_EQ(_series_values((*disk)["series"][1])[2], 0);
   ASSERT_EQ(doc["idle"]["disks"].Size(), 1u);
   EXPECT_EQ(std::string(doc["idle"]["disks"][0].GetString()), "loop1");

   const rapidjson::Value *load = _data_chart(doc, "load");
   ASSERT_TRUE(load);
   EXPECT_EQ(_series_labels(*load),
             (std::vector<std::string>{"load 1 min", "load 5 min", "load 15 min"}));
   const double loads[] = {1.52, 0.98, 0.40};
   for (size_t i = 0; i < std::size(loads); i++)
      for (double v : _series_values((*load)["series"][rapidjson::SizeType(i)]))
         EXPECT_DOUBLE_EQ(v, loads[i]) << i;

   // In the browser: every chart drawn, nothing said against the page.
   Browser_Page b;
   OPEN_OR_SKIP(page, b);
   EXPECT_EQ(b.doc["console_errors"].Size(), 0u);
   EXPECT_EQ(b.doc["page_errors"].Size(), 0u);
   for (const char *id : {"pressure", "top-cgroups", "disk-0", "load"}) {
      const rapidjson::Value *c = _chart(b.doc, id);
      ASSERT_TRUE(c) << id;
      EXPECT_GT((*c)["series_pixels"].GetInt(), 0) << id;
   }
}

TEST_F(ReportResources, AWindowWithoutTheResourceStreamHasNoneOfItsCharts)
{
   record(false);
   std::string page = _out_dir() + "/page.html";
   kvtest::Run_Result r = report(page);
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.err, "");
   rapidjson::Document doc;
   _page_data(page, doc);
   if (HasFatalFailure()) return;
   for (const auto &c : doc["charts"].GetArray()) {
      std::string id = c["id"].GetString();
      EXPECT_TRUE(id != "pressure" && id != "top-cgroups" && id != "load" &&
                  id.rfind("disk-", 0) != 0)
         << id;
   }
   EXPECT_EQ(doc["idle"]["disks"].Size(), 0u);
}

}  // namespace
