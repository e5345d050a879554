// korvantis_dump's speed: one recorded hour of a 500-process machine at interval 1 (every
// kind of object, written with the writer's own functions), dumped to /dev/null by the real
// program pinned to one core: all kinds as JSON lines, and the memory alone as CSV.
//
// Targets on one core: all kinds within 5 s, memory alone within 0.5 s.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/client_log_builder.h"

namespace {

using kvlog::Log_Writer;

constexpr int _process_count = 500;
constexpr int _core_count = 8;
constexpr uint32_t _t0 = 1700000000;

void _home()
{
   static bool done = false;
   if (done) return;
   done = true;
   char tmpl[] = "/tmp/kvbench-dump.XXXXXX";
   if (!mkdtemp(tmpl)) abort();
   static std::string home = tmpl;
   atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(home, ec);
   });
   setenv("HOME", home.c_str(), 1);
   mkdir((home + "/.cache").c_str(), 0700);
   eina_init();
}

// The archive of one hour: a tick every 100 ms with the cores, a full pass every second, a
// full-state dump every 900 s.
const std::string &_archive()
{
   static std::string archive;
   if (!archive.empty()) return archive;
   _home();
   std::mt19937 rng(42);
   std::vector<Process_Record> procs;
   for (int i = 0; i < _process_count; i++) procs.push_back(kvlog::process(1000 + i, "proc"));
   std::vector<Core_Info> cores;
   for (int i = 0; i < _core_count; i++) cores.push_back(kvlog::core(i + 1));
   std::vector<Sensor_Info> sensors;
   for (int i = 0; i < 4; i++) sensors.push_back(kvlog::sensor(i + 1, 40 + i));
   std::vector<Battery_Info> batteries = {kvlog::battery(1, 50000, 40000, 80)};
   std::vector<Interface_Info> network;
   for (int i = 0; i < 3; i++) network.push_back(kvlog::iface(i + 1, 1 << 30, 1 << 28));
   std::vector<File_System_Info> fs;
   for (int i = 0; i < 4; i++) fs.push_back(kvlog::file_system(i + 1, 1ull << 40, 1ull << 38));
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
               w.refresh(SENSORS, sensors);
               w.power(1);
               w.refresh(BATTERIES, batteries);
               w.refresh(NETWORK, network);
               w.refresh(FILE_SYSTEMS, fs);
               w.refresh(PROCESSES, procs);
            }
            w.memory_diff(MEMORY_USED, 6ull << 30, (6ull << 30) + 4096 * (rng() % 64));
            w.float_diff(SENSOR_VALUE, 1 + rng() % 4, 0.5f);
            for (int i = 1; i <= 3; i++) {
               w.diff(NETWORK_TOTAL_IN, uint32_t(i), rng() % 100000);
               w.diff(NETWORK_RATE_IN, uint32_t(i), int64_t(rng() % 2000) - 1000);
            }
            w.diff(FILE_SYSTEM_USED, 1, rng() % 1000000);
            // A tenth of the processes move every second.
            for (int k = 0; k < _process_count / 10; k++) {
               Process_Record &p = procs[rng() % procs.size()];
               w.diff(PROCESS_CPU_TIME, uint32_t(p.pid), rng() % 100);
               w.diff(PROCESS_CPU_USAGE, uint32_t(p.pid), int64_t(rng() % 21) - 10);
               w.diff(PROCESS_MEM_RSS, uint32_t(p.pid), int64_t(rng() % 9) - 4);
            }
            // A short-lived process now and then.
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
   archive = kvlog::archive_make(kvlog::file_bytes(kvlog::live_log_path()), 13);
   return archive;
}

struct Run {
   double wall = 0, cpu = 0;
   int status = -1;
};

// Runs the dump on CPU 0 with its output to /dev/null.
Run _run(const std::vector<std::string> &args)
{
   std::vector<char *> argv;
   std::string bin = std::string(KV_BIN_DIR) + "/korvantis_dump";
   argv.push_back(bin.data());
   for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
   argv.push_back(nullptr);
   auto start = std::chrono::steady_clock::now();
   pid_t pid = fork();
   if (pid == 0) {
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(0, &one);
      sched_setaffinity(0, sizeof(one), &one);
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execv(argv[0], argv.data());
      _exit(127);
   }
   Run r;
   struct rusage ru;
   int status = 0;
   wait4(pid, &status, 0, &ru);
   r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   r.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
   r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
   return r;
}

void _dump(benchmark::State &state, std::vector<std::string> extra, double target)
{
   const std::string &archive = _archive();
   // (Built by appending: GCC 12 warns falsely about "@" + std::to_string at -O3.)
   std::string from = "@", to = "@";
   from += std::to_string(_t0);
   to += std::to_string(_t0 + 3599);
   std::vector<std::string> args = {"--file", archive, "--from", from, "--to", to};
   args.insert(args.end(), extra.begin(), extra.end());
   double cpu = 0, worst = 0;
   for (auto _ : state) {
      Run r = _run(args);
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
