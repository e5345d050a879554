// The client handle: constructors, callbacks, window settings and the shared helpers of
// the reader, the decoders, replay and follow.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>

#include "korvantis_client_private.h"

void _korvantis_client_fatal(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
#ifdef KORVANTIS_CLIENT_FUZZ
   // The fuzz target counts a rejected input as handled; the message would only be noise.
   va_end(ap);
   throw Client_Fatal{};
#else
   vfprintf(stderr, fmt, ap);
   va_end(ap);
   fflush(stderr);
   exit(1);
#endif
}

void _client_event_deliver(Korvantis_Client *client, int id, void *object)
{
   Client_Event_Slot &slot = client->events[id];
   if (!slot.func || !_client_time_delivers(client, client->header.time)) return;
   Korvantis_Event *ev = static_cast<Korvantis_Event *>(malloc(sizeof(Korvantis_Event)));
   if (!ev) {
      EINA_LOG_ERR("safety check failed: ev == NULL");
      return;
   }
   ev->time = client->header.time;
   ev->data = object;
   slot.func(client, ev, slot.data);
   free(ev);
}

namespace {

void _list_free(Eina_List **list)
{
   void *data;
   EINA_LIST_FREE(*list, data) free(data);
}

Korvantis_Client *_client_new(char *path)
{
   Korvantis_Client *client = static_cast<Korvantis_Client *>(calloc(1, sizeof(Korvantis_Client)));
   Client_Indexes *index = client ? new (std::nothrow) Client_Indexes : nullptr;
   if (!client || !index) {
      EINA_LOG_ERR("safety check failed: client == NULL");
      free(client);
      free(path);
      return nullptr;
   }
   client->index = index;
   client->fd = -1;
   client->directory = korvantis_log_directory();
   client->path = path;
   return client;
}

bool _is_archive_path(const char *path)
{
   const char *dot = strrchr(path, '.');
   return dot && strcmp(dot, ".lz4") == 0;
}

}  // namespace

void _client_lists_free(Korvantis_Client *client)
{
   Korvantis_Snapshot &s = client->snapshot;
   _list_free(&s.cores);
   _list_free(&s.sensors);
   _list_free(&s.batteries);
   _list_free(&s.network);
   _list_free(&s.file_systems);
   _list_free(&s.processes);
   if (client->index) {
      client->index->cores.clear();
      client->index->sensors.clear();
      client->index->batteries.clear();
      client->index->network.clear();
      client->index->file_systems.clear();
      client->index->processes.clear();
   }
}

void _client_buffers_free(Korvantis_Client *client)
{
   free(client->zbuf.data);
   client->zbuf = Client_Zbuf{};
   free(client->buffer.data);
   client->buffer = Client_Buffer{};
}

bool _client_file_open(Korvantis_Client *client)
{
   if (!client->path) return false;
   int fd = open(client->path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) return false;
   struct stat st;
   if (fstat(fd, &st) == 0) {
      client->fd_dev = st.st_dev;
      client->fd_ino = st.st_ino;
   }
   client->fd = fd;
   client->retries = 0;
   return true;
}

void _client_file_close(Korvantis_Client *client)
{
   if (client->fd != -1) close(client->fd);
   client->fd = -1;
}

void _client_start_over(Korvantis_Client *client)
{
   _client_file_close(client);
   _client_buffers_free(client);
   client->offset = 0;
   client->size = 0;
   client->reset = EINA_FALSE;
   client->bounds_valid = EINA_FALSE;
   client->time_first = 0;
   client->time_last = 0;
   _client_lists_free(client);
}

Korvantis_Client *korvantis_client_path_open(char *path)
{
   Korvantis_Client *client = _client_new(path);
   if (!client || !path) return client;
   if (_is_archive_path(path))
      client->is_archive = EINA_TRUE;
   else
      _client_file_open(client);
   return client;
}

Korvantis_Client *korvantis_client_open(void)
{
   char *path = korvantis_log_path();
   return korvantis_client_path_open(path);
}

Korvantis_Client *korvantis_client_add(void)
{
   return _client_new(nullptr);
}

void korvantis_client_del(Korvantis_Client *client)
{
   if (!client) return;
   _client_follow_stop(client);
   _client_lists_free(client);
   _client_buffers_free(client);
   _client_file_close(client);
   free(client->path);
   free(client->directory);
   delete client->index;
   free(client);
}

void korvantis_client_event_callback_add(Korvantis_Client *client, int32_t id,
                                         Korvantis_Event_Cb callback, void *data)
{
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

void korvantis_client_follow_enabled_set(Korvantis_Client *client, Eina_Bool enabled)
{
   if (!client) return;
   client->follow = enabled ? EINA_TRUE : EINA_FALSE;
}

void korvantis_client_replay_time_start_set(Korvantis_Client *client, uint32_t start)
{
   if (!client) return;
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
   if (first) *first = 0;
   if (last) *last = 0;
   if (!client || !client->bounds_valid) return EINA_FALSE;
   if (first) *first = client->time_first;
   if (last) *last = client->time_last;
   return EINA_TRUE;
}

Eina_Bool korvantis_client_event_is_snapshot(Korvantis_Client *client)
{
   return client && client->header.type == EVENT_SNAPSHOT;
}
