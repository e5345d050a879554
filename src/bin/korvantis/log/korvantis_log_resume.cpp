// Restart resume: the live log and the unfinished copies an earlier run left behind.
#include "log/korvantis_log.h"

#include <errno.h>
#include <fcntl.h>
#include <lz4frame.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/korvantis_guard.h"
#include "base/korvantis_io.h"
#include "base/korvantis_util.h"

namespace {

struct Log_Scan {
   size_t whole = 0;         // end of the last sound frame before anything else
   bool closed = false;      // that frame ends with EVENT_CLOSE
   bool damaged = false;     // more than a torn tail follows `whole`
   uint32_t first_time = 0;  // time of the first record; 0 when there is none
   uint32_t last_time = 0;   // time of the last record up to `whole`
};

struct Frame_Dctx {
   LZ4F_dctx *dctx = nullptr;
   Frame_Dctx()
   {
      if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) dctx = nullptr;
   }
   ~Frame_Dctx()
   {
      if (dctx) LZ4F_freeDecompressionContext(dctx);
   }
   Frame_Dctx(const Frame_Dctx &) = delete;
   Frame_Dctx &operator=(const Frame_Dctx &) = delete;
};

// What lies at a point of a live log: a sound frame (whole, and its records can be walked
// to their end: a reader takes it), the start of a frame cut short, or something broken.
enum class Frame_Read { sound, cut_short, broken };

// Decodes the frame at the start of bytes into records; a sound frame's length goes to
// `length`.
Frame_Read _frame_read(const Stream_Format &format, Frame_Dctx &d, const uint8_t *bytes,
                       size_t size, std::string &records, size_t *length)
{
   records.clear();
   char out[65536];
   size_t pos = 0;
   Frame_Read read = Frame_Read::cut_short;
   while (pos < size) {
      size_t in_len = size - pos;
      size_t out_len = sizeof(out);
      size_t hint = LZ4F_decompress(d.dctx, out, &out_len, bytes + pos, &in_len, nullptr);
      if (LZ4F_isError(hint)) {
         read = Frame_Read::broken;
         break;
      }
      records.append(out, out_len);
      pos += in_len;
      if (hint == 0) {
         bool walks = records.empty() ||
                      stream_last_event(format, reinterpret_cast<const uint8_t *>(records.data()),
                                        records.size()) != 0;
         if (!walks) return Frame_Read::broken;
         *length = pos;
         return Frame_Read::sound;
      }
      if (in_len == 0 && out_len == 0) {
         read = Frame_Read::broken;
         break;
      }
   }
   LZ4F_resetDecompressionContext(d.dctx);
   return read;
}

uint32_t _u32(const std::string &s, size_t at)
{
   uint32_t v;
   memcpy(&v, s.data() + at, sizeof(v));
   return v;
}

// Walks the frames of a live log left by an earlier run. What follows the last sound frame
// is a torn tail when it is a frame cut short (a crash in the middle of a write) or zeros (a
// power loss can leave those); anything else, and above all a sound frame behind it, means
// the log is damaged before its tail.
Log_Scan _log_scan(const Stream_Format &format, int fd, size_t size)
{
   Log_Scan scan;
   Frame_Dctx d;
   if (!d.dctx) return scan;
   void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
   if (map == MAP_FAILED) return scan;
   auto unmap = [size](void *p) { munmap(p, size); };
   std::unique_ptr<void, decltype(unmap)> mapped(map, unmap);
   const auto *bytes = static_cast<const uint8_t *>(map);
   std::string records;
   uint32_t last = 0;
   Frame_Read tail = Frame_Read::sound;
   while (scan.whole < size) {
      size_t n = 0;
      tail = _frame_read(format, d, bytes + scan.whole, size - scan.whole, records, &n);
      if (tail != Frame_Read::sound) break;
      scan.whole += n;
      if (records.empty()) {
         last = 0;
         continue;
      }
      if (scan.first_time == 0) scan.first_time = _u32(records, 4);
      last = stream_last_event(format, reinterpret_cast<const uint8_t *>(records.data()),
                               records.size());
      // Every record of a tick carries the tick's time.
      scan.last_time = _u32(records, 4);
   }
   scan.closed = last == EVENT_CLOSE;
   if (scan.whole == size) return scan;
   bool zeros = true;
   for (size_t at = scan.whole; at < size && zeros; at++) zeros = bytes[at] == 0;
   scan.damaged = tail == Frame_Read::broken && !zeros;
   for (size_t at = scan.whole + 1; at + 4 <= size && !scan.damaged; at++) {
      const void *found = memmem(bytes + at, size - at, KORVANTIS_FRAME_MAGIC_BYTES, 4);
      if (!found) break;
      at = size_t(static_cast<const uint8_t *>(found) - bytes);
      size_t n = 0;
      scan.damaged =
         _frame_read(format, d, bytes + at, size - at, records, &n) == Frame_Read::sound;
   }
   return scan;
}

// Adds a name to a list of copies unless it is there already; false when out of memory.
bool _names_add(std::vector<std::string> &names, const std::string &name)
{
   try {
      for (const std::string &n : names)
         if (n == name) return true;
      names.push_back(name);
      return true;
   } catch (const std::bad_alloc &) {
      EINA_LOG_ERR("safety check failed: name == NULL");
      return false;
   }
}

// A half-made archive, index or checksum file of a copy, written under its partial name by a
// run that stopped before renaming it into place.
bool _is_partial_archive(const std::string &name, const char *stream)
{
   size_t named = stream ? strlen(stream) + 1 : 0;
   for (size_t len : {size_t(2) + named, size_t(5) + named}) {
      if (name.size() <= len) continue;
      std::string copy = name.substr(0, len);
      if (!korvantis_copy_name_is(copy.c_str(), stream)) continue;
      std::string archive = korvantis_archive_name(copy.c_str());
      if (name == korvantis_partial_name(archive.c_str()) ||
          name == korvantis_partial_name(korvantis_index_name(copy.c_str()).c_str()) ||
          name == korvantis_partial_name(korvantis_archive_sum_name(archive.c_str()).c_str()))
         return true;
   }
   return false;
}

// Copies left by an earlier run whose compression never finished (the daemon was killed,
// or the machine went down, while it ran): compressed again now, unless a newer archive of
// that name exists. Half-made archives of such a run are removed.
// Each stream takes the copies of its own names only.
void _leftovers_find(const Log_Stream *stream, std::vector<std::string> &copies)
{
   std::unique_ptr<char, decltype(&free)> dir(korvantis_log_directory(), &free);
   if (!dir) return;
   const char *own = stream->name;
   io_dir_walk(dir.get(), [&copies, own](const char *name) {
      if (_is_partial_archive(name, own)) {
         std::string partial = korvantis_log_file(name);
         if (!partial.empty()) unlink(partial.c_str());
         return true;
      }
      if (!korvantis_copy_name_is(name, own)) return true;
      std::string copy = korvantis_log_file(name);
      struct stat st, archive;
      if (copy.empty() || lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
         return true;
      if (stat(korvantis_archive_name(copy.c_str()).c_str(), &archive) == 0 &&
          archive.st_mtime >= st.st_mtime)
         return true;
      return _names_add(copies, copy);
   });
}

// Copies the first `length` bytes of the file open at `from` into the new file `to`, and
// appends a close record at `time` unless `closed`; false, with nothing left at `to`, when
// that could not be done.
bool _prefix_write(int from, size_t length, bool closed, uint32_t time, const std::string &to)
{
   unlink(to.c_str());
   Unique_Fd out = io_open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
   bool ok = bool(out);
   char buf[65536];
   for (size_t done = 0; ok && done < length;) {
      size_t want = length - done < sizeof(buf) ? length - done : sizeof(buf);
      ssize_t n = pread(from, buf, want, off_t(done));
      if (n < 0 && errno == EINTR) continue;
      ok = n > 0 && io_write_all(out.get(), buf, size_t(n));
      if (ok) done += size_t(n);
   }
   uint32_t close_record[2] = {EVENT_CLOSE, time};
   if (ok && !closed)
      ok = korvantis_log_frame_append(out.get(), close_record, sizeof(close_record));
   if (!out.close()) ok = false;
   if (!ok) unlink(to.c_str());
   return ok;
}

// A live log damaged before its tail would end every reader that meets the damage: it is
// set aside whole, under a name no reader opens, and its sound frames before the damage
// become the live log again (when there is room for them). False when it could not be set
// aside.
bool _set_aside(const Log_Stream *stream, const std::string &path, int fd, const Log_Scan &scan)
{
   time_t now = time(nullptr);
   std::string aside;
   for (int n = 0; n < 100 && aside.empty(); n++) {
      std::string name = korvantis_damaged_path(now, n, stream->name);
      struct stat st;
      if (name.empty()) return false;
      if (lstat(name.c_str(), &st) == 0) continue;
      if (rename(path.c_str(), name.c_str()) != 0) return false;
      aside = name;
   }
   if (aside.empty()) return false;
   fprintf(stderr, "WARN: the live log is damaged before its end: set aside as %s\n",
           aside.c_str());
   if (scan.whole == 0) return true;
   std::string partial = korvantis_partial_name(path.c_str());
   if (_prefix_write(fd, scan.whole, scan.closed, scan.last_time, partial) &&
       rename(partial.c_str(), path.c_str()) != 0)
      unlink(partial.c_str());
   return true;
}

// Reopens the live log of an earlier run for appending, or archives it: its copy is added
// to `copies`. A damaged one is set aside first (`damage_seen` on the second look).
Log_Buffer *_live_resume(Korvantis *korvantis, Log_Stream *stream, std::vector<std::string> &copies,
                         bool damage_seen = false)
{
   const Korvantis_Config *config = korvantis->config;
   std::unique_ptr<char, decltype(&free)> live(log_stream_path(stream), &free);
   if (!live) return nullptr;
   std::string path = live.get();

   // Never through a link, nor a second name of some other file: such a live log is not
   // ours to cut or move, and the open that follows replaces it.
   Unique_Fd fd = io_open(path.c_str(), O_RDWR | O_NOFOLLOW);
   if (!fd) return nullptr;
   struct stat st;
   if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
       st.st_nlink != 1 || st.st_size <= 0)
      return nullptr;

   Log_Scan scan = _log_scan(log_stream_format(stream), fd.get(), size_t(st.st_size));
   if (scan.damaged) {
      if (damage_seen) return nullptr;
      if (!_set_aside(stream, path, fd.get(), scan)) {
         fprintf(stderr, "ERR: the live log %s is damaged and cannot be set aside (%s)\n",
                 path.c_str(), strerror(errno));
         exit(1);
      }
      fd.reset();
      return _live_resume(korvantis, stream, copies, true);
   }
   if (scan.whole == 0) return nullptr;

   // The log is filed under the period of its first record: the file's time says when it
   // was last written, which may be just past the hour its records belong to.
   time_t first = scan.first_time ? time_t(scan.first_time) : st.st_mtime;
   int64_t period = korvantis_log_period_of(config, first);
   int64_t current = korvantis_log_period_of(config, korvantis_log_clock(nullptr));
   bool rotates = config->log.rotate_every_hour || config->log.rotate_every_minute;
   // A log of a later period than the clock's (the clock was set back) is archived too,
   // rather than appended to with earlier times.
   bool same = !rotates || period == current;
   if (!same && !config->log.save_history) {
      // The rotation would have dropped it: the new live log replaces it.
      return nullptr;
   }
   time_t start = time_t(period);
   struct tm then;
   localtime_r(&start, &then);
   // Named before the buffer takes the descriptor: nothing after that point may throw.
   std::string copy =
      same ? std::string() : korvantis_log_copy_path(config, stream, then.tm_hour, then.tm_min);

   // A crash can leave a torn last frame: keep the whole ones only.
   if (scan.whole < size_t(st.st_size) && ftruncate(fd.get(), off_t(scan.whole)) != 0)
      return nullptr;
   if (lseek(fd.get(), 0, SEEK_END) < 0) return nullptr;

   auto *buffer = static_cast<Log_Buffer *>(calloc(1, sizeof(Log_Buffer)));
   char *owned = strdup(path.c_str());
   if (!buffer || !owned) {
      EINA_LOG_ERR("safety check failed: buffer == NULL");
      free(buffer);
      free(owned);
      return nullptr;
   }
   // The buffer borrows the descriptor until it is sure to keep it.
   buffer->fd = fd.get();
   free(stream->path);
   stream->path = owned;
   stream->buffer = buffer;

   // After kill -9 or a power loss the old run never closed its log: close it now, at its
   // last tick, so that readers see a gap before the new run's broadcast.
   if (!scan.closed) {
      uint32_t at = scan.last_time ? scan.last_time : uint32_t(st.st_mtime);
      uint32_t close_record[2] = {EVENT_CLOSE, at};
      log_stream_write(stream, close_record, sizeof(close_record));
      log_stream_crush(stream);
   }

   if (!same) {
      // A live log of another period becomes that period's archive, as its rotation would
      // have made it; the new run then starts an empty live log. Nobody writes it now, so
      // it is moved rather than copied (no room needed). Should neither work, the new run
      // appends to it after all, and the rotation tries again at every tick: an hour filed
      // late is better than an hour lost.
      korvantis_days_file(config, copy, period);
      if (!copy.empty() &&
          (rename(path.c_str(), copy.c_str()) == 0 || io_file_copy(path.c_str(), copy.c_str()))) {
         free(buffer);
         stream->buffer = nullptr;
         free(stream->path);
         stream->path = nullptr;
         // The new live log is filed after it, also when the clock says otherwise.
         if (period > stream->archived) stream->archived = period;
         _names_add(copies, copy);
         return nullptr;
      }
   }
   stream->period = period;
   stream->hour = uint8_t(then.tm_hour);
   stream->minute = uint8_t(then.tm_min);
   stream->kept = EINA_FALSE;
   buffer->fd = fd.release();
   return buffer;
}

}  // namespace

Log_Buffer *korvantis_log_resume(Korvantis *korvantis)
{
   return korvantis ? log_stream_resume(korvantis, &korvantis->log) : nullptr;
}

Log_Buffer *log_stream_resume(Korvantis *korvantis, Log_Stream *stream)
{
   if (!korvantis->config) return nullptr;
   std::vector<std::string> copies;
   if (!stream->name) {
      korvantis_days_recover();
      korvantis_days_prune(korvantis->config);
   }
   // What cannot be allocated before the live log is resumed leaves it as it is (the caller
   // then opens a new one); once resumed, only the list of copies can grow, which reports
   // by itself.
   korvantis_guard("copies", [&] { _leftovers_find(stream, copies); });
   Log_Buffer *buffer = korvantis_guard("buffer", static_cast<Log_Buffer *>(nullptr),
                                        [&] { return _live_resume(korvantis, stream, copies); });
   if (!copies.empty()) {
      auto *list = new (std::nothrow) std::vector<std::string>();
      if (!list) {
         EINA_LOG_ERR("safety check failed: list == NULL");
         return buffer;
      }
      list->swap(copies);
      if (!korvantis_compress_thread_start(stream, log_background_compress_all, list)) delete list;
   }
   return buffer;
}
