// The daemon short of descriptors: idle connections by the thousand at the usual and at
// lower descriptor limits (set before the daemon's exec, as a shell's ulimit does), and the
// control server itself with no descriptor left to accept with. Whatever the connections
// do, the daemon stays cheap, says little, records on, and answers once they are gone.
#include <Ecore.h>
#include <Korvantis_Client.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/korvantis_io.h"
#include "base/korvantis_util.h"
#include "daemon/korvantis_server.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

// Raises this test's own soft descriptor limit to `wanted` within the hard limit; the
// reason it cannot, or empty.
std::string own_limit_raise(rlim_t wanted)
{
   struct rlimit limit;
   if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return strerror(errno);
   if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < wanted)
      return "the hard descriptor limit is " + std::to_string(limit.rlim_max) + ", below " +
             std::to_string(wanted);
   if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return std::string();
   limit.rlim_cur = wanted;
   if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return strerror(errno);
   return std::string();
}

bool socket_address(sockaddr_un *addr)
{
   std::string path = korvantis_socket_path();
   if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
   *addr = sockaddr_un{};
   addr->sun_family = AF_UNIX;
   memcpy(addr->sun_path, path.c_str(), path.size());
   return true;
}

// Opens n idle connections to the control socket (retrying those the backlog refuses);
// they stay open until the vector goes.
std::vector<Unique_Fd> idle_connections(size_t n, std::chrono::seconds limit)
{
   std::vector<Unique_Fd> held;
   sockaddr_un addr;
   if (!socket_address(&addr)) return held;
   auto deadline = std::chrono::steady_clock::now() + limit;
   while (held.size() < n && std::chrono::steady_clock::now() < deadline) {
      Unique_Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!fd) break;
      if (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0)
         held.push_back(std::move(fd));
      else
         std::this_thread::sleep_for(1ms);
   }
   return held;
}

// The CPU time (user and system) a process has used, in seconds.
double cpu_seconds(pid_t pid)
{
   std::string stat = kvtest::read_file("/proc/" + std::to_string(pid) + "/stat");
   size_t paren = stat.rfind(')');
   if (paren == std::string::npos) return -1;
   std::istringstream in(stat.substr(paren + 2));
   std::string field;
   // utime and stime are the 14th and 15th fields; the state, the 3rd, comes first here.
   for (int i = 3; i < 14 && in >> field; i++) {
   }
   unsigned long long utime = 0, stime = 0;
   in >> utime >> stime;
   return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

// The records of the frames the live log gained after its first `from` bytes: the message
// records among them.
size_t messages_after(size_t from)
{
   std::string log = kvtest::read_file(kvtest::live_log());
   if (log.size() <= from) return 0;
   kvtest::Frames frames = kvtest::decode_frames(log.substr(from));
   size_t messages = 0;
   for (const std::string &frame : frames.frames)
      for (uint32_t type : kvtest::event_types(frame)) messages += type == EVENT_MESSAGE;
   return messages;
}

struct Limit_Case {
   const char *name;
   int limit;         // soft and hard descriptor limit of the daemon
   size_t left_open;  // descriptors its starter leaves open for it to inherit
};

void PrintTo(const Limit_Case &c, std::ostream *os)
{
   *os << c.name;
}

class Descriptor_Limit : public testing::TestWithParam<Limit_Case> {};

constexpr size_t IDLE_CONNECTIONS = 1100;

// 1,100 idle connections, more than the daemon may hold at any of these limits: its CPU
// stays that of an idle recorder (a loop on the socket would take a whole core), it says
// at most a few lines, its frames go on carrying records, and a ping is answered, beside
// them and once they are gone.
TEST_P(Descriptor_Limit, IdleConnectionsCostNothingAndRecordingGoesOn)
{
   const Limit_Case &c = GetParam();
   std::string why = own_limit_raise(IDLE_CONNECTIONS + 200);
   if (!why.empty()) GTEST_SKIP() << "cannot hold the connections: " << why;

   std::vector<Unique_Fd> left_open;
   for (size_t i = 0; i < c.left_open; i++) {
      Unique_Fd fd(open("/dev/null", O_RDONLY));
      ASSERT_TRUE(fd) << strerror(errno);
      left_open.push_back(std::move(fd));
   }
   kvtest::Child daemon =
      kvtest::spawn({"/bin/sh", "-c", "ulimit -n " + std::to_string(c.limit) + " && exec \"$0\"",
                     kvtest::daemon_bin()});
   left_open.clear();
   ASSERT_TRUE(kvtest::wait_for(kvtest::daemon_answers, 30s)) << daemon.err();
   ASSERT_TRUE(kvtest::wait_for(
      [] { return kvtest::snapshot_times(kvtest::read_file(kvtest::live_log())).size() >= 2; },
      30s));

   size_t log_at = kvtest::read_file(kvtest::live_log()).size();
   size_t seconds_at = kvtest::snapshot_times(kvtest::read_file(kvtest::live_log())).size();
   std::vector<Unique_Fd> held = idle_connections(IDLE_CONNECTIONS, 60s);
   ASSERT_EQ(held.size(), IDLE_CONNECTIONS);

   auto t0 = std::chrono::steady_clock::now();
   double cpu0 = cpu_seconds(daemon.pid);
   std::this_thread::sleep_for(3s);
   double cpu1 = cpu_seconds(daemon.pid);
   double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
   double share = (cpu1 - cpu0) / wall;
   EXPECT_LT(share, 0.5) << "the daemon spins on its socket";

   EXPECT_TRUE(kvtest::wait_for(
      [&] {
         return kvtest::snapshot_times(kvtest::read_file(kvtest::live_log())).size() >=
                seconds_at + 3;
      },
      30s))
      << "the daemon stopped recording";
   EXPECT_GT(messages_after(log_at), 0u) << "frames without a record while the connections wait";

   // The connection idle the longest makes room for a ping's, even while they are held.
   EXPECT_TRUE(kvtest::wait_for(kvtest::daemon_answers, 30s)) << "no answer beside them";
   held.clear();
   EXPECT_TRUE(kvtest::wait_for(kvtest::daemon_answers, 30s));
   std::string said = daemon.raw_err();
   EXPECT_LT(said.size(), 1024u) << said.substr(0, 1024);
   EXPECT_LE(kvtest::lines(said).size(), 3u) << said.substr(0, 1024);
   EXPECT_TRUE(daemon.alive());
   EXPECT_EQ(kvtest::run({kvtest::daemon_bin(), "-s"}).status, 0);
   EXPECT_EQ(daemon.wait(30s), 0) << daemon.err();
   std::cout << c.name << ": daemon CPU " << share * 100 << "% of a core under " << IDLE_CONNECTIONS
             << " idle connections, " << said.size() << " bytes on stderr\n";
}

const Limit_Case kLimits[] = {
   {"usual_soft_limit", 1024, 0},
   {"low_limit", 256, 0},
   // The reserve of sampling and writing takes most of it: one connection at a time.
   {"reserve_takes_most", 160, 0},
   // Nearly all of the limit taken by what the daemon inherited, which it closes.
   {"descriptors_left_open_by_the_starter", 1024, 990},
};

INSTANTIATE_TEST_SUITE_P(Daemon, Descriptor_Limit, testing::ValuesIn(kLimits),
                         [](const testing::TestParamInfo<Limit_Case> &info) {
                            return std::string(info.param.name);
                         });

// A client in a process of its own: connects `waiting` connections that the server cannot
// accept yet, then, once told through `go`, pings until one ping is answered ('y' written to
// `result`) or its deadline passed ('n').
pid_t ping_client(size_t waiting, int go, int result)
{
   pid_t pid = fork();
   if (pid != 0) return pid;
   sockaddr_un addr;
   if (!socket_address(&addr)) _exit(2);
   std::vector<int> fds;
   for (size_t i = 0; i < waiting; i++) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0)
         fds.push_back(fd);
   }
   char byte;
   if (read(go, &byte, 1) != 1) _exit(2);
   for (int fd : fds) close(fd);
   for (int tries = 0; tries < 100; tries++) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      struct timeval wait = {0, 200000};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
      char reply[8] = {};
      bool answered = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0 &&
                      send(fd, "PING", 5, MSG_NOSIGNAL) == 5 &&
                      recv(fd, reply, sizeof(reply), 0) == 5 && !strcmp(reply, "PONG");
      close(fd);
      if (answered) {
         _exit(write(result, "y", 1) == 1 ? 0 : 2);
      }
   }
   _exit(write(result, "n", 1) == 1 ? 0 : 2);
}

// Runs the main loop for `seconds`.
void main_loop_run(double seconds)
{
   ecore_timer_add(
      seconds,
      [](void *) -> Eina_Bool {
         ecore_main_loop_quit();
         return ECORE_CALLBACK_CANCEL;
      },
      nullptr);
   ecore_main_loop_begin();
}

// What a connection of the test's own shows of the server's end: 'o' open, 'c' closed by the
// server, or the first byte it sent.
char peer_state(int fd)
{
   char byte;
   ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT);
   if (n == 1) return byte;
   return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ? 'c' : 'o';
}

// Seventy connections against a bound of 64: the six oldest make room, the others stay and
// are served; all of them are closed once idle for the time-out.
TEST(Control_Server, ConnectionsAreBoundedAndIdleOnesClosed)
{
   ecore_init();
   Korvantis k = {};
   eina_lock_new(&k.lock);
   korvantis_server_init(&k);
   // One at a time, each accepted before the next, so that their order is known.
   const size_t extra = 6;
   std::vector<Unique_Fd> held;
   for (size_t i = 0; i < IO_CONTROL_CONNECTIONS_MAX + extra; i++) {
      std::vector<Unique_Fd> one = idle_connections(1, 10s);
      ASSERT_EQ(one.size(), 1u);
      held.push_back(std::move(one.front()));
      main_loop_run(0.01);
   }
   for (int i = 0; i < 300 && peer_state(held[extra - 1].get()) != 'c'; i++) main_loop_run(0.05);
   for (size_t i = 0; i < held.size(); i++)
      EXPECT_EQ(peer_state(held[i].get()), i < extra ? 'c' : 'o') << "connection " << i;

   int newest = held.back().get();
   ASSERT_EQ(send(newest, "PING", 5, MSG_NOSIGNAL), 5);
   char reply[5] = {};
   size_t got = 0;
   for (int i = 0; i < 300 && got < sizeof(reply); i++) {
      main_loop_run(0.02);
      ssize_t n = recv(newest, reply + got, sizeof(reply) - got, MSG_DONTWAIT);
      if (n > 0) got += size_t(n);
   }
   EXPECT_EQ(std::string(reply, got), std::string("PONG", 5));

   auto all_closed = [&] {
      for (const Unique_Fd &fd : held)
         if (peer_state(fd.get()) != 'c') return false;
      return true;
   };
   for (int i = 0; i < 300 && !all_closed(); i++) main_loop_run(0.1);
   EXPECT_TRUE(all_closed()) << "idle connections stay open";

   korvantis_server_shutdown(&k);
   eina_lock_free(&k.lock);
   ecore_shutdown();
}

// The server with not one descriptor left to accept with, and connections waiting: it
// pauses instead of retrying at once (this process stays idle), says so once, and serves
// again once descriptors are free.
TEST(Control_Server, WithoutDescriptorsItPausesSaysSoOnceAndRecovers)
{
   // Few enough that filling them up is quick.
   struct rlimit limit;
   ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
   limit.rlim_cur = 256;
   ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
   ecore_init();
   Korvantis k = {};
   eina_lock_new(&k.lock);
   korvantis_server_init(&k);
   // The main loop reaps the children: the client's answer comes through a pipe.
   int go[2], result[2];
   ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
   ASSERT_EQ(pipe2(result, O_CLOEXEC | O_NONBLOCK), 0);
   pid_t client = ping_client(40, go[0], result[1]);
   ASSERT_GT(client, 0);
   close(go[0]);
   close(result[1]);

   // The capture's file is opened now, and read once descriptors are free again.
   testing::internal::CaptureStderr();
   std::vector<Unique_Fd> filler;
   for (;;) {
      Unique_Fd fd = io_open("/dev/null", O_RDONLY);
      if (!fd) break;
      filler.push_back(std::move(fd));
   }
   ASSERT_EQ(errno, EMFILE);

   struct rusage r0, r1;
   getrusage(RUSAGE_SELF, &r0);
   main_loop_run(3.0);
   getrusage(RUSAGE_SELF, &r1);
   filler.clear();
   std::string said = testing::internal::GetCapturedStderr();
   auto seconds = [](const struct rusage &r) {
      return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
             double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
   };
   double cpu = seconds(r1) - seconds(r0);
   EXPECT_LT(cpu, 1.0) << "the accept is retried at once, over and over";
   EXPECT_EQ(kvtest::lines(said).size(), 1u) << said.substr(0, 1024);
   EXPECT_TRUE(said.starts_with("WARN: control socket: accept (Too many open files)")) << said;

   ASSERT_EQ(write(go[1], "g", 1), 1);
   char answer = 0;
   for (int i = 0; i < 300 && read(result[0], &answer, 1) != 1; i++) main_loop_run(0.1);
   EXPECT_EQ(answer, 'y') << "no ping was answered";
   kill(client, SIGKILL);
   close(go[1]);
   close(result[0]);
   std::cout << "without descriptors: " << cpu << " s of CPU in 3 s, " << said.size()
             << " bytes on stderr\n";

   korvantis_server_shutdown(&k);
   eina_lock_free(&k.lock);
   ecore_shutdown();
}

}  // namespace
