// The client end of the control socket, used by the daemon program's control options.
#include "daemon/korvantis_query.h"

#include <Ecore.h>
#include <Ecore_Con.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/korvantis_util.h"

namespace {

// Sends one command over the daemon's local control socket and prints the answer, turning an
// event-driven exchange into a blocking call. korvantis_query_send connects, registers the
// callbacks and runs the main loop. The connection event sends the command, and a reply, an error,
// a disconnect or the timer ends the loop. The callbacks share one zeroed Query, whose reply stays
// null unless data came.
struct Query {
   Ecore_Con_Server *server;
   Ecore_Timer *timer;
   const char *command;
   char *reply;
};

Eina_Bool _timeout(void *data)
{
   auto *query = static_cast<Query *>(data);
   // Returning ECORE_CALLBACK_CANCEL makes Ecore delete the timer, so the pointer is cleared here
   // to keep korvantis_query_send from deleting it a second time.
   query->timer = nullptr;
   ecore_main_loop_quit();
   return ECORE_CALLBACK_CANCEL;
}

Eina_Bool _server_add(void *data, int type, void *event)
{
   (void)type;
   auto *query = static_cast<Query *>(data);
   auto *ev = static_cast<Ecore_Con_Event_Server_Add *>(event);
   if (ev->server != query->server) return ECORE_CALLBACK_PASS_ON;
   // The terminating NUL goes along as the end of the command: "PING" is sent as 5 bytes.
   ecore_con_server_send(query->server, query->command, int(strlen(query->command)) + 1);
   ecore_con_server_flush(query->server);
   return ECORE_CALLBACK_DONE;
}

Eina_Bool _server_del(void *data, int type, void *event)
{
   (void)type;
   auto *query = static_cast<Query *>(data);
   auto *ev = static_cast<Ecore_Con_Event_Server_Del *>(event);
   if (ev->server != query->server) return ECORE_CALLBACK_PASS_ON;
   ecore_main_loop_quit();
   return ECORE_CALLBACK_DONE;
}

Eina_Bool _server_error(void *data, int type, void *event)
{
   (void)type;
   auto *query = static_cast<Query *>(data);
   auto *ev = static_cast<Ecore_Con_Event_Server_Error *>(event);
   if (ev->server != query->server) return ECORE_CALLBACK_PASS_ON;
   ecore_main_loop_quit();
   return ECORE_CALLBACK_DONE;
}

Eina_Bool _server_data(void *data, int type, void *event)
{
   (void)type;
   auto *query = static_cast<Query *>(data);
   auto *ev = static_cast<Ecore_Con_Event_Server_Data *>(event);
   if (ev->server != query->server) return ECORE_CALLBACK_PASS_ON;
   // Only the first non-empty chunk is kept; the received bytes need not end in a NUL, so strnlen
   // stays within ev->size and strndup adds one.
   if (ev->size > 0 && ev->data && !query->reply) {
      const char *bytes = static_cast<const char *>(ev->data);
      query->reply = strndup(bytes, strnlen(bytes, size_t(ev->size)));
   }
   ecore_main_loop_quit();
   return ECORE_CALLBACK_DONE;
}

}  // namespace

// True means that some reply came, whatever its text says; a failed connection, an error or a
// second without an answer gives false.
bool korvantis_query_send(const char *command)
{
   ecore_init();
   ecore_con_init();
   bool result = false;
   auto *query = static_cast<Query *>(calloc(1, sizeof(Query)));
   if (!query) {
      EINA_LOG_ERR("safety check failed: query == NULL");
      ecore_con_shutdown();
      ecore_shutdown();
      return false;
   }
   query->server = ecore_con_server_connect(ECORE_CON_LOCAL_USER, KORVANTIS_SOCKET_NAME,
                                            KORVANTIS_SOCKET_PORT, nullptr);
   if (query->server) {
      query->command = command;
      Ecore_Event_Handler *handlers[4] = {
         ecore_event_handler_add(ECORE_CON_EVENT_SERVER_ADD, _server_add, query),
         ecore_event_handler_add(ECORE_CON_EVENT_SERVER_DEL, _server_del, query),
         ecore_event_handler_add(ECORE_CON_EVENT_SERVER_ERROR, _server_error, query),
         ecore_event_handler_add(ECORE_CON_EVENT_SERVER_DATA, _server_data, query),
      };
      // The second counts from here: a daemon that stopped with connections waiting may
      // never let the connection up, and the answer is then as late as no answer.
      query->timer = ecore_timer_add(1.0, _timeout, query);
      ecore_main_loop_begin();
      // Handlers and timer hold the query pointer, so they go before it is freed. The timer is
      // still set here unless it was what ended the loop.
      for (Ecore_Event_Handler *h : handlers) ecore_event_handler_del(h);
      if (query->timer) ecore_timer_del(query->timer);
      ecore_con_server_del(query->server);
      if (query->reply) {
         printf("%s\n", query->reply);
         fflush(stdout);
         free(query->reply);
         result = true;
      }
   }
   free(query);
   ecore_con_shutdown();
   ecore_shutdown();
   return result;
}
