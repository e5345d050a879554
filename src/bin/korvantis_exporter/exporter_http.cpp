// GET /metrics over cpp-httplib. Two of the library's defaults do not suit a server that
// anyone on the machine can connect to:
// - it hands every connection to a fixed pool of threads, which a handful of idle connections
//   would hold until their time-outs: here each connection gets a thread of its own, up to a
//   bound, and threads that have had nothing to do for a while end;
// - it takes any number of header lines: here the connection loop reads each request through
//   a stream that gives out at most kRequestMax bytes, so a request's size is bounded, and
//   waits for the next request with poll() rather than by polling every 10 ms.
#include "exporter_http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "exporter_metrics.h"

namespace {

// An idle connection is closed after this many seconds, a request that stalls halfway after
// kReadTimeout. A scraper that comes back within the keep-alive time reuses its connection.
constexpr time_t kKeepAliveTimeout = 2;
constexpr time_t kReadTimeout = 2;
constexpr time_t kWriteTimeout = 5;
// Requests one connection may carry before it is closed.
constexpr size_t kKeepAliveMax = 100;
// Bytes of one request: its request line and headers (the server takes no bodies).
constexpr size_t kRequestMax = 64 * 1024;
// Connections served at once; more wait until one of them ends.
constexpr size_t kMaxThreads = 512;
// A thread with no connection for this long ends.
constexpr auto kThreadIdle = std::chrono::seconds(10);
// Connections the kernel holds before they are accepted.
constexpr int kBacklog = 1024;

class Connection_Queue : public httplib::TaskQueue {
 public:
   ~Connection_Queue() override
   {
      shutdown();
   }

   void enqueue(std::function<void()> fn) override
   {
      std::vector<std::thread> ended;
      {
         std::lock_guard<std::mutex> lock(mutex_);
         jobs_.push_back(std::move(fn));
         ended.swap(ended_);
         // Each waiting thread takes one job; the jobs beyond them need threads of their own.
         // (A thread just woken still counts as waiting until it takes its job.)
         wake_.notify_one();
         if (jobs_.size() > idle_ && threads_.size() < kMaxThreads) {
            try {
               std::thread t([this] { _work(); });
               threads_.emplace(t.get_id(), std::move(t));
            } catch (const std::system_error &) {
               // No thread now: the job waits for one that is running to come round.
            }
         }
      }
      for (std::thread &t : ended) t.join();
   }

   void shutdown() override
   {
      std::map<std::thread::id, std::thread> threads;
      std::vector<std::thread> ended;
      {
         std::lock_guard<std::mutex> lock(mutex_);
         stopping_ = true;
         wake_.notify_all();
         threads.swap(threads_);
         ended.swap(ended_);
      }
      for (auto &[id, t] : threads) t.join();
      for (std::thread &t : ended) t.join();
   }

 private:
   void _work()
   {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
         if (!jobs_.empty()) {
            std::function<void()> fn = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            fn();
            lock.lock();
            continue;
         }
         if (stopping_) return;
         idle_++;
         bool woken =
            wake_.wait_for(lock, kThreadIdle, [this] { return !jobs_.empty() || stopping_; });
         idle_--;
         if (!woken) break;
      }
      // Ending on its own: whoever enqueues next joins it.
      auto self = threads_.find(std::this_thread::get_id());
      if (self != threads_.end()) {
         ended_.push_back(std::move(self->second));
         threads_.erase(self);
      }
   }

   std::mutex mutex_;
   std::condition_variable wake_;
   std::deque<std::function<void()>> jobs_;
   std::map<std::thread::id, std::thread> threads_;
   std::vector<std::thread> ended_;
   size_t idle_ = 0;
   bool stopping_ = false;
};

// Waits up to `ms` milliseconds for the socket to be ready for `events`.
bool _ready(int sock, short events, int ms)
{
   pollfd p{sock, events, 0};
   for (;;) {
      int n = poll(&p, 1, ms);
      if (n > 0) return (p.revents & (events | POLLHUP | POLLERR)) != 0;
      if (n == 0) return false;
      if (errno != EINTR) return false;
   }
}

void _address(const sockaddr_storage &a, std::string &ip, int &port)
{
   char text[INET6_ADDRSTRLEN] = "";
   if (a.ss_family == AF_INET) {
      const auto &v4 = reinterpret_cast<const sockaddr_in &>(a);
      inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
      port = ntohs(v4.sin_port);
   } else if (a.ss_family == AF_INET6) {
      const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(a);
      inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
      port = ntohs(v6.sin6_port);
   }
   ip = text;
}

// One connection's socket as the library reads and writes it: buffered reads, each waiting at
// most the read time-out, and at most kRequestMax bytes given out per request.
class Request_Stream : public httplib::Stream {
 public:
   explicit Request_Stream(int sock) : sock_(sock) {}

   bool is_readable() const override
   {
      return start_ < end_ || _ready(sock_, POLLIN, int(kReadTimeout * 1000));
   }
   bool is_writable() const override
   {
      return _ready(sock_, POLLOUT, int(kWriteTimeout * 1000));
   }
   ssize_t read(char *ptr, size_t size) override
   {
      if (given_ >= kRequestMax) return -1;
      if (start_ == end_) {
         if (!_ready(sock_, POLLIN, int(kReadTimeout * 1000))) return -1;
         ssize_t n;
         do n = recv(sock_, buf_, sizeof(buf_), 0);
         while (n < 0 && errno == EINTR);
         if (n <= 0) return n;
         start_ = 0;
         end_ = size_t(n);
      }
      size_t n = std::min({size, end_ - start_, kRequestMax - given_});
      memcpy(ptr, buf_ + start_, n);
      start_ += n;
      given_ += n;
      return ssize_t(n);
   }
   ssize_t write(const char *ptr, size_t size) override
   {
      if (!is_writable()) return -1;
      ssize_t n;
      do n = send(sock_, ptr, size, MSG_NOSIGNAL);
      while (n < 0 && errno == EINTR);
      return n;
   }
   void get_remote_ip_and_port(std::string &ip, int &port) const override
   {
      sockaddr_storage a = {};
      socklen_t len = sizeof(a);
      port = 0;
      if (getpeername(sock_, reinterpret_cast<sockaddr *>(&a), &len) == 0) _address(a, ip, port);
   }
   void get_local_ip_and_port(std::string &ip, int &port) const override
   {
      sockaddr_storage a = {};
      socklen_t len = sizeof(a);
      port = 0;
      if (getsockname(sock_, reinterpret_cast<sockaddr *>(&a), &len) == 0) _address(a, ip, port);
   }
   socket_t socket() const override
   {
      return sock_;
   }

   // Bytes of a pipelined request are already here.
   bool buffered() const
   {
      return start_ < end_;
   }
   // The next request may have kRequestMax bytes again.
   void next_request()
   {
      given_ = 0;
   }

 private:
   int sock_;
   char buf_[4096];
   size_t start_ = 0;
   size_t end_ = 0;
   size_t given_ = 0;
};

// The library's server with the connection loop above.
class Metrics_Server : public httplib::Server {
 public:
   int listening_socket() const
   {
      return svr_sock_;
   }

 protected:
   bool process_and_close_socket(socket_t sock) override
   {
      bool ret = false;
      // The head and the body of an answer go out in two writes: with Nagle's algorithm the
      // second would wait for the client's delayed acknowledgement.
      int yes = 1;
      setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
      {
         Request_Stream strm(sock);
         for (size_t left = kKeepAliveMax; left > 0; left--) {
            if (!strm.buffered() && !_next_request(sock)) break;
            strm.next_request();
            bool closed = false;
            ret = process_request(strm, left == 1, closed, nullptr);
            if (!ret || closed) break;
         }
      }
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
      return ret;
   }

 private:
   // Waits for the first bytes of a request, at most the keep-alive time-out, and no longer
   // than the server runs.
   bool _next_request(int sock) const
   {
      for (int waited = 0; waited < int(kKeepAliveTimeout * 1000); waited += 100) {
         if (svr_sock_ == INVALID_SOCKET) return false;
         if (_ready(sock, POLLIN, 100)) return true;
      }
      return false;
   }
};

}  // namespace

struct Exporter_Http {
   Metrics_Server server;
   std::function<std::string()> page;
   int socket = -1;
   int port = 0;
   std::thread thread;
};

namespace {

void _http_free(Exporter_Http *http)
{
   if (!http) return;
   exporter_http_stop(http);
   delete http;
}

void _routes(Exporter_Http *http)
{
   using httplib::Request;
   using httplib::Response;
   using httplib::Server;
   Metrics_Server &s = http->server;
   s.set_pre_routing_handler([](const Request &req, Response &res) {
      if (req.path != "/metrics") {
         res.status = 404;
         res.set_content("Not Found: the metrics are at /metrics\n", "text/plain");
         return Server::HandlerResponse::Handled;
      }
      if (req.method != "GET" && req.method != "HEAD") {
         res.status = 405;
         res.set_header("Allow", "GET, HEAD");
         res.set_content("Method Not Allowed\n", "text/plain");
         return Server::HandlerResponse::Handled;
      }
      return Server::HandlerResponse::Unhandled;
   });
   s.Get("/metrics", [http](const Request &, Response &res) {
      res.body = http->page();
      res.set_header("Content-Type", EXPORTER_CONTENT_TYPE);
   });
   // Nothing thrown by a handler may end the server's thread.
   s.set_exception_handler([](const Request &, Response &res, std::exception_ptr) {
      res.status = 500;
      res.set_content("Internal Server Error\n", "text/plain");
   });
}

}  // namespace

std::unique_ptr<Exporter_Http, void (*)(Exporter_Http *)> exporter_http_bind(
   const Exporter_Listen &listen, std::function<std::string()> page, std::string *error)
{
   std::unique_ptr<Exporter_Http, void (*)(Exporter_Http *)> http(new Exporter_Http, _http_free);
   http->page = std::move(page);
   Metrics_Server &s = http->server;
   s.new_task_queue = [] { return new Connection_Queue; };
   s.set_payload_max_length(8192);
   Exporter_Http *raw = http.get();
   // Not SO_REUSEPORT, which the library's default adds: a second exporter on the same port
   // must fail to bind rather than share the port.
   s.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
   });
   _routes(raw);
   errno = 0;
   int port = -1;
   if (listen.port == 0)
      port = s.bind_to_any_port(listen.host);
   else if (s.bind_to_port(listen.host, listen.port))
      port = listen.port;
   raw->socket = s.listening_socket();
   if (port < 0 || raw->socket < 0) {
      *error = errno ? strerror(errno) : "cannot bind";
      return {nullptr, _http_free};
   }
   http->port = port;
   // The library's own backlog is a handful of connections: a burst of scrapers and idle
   // clients would be turned away before they were accepted.
   ::listen(raw->socket, kBacklog);
   return http;
}

int exporter_http_port(const Exporter_Http *http)
{
   return http->port;
}

bool exporter_http_start(Exporter_Http *http)
{
   try {
      http->thread = std::thread([http] { http->server.listen_after_bind(); });
   } catch (const std::system_error &) {
      return false;
   }
   // A stop before the server runs would find nothing to stop, and the thread would serve on.
   for (int i = 0; i < 2000 && !http->server.is_running(); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
   return http->server.is_running();
}

void exporter_http_stop(Exporter_Http *http)
{
   if (!http) return;
   http->server.stop();
   if (http->thread.joinable()) http->thread.join();
}
