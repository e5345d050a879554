// The daemon's end of the control socket "korvantis", on the main loop.
#include "korvantis_server.h"

#include <Ecore_Con.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>

namespace {

struct Server {
   Ecore_Event_Handler *handler;
   Ecore_Con_Server *server;
   Korvantis *korvantis;
};

Server *g_server = nullptr;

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
   server->server = ecore_con_server_add(ECORE_CON_LOCAL_USER, "korvantis", 0, nullptr);
   if (!server->server) {
      fprintf(stderr, "ERR: ecore_con_server_add\n");
      exit(1);
   }
   server->handler = ecore_event_handler_add(ECORE_CON_EVENT_CLIENT_DATA, _client_data, server);
   g_server = server;
}

void korvantis_server_shutdown(Korvantis *korvantis)
{
   (void)korvantis;
   if (!g_server) return;
   if (g_server->handler) ecore_event_handler_del(g_server->handler);
   if (g_server->server) ecore_con_server_del(g_server->server);
   free(g_server);
   g_server = nullptr;
   ecore_con_shutdown();
}
