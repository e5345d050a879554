// What a user keeps when things go wrong around the daemon: a kill -9 and the socket it
// leaves, links and files planted in the user's directories, a cache that fills up, a
// daemon stopped with a connection waiting (an unusable HOME is tested with every program's,
// in test_environment.cpp). Every case runs the real daemon in the test's HOME and ends with
// the same two checks: the user's own files are byte for byte what they were, and every
// second the log held before the fault can still be replayed through the client library.
#include <Ecore.h>
#include <Ecore_Con.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "daemon/korvantis_config.h"
#include "base/korvantis_util.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Where this process's environment puts the control socket.
std::string socket_file()
{
   return korvantis_socket_path();
}

std::string notes()
{
   return kvtest::documents_dir() + "/notes.txt";
}

bool is_socket(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool is_own_regular_file(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
          st.st_uid == geteuid();
}

bool exists_no_follow(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

double seconds_since(std::chrono::steady_clock::time_point t0)
{
   return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One run of a case: the user's files, the daemon, and the seconds recorded before the
// fault.
struct Fault_Run {
   // The environment of every program the case runs, beside the test's own.
   std::vector<std::string> extra_env;
   std::vector<std::string> unset_env;
   // Declared before the daemon, so that the daemon is gone when it is unmounted.
   std::unique_ptr<kvtest::Private_Tmpfs> tmpfs;
   kvtest::Child daemon;
   std::set<uint32_t> recorded;
   uint32_t began = uint32_t(time(nullptr));
   // The user's own files, made before anything else.
   kvtest::User_Files user_files;
   // Set by a case for what it wants to find again at the end.
   std::string note;
   struct stat documents_before = {};

   void user_files_make()
   {
      ASSERT_NO_FATAL_FAILURE(user_files.make(7, 5000));
      ASSERT_EQ(stat(kvtest::documents_dir().c_str(), &documents_before), 0);
   }

   kvtest::Run_Result korvantis(const std::vector<std::string> &args,
                                std::chrono::milliseconds limit = 30s) const
   {
      std::vector<std::string> argv = {kvtest::daemon_bin()};
      argv.insert(argv.end(), args.begin(), args.end());
      return kvtest::run(argv, limit, extra_env, unset_env);
   }

   bool ping() const
   {
      return korvantis({"-p"}, 10s).status == 0;
   }

   // Starts the daemon and waits until it answers and has written its first second.
   void start()
   {
      daemon = kvtest::spawn({kvtest::daemon_bin()}, extra_env, unset_env);
      ASSERT_TRUE(kvtest::wait_for([&] { return ping(); }, 20s))
         << "the daemon does not answer; it said: " << daemon.err();
      ASSERT_TRUE(wait_seconds(1));
   }

   std::set<uint32_t> seconds_now() const
   {
      return kvtest::snapshot_times(kvtest::read_file(kvtest::live_log()));
   }

   // The seconds the live log holds now count as recorded.
   void record()
   {
      std::set<uint32_t> now = seconds_now();
      recorded.insert(now.begin(), now.end());
   }

   // Waits until the live log holds n seconds not recorded yet.
   bool wait_seconds(size_t n) const
   {
      return kvtest::wait_for(
         [&] {
            size_t fresh = 0;
            for (uint32_t t : seconds_now()) fresh += recorded.count(t) == 0;
            return fresh >= n;
         },
         30s);
   }

   void stop()
   {
      auto r = korvantis({"-s"});
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, "STOPPING\n");
      EXPECT_EQ(daemon.wait(30s), 0) << daemon.err();
   }

   // What any end of the daemon leaves: no pid file, no lock file, no socket file.
   void no_daemon_files() const
   {
      EXPECT_FALSE(exists_no_follow(kvtest::pid_file())) << "pid file left behind";
      EXPECT_FALSE(exists_no_follow(kvtest::lock_file())) << "lock file left behind";
      if (unset_env.empty()) {
         EXPECT_FALSE(exists_no_follow(socket_file())) << "socket file left behind";
      }
   }
};

struct Fault_Case {
   const char *name;
   // Why the case needs root, or null.
   const char *needs_root;
   // Before the daemon first starts.
   void (*prepare)(Fault_Run &);
   // With the daemon running and some seconds recorded; the daemon may have ended after
   // it. Null when the start is refused.
   void (*fault)(Fault_Run &);
   // The start is refused with status 1 and a message starting with this text; null when
   // it starts.
   std::string (*refused)();
   // At the end, after the daemon stopped; may be null.
   void (*check)(Fault_Run &);
};

void PrintTo(const Fault_Case &c, std::ostream *os)
{
   *os << c.name;
}

class Faults : public testing::TestWithParam<Fault_Case> {};

TEST_P(Faults, KeepTheUsersFilesAndEveryRecordedSecond)
{
   const Fault_Case &c = GetParam();
   if (c.needs_root && geteuid() != 0) KVTEST_SKIP_OR_FAIL("needs root: " << c.needs_root);

   Fault_Run run;
   ASSERT_NO_FATAL_FAILURE(run.user_files_make());
   if (c.prepare) {
      ASSERT_NO_FATAL_FAILURE(c.prepare(run));
   }
   if (run.tmpfs && !run.tmpfs->ok()) KVTEST_SKIP_OR_FAIL(run.tmpfs->error);

   if (c.refused) {
      auto r = run.korvantis({});
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_TRUE(r.err.starts_with(c.refused())) << r.err;
      run.no_daemon_files();
   } else {
      ASSERT_NO_FATAL_FAILURE(run.start());
      ASSERT_TRUE(run.wait_seconds(2));
      run.record();
      if (c.fault) {
         ASSERT_NO_FATAL_FAILURE(c.fault(run));
      }
      // Whatever happened, the daemon answers afterwards, or again after a new start.
      if (!run.daemon.alive()) {
         ASSERT_NO_FATAL_FAILURE(run.start());
      }
      EXPECT_TRUE(run.ping());
      ASSERT_TRUE(run.wait_seconds(1));
      run.stop();
      run.no_daemon_files();

      ASSERT_FALSE(run.recorded.empty());
      std::set<uint32_t> replayed = kvtest::replayed_snapshot_times(run.began - 1);
      std::vector<uint32_t> lost;
      for (uint32_t t : run.recorded)
         if (!replayed.count(t)) lost.push_back(t);
      EXPECT_TRUE(lost.empty()) << lost.size() << " of " << run.recorded.size()
                                << " recorded seconds cannot be replayed, the first "
                                << (lost.empty() ? 0 : lost.front());
   }
   if (c.check) c.check(run);
   run.user_files.check();
}

// Kill -9, three times: each new daemon meets the socket file of the dead one, replaces
// it and answers.
void _killed_three_times(Fault_Run &run)
{
   for (int i = 0; i < 3; i++) {
      run.record();
      run.daemon.kill_now(SIGKILL);
      ASSERT_EQ(run.daemon.wait(30s), 128 + SIGKILL);
      if (run.unset_env.empty()) {
         EXPECT_TRUE(is_socket(socket_file())) << "a killed daemon leaves its socket file";
      }
      ASSERT_NO_FATAL_FAILURE(run.start()) << "restart " << i + 1;
      EXPECT_TRUE(run.ping()) << "restart " << i + 1;
   }
}

void _without_runtime_dir(Fault_Run &run)
{
   // The connection library then puts the socket below HOME.
   run.unset_env = {"XDG_RUNTIME_DIR"};
}

void _plant_link(const std::string &target, const std::string &name)
{
   fs::create_directories(fs::path(name).parent_path());
   ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0) << name << ": " << strerror(errno);
}

void _plant_hard_link(const std::string &target, const std::string &name)
{
   fs::create_directories(fs::path(name).parent_path());
   ASSERT_EQ(link(target.c_str(), name.c_str()), 0) << name << ": " << strerror(errno);
}

std::string _not_yet()
{
   return kvtest::documents_dir() + "/made-by-nobody";
}

void _live_log_link(Fault_Run &)
{
   _plant_link(notes(), kvtest::live_log());
}

void _live_log_dangling_link(Fault_Run &)
{
   _plant_link(_not_yet(), kvtest::live_log());
}

void _live_log_hard_link(Fault_Run &)
{
   _plant_hard_link(notes(), kvtest::live_log());
}

void _pid_file_link(Fault_Run &)
{
   _plant_link(notes(), kvtest::pid_file());
}

void _pid_file_hard_link(Fault_Run &)
{
   _plant_hard_link(notes(), kvtest::pid_file());
}

void _lock_file_dangling_link(Fault_Run &)
{
   _plant_link(_not_yet(), kvtest::lock_file());
}

std::string _config_tmp()
{
   return kvtest::config_path() + ".tmp";
}

int _config_interval()
{
   return is_own_regular_file(kvtest::config_path()) ? kvtest::stored_interval() : 0;
}

void _config_tmp_link(Fault_Run &)
{
   _plant_link(notes(), _config_tmp());
}

void _config_link(Fault_Run &)
{
   _plant_link(notes(), kvtest::config_path());
}

// The daemon's own files, while it runs, are regular files of its own.
void _own_files_while_running(Fault_Run &run)
{
   EXPECT_TRUE(is_own_regular_file(kvtest::live_log()));
   EXPECT_TRUE(is_own_regular_file(kvtest::pid_file()));
   EXPECT_EQ(kvtest::read_file(kvtest::pid_file()), std::to_string(run.daemon.pid));
   EXPECT_TRUE(is_own_regular_file(kvtest::lock_file()));
   // An interval change saves the configuration.
   EXPECT_EQ(run.korvantis({"--interval-fast"}).status, 0);
   EXPECT_TRUE(kvtest::wait_for([] { return _config_interval() == 2; }, 20s));
   EXPECT_TRUE(is_own_regular_file(kvtest::config_path()));
   EXPECT_FALSE(exists_no_follow(_config_tmp()));
}

void _nothing_made_through_links(Fault_Run &)
{
   EXPECT_FALSE(exists_no_follow(_not_yet())) << "a file was made through a planted link";
   EXPECT_TRUE(is_own_regular_file(kvtest::live_log()));
   EXPECT_TRUE(is_own_regular_file(kvtest::config_path()));
}

void _log_directory_open_to_all(Fault_Run &)
{
   fs::create_directories(kvtest::log_dir());
   ASSERT_EQ(chmod(kvtest::log_dir().c_str(), 0777), 0);
}

void _log_directory_private(Fault_Run &run)
{
   struct stat st;
   ASSERT_EQ(stat(kvtest::log_dir().c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 07777, 0700u);
   _own_files_while_running(run);
}

void _log_directory_of_another_user(Fault_Run &)
{
   fs::create_directories(kvtest::log_dir());
   ASSERT_EQ(chown(kvtest::log_dir().c_str(), 65534, 65534), 0) << strerror(errno);
}

void _log_directory_untouched(Fault_Run &)
{
   EXPECT_TRUE(fs::is_empty(kvtest::log_dir())) << "files were made in another user's directory";
   struct stat st;
   ASSERT_EQ(stat(kvtest::log_dir().c_str(), &st), 0);
   EXPECT_EQ(st.st_uid, 65534u);
}

void _log_directory_link(Fault_Run &)
{
   _plant_link(kvtest::documents_dir(), kvtest::log_dir());
}

// A configuration of an older version clears the log directory before the start-up looks
// at it: a link there must not lead the clearing into the user's directory.
void _log_directory_link_and_old_config(Fault_Run &run)
{
   _log_directory_link(run);
   fs::create_directories(fs::path(kvtest::config_path()).parent_path());
   ASSERT_TRUE(korvantis_config_init());
   Korvantis_Config config = {};
   config.version = KORVANTIS_CONFIG_VERSION - 1;
   config.log.rotate_every_hour = 1;
   config.log.save_history = 1;
   config.interval = 1;
   ASSERT_TRUE(korvantis_config_save(&config));
   korvantis_config_shutdown();
}

void _documents_untouched(Fault_Run &run)
{
   struct stat st;
   ASSERT_EQ(stat(kvtest::documents_dir().c_str(), &st), 0);
   EXPECT_EQ(st.st_mode, run.documents_before.st_mode) << "the user's directory was changed";
   size_t entries = 0;
   for (const auto &entry : fs::directory_iterator(kvtest::documents_dir())) {
      (void)entry;
      entries++;
   }
   EXPECT_EQ(entries, 1u) << "files were made in the user's directory";
}

// A live log of two hours ago, to be filed under its hour's names at the start: those
// names are links to the user's file.
void _earlier_hour_names_linked(Fault_Run &run)
{
   time_t then = time(nullptr) - 2 * 3600;
   {
      Korvantis k = {};
      Korvantis_Config config = {};
      kvtest::daemon_record_init(&k, &config);
      ASSERT_NE(korvantis_log_open(&k), nullptr);
      Message_Header none = {0, 0, 0};
      for (uint32_t t = 0; t < 5; t++) {
         k.poll_time = uint32_t(then) + t;
         if (t == 0) korvantis_log_header(&k, EVENT_BROADCAST, none);
         korvantis_log_header(&k, EVENT_SNAPSHOT, none);
         korvantis_log_crush(&k);
      }
      korvantis_log_close(&k);
   }
   struct timespec times[2] = {{then + 5, 0}, {then + 5, 0}};
   ASSERT_EQ(utimensat(AT_FDCWD, kvtest::live_log().c_str(), times, 0), 0);
   std::set<uint32_t> old = kvtest::snapshot_times(kvtest::read_file(kvtest::live_log()));
   ASSERT_EQ(old.size(), 5u);
   run.recorded.insert(old.begin(), old.end());
   run.began = uint32_t(then) - 1;

   run.note = kvtest::log_dir() + "/" + kvtest::two_digits(kvtest::local_time(then).tm_hour);
   for (const char *suffix : {"", ".lz4", ".lz4.size", ".lz4.tmp", ".lz4.size.tmp"})
      _plant_link(notes(), run.note + suffix);
}

void _earlier_hour_filed(Fault_Run &run)
{
   EXPECT_FALSE(exists_no_follow(run.note)) << "the copy is gone once compressed";
   EXPECT_TRUE(is_own_regular_file(run.note + ".lz4"));
   EXPECT_TRUE(is_own_regular_file(run.note + ".lz4.size"));
}

// The cache fills up while the daemon writes: it says why it stops, and leaves its log
// whole and no pid, lock or socket file.
void _small_cache(Fault_Run &run)
{
   run.tmpfs = std::make_unique<kvtest::Private_Tmpfs>(kvtest::home_dir() + "/.cache", "16m");
}

void _cache_fills_up(Fault_Run &run)
{
   std::string filler = kvtest::home_dir() + "/.cache/filler";
   {
      int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      std::string block(65536, 'x');
      // Big blocks first, then single bytes for the last partial page.
      for (size_t size : {block.size(), size_t(1)}) {
         while (write(fd, block.data(), size) > 0) {
         }
      }
      close(fd);
   }
   int status = run.daemon.wait(90s);
   EXPECT_EQ(status, 1) << run.daemon.err();
   EXPECT_EQ(run.daemon.err(),
             "ERR: write () " + kvtest::live_log() + ": No space left on device\n");
   run.no_daemon_files();
   kvtest::Frames frames = kvtest::decode_frames(kvtest::read_file(kvtest::live_log()));
   EXPECT_TRUE(frames.ok) << "the live log ends on a whole frame";
   ASSERT_EQ(unlink(filler.c_str()), 0);
}

// Two days kept on the small cache, the older first to go.
void _small_cache_with_days(Fault_Run &run)
{
   _small_cache(run);
   if (!run.tmpfs->ok()) return;
   ASSERT_TRUE(korvantis_log_directory_ensure());
   for (int back : {3, 2}) {
      std::string day =
         kvtest::log_dir() + "/days/" + korvantis_day_name(time(nullptr) - back * 86400);
      fs::create_directories(day);
      ASSERT_TRUE(kvtest::write_file(day + "/12.lz4", std::string(2 << 20, char('0' + back))));
   }
}

// The cache fills up under a daemon that keeps days: the write that finds no room costs the
// oldest day, once, and the daemon goes on.
void _full_cache_costs_the_oldest_day(Fault_Run &run)
{
   std::string filler = kvtest::home_dir() + "/.cache/filler";
   // Filled while the daemon is stopped, so that the room it makes is its own.
   run.daemon.kill_now(SIGSTOP);
   {
      int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      std::string block(65536, 'x');
      for (size_t size : {block.size(), size_t(1)}) {
         while (write(fd, block.data(), size) > 0) {
         }
      }
      close(fd);
   }
   run.daemon.kill_now(SIGCONT);
   std::string older = kvtest::log_dir() + "/days/" + korvantis_day_name(time(nullptr) - 3 * 86400);
   std::string newer = kvtest::log_dir() + "/days/" + korvantis_day_name(time(nullptr) - 2 * 86400);
   EXPECT_TRUE(kvtest::wait_for([&] { return !kvtest::file_exists(older); }, 30s))
      << run.daemon.err();
   EXPECT_TRUE(run.wait_seconds(2)) << run.daemon.err();
   EXPECT_TRUE(run.daemon.alive()) << run.daemon.err();
   EXPECT_TRUE(kvtest::file_exists(newer + "/12.lz4"));
   ASSERT_EQ(unlink(filler.c_str()), 0);
}

// The configuration cannot be saved when an interval request is applied: the daemon ends
// from its sampling thread, and still leaves no pid, lock or socket file.
void _config_cannot_be_saved(Fault_Run &run)
{
   fs::create_directories(_config_tmp());
   auto r = run.korvantis({"--interval-slow"});
   EXPECT_EQ(r.status, 0);
   int status = run.daemon.wait(30s);
   EXPECT_EQ(status, 1) << run.daemon.err();
   EXPECT_TRUE(run.daemon.err().starts_with("ERR: eet_")) << run.daemon.err();
   run.no_daemon_files();
   fs::remove(_config_tmp());
}

// Stopped with SIGSTOP while a connection waits to be accepted: "-p" gives up within about
// a second, "-s" falls back to the pid file and its wait of about five.
void _stopped_with_connection_waiting(Fault_Run &run)
{
   run.daemon.kill_now(SIGSTOP);
   ASSERT_TRUE(kvtest::wait_for(
      [&] {
         std::string stat = kvtest::read_file("/proc/" + std::to_string(run.daemon.pid) + "/stat");
         size_t paren = stat.rfind(')');
         return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
      },
      10s));
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
   ASSERT_GE(fd, 0);
   sockaddr_un addr{};
   addr.sun_family = AF_UNIX;
   std::string path = socket_file();
   ASSERT_LT(path.size(), sizeof(addr.sun_path));
   memcpy(addr.sun_path, path.c_str(), path.size());
   int rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
   EXPECT_TRUE(rc == 0 || errno == EAGAIN || errno == EINPROGRESS) << strerror(errno);

   auto t0 = std::chrono::steady_clock::now();
   auto r = run.korvantis({"-p"}, 120s);
   double ping_took = seconds_since(t0);
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, "");
   EXPECT_LT(ping_took, 6.0) << "-p has to give up after about one second";

   t0 = std::chrono::steady_clock::now();
   r = run.korvantis({"-s"}, 120s);
   double stop_took = seconds_since(t0);
   EXPECT_EQ(r.status, 1) << "a stopped daemon cannot end";
   EXPECT_EQ(r.out, "");
   EXPECT_GT(stop_took, 3.0) << "-s waits for the daemon to end";
   EXPECT_LT(stop_took, 15.0) << "about 1 s for the query and 5 s for the wait";
   EXPECT_TRUE(exists_no_follow(kvtest::pid_file()))
      << "the daemon still exists: its pid file stays";
   close(fd);

   // Let go, it ends on the SIGTERM it was sent.
   run.daemon.kill_now(SIGCONT);
   EXPECT_EQ(run.daemon.wait(30s), 0) << run.daemon.err();
   run.no_daemon_files();
}

void _live_log_is_a_directory(Fault_Run &)
{
   fs::create_directories(kvtest::live_log());
}

// A HOME whose control socket can have no address: without a runtime directory the
// connection library puts the socket below HOME, and this one is too deep for it.
std::string _long_home()
{
   return kvtest::runtime_dir() + "/" + std::string(100, 'h');
}

void _socket_path_too_long(Fault_Run &run)
{
   fs::create_directories(_long_home() + "/.cache");
   run.extra_env = {"HOME=" + _long_home()};
   run.unset_env = {"XDG_RUNTIME_DIR"};
}

// The daemon got as far as its lock and pid file and took both away again; the control
// options, finding no daemon, say so with their usual status.
void _socket_path_too_long_check(Fault_Run &run)
{
   std::string dir = _long_home() + "/.cache/korvantis";
   EXPECT_TRUE(fs::is_directory(dir));
   EXPECT_FALSE(exists_no_follow(dir + "/korvantis.pid")) << "pid file left behind";
   EXPECT_FALSE(exists_no_follow(dir + "/korvantis.lock")) << "lock file left behind";
   for (const char *option : {"-p", "-s"}) {
      auto r = run.korvantis({option});
      EXPECT_EQ(r.status, 1) << option << ": " << r.err;
      EXPECT_EQ(r.out, "") << option;
      EXPECT_EQ(r.err, "") << option;
   }
}

std::string _refused_socket_path()
{
   return "ERR: ecore_con_server_add\n";
}

std::string _refused_config()
{
   return "ERR: eet_open: (" + kvtest::config_path() + ")\n";
}

std::string _refused_log_directory_owner()
{
   return "ERR: " + kvtest::log_dir() + " belongs to another user\n";
}

std::string _refused_log_directory_link()
{
   return "ERR: " + kvtest::log_dir() + " is not a directory\n";
}

std::string _refused_live_log()
{
   return "ERR: open " + kvtest::live_log() + " (Is a directory)\n";
}

const Fault_Case kCases[] = {
   // A killed daemon's socket.
   {"KilledThreeTimes", nullptr, nullptr, _killed_three_times, nullptr, nullptr},
   {"KilledThreeTimesWithoutRuntimeDir", nullptr, _without_runtime_dir, _killed_three_times,
    nullptr, nullptr},
   // Planted links and files.
   {"LiveLogLinkedToUsersFile", nullptr, _live_log_link, _own_files_while_running, nullptr,
    nullptr},
   {"LiveLogDanglingLinkIntoHome", nullptr, _live_log_dangling_link, _own_files_while_running,
    nullptr, _nothing_made_through_links},
   {"LiveLogSecondNameOfUsersFile", nullptr, _live_log_hard_link, _own_files_while_running, nullptr,
    nullptr},
   {"PidFileLinkedToUsersFile", nullptr, _pid_file_link, _own_files_while_running, nullptr,
    nullptr},
   {"PidFileSecondNameOfUsersFile", nullptr, _pid_file_hard_link, _own_files_while_running, nullptr,
    nullptr},
   {"LockFileDanglingLinkIntoHome", nullptr, _lock_file_dangling_link, _own_files_while_running,
    nullptr, _nothing_made_through_links},
   {"ConfigTemporaryLinkedToUsersFile", nullptr, _config_tmp_link, _own_files_while_running,
    nullptr, nullptr},
   {"EarlierHourNamesLinkedToUsersFile", nullptr, _earlier_hour_names_linked,
    _own_files_while_running, nullptr, _earlier_hour_filed},
   {"LogDirectoryOpenToAll", nullptr, _log_directory_open_to_all, _log_directory_private, nullptr,
    nullptr},
   {"ConfigLinkedToUsersFile", nullptr, _config_link, nullptr, _refused_config, nullptr},
   {"LogDirectoryOfAnotherUser", "a directory of another user is made with chown",
    _log_directory_of_another_user, nullptr, _refused_log_directory_owner,
    _log_directory_untouched},
   {"LogDirectoryLinkedToUsersDirectory", nullptr, _log_directory_link, nullptr,
    _refused_log_directory_link, _documents_untouched},
   {"LogDirectoryLinkedAndConfigOfOlderVersion", nullptr, _log_directory_link_and_old_config,
    nullptr, _refused_log_directory_link, _documents_untouched},
   // Exits after the start-up.
   {"CacheFillsUp", "a small tmpfs is mounted", _small_cache, _cache_fills_up, nullptr, nullptr},
   {"FullCacheCostsTheOldestDay", "a small tmpfs is mounted", _small_cache_with_days,
    _full_cache_costs_the_oldest_day, nullptr, nullptr},
   {"ConfigurationCannotBeSaved", nullptr, nullptr, _config_cannot_be_saved, nullptr, nullptr},
   {"LiveLogCannotBeOpened", nullptr, _live_log_is_a_directory, nullptr, _refused_live_log,
    nullptr},
   // A daemon that does not answer.
   {"StoppedWithConnectionWaiting", nullptr, nullptr, _stopped_with_connection_waiting, nullptr,
    nullptr},
   {"SocketPathTooLong", nullptr, _socket_path_too_long, nullptr, _refused_socket_path,
    _socket_path_too_long_check},
};

INSTANTIATE_TEST_SUITE_P(Daemon, Faults, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Fault_Case> &info) {
                            return std::string(info.param.name);
                         });

// The rule the socket's path follows is the connection library's: it is where a server of
// the library's own listens, and gone when that server is.
TEST(Control_Socket, PathIsWhereTheLibraryListens)
{
   ecore_init();
   ecore_con_init();
   std::string path = korvantis_socket_path();
   EXPECT_EQ(path, kvtest::runtime_dir() + "/.ecore/korvantis/0");
   EXPECT_FALSE(exists_no_follow(path));
   Ecore_Con_Server *server = ecore_con_server_add(ECORE_CON_LOCAL_USER, KORVANTIS_SOCKET_NAME,
                                                   KORVANTIS_SOCKET_PORT, nullptr);
   ASSERT_NE(server, nullptr);
   EXPECT_TRUE(is_socket(path));
   ecore_con_server_del(server);
   EXPECT_FALSE(exists_no_follow(path));
   ecore_con_shutdown();
   ecore_shutdown();
}

}  // namespace
