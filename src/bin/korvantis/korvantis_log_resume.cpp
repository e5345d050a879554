// Restart resume: the live log and the unfinished copies an earlier run left behind.
#include "korvantis_log.h"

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

#include "korvantis_guard.h"
#include "korvantis_io.h"
#include "korvantis_util.h"

namespace {

// True when a live log of local time `then` belongs to the same live log as `now`: the
// same hour of the same day, or the same minute with minute rotation. A configuration
// that never rotates keeps one live log forever.
bool _same_period(const Korvantis_Config *config, const struct tm &then, const struct tm &now)
{
   if (!config->log.rotate_every_hour && !config->log.rotate_every_minute) return true;
   if (then.tm_year != now.tm_year || then.tm_yday != now.tm_yday || then.tm_hour != now.tm_hour)
      return false;
   if (config->log.rotate_every_hour) return true;
   return then.tm_min == now.tm_min;
}

struct Log_Scan {
   size_t whole = 0;     // end of the last whole frame
   bool closed = false;  // the last whole frame ends with EVENT_CLOSE
};

// Walks the frames of a live log left by an earlier run.
Log_Scan _log_scan(int fd, size_t size)
{
   Log_Scan scan;
   void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
   if (map == MAP_FAILED) return scan;
   auto unmap = [size](void *p) { munmap(p, size); };
   std::unique_ptr<void, decltype(unmap)> mapped(map, unmap);
   const auto *bytes = static_cast<const uint8_t *>(map);
   LZ4F_dctx *dctx = nullptr;
   if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) return scan;
   auto dctx_free = [](LZ4F_dctx *d) { LZ4F_freeDecompressionContext(d); };
   std::unique_ptr<LZ4F_dctx, decltype(dctx_free)> owned(dctx, dctx_free);
   std::string frame, last;
   char out[65536];
   size_t pos = 0;
   while (pos < size) {
      size_t in_len = size - pos;
      size_t out_len = sizeof(out);
      size_t hint = LZ4F_decompress(dctx, out, &out_len, bytes + pos, &in_len, nullptr);
      if (LZ4F_isError(hint)) break;
      frame.append(out, out_len);
      pos += in_len;
      if (hint == 0) {
         scan.whole = pos;
         last.swap(frame);
         frame.clear();
      } else if (in_len == 0 && out_len == 0) {
         break;
      }
   }
   scan.closed = scan.whole > 0 && stream_last_event(reinterpret_cast<const uint8_t *>(last.data()),
                                                     last.size()) == EVENT_CLOSE;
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

// A half-made archive or index of a copy, written under its partial name by a run that
// stopped before renaming it into place.
bool _is_partial_archive(const std::string &name)
{
   for (size_t len : {size_t(2), size_t(5)}) {
      if (name.size() <= len) continue;
      std::string copy = name.substr(0, len);
      if (!_korvantis_copy_name_is(copy.c_str())) continue;
      if (name == _korvantis_partial_name(_korvantis_archive_name(copy.c_str()).c_str()) ||
          name == _korvantis_partial_name(_korvantis_index_name(copy.c_str()).c_str()))
         return true;
   }
   return false;
}

// Copies left by an earlier run whose compression never finished (the daemon was killed,
// or the machine went down, while it ran): compressed again now, unless a newer archive of
// that name exists. Half-made archives of such a run are removed.
void _leftovers_find(std::vector<std::string> &copies)
{
   std::unique_ptr<char, decltype(&free)> dir(korvantis_log_directory(), &free);
   if (!dir) return;
   io_dir_walk(dir.get(), [&copies](const char *name) {
      if (_is_partial_archive(name)) {
         std::string partial = _korvantis_log_file(name);
         if (!partial.empty()) unlink(partial.c_str());
         return true;
      }
      if (!_korvantis_copy_name_is(name)) return true;
      std::string copy = _korvantis_log_file(name);
      struct stat st, archive;
      if (copy.empty() || lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
         return true;
      if (stat(_korvantis_archive_name(copy.c_str()).c_str(), &archive) == 0 &&
          archive.st_mtime >= st.st_mtime)
         return true;
      return _names_add(copies, copy);
   });
}

// The body of the start-up compression thread: every copy in the list, in turn.
void *_background_compress_all(void *data, Eina_Thread thread)
{
   auto *copies = static_cast<std::vector<std::string> *>(data);
   for (const std::string &copy : *copies) {
      char *path = strdup(copy.c_str());
      if (path) log_background_compress(path, thread);
   }
   delete copies;
   return nullptr;
}

// Reopens the live log of an earlier run for appending, or archives it: its copy is added
// to `copies`.
Log_Buffer *_live_resume(Korvantis *korvantis, std::vector<std::string> &copies)
{
   const Korvantis_Config *config = korvantis->config;
   std::unique_ptr<char, decltype(&free)> live(korvantis_log_path(), &free);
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
   time_t now_time = time(nullptr);
   struct tm then, now;
   localtime_r(&st.st_mtime, &then);
   localtime_r(&now_time, &now);
   bool same = _same_period(config, then, now);
   if (!same && !config->log.save_history) {
      // The rotation would have dropped it: the new live log replaces it.
      return nullptr;
   }
   // Named before the buffer takes the descriptor: nothing after that point may throw.
   std::string copy =
      same ? std::string() : _korvantis_log_copy_path(config, then.tm_hour, then.tm_min);

   // A crash can leave a torn last frame: keep the whole ones only.
   Log_Scan scan = _log_scan(fd.get(), size_t(st.st_size));
   if (scan.whole < size_t(st.st_size) && ftruncate(fd.get(), off_t(scan.whole)) != 0)
      return nullptr;
   if (scan.whole == 0 || lseek(fd.get(), 0, SEEK_END) < 0) return nullptr;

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
   free(korvantis->log.path);
   korvantis->log.path = owned;
   korvantis->log.buffer = buffer;

   // After kill -9 or a power loss the old run never closed its log: close it now, so
   // that readers see a gap before the new run's broadcast.
   if (!scan.closed) {
      uint32_t close_record[2] = {EVENT_CLOSE, uint32_t(st.st_mtime)};
      korvantis_log_write(korvantis, close_record, sizeof(close_record));
      korvantis_log_crush(korvantis);
   }

   if (!same) {
      // A live log of an earlier hour becomes that hour's archive, as its rotation would
      // have made it; the new run then starts an empty live log. Nobody writes it now, so
      // it is moved rather than copied (no room needed). Should neither work, the new run
      // appends to it after all: an hour filed late is better than an hour lost.
      if (!copy.empty() &&
          (rename(path.c_str(), copy.c_str()) == 0 || io_file_copy(path.c_str(), copy.c_str()))) {
         free(buffer);
         korvantis->log.buffer = nullptr;
         free(korvantis->log.path);
         korvantis->log.path = nullptr;
         _names_add(copies, copy);
         return nullptr;
      }
   }
   korvantis->log.hour = uint8_t(now.tm_hour);
   korvantis->log.minute = uint8_t(now.tm_min);
   buffer->fd = fd.release();
   return buffer;
}

}  // namespace

Log_Buffer *korvantis_log_resume(Korvantis *korvantis)
{
   if (!korvantis || !korvantis->config) return nullptr;
   std::vector<std::string> copies;
   // What cannot be allocated before the live log is resumed leaves it as it is (the caller
   // then opens a new one); once resumed, only the list of copies can grow, which reports
   // by itself.
   korvantis_guard("copies", [&] { _leftovers_find(copies); });
   Log_Buffer *buffer = korvantis_guard("buffer", static_cast<Log_Buffer *>(nullptr),
                                        [&] { return _live_resume(korvantis, copies); });
   if (!copies.empty()) {
      auto *list = new (std::nothrow) std::vector<std::string>();
      if (!list) {
         EINA_LOG_ERR("safety check failed: list == NULL");
         return buffer;
      }
      list->swap(copies);
      if (!_korvantis_compress_thread_start(korvantis, _background_compress_all, list)) delete list;
   }
   return buffer;
}
