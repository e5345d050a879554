// The launcher end to end: it starts the daemon when none answers and waits until it does,
// leaves an answering one alone, gives up on one that never answers, and refuses at once
// what no daemon could start in. Daemons it starts are adopted by the test and stopped by pid.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <Korvantis_Client.h>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

kvtest::Run_Result launch_of(const std::string &launcher,
                             const std::vector<std::string> &extra_env = {},
                             const std::vector<std::string> &unset_env = {})
{
   return kvtest::run({launcher}, 120s, extra_env, unset_env);
}

kvtest::Run_Result launch(const std::vector<std::string> &extra_env = {},
                          const std::vector<std::string> &unset_env = {})
{
   return launch_of(kvtest::launcher_bin(), extra_env, unset_env);
}

class Launcher : public testing::Test {
 protected:
   void SetUp() override
   {
      kvtest::adopt_orphans();
   }
   // A daemon started by a launcher that ended by itself (it met another at the lock) is
   // waited for here.
   void TearDown() override
   {
      for (pid_t pid : kvtest::children()) kvtest::stop_pid(pid);
   }
};

pid_t dead_pid()
{
   pid_t pid = fork();
   if (pid == 0) _exit(0);
   waitpid(pid, nullptr, 0);
   return pid;
}

std::string link_of(pid_t pid, int fd)
{
   std::error_code ec;
   return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec);
}

std::vector<std::string> links_of(pid_t pid)
{
   std::vector<std::string> links;
   std::error_code ec;
   for (const auto &fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
      links.push_back(fs::read_symlink(fd.path(), ec).string());
   return links;
}

// Whatever the pid file held before, the launcher starts a daemon, returns once it answers,
// and leaves it detached: a session of its own, standard streams on /dev/null.
TEST_F(Launcher, StartsTheDaemonWhenNoneAnswers)
{
   kvtest::Child other = kvtest::spawn({"sleep", "300"});
   const struct {
      const char *name;
      std::function<std::string()> pid_file;  // its text; none when empty
   } cases[] = {
      {"no pid file", [] { return std::string(); }},
      {"a pid file of a process gone", [] { return std::to_string(dead_pid()); }},
      {"a pid file of a process that is no daemon", [&] { return std::to_string(other.pid); }},
      {"a pid file of garbage", [] { return std::string("1x"); }},
      {"no cache directory: made, private",
       [] {
          fs::remove_all(kvtest::home_dir() + "/.cache");
          return std::string();
       }},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      std::string planted = c.pid_file();
      if (!planted.empty()) {
         fs::create_directories(kvtest::log_dir());
         ASSERT_TRUE(kvtest::write_file(kvtest::pid_file(), planted));
      }
      auto r = launch();
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");

      kvtest::Adopted_Daemon daemon;
      ASSERT_TRUE(daemon.take_from_pid_file());
      EXPECT_NE(std::to_string(daemon.pid), planted);
      EXPECT_TRUE(kvtest::children().count(daemon.pid)) << "started by the launcher";
      EXPECT_TRUE(kvtest::daemon_answers());
      EXPECT_EQ(getsid(daemon.pid), daemon.pid);
      for (int fd = 0; fd < 3; fd++) EXPECT_EQ(link_of(daemon.pid, fd), "/dev/null") << fd;
      // Nor any other descriptor on the files the launcher's streams went to.
      for (const std::string &link : links_of(daemon.pid))
         EXPECT_EQ(link.find(kvtest::runtime_dir() + "/.out."), std::string::npos) << link;
      EXPECT_EQ(daemon.stop(), 0);
      EXPECT_FALSE(kvtest::file_exists(kvtest::pid_file()));
      struct stat st;
      ASSERT_EQ(stat((kvtest::home_dir() + "/.cache").c_str(), &st), 0);
      if (std::string(c.name).starts_with("no cache")) {
         EXPECT_EQ(st.st_mode & 0777, 0700u);
      }
   }
}

TEST_F(Launcher, LeavesAnAnsweringDaemonAlone)
{
   kvtest::Child d = kvtest::spawn({kvtest::daemon_bin()});
   ASSERT_TRUE(kvtest::wait_for(kvtest::daemon_answers, 30s)) << d.err();
   auto r = launch();
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, "") << "the ping's answer is not the launcher's to print";
   EXPECT_EQ(r.err, "");
   EXPECT_EQ(kvtest::read_file(kvtest::pid_file()), std::to_string(d.pid));
   EXPECT_EQ(kvtest::children(), std::set<pid_t>{d.pid}) << "no second daemon was started";
   EXPECT_TRUE(d.alive());
}

// The library's korvantis_running pings through the daemon program: the answer is the
// caller's to have, the daemon's "PONG" is not its to print on the caller's output.
TEST_F(Launcher, LibraryPingPrintsNothingOnTheCallersOutput)
{
   kvtest::Child d = kvtest::spawn({kvtest::daemon_bin()});
   ASSERT_TRUE(kvtest::wait_for(kvtest::daemon_answers, 30s)) << d.err();
   // The test program has no sibling "korvantis": PATH decides.
   std::string path = kvtest::bin_dir() + ":" + getenv("PATH");
   setenv("PATH", path.c_str(), 1);
   std::string captured = kvtest::home_dir() + "/stdout";
   fflush(stdout);
   int saved = dup(STDOUT_FILENO);
   int out = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   ASSERT_GE(saved, 0);
   ASSERT_GE(out, 0);
   dup2(out, STDOUT_FILENO);
   close(out);
   bool running = korvantis_running();
   fflush(stdout);
   dup2(saved, STDOUT_FILENO);
   close(saved);
   EXPECT_TRUE(running);
   EXPECT_EQ(kvtest::read_file(captured), "");
}

// A daemon that exists but never answers (stopped): its pid file alone does not make it up.
// The launcher waits for it, starts another (which meets the first at the lock and ends),
// waits again and gives up.
TEST_F(Launcher, GivesUpOnADaemonThatNeverAnswers)
{
   kvtest::Child d = kvtest::spawn({kvtest::daemon_bin()});
   ASSERT_TRUE(kvtest::wait_for(kvtest::daemon_answers, 30s)) << d.err();
   d.kill_now(SIGSTOP);
   auto r = launch();
   d.kill_now(SIGCONT);
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, "ERR: the daemon did not answer\n");
   EXPECT_EQ(kvtest::read_file(kvtest::pid_file()), std::to_string(d.pid));
   EXPECT_TRUE(kvtest::wait_for(kvtest::daemon_answers, 30s)) << "the first daemon goes on";
}

// A copy of the launcher in a directory of its own, with, when given, a daemon program
// beside it: the one it runs, before any in PATH.
std::string launcher_copy(const std::string &daemon_program)
{
   std::string dir = kvtest::home_dir() + "/bin";
   fs::create_directories(dir);
   fs::copy_file(kvtest::launcher_bin(), dir + "/korvantis_start",
                 fs::copy_options::overwrite_existing);
   if (!daemon_program.empty()) {
      kvtest::write_file(dir + "/korvantis", daemon_program);
      fs::permissions(dir + "/korvantis", fs::perms::owner_all);
   }
   return dir + "/korvantis_start";
}

// Stands in for the daemon program and notes each run in $HOME/runs: "-p" answers once the
// stand-in daemon has marked itself up; without arguments it writes its pid file, marks
// itself up and stays.
const char *STAND_IN = R"(#!/bin/sh
if [ "$1" = "-p" ]; then
   echo ping >> "$HOME/runs"
   [ -e "$HOME/up" ] || exit 1
   echo PONG
   exit 0
fi
echo daemon >> "$HOME/runs"
mkdir -p "$HOME/.cache/korvantis"
printf %s $$ > "$HOME/.cache/korvantis/korvantis.pid"
touch "$HOME/up"
exec sleep 300
)";

// What the launcher runs, and in which order, for each state the pid file can be in: a
// ping only for a process that exists, a start at once when there is none.
TEST_F(Launcher, PingsOnlyWhatExistsAndStartsAtOnceOtherwise)
{
   const struct {
      const char *name;
      std::function<void()> prepare;
      size_t pings_before_start;  // at least this many; none at all when the start comes first
      bool starts;
   } cases[] = {
      {"no pid file", [] {}, 0, true},
      {"a pid file of a process gone",
       [] {
          fs::create_directories(kvtest::log_dir());
          kvtest::write_file(kvtest::pid_file(), std::to_string(dead_pid()));
       },
       0, true},
      // Two pings, and more while it waits for the silent process.
      {"a pid file of a process that does not answer",
       [] {
          fs::create_directories(kvtest::log_dir());
          kvtest::Child other = kvtest::spawn({"sleep", "300"});
          kvtest::write_file(kvtest::pid_file(), std::to_string(other.pid));
          other.pid = -1;  // adopted below, stopped at the end
       },
       3, true},
      {"a daemon that answers",
       [] {
          kvtest::Child other = kvtest::spawn({"sleep", "300"});
          fs::create_directories(kvtest::log_dir());
          kvtest::write_file(kvtest::pid_file(), std::to_string(other.pid));
          kvtest::write_file(kvtest::home_dir() + "/up", "");
          other.pid = -1;
       },
       1, false},
   };
   std::string launcher = launcher_copy(STAND_IN);
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      for (const char *name : {"/runs", "/up"}) fs::remove(kvtest::home_dir() + name);
      fs::remove(kvtest::pid_file());
      c.prepare();
      auto r = kvtest::run({launcher}, 120s);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");

      std::istringstream in(kvtest::read_file(kvtest::home_dir() + "/runs"));
      std::vector<std::string> runs;
      for (std::string line; std::getline(in, line);) runs.push_back(line);
      ASSERT_FALSE(runs.empty());
      auto start = std::find(runs.begin(), runs.end(), "daemon");
      EXPECT_EQ(std::count(runs.begin(), runs.end(), "daemon"), c.starts ? 1 : 0);
      EXPECT_EQ(runs.back(), "ping") << "the last run is the ping that was answered";
      if (c.pings_before_start == 0) {
         EXPECT_EQ(runs.front(), "daemon") << "started before any ping";
      } else {
         EXPECT_GE(size_t(start - runs.begin()), c.pings_before_start);
      }
      if (!c.starts) {
         EXPECT_EQ(runs.size(), 1u) << "the first ping was answered";
      }
      for (pid_t pid : kvtest::children()) kvtest::stop_pid(pid);
   }
}

// With no daemon program next to the launcher, one level up or in PATH, the launcher
// starts nothing that lasts and ends with status 1, within its wait for a new daemon.
TEST_F(Launcher, EndsWithFailureWhenNoDaemonProgramIsFound)
{
   std::string launcher = launcher_copy("");
   auto began = std::chrono::steady_clock::now();
   auto r = launch_of(launcher, {"PATH=/usr/bin:/bin"});
   double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err, "ERR: the daemon ended with status 1\n");
   EXPECT_LT(took, 6.0 + 30.0) << "about 6 s at most, with room for a slow machine";
   EXPECT_TRUE(kvtest::children().empty());
   EXPECT_FALSE(kvtest::file_exists(kvtest::pid_file()));
}

// What no daemon could start in is said at once, and nothing is started.
TEST_F(Launcher, RefusesWhatNoDaemonCouldStartIn)
{
   // A socket path longer than a socket address holds, below the runtime directory or,
   // without one, below HOME.
   std::string deep = kvtest::runtime_dir() + "/" + std::string(100, 'r');
   std::string long_home = kvtest::runtime_dir() + "/" + std::string(90, 'h');
   const struct {
      const char *name;
      std::vector<std::string> env;
      std::vector<std::string> unset;
      std::function<void()> prepare;
      std::string err;  // its start
   } cases[] = {
      {"a deep runtime directory",
       {"XDG_RUNTIME_DIR=" + deep},
       {},
       [&] { fs::create_directories(deep); },
       "ERR: the control socket's path is too long ("},
      {"a long HOME without a runtime directory",
       {"HOME=" + long_home},
       {"XDG_RUNTIME_DIR"},
       [&] { fs::create_directories(long_home + "/.cache"); },
       "ERR: the control socket's path is too long ("},
      {"a cache directory that is a file",
       {},
       {},
       [] {
          fs::remove_all(kvtest::home_dir() + "/.cache");
          kvtest::write_file(kvtest::home_dir() + "/.cache", "");
       },
       "ERR: " + kvtest::home_dir() + "/.cache (Not a directory)\n"},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      c.prepare();
      auto r = launch(c.env, c.unset);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
      EXPECT_TRUE(kvtest::children().empty());
      EXPECT_FALSE(kvtest::file_exists(kvtest::pid_file()));
   }
}

}  // namespace
