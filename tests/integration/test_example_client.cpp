// The example client end to end, on logs that the real daemon or the product's writer wrote
// in the test's HOME: history mode prints the events and a block per snapshot of the last
// two hours; follow mode ("-F" or "-f") starts the daemon through the launcher, prints a
// first block and then what comes and goes. Any other command line replays the history.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "client_log_builder.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string stamp(uint32_t t)
{
   struct tm local = kvtest::local_time(time_t(t));
   char buf[32];
   strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &local);
   return buf;
}

bool is_stamp(const std::string &line)
{
   const char *shape = "dddd-dd-dd dd:dd:dd";
   if (line.size() != strlen(shape)) return false;
   for (size_t i = 0; i < line.size(); i++)
      if (shape[i] == 'd' ? !isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i])
         return false;
   return true;
}

// True when the whole line has the shape of fmt (scanf conversions into args).
template <typename... A>
bool whole(const std::string &line, const std::string &fmt, A *...args)
{
   int end = -1;
   sscanf(line.c_str(), (fmt + "%n").c_str(), args..., &end);
   return end == int(line.size());
}

bool is_core(const std::string &line)
{
   int id, percent, freq, temp;
   return whole(line, "cpu%d\t=> %d%% => %d => %dC", &id, &percent, &freq, &temp);
}

// MemTotal of /proc/meminfo, in KiB as the kernel writes it.
unsigned long mem_total_kib()
{
   unsigned long kib = 0;
   std::string text = kvtest::read_file("/proc/meminfo");
   sscanf(text.c_str(), "MemTotal: %lu kB", &kib);
   return kib;
}

size_t snapshots_logged()
{
   return kvtest::snapshot_times(kvtest::read_file(kvtest::live_log())).size();
}

// Waits until the daemon has logged `more` full passes beyond the ones there are now.
bool passes(size_t more)
{
   size_t now = snapshots_logged();
   return kvtest::wait_for([&] { return snapshots_logged() >= now + more; }, 60s);
}

std::string hour_now()
{
   return kvtest::two_digits(kvtest::local_time(time(nullptr)).tm_hour);
}

// What a replay of the last two hours says when none of its three files is there.
std::string nothing_recorded()
{
   std::string out;
   time_t now = time(nullptr);
   for (int back : {2, 1}) {
      int hour = kvtest::local_time(now - back * 3600).tm_hour;
      out += "cowardly ignoring: " + kvtest::log_dir() + "/" + kvtest::two_digits(hour) + ".lz4\n";
   }
   return out + "cowardly ignoring: " + kvtest::live_log() + "\n";
}

TEST(History, PrintsTheEventsAndABlockPerSnapshot)
{
   std::string hour = hour_now();
   pid_t sleeper = -1;
   {
      kvtest::Child d = kvtest::spawn({kvtest::daemon_bin()});
      ASSERT_TRUE(kvtest::wait_for(kvtest::daemon_answers, 30s)) << d.err();
      ASSERT_TRUE(passes(2));
      kvtest::Child s = kvtest::spawn({"sleep", "300"});
      sleeper = s.pid;
      ASSERT_TRUE(passes(2));
      s.kill_now(SIGKILL);
      s.wait(10s);
      ASSERT_TRUE(passes(2));
      d.kill_now(SIGTERM);
      ASSERT_EQ(d.wait(30s), 0) << d.err();
   }
   {
      // A second run appends to the live log: the time between shows as a gap.
      kvtest::Child d = kvtest::spawn({kvtest::daemon_bin()});
      ASSERT_TRUE(kvtest::wait_for(kvtest::daemon_answers, 30s)) << d.err();
      ASSERT_TRUE(passes(1));
      d.kill_now(SIGTERM);
      ASSERT_EQ(d.wait(30s), 0) << d.err();
   }

   auto r = kvtest::run({kvtest::example_client_bin()}, 120s);
   if (hour_now() != hour) GTEST_SKIP() << "the hour changed: the live log was rotated";
   EXPECT_EQ(r.status, 0);

   std::vector<std::string> expected;
   for (uint32_t t : kvtest::snapshot_sequence(kvtest::read_file(kvtest::live_log())))
      expected.push_back(stamp(t));
   std::vector<std::string> lines = kvtest::lines(r.out), stamps;
   unsigned long total_kib = mem_total_kib();
   size_t memory_lines = 0, ac_lines = 0, gaps = 0, added = 0, deleted = 0;
   std::string add = "add " + std::to_string(sleeper) + " => sleep";
   std::string del = "del " + std::to_string(sleeper) + " => sleep";
   for (size_t i = 0; i < lines.size(); i++) {
      const std::string &line = lines[i];
      unsigned long total, used, buffered, cached, shared, swap_total, swap_used;
      int ac, secs;
      unsigned gap_time;
      if (is_stamp(line)) {
         stamps.push_back(line);
         // The cores come first in a block, in their order.
         ASSERT_LT(i + 1, lines.size());
         EXPECT_TRUE(is_core(lines[i + 1])) << lines[i + 1];
         EXPECT_EQ(lines[i + 1].rfind("cpu0\t", 0), 0u) << lines[i + 1];
      } else if (whole(line,
                       "Total: %lu Used: %lu Buffered: %lu Cached: %lu Shared: %lu Swap Total %lu "
                       "Swap Used: %lu",
                       &total, &used, &buffered, &cached, &shared, &swap_total, &swap_used)) {
         memory_lines++;
         EXPECT_EQ(total, total_kib) << line;
      } else if (whole(line, "AC: [%d]", &ac)) {
         ac_lines++;
      } else if (whole(line, "gap %u => total %d secs", &gap_time, &secs)) {
         gaps++;
         EXPECT_GE(secs, 0) << line;
         EXPECT_LT(secs, 120) << line;
      } else if (line == add) {
         added = i;
      } else if (line == del) {
         deleted = i;
      }
   }
   EXPECT_EQ(stamps, expected) << "one block per snapshot of the window, in order";
   EXPECT_EQ(memory_lines, expected.size());
   EXPECT_EQ(ac_lines, expected.size());
   EXPECT_EQ(gaps, 1u);
   EXPECT_GT(added, 0u) << add;
   EXPECT_GT(deleted, added) << del;
   // The archives of the two hours before are not there; the live log is.
   std::vector<std::string> err = kvtest::lines(r.err);
   ASSERT_EQ(err.size(), 2u) << r.err;
   for (const std::string &line : err) {
      EXPECT_EQ(line.rfind("cowardly ignoring: " + kvtest::log_dir() + "/", 0), 0u) << line;
      EXPECT_TRUE(line.ends_with(".lz4")) << line;
   }
}

// The machine as a history holds it, to be written with the product's writer and printed
// with the example's formats.
struct Machine {
   std::vector<Core_Info> cores;
   Memory_Info memory = kvlog::zeroed<Memory_Info>();
   std::vector<Sensor_Info> sensors;
   std::vector<Battery_Info> batteries;
   uint8_t power = 0;
   std::vector<Interface_Info> network;
   std::vector<File_System_Info> file_systems;
   std::vector<Process_Record> processes;
};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...)
{
   char buf[4096];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(buf, sizeof(buf), fmt, ap);
   va_end(ap);
   return buf;
}

// What the example prints for a snapshot of the machine at t.
std::string block(uint32_t t, const Machine &m)
{
   std::string out = stamp(t) + "\n";
   for (const Core_Info &c : m.cores)
      out += format("%s\t=> %i%% => %i => %iC\n", c.name, c.percent, c.freq, c.temp);
   const Memory_Info &mem = m.memory;
   out += format(
      "Total: %lu Used: %lu Buffered: %lu Cached: %lu Shared: %lu Swap Total %lu Swap Used: %lu\n",
      mem.total >> 10, mem.used >> 10, mem.buffered >> 10, mem.cached >> 10, mem.shared >> 10,
      mem.swap_total >> 10, mem.swap_used >> 10);
   for (uint64_t i = 0; i < mem.video_count; i++)
      out += format("Video: (%i) Total: %lu Used: %lu\n", int(i), mem.video[i].total,
                    mem.video[i].used);
   for (const Sensor_Info &s : m.sensors)
      out += format("%s.%s %1.1f", s.name, s.child_name, s.value) + (s.is_fan ? "RPM\n" : "C\n");
   for (const Battery_Info &b : m.batteries)
      out += format("%s => %1.1f%% => %i of %i\n", b.name, double(b.percent), int(b.charge_current),
                    int(b.charge_full));
   out += format("AC: [%i]\n", m.power);
   for (const Interface_Info &i : m.network)
      out += format("%s => %lu => %lu\n", i.name, i.total_in, i.total_out);
   for (const File_System_Info &f : m.file_systems)
      out += format("%s on %s => %lu of %lu\n", f.mount, f.path, f.used >> 10, f.total >> 10);
   return out;
}

// The full state, as a daemon writes it at its start and after each rotation.
void full_state(kvlog::Log_Writer &w, const Machine &m)
{
   w.broadcast();
   w.refresh(CORES, m.cores);
   w.memory(m.memory);
   w.refresh(SENSORS, m.sensors);
   w.refresh(BATTERIES, m.batteries);
   w.power(m.power);
   w.refresh(NETWORK, m.network);
   w.refresh(FILE_SYSTEMS, m.file_systems);
   w.refresh(PROCESSES, m.processes);
}

Machine machine()
{
   Machine m;
   m.cores = {kvlog::core(0, 25, 2400000, 45), kvlog::core(1, -3, 800000, 44)};
   for (size_t i = 0; i < m.cores.size(); i++) m.cores[i].unique_id = int32_t(i + 1);
   m.memory.total = 16ull << 30;
   m.memory.used = (5ull << 30) + 12345;
   m.memory.buffered = 300ull << 20;
   m.memory.cached = 2ull << 30;
   m.memory.shared = 123ull << 20;
   m.memory.swap_total = 4ull << 30;
   m.memory.swap_used = 7ull << 20;
   m.memory.video_count = 1;
   m.memory.video[0] = {256ull << 20, 64ull << 20};
   Sensor_Info fan = kvlog::sensor(11, 1200.0);
   snprintf(fan.child_name, sizeof(fan.child_name), "fan1");
   fan.is_fan = 1;
   m.sensors = {kvlog::sensor(10, 41.5), fan};
   m.batteries = {kvlog::battery(20, 50000, 25000, 50.0f)};
   m.power = 1;
   m.network = {kvlog::iface(30, 123456789, 987654)};
   m.file_systems = {kvlog::file_system(40, 100ull << 30, 40ull << 30)};
   m.processes = {kvlog::process(1, "init")};
   return m;
}

// An hour of history: the archive of the previous hour, whose objects come and go one of
// each kind, and the live log after a restart. Returns what the example must print for it.
std::string history_write(uint32_t now)
{
   std::string expected;
   Machine m = machine();
   uint32_t t1 = now - 3600;
   {
      kvlog::Log_Writer w(t1);
      full_state(w, m);
      w.snapshot();
      w.frame();
      expected += block(t1, m);

      w.at(t1 + 1);
      Core_Info core = kvlog::core(2, 90, 3000000, 60);
      core.unique_id = 3;
      Battery_Info battery = kvlog::battery(21, 40000, 4000, 10.0f);
      Sensor_Info sensor = kvlog::sensor(12, 30.0);
      Interface_Info iface = kvlog::iface(31, 5, 6);
      File_System_Info fs = kvlog::file_system(41, 1ull << 30, 1ull << 20);
      Process_Record sleeper = kvlog::process(4242, "sleep");
      w.add(CORES, core);
      w.add(BATTERIES, battery);
      w.ac(0);
      w.add(SENSORS, sensor);
      w.add(NETWORK, iface);
      w.add(FILE_SYSTEMS, fs);
      w.add(PROCESSES, sleeper);
      w.diff(CORE_PERCENT, uint32_t(m.cores[0].unique_id), 10);
      w.snapshot();
      w.frame();
      m.cores.push_back(core);
      m.cores[0].percent += 10;
      m.batteries.push_back(battery);
      m.power = 0;
      m.sensors.push_back(sensor);
      m.network.push_back(iface);
      m.file_systems.push_back(fs);
      expected +=
         "add cpu2 => 2\nadd bat21\ndel [AC] 0\nadd hwmon12.temp1\nadd eth31\n"
         "add /mnt/41 => /dev/sda41\nadd 4242 => sleep\n";
      expected += block(t1 + 1, m);

      w.at(t1 + 2);
      w.del(CORES, 3);
      w.del(BATTERIES, 21);
      w.ac(1);
      w.del(SENSORS, 12);
      w.del(NETWORK, 31);
      w.del(FILE_SYSTEMS, 41);
      w.del(PROCESSES, 4242);
      w.snapshot();
      w.frame();
      m.cores.pop_back();
      m.batteries.pop_back();
      m.power = 1;
      m.sensors.pop_back();
      m.network.pop_back();
      m.file_systems.pop_back();
      expected +=
         "del cpu2 => 2\ndel bat21\nadd [AC] 1\ndel hwmon12.temp1\ndel eth31\n"
         "del /mnt/41 => /dev/sda41\ndel 4242 => sleep\n";
      expected += block(t1 + 2, m);
      w.close();
   }
   kvlog::archive_make(kvlog::file_bytes(kvlog::live_log_path()), kvtest::local_time(t1).tm_hour);

   // The daemon started again: its first broadcast tells how long since the last snapshot.
   uint32_t t2 = now - 2;
   kvlog::Log_Writer w(t2);
   full_state(w, m);
   w.snapshot();
   w.frame();
   expected += format("gap %i => total %i secs\n", int(t2), int(t2 - (t1 + 2)));
   expected += block(t2, m);
   w.at(t2 + 1);
   w.add(PROCESSES, kvlog::process(5151, "cron"));
   w.snapshot();
   w.frame();
   expected += "add 5151 => cron\n" + block(t2 + 1, m);
   return expected;
}

TEST(History, PrintsExactlyWhatThePreviousHourAndTheLiveLogHold)
{
   // Written and replayed within one hour, or once more.
   for (int attempt = 0; attempt < 3; attempt++) {
      std::string hour = hour_now();
      fs::remove_all(kvtest::log_dir());
      std::string expected = history_write(uint32_t(time(nullptr)));
      auto r = kvtest::run({kvtest::example_client_bin()}, 120s);
      if (hour_now() != hour) continue;
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, expected);
      return;
   }
   FAIL() << "the hour changed during every attempt";
}

// None of these is exactly one argument "-F" (in any case): history, which finds nothing.
TEST(History, EveryOtherCommandLine)
{
   const std::vector<std::vector<std::string>> command_lines = {
      {}, {"-F", "extra"}, {"extra"}, {"-FF"}, {"F"}, {"-f", "-F"},
   };
   for (const auto &args : command_lines) {
      std::vector<std::string> argv = {kvtest::example_client_bin()};
      argv.insert(argv.end(), args.begin(), args.end());
      std::string hour = hour_now();
      auto r = kvtest::run(argv, 60s);
      std::string expected = nothing_recorded();
      if (hour_now() != hour) GTEST_SKIP() << "the hour changed during the run";
      EXPECT_EQ(r.status, 0) << argv.size();
      EXPECT_EQ(r.out, "") << argv.size();
      EXPECT_EQ(r.err, expected) << argv.size();
      EXPECT_FALSE(kvtest::file_exists(kvtest::pid_file())) << "no daemon was started";
   }
}

// Follow mode starts a daemon through the launcher: the test adopts it and whatever else
// the launcher leaves, and stops it by pid.
class FollowMode : public testing::Test {
 protected:
   void SetUp() override
   {
      kvtest::adopt_orphans();
   }
   void TearDown() override
   {
      for (pid_t pid : kvtest::children()) kvtest::stop_pid(pid);
   }
};

class Follow : public FollowMode, public testing::WithParamInterface<const char *> {};

TEST_P(Follow, PrintsABlockFirstThenWhatComesAndGoes)
{
   kvtest::Adopted_Daemon daemon;
   kvtest::Child c = kvtest::spawn({kvtest::example_client_bin(), GetParam()});
   ASSERT_TRUE(kvtest::wait_for([&] { return daemon.take_from_pid_file(); }, 60s)) << c.err();
   // Ours once the launcher that started it has ended.
   EXPECT_TRUE(kvtest::wait_for([&] { return kvtest::children().count(daemon.pid) > 0; }, 60s))
      << "started through the launcher";
   ASSERT_TRUE(kvtest::wait_for([&] { return c.out().find("\nAC: [") != std::string::npos; }, 60s))
      << c.err();

   std::string add, del;
   {
      kvtest::Child s = kvtest::spawn({"sleep", "300"});
      add = "\nadd " + std::to_string(s.pid) + " => sleep\n";
      del = "\ndel " + std::to_string(s.pid) + " => sleep\n";
      ASSERT_TRUE(kvtest::wait_for([&] { return c.out().find(add) != std::string::npos; }, 60s));
      s.kill_now(SIGKILL);
      s.wait(10s);
   }
   ASSERT_TRUE(kvtest::wait_for([&] { return c.out().find(del) != std::string::npos; }, 60s));
   c.kill_now(SIGTERM);
   EXPECT_EQ(c.wait(30s), 0);
   EXPECT_EQ(c.err(), "");

   std::string out = c.out();
   std::vector<std::string> lines = kvtest::lines(out);
   ASSERT_FALSE(lines.empty());
   EXPECT_TRUE(is_stamp(lines[0])) << "the first output is a snapshot block: " << lines[0];
   EXPECT_EQ(out.find("add cpu"), std::string::npos) << "what the first read found gives no add";
   // Each change is followed by the block of the pass that read it.
   for (const std::string *event : {&add, &del}) {
      size_t at = std::count(out.begin(), out.begin() + long(out.find(*event)) + 1, '\n');
      bool block_after = false;
      for (size_t i = at; i < lines.size() && !block_after; i++) block_after = is_stamp(lines[i]);
      EXPECT_TRUE(block_after) << *event;
   }
   EXPECT_EQ(daemon.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Option, Follow, testing::Values("-F", "-f"),
                         [](const testing::TestParamInfo<const char *> &info) {
                            return std::string(info.param[1] == 'F' ? "Upper" : "Lower");
                         });

// Follow mode ends at once when the daemon cannot start (here: a directory where its live
// log belongs), with the launcher's reason.
TEST_F(FollowMode, EndsWhenTheDaemonCannotStart)
{
   fs::create_directories(kvtest::live_log());
   auto r = kvtest::run({kvtest::example_client_bin(), "-F"}, 60s);
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, "ERR: the daemon ended with status 1\n");
   EXPECT_FALSE(kvtest::file_exists(kvtest::pid_file()));
}

}  // namespace
