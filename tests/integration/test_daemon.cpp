// The daemon end to end: command line, control socket, tick framing, interval changes,
// stopping, and its start-up failures. Every test runs in its own HOME and runtime dir.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "daemon/korvantis_config.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Frames of the live log so far (the last one may be incomplete while the daemon writes).
std::vector<std::string> frames_now()
{
   std::string bytes = kvtest::read_file(kvtest::live_log());
   kvtest::Frames f = kvtest::decode_frames(bytes);
   return f.frames;
}

bool has_event(const std::string &frame, uint32_t type)
{
   for (uint32_t t : kvtest::event_types(frame))
      if (t == type) return true;
   return false;
}

int config_interval()
{
   return kvtest::file_exists(kvtest::config_path()) ? kvtest::stored_interval() : 0;
}

// A raw connection to the control socket, to send what the query never would.
struct Raw_Client {
   int fd = -1;
   Raw_Client()
   {
      std::string path = kvtest::runtime_dir() + "/.ecore/korvantis/0";
      fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
      if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
         close(fd);
         fd = -1;
      }
   }
   ~Raw_Client()
   {
      if (fd >= 0) close(fd);
   }
   void send_bytes(const std::string &bytes)
   {
      ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
   }
   // What arrives within the time limit.
   std::string receive(std::chrono::milliseconds limit)
   {
      std::string got;
      auto deadline = std::chrono::steady_clock::now() + limit;
      while (std::chrono::steady_clock::now() < deadline) {
         char buf[64];
         ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
         if (n > 0) got.append(buf, size_t(n));
         if (!got.empty() && got.back() == '\0') break;
         std::this_thread::sleep_for(10ms);
      }
      return got;
   }
};

const char *const HELP =
   "korvantis [OPTIONS]\n"
   "Where OPTIONS can be one of: \n"
   "   -s                 Stop korvantis daemon.\n"
   "   -p                 Ping korvantis daemon.\n"
   "   --interval-normal  Set korvantis daemon poll interval (normal).\n"
   "   --interval-fast    Set korvantis daemon poll interval (fast).\n"
   "   --interval-medium  Set korvantis daemon poll interval (medium).\n"
   "   --interval-slow    Set korvantis daemon poll interval (slow).\n"
   "   --history-days N   Keep N days (0 to 366) beside the last 24 hours.\n"
   "   --history-max-mb N Bound the log directory to N MiB (0: no bound).\n"
   "   -v | --version     Korvantis version.\n"
   "   -h | --help        This menu.\n";

TEST(CommandLine, HelpVersionAndOrderOfTests)
{
   for (const char *arg : {"-h", "--help", "-H", "--HELP"}) {
      auto r = kvtest::run({kvtest::daemon_bin(), arg});
      EXPECT_EQ(r.status, 0) << arg;
      EXPECT_EQ(r.out, HELP) << arg;
   }
   // The first argument that matches decides: help before ping, unknown ones skipped.
   auto r = kvtest::run({kvtest::daemon_bin(), "-h", "-p"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, HELP);
   r = kvtest::run({kvtest::daemon_bin(), "--bogus", "-p"});
   EXPECT_EQ(r.status, 1) << "skipped to -p, which finds no daemon";
   EXPECT_EQ(r.out, "");

   r = kvtest::run({kvtest::daemon_bin(), "--VERSION"});
   EXPECT_EQ(r.status, 0);
   ASSERT_GE(r.out.size(), 20u);
   EXPECT_EQ(r.out.substr(0, 1), "\n");
   EXPECT_TRUE(r.out.ends_with("\n\nkorvantis (0.2.0)\n")) << r.out;
   size_t lines = 0;
   for (char c : r.out) lines += c == '\n';
   EXPECT_EQ(lines, 1u + 14u + 1u + 1u);

   // Nothing of this needs HOME.
   r = kvtest::run({kvtest::daemon_bin(), "-h"}, 30s, {}, {"HOME"});
   EXPECT_EQ(r.status, 0);
   r = kvtest::run({kvtest::daemon_bin(), "-p"}, 30s, {}, {"HOME"});
   EXPECT_EQ(r.status, 1);
}

TEST(CommandLine, ControlOptionsWithoutDaemon)
{
   for (const char *arg :
        {"-p", "--interval-normal", "--interval-fast", "--interval-medium", "--interval-slow"}) {
      auto r = kvtest::run({kvtest::daemon_bin(), arg});
      EXPECT_EQ(r.status, 1) << arg;
      EXPECT_EQ(r.out, "") << arg;
   }
   EXPECT_FALSE(kvtest::file_exists(kvtest::config_path())) << "control mode touches no file";
}

TEST(Daemon, StartsAnswersAndStopsCleanly)
{
   kvtest::Child d = kvtest::start_daemon(20s);
   EXPECT_TRUE(kvtest::file_exists(kvtest::pid_file()));
   EXPECT_EQ(kvtest::read_file(kvtest::pid_file()), std::to_string(d.pid));
   EXPECT_TRUE(kvtest::file_exists(kvtest::lock_file()));

   auto r = kvtest::run({kvtest::daemon_bin(), "-p"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, "PONG\n");

   // A second daemon stops at the lock and leaves the first one's files alone.
   r = kvtest::run({kvtest::daemon_bin()});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, "Program already running!\n");
   EXPECT_TRUE(kvtest::file_exists(kvtest::pid_file()));
   EXPECT_TRUE(kvtest::daemon_answers());

   // Interrupt and quit are passed on, and the main loop does not stop on them.
   d.kill_now(SIGINT);
   d.kill_now(SIGQUIT);
   std::this_thread::sleep_for(300ms);
   EXPECT_TRUE(d.alive());

   r = kvtest::run({kvtest::daemon_bin(), "-s"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, "STOPPING\n");
   EXPECT_EQ(d.wait(20s), 0) << d.err();
   EXPECT_FALSE(kvtest::file_exists(kvtest::pid_file()));
   EXPECT_FALSE(kvtest::file_exists(kvtest::lock_file()));

   std::string bytes = kvtest::read_file(kvtest::live_log());
   kvtest::Frames f = kvtest::decode_frames(bytes);
   ASSERT_TRUE(f.ok) << "the log ends on a whole frame";
   ASSERT_FALSE(f.frames.empty());
   auto last = kvtest::event_types(f.frames.back());
   ASSERT_FALSE(last.empty());
   EXPECT_EQ(last.back(), uint32_t(EVENT_CLOSE));
   EXPECT_EQ(d.err(), "");
}

TEST(Daemon, OneFramePerTickSnapshotEveryTenth)
{
   int hour = kvtest::local_time(time(nullptr)).tm_hour;
   kvtest::Child d = kvtest::start_daemon(20s);
   std::this_thread::sleep_for(3s);
   // SIGTERM from anyone stops the daemon like "-s" does.
   d.kill_now(SIGTERM);
   ASSERT_EQ(d.wait(20s), 0);
   if (kvtest::local_time(time(nullptr)).tm_hour != hour)
      GTEST_SKIP() << "the hour changed: the live log was rotated during the run";
   EXPECT_FALSE(kvtest::file_exists(kvtest::lock_file()));
   kvtest::Frames f = kvtest::decode_frames(kvtest::read_file(kvtest::live_log()));
   ASSERT_TRUE(f.ok) << "the log ends on a whole frame";
   // About 30 frames for 3 s, plus the time start-up took; generous for slow machines.
   size_t n = f.frames.size();
   EXPECT_GE(n, 15u);
   EXPECT_LE(n, 60u);

   // The first frame opens with a broadcast carrying interval 1, and ends the first pass.
   ASSERT_GE(f.frames[0].size(), 28u);
   uint32_t first_type, interval;
   memcpy(&first_type, f.frames[0].data(), 4);
   memcpy(&interval, f.frames[0].data() + 8, 4);
   EXPECT_EQ(first_type, uint32_t(EVENT_BROADCAST));
   EXPECT_EQ(interval, 1u);
   // Every tick's frame but the last (the close) is one tick: a full pass every 10th.
   for (size_t i = 0; i + 1 < n; i++) {
      EXPECT_EQ(has_event(f.frames[i], EVENT_SNAPSHOT), i % 10 == 0) << "frame " << i;
      EXPECT_EQ(has_event(f.frames[i], EVENT_BROADCAST), i == 0) << "frame " << i;
   }
   auto last = kvtest::event_types(f.frames.back());
   EXPECT_EQ(last, std::vector<uint32_t>{EVENT_CLOSE});

   // All records of the run carry a wall-clock time close to now.
   uint32_t t;
   memcpy(&t, f.frames[0].data() + 4, 4);
   EXPECT_LE(std::abs(int64_t(t) - int64_t(time(nullptr))), 60);
}

// The configuration file's identity: a save replaces the file.
std::string config_identity()
{
   struct stat st;
   if (stat(kvtest::config_path().c_str(), &st) != 0) return std::string();
   return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
          std::to_string(st.st_mtim.tv_nsec);
}

TEST(Daemon, IntervalRequestAppliesAndPersists)
{
   kvtest::Child d = kvtest::start_daemon(20s);
   // A request for the interval in force changes nothing: the configuration (saved by
   // replacing the file) is not written at the next full pass.
   std::string identity = config_identity();
   ASSERT_NE(identity, "");
   auto r = kvtest::run({kvtest::daemon_bin(), "--interval-normal"});
   EXPECT_EQ(r.status, 0);
   std::this_thread::sleep_for(2500ms);
   EXPECT_EQ(config_identity(), identity);

   r = kvtest::run({kvtest::daemon_bin(), "--interval-slow"});
   EXPECT_EQ(r.status, 0);
   EXPECT_EQ(r.out, "OK\n");
   ASSERT_TRUE(kvtest::wait_for([] { return config_interval() == 4; }, 10s));

   // At interval 4 a tick lasts 400 ms: about 2.5 frames a second.
   std::this_thread::sleep_for(500ms);
   size_t before = frames_now().size();
   auto t0 = std::chrono::steady_clock::now();
   std::this_thread::sleep_for(4s);
   size_t after = frames_now().size();
   double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
   double rate = double(after - before) / secs;
   EXPECT_GT(rate, 1.5) << rate;
   EXPECT_LT(rate, 3.5) << rate;

   // The broadcast of the next snapshot would carry 4; the setting survives a restart.
   r = kvtest::run({kvtest::daemon_bin(), "-s"});
   EXPECT_EQ(r.status, 0);
   ASSERT_EQ(d.wait(20s), 0);
   EXPECT_EQ(config_interval(), 4);
   kvtest::Child again = kvtest::start_daemon(20s);
   // The restarted daemon continues the same hour's live log: its own first frame is the
   // broadcast after the old run's close (or the first frame of a new hour's log).
   std::string broadcast;
   ASSERT_TRUE(kvtest::wait_for(
      [&] {
         kvtest::Frames f = kvtest::decode_frames(kvtest::read_file(kvtest::live_log()));
         bool closed = false;
         for (const std::string &frame : f.frames) {
            if (closed && has_event(frame, EVENT_BROADCAST)) {
               broadcast = frame;
               return true;
            }
            closed = closed || has_event(frame, EVENT_CLOSE);
         }
         if (!closed && !f.frames.empty() && has_event(f.frames[0], EVENT_BROADCAST)) {
            broadcast = f.frames[0];
            return true;
         }
         return false;
      },
      10s));
   uint32_t interval;
   memcpy(&interval, broadcast.data() + 8, 4);
   EXPECT_EQ(interval, 4u);
}

// One tick as a reader of the live log is given it.
struct Read_Tick {
   uint32_t time;
   uint32_t position;
   uint32_t interval;
};

// The ticks of the live log from `since` on, read through the client library.
std::vector<Read_Tick> ticks_read(uint32_t since)
{
   std::vector<Read_Tick> ticks;
   Korvantis_Client *client = korvantis_client_open();
   if (!client) return ticks;
   korvantis_client_tick_callback_set(
      client,
      [](Korvantis_Client *, const Korvantis_Tick *tick, void *data) {
         static_cast<std::vector<Read_Tick> *>(data)->push_back(
            {tick->time, tick->position, tick->interval});
      },
      &ticks);
   korvantis_client_replay_time_start_set(client, since);
   korvantis_client_replay_time_end_set(client, uint32_t(time(nullptr)) + 3600);
   korvantis_client_read(client);
   korvantis_client_del(client);
   return ticks;
}

// A new interval reaches readers at the tick after the full pass that applies it, not at the
// next periodic broadcast: that tick opens a pass, and every tick from it on carries it.
TEST(Daemon, IntervalChangeReachesReadersAtTheNextTick)
{
   uint32_t since = uint32_t(time(nullptr));
   kvtest::Child d = kvtest::start_daemon(20s);
   ASSERT_TRUE(kvtest::wait_for([&] { return !ticks_read(since).empty(); }, 20s));

   auto r = kvtest::run({kvtest::daemon_bin(), "--interval-fast"});
   ASSERT_EQ(r.status, 0) << r.err;
   uint32_t answered = uint32_t(time(nullptr));
   std::vector<Read_Tick> ticks;
   auto first_new = [&] {
      return std::find_if(ticks.begin(), ticks.end(),
                          [](const Read_Tick &t) { return t.interval == 2; });
   };
   ASSERT_TRUE(kvtest::wait_for(
      [&] {
         ticks = ticks_read(since);
         return first_new() != ticks.end();
      },
      30s))
      << "no tick carries the new interval";

   auto first = first_new();
   EXPECT_EQ(first->position, 0u) << "the first tick of the new interval opens a full pass";
   // Passes begun after the answer with the old interval: at most the one that applied it.
   size_t old_passes = 0;
   for (auto t = ticks.begin(); t != first; ++t) {
      EXPECT_EQ(t->interval, 1u);
      if (t->position == 0 && t->time > answered) old_passes++;
   }
   EXPECT_LE(old_passes, 1u);
   for (auto t = first; t != ticks.end(); ++t) EXPECT_EQ(t->interval, 2u) << "at " << t->time;
}

TEST(Daemon, ControlSocketAnswersOnlyExactCommands)
{
   kvtest::Child d = kvtest::start_daemon(20s);
   Raw_Client c;
   ASSERT_GE(c.fd, 0);
   for (std::string bad : {std::string("ping", 5), std::string("PING\n", 6), std::string("", 1),
                           std::string("PINGX", 5)}) {
      c.send_bytes(bad);
      EXPECT_EQ(c.receive(1500ms), "") << "'" << bad << "'";
   }
   // The connection stays open; an exact command on it is answered.
   c.send_bytes(std::string("PING", 5));
   EXPECT_EQ(c.receive(5s), std::string("PONG", 5));
   c.send_bytes(std::string("interval-fast", 14));
   EXPECT_EQ(c.receive(5s), std::string("OK", 3));
   c.send_bytes(std::string("interval-normal", 16));
   EXPECT_EQ(c.receive(5s), std::string("OK", 3));
   // STOP answers before the daemon goes.
   c.send_bytes(std::string("STOP", 5));
   EXPECT_EQ(c.receive(5s), std::string("STOPPING", 9));
   EXPECT_EQ(d.wait(20s), 0);
}

Korvantis_Config stored_config()
{
   korvantis_config_init();
   Korvantis_Config *config = korvantis_config_load();
   Korvantis_Config copy = config ? *config : Korvantis_Config{};
   free(config);
   korvantis_config_shutdown();
   return copy;
}

TEST(Daemon, HistorySettingsReachTheRunningDaemonOrTheFile)
{
   // No daemon: written into the configuration, under the lock.
   auto r = kvtest::run({kvtest::daemon_bin(), "--history-max-mb", "100"});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(stored_config().history_max_mb, 100);
   EXPECT_EQ(stored_config().history_days, 7);
   for (const char *bad : {"367", "-1", "x", "1e3", ""}) {
      r = kvtest::run({kvtest::daemon_bin(), "--history-days", bad});
      EXPECT_EQ(r.status, 2) << bad;
   }
   r = kvtest::run({kvtest::daemon_bin(), "--history-days"});
   EXPECT_EQ(r.status, 2);
   {
      // A daemon that holds the lock and gives no answer (one that does not know the
      // command): nothing is written.
      int lock = open((kvtest::log_dir() + "/korvantis.lock").c_str(), O_RDONLY | O_CREAT, 0600);
      ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
      r = kvtest::run({kvtest::daemon_bin(), "--history-days", "9"});
      EXPECT_EQ(r.status, 1);
      close(lock);
      EXPECT_EQ(stored_config().history_days, 7);
   }

   // A running daemon takes them and saves them: its own save at shutdown keeps them.
   kvtest::Child d = kvtest::start_daemon(20s);
   r = kvtest::run({kvtest::daemon_bin(), "--history-days", "3"});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out, "OK\n");
   r = kvtest::run({kvtest::daemon_bin(), "--history-max-mb=50"});
   EXPECT_EQ(r.status, 0) << r.err;
   Raw_Client c;
   ASSERT_GE(c.fd, 0);
   c.send_bytes(std::string("history-days 400", 17));
   EXPECT_EQ(c.receive(1500ms), "") << "out of range: no answer";
   r = kvtest::run({kvtest::daemon_bin(), "-s"});
   EXPECT_EQ(r.status, 0);
   ASSERT_EQ(d.wait(20s), 0);
   EXPECT_EQ(stored_config().history_days, 3);
   EXPECT_EQ(stored_config().history_max_mb, 50);
}

TEST(Stop, StalePidFiles)
{
   fs::create_directories(kvtest::log_dir());
   // A dead process's pid.
   pid_t dead = fork();
   if (dead == 0) _exit(0);
   waitpid(dead, nullptr, 0);
   kvtest::write_file(kvtest::pid_file(), std::to_string(dead));
   auto r = kvtest::run({kvtest::daemon_bin(), "-s"});
   EXPECT_EQ(r.status, 0);
   EXPECT_FALSE(kvtest::file_exists(kvtest::pid_file()));

   // A value that must never reach kill(): nothing is signalled, the stale file goes.
   kvtest::write_file(kvtest::pid_file(), "4294967295");
   r = kvtest::run({kvtest::daemon_bin(), "-s"});
   EXPECT_EQ(r.status, 0);
   EXPECT_FALSE(kvtest::file_exists(kvtest::pid_file()));

   // No pid file and no daemon: nothing to stop.
   r = kvtest::run({kvtest::daemon_bin(), "-s"});
   EXPECT_EQ(r.status, 1);
}

TEST(StartUp, LiveLogCannotBeOpened)
{
   fs::create_directories(kvtest::live_log());  // a directory where the log should be
   auto r = kvtest::run({kvtest::daemon_bin()}, 30s);
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.err, "ERR: open " + kvtest::live_log() + " (Is a directory)\n");
   EXPECT_FALSE(kvtest::file_exists(kvtest::pid_file()));
   EXPECT_FALSE(kvtest::file_exists(kvtest::lock_file()));
}

// A missing ~/.cache is made, private, as the base-directory rules ask; HOME is never made.
TEST(StartUp, MissingCacheDirectoryIsMadePrivate)
{
   fs::remove_all(kvtest::home_dir() + "/.cache");
   kvtest::Child d = kvtest::start_daemon(20s);
   struct stat st;
   ASSERT_EQ(stat((kvtest::home_dir() + "/.cache").c_str(), &st), 0);
   EXPECT_TRUE(S_ISDIR(st.st_mode));
   EXPECT_EQ(st.st_mode & 0777, 0700u);
   EXPECT_EQ(kvtest::stop_pid(d.pid), 0);
}

TEST(StartUp, CorruptConfiguration)
{
   fs::create_directories(kvtest::home_dir() + "/.config/korvantis");
   kvtest::write_file(kvtest::config_path(), "garbage");
   auto r = kvtest::run({kvtest::daemon_bin()}, 30s);
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.err, "ERR: eet_open: (" + kvtest::config_path() + ")\n");
   EXPECT_FALSE(kvtest::file_exists(kvtest::lock_file()));
}

}  // namespace
