// korvantis_dump's speed: one recorded hour of a 500-process machine at interval 1 (every
// kind of object, written with the writer's own functions), dumped to /dev/null by the real
// program pinned to one core: all kinds as JSON lines, and the memory alone as CSV.
//
// Targets on one core: all kinds within 5 s, memory alone within 0.5 s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <vector>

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

}  // namespace

BENCHMARK_MAIN();
