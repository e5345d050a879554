// The programs as a person runs them from a terminal: EFL's system modules are there to be
// loaded and none of the test suite's log settings apply. A normal run of each shows only
// the program's own lines: nothing that EFL writes, on either stream.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// What the suite sets for its own runs and a terminal does not.
const std::vector<std::string> NOT_AT_A_TERMINAL = {
   "ECORE_NO_SYSTEM_MODULES",
   "EINA_LOG_LEVELS",
   "EINA_LOG_LEVEL",
   "EINA_LOG_BACKTRACE",
};

kvtest::Run_Result by_hand(const std::vector<std::string> &argv)
{
   return kvtest::run(argv, 120s, {}, NOT_AT_A_TERMINAL);
}

kvtest::Child by_hand_in_background(const std::vector<std::string> &argv)
{
   return kvtest::spawn(argv, {}, NOT_AT_A_TERMINAL);
}

std::string joined(const std::vector<std::string> &lines)
{
   std::string text;
   for (const std::string &line : lines) text += line + "\n";
   return text;
}

// Daemons started by a launcher become this process's children when it ends.
class By_Hand : public testing::Test {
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

TEST_F(By_Hand, DaemonAndItsControlOptions)
{
   const struct {
      const char *name;
      std::vector<std::string> argv;
      int status;
      std::string out;
   } before[] =
      {
         {"ping with no daemon", {kvtest::daemon_bin(), "-p"}, 1, ""},
         {"stop with no daemon", {kvtest::daemon_bin(), "-s"}, 1, ""},
      },
     running[] = {
        {"ping", {kvtest::daemon_bin(), "-p"}, 0, "PONG\n"},
        {"interval", {kvtest::daemon_bin(), "--interval-normal"}, 0, "OK\n"},
        {"launcher", {kvtest::launcher_bin()}, 0, ""},
        {"stop", {kvtest::daemon_bin(), "-s"}, 0, "STOPPING\n"},
     };
   auto check = [](const auto &step) {
      SCOPED_TRACE(step.name);
      kvtest::Run_Result r = by_hand(step.argv);
      EXPECT_EQ(r.status, step.status) << r.raw_err;
      EXPECT_EQ(r.out, step.out);
      EXPECT_EQ(joined(kvtest::efl_lines(r.raw_err)), "");
   };
   for (const auto &step : before) check(step);

   // The daemon in the foreground, its streams on the test's files: its local server is
   // added here.
   kvtest::Child daemon = by_hand_in_background({kvtest::daemon_bin()});
   ASSERT_TRUE(kvtest::wait_for(kvtest::daemon_answers, 30s)) << daemon.raw_err();
   for (const auto &step : running) check(step);
   EXPECT_EQ(daemon.wait(30s), 0);
   EXPECT_EQ(daemon.out(), "");
   EXPECT_EQ(joined(kvtest::efl_lines(daemon.raw_err())), "");
}

TEST_F(By_Hand, LauncherStartingTheDaemon)
{
   kvtest::Run_Result r = by_hand({kvtest::launcher_bin()});
   EXPECT_EQ(r.status, 0) << r.raw_err;
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.raw_err, "");
   kvtest::Adopted_Daemon daemon;
   ASSERT_TRUE(daemon.take_from_pid_file());
   EXPECT_EQ(daemon.stop(), 0);
}

TEST_F(By_Hand, ExampleClientReplayingAndFollowing)
{
   {
      kvtest::Child daemon = kvtest::spawn({kvtest::daemon_bin()});
      ASSERT_TRUE(kvtest::wait_for(kvtest::daemon_answers, 30s)) << daemon.err();
      ASSERT_TRUE(kvtest::wait_for(
         [] { return !kvtest::snapshot_times(kvtest::read_file(kvtest::live_log())).empty(); },
         60s));
      daemon.kill_now(SIGTERM);
      ASSERT_EQ(daemon.wait(30s), 0);
   }
   kvtest::Run_Result history = by_hand({kvtest::example_client_bin()});
   EXPECT_EQ(history.status, 0);
   EXPECT_NE(history.out.find("\nAC: ["), std::string::npos) << history.out;
   EXPECT_EQ(joined(kvtest::efl_lines(history.raw_err)), "");
   EXPECT_TRUE(kvtest::children().empty()) << "nothing of the client outlives it";

   // Follow mode starts the daemon through the launcher; the client's lines come as the
   // daemon records.
   kvtest::Child follow = by_hand_in_background({kvtest::example_client_bin(), "-F"});
   ASSERT_TRUE(
      kvtest::wait_for([&] { return follow.out().find("\nAC: [") != std::string::npos; }, 90s))
      << follow.raw_err();
   follow.kill_now(SIGTERM);
   EXPECT_EQ(follow.wait(30s), 0);
   EXPECT_EQ(joined(kvtest::efl_lines(follow.raw_err())), "");
   kvtest::Adopted_Daemon daemon;
   ASSERT_TRUE(daemon.take_from_pid_file());
   EXPECT_EQ(kvtest::children(), std::set<pid_t>{daemon.pid})
      << "the daemon goes on; nothing else of the client outlives it";
   EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
