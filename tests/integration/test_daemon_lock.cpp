// One daemon per log directory, also when the directory is removed under a running daemon
// (its lock file with it) and a second daemon is started from another session (another
// runtime directory, so that the control sockets do not meet): whichever takes the new lock
// file first records, the other one says "Program already running!" and ends with status 0,
// and the live log is never written by both.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/korvantis_util.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The environment of a second session: a runtime directory of its own.
std::vector<std::string> other_session()
{
   std::string dir = kvtest::runtime_dir() + "/other-session";
   fs::create_directories(dir);
   chmod(dir.c_str(), 0700);
   return {"XDG_RUNTIME_DIR=" + dir};
}

bool answers(const std::vector<std::string> &env)
{
   return kvtest::run({kvtest::daemon_bin(), "-p"}, 10s, env).status == 0;
}

size_t seconds_logged()
{
   return kvtest::snapshot_times(kvtest::read_file(kvtest::live_log())).size();
}

// The live log is whole frames, and its seconds have one full pass each (two daemons
// writing one log would give every second twice, or broken frames); only the second in
// which the live log was started again may have the pass of that start and its own.
void one_writer()
{
   std::string log = kvtest::read_file(kvtest::live_log());
   EXPECT_TRUE(kvtest::decode_frames(log).ok) << "the live log is not whole frames";
   std::vector<uint32_t> seconds = kvtest::snapshot_sequence(log);
   std::set<uint32_t> once(seconds.begin(), seconds.end());
   EXPECT_LE(seconds.size() - once.size(), 1u) << "seconds were recorded twice";
}

struct Lock_Case {
   const char *name;
   // The first daemon is stopped (SIGSTOP) while the directory is removed and the second
   // starts, so that the second takes the new lock file first.
   bool second_first;
};

void PrintTo(const Lock_Case &c, std::ostream *os)
{
   *os << c.name;
}

class Removed_Log_Directory : public testing::TestWithParam<Lock_Case> {};

TEST_P(Removed_Log_Directory, OneDaemonWritesTheOtherStopsQuietly)
{
   const Lock_Case &c = GetParam();
   kvtest::Child first = kvtest::start_daemon(30s);
   ASSERT_TRUE(kvtest::wait_for([] { return seconds_logged() >= 2; }, 30s)) << first.err();

   if (c.second_first) first.kill_now(SIGSTOP);
   fs::remove_all(kvtest::log_dir());
   if (!c.second_first) {
      // The first makes its directory again and takes the lock again within a second.
      ASSERT_TRUE(kvtest::wait_for(
         [] { return kvtest::file_exists(kvtest::lock_file()) && seconds_logged() >= 2; }, 30s))
         << first.err();
      EXPECT_EQ(kvtest::read_file(kvtest::pid_file()), std::to_string(first.pid));
   }

   std::vector<std::string> env = other_session();
   kvtest::Child second = kvtest::spawn({kvtest::daemon_bin()}, env);
   kvtest::Child *winner = &first;
   kvtest::Child *loser = &second;
   if (c.second_first) {
      ASSERT_TRUE(kvtest::wait_for([&] { return answers(env); }, 30s)) << second.err();
      first.kill_now(SIGCONT);
      std::swap(winner, loser);
   }
   EXPECT_EQ(loser->wait(30s), 0) << loser->err();
   EXPECT_EQ(loser->out(), "Program already running!\n");
   EXPECT_EQ(loser->err(), "");
   // Its own socket goes with it.
   if (c.second_first) {
      EXPECT_FALSE(kvtest::file_exists(korvantis_socket_path()));
   }

   // The winner goes on recording into a log of its own, and keeps its files.
   size_t before = seconds_logged();
   EXPECT_TRUE(kvtest::wait_for([&] { return seconds_logged() >= before + 3; }, 30s));
   EXPECT_TRUE(winner->alive());
   EXPECT_EQ(kvtest::read_file(kvtest::pid_file()), std::to_string(winner->pid));
   EXPECT_TRUE(kvtest::file_exists(kvtest::lock_file()));
   one_writer();

   auto stopped = kvtest::run({kvtest::daemon_bin(), "-s"}, 30s,
                              c.second_first ? env : std::vector<std::string>{});
   EXPECT_EQ(stopped.status, 0);
   EXPECT_EQ(winner->wait(30s), 0) << winner->err();
   EXPECT_FALSE(kvtest::file_exists(kvtest::lock_file()));
   EXPECT_FALSE(kvtest::file_exists(kvtest::pid_file()));
}

const Lock_Case kCases[] = {
   {"first_takes_it_again", false},
   {"second_takes_it_first", true},
};

INSTANTIATE_TEST_SUITE_P(Daemon, Removed_Log_Directory, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Lock_Case> &info) {
                            return std::string(info.param.name);
                         });

}  // namespace
