// GET /metrics over cpp-httplib. The library gives every connection to a task queue; its own
// queue is a fixed pool, which a handful of idle connections would hold until their
// time-outs. This queue gives each connection a thread of its own instead, up to a bound, and
// lets threads that have had nothing to do for a while end.
#include "exporter_http.h"

#include <string.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <httplib.h>

#include "exporter_metrics.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// An idle connection is closed after this many seconds, a request that stalls halfway after
// kReadTimeout. A scraper that comes back within the keep-alive time reuses its connection.
constexpr time_t kKeepAliveTimeout = 2;
constexpr time_t kReadTimeout = 2;
constexpr time_t kWriteTimeout = 5;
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
         if (idle_ > 0) {
            wake_.notify_one();
         } else if (threads_.size() < kMaxThreads) {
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

}  // namespace

struct Exporter_Http {
   httplib::Server server;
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
   httplib::Server &s = http->server;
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
   httplib::Server &s = http->server;
   s.new_task_queue = [] { return new Connection_Queue; };
   s.set_keep_alive_timeout(kKeepAliveTimeout);
   s.set_read_timeout(kReadTimeout, 0);
   s.set_write_timeout(kWriteTimeout, 0);
   s.set_payload_max_length(8192);
   Exporter_Http *raw = http.get();
   s.set_socket_options([raw](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
      raw->socket = sock;
   });
   _routes(raw);
   errno = 0;
   int port = -1;
   if (listen.port == 0)
      port = s.bind_to_any_port(listen.host);
   else if (s.bind_to_port(listen.host, listen.port))
      port = listen.port;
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
