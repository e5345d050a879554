// The exporter end to end, on the real daemon in the test's HOME: its page through promtool and
// through a real Prometheus server, the HTTP answers to good and bad requests, many idle
// connections, and the follower through a stall, a daemon restart, a minute rotation and a
// corrupt live log.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_damaged_logs.h"
#include "client_log_builder.h"
#include "daemon/korvantis_config.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

std::string _exporter_bin()
{
   return kvtest::bin_dir() + "/korvantis_exporter";
}

// ---------------------------------------------------------------------------------------
// Plain HTTP over a socket of the test's own, so that requests can be as bad as needed.

int _connect(int port)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   if (fd < 0) return -1;
   sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_port = htons(uint16_t(port));
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
      close(fd);
      return -1;
   }
   return fd;
}

struct Answer {
   bool connected = false;
   int status = 0;  // 0: the connection closed without an answer
   std::string head;
   std::string body;
};

// Sends the request and reads until the server closes the connection or `limit` passes.
Answer _exchange(int port, const std::string &request, std::chrono::milliseconds limit = 10s)
{
   Answer a;
   int fd = _connect(port);
   if (fd < 0) return a;
   a.connected = true;
   auto deadline = std::chrono::steady_clock::now() + limit;
   size_t sent = 0;
   while (sent < request.size()) {
      ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server may hang up on a bad request halfway
      sent += size_t(n);
   }
   std::string got;
   char buf[65536];
   for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
         deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) break;
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      got.append(buf, size_t(n));
   }
   close(fd);
   size_t end = got.find("\r\n\r\n");
   if (got.rfind("HTTP/1.", 0) == 0 && end != std::string::npos) {
      a.status = atoi(got.c_str() + 9);
      a.head = got.substr(0, end);
      a.body = got.substr(end + 4);
   }
   return a;
}

Answer _request(int port, const std::string &method, const std::string &path,
                std::chrono::milliseconds limit = 10s)
{
   return _exchange(
      port, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
      limit);
}

// Every sample line of a page: "name{labels}" -> value.
std::map<std::string, double> _samples(const std::string &page)
{
   std::map<std::string, double> out;
   std::istringstream in(page);
   std::string line;
   while (std::getline(in, line)) {
      if (line.empty() || line[0] == '#') continue;
      size_t space = line.rfind(' ');
      if (space == std::string::npos) continue;
      out[line.substr(0, space)] = strtod(line.c_str() + space + 1, nullptr);
   }
   return out;
}

bool _has_prefix(const std::map<std::string, double> &m, const std::string &prefix)
{
   for (const auto &[k, v] : m)
      if (k.rfind(prefix, 0) == 0) return true;
   return false;
}

// ---------------------------------------------------------------------------------------
// The programs.

struct Exporter {
   kvtest::Child child;
   int port = 0;

   // Starts it on a free loopback port; false when it does not say where it serves.
   bool start(const std::vector<std::string> &extra = {}, const std::vector<std::string> &env = {})
   {
      std::vector<std::string> argv = {_exporter_bin(), "--listen", "127.0.0.1:0"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      child = kvtest::spawn(argv, env);
      return kvtest::wait_for(
         [&] {
            std::string out = child.out();
            size_t at = out.find("serving http://127.0.0.1:");
            if (at == std::string::npos || out.find("/metrics", at) == std::string::npos)
               return false;
            port = atoi(out.c_str() + at + strlen("serving http://127.0.0.1:"));
            return port > 0;
         },
         30s);
   }
   std::map<std::string, double> metrics()
   {
      Answer a = _request(port, "GET", "/metrics");
      if (a.status != 200) return {};
      return _samples(a.body);
   }
   double value(const std::string &key, double missing = -1)
   {
      auto m = metrics();
      auto it = m.find(key);
      return it == m.end() ? missing : it->second;
   }
   bool wait_up(double want, std::chrono::milliseconds limit = 60s)
   {
      return kvtest::wait_for([&] { return value("korvantis_up") == want; }, limit);
   }
   int stop()
   {
      child.kill_now(SIGTERM);
      return child.wait(30s);
   }
};

void _stop_daemon(kvtest::Child &d)
{
   d.kill_now(SIGTERM);
   EXPECT_EQ(d.wait(30s), 0) << d.err();
}

void _write_config(bool every_minute)
{
   ASSERT_TRUE(korvantis_config_init());
   Korvantis_Config config = {};
   config.version = KORVANTIS_CONFIG_VERSION;
   config.log.rotate_every_hour = !every_minute;
   config.log.rotate_every_minute = every_minute;
   config.log.save_history = 1;
   config.interval = 1;
   ASSERT_TRUE(korvantis_config_save(&config));
   korvantis_config_shutdown();
}

// Memory total of the newest full pass in the live log, read with the client library.
uint64_t _logged_memory_total()
{
   Korvantis_Client *c = korvantis_client_path_open(strdup(kvtest::live_log().c_str()));
   if (!c) return 0;
   uint64_t total = 0;
   korvantis_client_snapshot_callback_set(
      c,
      [](Korvantis_Client *, Korvantis_Snapshot *s, void *d) {
         *static_cast<uint64_t *>(d) = s->memory.total;
      },
      &total);
   korvantis_client_replay_time_start_set(c, 0);
   korvantis_client_replay_time_end_set(c, UINT32_MAX);
   korvantis_client_read(c);
   korvantis_client_del(c);
   return total;
}

int _free_port()
{
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof(a);
   if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
       getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
      if (fd >= 0) close(fd);
      return 0;
   }
   close(fd);
   return ntohs(a.sin_port);
}

std::string _url_encode(const std::string &s)
{
   std::string out;
   char buf[4];
   for (unsigned char c : s) {
      if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
         out += char(c);
      } else {
         snprintf(buf, sizeof(buf), "%%%02X", c);
         out += buf;
      }
   }
   return out;
}

// A Prometheus server of the test's own: temporary storage, scraping the exporter every
// second.
struct Prometheus {
   kvtest::Child child;
   int port = 0;

   bool start(int target)
   {
      std::string dir = kvtest::home_dir() + "/prometheus";
      std::filesystem::create_directories(dir + "/data");
      std::string config = dir + "/prometheus.yml";
      kvtest::write_file(config,
                         "global:\n"
                         "  scrape_interval: 1s\n"
                         "  scrape_timeout: 1s\n"
                         "  evaluation_interval: 1s\n"
                         "scrape_configs:\n"
                         "  - job_name: korvantis\n"
                         "    static_configs:\n"
                         "      - targets: ['127.0.0.1:" +
                            std::to_string(target) + "']\n");
      port = _free_port();
      if (!port) return false;
      child = kvtest::spawn(
         {"prometheus", "--config.file=" + config, "--storage.tsdb.path=" + dir + "/data",
          "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"});
      return kvtest::wait_for([&] { return _request(port, "GET", "/-/ready", 2s).status == 200; },
                              60s);
   }
   // The value of an instant query with one result; empty when it has none.
   std::optional<double> query(const std::string &q)
   {
      Answer a = _request(port, "GET", "/api/v1/query?query=" + _url_encode(q));
      if (a.status != 200) return std::nullopt;
      size_t at = a.body.find("\"value\":[");
      if (at == std::string::npos) return std::nullopt;
      at = a.body.find(",\"", at);
      if (at == std::string::npos) return std::nullopt;
      return strtod(a.body.c_str() + at + 2, nullptr);
   }
   bool wait(const std::string &q, const std::function<bool(double)> &ok,
             std::chrono::milliseconds limit = 60s)
   {
      return kvtest::wait_for(
         [&] {
            auto v = query(q);
            return v && ok(*v);
         },
         limit);
   }
   void stop()
   {
      if (child.pid > 0) {
         EXPECT_EQ(kvtest::stop_pid(child.pid, 30s), 0) << child.err();
      }
      child.pid = -1;
   }
};

// Sends `bytes` over a loopback TCP connection of the test's own.
void _loopback_traffic(size_t bytes)
{
   int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   ASSERT_GE(server, 0);
   sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof(a);
   ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
   ASSERT_EQ(listen(server, 1), 0);
   ASSERT_EQ(getsockname(server, reinterpret_cast<sockaddr *>(&a), &len), 0);
   std::thread reader([server] {
      int c = accept(server, nullptr, nullptr);
      if (c < 0) return;
      char buf[65536];
      while (recv(c, buf, sizeof(buf), 0) > 0) {
      }
      close(c);
   });
   int fd = _connect(ntohs(a.sin_port));
   ASSERT_GE(fd, 0);
   std::string chunk(65536, 'k');
   for (size_t sent = 0; sent < bytes;) {
      ssize_t n = send(fd, chunk.data(), std::min(chunk.size(), bytes - sent), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      sent += size_t(n);
   }
   close(fd);
   reader.join();
   close(server);
}

// ---------------------------------------------------------------------------------------

// The page of a real daemon's state: promtool has no remark, the memory is the log's, there
// is a series per core of the machine, and the figures are in base units.
TEST(Exporter, PageOfARealDaemonPassesPromtool)
{
   kvtest::Child daemon = kvtest::start_daemon(30s);
   Exporter e;
   ASSERT_TRUE(e.start()) << e.child.err();
   ASSERT_TRUE(e.wait_up(1)) << e.child.err();
   Answer a = _request(e.port, "GET", "/metrics");
   ASSERT_EQ(a.status, 200);
   EXPECT_NE(a.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << a.head;
   std::string path = kvtest::home_dir() + "/page.txt";
   ASSERT_TRUE(kvtest::write_file(path, a.body));
   kvtest::Run_Result r = kvtest::run({"/bin/sh", "-c", "promtool check metrics < '" + path + "'"});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(r.out + r.err, "");

   auto m = _samples(a.body);
   long cores = sysconf(_SC_NPROCESSORS_CONF);
   for (long i = 0; i < cores; i++) {
      std::string key = "korvantis_cpu_busy_ratio{core=\"" + std::to_string(i) + "\"}";
      ASSERT_EQ(m.count(key), 1u) << key;
      EXPECT_GE(m[key], 0.0);
      EXPECT_LE(m[key], 1.0);
   }
   EXPECT_FALSE(m.count("korvantis_cpu_busy_ratio{core=\"" + std::to_string(cores) + "\"}"));
   EXPECT_EQ(m["korvantis_memory_bytes{kind=\"total\"}"], double(_logged_memory_total()));
   EXPECT_GT(m["korvantis_processes"], 0);
   EXPECT_TRUE(_has_prefix(m, "korvantis_network_receive_bytes_total{interface=\"lo\"}"));
   EXPECT_TRUE(_has_prefix(m, "korvantis_filesystem_size_bytes{"));
   size_t top = 0;
   for (const auto &[k, v] : m)
      if (k.rfind("korvantis_process_resident_memory_bytes{", 0) == 0) top++;
   EXPECT_EQ(top, std::min<size_t>(10, size_t(m["korvantis_processes"])));
   EXPECT_GE(m["korvantis_exporter_newest_record_age_seconds"], 0);
   EXPECT_LT(m["korvantis_exporter_newest_record_age_seconds"], 10);

   EXPECT_EQ(e.stop(), 0) << e.child.err();
   _stop_daemon(daemon);
}

// A real Prometheus scrapes the exporter every second; its HTTP API gives back the log's
// memory, the machine's cores, and loopback counters that grow by what the test sends.
TEST(Exporter, ScrapedByARealPrometheus)
{
   kvtest::Child daemon = kvtest::start_daemon(30s);
   Exporter e;
   ASSERT_TRUE(e.start()) << e.child.err();
   ASSERT_TRUE(e.wait_up(1)) << e.child.err();
   Prometheus p;
   ASSERT_TRUE(p.start(e.port)) << p.child.err();
   ASSERT_TRUE(p.wait("up{job=\"korvantis\"}", [](double v) { return v == 1; })) << p.child.err();
   EXPECT_TRUE(p.wait("korvantis_up", [](double v) { return v == 1; }));

   double logged = double(_logged_memory_total());
   ASSERT_GT(logged, 0);
   EXPECT_TRUE(
      p.wait("korvantis_memory_bytes{kind=\"total\"}", [&](double v) { return v == logged; }));
   EXPECT_EQ(p.query("korvantis_memory_bytes{kind=\"total\"}"), logged);
   double cores = double(sysconf(_SC_NPROCESSORS_CONF));
   EXPECT_TRUE(p.wait("count(korvantis_cpu_busy_ratio)", [&](double v) { return v == cores; }));
   EXPECT_EQ(p.query("count(korvantis_cpu_busy_ratio)"), cores);

   const std::string rx = "korvantis_network_receive_bytes_total{interface=\"lo\"}";
   const std::string tx = "korvantis_network_transmit_bytes_total{interface=\"lo\"}";
   std::optional<double> rx0 = p.query(rx), tx0 = p.query(tx);
   ASSERT_TRUE(rx0 && tx0);
   const size_t sent = 64u << 20;
   _loopback_traffic(sent);
   EXPECT_TRUE(p.wait(rx, [&](double v) { return v >= *rx0 + double(sent); }))
      << "received on lo: " << p.query(rx).value_or(-1) << ", before " << *rx0;
   EXPECT_TRUE(p.wait(tx, [&](double v) { return v >= *tx0 + double(sent); }));

   p.stop();
   EXPECT_EQ(e.stop(), 0) << e.child.err();
   _stop_daemon(daemon);
}

// Started with no daemon running, the exporter starts one through the launcher; the daemon
// lives on in a session of its own when the exporter ends.
TEST(Exporter, StartsTheDaemonWhenNoneRuns)
{
   kvtest::adopt_orphans();
   ASSERT_FALSE(kvtest::daemon_answers());
   Exporter e;
   ASSERT_TRUE(e.start()) << e.child.err();
   kvtest::Adopted_Daemon daemon;
   EXPECT_TRUE(kvtest::wait_for([&] { return daemon.take_from_pid_file(); }, 30s));
   EXPECT_TRUE(e.wait_up(1)) << e.child.err();
   EXPECT_EQ(e.stop(), 0) << e.child.err();
   EXPECT_TRUE(kvtest::daemon_answers()) << "the daemon runs on";
   EXPECT_EQ(daemon.stop(), 0);
}

struct Route_Case {
   const char *method;
   const char *path;
   int status;
};

// /metrics to GET and HEAD; 404 elsewhere, 405 for other methods.
TEST(Exporter, AnswersByPathAndMethod)
{
   kvtest::Child daemon = kvtest::start_daemon(30s);
   Exporter e;
   ASSERT_TRUE(e.start()) << e.child.err();
   const std::vector<Route_Case> cases = {
      {"GET", "/metrics", 200},     {"GET", "/metrics?name=x", 200},
      {"HEAD", "/metrics", 200},    {"GET", "/", 404},
      {"GET", "/metrics/", 404},    {"GET", "/metricsx", 404},
      {"GET", "/favicon.ico", 404}, {"POST", "/metrics", 405},
      {"PUT", "/metrics", 405},     {"DELETE", "/metrics", 405},
      {"PATCH", "/metrics", 405},   {"OPTIONS", "/metrics", 405},
      {"POST", "/other", 404},
   };
   for (const Route_Case &c : cases) {
      Answer a = _request(e.port, c.method, c.path);
      EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
      if (c.status == 405) {
         EXPECT_NE(a.head.find("Allow: GET, HEAD"), std::string::npos);
      }
      if (std::string(c.method) == "HEAD") {
         EXPECT_EQ(a.body, "");
      }
      if (c.status == 200 && std::string(c.method) == "GET") {
         EXPECT_NE(a.body.find("korvantis_up "), std::string::npos);
      }
   }
   EXPECT_EQ(e.stop(), 0) << e.child.err();
   _stop_daemon(daemon);
}

struct Bad_Request_Case {
   const char *name;
   std::string bytes;
};

// Requests no server should take: an error answer or a closed connection, and the exporter
// serves on.
TEST(Exporter, BadRequestsGetAnErrorOrAClosedConnection)
{
   kvtest::Child daemon = kvtest::start_daemon(30s);
   Exporter e;
   ASSERT_TRUE(e.start()) << e.child.err();
   const std::string mib(1u << 20, 'a');
   const std::vector<Bad_Request_Case> cases = {
      {"junk request line", "\x01\x02junk \xff\xfe nonsense\r\n\r\n"},
      {"no version", "GET /metrics\r\n\r\n"},
      {"unknown method", "BREW /metrics HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"1 MiB header", "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + mib + "\r\n\r\n"},
      {"1 MiB path", "GET /" + mib + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"many headers",
       [] {
          std::string r = "GET /metrics HTTP/1.1\r\n";
          for (int i = 0; i < 20000; i++) r += "X-" + std::to_string(i) + ": y\r\n";
          return r + "\r\n";
       }()},
      {"TLS hello", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)},
      {"cut short", "GET /metrics HTTP/1.1\r\nHost: x\r\n"},
   };
   for (const Bad_Request_Case &c : cases) {
      Answer a = _exchange(e.port, c.bytes, 15s);
      EXPECT_TRUE(a.connected) << c.name;
      EXPECT_TRUE(a.status == 0 || a.status >= 400) << c.name << ": " << a.status;
      EXPECT_EQ(_request(e.port, "GET", "/metrics").status, 200) << "after " << c.name;
   }
   EXPECT_TRUE(e.child.alive());
   EXPECT_EQ(e.stop(), 0) << e.child.err();
   _stop_daemon(daemon);
}

// 200 connections that send nothing hold no scrape off: /metrics answers within a second,
// and the idle connections are closed by the server before long.
TEST(Exporter, AnswersWhileManyConnectionsAreIdle)
{
   kvtest::Child daemon = kvtest::start_daemon(30s);
   Exporter e;
   ASSERT_TRUE(e.start()) << e.child.err();
   ASSERT_TRUE(e.wait_up(1)) << e.child.err();
   std::vector<int> idle;
   for (int i = 0; i < 200; i++) {
      int fd = _connect(e.port);
      ASSERT_GE(fd, 0) << i;
      idle.push_back(fd);
   }
   auto start = std::chrono::steady_clock::now();
   Answer a = _request(e.port, "GET", "/metrics", 1s);
   auto took = std::chrono::steady_clock::now() - start;
   EXPECT_EQ(a.status, 200);
   EXPECT_LT(took, 1s);
   EXPECT_NE(a.body.find("korvantis_up 1"), std::string::npos);

   // Each idle connection ends from the server's side.
   size_t closed = 0;
   for (int fd : idle) {
      pollfd p{fd, POLLIN, 0};
      char c;
      if (poll(&p, 1, 20000) == 1 && recv(fd, &c, 1, 0) <= 0) closed++;
      close(fd);
   }
   EXPECT_EQ(closed, idle.size());
   EXPECT_EQ(_request(e.port, "GET", "/metrics").status, 200);
   EXPECT_EQ(e.stop(), 0) << e.child.err();
   _stop_daemon(daemon);
}

// The soft descriptor limit of this process, set for a while within the hard limit; the
// programs started meanwhile inherit it.
struct Soft_Limit {
   rlimit saved = {};
   explicit Soft_Limit(rlim_t want)
   {
      getrlimit(RLIMIT_NOFILE, &saved);
      set(want);
   }
   ~Soft_Limit()
   {
      setrlimit(RLIMIT_NOFILE, &saved);
   }
   bool set(rlim_t want)
   {
      rlimit l = saved;
      l.rlim_cur = saved.rlim_max == RLIM_INFINITY ? want : std::min(want, saved.rlim_max);
      return setrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur == want;
   }
};

int _connect_nonblocking(int port)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
   if (fd < 0) return -1;
   sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_port = htons(uint16_t(port));
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 && errno != EINPROGRESS) {
      close(fd);
      return -1;
   }
   return fd;
}

// A figure of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
long _status_kib(pid_t pid, const std::string &name)
{
   std::istringstream in(kvtest::read_file("/proc/" + std::to_string(pid) + "/status"));
   std::string line;
   while (std::getline(in, line))
      if (line.rfind(name + ":", 0) == 0) return atol(line.c_str() + name.size() + 1);
   return -1;
}

// At the usual soft limit of 1,024 descriptors, more idle clients than the exporter may hold
// and more slow ones (a byte a second, and back when they are closed) than it held threads
// before: every scrape is answered, with the state, and standard error stays quiet. The test
// raises its own limit for its clients, and skips where the hard limit is too low for them.
TEST(Exporter, AnswersUnderIdleAndSlowClientsAtTheUsualDescriptorLimit)
{
   constexpr size_t kIdle = 1500, kSlow = 600, kScrapes = 8;
   const rlim_t need = kIdle + kSlow + 256;
   Soft_Limit limit(1024);
   if (limit.saved.rlim_max != RLIM_INFINITY && limit.saved.rlim_max < need)
      GTEST_SKIP() << "the hard descriptor limit is " << limit.saved.rlim_max
                   << ", the clients need " << need;
   kvtest::Child daemon = kvtest::start_daemon(30s);
   Exporter e;
   bool started = e.start();
   ASSERT_TRUE(limit.set(need));
   ASSERT_TRUE(started) << e.child.err();
   ASSERT_TRUE(e.wait_up(1)) << e.child.err();

   std::vector<int> idle, slow;
   for (size_t i = 0; i < kIdle + kSlow; i++) {
      int fd = _connect_nonblocking(e.port);
      ASSERT_GE(fd, 0) << strerror(errno);
      (i < kIdle ? idle : slow).push_back(fd);
   }
   // The slow clients send a byte each second, whatever the scrapes do, and come back when
   // they are closed.
   std::atomic<bool> done{false};
   std::atomic<size_t> reopened{0};
   std::thread sender([&] {
      const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
      for (size_t second = 0; !done; second++) {
         for (int &fd : slow) {
            char c = request[second % request.size()];
            if (send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN &&
                errno != EWOULDBLOCK && errno != ENOTCONN) {
               close(fd);
               fd = _connect_nonblocking(e.port);
               reopened++;
            }
         }
         std::this_thread::sleep_for(1s);
      }
   });
   size_t answered = 0;
   for (size_t i = 0; i < kScrapes; i++) {
      Answer a = _request(e.port, "GET", "/metrics", 10s);
      if (a.status == 200 && a.body.find("korvantis_up 1") != std::string::npos) answered++;
      std::this_thread::sleep_for(1s);
   }
   done = true;
   sender.join();
   EXPECT_EQ(answered, kScrapes);
   EXPECT_GT(reopened, 0u) << "the exporter closes slow clients";
   for (int fd : idle) close(fd);
   for (int fd : slow)
      if (fd >= 0) close(fd);
   EXPECT_TRUE(e.child.alive());
   EXPECT_EQ(_request(e.port, "GET", "/metrics").status, 200);
   EXPECT_EQ(e.stop(), 0) << e.child.err();
   EXPECT_EQ(e.child.err(), "");
   _stop_daemon(daemon);
}

size_t _descriptors(pid_t pid)
{
   std::error_code ec;
   auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
   return ec ? 0 : size_t(std::distance(it, std::filesystem::directory_iterator()));
}

// A soft limit a few descriptors above what the exporter holds for itself: accept() runs out
// of descriptors while clients keep coming. The exporter closes the oldest connections, says
// so in one line rather than at every try, answers every scrape, and once the idle clients
// queued before a scrape are taken still has descriptors free for the rest of the program.
TEST(Exporter, AcceptOutOfDescriptorsSaysSoOnceAndServesOn)
{
   kvtest::Child daemon = kvtest::start_daemon(30s);
   size_t own = 0;
   {
      Exporter probe;
      ASSERT_TRUE(probe.start()) << probe.child.err();
      ASSERT_TRUE(probe.wait_up(1)) << probe.child.err();
      own = _descriptors(probe.child.pid);
      EXPECT_EQ(probe.stop(), 0);
   }
   ASSERT_GT(own, 0u);
   const size_t exporter_limit = own + 4;
   Soft_Limit limit(exporter_limit);
   Exporter e;
   bool started = e.start();
   ASSERT_TRUE(limit.set(limit.saved.rlim_cur));
   ASSERT_TRUE(started) << e.child.err();
   ASSERT_TRUE(e.wait_up(1)) << e.child.err();
   std::vector<int> idle;
   size_t answered = 0;
   for (int round = 0; round < 5; round++) {
      for (int i = 0; i < 40; i++) idle.push_back(_connect_nonblocking(e.port));
      Answer a = _request(e.port, "GET", "/metrics", 10s);
      if (a.status == 200 && a.body.find("korvantis_up 1") != std::string::npos) answered++;
      EXPECT_LE(_descriptors(e.child.pid) + 2, exporter_limit) << "round " << round;
   }
   EXPECT_EQ(answered, 5u);
   for (int fd : idle)
      if (fd >= 0) close(fd);
   EXPECT_TRUE(e.child.alive());
   EXPECT_EQ(e.stop(), 0) << e.child.err();
   EXPECT_EQ(e.child.err(),
             "WARN: accept (): Too many open files; closing the oldest connections\n");
   _stop_daemon(daemon);
}

// Live logs that decode to a hundred megabytes of records, each damaged at its end and put in
// place of the one before, read by the exporter one after the other: each is counted as a log
// error, the exporter serves on, its resident size after the last is within a generous bound
// of its size after the first, and its peak stays far below what one file decodes to.
TEST(Exporter, ResidentSizeStaysBoundedThroughDamagedLiveLogs)
{
   constexpr int kFiles = 6;
   constexpr int32_t kProcesses = 200;
   std::string sound;
   {
      // The whole process list at every pass: records that compress well, as the daemon's
      // do, so that the file decodes to many times its size.
      std::vector<Process_Record> list;
      for (int32_t pid = 1; pid <= kProcesses; pid++) list.push_back(kvlog::process(pid));
      kvlog::Log_Writer w(1000);
      w.broadcast();
      for (uint32_t t = 1000; t < 1100; t++) {
         w.at(t);
         for (Process_Record &p : list) p.cpu_time += p.pid;
         w.refresh(PROCESSES, list);
         w.snapshot();
         w.frame();
      }
      sound = kvtest::read_file(kvtest::live_log());
   }
   ASSERT_GT(sound.size(), size_t(64 * 1024));
   std::remove(kvtest::live_log().c_str());
   const std::string damage = kvdamaged::damaged_frames().back().file;

   kvtest::Child daemon = kvtest::start_daemon(30s);
   Exporter e;
   // Freed memory is not held back for the checks of a sanitizer build.
   const char *asan = getenv("ASAN_OPTIONS");
   ASSERT_TRUE(
      e.start({}, {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":quarantine_size_mb=0"}))
      << e.child.err();
   ASSERT_TRUE(e.wait_up(1)) << e.child.err();
   _stop_daemon(daemon);
   ASSERT_TRUE(e.wait_up(0, 10s));

   long before = _status_kib(e.child.pid, "VmHWM");
   long first = 0;
   for (int i = 0; i < kFiles; i++) {
      std::string next = kvtest::log_dir() + "/next";
      ASSERT_TRUE(kvtest::write_file(next, sound + damage));
      ASSERT_EQ(rename(next.c_str(), kvtest::live_log().c_str()), 0);
      EXPECT_TRUE(kvtest::wait_for(
         [&] { return e.value("korvantis_exporter_log_errors_total") >= i + 1; }, 30s))
         << "file " << i << ": " << e.child.err();
      if (i == 0) first = _status_kib(e.child.pid, "VmRSS");
   }
   long last = _status_kib(e.child.pid, "VmRSS");
   ASSERT_GT(first, 0);
   EXPECT_LT(last - first, 16 * 1024)
      << "KiB resident after the first file: " << first << ", after the last: " << last;
   // A file read whole at once would peak at what it decodes to, a hundred megabytes or more.
   long peak = _status_kib(e.child.pid, "VmHWM");
   EXPECT_LT(peak - before, 64 * 1024) << "KiB at the peak: " << peak << ", before: " << before;
   EXPECT_EQ(e.metrics()["korvantis_up"], 0);
   EXPECT_EQ(e.stop(), 0) << e.child.err();
}

// A daemon that stops writing (stopped by a signal, its pid still there) makes the state
// stale after 10 s: the state series go and korvantis_up is 0; it comes back when the daemon
// goes on.
TEST(Exporter, StaleWhenTheLiveLogStopsGrowing)
{
   kvtest::Child daemon = kvtest::start_daemon(30s);
   Exporter e;
   ASSERT_TRUE(e.start()) << e.child.err();
   ASSERT_TRUE(e.wait_up(1)) << e.child.err();
   daemon.kill_now(SIGSTOP);
   auto stopped = std::chrono::steady_clock::now();
   EXPECT_TRUE(e.wait_up(0, 40s));
   EXPECT_GE(std::chrono::steady_clock::now() - stopped, 9s) << "stale only after 10 s";
   auto m = e.metrics();
   EXPECT_FALSE(_has_prefix(m, "korvantis_cpu_"));
   EXPECT_FALSE(_has_prefix(m, "korvantis_memory_"));
   EXPECT_FALSE(_has_prefix(m, "korvantis_processes"));
   EXPECT_GE(m["korvantis_exporter_newest_record_age_seconds"], 9);
   daemon.kill_now(SIGCONT);
   EXPECT_TRUE(e.wait_up(1, 30s));
   EXPECT_TRUE(_has_prefix(e.metrics(), "korvantis_cpu_busy_ratio{"));
   EXPECT_EQ(e.stop(), 0) << e.child.err();
   _stop_daemon(daemon);
}

// The daemon stopped: withdrawn at once; started again: served again, and counted as a
// restart of the follow.
TEST(Exporter, KeepsServingAcrossADaemonRestart)
{
   kvtest::Child daemon = kvtest::start_daemon(30s);
   Exporter e;
   ASSERT_TRUE(e.start()) << e.child.err();
   ASSERT_TRUE(e.wait_up(1)) << e.child.err();
   double restarts = e.value("korvantis_exporter_follow_restarts_total");
   _stop_daemon(daemon);
   EXPECT_TRUE(e.wait_up(0, 10s));
   EXPECT_FALSE(_has_prefix(e.metrics(), "korvantis_cpu_"));

   kvtest::Child again = kvtest::start_daemon(30s);
   EXPECT_TRUE(e.wait_up(1, 60s)) << e.child.err();
   EXPECT_TRUE(kvtest::wait_for(
      [&] { return e.value("korvantis_exporter_follow_restarts_total") >= restarts + 1; }, 10s));
   EXPECT_TRUE(_has_prefix(e.metrics(), "korvantis_cpu_busy_ratio{"));
   EXPECT_EQ(e.stop(), 0) << e.child.err();
   _stop_daemon(again);
}

// With minute rotation the live log is moved away and started again; every scrape through
// it is answered, and the follower starts over on the new live log.
TEST(Exporter, FollowsAcrossAMinuteRotation)
{
   _write_config(true);
   kvtest::Child daemon = kvtest::start_daemon(30s);
   Exporter e;
   ASSERT_TRUE(e.start()) << e.child.err();
   ASSERT_TRUE(e.wait_up(1)) << e.child.err();
   double restarts = e.value("korvantis_exporter_follow_restarts_total");
   ASSERT_GE(restarts, 0);
   int failed = 0, scrapes = 0;
   bool rotated = kvtest::wait_for(
      [&] {
         scrapes++;
         auto m = e.metrics();
         if (m.empty()) {
            failed++;
            return false;
         }
         return m["korvantis_exporter_follow_restarts_total"] > restarts && m["korvantis_up"] == 1;
      },
      150s);
   EXPECT_TRUE(rotated) << e.child.err();
   EXPECT_EQ(failed, 0) << "of " << scrapes << " scrapes";
   EXPECT_TRUE(_has_prefix(e.metrics(), "korvantis_cpu_busy_ratio{"));
   EXPECT_TRUE(e.child.alive());
   EXPECT_EQ(e.stop(), 0) << e.child.err();
   _stop_daemon(daemon);
}

// Whether this library calls the error callback for a corrupt log instead of ending the
// process, tried in a child process on a file of junk.
bool _library_reports_corrupt_logs()
{
   std::string path = kvtest::home_dir() + "/junk.log";
   kvtest::write_file(path, std::string("\x04\x22\x4d\x18junk junk junk junk junk", 28));
   pid_t pid = fork();
   if (pid == 0) {
      static bool called = false;
      Korvantis_Client *c = korvantis_client_path_open(strdup(path.c_str()));
      korvantis_client_error_callback_set(
         c, [](Korvantis_Client *, const char *, void *) { called = true; }, nullptr);
      korvantis_client_read(c);
      _exit(called ? 0 : 3);
   }
   int ws = 0;
   waitpid(pid, &ws, 0);
   return WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

// A corrupt live log: the library reports it through the error callback, the exporter counts
// it, serves korvantis_up 0 and no state, and takes up the new live log the daemon starts.
// It first checks, on a file of junk, that the library calls the error callback at all.
TEST(Exporter, CorruptLiveLogIsCountedAndTheNewOneTakenUp)
{
   ASSERT_TRUE(_library_reports_corrupt_logs())
      << "libkorvantis_client ends the process on a corrupt log despite the error callback";
   kvtest::Child daemon = kvtest::start_daemon(30s);
   Exporter e;
   ASSERT_TRUE(e.start()) << e.child.err();
   ASSERT_TRUE(e.wait_up(1)) << e.child.err();
   _stop_daemon(daemon);
   ASSERT_TRUE(e.wait_up(0, 10s));

   // A live log of junk in place of the daemon's (a new file, so the follower reads it anew).
   std::string junk = kvtest::log_dir() + "/junk";
   std::string bytes("\x04\x22\x4d\x18", 4);
   for (int i = 0; i < 4096; i++) bytes += char(i * 31 + 7);
   ASSERT_TRUE(kvtest::write_file(junk, bytes));
   ASSERT_EQ(rename(junk.c_str(), kvtest::live_log().c_str()), 0);
   EXPECT_TRUE(
      kvtest::wait_for([&] { return e.value("korvantis_exporter_log_errors_total") >= 1; }, 20s))
      << e.child.err();
   EXPECT_TRUE(e.child.alive()) << e.child.err();
   auto m = e.metrics();
   EXPECT_EQ(m["korvantis_up"], 0);
   EXPECT_FALSE(_has_prefix(m, "korvantis_cpu_"));

   kvtest::Child again = kvtest::start_daemon(30s);
   EXPECT_TRUE(e.wait_up(1, 60s)) << e.child.err();
   EXPECT_TRUE(_has_prefix(e.metrics(), "korvantis_cpu_busy_ratio{"));
   EXPECT_EQ(e.stop(), 0) << e.child.err();
   _stop_daemon(again);
}

struct Command_Case {
   std::vector<std::string> args;
   int status;
   const char *says;  // on standard output for status 0, else on standard error
};

// The short options and the values of the command line, checked before anything else happens
// (no daemon is started); test_command_lines holds the refusals every program shares.
TEST(Exporter, CommandLine)
{
   const std::vector<Command_Case> cases = {
      {{"-h"}, 0, "Usage: korvantis_exporter"},
      {{"-v"}, 0, "korvantis_exporter " KORVANTIS_VERSION},
      {{"--top", "-1"}, 2, "korvantis_exporter: --top takes a count"},
      {{"--top", "ten"}, 2, "korvantis_exporter: --top takes a count"},
      {{"--top=10001"}, 2, "korvantis_exporter: --top takes a count"},
      {{"--listen", "9911"}, 2, "korvantis_exporter: --listen takes ADDRESS:PORT"},
      {{"--listen=[::1]"}, 2, "korvantis_exporter: --listen takes ADDRESS:PORT"},
   };
   for (const Command_Case &c : cases) {
      std::vector<std::string> argv = {_exporter_bin()};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      kvtest::Run_Result r = kvtest::run(argv, 20s);
      EXPECT_EQ(r.status, c.status) << c.args[0];
      EXPECT_NE((c.status ? r.err : r.out).find(c.says), std::string::npos)
         << c.args[0] << ": " << r.out << r.err;
   }
   EXPECT_FALSE(kvtest::file_exists(kvtest::pid_file())) << "no daemon was started";
}

// An address already taken ends the exporter at once with one ERR line.
TEST(Exporter, AnAddressInUseEndsItWithAnError)
{
   int fd = socket(AF_INET, SOCK_STREAM, 0);
   sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t len = sizeof(a);
   ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)), 0);
   ASSERT_EQ(listen(fd, 1), 0);
   ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
   std::string where = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
   kvtest::Run_Result r = kvtest::run({_exporter_bin(), "--listen", where}, 20s);
   close(fd);
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.err.rfind("ERR: cannot listen on " + where, 0), 0u) << r.err;
   EXPECT_FALSE(kvtest::file_exists(kvtest::pid_file())) << "no daemon was started";
}

}  // namespace
