// The public functions of the client handle: constructors, destructor, callbacks and the
// window. The handle's state itself belongs to korvantis_client_state.cpp. Entries that run
// code which may throw do so through korvantis_guard; the others only set or read fields.
#include <stdlib.h>

#include "client/client_handle.h"
#include "base/korvantis_guard.h"

// A null path still gives a handle, but one with no source opened. The source is opened only after
// client_state_new has returned a handle.
Korvantis_Client *korvantis_client_path_open(char *path)
{
   return korvantis_guard("client", static_cast<Korvantis_Client *>(nullptr), [&] {
      Korvantis_Client *client = client_state_new(path);
      if (client && path) client_source_open(client);
      return client;
   });
}

Korvantis_Client *korvantis_client_open(void)
{
   // korvantis_client_path_open has a guard of its own; this outer one is there for
   // korvantis_log_path, which is called inside the lambda so that a throw from it is covered too.
   return korvantis_guard("client", static_cast<Korvantis_Client *>(nullptr),
                          [] { return korvantis_client_path_open(korvantis_log_path()); });
}

Korvantis_Client *korvantis_client_add(void)
{
   return korvantis_guard("client", static_cast<Korvantis_Client *>(nullptr),
                          [] { return client_state_new(nullptr); });
}

// Null is ignored. Outside a callback the handle is destroyed before this returns; inside one it
// stays allocated until the reading call ends, because that call still uses it further up the
// stack.
void korvantis_client_del(Korvantis_Client *client)
{
   if (!client) return;
   korvantis_guard("client", [&] {
      if (client->busy) {
         // From inside a callback: freed when the call that reads returns, with nothing
         // called back any more.
         client->deleted = EINA_TRUE;
         client->stopped = EINA_TRUE;
         client_follow_stop(client);
         return;
      }
      client_destroy(client);
   });
}

void korvantis_client_event_callback_add(Korvantis_Client *client, int32_t id,
                                         Korvantis_Event_Cb callback, void *data)
{
   // The id is used directly as the index into events, so negative and too large ids are dropped
   // silently. Id 0 is refused as well: the decoders give it to kinds that have no events. Each id
   // has one slot, so a second call for the same id replaces the first callback and its data.
   if (!client || id < 1 || id >= KORVANTIS_CLIENT_EVENT_SLOTS) return;
   client->events[id].func = callback;
   client->events[id].data = data;
}

void korvantis_client_snapshot_callback_set(Korvantis_Client *client,
                                            Korvantis_Snapshot_Cb callback, void *data)
{
   if (!client) return;
   client->snapshot_cb.func = callback;
   client->snapshot_cb.data = data;
}

void korvantis_client_error_callback_set(Korvantis_Client *client, Korvantis_Error_Cb callback,
                                         void *data)
{
   if (!client) return;
   client->error_cb.func = callback;
   client->error_cb.data = data;
}

void korvantis_client_notice_callback_set(Korvantis_Client *client, Korvantis_Notice_Cb callback,
                                          void *data)
{
   if (!client) return;
   client->notice_cb.func = callback;
   client->notice_cb.data = data;
}

void korvantis_client_tick_callback_set(Korvantis_Client *client, Korvantis_Tick_Cb callback,
                                        void *data)
{
   if (!client) return;
   client->tick_cb.func = callback;
   client->tick_cb.data = data;
}

void korvantis_client_follow_enabled_set(Korvantis_Client *client, Eina_Bool enabled)
{
   if (!client) return;
   // Any nonzero value is stored as EINA_TRUE, for example 2 becomes EINA_TRUE.
   client->follow = enabled ? EINA_TRUE : EINA_FALSE;
}

void korvantis_client_replay_time_start_set(Korvantis_Client *client, uint32_t start)
{
   if (!client) return;
   // The separate flag lets a start of 0 count as a window that was set. Setting the end leaves
   // this flag as it is.
   client->window = EINA_TRUE;
   client->time_start = start;
}

void korvantis_client_replay_time_end_set(Korvantis_Client *client, uint32_t end)
{
   if (!client) return;
   client->time_end = end;
}

Eina_Bool korvantis_client_time_bounds_get(Korvantis_Client *client, uint32_t *first,
                                           uint32_t *last)
{
   // Both results are cleared first, so a caller that gets EINA_FALSE reads 0 and not an old
   // value. Either pointer may be null when only one bound is wanted.
   if (first) *first = 0;
   if (last) *last = 0;
   if (!client || !client->bounds_valid) return EINA_FALSE;
   if (first) *first = client->time_first;
   if (last) *last = client->time_last;
   return EINA_TRUE;
}

Eina_Bool korvantis_client_event_is_snapshot(Korvantis_Client *client)
{
   // Tells the type in the header the handle holds at the moment of the call; a null client gives
   // false.
   return client && client->header.type == EVENT_SNAPSHOT;
}

const char *korvantis_client_version(void)
{
   return KORVANTIS_VERSION;
}
