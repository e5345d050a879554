// The real daemon on this machine for about ten seconds: its log, replayed through the client
// library, holds every kind of object the machine has, and cores, memory and network
// interfaces as /proc and /sys show them, within one pass.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "monitor_support.h"

using namespace kvtest;
using namespace std::chrono_literals;

namespace {

// MemTotal and MemTotal - MemAvailable, in bytes.
std::pair<uint64_t, uint64_t> meminfo()
{
   std::istringstream in(read_file("/proc/meminfo"));
   std::string key;
   uint64_t value = 0, total = 0, available = 0;
   std::string unit;
   while (in >> key >> value) {
      std::getline(in, unit);
      if (key == "MemTotal:") total = value * 1024;
      if (key == "MemAvailable:") available = value * 1024;
   }
   return {total, total - available};
}

// CPUs of a kernel list such as "0-3,8".
int cpu_span(const std::string &list)
{
   int span = 0;
   std::istringstream in(list);
   std::string part;
   while (std::getline(in, part, ',')) {
      int a = 0, b = -1;
      if (sscanf(part.c_str(), "%d-%d", &a, &b) < 2) b = a;
      if (b + 1 > span) span = b + 1;
   }
   return span;
}

TEST(Monitors_Daemon, TenSecondsOfThisMachine)
{
   Child daemon = spawn({daemon_bin()});
   ASSERT_TRUE(wait_for(daemon_answers, 20s)) << daemon.err();
   // Ten seconds of recording, counted from when the daemon answers: a slow start-up on a
   // loaded machine must not shorten the run.
   auto start = std::chrono::steady_clock::now();
   std::this_thread::sleep_until(start + 7s);
   // Counters only grow: the daemon's last pass lies between these two readings.
   auto net_before = proc_net_dev();
   uint64_t used_low = UINT64_MAX, used_high = 0;
   while (std::chrono::steady_clock::now() < start + 10s) {
      uint64_t used = meminfo().second;
      used_low = std::min(used_low, used);
      used_high = std::max(used_high, used);
      std::this_thread::sleep_for(20ms);
   }
   daemon.kill_now(SIGTERM);
   ASSERT_EQ(daemon.wait(30s), 0) << daemon.err();
   auto net_after = proc_net_dev();
   uint64_t used = meminfo().second;
   used_low = std::min(used_low, used);
   used_high = std::max(used_high, used);

   // Every kind the machine has is listed.
   Frames frames = decode_frames(read_file(live_log()));
   ASSERT_TRUE(frames.ok);
   std::set<uint32_t> listed;
   for (const Record &r : messages(records_of(frames.frames), MESSAGE_REFRESH))
      listed.insert(r.type);
   std::set<uint32_t> kinds = {CORES, MEMORY, POWER};
   auto has = [](Eina_List *list) {
      bool any = list != nullptr;
      list_free(list);
      return any;
   };
   if (has(sensors_find())) kinds.insert(SENSORS);
   if (has(batteries_find())) kinds.insert(BATTERIES);
   if (has(network_interfaces_find())) kinds.insert(NETWORK);
   if (has(file_systems_find())) kinds.insert(FILE_SYSTEMS);
   for (uint32_t kind : kinds) EXPECT_TRUE(listed.count(kind)) << "kind " << kind;

   std::vector<State> states = replay(live_log());
   ASSERT_GE(states.size(), 5u) << "a full pass a second";
   const State &last = states.back();

   int cpus = cpu_span(read_file("/sys/devices/system/cpu/present"));
   ASSERT_GT(cpus, 0);
   ASSERT_EQ(last.cores.size(), size_t(cpus));
   std::set<std::string> core_names;
   for (const Core_Info &c : last.cores) {
      core_names.insert(c.name);
      EXPECT_GE(c.percent, 0);
      EXPECT_LE(c.percent, 100);
   }
   for (int i = 0; i < cpus; i++) EXPECT_TRUE(core_names.count("cpu" + std::to_string(i))) << i;

   EXPECT_EQ(last.memory.total, meminfo().first);
   EXPECT_GE(last.memory.used + 4096, used_low);
   EXPECT_LE(last.memory.used, used_high + 4096);

   std::set<std::string> names;
   for (const Interface_Info &iface : last.network) {
      names.insert(iface.name);
      auto before = net_before.find(iface.name);
      auto after = net_after.find(iface.name);
      ASSERT_NE(after, net_after.end()) << iface.name;
      ASSERT_NE(before, net_before.end()) << iface.name;
      EXPECT_GE(iface.total_in, before->second.first) << iface.name;
      EXPECT_LE(iface.total_in, after->second.first) << iface.name;
      EXPECT_GE(iface.total_out, before->second.second) << iface.name;
      EXPECT_LE(iface.total_out, after->second.second) << iface.name;
   }
   for (const auto &entry : net_after) EXPECT_TRUE(names.count(entry.first)) << entry.first;
}

}  // namespace
