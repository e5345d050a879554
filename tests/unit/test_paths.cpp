// Per-user paths, the pid file, stopping a daemon by signal, and finding sibling programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/korvantis_util.h"
#include "client_log_builder.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

std::string take(char *s)
{
   std::string r = s ? s : "(null)";
   free(s);
   return r;
}

TEST(Paths, AllBelowHome)
{
   const std::string cache = kvtest::home_dir() + "/.cache";
   EXPECT_EQ(std::string(korvantis_cache_dir_get()), cache);
   EXPECT_EQ(take(korvantis_log_directory()), cache + "/korvantis");
   EXPECT_EQ(take(korvantis_pidfile_path()), cache + "/korvantis/korvantis.pid");
   EXPECT_FALSE(kvtest::file_exists(cache + "/korvantis"));
   EXPECT_EQ(take(korvantis_log_path()), cache + "/korvantis/korvantis.log");
   // The log path creates the log directory, privately.
   struct stat st;
   ASSERT_EQ(stat((cache + "/korvantis").c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Every path starts at a HOME that is an existing directory named by an absolute path; any
// other gives no path at all: never one below the current directory or the root, never a
// cut one naming another directory.
TEST(Paths, UnusableHomeGivesNoPath)
{
   std::string saved = getenv("HOME");
   kvtest::write_file(saved + "/a-file", "");
   fs::create_directories(saved + "/relative");
   const struct {
      const char *name;
      std::string home;  // "-" for unset
   } cases[] = {
      {"unset", "-"},
      {"empty", ""},
      {"relative", "relative"},
      {"missing", saved + "/missing"},
      {"a file", saved + "/a-file"},
      {"too long", "/tmp/" + std::string(1100, 'h')},
   };
   for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      if (c.home == "-")
         unsetenv("HOME");
      else
         setenv("HOME", c.home.c_str(), 1);
      korvantis_cache_dir_reset();
      EXPECT_EQ(korvantis_cache_dir_get(), nullptr);
      EXPECT_EQ(korvantis_log_path(), nullptr);
      EXPECT_EQ(korvantis_log_directory(), nullptr);
      EXPECT_EQ(korvantis_pidfile_path(), nullptr);
      EXPECT_EQ(korvantis_home_get(), nullptr);
   }
   EXPECT_FALSE(kvtest::file_exists(saved + "/missing"));
   setenv("HOME", saved.c_str(), 1);
   korvantis_cache_dir_reset();
   EXPECT_EQ(std::string(korvantis_home_get()), saved);
}

// The log directory a program on the library makes is private whatever the umask, even one
// that takes the owner's own bits.
TEST(Paths, LogDirectoryMadePrivateUnderAnyUmask)
{
   const std::string dir = kvtest::home_dir() + "/.cache/korvantis";
   for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
      SCOPED_TRACE(mask);
      fs::remove_all(dir);
      mode_t old = umask(mask);
      std::string log = kvlog::live_log_path();
      umask(old);
      EXPECT_EQ(log, dir + "/korvantis.log");
      struct stat st;
      ASSERT_EQ(stat(dir.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0700u);
   }
}

// The first lookup of the per-user paths made by many threads at once: every handle opened
// in that moment finds the live log and reads its snapshot.
TEST(Paths, FirstUseFromManyThreadsAtOnce)
{
   const uint32_t when = 1700000000;
   {
      kvlog::Log_Writer w(when);
      w.broadcast();
      w.refresh(CORES, std::vector<Core_Info>{kvlog::core(0)});
      w.snapshot();
      w.frame();
   }
   constexpr int THREADS = 8;
   constexpr int ROUNDS = 200;
   std::atomic<int> silent{0};
   auto snapshot = [](Korvantis_Client *, Korvantis_Snapshot *, void *data) {
      ++*static_cast<int *>(data);
   };
   for (int round = 0; round < ROUNDS; round++) {
      korvantis_cache_dir_reset();
      std::barrier start(THREADS);
      std::vector<std::thread> threads;
      for (int t = 0; t < THREADS; t++)
         threads.emplace_back([&] {
            start.arrive_and_wait();
            int snapshots = 0;
            Korvantis_Client *client = korvantis_client_open();
            korvantis_client_snapshot_callback_set(client, snapshot, &snapshots);
            korvantis_client_replay_time_start_set(client, when - 1);
            korvantis_client_replay_time_end_set(client, when + 1);
            korvantis_client_read(client);
            korvantis_client_del(client);
            if (snapshots == 0) silent++;
         });
      for (std::thread &t : threads) t.join();
   }
   EXPECT_EQ(silent.load(), 0) << "of " << THREADS * ROUNDS << " handles";
}

struct Pid_Case {
   const char *text;
   int32_t pid;
};

TEST(PidFile, StrictParse)
{
   const Pid_Case cases[] = {
      {"1234", 1234}, {"1234\n", 1234},  {"2", 2},           {"1", 0},   {"0", 0},
      {"-5", 0},      {"", 0},           {"\n", 0},          {" 12", 0}, {"12 ", 0},
      {"12a", 0},     {"4294967295", 0}, {"99999999999", 0}, {"+12", 0}, {"12\n\n", 12},
   };
   for (const auto &c : cases) {
      kvtest::write_file(kvtest::home_dir() + "/p", c.text);
      EXPECT_EQ(korvantis_pidfile_pid_get((kvtest::home_dir() + "/p").c_str()), c.pid)
         << "'" << c.text << "'";
   }
   EXPECT_EQ(korvantis_pidfile_pid_get((kvtest::home_dir() + "/missing").c_str()), 0);
}

TEST(PidFile, CreateAndDelete)
{
   Korvantis k{};
   k.pid = 4321;
   ASSERT_TRUE(korvantis_pidfile_create(&k));
   ASSERT_NE(k.pidfile, nullptr);
   EXPECT_EQ(std::string(k.pidfile), kvtest::pid_file());
   EXPECT_EQ(kvtest::read_file(kvtest::pid_file()), "4321");
   EXPECT_EQ(korvantis_pidfile_pid_get(k.pidfile), 4321);
   korvantis_pidfile_delete(&k);
   EXPECT_EQ(k.pidfile, nullptr);
   EXPECT_FALSE(kvtest::file_exists(kvtest::pid_file()));
}

// A stand-in daemon: holds the single-instance lock and writes its pid file.
pid_t start_lock_holder(bool ignore_term)
{
   int ready[2];
   if (pipe(ready) != 0) return -1;
   pid_t pid = fork();
   if (pid == 0) {
      if (ignore_term) signal(SIGTERM, SIG_IGN);
      int fd = korvantis_log_lock();
      Korvantis k{};
      k.pid = getpid();
      korvantis_pidfile_create(&k);
      if (write(ready[1], "x", 1) < 0) _exit(1);
      for (;;) pause();
      (void)fd;
   }
   char c;
   close(ready[1]);
   if (read(ready[0], &c, 1) != 1) pid = -1;
   close(ready[0]);
   return pid;
}

TEST(Terminate, SignalsTheLockHolder)
{
   // Reaped by the system as soon as it ends, like a daemon that is nobody's child.
   signal(SIGCHLD, SIG_IGN);
   pid_t pid = start_lock_holder(false);
   ASSERT_GT(pid, 0);
   EXPECT_TRUE(korvantis_terminate());
   EXPECT_NE(kill(pid, 0), 0);
   EXPECT_FALSE(kvtest::file_exists(kvtest::pid_file()));
   signal(SIGCHLD, SIG_DFL);
}

TEST(Terminate, DaemonIgnoringTermIsReportedAndKept)
{
   pid_t pid = start_lock_holder(true);
   ASSERT_GT(pid, 0);
   auto start = std::chrono::steady_clock::now();
   EXPECT_FALSE(korvantis_terminate());
   EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
   EXPECT_TRUE(kvtest::file_exists(kvtest::pid_file()));
   kill(pid, SIGKILL);
   waitpid(pid, nullptr, 0);
}

TEST(Terminate, StalePidFilesAreRemovedWithoutSignalling)
{
   // With nobody holding the lock, no pid in the file is ever signalled: a dead daemon's
   // pid may have been reused, and a value like 4294967295 would become kill(-1).
   pid_t bystander = fork();
   if (bystander == 0) {
      for (;;) pause();
   }
   ASSERT_TRUE(korvantis_log_directory_ensure());
   for (std::string text : {std::to_string(bystander), std::string("4294967295"), std::string("1"),
                            std::string("garbage")}) {
      kvtest::write_file(kvtest::pid_file(), text);
      EXPECT_TRUE(korvantis_terminate()) << text;
      EXPECT_FALSE(kvtest::file_exists(kvtest::pid_file())) << text;
   }
   int ws;
   EXPECT_EQ(waitpid(bystander, &ws, WNOHANG), 0) << "the bystander must still run";
   kill(bystander, SIGKILL);
   waitpid(bystander, nullptr, 0);

   // No pid file at all: nothing to stop, reported as failure.
   EXPECT_FALSE(korvantis_terminate());
}

TEST(Terminate, LockHeldButPidFileInvalid)
{
   pid_t pid = start_lock_holder(false);
   ASSERT_GT(pid, 0);
   for (const char *text : {"1", "0", "4294967295", "x"}) {
      kvtest::write_file(kvtest::pid_file(), text);
      EXPECT_FALSE(korvantis_terminate()) << text;
      EXPECT_TRUE(kvtest::file_exists(kvtest::pid_file()));
   }
   kill(pid, SIGKILL);
   waitpid(pid, nullptr, 0);
}

TEST(Siblings, TrustedSiblingFirstThenOneUpThenPath)
{
   namespace fs = std::filesystem;
   std::string root = kvtest::home_dir() + "/tools";
   std::string bin = root + "/bin";
   fs::create_directories(bin);
   fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
   fs::permissions(bin, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
   auto make_exe = [](const std::string &path, fs::perms extra) {
      kvtest::write_file(path, "#!/bin/sh\nexit 0\n");
      fs::permissions(path, fs::perms::owner_all | extra);
   };
   EXPECT_EQ(korvantis_sibling_in(bin, "tool"), "tool");
   make_exe(root + "/tool", fs::perms::none);
   EXPECT_EQ(korvantis_sibling_in(bin, "tool"), bin + "/../tool");
   make_exe(bin + "/tool", fs::perms::none);
   EXPECT_EQ(korvantis_sibling_in(bin, "tool"), bin + "/tool");

   // Writable by others: never run, whether the file or its directory.
   fs::permissions(bin + "/tool", fs::perms::owner_all | fs::perms::others_write);
   EXPECT_EQ(korvantis_sibling_in(bin, "tool"), bin + "/../tool");
   fs::permissions(bin + "/tool", fs::perms::owner_all);
   fs::permissions(bin, fs::perms::owner_all | fs::perms::others_all);
   EXPECT_EQ(korvantis_sibling_in(bin, "tool"), bin + "/../tool");
   fs::permissions(root, fs::perms::owner_all | fs::perms::group_write);
   EXPECT_EQ(korvantis_sibling_in(bin, "tool"), "tool");

   // Not executable: not a candidate.
   fs::permissions(bin, fs::perms::owner_all);
   fs::permissions(bin + "/tool", fs::perms::owner_read | fs::perms::owner_write);
   EXPECT_EQ(korvantis_sibling_in(bin, "tool"), "tool");
}

TEST(Siblings, ToolRunReportsTheExitStatus)
{
   EXPECT_TRUE(tool_run("true", nullptr));
   EXPECT_FALSE(tool_run("false", nullptr));
   EXPECT_FALSE(tool_run("korvantis-no-such-program", nullptr));
   EXPECT_TRUE(tool_run("test", "x"));
   EXPECT_FALSE(tool_run("test", ""));
}

TEST(Siblings, RunningPingsThroughTheDaemonProgram)
{
   // No daemon runs in this HOME: the ping fails. The test program finds no sibling
   // "korvantis" beside itself, so PATH decides; put the built one first.
   std::string path = kvtest::bin_dir() + ":" + getenv("PATH");
   setenv("PATH", path.c_str(), 1);
   EXPECT_FALSE(korvantis_running());
}

}  // namespace
