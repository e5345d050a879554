// The process sampler and the processes pass on this machine's processes and with extra idle
// ones, each way of counting open files (the fd directory's size, which Linux 6.2 and later
// give, and its listing). Prints, beside their targets:
// - the pass that reads every file again (at start, after a rotation, every 15 minutes)
//   against a bare loop that opens and reads exactly the files it reads for every process
//   (stat, statm, io, wchan, the fd directory, cmdline): at most 1.0;
// - the marginal cost of an idle process: the processes pass as the daemon runs it every
//   second (sampler, comparison, records, the frame written) with EXTRA idle processes more,
//   less the same without, per extra process: at most 10 us per idle process per second.
// The bare loop runs in a child without the sampler's kept descriptors, whose fd directory
// would otherwise be listed with them.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bench_hour.h"
#include "monitor/monitor.h"
#include "system/processes.h"

namespace {

constexpr int EXTRA = 1000;
constexpr int ROUNDS = 21;

std::vector<pid_t> g_children;

// Closes every descriptor from `first` on: what a child must not hold.
void _close_from(int first)
{
   syscall(SYS_close_range, unsigned(first), ~0u, 0u);
}

// Extra idle processes (holding no descriptor of ours), stopped by pid at the end.
void _children_set(size_t n)
{
   while (g_children.size() < n) {
      pid_t pid = fork();
      if (pid == 0) {
         _close_from(3);
         for (;;) pause();
      }
      if (pid < 0) break;
      g_children.push_back(pid);
   }
   while (g_children.size() > n) {
      kill(g_children.back(), SIGKILL);
      waitpid(g_children.back(), nullptr, 0);
      g_children.pop_back();
   }
}

// The calling thread's CPU time, in the kernel and out: the machine's other load moves wall
// times more than it moves this.
double _now()
{
   struct timespec ts;
   clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
   return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double _median(std::vector<double> v)
{
   if (v.empty()) return 0;
   std::sort(v.begin(), v.end());
   return v[v.size() / 2];
}

size_t _read_path(const char *path, char *buf, size_t size)
{
   int fd = open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) return 0;
   ssize_t n = read(fd, buf, size - 1);
   close(fd);
   return n > 0 ? size_t(n) : 0;
}

size_t _bare_pass()
{
   static const char *const files[] = {"stat", "statm", "io", "wchan", "cmdline"};
   char buf[4097];
   char path[320];
   size_t count = 0;
   DIR *proc = opendir("/proc");
   if (!proc) return 0;
   while (struct dirent *de = readdir(proc)) {
      if (de->d_name[0] < '1' || de->d_name[0] > '9') continue;
      count++;
      size_t total = 0;
      for (const char *file : files) {
         snprintf(path, sizeof(path), "/proc/%s/%s", de->d_name, file);
         total += _read_path(path, buf, sizeof(buf));
      }
      snprintf(path, sizeof(path), "/proc/%s/fd", de->d_name);
      if (DIR *fd = opendir(path)) {
         while (readdir(fd)) total++;
         closedir(fd);
      }
      benchmark::DoNotOptimize(total);
   }
   closedir(proc);
   return count;
}

// One bare pass in a child that holds none of the sampler's descriptors: its seconds.
double _bare_seconds()
{
   int out[2];
   if (pipe(out) != 0) return 0;
   pid_t pid = fork();
   if (pid == 0) {
      dup2(out[1], 3);
      _close_from(4);
      double start = _now();
      _bare_pass();
      double seconds = _now() - start;
      ssize_t n = write(3, &seconds, sizeof(seconds));
      _exit(n == sizeof(seconds) ? 0 : 1);
   }
   close(out[1]);
   double seconds = 0;
   if (pid < 0 || read(out[0], &seconds, sizeof(seconds)) != sizeof(seconds)) seconds = 0;
   close(out[0]);
   if (pid > 0) waitpid(pid, nullptr, 0);
   return seconds;
}

// The sampler pass that reads every file again, as the daemon's snapshot pass does.
size_t _reread_pass(const Eina_Hash *previous)
{
   static Process_Sample sample;
   process_sample_get(previous, true, &sample);
   for (size_t i = 0; i < sample.count; i++) {
      Process_Info &p = sample.records[i];
      auto *prev =
         previous ? static_cast<const Process_Info *>(eina_hash_find(previous, &p.pid)) : nullptr;
      if (process_text_owned(p.command, prev ? prev->command : nullptr)) free(p.command);
      if (process_text_owned(p.arguments, prev ? prev->arguments : nullptr)) free(p.arguments);
      if (process_text_owned(p.thread_name, prev ? prev->thread_name : nullptr))
         free(p.thread_name);
   }
   return sample.count;
}

// The daemon's processes pass, one a second, into a live log of the benchmark's HOME.
struct Daemon_Pass {
   Korvantis k{};
   Eina_Hash *table = nullptr;
   Daemon_Pass()
   {
      kvbench::home("korvantis-bench-processes");
      k.log.hour = KORVANTIS_LOG_CLOSED;
      k.poll_time = uint32_t(time(nullptr));
      k.interval = 1;
      korvantis_log_open(&k);
   }
   ~Daemon_Pass()
   {
      korvantis_log_close(&k);
      if (table) eina_hash_free(table);
   }
   double seconds(bool snapshot)
   {
      k.snapshot = snapshot ? EINA_TRUE : EINA_FALSE;
      double start = _now();
      korvantis_log_process_write(&k, &table);
      Message_Header none = {0, 0, 0};
      korvantis_log_header(&k, EVENT_SNAPSHOT, none);
      korvantis_log_crush(&k);
      double took = _now() - start;
      k.poll_time++;
      return took;
   }
   size_t processes() const
   {
      return table ? size_t(eina_hash_population(table)) : 0;
   }
};

void BM_reread_all(benchmark::State &state)
{
   _children_set(size_t(state.range(0)));
   size_t count = 0;
   for (auto _ : state) count = _reread_pass(nullptr);
   state.counters["processes"] = double(count);
}

void BM_bare_loop(benchmark::State &state)
{
   _children_set(size_t(state.range(0)));
   for (auto _ : state) state.SetIterationTime(_bare_seconds());
}

void BM_processes_pass(benchmark::State &state)
{
   _children_set(size_t(state.range(0)));
   Daemon_Pass pass;
   pass.seconds(true);
   for (auto _ : state) state.SetIterationTime(pass.seconds(false));
   state.counters["processes"] = double(pass.processes());
}

struct Pass_Figure {
   double seconds;
   size_t processes;
};

// The median of ROUNDS passes after a snapshot and two passes to settle.
Pass_Figure _pass_figure(Daemon_Pass &pass)
{
   pass.seconds(true);
   pass.seconds(false);
   pass.seconds(false);
   std::vector<double> t;
   for (int i = 0; i < ROUNDS; i++) t.push_back(pass.seconds(false));
   return {_median(t), pass.processes()};
}

void _figures(bool listing)
{
   process_fd_listing_force(listing);
   _reread_pass(nullptr);
   const char *way = listing ? "open files by listing fd/" : "open files from fd/'s size";
   if (!listing && !process_descriptors().fd_size) {
      printf("%s: not given by this kernel (Linux 6.2 and later)\n", way);
      return;
   }
   for (int extra : {0, EXTRA}) {
      _children_set(size_t(extra));
      _reread_pass(nullptr);
      std::vector<double> ratios;
      size_t count = 0;
      for (int i = 0; i < ROUNDS; i++) {
         double start = _now();
         count = _reread_pass(nullptr);
         double sampler = _now() - start;
         double bare = _bare_seconds();
         if (bare > 0) ratios.push_back(sampler / bare);
      }
      double ratio = _median(ratios);
      printf("%s, %zu processes: reread-all pass / bare full read %.3f (target at most 1.0: %s)\n",
             way, count, ratio, ratio <= 1.0 ? "met" : "MISSED");
   }
   // The machine's own load moves while we measure: the pass without the extra processes is
   // taken before and after the one with them.
   _children_set(0);
   Pass_Figure before, with, after;
   {
      Daemon_Pass pass;
      before = _pass_figure(pass);
   }
   _children_set(EXTRA);
   {
      Daemon_Pass pass;
      with = _pass_figure(pass);
   }
   _children_set(0);
   {
      Daemon_Pass pass;
      after = _pass_figure(pass);
   }
   double base = (before.seconds + after.seconds) / 2;
   double base_count = double(before.processes + after.processes) / 2;
   double extra = double(with.processes) - base_count;
   double marginal = extra > 0 ? (with.seconds - base) / extra * 1e6 : 0;
   printf(
      "%s: processes pass %.3f ms with %.0f processes, %.3f ms with %zu; marginal cost "
      "%.2f us per idle process per second (target at most 10: %s)\n",
      way, base * 1e3, base_count, with.seconds * 1e3, with.processes, marginal,
      marginal <= 10 ? "met" : "MISSED");
   Process_Descriptors d = process_descriptors();
   printf("%s: %zu descriptors kept of a budget of %zu\n", way, d.kept, d.budget);
}

}  // namespace

int main(int argc, char **argv)
{
   eina_init();
   kvbench::home("korvantis-bench-processes");
   benchmark::Initialize(&argc, argv);
   for (int extra : {0, EXTRA}) {
      benchmark::RegisterBenchmark("BM_reread_all", BM_reread_all)
         ->Arg(extra)
         ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("BM_bare_loop", BM_bare_loop)
         ->Arg(extra)
         ->UseManualTime()
         ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("BM_processes_pass", BM_processes_pass)
         ->Arg(extra)
         ->UseManualTime()
         ->Unit(benchmark::kMillisecond);
   }
   benchmark::RunSpecifiedBenchmarks();
   _figures(false);
   _figures(true);
   process_fd_listing_force(false);
   _children_set(0);
   benchmark::Shutdown();
   eina_shutdown();
   return 0;
}
