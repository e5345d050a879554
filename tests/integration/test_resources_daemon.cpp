// The daemon's resource stream on this machine: korvantis.resources.log beside the live log,
// one frame per full pass stamped with that pass's second, closed at the end; and CPU
// pressure made here recorded as the kernel counts it.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/korvantis_util.h"
#include "client_follow_loop.h"
#include "monitor_support.h"
#include "system/linux/resources.h"

using namespace kvtest;
using namespace std::chrono_literals;

namespace {

std::string _resource_log()
{
   return korvantis_live_log_path("resources");
}

// The frames of the resource live log so far, as records.
std::vector<std::vector<Record>> _resource_frames()
{
   Frames f = decode_frames(read_file(_resource_log()));
   std::vector<std::vector<Record>> out;
   for (const std::string &frame : f.frames)
      out.push_back(records_of({frame}, korvantis_resource_format));
   return out;
}

// The CPU "some" pressure total the stream rebuilds at each of its passes.
std::vector<uint64_t> _cpu_totals(const std::vector<std::vector<Record>> &frames)
{
   std::vector<uint64_t> totals;
   uint64_t total = 0;
   bool known = false;
   for (const auto &frame : frames)
      for (const Record &r : frame) {
         if (r.event == EVENT_SNAPSHOT && known) totals.push_back(total);
         if (r.event != EVENT_MESSAGE) continue;
         if (r.kind == MESSAGE_REFRESH && r.type == RESOURCE_PRESSURE) {
            total = r.object<Pressure_Info>().lines[PRESSURE_CPU_SOME].total_us;
            known = true;
         } else if (r.kind == MESSAGE_CHANGE && r.type == RESOURCE_PRESSURE + 5 &&
                    r.number == PRESSURE_CPU_SOME) {
            total += uint64_t(r.value());
         }
      }
   return totals;
}

uint64_t _kernel_cpu_total()
{
   Pressure_Line some = {}, full = {};
   std::string text = read_file("/proc/pressure/cpu");
   EXPECT_TRUE(resources_pressure_parse(text.c_str(), &some, &full));
   return some.total_us;
}

TEST(Resources_Daemon, OneFramePerFullPassBesideTheLiveLog)
{
   Child daemon = spawn({daemon_bin()});
   ASSERT_TRUE(wait_for(daemon_answers, 20s)) << daemon.err();
   ASSERT_TRUE(wait_for([] { return _resource_frames().size() >= 4; }, 30s)) << daemon.err();
   daemon.kill_now(SIGTERM);
   ASSERT_EQ(daemon.wait(30s), 0) << daemon.err();

   std::vector<std::vector<Record>> frames = _resource_frames();
   ASSERT_GE(frames.size(), 5u);
   std::set<uint32_t> passes = snapshot_times(read_file(live_log()));
   ASSERT_FALSE(frames.front().empty());
   EXPECT_EQ(frames.front().front().event, uint32_t(EVENT_BROADCAST));
   std::set<uint32_t> kinds;
   for (const Record &r : messages(frames.front(), MESSAGE_REFRESH)) kinds.insert(r.type);
   EXPECT_TRUE(kinds.count(RESOURCE_LOAD));
   struct stat st;
   EXPECT_EQ(kinds.count(RESOURCE_PRESSURE), stat("/proc/pressure/cpu", &st) == 0 ? 1u : 0u);
   for (size_t i = 0; i + 1 < frames.size(); i++) {
      SCOPED_TRACE(i);
      ASSERT_FALSE(frames[i].empty());
      const Record &end = frames[i].back();
      EXPECT_EQ(end.event, uint32_t(EVENT_SNAPSHOT));
      // Stamped with a second the main log has a full pass of, every record of the frame.
      EXPECT_TRUE(passes.count(end.time)) << end.time;
      for (const Record &r : frames[i]) EXPECT_EQ(r.time, end.time);
   }
   ASSERT_EQ(frames.back().size(), 1u);
   EXPECT_EQ(frames.back().back().event, uint32_t(EVENT_CLOSE));
   // What the stream costs beside the live log, for the record of this run.
   uint64_t resources = read_file(_resource_log()).size();
   uint64_t main = read_file(live_log()).size();
   RecordProperty("resource_bytes", std::to_string(resources));
   RecordProperty("live_log_bytes", std::to_string(main));
}

// A follower of the real daemon's live log: every snapshot handed out has the resource figures
// of its own second, the daemon writing each pass's resource frame before its main frame.
TEST(Resources_Daemon, FollowerSeesEachSecondsFigures)
{
   Child daemon = spawn({daemon_bin()});
   ASSERT_TRUE(wait_for(daemon_answers, 20s)) << daemon.err();
   struct Seen {
      uint32_t snapshot, resources;
      uint32_t load_present;
   };
   std::vector<Seen> seen;
   Korvantis_Client *c = korvantis_client_open();
   ASSERT_NE(c, nullptr);
   auto collect = [](Korvantis_Client *client, Korvantis_Snapshot *s, void *data) {
      const Korvantis_Resources *r = korvantis_client_resources_get(client);
      static_cast<std::vector<Seen> *>(data)->push_back({s->time, r->time, r->load.present});
   };
   ASSERT_TRUE(korvantis_client_follow_start(c, collect, collect, &seen));
   // Three seconds of full passes (a follower hands the state out after every read).
   auto seconds = [&] {
      std::set<uint32_t> times;
      for (const Seen &x : seen) times.insert(x.snapshot);
      return times.size();
   };
   EXPECT_TRUE(kvfollow::loop_until(
      c, [&] { return seconds() >= 4; }, 40s));
   korvantis_client_del(c);
   daemon.kill_now(SIGTERM);
   ASSERT_EQ(daemon.wait(30s), 0) << daemon.err();
   ASSERT_GE(seen.size(), 4u);
   // The first read may begin inside a pass; from the second snapshot on each is whole.
   for (size_t i = 1; i < seen.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(seen[i].resources, seen[i].snapshot);
      EXPECT_EQ(seen[i].load_present, 1u);
   }
}

// More busy loops than CPUs, all on one CPU: the tasks wait for it, and the recorded total
// of CPU pressure grows as the kernel's, within the kernel's two readings around the run.
TEST(Resources_Daemon, CpuPressureMadeHereIsRecorded)
{
   struct stat st;
   if (stat("/proc/pressure/cpu", &st) != 0)
      GTEST_SKIP() << "this kernel gives no pressure figures (/proc/pressure is absent: "
                      "CONFIG_PSI off, or booted without psi=1)";
   cpu_set_t mine;
   ASSERT_EQ(sched_getaffinity(0, sizeof(mine), &mine), 0);
   int cpu = 0;
   while (cpu < CPU_SETSIZE && !CPU_ISSET(cpu, &mine)) cpu++;
   ASSERT_LT(cpu, CPU_SETSIZE);

   uint64_t kernel_before = _kernel_cpu_total();
   Child daemon = spawn({daemon_bin()});
   ASSERT_TRUE(wait_for(daemon_answers, 20s)) << daemon.err();
   ASSERT_TRUE(wait_for([] { return _cpu_totals(_resource_frames()).size() >= 2; }, 30s));
   uint64_t recorded_before = _cpu_totals(_resource_frames()).back();

   std::vector<pid_t> loops;
   long cpus = sysconf(_SC_NPROCESSORS_ONLN);
   for (long i = 0; i < cpus + 2; i++) {
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
         cpu_set_t one;
         CPU_ZERO(&one);
         CPU_SET(cpu, &one);
         sched_setaffinity(0, sizeof(one), &one);
         for (;;) __asm__ volatile("");
      }
      loops.push_back(pid);
   }
   // A second of waiting by several tasks is far above what an idle machine shows.
   bool grew = wait_for(
      [&] {
         std::vector<uint64_t> totals = _cpu_totals(_resource_frames());
         return !totals.empty() && totals.back() >= recorded_before + 1000000;
      },
      60s);
   for (pid_t pid : loops) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
   }
   daemon.kill_now(SIGTERM);
   ASSERT_EQ(daemon.wait(30s), 0) << daemon.err();
   uint64_t kernel_after = _kernel_cpu_total();
   EXPECT_TRUE(grew) << "the recorded CPU pressure did not grow by a second";

   std::vector<uint64_t> totals = _cpu_totals(_resource_frames());
   ASSERT_GE(totals.size(), 2u);
   // The kernel's total only grows; each pass recorded it between the two readings.
   for (size_t i = 1; i < totals.size(); i++) EXPECT_LE(totals[i - 1], totals[i]) << i;
   EXPECT_GE(totals.front(), kernel_before);
   EXPECT_LE(totals.back(), kernel_after);
   EXPECT_GT(totals.back() - totals.front(), 1000000u);
}

}  // namespace
