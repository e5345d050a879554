// korvantis_report on one recorded hour of a 500-process machine at interval 1, written with
// the product's writer (as bench_client does): the time the program takes on one core, the
// size of its page, and the time headless chromium takes to draw every chart of it.
//
// Targets: the page written in under 2 s on one core and under 10 MB; every chart drawn
// within 2 s in headless chromium.
//
// The program draws the cores at every tick that the library's tick callback delivers. The
// page of BM_PageWithEveryTick is made in-process from the same replay with ten ticks per
// pass fed in, so that its figures hold for the page of a record at full resolution.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "../tests/support/client_log_builder.h"
#include "report_data.h"
#include "report_page.h"

extern char **environ;

namespace {

using kvlog::Log_Writer;

constexpr int _process_count = 500;
constexpr int _core_count = 8;
constexpr uint32_t _t0 = 1700000000;

std::string g_home;

void _home()
{
   if (!g_home.empty()) return;
   char tmpl[] = "/tmp/kvbench-report.XXXXXX";
   if (!mkdtemp(tmpl)) abort();
   g_home = tmpl;
   atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(g_home, ec);
   });
   setenv("HOME", g_home.c_str(), 1);
   mkdir((g_home + "/.cache").c_str(), 0700);
   eina_init();
}

// The hour: a tick every 100 ms with the cores, a full pass every second with memory, an
// interface, a file system, a sensor, a battery and the processes, a full-state dump every
// 900 s.
const std::string &_hour()
{
   static std::string path;
   if (!path.empty()) return path;
   _home();
   std::mt19937 rng(42);
   std::vector<Process_Record> procs;
   for (int i = 0; i < _process_count; i++) procs.push_back(kvlog::process(1000 + i, "proc"));
   std::vector<Core_Info> cores;
   for (int i = 0; i < _core_count; i++) cores.push_back(kvlog::core(i + 1));
   int next_pid = 5000;
   {
      Log_Writer w(_t0, 1);
      for (int tick = 0; tick < 36000; tick++) {
         uint32_t t = _t0 + uint32_t(tick / 10);
         w.at(t);
         bool pass = tick % 10 == 0;
         bool dump = tick % 9000 == 0;
         if (dump) {
            w.broadcast();
            w.refresh(CORES, cores);
         }
         for (int c = 0; c < _core_count; c++) {
            w.diff(CORE_PERCENT, uint32_t(c + 1), int64_t(rng() % 7) - 3);
            if (rng() % 4 == 0)
               w.diff(CORE_FREQUENCY, uint32_t(c + 1), int64_t(rng() % 200001) - 100000);
         }
         if (pass) {
            if (dump) {
               Memory_Info m = kvlog::zeroed<Memory_Info>();
               m.total = 16ull << 30;
               m.used = 6ull << 30;
               w.memory(m);
               w.power(1);
               w.refresh(SENSORS, std::vector<Sensor_Info>{kvlog::sensor(1, 45)});
               w.refresh(BATTERIES, std::vector<Battery_Info>{kvlog::battery(1, 50000, 40000, 80)});
               w.refresh(NETWORK, std::vector<Interface_Info>{kvlog::iface(1, 1 << 30, 1 << 28)});
               w.refresh(FILE_SYSTEMS, std::vector<File_System_Info>{
                                          kvlog::file_system(1, 1ull << 40, 1ull << 38)});
               w.refresh(PROCESSES, procs);
            }
            w.memory_diff(MEMORY_USED, 6ull << 30, (6ull << 30) + 4096 * (rng() % 64));
            w.diff(NETWORK_RATE_IN, 1, int64_t(rng() % 2000) - 1000);
            w.diff(FILE_SYSTEM_USED, 1, rng() % 1000000);
            w.diff(FILE_SYSTEM_RATE_1, 1, int64_t(rng() % 2000) - 1000);
            for (int k = 0; k < _process_count / 10; k++) {
               Process_Record &p = procs[rng() % procs.size()];
               w.diff(PROCESS_CPU_TIME, uint32_t(p.pid), rng() % 100);
               w.diff(PROCESS_CPU_USAGE, uint32_t(p.pid), int64_t(rng() % 21) - 10);
               w.diff(PROCESS_MEM_RSS, uint32_t(p.pid), int64_t(rng() % 9) - 4);
            }
            if (tick % 50 == 0) {
               Process_Record &victim = procs[rng() % procs.size()];
               w.del(PROCESSES, uint32_t(victim.pid));
               victim = kvlog::process(next_pid++, "short");
               w.add(PROCESSES, victim);
            }
            w.snapshot();
         }
         w.frame();
      }
      w.event(EVENT_ROTATE);
      w.close();
   }
   path = kvlog::live_log_path();
   return path;
}

int _spawn(const std::vector<std::string> &args)
{
   std::vector<char *> argv;
   for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
   argv.push_back(nullptr);
   posix_spawn_file_actions_t fa;
   posix_spawn_file_actions_init(&fa);
   posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
   pid_t pid;
   if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return -1;
   posix_spawn_file_actions_destroy(&fa);
   int status = 0;
   waitpid(pid, &status, 0);
   return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
   if (_spawn({"node", std::string(KV_BROWSER_DIR) + "/report_page.mjs", page, json}) != 0)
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
   std::string page = g_home + "/hour.html";
   for (auto _ : state) {
      if (_spawn({"taskset", "-c", "0", std::string(KV_BIN_DIR) + "/korvantis_report", "--file",
                  log, "-o", page}) != 0)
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
   std::string page = g_home + "/ticks.html";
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
