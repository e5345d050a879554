// A small record for korvantis_top's tests, written with the product's own writer into the live
// log of the test's HOME: a few seconds of a machine with every kind of figure, processes that
// sort differently by each key, hostile and wide names, and a process that lives only a few
// of the seconds.
#pragma once

#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "client_log_builder.h"
#include "test_support.h"

namespace kvtop {

using kvlog::Log_Writer;

constexpr int SECONDS = 8;
constexpr int32_t PID_WORKER = 101, PID_HOG = 102, PID_ROOTS = 103, PID_NOBODY = 104,
                  PID_HOSTILE = 105, PID_WIDE = 106, PID_BRIEF = 107;
constexpr uint32_t NO_SUCH_UID = 3999999;
inline const char *const HOSTILE_COMMAND = "\x1b]0;pwned\x07\x1b[2J";
inline const char *const HOSTILE_ARGUMENTS =
   "\x1b[H\x1b[31m\xff\xfe\xc2\x9b"
   "1;1H\r\nboom";

inline Process_Record process(int32_t pid, const char *command, double cpu, int64_t rss,
                              int64_t cpu_time, uint32_t uid = 1000,
                              const char *arguments = nullptr)
{
   Process_Record p = kvlog::process(pid, command);
   p.cpu_usage = cpu;
   p.mem_rss = rss;
   p.mem_virt = rss * 4;
   p.cpu_time = cpu_time;
   p.uid = uid;
   p.start = 1700000000 + pid;
   if (arguments) snprintf(p.arguments, sizeof(p.arguments), "%s", arguments);
   return p;
}

struct Record {
   uint32_t t0 = 0;
   uint32_t brief_from = 0, brief_to = 0;  // the seconds the brief process lived
};

// SECONDS full passes inside the current hour of the live log of the test's HOME: eight
// cores, or `cores` of them, batteries, AC, a fan, video memory, two interfaces of which one
// never moved, a real file system and a pseudo one, and the processes above; the brief one
// lives from the third second to the fifth.
inline Record record(int cores = 4)
{
   time_t now = time(nullptr);
   struct tm lt = kvtest::local_time(now);
   int into_hour = lt.tm_min * 60 + lt.tm_sec;
   // The replay reads the live log for the current hour only: the record stays inside it.
   if (into_hour < SECONDS + 2) sleep(unsigned(SECONDS + 2 - into_hour));
   Record r;
   r.t0 = uint32_t(time(nullptr)) - SECONDS;
   r.brief_from = r.t0 + 2;
   r.brief_to = r.t0 + 4;

   std::vector<Core_Info> core_list;
   for (int c = 0; c < cores; c++)
      core_list.push_back(kvlog::core(c, int8_t(10 * (c % 10)), 2400000, 50));
   Memory_Info m = kvlog::zeroed<Memory_Info>();
   m.total = 16ull << 30;
   m.used = 6ull << 30;
   m.cached = 1ull << 30;
   m.swap_total = 4ull << 30;
   m.video_count = 1;
   m.video[0].total = 4ull << 30;
   m.video[0].used = 1ull << 30;
   Sensor_Info fan = kvlog::sensor(2, 1200);
   fan.is_fan = 1;
   snprintf(fan.child_name, sizeof(fan.child_name), "fan1");
   std::vector<Sensor_Info> sensors = {kvlog::sensor(1, 40.5), fan};
   std::vector<Battery_Info> batteries = {kvlog::battery(1, 50000, 25000, 50.0f)};
   Interface_Info idle = kvlog::iface(2, 0, 0);
   snprintf(idle.name, sizeof(idle.name), "dummy0");
   std::vector<Interface_Info> network = {kvlog::iface(1, 1 << 30, 1 << 28), idle};
   network[0].rate_in = 2048;
   File_System_Info cgroup = kvlog::file_system(2, 0, 0);
   snprintf(cgroup.path, sizeof(cgroup.path), "cgroup2");
   snprintf(cgroup.mount, sizeof(cgroup.mount), "/sys/fs/cgroup");
   snprintf(cgroup.type_name, sizeof(cgroup.type_name), "cgroup2");
   std::vector<File_System_Info> fs = {kvlog::file_system(1, 1ull << 40, 1ull << 38), cgroup};
   std::vector<Process_Record> procs = {
      process(PID_WORKER, "worker", 12, 4 << 20, 500),
      process(PID_HOG, "hog", 90, 1 << 20, 100),
      process(PID_ROOTS, "Zeta", 1, 64 << 20, 360000, 0),
      process(PID_NOBODY, "alpha", 0, 2 << 20, 50, NO_SUCH_UID),
      process(PID_HOSTILE, HOSTILE_COMMAND, 5, 3 << 20, 70, 1000, HOSTILE_ARGUMENTS),
      process(PID_WIDE, "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 2, 5 << 20, 80, 1000,
              "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e --wide"),
   };
   procs[1].rate_1 = 1 << 20;  // the hog reads
   Process_Record brief = process(PID_BRIEF, "brief", 3, 1 << 20, 10);

   Log_Writer w(r.t0);
   for (int s = 0; s < SECONDS; s++) {
      w.at(r.t0 + uint32_t(s));
      for (int tick = 0; tick < 10; tick++) {
         if (s == 0 && tick == 0) {
            w.broadcast();
            w.refresh(CORES, core_list);
            w.memory(m);
            w.refresh(SENSORS, sensors);
            w.power(1);
            w.refresh(BATTERIES, batteries);
            w.refresh(NETWORK, network);
            w.refresh(FILE_SYSTEMS, fs);
            w.refresh(PROCESSES, procs);
         }
         if (tick == 0) {
            if (r.t0 + uint32_t(s) == r.brief_from) w.add(PROCESSES, brief);
            if (r.t0 + uint32_t(s) == r.brief_to + 1) w.del(PROCESSES, uint32_t(PID_BRIEF));
            w.snapshot();
         }
         w.frame();
      }
   }
   return r;
}

}  // namespace kvtop
