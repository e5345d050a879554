// The client's speed: replay of a synthetic hour of a 500-process machine at interval 1,
// written with the writer's own functions and encodings, and the follow latency from a
// frame's write to its tick callback, with the follower woken by the kernel and with the
// poll that stands in where it cannot be.
//
// Each replay is timed beside its LZ4 floor: the same bytes decompressed by the frame
// library alone into one reused buffer (for an archive, the archive's own decompression too),
// the two alternated in every iteration; x_floor is the replay's time over the floor's. Both
// are timed in the CPU time of the thread (the kernel's included), which the other work of a
// shared machine does not stretch.
//
// Targets: one hour replayed in under 1 s on one core, the hour of 500 processes within 40 ms,
// the hour where every process moves every pass within 3x its floor; follow latency woken by
// the kernel under 0.5 ms at the median and under 2 ms at the 99th percentile; the first
// snapshot at a moment deep in a 24-hour history within 100 ms.
#include <benchmark/benchmark.h>
#include <lz4frame.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_hour.h"
#include "client/client_handle.h"

namespace {

using kvlog::Log_Writer;
using Clock = std::chrono::steady_clock;

using kvbench::process_count;
using kvbench::t0;

struct Hour {
   std::string live;      // the live log of the hour
   std::string archive;   // the same bytes as an archive
   uint64_t records = 0;  // decompressed bytes
};

// Bytes of records that the frames of a log decompress to, into one reused buffer.
uint64_t _records_size(const char *log, size_t n)
{
   LZ4F_dctx *dctx = nullptr;
   LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION);
   static std::vector<char> out(1 << 22);
   uint64_t total = 0;
   size_t pos = 0;
   while (pos < n) {
      size_t dst = out.size(), src = n - pos;
      size_t r = LZ4F_decompress(dctx, out.data(), &dst, log + pos, &src, nullptr);
      if (LZ4F_isError(r) || (src == 0 && dst == 0)) break;
      total += dst;
      pos += src;
   }
   LZ4F_freeDecompressionContext(dctx);
   return total;
}

// The LZ4 floor of a replay of the hour, in seconds: its frames decompressed from the live
// log's bytes, or from the archive's decompression.
// CPU time of the calling thread, in seconds.
double _cpu_now()
{
   struct timespec ts;
   clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
   return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double _floor(const Hour &hour, bool archive)
{
   double start = _cpu_now();
   if (archive) {
      int32_t n = 0;
      char *log = korvantis_log_decompress(hour.archive.c_str(), &n);
      benchmark::DoNotOptimize(_records_size(log, size_t(n)));
      free(log);
   } else {
      benchmark::DoNotOptimize(_records_size(hour.live.data(), hour.live.size()));
   }
   return _cpu_now() - start;
}

Hour _hour_make(const kvbench::Hour_Shape &shape, int archive_hour)
{
   kvbench::home("kvbench");
   Hour hour;
   hour.live = kvlog::file_bytes(kvbench::hour_write(shape));
   hour.archive = kvlog::archive_make(hour.live, archive_hour);
   hour.records = _records_size(hour.live.data(), hour.live.size());
   return hour;
}

// The synthetic hour with one interface and one file system.
const Hour &_hour()
{
   static Hour hour = _hour_make({}, 13);
   return hour;
}

// The same machine as the daemon records it when every process runs: every process's run
// time changes every pass.
const Hour &_busy_hour()
{
   static Hour hour = _hour_make({.every_process_moves = true}, 14);
   return hour;
}

void _count(Korvantis_Client *, Korvantis_Snapshot *s, void *d)
{
   *static_cast<uint64_t *>(d) += eina_list_count(s->processes);
}

void _replay(benchmark::State &state, const Hour &hour, bool archive)
{
   std::string path = kvlog::live_log_path();
   kvlog::bytes_write(path, hour.live);
   uint64_t seen = 0;
   double replays = 0, floors = 0;
   for (auto _ : state) {
      floors += _floor(hour, archive);
      double start = _cpu_now();
      Korvantis_Client *c =
         korvantis_client_path_open(strdup(archive ? hour.archive.c_str() : path.c_str()));
      korvantis_client_snapshot_callback_set(c, _count, &seen);
      // The programs on the library set one; without it, every frame of a file is decoded
      // before its first record is walked.
      if (state.range(0))
         korvantis_client_error_callback_set(
            c, [](Korvantis_Client *, const char *, void *) {}, nullptr);
      korvantis_client_replay_time_start_set(c, 0);
      korvantis_client_replay_time_end_set(c, UINT32_MAX);
      korvantis_client_read(c);
      korvantis_client_del(c);
      double took = _cpu_now() - start;
      replays += took;
      state.SetIterationTime(took);
   }
   benchmark::DoNotOptimize(seen);
   double n = double(state.iterations());
   state.counters["decoded_MB/s"] = double(hour.records) / 1e6 * n / replays;
   state.counters["log_MB"] = double(hour.live.size()) / 1e6;
   state.counters["records_MB"] = double(hour.records) / 1e6;
   state.counters["floor_ms"] = floors / n * 1e3;
   state.counters["x_floor"] = replays / floors;
}

// One hour of history read from its archive, all 3600 snapshots delivered; range(0) 1 sets an
// error callback.
void BM_ReplayHourArchive(benchmark::State &state)
{
   _replay(state, _hour(), true);
}
BENCHMARK(BM_ReplayHourArchive)
   ->ArgName("error_cb")
   ->Arg(0)
   ->Arg(1)
   ->Unit(benchmark::kMillisecond)
   ->UseManualTime();

// The same hour read as a live log.
void BM_ReplayHourLiveLog(benchmark::State &state)
{
   _replay(state, _hour(), false);
}
BENCHMARK(BM_ReplayHourLiveLog)
   ->ArgName("error_cb")
   ->Arg(0)
   ->Arg(1)
   ->Unit(benchmark::kMillisecond)
   ->UseManualTime();

// The hour where every process moves every pass, from its archive and as a live log.
void BM_ReplayBusyHourArchive(benchmark::State &state)
{
   _replay(state, _busy_hour(), true);
}
BENCHMARK(BM_ReplayBusyHourArchive)
   ->ArgName("error_cb")
   ->Arg(0)
   ->Arg(1)
   ->Unit(benchmark::kMillisecond)
   ->UseManualTime();

void BM_ReplayBusyHourLiveLog(benchmark::State &state)
{
   _replay(state, _busy_hour(), false);
}
BENCHMARK(BM_ReplayBusyHourLiveLog)
   ->ArgName("error_cb")
   ->Arg(0)
   ->Arg(1)
   ->Unit(benchmark::kMillisecond)
   ->UseManualTime();

struct Latency {
   std::mutex lock;
   std::vector<Clock::time_point> written;  // by frame number
   std::vector<double> ms;
   std::atomic<int> frames{0};
   int target = 0;
};

void _latency_cb(Korvantis_Client *, const Korvantis_Tick *tick, void *d)
{
   Latency *l = static_cast<Latency *>(d);
   auto now = Clock::now();
   std::lock_guard<std::mutex> g(l->lock);
   if (tick->time < t0) return;
   uint32_t frame = tick->time - t0;
   if (frame < l->written.size() && l->ms.size() < l->written.size())
      l->ms.push_back(std::chrono::duration<double, std::milli>(now - l->written[frame]).count());
   if (int(l->ms.size()) >= l->target) ecore_main_loop_quit();
}

// A writer thread appends one frame every 100 ms (each with its own snapshot time); the
// follower's tick callback measures how long after the write it saw the frame. The follower
// is korvantis_client_monitor_add's, in the EFL main loop; range(1) 1 makes it poll, through
// the library's internal switch.
void BM_FollowLatency(benchmark::State &state)
{
   kvbench::home("kvbench");
   ecore_init();
   const int frames = int(state.range(0));
   client_follow_poll_only_set(state.range(1) != 0);
   std::vector<double> all;
   for (auto _ : state) {
      Latency lat;
      lat.target = frames;
      std::vector<Process_Record> procs;
      for (int i = 0; i < process_count; i++) procs.push_back(kvlog::process(1000 + i, "proc"));
      // The full state first, read by the follower's first pass and not measured: the
      // frames measured are the daemon's usual ones, its changes only.
      Log_Writer w(t0 - 1, 1);
      w.broadcast();
      w.refresh(PROCESSES, procs);
      w.snapshot();
      w.frame();
      Korvantis_Client *c = korvantis_client_open();
      korvantis_client_tick_callback_set(c, _latency_cb, &lat);
      korvantis_client_monitor_add(c, nullptr, nullptr, nullptr);
      std::thread writer([&] {
         std::mt19937 rng(1);
         for (int f = 0; f < frames; f++) {
            usleep(100000);
            w.at(t0 + uint32_t(f));
            for (int k = 0; k < 50; k++)
               w.diff(PROCESS_CPU_TIME, uint32_t(1000 + rng() % process_count), 3);
            w.snapshot();
            {
               std::lock_guard<std::mutex> g(lat.lock);
               lat.written.push_back(Clock::now());
            }
            w.frame();
         }
      });
      Ecore_Timer *limit = ecore_timer_add(
         double(frames) * 0.1 + 10,
         [](void *) -> Eina_Bool {
            ecore_main_loop_quit();
            return ECORE_CALLBACK_CANCEL;
         },
         nullptr);
      ecore_main_loop_begin();
      ecore_timer_del(limit);
      writer.join();
      korvantis_client_del(c);
      all.insert(all.end(), lat.ms.begin(), lat.ms.end());
   }
   std::sort(all.begin(), all.end());
   auto pct = [&](double p) {
      return all.empty() ? -1.0 : all[std::min(all.size() - 1, size_t(p * double(all.size())))];
   };
   state.counters["p50_ms"] = pct(0.50);
   state.counters["p99_ms"] = pct(0.99);
   state.counters["max_ms"] = all.empty() ? -1.0 : all.back();
   state.counters["frames"] = double(all.size());
   client_follow_poll_only_set(false);
   ecore_shutdown();
}
BENCHMARK(BM_FollowLatency)
   ->ArgNames({"frames", "poll"})
   ->Args({200, 0})
   ->Args({200, 1})
   ->Iterations(1)
   ->Unit(benchmark::kMillisecond)
   ->UseRealTime();

// The 24 local hours before the current one, each the synthetic hour at its own time, as the
// archives of the history; the starts of those hours, the latest first. The hour benchmarks
// above write the archives of hours 13 and 14 for their own use: they run first.
const std::vector<uint32_t> &_history()
{
   static std::vector<uint32_t> starts;
   if (!starts.empty()) return starts;
   kvbench::home("kvbench");
   starts = kvbench::history_write();
   return starts;
}

struct First_Snapshot {
   Clock::time_point begun, seen;
   bool got = false;
};

void _first_snapshot(Korvantis_Client *, Korvantis_Snapshot *, void *d)
{
   First_Snapshot *f = static_cast<First_Snapshot *>(d);
   if (f->got) return;
   f->got = true;
   f->seen = Clock::now();
}

// A replay of the minute from `second` seconds into the hour 20 hours back: the time from the
// call to its first snapshot. The hour's full-state dumps lie at 0, 900, 1800 and 2700 s. An
// error callback is set, as the programs on the library set one.
void BM_SeekFirstSnapshot(benchmark::State &state)
{
   const std::vector<uint32_t> &starts = _history();
   uint32_t at = starts[19] + uint32_t(state.range(0));
   for (auto _ : state) {
      Korvantis_Client *c = korvantis_client_add();
      First_Snapshot f;
      korvantis_client_snapshot_callback_set(c, _first_snapshot, &f);
      korvantis_client_error_callback_set(
         c, [](Korvantis_Client *, const char *, void *) {}, nullptr);
      korvantis_client_replay_time_start_set(c, at);
      korvantis_client_replay_time_end_set(c, at + 60);
      f.begun = Clock::now();
      korvantis_client_replay(c);
      korvantis_client_del(c);
      if (!f.got) {
         state.SkipWithError("no snapshot in the window");
         break;
      }
      state.SetIterationTime(std::chrono::duration<double>(f.seen - f.begun).count());
   }
}
BENCHMARK(BM_SeekFirstSnapshot)
   ->ArgName("second")
   ->Arg(30)
   ->Arg(895)
   ->Arg(930)
   ->Arg(2690)
   ->Arg(3570)
   ->UseManualTime()
   ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
