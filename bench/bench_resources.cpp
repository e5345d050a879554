// The resources pass beside the processes pass, as the daemon runs both every second: on this
// machine's own /proc and cgroup tree, and on a systemd desktop's tree of about 150 groups (the
// v2 fixture with services, sessions and apps added) read through the root setting, with this
// machine's processes. Prints, beside their targets, the CPU time of a resources pass against a
// processes pass (the daemon's whole cost is larger still: the ratio bounds its share from
// above), at most 0.10, and the bytes of the resource frames against the processes' frames,
// each over a minute of passes with the full lists of its start, at most 0.10.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/korvantis_util.h"
#include "daemon/uid.h"
#include "bench_hour.h"
#include "log/korvantis_log.h"
#include "daemon/korvantis_tick.h"
#include "monitor/monitor.h"

namespace {

constexpr int PASSES = 60;

double _now()
{
   struct timespec ts;
   clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
   return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void _write(const std::string &path, const std::string &text)
{
   std::filesystem::create_directories(std::filesystem::path(path).parent_path());
   FILE *f = fopen(path.c_str(), "w");
   if (!f) return;
   fputs(text.c_str(), f);
   fclose(f);
}

void _group(const std::string &dir, unsigned n)
{
   std::string usage = std::to_string(1000000 + n * 7919);
   _write(dir + "/cpu.stat", "usage_usec " + usage + "\nuser_usec " + usage + "\nsystem_usec 0\n");
   _write(dir + "/memory.current", std::to_string(4096 * (n + 1)) + "\n");
   _write(dir + "/memory.swap.current", "0\n");
   _write(dir + "/io.stat", "259:0 rbytes=4096 wbytes=8192 rios=1 wios=2 dbytes=0 dios=0\n");
   _write(dir + "/pids.current", "3\n");
   for (const char *p : {"cpu", "memory", "io"})
      _write(dir + "/" + p + ".pressure", "some avg10=0.00 avg60=0.00 avg300=0.00 total=" + usage +
                                             "\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
}

// The v2 fixture with 60 services, 10 sessions and 70 apps more; /proc is this machine's.
std::string _desktop_root(const std::string &home)
{
   std::string root = home + "/desktop";
   std::filesystem::create_directories(root);
   std::filesystem::copy(std::string(KV_FIXTURES_DIR) + "/resources-systemd-v2/sys", root + "/sys",
                         std::filesystem::copy_options::recursive);
   // This machine's /proc, but for the mount table of the fixture's cgroup2 mount.
   std::filesystem::create_directories(root + "/proc/self");
   std::filesystem::copy_file(
      std::string(KV_FIXTURES_DIR) + "/resources-systemd-v2/proc/self/mountinfo",
      root + "/proc/self/mountinfo");
   for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name == "self" || name == "thread-self") continue;
      std::error_code ec;
      std::filesystem::create_symlink(entry.path(), root + "/proc/" + name, ec);
   }
   std::string cg = root + "/sys/fs/cgroup";
   unsigned n = 0;
   for (int i = 0; i < 60; i++)
      _group(cg + "/system.slice/svc-" + std::to_string(i) + ".service", n++);
   for (int i = 0; i < 10; i++)
      _group(cg + "/user.slice/user-1000.slice/session-" + std::to_string(10 + i) + ".scope", n++);
   for (int i = 0; i < 70; i++)
      _group(cg + "/user.slice/user-1000.slice/user@1000.service/app.slice/app-" +
                std::to_string(i) + ".scope",
             n++);
   return root;
}

struct Passes {
   double processes = 0;  // CPU seconds of the processes passes
   double resources = 0;
   uint64_t process_bytes = 0;
   uint64_t resource_bytes = 0;
};

uint64_t _size(const char *path)
{
   struct stat st;
   return path && stat(path, &st) == 0 ? uint64_t(st.st_size) : 0;
}

// A minute of passes of both monitors, the first with full lists, each into its own stream.
Passes _minute(const std::string &root)
{
   Korvantis k{};
   Korvantis_Config config{};
   config.version = KORVANTIS_CONFIG_VERSION;
   config.log.rotate_every_hour = 1;
   k.config = &config;
   k.interval = 1;
   k.log.hour = KORVANTIS_LOG_CLOSED;
   k.resources.name = "resources";
   k.resources.format = &korvantis_resource_format;
   k.resources.hour = KORVANTIS_LOG_CLOSED;
   k.poll_time = uint32_t(time(nullptr));
   korvantis_log_open(&k);
   log_stream_open(&k, &k.resources);
   korvantis_system_root_set(root.c_str());
   auto *info = static_cast<Monitor_Info *>(calloc(1, sizeof(Monitor_Info)));
   Passes p;
   for (int i = 0; i < PASSES; i++) {
      k.snapshot = i == 0 ? EINA_TRUE : EINA_FALSE;
      double start = _now();
      korvantis_log_process_write(&k, &info->processes);
      korvantis_log_header(&k, EVENT_SNAPSHOT, Message_Header{0, 0, 0});
      korvantis_log_crush(&k);
      double middle = _now();
      korvantis_monitor_resources(&k, &info->resources, info->processes);
      log_stream_crush(&k.resources);
      double end = _now();
      p.processes += middle - start;
      p.resources += end - middle;
      k.poll_time++;
      usleep(20000);
   }
   p.process_bytes = _size(k.log.path);
   p.resource_bytes = _size(k.resources.path);
   korvantis_monitor_info_free(info);
   log_stream_close(&k, &k.resources);
   korvantis_log_close(&k);
   unique_ids_free(&k.unique_ids);
   korvantis_system_root_set("/");
   return p;
}

void _figures(const char *what, const Passes &p)
{
   printf(
      "%s: resources pass / processes pass CPU %.3f (target at most 0.10), "
      "resource bytes / process bytes %.3f (target at most 0.10): %.1f us and %.1f us a "
      "pass, %llu and %llu bytes a minute\n",
      what, p.resources / p.processes, double(p.resource_bytes) / double(p.process_bytes),
      p.resources / PASSES * 1e6, p.processes / PASSES * 1e6, (unsigned long long)p.resource_bytes,
      (unsigned long long)p.process_bytes);
}

void BM_resources_pass(benchmark::State &state)
{
   for (auto _ : state) {
      Passes p = _minute("/");
      state.SetIterationTime(p.resources);
   }
}

}  // namespace

int main(int argc, char **argv)
{
   const std::string &home = kvbench::home("korvantis-bench-resources");
   benchmark::Initialize(&argc, argv);
   benchmark::RegisterBenchmark("BM_resources_minute", BM_resources_pass)
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
   benchmark::RunSpecifiedBenchmarks();
   _figures("this machine", _minute("/"));
   _figures("systemd desktop tree", _minute(_desktop_root(home)));
   return 0;
}
