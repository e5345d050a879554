// The daemon's end of the control socket "korvantis", on the main loop. The socket is the one
// the EFL connection library's local-user server would listen on, with the same messages, so
// that its clients (the control options, the launcher) talk to it as to that server; the
// server is our own because the library's accept loop, short of descriptors, neither backs
// off nor stops logging, and would hold any number of connections.
#include "daemon/korvantis_server.h"

#include <Ecore.h>
#include <Ecore_Con.h>
#include <Eina.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <new>
#include <string>
#include <string_view>

#include "base/korvantis_guard.h"
#include "base/korvantis_io.h"
#include "base/korvantis_util.h"
#include "daemon/korvantis_config.h"

namespace {

// A connection with nothing said for this long is closed.
constexpr double IDLE_TIMEOUT = 10.0;
// The pause after an accept that failed, doubled at every failure of an episode, up to the
// last; a failure this long after the previous one begins a new episode, which is told again
// and pauses from the first length.
constexpr double PAUSE_FIRST = 0.1;
constexpr double PAUSE_LAST = 2.0;
constexpr double EPISODE_GAP = 60.0;
// Connections taken per wake-up, so that a flood of them never holds the main loop.
constexpr int ACCEPT_BATCH = 16;
// What one read takes; a command is far shorter.
constexpr size_t READ_SIZE = 4096;

struct Connection {
   int fd = -1;
   Ecore_Fd_Handler *handler = nullptr;
   double active = 0;  // when it last said something (or was accepted)
};

struct Server {
   Korvantis *korvantis = nullptr;
   int fd = -1;
   Ecore_Fd_Handler *handler = nullptr;
   // Oldest activity first.
   std::list<Connection> connections;
   Ecore_Timer *idle_timer = nullptr;
   Ecore_Timer *pause_timer = nullptr;
   double pause = PAUSE_FIRST;
   double failed_at = -1;  // the last failed accept; -1 for none
};

Server *g_server = nullptr;

// The socket file while we listen on it; empty otherwise.
char g_socket_path[sizeof(sockaddr_un::sun_path) + 1];

bool _is_socket(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

bool _address(const std::string &path, sockaddr_un *addr)
{
   if (path.empty() || path.size() >= sizeof(addr->sun_path)) return false;
   *addr = sockaddr_un{};
   addr->sun_family = AF_UNIX;
   memcpy(addr->sun_path, path.c_str(), path.size());
   return true;
}

// A socket file of our name that refuses connections was left by a run that was killed: it
// is replaced. One that takes connections is served by someone else (another HOME with the
// same runtime directory): false then, and it stays.
bool _stale_socket_remove(const std::string &path)
{
   sockaddr_un addr;
   if (!_address(path, &addr)) return false;
   if (!_is_socket(path)) return true;
   Unique_Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
   if (!fd) return false;
   return connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 &&
          errno == ECONNREFUSED && unlink(path.c_str()) == 0;
}

// The directories the socket file lies in (below the runtime directory), private to the
// user as the connection library makes them.
void _directories_make(const std::string &path)
{
   size_t slash = path.rfind('/');
   if (slash == std::string::npos || slash == 0) return;
   std::string dir = path.substr(0, slash);
   struct stat st;
   if (stat(dir.c_str(), &st) == 0) return;
   _directories_make(dir);
   korvantis_private_directory_make(dir.c_str());
}

Unique_Fd _listen(const std::string &path)
{
   sockaddr_un addr;
   if (!_address(path, &addr)) return Unique_Fd();
   _directories_make(path);
   if (!_stale_socket_remove(path)) return Unique_Fd();
   Unique_Fd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
   if (!fd) return Unique_Fd();
   if (bind(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) return Unique_Fd();
   // A file of the user's like the others (bound with the umask's mode, in a private
   // directory already).
   chmod(path.c_str(), 0600);
   if (listen(fd.get(), int(IO_CONTROL_CONNECTIONS_MAX)) != 0) {
      unlink(path.c_str());
      return Unique_Fd();
   }
   return fd;
}

void _reply(const Connection &c, const char *text)
{
   // A reply the socket cannot take now is dropped; the command's effect still happens.
   ssize_t n;
   do {
      n = send(c.fd, text, strlen(text) + 1, MSG_NOSIGNAL | MSG_DONTWAIT);
   } while (n < 0 && errno == EINTR);
}

void _interval_request(Korvantis *korvantis, int32_t interval)
{
   eina_lock_take(&korvantis->lock);
   korvantis->interval_request = interval;
   eina_lock_release(&korvantis->lock);
}

// "history-days N" (0..366) and "history-max-mb N" (0..2147483647): taken into the
// configuration and saved at once, under the lock the sampling thread saves under; the next
// rotation prunes by them. False for anything else.
bool _history_command(Korvantis *korvantis, std::string_view command)
{
   static const struct {
      std::string_view name;
      int64_t max;
      int32_t Korvantis_Config::*field;
   } settings[] = {
      {"history-days ", KORVANTIS_HISTORY_DAYS_MAX, &Korvantis_Config::history_days},
      {"history-max-mb ", INT32_MAX, &Korvantis_Config::history_max_mb},
   };
   for (const auto &setting : settings) {
      if (command.substr(0, setting.name.size()) != setting.name) continue;
      int64_t value = korvantis_setting_parse(command.substr(setting.name.size()), setting.max);
      if (value < 0) return false;
      eina_lock_take(&korvantis->lock);
      korvantis->config->*setting.field = int32_t(value);
      korvantis_config_save(korvantis->config);
      eina_lock_release(&korvantis->lock);
      return true;
   }
   return false;
}

// One read's bytes, up to the first NUL (all of them without one), as one command.
void _command(Server *server, const Connection &c, const char *bytes, size_t size)
{
   std::string_view command(bytes, strnlen(bytes, size));
   static const struct {
      const char *name;
      int32_t interval;
   } intervals[] = {
      {"interval-slow", 4},
      {"interval-medium", 3},
      {"interval-fast", 2},
      {"interval-normal", 1},
   };
   if (command == "PING") {
      _reply(c, "PONG");
      return;
   }
   for (const auto &entry : intervals) {
      if (command == entry.name) {
         _interval_request(server->korvantis, entry.interval);
         _reply(c, "OK");
         return;
      }
   }
   if (_history_command(server->korvantis, command)) {
      _reply(c, "OK");
      return;
   }
   if (command == "STOP") {
      _reply(c, "STOPPING");
      raise(SIGTERM);
   }
}

void _connection_close(Server *server, std::list<Connection>::iterator it)
{
   if (it->handler) ecore_main_fd_handler_del(it->handler);
   close(it->fd);
   server->connections.erase(it);
}

Eina_Bool _connection_ready(void *data, Ecore_Fd_Handler *handler)
{
   (void)handler;
   Server *server = g_server;
   auto *c = static_cast<Connection *>(data);
   auto it = std::find_if(server->connections.begin(), server->connections.end(),
                          [c](const Connection &each) { return &each == c; });
   if (it == server->connections.end()) return ECORE_CALLBACK_RENEW;
   char bytes[READ_SIZE];
   ssize_t n = recv(c->fd, bytes, sizeof(bytes), MSG_DONTWAIT);
   if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
      return ECORE_CALLBACK_RENEW;
   if (n <= 0) {
      // The client went away (or its connection broke): the handler goes with it.
      _connection_close(server, it);
      return ECORE_CALLBACK_RENEW;
   }
   c->active = ecore_time_get();
   server->connections.splice(server->connections.end(), server->connections, it);
   _command(server, *c, bytes, size_t(n));
   return ECORE_CALLBACK_RENEW;
}

Eina_Bool _idle_sweep(void *data)
{
   auto *server = static_cast<Server *>(data);
   double now = ecore_time_get();
   while (!server->connections.empty() && now - server->connections.front().active >= IDLE_TIMEOUT)
      _connection_close(server, server->connections.begin());
   if (!server->connections.empty()) return ECORE_CALLBACK_RENEW;
   server->idle_timer = nullptr;
   return ECORE_CALLBACK_CANCEL;
}

// The soft descriptor limit, or 0 without one.
size_t _soft_limit()
{
   struct rlimit limit;
   if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
   return size_t(limit.rlim_cur);
}

void _connection_add(Server *server, int fd)
{
   // Within the bound, and out of the descriptors kept for sampling and writing: a
   // descriptor is the lowest free one, so one among the top of the limit means that fewer
   // than the reserve are left. The connection idle the longest makes room; one connection
   // is always served.
   size_t soft = _soft_limit();
   bool in_reserve = soft && size_t(fd) + IO_DESCRIPTOR_RESERVE >= soft;
   while (!server->connections.empty() &&
          (server->connections.size() >= IO_CONTROL_CONNECTIONS_MAX || in_reserve)) {
      _connection_close(server, server->connections.begin());
      in_reserve = false;
   }
   bool added = korvantis_guard("connection", false, [&] {
      server->connections.push_back(Connection{fd, nullptr, ecore_time_get()});
      return true;
   });
   if (!added) {
      close(fd);
      return;
   }
   Connection &c = server->connections.back();
   c.handler =
      ecore_main_fd_handler_add(fd, ECORE_FD_READ, _connection_ready, &c, nullptr, nullptr);
   if (!c.handler) {
      _connection_close(server, std::prev(server->connections.end()));
      return;
   }
   if (!server->idle_timer) server->idle_timer = ecore_timer_add(1.0, _idle_sweep, server);
}

Eina_Bool _accept_resume(void *data)
{
   auto *server = static_cast<Server *>(data);
   server->pause_timer = nullptr;
   ecore_main_fd_handler_active_set(server->handler, ECORE_FD_READ);
   return ECORE_CALLBACK_CANCEL;
}

// Accepting failed for a reason that does not go away by itself (descriptors short above
// all): the socket stays readable, so it is not watched for a while, the oldest half of the
// connections is closed, and the failure is told once per episode.
void _accept_pause(Server *server, int err)
{
   double now = ecore_time_get();
   if (server->failed_at < 0 || now - server->failed_at > EPISODE_GAP) {
      server->pause = PAUSE_FIRST;
      fprintf(stderr,
              "WARN: control socket: accept (%s): new connections wait, the oldest idle ones "
              "are closed\n",
              strerror(err));
      fflush(stderr);
   }
   server->failed_at = now;
   size_t close_count = (server->connections.size() + 1) / 2;
   for (size_t i = 0; i < close_count; i++) _connection_close(server, server->connections.begin());
   server->pause_timer = ecore_timer_add(server->pause, _accept_resume, server);
   if (server->pause_timer)
      ecore_main_fd_handler_active_set(server->handler, Ecore_Fd_Handler_Flags(0));
   server->pause = std::min(server->pause * 2, PAUSE_LAST);
}

Eina_Bool _accept_ready(void *data, Ecore_Fd_Handler *handler)
{
   (void)handler;
   auto *server = static_cast<Server *>(data);
   for (int i = 0; i < ACCEPT_BATCH && !server->pause_timer; i++) {
      int fd = accept4(server->fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
         if (errno == EINTR || errno == ECONNABORTED) continue;
         if (errno != EAGAIN && errno != EWOULDBLOCK) _accept_pause(server, errno);
         break;
      }
      _connection_add(server, fd);
   }
   return ECORE_CALLBACK_RENEW;
}

}  // namespace

void korvantis_server_init(Korvantis *korvantis)
{
   auto *server = new (std::nothrow) Server;
   if (!server) {
      EINA_LOG_ERR("safety check failed: server == NULL");
      return;
   }
   ecore_con_init();
   server->korvantis = korvantis;
   std::string path = korvantis_socket_path();
   // Once more if the first try met a socket file that went stale in between.
   Unique_Fd fd = _listen(path);
   if (!fd) fd = _listen(path);
   if (fd) {
      server->handler = ecore_main_fd_handler_add(fd.get(), ECORE_FD_READ, _accept_ready, server,
                                                  nullptr, nullptr);
      if (!server->handler) unlink(path.c_str());
   }
   if (!fd || !server->handler) {
      fprintf(stderr, "ERR: ecore_con_server_add\n");
      exit(1);
   }
   server->fd = fd.release();
   if (path.size() < sizeof(g_socket_path)) memcpy(g_socket_path, path.c_str(), path.size() + 1);
   g_server = server;
}

void korvantis_server_shutdown(Korvantis *korvantis)
{
   (void)korvantis;
   Server *server = g_server;
   if (!server) return;
   while (!server->connections.empty()) _connection_close(server, server->connections.begin());
   if (server->idle_timer) ecore_timer_del(server->idle_timer);
   if (server->pause_timer) ecore_timer_del(server->pause_timer);
   if (server->handler) ecore_main_fd_handler_del(server->handler);
   close(server->fd);
   korvantis_server_socket_remove();
   g_server = nullptr;
   delete server;
   ecore_con_shutdown();
}

void korvantis_server_socket_remove()
{
   if (g_socket_path[0]) unlink(g_socket_path);
   g_socket_path[0] = '\0';
}
