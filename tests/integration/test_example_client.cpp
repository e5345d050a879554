// The example client end to end, on logs the real daemon wrote in the test's HOME: history
// mode prints the events and a block per snapshot of the last two hours; follow mode ("-F"
// or "-f") starts the daemon through the launcher, prints a first block and then what comes
// and goes. Any other command line replays the history.
#include <gtest/gtest.h>
#include <signal.h>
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

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool ping()
{
   return kvtest::run({kvtest::daemon_bin(), "-p"}, 10s).status == 0;
}

std::vector<std::string> lines_of(const std::string &text)
{
   std::vector<std::string> lines;
   std::istringstream in(text);
   std::string line;
   while (std::getline(in, line)) lines.push_back(line);
   return lines;
}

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
      ASSERT_TRUE(kvtest::wait_for(ping, 30s)) << d.err();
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
      ASSERT_TRUE(kvtest::wait_for(ping, 30s)) << d.err();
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
   std::vector<std::string> lines = lines_of(r.out), stamps;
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
   std::vector<std::string> err = lines_of(r.err);
   ASSERT_EQ(err.size(), 2u) << r.err;
   for (const std::string &line : err) {
      EXPECT_EQ(line.rfind("cowardly ignoring: " + kvtest::log_dir() + "/", 0), 0u) << line;
      EXPECT_TRUE(line.ends_with(".lz4")) << line;
   }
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
   std::vector<std::string> lines = lines_of(out);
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
