// What the days cost a rotation, on a log directory that holds the last 24 hours and seven
// days kept, each hour five files (the archive and its index, a checksum, the resource
// stream's archive and its index): the hour whose name comes round moved into its day with
// the pruning that finds nothing to remove (every rotation), and the pruning that removes
// the oldest day (once a day). Target: under 50 ms a rotation.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/korvantis_util.h"
#include "bench_hour.h"
#include "log/korvantis_log.h"

namespace {

namespace fs = std::filesystem;

const char *const COMPANIONS[] = {".lz4.size", ".sum", ".resources.lz4", ".resources.lz4.size"};

void _file(const std::string &path, size_t size)
{
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   if (fd < 0) abort();
   if (size && ftruncate(fd, off_t(size)) != 0) abort();
   close(fd);
}

// The hour `hour` of the log directory, its first record at `first`: an archive made by the
// product's compression and the other four files.
void _hour(const std::string &dir, int hour, time_t first)
{
   char name[16];
   snprintf(name, sizeof(name), "%02d", hour);
   std::string copy = dir + "/" + name;
   int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   uint32_t head[2] = {EVENT_BROADCAST, uint32_t(first)};
   std::vector<uint8_t> pass(400000, 7);
   if (fd < 0 || !korvantis_log_frame_append(fd, head, sizeof(head)) ||
       !korvantis_log_frame_append(fd, pass.data(), pass.size()))
      abort();
   close(fd);
   if (!korvantis_log_compress(copy.c_str(), EINA_FALSE)) abort();
   unlink(copy.c_str());
   for (const char *c : COMPANIONS)
      if (std::string(c) != ".lz4.size") _file(copy + c, 100000);
}

// A day kept: 24 hours of five files of about the sizes of a day's archives.
void _day(const std::string &days, const std::string &day)
{
   fs::create_directories(days + "/" + day);
   for (int h = 0; h < 24; h++) {
      char name[16];
      snprintf(name, sizeof(name), "%02d", h);
      std::string base = days + "/" + day + "/" + name;
      _file(base + ".lz4", 3000000);
      for (const char *c : COMPANIONS) _file(base + c, 100000);
   }
}

struct Layout {
   std::string dir;
   Korvantis_Config config = {};
   Layout()
   {
      kvbench::home("kvbench-days");
      korvantis_cache_dir_reset();
      korvantis_log_directory_ensure();
      char *d = korvantis_log_directory();
      dir = d;
      free(d);
      config.history_days = 7;
      config.history_max_mb = 2048;
      time_t now = time(nullptr);
      for (int back = 2; back <= 8; back++)
         _day(dir + "/days", korvantis_day_name(now - back * 86400));
      for (int h = 0; h < 24; h++) _hour(dir, h, now - 86400 + h * 3600 - 43200);
   }
};

Layout &_layout()
{
   static Layout layout;
   return layout;
}

// Every rotation: the hour moved into its day, and the pruning with nothing to remove.
void BM_RotationFilesAnHour(benchmark::State &state)
{
   Layout &l = _layout();
   time_t now = time(nullptr);
   int hour = 0;
   double worst = 0;
   for (auto _ : state) {
      state.PauseTiming();
      // The day the hours go into is emptied again, so that each is moved by its plain name.
      std::string yesterday = l.dir + "/days/" + korvantis_day_name(now - 86400 - 43200);
      fs::remove_all(yesterday);
      _hour(l.dir, hour, now - 86400 - 43200);
      char name[16];
      snprintf(name, sizeof(name), "/%02d", hour);
      state.ResumeTiming();
      auto start = std::chrono::steady_clock::now();
      korvantis_days_file(&l.config, l.dir + name, int64_t(now));
      korvantis_days_prune(&l.config);
      double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      worst = std::max(worst, took);
      hour = (hour + 1) % 24;
   }
   state.counters["worst_ms"] = worst * 1000;
   state.counters["target_met"] = worst <= 0.05 ? 1 : 0;
}
BENCHMARK(BM_RotationFilesAnHour)->Iterations(24)->Unit(benchmark::kMillisecond);

// Once a day: the pruning that removes the oldest of eight days.
void BM_RotationPrunesADay(benchmark::State &state)
{
   Layout &l = _layout();
   time_t now = time(nullptr);
   double worst = 0;
   for (auto _ : state) {
      state.PauseTiming();
      _day(l.dir + "/days", korvantis_day_name(now - 20 * 86400));
      state.ResumeTiming();
      auto start = std::chrono::steady_clock::now();
      korvantis_days_prune(&l.config);
      double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      worst = std::max(worst, took);
   }
   state.counters["worst_ms"] = worst * 1000;
   state.counters["target_met"] = worst <= 0.05 ? 1 : 0;
}
BENCHMARK(BM_RotationPrunesADay)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
