// korvantis_report on one recorded hour of a 500-process machine at interval 1, written with
// the product's writer (the hour of bench_client, with a sensor and a battery): the time the
// program takes on one core, the size of its page, and the time headless chromium takes to draw
// every chart of it.
//
// Targets: the page written in under 2 s on one core and under 10 MB; every chart drawn
// within 2 s in headless chromium.
//
// The program draws the cores at every tick that the library's tick callback delivers. The
// page of BM_PageWithEveryTick is made in-process from the same replay with ten ticks per
// pass fed in, so that its figures hold for the page of a record at full resolution.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "bench_hour.h"
#include "report_data.h"
#include "report_page.h"

namespace {

const std::string &_home()
{
   return kvbench::home("kvbench-report");
}

// The hour with a sensor and a battery beside its interface and file system.
const std::string &_hour()
{
   static std::string path;
   if (!path.empty()) return path;
   _home();
   path = kvbench::hour_write({.sensors = 1, .batteries = 1});
   return path;
}

double _file_mb(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0 ? double(st.st_size) / 1e6 : -1;
}

// Opens the page in headless chromium; the page's own time until every chart was drawn, in
// ms since navigation began, or -1.
double _drawn_ms(const std::string &page, int *charts)
{
   std::string json = page + ".json";
   if (kvbench::run({"node", std::string(KV_BROWSER_DIR) + "/report_page.mjs", page, json})
          .status != 0)
      return -1;
   rapidjson::Document d;
   d.Parse(kvlog::file_bytes(json).c_str());
   if (d.HasParseError() || !d.IsObject() || !d["ready"].GetBool()) return -1;
   *charts = int(d["charts"].Size());
   return d["ready_ms"].GetDouble();
}

// The program itself, pinned to one core.
void BM_ReportHour(benchmark::State &state)
{
   std::string log = _hour();
   std::string page = _home() + "/hour.html";
   for (auto _ : state) {
      if (kvbench::run({std::string(KV_BIN_DIR) + "/korvantis_report", "--file", log, "-o", page},
                       true)
             .status != 0)
         state.SkipWithError("korvantis_report failed");
   }
   state.counters["page_MB"] = _file_mb(page);
   state.counters["log_MB"] = _file_mb(log);
   int charts = 0;
   state.counters["drawn_ms"] = _drawn_ms(page, &charts);
   state.counters["charts"] = charts;
}
BENCHMARK(BM_ReportHour)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

struct Feed {
   Report report;
   std::mt19937 rng{7};
};

void _feed_snapshot(Korvantis_Client *, Korvantis_Snapshot *s, void *data)
{
   Feed &f = *static_cast<Feed *>(data);
   report_snapshot(f.report, s);
   // Ten ticks of the pass, each core moving a little, as the cores monitor records them.
   std::vector<Core_Info> cores;
   const Eina_List *l;
   void *d;
   EINA_LIST_FOREACH(s->cores, l, d) cores.push_back(*static_cast<Core_Info *>(d));
   for (uint32_t pos = 0; pos < 10; pos++) {
      Eina_List *list = nullptr;
      for (Core_Info &c : cores) {
         c.percent = int8_t(f.rng() % 101);
         list = eina_list_append(list, &c);
      }
      Korvantis_Tick t{s->time, pos, 1, list};
      report_tick(f.report, &t);
      eina_list_free(list);
   }
}

// The same hour's page with the cores at every tick (36000 rows), made in-process.
void BM_PageWithEveryTick(benchmark::State &state)
{
   std::string log = _hour();
   std::string page = _home() + "/ticks.html";
   for (auto _ : state) {
      Feed f;
      report_init(f.report, 0, true);
      Korvantis_Client *c = korvantis_client_path_open(strdup(log.c_str()));
      korvantis_client_snapshot_callback_set(c, _feed_snapshot, &f);
      korvantis_client_replay_time_start_set(c, 0);
      korvantis_client_replay_time_end_set(c, UINT32_MAX);
      korvantis_client_read(c);
      korvantis_client_del(c);
      report_finish(f.report);
      Report_Meta meta;
      meta.source_label = "File";
      meta.source = "korvantis.log";
      meta.window_start = f.report.first;
      meta.window_end = f.report.last;
      std::string error;
      if (!report_page_write(page, report_page(f.report, meta), &error))
         state.SkipWithError(error.c_str());
   }
   state.counters["page_MB"] = _file_mb(page);
   int charts = 0;
   state.counters["drawn_ms"] = _drawn_ms(page, &charts);
   state.counters["charts"] = charts;
}
BENCHMARK(BM_PageWithEveryTick)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
