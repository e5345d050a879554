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

#include <memory>
#include <string>
#include <vector>

#include "base/korvantis_io.h"
#include "base/korvantis_guard.h"
#include "base/korvantis_util.h"

namespace {

// Joins the compression thread of the last rotation, if any. Whoever waits for it is
// blocked (the sampling thread at a rotation, or the shutdown): the rest of the work then
// runs without its pauses.
void _compress_join(Log_Stream *stream)
{
   if (!stream->rotate_thread) return;
   korvantis_log_compress_hurry_set(true);
   eina_thread_join(*stream->rotate_thread);
   korvantis_log_compress_hurry_set(false);
   free(stream->rotate_thread);
   stream->rotate_thread = nullptr;
}

[[noreturn]] void _open_failed(const Log_Stream *stream)
{
   int err = errno;
   char *path = log_stream_path(stream);
   fprintf(stderr, "ERR: open %s (%s)\n", path ? path : "(null)", strerror(err));
   free(path);
   korvantis_exit(1);
}

}  // namespace

std::string korvantis_log_copy_path(const Korvantis_Config *config, const Log_Stream *stream,
                                    int hour, int minute)
{
   if (config->log.rotate_every_hour) return korvantis_copy_path(hour, -1, stream->name);
   if (config->log.rotate_every_minute) return korvantis_copy_path(hour, minute, stream->name);
   return std::string();
}

bool korvantis_compress_thread_start(Log_Stream *stream, Eina_Thread_Cb body, void *data)
{
   _compress_join(stream);
   auto *handle = static_cast<Eina_Thread *>(calloc(1, sizeof(Eina_Thread)));
   if (!handle) {
      EINA_LOG_ERR("safety check failed: stream->rotate_thread == NULL");
      return false;
   }
   if (!eina_thread_create(handle, EINA_THREAD_BACKGROUND, -1, body, data)) {
      fprintf(stderr, "ERR: eina_thread_create: log_background_compress\n");
      korvantis_exit(1);
   }
   stream->rotate_thread = handle;
   return true;
}

namespace {

// Copies of other streams rotated in this tick, waiting for the main stream's compression
// thread. The sampling thread's.
std::vector<std::string> g_beside;

// Hands the copy, and the copies waiting beside it, to a new background compression thread.
void _compress_start(Log_Stream *stream, const std::string &copy)
{
   std::vector<std::string> *copies = nullptr;
   // The small copies beside it first: their archives are not held up.
   bool listed = korvantis_guard("path", false, [&] {
      auto list = std::make_unique<std::vector<std::string>>(g_beside);
      if (!copy.empty()) list->push_back(copy);
      copies = list.release();
      return true;
   });
   if (!listed) {
      _compress_join(stream);
      return;
   }
   g_beside.clear();
   if (!korvantis_compress_thread_start(stream, log_background_compress_all, copies)) delete copies;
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

void *log_background_compress_all(void *data, Eina_Thread thread)
{
   auto *copies = static_cast<std::vector<std::string> *>(data);
   for (const std::string &copy : *copies) {
      char *path = strdup(copy.c_str());
      if (path) log_background_compress(path, thread);
   }
   delete copies;
   return nullptr;
}

void log_stream_beside_compress(Log_Stream *stream)
{
   if (!g_beside.empty()) _compress_start(stream, std::string());
}

void log_stream_rotate_join(Log_Stream *stream)
{
   _compress_join(stream);
}

void korvantis_log_rotate_join(Korvantis *korvantis)
{
   if (korvantis) log_stream_rotate_join(&korvantis->log);
}

void korvantis_log_compress_hurry()
{
   korvantis_log_compress_hurry_set(true);
}

namespace {

// True when the live log is no longer where readers look for it: removed (someone cleaning
// the cache), or moved away or replaced under its name.
bool _live_log_gone(const Log_Stream *stream)
{
   struct stat held, named;
   if (fstat(stream->buffer->fd, &held) != 0) return false;
   if (held.st_nlink == 0) return true;
   if (!stream->path || lstat(stream->path, &named) != 0) return errno == ENOENT;
   return named.st_dev != held.st_dev || named.st_ino != held.st_ino;
}

// Every tick written into a live log that is gone would be lost: a new live log takes its
// place, as after a rotation. The old one gets nothing more.
void _live_log_restart(Korvantis *korvantis, Log_Stream *stream)
{
   // The directory may be a new one that another daemon has taken since the lock was last
   // looked at: this daemon then ends here, before its open could cut that one's live log.
   korvantis_log_lock_keep();
   Log_Buffer *held = stream->buffer;
   char *held_path = stream->path;
   stream->buffer = nullptr;
   stream->path = nullptr;
   if (!log_stream_open(korvantis, stream)) _open_failed(stream);
   if (held->fd != -1) close(held->fd);
   log_buffer_free(held);
   free(held_path);
   fprintf(stderr, "WARN: the live log was removed or moved away; %s is started again\n",
           stream->path);
}

// The fall-back where the closed live log cannot be moved: a copy, with the closing records
// the live log itself never gets. False, with nothing left at copy, when it is incomplete.
bool _file_by_copy(const std::string &live, const std::string &copy, uint32_t time)
{
   if (!io_file_copy(live.c_str(), copy.c_str())) return false;
   uint32_t closing[4] = {EVENT_ROTATE, time, EVENT_CLOSE, time};
   Unique_Fd fd = io_open(copy.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW);
   bool ok = fd && korvantis_log_frame_append(fd.get(), closing, sizeof(closing)) && fd.close();
   if (!ok) unlink(copy.c_str());
   return ok;
}

}  // namespace

Eina_Bool korvantis_log_rotate(Korvantis *korvantis)
{
   return korvantis ? log_stream_rotate(korvantis, &korvantis->log) : EINA_FALSE;
}

Eina_Bool log_stream_rotate(Korvantis *korvantis, Log_Stream *stream, bool beside_main)
{
   return korvantis_guard("copy", Eina_Bool(EINA_FALSE), [&]() -> Eina_Bool {
      if (!korvantis->config) return EINA_FALSE;
      if (stream->hour == KORVANTIS_LOG_CLOSED || !stream->buffer) return EINA_FALSE;
      // Looked at once a second: an fstat and an lstat.
      if (stream->checked != korvantis->poll_time) {
         stream->checked = korvantis->poll_time;
         if (_live_log_gone(stream)) {
            _live_log_restart(korvantis, stream);
            return EINA_TRUE;
         }
      }
      const Korvantis_Config *config = korvantis->config;
      // Without either rotation there is no period to end and no name for a copy.
      if (!config->log.rotate_every_hour && !config->log.rotate_every_minute) return EINA_FALSE;
      // Only a clock that has passed the live log's period ends it: one set back lets the
      // live log carry on, so that the archive of the hour it came from is never replaced.
      // The tick's own stamp tells, so that its records land in the period they name.
      if (korvantis_log_period_of(config, korvantis_log_clock(korvantis)) <= stream->period)
         return EINA_FALSE;

      uint32_t rotate[2] = {EVENT_ROTATE, korvantis->poll_time};
      if (!config->log.save_history) {
         log_stream_write(stream, rotate, sizeof(rotate));
         log_stream_close(korvantis, stream);
         if (!log_stream_open(korvantis, stream)) _open_failed(stream);
         return EINA_TRUE;
      }

      // The names are made before anything changes: should that fail, the live log goes on
      // as it is and the next tick tries again.
      std::string copy = korvantis_log_copy_path(config, stream, stream->hour, stream->minute);
      std::string live = stream->path ? stream->path : "";
      // The previous compression ends before the copy is made: should the clock bring the
      // same name round again, that thread would otherwise delete the new copy.
      _compress_join(stream);
      // Only the live log itself is ever moved by its name.
      if (_live_log_gone(stream)) {
         _live_log_restart(korvantis, stream);
         return EINA_TRUE;
      }
      // Yesterday's files of this name are kept as a day before the new ones replace them.
      korvantis_days_file(config, copy, stream->period);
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
         if (!stream->kept)
            fprintf(stderr, "ERR: cannot rotate %s into %s (%s): it is kept and appended to\n",
                    live.c_str(), copy.c_str(), strerror(err));
         stream->kept = EINA_TRUE;
         return EINA_FALSE;
      }
      bool was_kept = stream->kept;
      if (moved) {
         log_stream_write(stream, rotate, sizeof(rotate));
         log_stream_close(korvantis, stream);
      } else {
         log_stream_release(stream);
      }
      stream->archived = stream->period;
      if (!log_stream_open(korvantis, stream)) _open_failed(stream);
      if (was_kept) fprintf(stderr, "INFO: the kept live log is rotated into %s\n", copy.c_str());
      if (beside_main && korvantis_guard("copies", false, [&] {
             g_beside.push_back(copy);
             return true;
          }))
         return EINA_TRUE;
      _compress_start(stream, copy);
      // Once a period, with the main stream: not at every tick of a live log that is kept.
      if (!stream->name) korvantis_days_prune(config);
      return EINA_TRUE;
   });
}
