// Fuzz target: arbitrary bytes read by the stream reader as a live log or as the
// decompressed contents of an archive. A rejected input ends in Client_Fatal, which the
// fuzz build of the reader throws instead of ending the process; through the C entry with an
// error callback, it is reported and the rest of the file dropped.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "client/client_handle.h"

namespace {

std::string g_path;

size_t g_sink;

void _event(Korvantis_Client *, Korvantis_Event *ev, void *data)
{
   // Text fields of the objects must end inside the record.
   intptr_t id = reinterpret_cast<intptr_t>(data);
   switch (id) {
      case KORVANTIS_EVENT_CORE_ADD:
      case KORVANTIS_EVENT_CORE_DEL:
         g_sink += strlen(static_cast<Core_Info *>(ev->data)->name);
         break;
      case KORVANTIS_EVENT_SENSOR_ADD:
      case KORVANTIS_EVENT_SENSOR_DEL:
         g_sink += strlen(static_cast<Sensor_Info *>(ev->data)->child_name);
         break;
      case KORVANTIS_EVENT_BATTERY_ADD:
      case KORVANTIS_EVENT_BATTERY_DEL:
         g_sink += strlen(static_cast<Battery_Info *>(ev->data)->model);
         break;
      case KORVANTIS_EVENT_NETWORK_ADD:
      case KORVANTIS_EVENT_NETWORK_DEL:
         g_sink += strlen(static_cast<Interface_Info *>(ev->data)->name);
         break;
      case KORVANTIS_EVENT_FILE_SYSTEM_ADD:
      case KORVANTIS_EVENT_FILE_SYSTEM_DEL:
         g_sink += strlen(static_cast<File_System_Info *>(ev->data)->type_name);
         break;
      case KORVANTIS_EVENT_PROCESS_ADD:
      case KORVANTIS_EVENT_PROCESS_DEL:
         g_sink += strlen(static_cast<Process_Record *>(ev->data)->path);
         break;
      case KORVANTIS_EVENT_POWER_ADD:
      case KORVANTIS_EVENT_POWER_DEL:
         g_sink += *static_cast<uint8_t *>(ev->data);
         break;
      case KORVANTIS_EVENT_GAP:
         g_sink += size_t(*static_cast<int32_t *>(ev->data));
         break;
   }
}

void _snapshot(Korvantis_Client *, Korvantis_Snapshot *s, void *)
{
   Eina_List *l;
   void *d;
   EINA_LIST_FOREACH(s->processes, l, d)
   g_sink += strlen(static_cast<Process_Record *>(d)->command);
   g_sink += eina_list_count(s->cores) + s->memory.total;
}

void _tick(Korvantis_Client *, const Korvantis_Tick *tick, void *)
{
   g_sink += tick->position + tick->interval + eina_list_count(tick->cores);
}

void _error(Korvantis_Client *, const char *message, void *)
{
   g_sink += strlen(message);
}

void _callbacks(Korvantis_Client *c)
{
   for (intptr_t id = 1; id <= 15; id++)
      korvantis_client_event_callback_add(c, int32_t(id), _event, reinterpret_cast<void *>(id));
   korvantis_client_snapshot_callback_set(c, _snapshot, nullptr);
   korvantis_client_tick_callback_set(c, _tick, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
   eina_init();
   char tmpl[] = "/tmp/kvfuzz.XXXXXX";
   if (!mkdtemp(tmpl)) abort();
   static std::string dir = tmpl;
   g_path = dir + "/input.log";
   atexit([] {
      unlink(g_path.c_str());
      rmdir(dir.c_str());
   });
   return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
   if (size < 1) return 0;
   uint8_t mode = data[0];
   data++;
   size--;
   // With bit 16 a window starts at the time the next four bytes give, so that the seek's
   // walk over the framing meets the input.
   uint32_t start = 0;
   if (mode & 16) {
      if (size < 4) return 0;
      memcpy(&start, data, 4);
      data += 4;
      size -= 4;
   }
   if (mode & 1) {
      // As the decompressed contents of an archive.
      Korvantis_Client *c = korvantis_client_add();
      if (!c) return 0;
      _callbacks(c);
      c->is_archive = EINA_TRUE;
      korvantis_client_replay_time_start_set(c, start);
      korvantis_client_replay_time_end_set(c, (mode & 2) ? UINT32_MAX : 0x60000000u);
      uint8_t *copy = static_cast<uint8_t *>(malloc(size ? size : 1));
      if (size) memcpy(copy, data, size);
      try {
         client_archive_bytes_read(c, copy, uint32_t(size));
      } catch (const Client_Fatal &) {
      }
      korvantis_client_del(c);
      return 0;
   }
   // As a live log, read in two passes: the first sees a prefix, the second the rest.
   size_t cut = (mode & 2) ? size / 2 : size;
   FILE *f = fopen(g_path.c_str(), "wb");
   if (!f) return 0;
   fwrite(data, 1, cut, f);
   fclose(f);
   Korvantis_Client *c = korvantis_client_path_open(strdup(g_path.c_str()));
   if (!c) return 0;
   _callbacks(c);
   if (mode & 4) {
      korvantis_client_replay_time_start_set(c, start);
      korvantis_client_replay_time_end_set(c, UINT32_MAX);
   } else {
      korvantis_client_follow_enabled_set(c, EINA_TRUE);
   }
   // The reader itself, or its C entry with an error callback, which reports a rejected
   // input and drops the rest of the file.
   bool entry = mode & 8;
   if (entry) korvantis_client_error_callback_set(c, _error, nullptr);
   auto pass = [&] {
      if (entry)
         korvantis_client_read(c);
      else
         client_read(c);
   };
   try {
      pass();
      if (cut < size) {
         f = fopen(g_path.c_str(), "ab");
         if (f) {
            fwrite(data + cut, 1, size - cut, f);
            fclose(f);
         }
         pass();
      }
   } catch (const Client_Fatal &) {
   }
   korvantis_client_del(c);
   return 0;
}
