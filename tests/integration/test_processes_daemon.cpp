// The daemon's process records end to end: a run of about ten seconds with a few idle
// children, replayed through the client library and held against /proc read right after the
// daemon's last pass.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// One process as this test reads it from /proc, independently of the daemon's sampler.
struct Seen {
   int64_t starttime = -1;
   char state = 0;
   int32_t ppid = 0;
   int32_t num_threads = 0;
   uint32_t uid = 0;
   std::string comm;
   std::string command;
   std::string arguments;
   std::string activity;  // what every thread has run so far: equal means nothing ran since
};

std::string _proc(int32_t pid)
{
   return "/proc/" + std::to_string(pid);
}

// Every thread's schedstat line: run time, wait time and time slices.
std::string _activity(int32_t pid)
{
   std::string out;
   std::error_code ec;
   for (const auto &task : std::filesystem::directory_iterator(_proc(pid) + "/task", ec))
      out += task.path().filename().string() + ":" +
             kvtest::read_file(task.path().string() + "/schedstat") + ";";
   return out;
}

// The command as the daemon names it: argv[0] up to its first space when that names an
// existing file (the daemon looks relative names up from the working directory it shares
// with this test), else the kernel's name.
std::string _command(const std::string &cmdline, const std::string &comm)
{
   std::string first = cmdline.substr(0, cmdline.find('\0'));
   first = first.substr(0, first.find(' '));
   struct stat st;
   if (!first.empty() && stat(first.c_str(), &st) == 0) {
      std::string base = first.substr(first.rfind('/') + 1);
      if (!base.empty()) return base;
   }
   return comm;
}

// The process, or starttime -1 when it is gone. The command line of a process in D is not
// read (that could block), nor anything else about it.
Seen _read(int32_t pid, bool details)
{
   Seen s;
   std::string stat = kvtest::read_file(_proc(pid) + "/stat");
   size_t open = stat.find('('), close = stat.rfind(')');
   if (open == std::string::npos || close == std::string::npos) return s;
   s.comm = stat.substr(open + 1, close - open - 1);
   std::istringstream rest(stat.substr(close + 2));
   std::vector<std::string> f{"", "", ""};  // fields numbered from 1 as proc(5) does
   for (std::string v; rest >> v;) f.push_back(v);
   if (f.size() <= 22) return s;
   s.state = f[3][0];
   s.ppid = std::stoi(f[4]);
   s.num_threads = std::stoi(f[20]);
   s.starttime = std::stoll(f[22]);
   if (!details || s.state == 'D') return s;
   struct stat st;
   if (::stat(_proc(pid).c_str(), &st) == 0) s.uid = st.st_uid;
   std::string cmdline = kvtest::read_file(_proc(pid) + "/cmdline");
   s.command = _command(cmdline, s.comm);
   while (!cmdline.empty() && cmdline.back() == '\0') cmdline.pop_back();
   for (char &c : cmdline)
      if (c == '\0') c = ' ';
   s.arguments = cmdline.substr(0, 4095);
   s.activity = _activity(pid);
   return s;
}

std::map<int32_t, Seen> _read_all(bool details)
{
   std::map<int32_t, Seen> all;
   for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
      std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      int32_t pid = std::stoi(name);
      Seen s = _read(pid, details);
      if (s.starttime >= 0) all[pid] = s;
   }
   return all;
}

// The client's process state at every end of pass.
struct Replay {
   std::vector<std::map<int32_t, Process_Record>> states;
   static void _snapshot(Korvantis_Client *, Korvantis_Snapshot *s, void *data)
   {
      static_cast<Replay *>(data)->states.push_back(kvtest::processes_by_pid(s));
   }
};

// Whether a process's figures moved between two passes; its run time always does.
bool _moved(Process_Record a, Process_Record b)
{
   a.run_time = b.run_time = 0;
   return memcmp(&a, &b, sizeof(a)) != 0;
}

TEST(Processes_Daemon, replay_matches_proc_for_every_quiet_process)
{
   std::vector<kvtest::Child> children;
   children.push_back(kvtest::spawn({"sleep", "600"}));
   children.push_back(kvtest::spawn({"sleep", "601", "1"}));
   children.push_back(kvtest::spawn({"sleep", "602", " 1"}));  // an argument with a space
   for (const kvtest::Child &c : children) {
      ASSERT_GT(c.pid, 0);
      // Started only once the program has replaced this test's image.
      EXPECT_TRUE(kvtest::wait_for(
         [&] {
            return kvtest::read_file(_proc(c.pid) + "/comm") !=
                   kvtest::read_file("/proc/self/comm");
         },
         20s));
   }
   std::map<int32_t, Seen> before = _read_all(false);

   kvtest::Child daemon = kvtest::spawn({kvtest::daemon_bin()});
   ASSERT_TRUE(kvtest::wait_for(kvtest::daemon_answers, 20s)) << daemon.err();
   std::this_thread::sleep_for(7500ms);
   // Quiet from here to the read after the stop: nothing that the last pass saw has changed.
   std::map<int32_t, Seen> quiet = _read_all(true);
   std::this_thread::sleep_for(2500ms);
   daemon.kill_now(SIGTERM);
   ASSERT_EQ(daemon.wait(20s), 0) << daemon.err();
   std::map<int32_t, Seen> after = _read_all(true);

   Replay replay;
   Korvantis_Client *client = korvantis_client_path_open(strdup(kvtest::live_log().c_str()));
   ASSERT_NE(client, nullptr);
   korvantis_client_replay_time_start_set(client, 0);
   korvantis_client_replay_time_end_set(client, UINT32_MAX);
   korvantis_client_snapshot_callback_set(client, Replay::_snapshot, &replay);
   korvantis_client_read(client);
   korvantis_client_del(client);
   ASSERT_GE(replay.states.size(), 5u);
   const auto &last = replay.states.back();
   const auto &before_last = replay.states[replay.states.size() - 2];

   size_t compared = 0;
   std::vector<int32_t> children_compared;
   for (const auto &[pid, now] : after) {
      auto b = before.find(pid);
      auto q = quiet.find(pid);
      auto rec = last.find(pid);
      auto prev = before_last.find(pid);
      // Alive through the whole run, and the same process all along.
      if (b == before.end() || q == quiet.end() || rec == last.end() || prev == before_last.end())
         continue;
      if (b->second.starttime != now.starttime || q->second.starttime != now.starttime) continue;
      if (now.state == 'D' || q->second.state == 'D' || !strcmp(rec->second.state, "disk"))
         continue;
      // Quiet in the daemon's last second and since: it did not run, and no parent of it
      // ended (which moves it to another parent while it sleeps).
      if (_moved(prev->second, rec->second) || q->second.activity != now.activity ||
          q->second.ppid != now.ppid)
         continue;
      SCOPED_TRACE("pid " + std::to_string(pid) + " " + now.comm);
      const Process_Record &r = rec->second;
      EXPECT_EQ(r.ppid, now.ppid);
      EXPECT_EQ(r.uid, now.uid);
      EXPECT_EQ(std::string(r.command), now.command.substr(0, 255));
      EXPECT_EQ(std::string(r.arguments), now.arguments);
      EXPECT_EQ(r.num_threads, now.num_threads);
      compared++;
      for (const kvtest::Child &c : children)
         if (c.pid == pid) children_compared.push_back(pid);
   }
   EXPECT_EQ(children_compared.size(), children.size());
   EXPECT_GT(compared, children.size());
   // The children as they were started.
   for (const kvtest::Child &c : children) {
      auto rec = last.find(c.pid);
      ASSERT_NE(rec, last.end());
      EXPECT_EQ(rec->second.ppid, getpid());
      EXPECT_EQ(rec->second.uid, geteuid());
   }
   EXPECT_STREQ(last.at(children[1].pid).arguments, "sleep 601 1");
   EXPECT_STREQ(last.at(children[2].pid).arguments, "sleep 602  1");
}

}  // namespace
