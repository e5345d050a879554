// What the client, dump and report benchmarks share: a temporary HOME, the synthetic hour of
// a 500-process machine at interval 1 written with the product's writer, and a program run
// with its output to /dev/null.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../tests/support/client_log_builder.h"

namespace kvbench {

constexpr int process_count = 500;
constexpr int core_count = 8;
constexpr uint32_t t0 = 1700000000;

// A temporary HOME with its .cache, made once per program (the first call's name is used)
// and removed at exit; EFL's eina is initialised with it.
inline const std::string &home(const char *name)
{
   static std::string dir;
   if (!dir.empty()) return dir;
   std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
   if (!mkdtemp(tmpl.data())) abort();
   dir = tmpl;
   atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
   });
   setenv("HOME", dir.c_str(), 1);
   mkdir((dir + "/.cache").c_str(), 0700);
   eina_init();
   return dir;
}

// The objects of the hour beside its cores, the number of its processes, and its first
// second.
struct Hour_Shape {
   int processes = process_count;
   uint32_t start = t0;
   int sensors = 0;
   int batteries = 0;  // the AC state is recorded where there are batteries
   int interfaces = 1;
   int file_systems = 1;
   // As the daemon records a busy machine: every process's run time changes every pass, half
   // of them their CPU share too, a tenth their resident size (about 2.8 million records in
   // the hour with 500 processes) instead of a tenth of the processes moving.
   bool every_process_moves = false;
};

// Writes the hour from `start` on as the live log of HOME and returns its path: a tick every
// 100 ms with the cores, a full pass every second (memory, a sensor, every interface, the first
// file system and a tenth of the processes move, or every process with every_process_moves; a
// short-lived process now and then), a full-state dump every 900 s.
inline std::string hour_write(const Hour_Shape &shape)
{
   std::mt19937 rng(42);
   std::vector<Process_Record> procs;
   for (int i = 0; i < shape.processes; i++) procs.push_back(kvlog::process(1000 + i, "proc"));
   std::vector<Core_Info> cores;
   for (int i = 0; i < core_count; i++) cores.push_back(kvlog::core(i + 1));
   std::vector<Sensor_Info> sensors;
   for (int i = 0; i < shape.sensors; i++) sensors.push_back(kvlog::sensor(i + 1, 40 + i));
   std::vector<Battery_Info> batteries;
   for (int i = 0; i < shape.batteries; i++)
      batteries.push_back(kvlog::battery(i + 1, 50000, 40000, 80));
   std::vector<Interface_Info> network;
   for (int i = 0; i < shape.interfaces; i++)
      network.push_back(kvlog::iface(i + 1, 1 << 30, 1 << 28));
   std::vector<File_System_Info> fs;
   for (int i = 0; i < shape.file_systems; i++)
      fs.push_back(kvlog::file_system(i + 1, 1ull << 40, 1ull << 38));
   int next_pid = 5000;
   kvlog::Log_Writer w(shape.start, 1);
   for (int tick = 0; tick < 36000; tick++) {
      w.at(shape.start + uint32_t(tick / 10));
      bool pass = tick % 10 == 0;
      bool dump = tick % 9000 == 0;
      if (dump) {
         w.broadcast();
         w.refresh(CORES, cores);
      }
      for (int c = 0; c < core_count; c++) {
         w.diff(CORE_PERCENT, uint32_t(c + 1), int64_t(rng() % 7) - 3);
         if (rng() % 4 == 0)
            w.diff(CORE_FREQUENCY, uint32_t(c + 1), int64_t(rng() % 200001) - 100000);
      }
      if (!pass) {
         w.frame();
         continue;
      }
      if (dump) {
         Memory_Info m = kvlog::zeroed<Memory_Info>();
         m.total = 16ull << 30;
         m.used = 6ull << 30;
         w.memory(m);
         if (!sensors.empty()) w.refresh(SENSORS, sensors);
         if (!batteries.empty()) {
            w.power(1);
            w.refresh(BATTERIES, batteries);
         }
         w.refresh(NETWORK, network);
         w.refresh(FILE_SYSTEMS, fs);
         w.refresh(PROCESSES, procs);
      }
      w.memory_diff(MEMORY_USED, 6ull << 30, (6ull << 30) + 4096 * (rng() % 64));
      if (!sensors.empty()) w.float_diff(SENSOR_VALUE, 1 + rng() % sensors.size(), 0.5f);
      for (int i = 1; i <= shape.interfaces; i++) {
         w.diff(NETWORK_TOTAL_IN, uint32_t(i), rng() % 100000);
         w.diff(NETWORK_RATE_IN, uint32_t(i), int64_t(rng() % 2000) - 1000);
      }
      if (!fs.empty()) {
         w.diff(FILE_SYSTEM_USED, 1, rng() % 1000000);
         w.diff(FILE_SYSTEM_RATE_1, 1, int64_t(rng() % 2000) - 1000);
      }
      if (shape.every_process_moves) {
         for (size_t i = 0; i < procs.size(); i++) {
            uint32_t pid = uint32_t(procs[i].pid);
            w.diff(PROCESS_CPU_TIME, pid, 1 + rng() % 100);
            if (i % 2 == 0) w.diff(PROCESS_CPU_USAGE, pid, int64_t(rng() % 21) - 10);
            if (i % 10 == 0) w.diff(PROCESS_MEM_RSS, pid, int64_t(rng() % 9) - 4);
         }
      }
      // A tenth of the processes move every second.
      for (int k = 0; k < (shape.every_process_moves ? 0 : shape.processes / 10); k++) {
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
      w.frame();
   }
   w.event(EVENT_ROTATE);
   w.close();
   return kvlog::live_log_path();
}

// The 24 local hours before the current one, each the synthetic hour at its own time, as the
// archives of the history of HOME; the starts of those hours, the latest first.
inline std::vector<uint32_t> history_write()
{
   std::vector<uint32_t> starts;
   time_t now = time(nullptr);
   struct tm lt;
   localtime_r(&now, &lt);
   time_t current = now - (lt.tm_min * 60 + lt.tm_sec);
   for (int back = 1; back <= 24; back++) {
      time_t start = current - 3600 * back;
      localtime_r(&start, &lt);
      std::string live = hour_write({.start = uint32_t(start)});
      kvlog::archive_make(kvlog::file_bytes(live), lt.tm_hour);
      starts.push_back(uint32_t(start));
   }
   return starts;
}

// The CPU a pinned run takes: the one KORVANTIS_BENCH_CPU names when it is set and allowed,
// else the first CPU this process may run on (the machine's mask may leave out CPU 0).
inline int bench_cpu()
{
   cpu_set_t allowed;
   CPU_ZERO(&allowed);
   if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return 0;
   if (const char *given = getenv("KORVANTIS_BENCH_CPU")) {
      char *end;
      long cpu = strtol(given, &end, 10);
      if (*given && !*end && cpu >= 0 && cpu < CPU_SETSIZE && CPU_ISSET(int(cpu), &allowed))
         return int(cpu);
   }
   for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
      if (CPU_ISSET(cpu, &allowed)) return cpu;
   return 0;
}

struct Run {
   double wall = 0, cpu = 0;  // seconds
   int status = -1;           // the exit status, 128 + the signal, or 127 if it did not start
};

// Runs a program (looked up in PATH) with its output to /dev/null and waits for it; with
// `one_core`, pinned to bench_cpu().
inline Run run(const std::vector<std::string> &args, bool one_core = false)
{
   std::vector<char *> argv;
   for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
   argv.push_back(nullptr);
   int cpu = bench_cpu();
   auto start = std::chrono::steady_clock::now();
   pid_t pid = fork();
   if (pid == 0) {
      if (one_core) {
         cpu_set_t one;
         CPU_ZERO(&one);
         CPU_SET(cpu, &one);
         sched_setaffinity(0, sizeof(one), &one);
      }
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      execvp(argv[0], argv.data());
      _exit(127);
   }
   Run r;
   if (pid < 0) return r;
   struct rusage ru;
   int status = 0;
   wait4(pid, &status, 0, &ru);
   r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   r.cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
   r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
   return r;
}

}  // namespace kvbench
