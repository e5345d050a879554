// Hourly (or minute) rotation of the live log, and the background compression of the copy
// it leaves.
#include "korvantis_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "korvantis_io.h"
#include "korvantis_guard.h"
#include "korvantis_util.h"

namespace {

// Joins the compression thread of the last rotation, if any. Whoever waits for it is
// blocked (the sampling thread at a rotation, or the shutdown): the rest of the work then
// runs without its pauses.
void _compress_join(Korvantis *korvantis)
{
   if (!korvantis->log.rotate_thread) return;
   _korvantis_log_compress_hurry_set(true);
   eina_thread_join(*korvantis->log.rotate_thread);
   _korvantis_log_compress_hurry_set(false);
   free(korvantis->log.rotate_thread);
   korvantis->log.rotate_thread = nullptr;
}

[[noreturn]] void _open_failed()
{
   int err = errno;
   char *path = korvantis_log_path();
   fprintf(stderr, "ERR: open %s (%s)\n", path ? path : "(null)", strerror(err));
   free(path);
   exit(1);
}

}  // namespace

std::string _korvantis_log_copy_path(const Korvantis_Config *config, int hour, int minute)
{
   if (config->log.rotate_every_hour) return _korvantis_copy_path(hour, -1);
   if (config->log.rotate_every_minute) return _korvantis_copy_path(hour, minute);
   return std::string();
}

bool _korvantis_compress_thread_start(Korvantis *korvantis, Eina_Thread_Cb body, void *data)
{
   _compress_join(korvantis);
   auto *handle = static_cast<Eina_Thread *>(calloc(1, sizeof(Eina_Thread)));
   if (!handle) {
      EINA_LOG_ERR("safety check failed: korvantis->log.rotate_thread == NULL");
      return false;
   }
   if (!eina_thread_create(handle, EINA_THREAD_BACKGROUND, -1, body, data)) {
      fprintf(stderr, "ERR: eina_thread_create: log_background_compress\n");
      exit(1);
   }
   korvantis->log.rotate_thread = handle;
   return true;
}

namespace {

// Hands the copy to a new background compression thread.
void _compress_start(Korvantis *korvantis, const std::string &copy)
{
   char *path = strdup(copy.c_str());
   if (!path) {
      EINA_LOG_ERR("safety check failed: path == NULL");
      _compress_join(korvantis);
      return;
   }
   if (!_korvantis_compress_thread_start(korvantis, log_background_compress, path)) free(path);
}

}  // namespace

void *log_background_compress(void *data, Eina_Thread thread)
{
   (void)thread;
   char *path = static_cast<char *>(data);
   if (korvantis_log_compress(path, EINA_TRUE)) unlink(path);
   free(path);
   return nullptr;
}

void korvantis_log_rotate_join(Korvantis *korvantis)
{
   if (!korvantis) return;
   _compress_join(korvantis);
}

void korvantis_log_compress_hurry()
{
   _korvantis_log_compress_hurry_set(true);
}

Eina_Bool korvantis_log_rotate(Korvantis *korvantis)
{
   return korvantis_guard("copy", Eina_Bool(EINA_FALSE), [&]() -> Eina_Bool {
      if (!korvantis || !korvantis->config) return EINA_FALSE;
      if (korvantis->log.hour == KORVANTIS_LOG_CLOSED) return EINA_FALSE;
      const Korvantis_Config *config = korvantis->config;
      // Without either rotation there is no period to end and no name for a copy.
      if (!config->log.rotate_every_hour && !config->log.rotate_every_minute) return EINA_FALSE;
      time_t now = time(nullptr);
      struct tm local;
      localtime_r(&now, &local);
      if (config->log.rotate_every_hour && local.tm_hour == korvantis->log.hour) return EINA_FALSE;
      if (!config->log.rotate_every_hour && local.tm_hour == korvantis->log.hour &&
          local.tm_min == korvantis->log.minute)
         return EINA_FALSE;

      // The copy's name is made before anything changes: should it fail, the live log goes
      // on as it is and the next tick tries again.
      std::string copy;
      if (config->log.save_history)
         copy = _korvantis_log_copy_path(config, korvantis->log.hour, korvantis->log.minute);
      uint32_t rotate[2] = {EVENT_ROTATE, korvantis->poll_time};
      korvantis_log_write(korvantis, rotate, sizeof(rotate));
      korvantis_log_close(korvantis);

      if (!config->log.save_history) {
         if (!korvantis_log_open(korvantis)) _open_failed();
         return EINA_TRUE;
      }

      // The previous compression ends before the copy is made: should the clock bring the
      // same name round again, that thread would otherwise delete the new copy.
      _compress_join(korvantis);
      char *live = korvantis_log_path();
      bool copied = !copy.empty() && live && io_file_copy(live, copy.c_str());
      free(live);

      if (!korvantis_log_open(korvantis)) _open_failed();
      if (copied) _compress_start(korvantis, copy);
      return EINA_TRUE;
   });
}
