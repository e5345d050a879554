// The log writer: records of one tick are appended to a buffer, then compressed into one
// LZ4 frame and appended to the live log with one write. Also the single-instance lock.
#include "log/korvantis_log.h"

#include <errno.h>
#include <fcntl.h>
#include <lz4frame.h>
#include <stdio.h>
#include <malloc.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "base/korvantis_io.h"
#include "base/korvantis_guard.h"
#include "log/korvantis_stream.h"
#include "base/korvantis_util.h"

namespace {

struct Event_Head {
   uint32_t type;
   uint32_t time;
};
static_assert(sizeof(Event_Head) == KORVANTIS_EVENT_HEADER_SIZE);

bool _kind_has_header(uint32_t kind)
{
   return kind - 1u <= 4u;
}

// The head of a record, the one place it is made: the event header, then the message header
// when `with_message` (the writer's calls for one kind: 1 to 5; an object or a list always).
// Returns its length, 8 or 20.
size_t _message_head(uint8_t *out, Event_Type event, uint32_t time, Message_Header msg,
                     bool with_message)
{
   Event_Head head = {uint32_t(event), time};
   memcpy(out, &head, sizeof(head));
   if (!with_message) return sizeof(head);
   memcpy(out + sizeof(head), &msg, sizeof(msg));
   return sizeof(head) + sizeof(msg);
}

// One frame per tick: blocks of up to 256 KiB, every other preference at its default.
LZ4F_preferences_t _frame_preferences()
{
   LZ4F_preferences_t prefs;
   memset(&prefs, 0, sizeof(prefs));
   prefs.frameInfo.blockSizeID = LZ4F_max256KB;
   return prefs;
}

// The frame of a tick that outgrew one block: its bytes are compressed a block at a time as
// they are written, so that a tick of many records (every process listed) never holds them
// all. A tick within one block is compressed whole at the end, as LZ4F_compressFrame frames
// it (a smaller block size and independent blocks for small data).
constexpr uint32_t TICK_BLOCK = 256 * 1024;

struct Tick_Frame {
   const Log_Buffer *buffer = nullptr;
   LZ4F_cctx *cctx = nullptr;
   uint8_t *out = nullptr;  // the frame so far
   size_t length = 0;
   size_t capacity = 0;
};

// The frames in progress, one per stream at most; a stream's writer runs on one thread, the
// lock only keeps two streams' threads apart.
std::mutex g_frames_lock;
std::vector<Tick_Frame> g_frames;

Tick_Frame *_frame_find(const Log_Buffer *buffer)
{
   for (Tick_Frame &f : g_frames)
      if (f.buffer == buffer) return &f;
   return nullptr;
}

void _frame_free(Tick_Frame *frame)
{
   LZ4F_freeCompressionContext(frame->cctx);
   free(frame->out);
   *frame = g_frames.back();
   g_frames.pop_back();
}

// Room in the frame for `more` bytes of compressed output.
bool _frame_reserve(Tick_Frame *frame, size_t more)
{
   if (frame->capacity - frame->length >= more) return true;
   size_t grown = std::max(frame->length + more, frame->capacity + frame->capacity / 2);
   void *tmp = realloc(frame->out, grown);
   if (!tmp) {
      EINA_LOG_ERR("safety check failed: tmp == NULL");
      return false;
   }
   frame->out = static_cast<uint8_t *>(tmp);
   frame->capacity = grown;
   return true;
}

// Compresses the buffer's pending bytes into the tick's frame (begun first when there is
// none); the pending bytes are then gone. False, with them kept, when that cannot be done.
bool _frame_feed(Log_Buffer *buffer)
{
   std::lock_guard<std::mutex> guard(g_frames_lock);
   Tick_Frame *frame = _frame_find(buffer);
   LZ4F_preferences_t prefs = _frame_preferences();
   // Whole blocks are fed: each goes out as one block, as one call over all the bytes does.
   prefs.autoFlush = 1;
   if (!frame) {
      Tick_Frame fresh;
      fresh.buffer = buffer;
      if (LZ4F_isError(LZ4F_createCompressionContext(&fresh.cctx, LZ4F_VERSION))) return false;
      g_frames.push_back(fresh);
      frame = &g_frames.back();
      size_t n = _frame_reserve(frame, LZ4F_HEADER_SIZE_MAX)
                    ? LZ4F_compressBegin(frame->cctx, frame->out, frame->capacity, &prefs)
                    : size_t(-1);
      if (LZ4F_isError(n)) {
         _frame_free(frame);
         return false;
      }
      frame->length = n;
   }
   size_t bound = LZ4F_compressBound(buffer->length, &prefs);
   if (!_frame_reserve(frame, bound)) return false;
   size_t n =
      LZ4F_compressUpdate(frame->cctx, frame->out + frame->length, frame->capacity - frame->length,
                          buffer->data, buffer->length, nullptr);
   if (LZ4F_isError(n)) return false;
   frame->length += n;
   buffer->length = 0;
   return true;
}

// Appends all bytes to the live log, or ends the process with `message` naming the file
// and the cause. A write cut short (the disk is full) is carried on, so that the call that
// fails tells why; whatever part of the bytes did get in is cut off again, so that the log
// still ends on a whole frame.
void _log_write_or_exit(int fd, const char *path, const void *data, size_t size,
                        const char *message)
{
   const auto *bytes = static_cast<const uint8_t *>(data);
   size_t done = 0;
   const char *cause = nullptr;
   bool room_made = false;
   while (done < size) {
      ssize_t n = io_write_once(fd, bytes + done, size - done);
      // A full disk first costs the oldest day kept, once, before it stops the daemon.
      if (n < 0 && errno == ENOSPC && !room_made) {
         room_made = true;
         if (korvantis_days_remove_oldest()) continue;
         errno = ENOSPC;
      }
      if (n < 0) {
         cause = strerror(errno);
         break;
      }
      if (n == 0) {
         cause = "short write";
         break;
      }
      done += size_t(n);
   }
   if (!cause) return;
   off_t end = lseek(fd, 0, SEEK_CUR);
   if (done && end >= off_t(done) && ftruncate(fd, end - off_t(done)) == 0)
      lseek(fd, end - off_t(done), SEEK_SET);
   fprintf(stderr, message, path ? path : "(null)", cause);
   korvantis_exit(1);
}

}  // namespace

time_t korvantis_log_clock(const Korvantis *korvantis)
{
   if (korvantis && korvantis->poll_time) return time_t(korvantis->poll_time);
   struct timespec now;
   clock_gettime(CLOCK_REALTIME, &now);
   return now.tv_sec;
}

int64_t korvantis_log_period_length(const Korvantis_Config *config)
{
   if (config && !config->log.rotate_every_hour && config->log.rotate_every_minute) return 60;
   return 3600;
}

int64_t korvantis_log_period_of(const Korvantis_Config *config, time_t t)
{
   struct tm local;
   if (!localtime_r(&t, &local)) return int64_t(t);
   int64_t into = local.tm_sec;
   if (korvantis_log_period_length(config) == 3600) into += int64_t(local.tm_min) * 60;
   return int64_t(t) - into;
}

const Stream_Format &log_stream_format(const Log_Stream *stream)
{
   return stream && stream->format ? *stream->format : korvantis_log_format;
}

char *log_stream_path(const Log_Stream *stream)
{
   if (!stream || !stream->name) return korvantis_log_path();
   std::string path = korvantis_live_log_path(stream->name);
   return path.empty() ? nullptr : strdup(path.c_str());
}

namespace {

// Appends to the pending bytes, which never grow past one block.
void _pending_append(Log_Buffer *buffer, const uint8_t *data, uint32_t size)
{
   if (!buffer->data) {
      buffer->data = static_cast<uint8_t *>(malloc(size));
      if (!buffer->data) {
         EINA_LOG_ERR("safety check failed: buffer->data == NULL");
         return;
      }
      memcpy(buffer->data, data, size);
      buffer->length = size;
      return;
   }
   if (size > UINT32_MAX - buffer->length) return;
   size_t need = size_t(buffer->length) + size;
   // The record keeps no capacity of its own: the allocator knows it. Growing by half again
   // keeps a tick of many small records from copying the whole tick at every append.
   if (need > malloc_usable_size(buffer->data)) {
      size_t grown = std::min(std::max(need, size_t(buffer->length) + buffer->length / 2),
                              std::max(need, size_t(TICK_BLOCK)));
      void *tmp = realloc(buffer->data, grown);
      if (!tmp && grown > need) tmp = realloc(buffer->data, need);
      if (!tmp) {
         EINA_LOG_ERR("safety check failed: tmp == NULL");
         return;
      }
      buffer->data = static_cast<uint8_t *>(tmp);
   }
   memcpy(buffer->data + buffer->length, data, size);
   buffer->length += size;
}

}  // namespace

void log_stream_write(Log_Stream *stream, const void *data, uint32_t size)
{
   if (!stream || !stream->buffer || size == 0) return;
   Log_Buffer *buffer = stream->buffer;
   const auto *bytes = static_cast<const uint8_t *>(data);
   // A full block of pending bytes goes into the tick's frame before more are added.
   while (buffer->length + uint64_t(size) > TICK_BLOCK && buffer->length <= TICK_BLOCK) {
      uint32_t room = TICK_BLOCK - buffer->length;
      _pending_append(buffer, bytes, room);
      if (buffer->length != TICK_BLOCK || !_frame_feed(buffer)) break;
      bytes += room;
      size -= room;
   }
   _pending_append(buffer, bytes, size);
}

void log_stream_header(const Korvantis *korvantis, Log_Stream *stream, Event_Type event,
                       Message_Header msg)
{
   if (!stream->buffer) return;
   uint8_t head[KORVANTIS_MESSAGE_RECORD_SIZE];
   if (event == EVENT_BROADCAST) {
      // The interval and the marker come between the event header and any message header.
      log_stream_write(stream, head,
                       uint32_t(_message_head(head, event, korvantis->poll_time, {}, false)));
      int32_t interval = korvantis->interval;
      log_stream_write(stream, &interval, sizeof(interval));
      log_stream_write(stream, korvantis_broadcast_marker, sizeof(korvantis_broadcast_marker));
      if (_kind_has_header(msg.kind)) log_stream_write(stream, &msg, sizeof(msg));
      return;
   }
   log_stream_write(
      stream, head,
      uint32_t(_message_head(head, event, korvantis->poll_time, msg, _kind_has_header(msg.kind))));
}

void log_stream_obj_write(const Korvantis *korvantis, Log_Stream *stream, Event_Type event,
                          Message_Header msg, const void *obj, size_t size)
{
   if (!stream->buffer) return;
   if (size > UINT32_MAX - KORVANTIS_MESSAGE_RECORD_SIZE) return;
   uint8_t *buf = static_cast<uint8_t *>(malloc(KORVANTIS_MESSAGE_RECORD_SIZE + size));
   if (!buf) {
      EINA_LOG_ERR("safety check failed: buf == NULL");
      return;
   }
   size_t off = _message_head(buf, event, korvantis->poll_time, msg, true);
   if (size) memcpy(buf + off, obj, size);
   log_stream_write(stream, buf, uint32_t(off + size));
   free(buf);
}

void log_stream_list_write(const Korvantis *korvantis, Log_Stream *stream, Event_Type event,
                           Message_Header msg, const Eina_List *list, size_t size)
{
   if (!stream->buffer || !list) return;
   size_t n = eina_list_count(list);
   if (n == 0) return;
   if (size && n > (UINT32_MAX - KORVANTIS_MESSAGE_RECORD_SIZE) / size) return;
   uint8_t *buf = static_cast<uint8_t *>(malloc(KORVANTIS_MESSAGE_RECORD_SIZE + n * size));
   if (!buf) {
      EINA_LOG_ERR("safety check failed: buf == NULL");
      return;
   }
   size_t off = _message_head(buf, event, korvantis->poll_time, msg, true);
   const Eina_List *l;
   const void *obj;
   EINA_LIST_FOREACH(list, l, obj)
   {
      memcpy(buf + off, obj, size);
      off += size;
   }
   log_stream_write(stream, buf, uint32_t(off));
   free(buf);
}

void log_stream_diff(const Korvantis *korvantis, Log_Stream *stream, Message_Header msg,
                     int64_t delta)
{
   if (!stream->buffer) return;
   uint32_t change;
   uint32_t width;
   if (delta == int64_t(int8_t(delta))) {
      change = CHANGE_I8;
      width = 1;
   } else if (delta == int64_t(int16_t(delta))) {
      change = CHANGE_I16;
      width = 2;
   } else if (delta == int64_t(int32_t(delta))) {
      change = CHANGE_I32;
      width = 4;
   } else {
      change = CHANGE_I64;
      width = 8;
   }
   uint8_t record[KORVANTIS_MESSAGE_RECORD_SIZE + sizeof(change) + sizeof(delta)];
   size_t length =
      _message_head(record, EVENT_MESSAGE, korvantis->poll_time, msg, _kind_has_header(msg.kind));
   memcpy(record + length, &change, sizeof(change));
   // Little-endian: the low-order bytes come first.
   memcpy(record + length + sizeof(change), &delta, width);
   log_stream_write(stream, record, uint32_t(length + sizeof(change) + width));
}

bool korvantis_log_frame_append(int fd, const void *data, size_t size)
{
   LZ4F_preferences_t prefs = _frame_preferences();
   size_t bound = LZ4F_compressFrameBound(size, &prefs);
   std::unique_ptr<void, decltype(&free)> out(malloc(bound), free);
   if (!out) return false;
   size_t n = LZ4F_compressFrame(out.get(), bound, data, size, &prefs);
   return !LZ4F_isError(n) && io_write_all(fd, out.get(), n);
}

void log_stream_crush(Log_Stream *stream)
{
   if (!stream || !stream->buffer) return;
   Log_Buffer *buffer = stream->buffer;
   bool streamed;
   {
      std::lock_guard<std::mutex> guard(g_frames_lock);
      streamed = _frame_find(buffer) != nullptr;
   }
   if (streamed) {
      // The rest of a tick that outgrew a block, the frame's end, and the frame written
      // whole; the memory the tick took goes back to the system.
      bool fed = buffer->length == 0 || _frame_feed(buffer);
      std::lock_guard<std::mutex> guard(g_frames_lock);
      Tick_Frame *frame = _frame_find(buffer);
      size_t end = size_t(-1);
      if (fed && _frame_reserve(frame, LZ4F_compressBound(0, nullptr) + 8))
         end = LZ4F_compressEnd(frame->cctx, frame->out + frame->length,
                                frame->capacity - frame->length, nullptr);
      if (LZ4F_isError(end)) {
         // Out of memory: the tick's records are lost, the log stays whole frames.
         fprintf(stderr, "ERR: LZ4F_compressEnd %s\n", LZ4F_getErrorName(end));
      } else {
         frame->length += end;
         _log_write_or_exit(buffer->fd, stream->path, frame->out, frame->length,
                            "ERR: write () %s: %s\n");
      }
      _frame_free(frame);
      free(buffer->data);
      buffer->data = nullptr;
      buffer->length = 0;
      malloc_trim(0);
      return;
   }
   LZ4F_preferences_t prefs = _frame_preferences();
   size_t bound = LZ4F_compressFrameBound(buffer->length, &prefs);
   void *out = malloc(bound);
   if (!out) {
      EINA_LOG_ERR("safety check failed: out == NULL");
      return;
   }
   size_t size = LZ4F_compressFrame(out, bound, buffer->data, buffer->length, &prefs);
   if (LZ4F_isError(size)) {
      // Cannot happen with a buffer of the frame bound; keep the bytes for the next tick.
      fprintf(stderr, "ERR: LZ4F_compressFrame %s\n", LZ4F_getErrorName(size));
      free(out);
      return;
   }
   _log_write_or_exit(buffer->fd, stream->path, out, size, "ERR: write () %s: %s\n");
   free(out);
   free(buffer->data);
   buffer->data = nullptr;
   buffer->length = 0;
}

void log_stream_flush(Log_Stream *stream)
{
   if (!stream || !stream->buffer) return;
   Log_Buffer *buffer = stream->buffer;
   if (buffer->length == 0) return;
   _log_write_or_exit(buffer->fd, stream->path, buffer->data, buffer->length,
                      "ERR: write() %s: %s\n");
   free(buffer->data);
   buffer->data = nullptr;
   buffer->length = 0;
}

Log_Buffer *log_stream_open(const Korvantis *korvantis, Log_Stream *stream)
{
   // Filed under the current period, unless this run archived that one (or a later one)
   // already: the clock was set back, and an archive made minutes ago must not be replaced.
   int64_t period = korvantis_log_period_of(korvantis->config, korvantis_log_clock(korvantis));
   if (stream->archived && period <= stream->archived)
      period = stream->archived + korvantis_log_period_length(korvantis->config);
   time_t start = time_t(period);
   struct tm local;
   localtime_r(&start, &local);
   char *path = log_stream_path(stream);
   if (!path) return nullptr;
   free(stream->path);
   stream->path = path;
   Log_Buffer *buffer = static_cast<Log_Buffer *>(calloc(1, sizeof(Log_Buffer)));
   if (!buffer) return nullptr;
   Unique_Fd fd(korvantis_file_open_own(path, O_WRONLY | O_TRUNC, 0600));
   if (!fd) {
      free(buffer);
      stream->buffer = nullptr;
      return nullptr;
   }
   buffer->fd = fd.release();
   stream->buffer = buffer;
   stream->hour = uint8_t(local.tm_hour);
   stream->minute = uint8_t(local.tm_min);
   stream->period = period;
   stream->kept = EINA_FALSE;
   return buffer;
}

void log_buffer_free(Log_Buffer *buffer)
{
   if (!buffer) return;
   {
      std::lock_guard<std::mutex> guard(g_frames_lock);
      if (Tick_Frame *frame = _frame_find(buffer)) _frame_free(frame);
   }
   free(buffer->data);
   free(buffer);
}

void log_stream_release(Log_Stream *stream)
{
   Log_Buffer *buffer = stream->buffer;
   if (!buffer) return;
   if (buffer->fd != -1) close(buffer->fd);
   log_buffer_free(buffer);
   stream->buffer = nullptr;
   free(stream->path);
   stream->path = nullptr;
}

void log_stream_close(const Korvantis *korvantis, Log_Stream *stream)
{
   if (!stream->buffer) return;
   uint8_t head[KORVANTIS_MESSAGE_RECORD_SIZE];
   log_stream_write(stream, head,
                    uint32_t(_message_head(head, EVENT_CLOSE, korvantis->poll_time, {}, false)));
   log_stream_crush(stream);
   log_stream_release(stream);
}

// The exported writer: the daemon's main stream.

void korvantis_log_write(Korvantis *korvantis, const void *data, uint32_t size)
{
   if (korvantis) log_stream_write(&korvantis->log, data, size);
}

void korvantis_log_header(Korvantis *korvantis, Event_Type event, Message_Header msg)
{
   if (korvantis) log_stream_header(korvantis, &korvantis->log, event, msg);
}

void korvantis_log_obj_write(Korvantis *korvantis, Event_Type event, Message_Header msg,
                             const void *obj, size_t size)
{
   if (korvantis) log_stream_obj_write(korvantis, &korvantis->log, event, msg, obj, size);
}

void korvantis_log_list_write(Korvantis *korvantis, Event_Type event, Message_Header msg,
                              const Eina_List *list, size_t size)
{
   if (korvantis) log_stream_list_write(korvantis, &korvantis->log, event, msg, list, size);
}

void korvantis_log_diff(Korvantis *korvantis, Message_Header msg, int64_t delta)
{
   if (korvantis) log_stream_diff(korvantis, &korvantis->log, msg, delta);
}

void korvantis_log_crush(Korvantis *korvantis)
{
   if (korvantis) log_stream_crush(&korvantis->log);
}

void korvantis_log_flush(Korvantis *korvantis)
{
   if (korvantis) log_stream_flush(&korvantis->log);
}

Log_Buffer *korvantis_log_open(Korvantis *korvantis)
{
   return korvantis ? log_stream_open(korvantis, &korvantis->log) : nullptr;
}

void korvantis_log_close(Korvantis *korvantis)
{
   if (korvantis) log_stream_close(korvantis, &korvantis->log);
}

namespace {

// The lock this process holds, -1 for none; and whether its name is not this process's to
// remove. Read by the exit hook, which may run on any thread.
std::atomic<int> g_lock_fd{-1};
std::atomic<bool> g_lock_lost{false};

bool _same_file(const struct stat &a, const struct stat &b)
{
   return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Log_Lock_State _lock_keep(int fd)
{
   std::string path = korvantis_lock_path();
   struct stat held, named;
   if (path.empty() || fstat(fd, &held) != 0) return LOG_LOCK_KEPT;
   if (held.st_nlink > 0 && lstat(path.c_str(), &named) == 0 && _same_file(held, named))
      return LOG_LOCK_KEPT;
   g_lock_lost = true;
   korvantis_log_directory_claim();
   Unique_Fd fresh(korvantis_file_open_own(path.c_str(), O_RDONLY, 0600));
   if (!fresh) return LOG_LOCK_MISSING;
   if (flock(fresh.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return LOG_LOCK_MISSING;
      // Another daemon records into the directory now: this one writes nothing more, and
      // ends at once from this thread (the handlers registered with at_quick_exit run; the
      // static objects other threads are waiting on are not destroyed under them).
      printf("Program already running!\n");
      fflush(stdout);
      quick_exit(0);
   }
   // Removed again in between: the next look tries again.
   if (fstat(fresh.get(), &held) != 0 || lstat(path.c_str(), &named) != 0 ||
       !_same_file(held, named))
      return LOG_LOCK_MISSING;
   // The lock belongs to the open file, which the old number now names; the old file's
   // lock goes with its last descriptor.
   if (dup3(fresh.get(), fd, O_CLOEXEC) < 0) return LOG_LOCK_MISSING;
   g_lock_lost = false;
   return LOG_LOCK_TAKEN_AGAIN;
}

int _log_lock()
{
   std::string path = korvantis_lock_path();
   if (path.empty()) {
      fprintf(stderr, "ERR: HOME is not set\n");
      exit(1);
   }
   // The log directory only, never its parents: without ~/.cache the open below fails.
   korvantis_log_directory_claim();
   for (;;) {
      Unique_Fd fd(korvantis_file_open_own(path.c_str(), O_RDONLY, 0600));
      if (!fd) {
         fprintf(stderr, "ERR: open %s (%s)\n\n", path.c_str(), strerror(errno));
         exit(1);
      }
      if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
         if (errno == EWOULDBLOCK) {
            printf("Program already running!\n");
            fflush(stdout);
            exit(0);
         }
         fprintf(stderr, "ERR: flock  %s\n\n", strerror(errno));
         exit(1);
      }
      // A daemon that was stopping may have removed the file between our open and our
      // lock: then we hold a lock on a file nobody else can find. Take it again.
      struct stat held, named;
      if (fstat(fd.get(), &held) == 0 && lstat(path.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino)
         return fd.release();
   }
}

}  // namespace

int korvantis_log_lock(void)
{
   int fd = korvantis_guard("path", -1, [] { return _log_lock(); });
   // Without the lock the daemon must not run: ended as when the lock file cannot be opened.
   if (fd < 0) exit(1);
   g_lock_fd = fd;
   g_lock_lost = false;
   return fd;
}

Log_Lock_State korvantis_log_lock_keep()
{
   int fd = g_lock_fd;
   if (fd < 0) return LOG_LOCK_KEPT;
   return korvantis_guard("path", LOG_LOCK_MISSING, [&] { return _lock_keep(fd); });
}

bool korvantis_log_lock_lost()
{
   return g_lock_lost;
}

void korvantis_log_unlock(int fd)
{
   if (fd < 0) return;
   if (fd == g_lock_fd) g_lock_fd = -1;
   if (g_lock_lost) {
      close(fd);
      return;
   }
   // Remove the name first: a daemon starting now then creates a fresh file instead of
   // locking the one we are about to release.
   korvantis_guard("path", [] {
      std::string path = korvantis_lock_path();
      if (!path.empty()) unlink(path.c_str());
   });
   flock(fd, LOCK_UN);
   close(fd);
}
