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
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client_log_builder.h"
#include "daemon/korvantis_config.h"
#include "dump_openmetrics.h"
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
   bool start(const std::vector<std::string> &extra = {})
   {
      std::vector<std::string> argv = {_exporter_bin(), "--listen", "127.0.0.1:0"};
      argv.insert(argv.end(), extra.begin(), extra.end());
      child = kvtest::spawn(argv);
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

   // Scraping the exporter on port `target`, or nothing (0) to serve the blocks in `data`.
   bool start(int target, std::string data = "")
   {
      std::string dir = kvtest::home_dir() + "/prometheus";
      if (data.empty()) data = dir + "/data";
      std::filesystem::create_directories(dir);
      std::filesystem::create_directories(data);
      std::string config = dir + "/prometheus.yml";
      kvtest::write_file(config,
                         "global:\n"
                         "  scrape_interval: 1s\n"
                         "  scrape_timeout: 1s\n"
                         "  evaluation_interval: 1s\n" +
                            (target ? "scrape_configs:\n"
                                      "  - job_name: korvantis\n"
                                      "    static_configs:\n"
                                      "      - targets: ['127.0.0.1:" +
                                         std::to_string(target) + "']\n"
                                    : std::string()));
      port = _free_port();
      if (!port) return false;
      child = kvtest::spawn({"prometheus", "--config.file=" + config, "--storage.tsdb.path=" + data,
                             "--web.listen-address=127.0.0.1:" + std::to_string(port),
                             "--log.level=warn"});
      return kvtest::wait_for([&] { return _request(port, "GET", "/-/ready", 2s).status == 200; },
                              60s);
   }
   // The value of an instant query (now, or at `at`) with one result; empty when it has none.
   std::optional<double> query(const std::string &q, uint32_t instant = 0)
   {
      std::string when = instant ? "&time=" + std::to_string(instant) : std::string();
      Answer a = _request(port, "GET", "/api/v1/query?query=" + _url_encode(q) + when);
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

// ---------------------------------------------------------------------------------------
// The backfill: korvantis_dump's OpenMetrics output of the recorded history.

// An hour of full passes from t0, one frame a second, with `processes` processes whose CPU
// time and resident memory grow at their own pace, and the memory in use changing.
void _record_hour(uint32_t t0, int processes)
{
   kvlog::Log_Writer w(t0);
   Memory_Info m = kvlog::zeroed<Memory_Info>();
   m.total = 16ull << 30;
   m.used = 6ull << 30;
   std::vector<Process_Record> procs;
   for (int i = 0; i < processes; i++) {
      Process_Record p = kvlog::process(1000 + i, i % 2 ? "worker" : "sh \"odd\"");
      procs.push_back(p);
   }
   for (uint32_t s = 0; s < 3600; s++) {
      w.at(t0 + s);
      if (s == 0) {
         w.broadcast();
         w.refresh(CORES, std::vector<Core_Info>{kvlog::core(1)});
         w.memory(m);
         w.refresh(PROCESSES, procs);
      } else {
         w.memory_diff(MEMORY_USED, 6ull << 30, (6ull << 30) + 4096 * uint64_t(s % 7));
         for (int i = 0; i < processes; i++) {
            w.diff(PROCESS_CPU_TIME, uint32_t(1000 + i), i + 1);
            if ((s + uint32_t(i)) % 5 == 0)
               w.diff(PROCESS_CPU_USAGE, uint32_t(1000 + i), i % 3 ? 1 : -1);
         }
      }
      w.snapshot();
      w.frame();
   }
   w.close();
}

struct Om_Sample {
   std::string series;
   double value;
   uint32_t time;
};

// The samples of an OpenMetrics text, checked on the way: each family once, its series
// together, the times of a series rising, "# EOF" at the end and nothing after it.
std::vector<Om_Sample> _om_samples(const std::string &text, std::vector<std::string> *families)
{
   std::vector<Om_Sample> out;
   std::set<std::string> series_done;
   std::string series_now, family;
   uint32_t last = 0;
   std::istringstream in(text);
   std::string line;
   bool eof = false;
   while (std::getline(in, line)) {
      EXPECT_FALSE(eof) << "after # EOF: " << line;
      if (line == "# EOF") {
         eof = true;
         continue;
      }
      if (line.rfind("# TYPE ", 0) == 0) {
         family = line.substr(7, line.find(' ', 7) - 7);
         EXPECT_EQ(std::count(families->begin(), families->end(), family), 0) << family;
         families->push_back(family);
         EXPECT_FALSE(family.ends_with("_total")) << line;
         continue;
      }
      if (line[0] == '#') continue;
      size_t t_at = line.rfind(' '), v_at = line.rfind(' ', t_at - 1);
      Om_Sample s{line.substr(0, v_at), strtod(line.c_str() + v_at + 1, nullptr),
                  uint32_t(strtoul(line.c_str() + t_at + 1, nullptr, 10))};
      EXPECT_EQ(s.series.rfind(family, 0), 0u) << line;
      if (s.series != series_now) {
         EXPECT_TRUE(series_done.insert(s.series).second) << "series split: " << s.series;
         series_now = s.series;
      } else {
         EXPECT_GT(s.time, last) << line;
      }
      last = s.time;
      out.push_back(s);
   }
   EXPECT_TRUE(eof);
   return out;
}

TEST(Exporter, BackfillOfARecordedHourIsServedByARealPrometheus)
{
   uint32_t t0 = uint32_t(time(nullptr)) / 3600 * 3600 - 3 * 3600;
   _record_hour(t0, 14);
   std::string log = kvlog::live_log_path();
   std::string file = kvtest::home_dir() + "/backfill.om";
   std::string window_to = "@" + std::to_string(t0 + 3599);
   auto r = kvtest::run(
      {kvtest::bin_dir() + "/korvantis_dump", "--file", log, "--from", "@" + std::to_string(t0),
       "--to", window_to, "--format", "openmetrics", "--top", "3", "--output", file},
      120s);
   ASSERT_EQ(r.status, 0) << r.err;
   std::string text = kvtest::read_file(file);
   std::vector<std::string> families;
   std::vector<Om_Sample> samples = _om_samples(text, &families);
   // The exporter's families of the machine, and none of its own figures.
   for (const char *f :
        {"korvantis_cpu_busy_ratio", "korvantis_memory_bytes", "korvantis_process_cpu_seconds",
         "korvantis_process_resident_memory_bytes"})
      EXPECT_EQ(std::count(families.begin(), families.end(), f), 1) << f;
   for (const std::string &f : families) EXPECT_EQ(f.find("exporter"), std::string::npos) << f;
   EXPECT_NE(text.find("# TYPE korvantis_process_cpu_seconds counter\n# UNIT "
                       "korvantis_process_cpu_seconds seconds\n"),
             std::string::npos);
   // A sample a second, the busiest three processes of each, their pid and command alone.
   std::map<uint32_t, int> per_second;
   std::map<uint32_t, double> used;
   for (const Om_Sample &s : samples) {
      if (s.series.rfind("korvantis_process_resident_memory_bytes{", 0) == 0) per_second[s.time]++;
      if (s.series == "korvantis_memory_bytes{kind=\"used\"}") used[s.time] = s.value;
      EXPECT_EQ(s.series.find("--serve"), std::string::npos) << s.series;
   }
   EXPECT_EQ(used.size(), 3600u);
   EXPECT_EQ(per_second.size(), 3600u);
   for (const auto &[t, n] : per_second) EXPECT_EQ(n, 3) << t;
   EXPECT_NE(text.find("command=\"sh \\\"odd\\\"\""), std::string::npos);

   // Prometheus's own tools take it.
   std::string blocks = kvtest::home_dir() + "/blocks";
   r = kvtest::run({"promtool", "tsdb", "create-blocks-from", "openmetrics", file, blocks}, 120s);
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   Prometheus p;
   ASSERT_TRUE(p.start(0, blocks)) << p.child.err();
   for (uint32_t at : {t0 + 1, t0 + 1234, t0 + 3599}) {
      std::optional<double> got = p.query("korvantis_memory_bytes{kind=\"used\"}", at);
      ASSERT_TRUE(got) << at;
      EXPECT_EQ(*got, used[at]) << at;
   }
   p.stop();
}

TEST(Exporter, BackfillRefusesWhatItCannotWrite)
{
   for (std::vector<std::string> bad : {std::vector<std::string>{"--time", "iso"},
                                        {"--time", "local"},
                                        {"--summary"},
                                        {"--kind", "memory"},
                                        {"--follow"},
                                        {"--every", "10"}}) {
      std::vector<std::string> argv = {kvtest::bin_dir() + "/korvantis_dump", "--format",
                                       "openmetrics"};
      argv.insert(argv.end(), bad.begin(), bad.end());
      auto r = kvtest::run(argv);
      EXPECT_EQ(r.status, 2) << bad[0] << ": " << r.err;
   }
}

// The grouping by series holds no more than its budget: a budget of a few lines makes a
// pass over each family's spool for about every series, and the samples are those of one
// pass, still each family and each series together.
TEST(Exporter, BackfillInPassesOfASmallBufferWritesTheSameSamples)
{
   uint32_t t0 = uint32_t(time(nullptr)) / 3600 * 3600 - 3 * 3600;
   _record_hour(t0, 14);
   std::string texts[2];
   for (size_t budget : {size_t(64) << 20, size_t(300)}) {
      Openmetrics_Writer w;
      w.budget = budget;
      std::string log = kvlog::live_log_path();
      // The handle takes the path (malloc'ed) as its own.
      Korvantis_Client *c = korvantis_client_path_open(strdup(log.c_str()));
      ASSERT_NE(c, nullptr);
      korvantis_client_snapshot_callback_set(
         c,
         [](Korvantis_Client *, Korvantis_Snapshot *s, void *data) {
            openmetrics_snapshot(*static_cast<Openmetrics_Writer *>(data), *s);
         },
         &w);
      korvantis_client_replay_time_start_set(c, t0);
      korvantis_client_replay_time_end_set(c, t0 + 3599);
      korvantis_client_read(c);
      korvantis_client_del(c);
      Output out;
      out.hold = true;
      ASSERT_TRUE(openmetrics_finish(w, out));
      texts[budget == 300] = std::string(out.text());
   }
   EXPECT_GT(texts[0].size(), 100000u);
   std::vector<std::string> lines[2];
   for (int i : {0, 1}) {
      std::vector<std::string> families;
      _om_samples(texts[i], &families);
      std::istringstream in(texts[i]);
      for (std::string line; std::getline(in, line);) lines[i].push_back(line);
      std::sort(lines[i].begin(), lines[i].end());
   }
   EXPECT_TRUE(lines[0] == lines[1]) << "the same samples, each family and series together";
}

}  // namespace
