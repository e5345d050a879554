// The daemon's end of the control socket "korvantis", on the main loop.
#include "daemon/korvantis_server.h"

#include <Ecore_Con.h>
#include <Eina.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "base/korvantis_util.h"
#include "daemon/korvantis_config.h"

namespace {

struct Server {
   Ecore_Event_Handler *handler;
   Ecore_Con_Server *server;
   Korvantis *korvantis;
};

Server *g_server = nullptr;

// The socket file while we listen on it; empty otherwise.
char g_socket_path[sizeof(sockaddr_un::sun_path) + 1];

bool _is_socket(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// A socket file of our name that refuses connections was left by a run that was killed:
// the connection library, finding it, would remove it and then not listen at all. One that
// takes connections is served by someone else (another HOME with the same runtime
// directory): false then, and it stays.
bool _stale_socket_remove(const std::string &path)
{
   if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path)) return false;
   if (!_is_socket(path)) return true;
   int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
   if (fd < 0) return false;
   sockaddr_un addr{};
   addr.sun_family = AF_UNIX;
   memcpy(addr.sun_path, path.c_str(), path.size());
   bool free_name = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 &&
                    errno == ECONNREFUSED && unlink(path.c_str()) == 0;
   close(fd);
   return free_name;
}

// Adding a local server, the connection library also asks for SO_REUSEPORT, which Unix
// sockets lack, and logs the refusal as an error although the server listens. Its log domain
// is kept to critical messages for that call only, so that its real errors still show.
Ecore_Con_Server *_local_server_add()
{
   int level = eina_log_domain_level_get("ecore_con");
   eina_log_domain_level_set("ecore_con", EINA_LOG_LEVEL_CRITICAL);
   Ecore_Con_Server *server = ecore_con_server_add(ECORE_CON_LOCAL_USER, KORVANTIS_SOCKET_NAME,
                                                   KORVANTIS_SOCKET_PORT, nullptr);
   eina_log_domain_level_set("ecore_con", level);
   return server;
}

// The library binds and listens within ecore_con_server_add, or gives up there without
// telling: the socket file tells which.
Ecore_Con_Server *_listen(const std::string &path)
{
   if (!_stale_socket_remove(path)) return nullptr;
   Ecore_Con_Server *server = _local_server_add();
   if (!server || _is_socket(path)) return server;
   ecore_con_server_del(server);
   return nullptr;
}

bool _reply(Ecore_Con_Client *client, const char *text)
{
   int size = int(strlen(text)) + 1;
   return ecore_con_client_send(client, text, size) == size;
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

Eina_Bool _client_data(void *data, int type, void *event)
{
   (void)type;
   auto *server = static_cast<Server *>(data);
   auto *ev = static_cast<Ecore_Con_Event_Client_Data *>(event);
   if (ecore_con_client_server_get(ev->client) != server->server) return ECORE_CALLBACK_PASS_ON;
   if (!ev->data || ev->size <= 0) return ECORE_CALLBACK_PASS_ON;

   // Up to the first NUL, and never past the bytes that arrived.
   const char *bytes = static_cast<const char *>(ev->data);
   std::string_view command(bytes, strnlen(bytes, size_t(ev->size)));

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
      if (_reply(ev->client, "PONG")) ecore_con_client_flush(ev->client);
      return ECORE_CALLBACK_PASS_ON;
   }
   for (const auto &entry : intervals) {
      if (command == entry.name) {
         _interval_request(server->korvantis, entry.interval);
         if (_reply(ev->client, "OK")) ecore_con_client_flush(ev->client);
         return ECORE_CALLBACK_PASS_ON;
      }
   }
   if (_history_command(server->korvantis, command)) {
      if (_reply(ev->client, "OK")) ecore_con_client_flush(ev->client);
      return ECORE_CALLBACK_PASS_ON;
   }
   if (command == "STOP") {
      if (_reply(ev->client, "STOPPING")) ecore_con_client_flush(ev->client);
      raise(SIGTERM);
   }
   return ECORE_CALLBACK_PASS_ON;
}

}  // namespace

void korvantis_server_init(Korvantis *korvantis)
{
   auto *server = static_cast<Server *>(calloc(1, sizeof(Server)));
   if (!server) {
      EINA_LOG_ERR("safety check failed: server == NULL");
      return;
   }
   ecore_con_init();
   server->korvantis = korvantis;
   std::string path = korvantis_socket_path();
   // Once more if the first try met a socket file that went stale in between.
   server->server = _listen(path);
   if (!server->server) server->server = _listen(path);
   if (!server->server) {
      fprintf(stderr, "ERR: ecore_con_server_add\n");
      exit(1);
   }
   // A file of the user's like the others (the connection library binds it with the umask's
   // mode, and its directory is private already).
   chmod(path.c_str(), 0600);
   if (path.size() < sizeof(g_socket_path)) memcpy(g_socket_path, path.c_str(), path.size() + 1);
   server->handler = ecore_event_handler_add(ECORE_CON_EVENT_CLIENT_DATA, _client_data, server);
   g_server = server;
}

void korvantis_server_shutdown(Korvantis *korvantis)
{
   (void)korvantis;
   if (!g_server) return;
   if (g_server->handler) ecore_event_handler_del(g_server->handler);
   if (g_server->server) ecore_con_server_del(g_server->server);
   g_socket_path[0] = '\0';
   free(g_server);
   g_server = nullptr;
   ecore_con_shutdown();
}

void korvantis_server_socket_remove()
{
   if (g_socket_path[0]) unlink(g_socket_path);
   g_socket_path[0] = '\0';
}
