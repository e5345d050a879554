// korvantis_dump's speed: one recorded hour of a 500-process machine at interval 1 (every
// kind of object, written with the writer's own functions), dumped to /dev/null by the real
// program pinned to one core: all kinds as JSON lines, and the memory alone as CSV. And the
// question "which process used the most CPU in the last ten minutes?" asked of a live log
// that holds the last hour of a 165-process machine: --summary --since 10m.
//
// Targets on one core: all kinds within 5 s, memory alone within 0.5 s, the summary within
// 0.5 s and 100 KB of output.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/korvantis_util.h"
#include "bench_hour.h"

namespace {

// The archive of the hour, with every kind of object.
const std::string &_archive()
{
   static std::string archive;
   if (!archive.empty()) return archive;
   kvbench::home("kvbench-dump");
   std::string live =
      kvbench::hour_write({.sensors = 4, .batteries = 1, .interfaces = 3, .file_systems = 4});
   archive = kvlog::archive_make(kvlog::file_bytes(live), 13);
   return archive;
}

// Runs the program once per iteration, pinned to CPU 0 with its output to /dev/null; sets the
// counters of its CPU time and of its worst time, and returns that worst time.
double _timed(benchmark::State &state, const std::vector<std::string> &args)
{
   double cpu = 0, worst = 0;
   for (auto _ : state) {
      // On one CPU (bench_cpu), its output to /dev/null.
      kvbench::Run r = kvbench::run(args, true);
      if (r.status != 0) state.SkipWithError("korvantis_dump failed");
      state.SetIterationTime(r.wall);
      cpu += r.cpu;
      worst = std::max(worst, r.wall);
   }
   state.counters["cpu_s"] = cpu / double(state.iterations());
   state.counters["worst_s"] = worst;
   return worst;
}

void _dump(benchmark::State &state, std::vector<std::string> extra, double target)
{
   const std::string &archive = _archive();
   // (Built by appending: GCC 12 warns falsely about "@" + std::to_string at -O3.)
   std::string from = "@", to = "@";
   from += std::to_string(kvbench::t0);
   to += std::to_string(kvbench::t0 + 3599);
   std::vector<std::string> args = {
      std::string(KV_BIN_DIR) + "/korvantis_dump", "--file", archive, "--from", from, "--to", to};
   args.insert(args.end(), extra.begin(), extra.end());
   double worst = _timed(state, args);
   state.counters["target_s"] = target;
   state.counters["target_met"] = worst <= target ? 1 : 0;
}

// Every kind of one hour as JSON lines.
void BM_DumpHourJsonAllKinds(benchmark::State &state)
{
   _dump(state, {}, 5.0);
}
BENCHMARK(BM_DumpHourJsonAllKinds)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// The memory of one hour as CSV.
void BM_DumpHourCsvMemory(benchmark::State &state)
{
   _dump(state, {"--kind", "memory", "--format", "csv"}, 0.5);
}
BENCHMARK(BM_DumpHourCsvMemory)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The last hour of a 165-process machine as the live log of a HOME of its own, beside the
// one of the archive above; HOME names it while the summary is asked.
const std::string &_summary_home()
{
   static std::string dir;
   if (!dir.empty()) return dir;
   std::string home = kvbench::home("kvbench-dump");
   dir = home + "/summary";
   mkdir(dir.c_str(), 0700);
   mkdir((dir + "/.cache").c_str(), 0700);
   setenv("HOME", dir.c_str(), 1);
   korvantis_cache_dir_reset();
   kvbench::hour_write({.processes = 165, .start = uint32_t(time(nullptr)) - 3599});
   setenv("HOME", home.c_str(), 1);
   korvantis_cache_dir_reset();
   return dir;
}

// korvantis_dump --summary --since 10m: every process of the last ten minutes, one line each.
void BM_DumpSummaryTenMinutes(benchmark::State &state)
{
   const std::string &dir = _summary_home();
   std::string out = dir + "/summary.jsonl";
   std::vector<std::string> args = {
      std::string(KV_BIN_DIR) + "/korvantis_dump", "--summary", "--since", "10m", "--output", out};
   std::string home = getenv("HOME");
   setenv("HOME", dir.c_str(), 1);
   double worst = _timed(state, args);
   setenv("HOME", home.c_str(), 1);
   struct stat st = {};
   stat(out.c_str(), &st);
   double kb = double(st.st_size) / 1000;
   state.counters["output_kb"] = kb;
   state.counters["target_met"] = worst <= 0.5 && kb < 100 ? 1 : 0;
}
BENCHMARK(BM_DumpSummaryTenMinutes)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// The backfill of one recorded hour of a 165-process machine: --format openmetrics, written
// to a file as promtool takes it. Target on one core: within 3 s.
void BM_DumpHourOpenmetrics(benchmark::State &state)
{
   static std::string archive;
   if (archive.empty()) {
      std::string home = kvbench::home("kvbench-dump");
      std::string dir = home + "/openmetrics";
      mkdir(dir.c_str(), 0700);
      mkdir((dir + "/.cache").c_str(), 0700);
      setenv("HOME", dir.c_str(), 1);
      korvantis_cache_dir_reset();
      std::string live =
         kvbench::hour_write({.processes = 165, .interfaces = 3, .file_systems = 4});
      archive = kvlog::archive_make(kvlog::file_bytes(live), 14);
      setenv("HOME", home.c_str(), 1);
      korvantis_cache_dir_reset();
   }
   std::string from = "@", to = "@";
   from += std::to_string(kvbench::t0);
   to += std::to_string(kvbench::t0 + 3599);
   std::string out = kvbench::home("kvbench-dump") + "/backfill.om";
   double worst =
      _timed(state, {std::string(KV_BIN_DIR) + "/korvantis_dump", "--file", archive, "--from", from,
                     "--to", to, "--format", "openmetrics", "--output", out});
   struct stat st = {};
   stat(out.c_str(), &st);
   state.counters["output_mb"] = double(st.st_size) / 1e6;
   state.counters["target_met"] = worst <= 3.0 ? 1 : 0;
}
BENCHMARK(BM_DumpHourOpenmetrics)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
