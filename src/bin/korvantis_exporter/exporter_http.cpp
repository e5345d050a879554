// GET /metrics: one thread runs a poll() loop over the listening socket and every connection,
// and cpp-httplib parses each request and writes each answer in memory, so that the answers are
// the library's. The library's own server gives each connection a thread and each read a
// time-out of its own: a few hundred idle or slow clients (one byte a second) would hold all its
// threads, and at the usual limit of 1,024 descriptors nothing would be left for a scrape. Here:
// - a request must arrive whole within a time-out counted from the end of the answer before
//   (or the connection's start), however its bytes trickle in, and an answer must leave within
//   a time-out of its own;
// - at most kMaxConnections connections are held, fewer when the descriptor limit is low:
//   taking one more closes the one that has waited longest for its request (the oldest or the
//   slowest), and so does a request's bytes beyond what all connections may hold together;
// - accept() failing for lack of descriptors closes the oldest connections, and holds fewer
//   from then on, so that a few descriptors stay free for the rest of the program (the
//   follower opening the next live log, a scrape reading the pid file); with none to close it
//   pauses accepting for a while. It says so once, not at every try.
#include "exporter_http.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <string_view>
#include <thread>
#include <vector>

#include "exporter_metrics.h"

namespace {

using Clock = std::chrono::steady_clock;

// A connection with nothing of a request is closed after kKeepAliveTimeout; a request must be
// whole within kRequestTimeout of the same start, an answer sent within kWriteTimeout.
constexpr auto kKeepAliveTimeout = std::chrono::seconds(2);
constexpr auto kRequestTimeout = std::chrono::seconds(5);
constexpr auto kWriteTimeout = std::chrono::seconds(5);
// Requests one connection may carry before it is closed.
constexpr size_t kKeepAliveMax = 100;
// Bytes of one request: its request line and headers (the server takes no bodies).
constexpr size_t kRequestMax = 64 * 1024;
// Bytes of requests not yet whole that all connections may hold together.
constexpr size_t kBufferedMax = 2 * 1024 * 1024;
// Connections held at once, and the descriptors left to the rest of the program (the log,
// the main loop) below the soft limit.
constexpr size_t kMaxConnections = 512;
constexpr size_t kDescriptorReserve = 64;
// Descriptors left free, beside the one a new connection takes, once accept() has run out.
constexpr size_t kSpareDescriptors = 4;
// Connections taken from the kernel's queue in one turn of the loop.
constexpr int kAcceptBurst = 256;
// Accepting pauses this long when no descriptor is left and no connection can be closed;
// a shortage ends when accepting went well this long.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
constexpr auto kShortageEnds = std::chrono::seconds(10);
// Connections the kernel holds before they are accepted.
constexpr int kBacklog = 1024;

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

// The bytes of a connection received so far, as the library reads a request from them, and
// the answer it writes. A read past them is marked `starved` (the rest has not come yet) unless
// they are all there will be: then it gives `end`, 0 for a client that sent its last byte, -1
// for a request at its size bound, as a socket would.
class Buffer_Stream : public httplib::Stream {
 public:
   Buffer_Stream(int sock, std::string_view in, bool final, ssize_t end, std::string &out)
       : sock_(sock), in_(in), final_(final), end_(end), out_(out)
   {
   }

   bool is_readable() const override
   {
      return at_ < in_.size();
   }
   bool is_writable() const override
   {
      return true;
   }
   ssize_t read(char *ptr, size_t size) override
   {
      if (at_ == in_.size()) {
         if (!final_) starved_ = true;
         return final_ ? end_ : -1;
      }
      size_t n = std::min(size, in_.size() - at_);
      memcpy(ptr, in_.data() + at_, n);
      at_ += n;
      return ssize_t(n);
   }
   ssize_t write(const char *ptr, size_t size) override
   {
      out_.append(ptr, size);
      return ssize_t(size);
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

   bool starved() const
   {
      return starved_;
   }
   size_t taken() const
   {
      return at_;
   }

 private:
   int sock_;
   std::string_view in_;
   bool final_;
   ssize_t end_;
   std::string &out_;
   size_t at_ = 0;
   bool starved_ = false;
};

// The library's server as a parser and writer of requests; its socket is only bound by it.
class Metrics_Server : public httplib::Server {
 public:
   int listening_socket() const
   {
      return svr_sock_;
   }
   void forget_socket()
   {
      svr_sock_ = INVALID_SOCKET;
   }
   bool answer(httplib::Stream &strm, bool last, bool &closed)
   {
      return process_request(strm, last, closed, nullptr);
   }
};

struct Connection {
   int fd = -1;
   std::string in;   // received, not yet taken by a request
   std::string out;  // the answer, not yet sent
   size_t out_at = 0;
   // Bytes of an interim answer ("100 Continue") already sent for the request in `in`: the
   // request is read again from its start once more of it has come.
   size_t interim = 0;
   Clock::time_point since;  // start of the wait for a request, or of the sending of an answer
   size_t served = 0;
   bool eof = false;   // the client sent its last byte
   bool last = false;  // closed once `out` is sent
};

using Connections = std::list<Connection>;

}  // namespace

struct Exporter_Http {
   Metrics_Server server;
   std::function<std::string()> page;
   int socket = -1;
   int port = 0;
   int wake = -1;  // an eventfd: stop
   std::thread thread;

   // The loop's own, on its thread.
   Connections connections;  // by `since`, oldest first
   size_t buffered = 0;      // bytes of `in` over all connections
   size_t bound = kMaxConnections;
   Clock::time_point paused_until;
   bool shortage = false;  // accept() ran out of descriptors and it was said
   Clock::time_point shortage_at;
};

namespace {

void _drop(Exporter_Http *http, Connections::iterator c)
{
   http->buffered -= c->in.size();
   ::shutdown(c->fd, SHUT_RDWR);
   close(c->fd);
   http->connections.erase(c);
}

// The connection starts a new wait: it goes to the end of the queue.
void _restart(Exporter_Http *http, Connections::iterator c)
{
   c->since = Clock::now();
   http->connections.splice(http->connections.end(), http->connections, c);
}

// Sends what it can of the answer; false when the connection is to be closed.
bool _send(Exporter_Http *http, Connections::iterator c)
{
   while (c->out_at < c->out.size()) {
      ssize_t n = send(c->fd, c->out.data() + c->out_at, c->out.size() - c->out_at,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (n <= 0) return false;
      c->out_at += size_t(n);
   }
   std::string().swap(c->out);
   c->out_at = 0;
   if (c->last) return false;
   _restart(http, c);
   return true;
}

// Whether a new read of the request could get further than the last one, which ran out of
// bytes: the library reads a request line by line, and its body once the head is whole.
bool _worth_reading(const Connection &c, std::string_view fresh)
{
   return c.eof || c.in.size() >= kRequestMax || fresh.find('\n') != std::string_view::npos ||
          c.in.find("\n\r\n") != std::string::npos || c.in.find("\n\n") != std::string::npos;
}

// Answers the requests whole in `in`; false when the connection is to be closed.
bool _answer(Exporter_Http *http, Connections::iterator c)
{
   while (c->out.empty()) {
      if (c->in.empty()) return !c->eof;
      bool at_bound = c->in.size() >= kRequestMax;
      std::string_view in(c->in.data(), std::min(c->in.size(), kRequestMax));
      std::string out;
      Buffer_Stream strm(c->fd, in, c->eof || at_bound, c->eof && !at_bound ? 0 : -1, out);
      bool closed = false;
      bool ok = http->server.answer(strm, c->served + 1 == kKeepAliveMax, closed);
      if (strm.starved()) {
         // Only an interim answer can come before the rest of a request: it goes out now.
         if (out.size() > c->interim) {
            c->out.assign(out, c->interim);
            c->interim = out.size();
            return _send(http, c);
         }
         return true;
      }
      c->out.assign(out, std::min(c->interim, out.size()));
      c->interim = 0;
      size_t taken = std::max<size_t>(strm.taken(), 1);
      c->in.erase(0, taken);
      http->buffered -= taken;
      if (c->in.empty()) std::string().swap(c->in);
      c->served++;
      if (!ok || closed || c->served == kKeepAliveMax) c->last = true;
      if (c->out.empty()) {
         if (c->last) return false;
         continue;
      }
      _restart(http, c);
      if (!_send(http, c)) return false;
   }
   return true;
}

// Reads what has come; false when the connection is to be closed.
bool _receive(Exporter_Http *http, Connections::iterator c)
{
   static thread_local char buf[16384];
   for (;;) {
      size_t room = std::min(sizeof(buf), kRequestMax - std::min(c->in.size(), kRequestMax));
      if (room == 0 || c->eof || !c->out.empty()) break;
      ssize_t n = recv(c->fd, buf, room, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) return false;
      if (n == 0) {
         c->eof = true;
         return _answer(http, c);
      }
      std::string_view fresh(buf, size_t(n));
      c->in.append(fresh);
      http->buffered += size_t(n);
      if (_worth_reading(*c, fresh) && !_answer(http, c)) return false;
   }
   return true;
}

// Sends what it can of an answer under way, then reads and answers what has come; false when
// the connection is to be closed, as it is when memory runs out for it.
bool _serve(Exporter_Http *http, Connections::iterator c, bool sending)
{
   try {
      if (sending) return _send(http, c) && _answer(http, c) && _receive(http, c);
      return _receive(http, c);
   } catch (const std::exception &) {
      return false;
   }
}

// Keeps the bytes all connections hold below kBufferedMax, closing the oldest that hold any.
void _trim(Exporter_Http *http)
{
   for (auto c = http->connections.begin();
        http->buffered > kBufferedMax && c != http->connections.end();) {
      if (c->in.empty()) {
         ++c;
         continue;
      }
      auto next = std::next(c);
      _drop(http, c);
      c = next;
   }
}

void _shortage(Exporter_Http *http, int error)
{
   auto now = Clock::now();
   if (!http->shortage)
      fprintf(stderr, "WARN: accept (): %s; closing the oldest connections\n", strerror(error));
   http->shortage = true;
   http->shortage_at = now;
}

// accept() found no descriptor left: the connections held and the rest of the program fill the
// soft limit. Closing the oldest and taking the next in its place would keep the process at
// its limit, where every other open fails; so enough are closed, and no longer held, to leave
// kSpareDescriptors free. One connection is held however low the limit.
void _make_room(Exporter_Http *http)
{
   size_t held = http->connections.size();
   size_t keep = held > kSpareDescriptors + 1 ? held - kSpareDescriptors - 1 : 0;
   http->bound = std::max<size_t>(keep, 1);
   while (http->connections.size() > keep) _drop(http, http->connections.begin());
}

void _accept(Exporter_Http *http)
{
   for (int i = 0; i < kAcceptBurst; i++) {
      int fd = accept4(http->socket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
         if (errno == EINTR || errno == ECONNABORTED) continue;
         if (errno == EAGAIN || errno == EWOULDBLOCK) return;
         int error = errno;
         if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            _shortage(http, error);
            if (!http->connections.empty()) {
               if (error == EMFILE)
                  _make_room(http);
               else
                  _drop(http, http->connections.begin());
               continue;
            }
         }
         http->paused_until = Clock::now() + kAcceptPause;
         return;
      }
      if (http->shortage && Clock::now() - http->shortage_at > kShortageEnds)
         http->shortage = false;
      // The head and the body of an answer may leave in two segments: with Nagle's algorithm
      // the second would wait for the client's delayed acknowledgement.
      int yes = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
      if (http->connections.size() >= http->bound) _drop(http, http->connections.begin());
      Connection &c = http->connections.emplace_back();
      c.fd = fd;
      c.since = Clock::now();
      // A scraper's request is usually there already.
      auto it = std::prev(http->connections.end());
      if (!_serve(http, it, false)) _drop(http, it);
   }
}

// The end of the connection's current wait.
Clock::time_point _deadline(const Connection &c)
{
   if (!c.out.empty()) return c.since + kWriteTimeout;
   return c.since + (c.in.empty() ? kKeepAliveTimeout : kRequestTimeout);
}

// Connections to hold at once under the soft descriptor limit.
size_t _bound()
{
   struct rlimit nofile = {};
   if (getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur == RLIM_INFINITY)
      return kMaxConnections;
   size_t limit = size_t(nofile.rlim_cur);
   return std::clamp<size_t>(limit > kDescriptorReserve ? limit - kDescriptorReserve : 0, 8,
                             kMaxConnections);
}

void _loop(Exporter_Http *http)
{
   http->bound = _bound();
   std::vector<pollfd> polled;
   std::vector<Connections::iterator> which;
   for (;;) {
      auto now = Clock::now();
      auto next = now + std::chrono::seconds(1);
      polled.clear();
      which.clear();
      polled.push_back({http->wake, POLLIN, 0});
      bool accepting = now >= http->paused_until;
      polled.push_back({accepting ? http->socket : -1, POLLIN, 0});
      if (!accepting) next = std::min(next, http->paused_until);
      for (auto c = http->connections.begin(); c != http->connections.end();) {
         auto end = _deadline(*c);
         if (end <= now) {
            auto after = std::next(c);
            _drop(http, c);
            c = after;
            continue;
         }
         next = std::min(next, end);
         short events = !c->out.empty()                         ? POLLOUT
                        : c->eof || c->in.size() >= kRequestMax ? 0
                                                                : POLLIN;
         polled.push_back({c->fd, events, 0});
         which.push_back(c);
         ++c;
      }
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
      int n = poll(polled.data(), nfds_t(polled.size()), int(wait));
      if (n < 0 && errno != EINTR) return;
      if (n <= 0) continue;
      if (polled[0].revents) return;
      for (size_t i = 0; i < which.size(); i++) {
         short got = polled[i + 2].revents;
         if (!got) continue;
         auto c = which[i];
         bool keep = !(got & POLLNVAL) && _serve(http, c, !c->out.empty());
         // An error or hang-up with nothing left to read ends it.
         if (keep && (got & (POLLERR | POLLHUP)) && !(got & POLLIN)) keep = false;
         if (!keep) _drop(http, c);
      }
      _trim(http);
      if (polled[1].revents) _accept(http);
   }
}

void _http_free(Exporter_Http *http)
{
   if (!http) return;
   exporter_http_stop(http);
   for (auto c = http->connections.begin(); c != http->connections.end();) _drop(http, c++);
   if (http->socket >= 0) close(http->socket);
   http->server.forget_socket();
   if (http->wake >= 0) close(http->wake);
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
   int sock = s.listening_socket();
   if (port < 0 || sock < 0) {
      *error = errno ? strerror(errno) : "cannot bind";
      return {nullptr, _http_free};
   }
   raw->socket = sock;
   http->port = port;
   // The library's own backlog is a handful of connections: a burst of scrapers and idle
   // clients would be turned away before they were accepted.
   ::listen(sock, kBacklog);
   fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
   raw->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
   if (raw->wake < 0) {
      *error = strerror(errno);
      return {nullptr, _http_free};
   }
   return http;
}

int exporter_http_port(const Exporter_Http *http)
{
   return http->port;
}

bool exporter_http_start(Exporter_Http *http)
{
   try {
      http->thread = std::thread([http] { _loop(http); });
   } catch (const std::system_error &) {
      return false;
   }
   return true;
}

void exporter_http_stop(Exporter_Http *http)
{
   if (!http || !http->thread.joinable()) return;
   uint64_t one = 1;
   while (write(http->wake, &one, sizeof(one)) < 0 && errno == EINTR) {
   }
   http->thread.join();
}
