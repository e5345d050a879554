// The process sampler beside a bare loop that opens and reads exactly the files the sampler
// reads for every process (stat, statm, io, wchan, the fd directory, cmdline), on this
// machine's processes and with 500 extra idle ones. Prints the ratio of the two.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "system/processes.h"

namespace {

std::vector<pid_t> g_children;

// Extra idle processes, stopped by pid at the end.
void _children_ensure(size_t n)
{
   while (g_children.size() < n) {
      pid_t pid = fork();
      if (pid == 0) {
         for (;;) pause();
      }
      if (pid < 0) break;
      g_children.push_back(pid);
   }
}

void _children_stop()
{
   for (pid_t pid : g_children) kill(pid, SIGKILL);
   for (pid_t pid : g_children) waitpid(pid, nullptr, 0);
   g_children.clear();
}

size_t _read_path(const char *path, char *buf, size_t size)
{
   int fd = open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) return 0;
   ssize_t n = read(fd, buf, size - 1);
   close(fd);
   return n > 0 ? size_t(n) : 0;
}

size_t _sampler_pass()
{
   Eina_List *list = process_list_get();
   size_t count = eina_list_count(list);
   void *data;
   EINA_LIST_FREE(list, data) process_info_free(static_cast<Process_Info *>(data));
   return count;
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

void BM_sampler(benchmark::State &state)
{
   _children_ensure(size_t(state.range(0)));
   size_t count = 0;
   for (auto _ : state) count = _sampler_pass();
   state.counters["processes"] = double(count);
}

void BM_bare_loop(benchmark::State &state)
{
   _children_ensure(size_t(state.range(0)));
   size_t count = 0;
   for (auto _ : state) count = _bare_pass();
   state.counters["processes"] = double(count);
}

double _seconds(const std::function<size_t()> &pass)
{
   auto start = std::chrono::steady_clock::now();
   benchmark::DoNotOptimize(pass());
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The two passes in alternation, so that the machine's other load falls on both alike: the
// median of the per-round ratios.
double _paired_ratio(int rounds)
{
   std::vector<double> ratios;
   for (int i = 0; i < rounds; i++) {
      double s = _seconds(_sampler_pass);
      double b = _seconds(_bare_pass);
      if (b > 0) ratios.push_back(s / b);
   }
   if (ratios.empty()) return 0;
   std::sort(ratios.begin(), ratios.end());
   return ratios[ratios.size() / 2];
}

// Console output as usual, and the real time of every run kept for the ratio.
struct Ratio_Reporter : benchmark::ConsoleReporter {
   std::map<std::string, double> times;
   void ReportRuns(const std::vector<Run> &runs) override
   {
      for (const Run &r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
      ConsoleReporter::ReportRuns(runs);
   }
};

}  // namespace

int main(int argc, char **argv)
{
   eina_init();
   benchmark::Initialize(&argc, argv);
   for (int extra : {0, 500}) {
      benchmark::RegisterBenchmark("BM_sampler", BM_sampler)
         ->Arg(extra)
         ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark("BM_bare_loop", BM_bare_loop)
         ->Arg(extra)
         ->Unit(benchmark::kMillisecond);
   }
   Ratio_Reporter reporter;
   benchmark::RunSpecifiedBenchmarks(&reporter);
   _children_stop();
   for (int extra : {0, 500}) {
      std::string suffix = "/";
      suffix += std::to_string(extra);
      auto s = reporter.times.find("BM_sampler" + suffix);
      auto b = reporter.times.find("BM_bare_loop" + suffix);
      if (s == reporter.times.end() || b == reporter.times.end() || b->second <= 0) continue;
      printf("sampler / bare loop with %d extra processes: %.3f (target at most 1.25)\n", extra,
             s->second / b->second);
   }
   // The same, measured in alternation (steadier on a busy machine).
   for (int extra : {0, 500}) {
      _children_ensure(size_t(extra));
      printf("paired sampler / bare loop with %d extra processes: %.3f (target at most 1.25)\n",
             extra, _paired_ratio(41));
   }
   _children_stop();
   benchmark::Shutdown();
   eina_shutdown();
   return 0;
}
