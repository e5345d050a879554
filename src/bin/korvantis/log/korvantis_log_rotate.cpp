// Hourly (or minute) rotation of the live log, and the background compression of the copy
// it leaves.
#include "log/korvantis_log.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "base/korvantis_io.h"
#include "base/korvantis_guard.h"
#include "base/korvantis_util.h"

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

namespace {

// True when the live log is no longer where readers look for it: removed (someone cleaning
// the cache), or moved away or replaced under its name.
bool _live_log_gone(const Korvantis *korvantis)
{
   struct stat held, named;
   if (fstat(korvantis->log.buffer->fd, &held) != 0) return false;
   if (held.st_nlink == 0) return true;
   if (!korvantis->log.path || lstat(korvantis->log.path, &named) != 0) return errno == ENOENT;
   return named.st_dev != held.st_dev || named.st_ino != held.st_ino;
}

// Every tick written into a live log that is gone would be lost: a new live log takes its
// place, as after a rotation. The old one gets nothing more.
void _live_log_restart(Korvantis *korvantis)
{
   Log_Buffer *held = korvantis->log.buffer;
   char *held_path = korvantis->log.path;
   korvantis->log.buffer = nullptr;
   korvantis->log.path = nullptr;
   if (!korvantis_log_open(korvantis)) _open_failed();
   if (held->fd != -1) close(held->fd);
   free(held->data);
   free(held);
   free(held_path);
   fprintf(stderr, "WARN: the live log was removed or moved away; %s is started again\n",
           korvantis->log.path);
}

// The fall-back where the closed live log cannot be moved: a copy, with the closing records
// the live log itself never gets. False, with nothing left at copy, when it is incomplete.
bool _file_by_copy(const std::string &live, const std::string &copy, uint32_t time)
{
   if (!io_file_copy(live.c_str(), copy.c_str())) return false;
   uint32_t closing[4] = {EVENT_ROTATE, time, EVENT_CLOSE, time};
   Unique_Fd fd = io_open(copy.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW);
   bool ok = fd && _korvantis_log_frame_append(fd.get(), closing, sizeof(closing)) && fd.close();
   if (!ok) unlink(copy.c_str());
   return ok;
}

}  // namespace

Eina_Bool korvantis_log_rotate(Korvantis *korvantis)
{
   return korvantis_guard("copy", Eina_Bool(EINA_FALSE), [&]() -> Eina_Bool {
      if (!korvantis || !korvantis->config) return EINA_FALSE;
      if (korvantis->log.hour == KORVANTIS_LOG_CLOSED || !korvantis->log.buffer) return EINA_FALSE;
      // Looked at once a second: an fstat and an lstat.
      if (korvantis->log.checked != korvantis->poll_time) {
         korvantis->log.checked = korvantis->poll_time;
         if (_live_log_gone(korvantis)) {
            _live_log_restart(korvantis);
            return EINA_TRUE;
         }
      }
      const Korvantis_Config *config = korvantis->config;
      // Without either rotation there is no period to end and no name for a copy.
      if (!config->log.rotate_every_hour && !config->log.rotate_every_minute) return EINA_FALSE;
      // Only a clock that has passed the live log's period ends it: one set back lets the
      // live log carry on, so that the archive of the hour it came from is never replaced.
      if (_korvantis_log_period_of(config, time(nullptr)) <= korvantis->log.period)
         return EINA_FALSE;

      uint32_t rotate[2] = {EVENT_ROTATE, korvantis->poll_time};
      if (!config->log.save_history) {
         korvantis_log_write(korvantis, rotate, sizeof(rotate));
         korvantis_log_close(korvantis);
         if (!korvantis_log_open(korvantis)) _open_failed();
         return EINA_TRUE;
      }

      // The names are made before anything changes: should that fail, the live log goes on
      // as it is and the next tick tries again.
      std::string copy =
         _korvantis_log_copy_path(config, korvantis->log.hour, korvantis->log.minute);
      std::string live = korvantis->log.path ? korvantis->log.path : "";
      // The previous compression ends before the copy is made: should the clock bring the
      // same name round again, that thread would otherwise delete the new copy.
      _compress_join(korvantis);
      // Only the live log itself is ever moved by its name.
      if (_live_log_gone(korvantis)) {
         _live_log_restart(korvantis);
         return EINA_TRUE;
      }
      // The closed live log becomes the copy by its name: that needs no room, so a full
      // disk never costs the period. Its last frame goes into it through the descriptor.
      int err = EINVAL;
      bool moved = false, copied = false;
      if (!copy.empty() && !live.empty()) {
         moved = rename(live.c_str(), copy.c_str()) == 0;
         if (!moved) {
            err = errno;
            copied = _file_by_copy(live, copy, korvantis->poll_time);
         }
      }
      if (!moved && !copied) {
         // Nothing is thrown away: the live log is kept and appended to, and the rotation
         // is tried again at every tick; it stays filed under the period of its first
         // records.
         if (!korvantis->log.kept)
            fprintf(stderr, "ERR: cannot rotate %s into %s (%s): it is kept and appended to\n",
                    live.c_str(), copy.c_str(), strerror(err));
         korvantis->log.kept = EINA_TRUE;
         return EINA_FALSE;
      }
      bool was_kept = korvantis->log.kept;
      if (moved) {
         korvantis_log_write(korvantis, rotate, sizeof(rotate));
         korvantis_log_close(korvantis);
      } else {
         _korvantis_log_release(korvantis);
      }
      korvantis->log.archived = korvantis->log.period;
      if (!korvantis_log_open(korvantis)) _open_failed();
      if (was_kept) fprintf(stderr, "INFO: the kept live log is rotated into %s\n", copy.c_str());
      _compress_start(korvantis, copy);
      return EINA_TRUE;
   });
}
