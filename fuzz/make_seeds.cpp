// Writes the fuzzer's seed corpus: live logs made by the product's writer functions, each
// prefixed with the target's mode byte (live log, and archive contents) and, for a window,
// its start.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "client_log_builder.h"

namespace {

using kvlog::Log_Writer;

// Builds one synthetic log through Log_Writer and returns its bytes: a full state at second
// 1700000000, then one pass of changes per second, then a rotation. The variant (0 to 2 from main)
// sets the length, and variant 1 adds a stop and restart. main writes each result six times, under
// different prefixes. The writer lives in an inner scope, so it is closed and destroyed before the
// file is read back.
std::string _log(int variant)
{
   std::string path = kvlog::live_log_path();
   {
      Log_Writer w(1700000000, 1);
      w.broadcast();
      w.refresh(CORES, std::vector<Core_Info>{kvlog::core(1), kvlog::core(2)});
      Memory_Info m = kvlog::zeroed<Memory_Info>();
      m.total = 1ull << 34;
      m.used = 1ull << 32;
      w.memory(m);
      w.refresh(SENSORS, std::vector<Sensor_Info>{kvlog::sensor(3, 41.5)});
      w.power(1);
      w.refresh(BATTERIES, std::vector<Battery_Info>{kvlog::battery(4, 5000, 4000, 80)});
      w.refresh(NETWORK, std::vector<Interface_Info>{kvlog::iface(5, 1000, 2000)});
      w.refresh(FILE_SYSTEMS,
                std::vector<File_System_Info>{kvlog::file_system(6, 1 << 30, 1 << 20)});
      std::vector<Process_Record> procs;
      // At least three processes are needed, since the ticks below change pids 100, 101 and 102;
      // variant 2 makes five, up to 104.
      for (int i = 0; i < 3 + variant; i++) procs.push_back(kvlog::process(100 + i));
      w.refresh(PROCESSES, procs);
      w.snapshot();
      w.frame();
      for (int t = 1; t <= 3 + variant; t++) {
         w.at(uint32_t(1700000000 + t));
         w.diff(CORE_PERCENT, 1, t);
         w.diff(CORE_FREQUENCY, 2, -1000 * t);
         w.memory_diff(MEMORY_USED, 1ull << 32, (1ull << 32) - 4096 * t);
         w.memory_diff(MEMORY_VIDEO_USED, 0, 4096, uint32_t(t));
         w.float_diff(SENSOR_VALUE, 3, -0.5f);
         w.ac(uint8_t(t & 1));
         w.float_diff(BATTERY_PERCENT, 4, -1.0f);
         w.diff(BATTERY_CHARGE_CURRENT, 4, -20);
         w.diff(NETWORK_TOTAL_IN, 5, 1 << 20);
         w.diff(FILE_SYSTEM_USED, 6, 4096);
         w.diff(PROCESS_CPU_TIME, 100, 7);
         w.diff(PROCESS_MEM_RSS, 101, -2);
         w.diff(PROCESS_IS_IDLE, 102, 1);
         w.diff(PROCESS_CPU_USAGE, 100, 12);
         w.text(PROCESS_COMMAND, 100, "renamed");
         w.add(PROCESSES, kvlog::process(200 + t, "child"));
         // Deletes the child added one tick earlier: t = 2 removes 201. At t = 1 it names 200,
         // which was never added.
         w.del(PROCESSES, uint32_t(200 + t - 1));
         w.add(CORES, kvlog::core(10 + t));
         // From t = 2 on, interface 5 is already gone, so its diff and this delete name an absent
         // record.
         w.del(NETWORK, 5);
         w.snapshot();
         w.frame();
         // Nothing is written since the previous frame, so this one carries no changes.
         w.frame();
      }
      if (variant == 1) {
         w.event(EVENT_CLOSE);
         w.frame();
         // The last pass before the close was at 1700000004 (four ticks), which leaves a gap of
         // 696 seconds.
         w.at(1700000700);
         w.broadcast();
         w.refresh(CORES, std::vector<Core_Info>{kvlog::core(1)});
         w.snapshot();
         w.frame();
      }
      w.event(EVENT_ROTATE);
      w.close();
   }
   return kvlog::file_bytes(path);
}

}  // namespace

int main(int argc, char **argv)
{
   if (argc != 2) {
      fprintf(stderr, "usage: %s corpus-dir\n", argv[0]);
      return 2;
   }
   eina_init();
   std::string dir = argv[1];
   // The result is ignored, so an existing directory is reused; parent directories must already
   // exist.
   mkdir(dir.c_str(), 0700);
   for (int variant = 0; variant < 3; variant++) {
      std::string log = _log(variant);
      for (char mode : {char(0), char(1), char(2), char(4)}) {
         char name[64];
         snprintf(name, sizeof(name), "/seed-%i-%i", variant, int(mode));
         kvlog::bytes_write(dir + name, std::string(1, mode) + log);
      }
      // A window from after the restart of variant 1, which the seek starts at.
      uint32_t start = 1700000715;
      // The four bytes are copied in the host's byte order.
      std::string window(reinterpret_cast<const char *>(&start), sizeof(start));
      // Modes 17 and 28: bit 16 is set just where the start bytes follow, and the names stay
      // distinct from those above.
      for (char mode : {char(16 | 1), char(16 | 8 | 4)}) {
         char name[64];
         snprintf(name, sizeof(name), "/seed-%i-%i", variant, int(mode));
         kvlog::bytes_write(dir + name, std::string(1, mode) + window + log);
      }
   }
   return 0;
}
