// Rotation of the live log and the archives of the history.
//
// An archive is a rotated copy of the live log cut into 16384-byte blocks, each compressed
// on its own in the LZ4 block format ("HH.lz4"), with a text index of "length-compressed,"
// entries ("HH.lz4.size"), so that a reader can restore it block by block into a buffer of
// exactly the known size.
#include "korvantis_log.h"

#include <errno.h>
#include <fcntl.h>
#include <lz4.h>
#include <lz4frame.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "korvantis_util.h"

namespace {

constexpr size_t BLOCK_SIZE = 16384;
constexpr useconds_t BLOCK_PAUSE_US = 50000;

// Set while the daemon's shutdown waits for a compression: the rest runs without pauses.
std::atomic<bool> g_hurry{false};

// A read-only mapping of a whole file; empty when the file could not be opened.
struct Mapped_File {
   int fd = -1;
   void *data = MAP_FAILED;
   size_t size = 0;
   Mapped_File() = default;
   Mapped_File(const Mapped_File &) = delete;
   Mapped_File &operator=(const Mapped_File &) = delete;
   ~Mapped_File()
   {
      if (data != MAP_FAILED) munmap(data, size);
      if (fd >= 0) close(fd);
   }
   const uint8_t *bytes() const
   {
      return static_cast<const uint8_t *>(data);
   }
};

// Writes the whole buffer into a new file (mode 0600) and flushes it to the disk, so that
// the rename that follows never publishes a file whose bytes are not there yet.
bool _file_write_all(const std::string &path, const void *data, size_t size)
{
   unlink(path.c_str());
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
   if (fd < 0) return false;
   bool ok = true;
   if (size) {
      ssize_t n = _korvantis_write_once(fd, data, size);
      ok = n >= 0 && size_t(n) == size;
   }
   if (ok && fsync(fd) != 0) ok = false;
   if (close(fd) != 0) ok = false;
   if (!ok) unlink(path.c_str());
   return ok;
}

// A decimal number of 1 to 2147483647 made of digits only, at the start of text; the
// position after it, or nullptr.
const char *_index_number(const char *text, long *value)
{
   const char *p = text;
   long v = 0;
   while (*p >= '0' && *p <= '9') {
      v = v * 10 + (*p - '0');
      if (v > 2147483647L) return nullptr;
      p++;
   }
   if (p == text || v <= 0) return nullptr;
   *value = v;
   return p;
}

// Reads the whole index text; nullptr on a read or allocation failure.
char *_index_read(const char *path, size_t *length)
{
   int fd = open(path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) return nullptr;
   size_t capacity = 8193;
   size_t used = 0;
   char *text = static_cast<char *>(malloc(capacity));
   for (;;) {
      if (!text) break;
      if (capacity - used < 4096 + 1) {
         char *tmp = static_cast<char *>(realloc(text, capacity + 4096));
         if (!tmp) {
            free(text);
            text = nullptr;
            break;
         }
         text = tmp;
         capacity += 4096;
      }
      ssize_t n = read(fd, text + used, 4096);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
         free(text);
         text = nullptr;
         break;
      }
      if (n == 0) break;
      used += size_t(n);
   }
   close(fd);
   if (!text) return nullptr;
   text[used] = '\0';
   *length = used;
   return text;
}

}  // namespace

Eina_Bool korvantis_log_compress(const char *path, Eina_Bool background)
{
   if (!path) return EINA_FALSE;
   Mapped_File in;
   in.fd = open(path, O_RDONLY | O_CLOEXEC);
   if (in.fd < 0) return EINA_FALSE;
   struct stat st;
   if (fstat(in.fd, &st) != 0) {
      fprintf(stderr, "ERR: fstat() %s\n\n", strerror(errno));
      return EINA_FALSE;
   }
   // The index and the reader count in 32 bits: an empty copy or one of 4 GiB or more
   // cannot be archived (and an empty one cannot be mapped).
   if (st.st_size <= 0 || uint64_t(st.st_size) > UINT32_MAX) {
      fprintf(stderr, "ERR: mmap()\n");
      return EINA_FALSE;
   }
   in.size = size_t(st.st_size);
   in.data = mmap(nullptr, in.size, PROT_READ, MAP_PRIVATE, in.fd, 0);
   if (in.data == MAP_FAILED) {
      fprintf(stderr, "ERR: mmap()\n");
      return EINA_FALSE;
   }

   int bound = LZ4_compressBound(int(BLOCK_SIZE));
   size_t blocks = in.size / BLOCK_SIZE + (in.size % BLOCK_SIZE ? 1 : 0);
   if (bound <= 0 || blocks > SIZE_MAX / size_t(bound)) {
      fprintf(stderr, "ERR: LZ4_compressBound()\n");
      return EINA_FALSE;
   }
   char *out = static_cast<char *>(malloc(blocks * size_t(bound)));
   if (!out) {
      EINA_LOG_ERR("safety check failed: out == NULL");
      return EINA_FALSE;
   }

   // Both files are made under temporary names beside their final ones and renamed into
   // place only when complete, so a stop or crash never leaves half an archive.
   std::string index_path = std::string(path) + ".lz4.size";
   std::string archive_path = std::string(path) + ".lz4";
   std::string index_tmp = index_path + ".tmp";
   std::string archive_tmp = archive_path + ".tmp";

   std::string index;
   size_t out_len = 0;
   bool ok = true;
   for (size_t off = 0; off < in.size; off += BLOCK_SIZE) {
      int len = int(in.size - off < BLOCK_SIZE ? in.size - off : BLOCK_SIZE);
      int z = LZ4_compress_default(reinterpret_cast<const char *>(in.bytes() + off), out + out_len,
                                   len, bound);
      if (z <= 0) {
         fprintf(stderr, "ERR: LZ4_compress_default()\n");
         ok = false;
         break;
      }
      char entry[32];
      snprintf(entry, sizeof(entry), "%i-%i,", len, z);
      index += entry;
      out_len += size_t(z);
      if (background && !g_hurry.load(std::memory_order_relaxed)) usleep(BLOCK_PAUSE_US);
   }

   if (ok && !_file_write_all(index_tmp, index.data(), index.size())) {
      EINA_LOG_ERR("safety check failed: f == NULL");
      ok = false;
   }
   if (ok && !_file_write_all(archive_tmp, out, out_len)) ok = false;
   free(out);
   if (ok) {
      // The old archive of this name (yesterday's) goes first: a reader in between finds
      // no archive rather than a new index beside an old archive.
      unlink(archive_path.c_str());
      ok = rename(index_tmp.c_str(), index_path.c_str()) == 0 &&
           rename(archive_tmp.c_str(), archive_path.c_str()) == 0;
   }
   if (!ok) {
      unlink(index_tmp.c_str());
      unlink(archive_tmp.c_str());
   }
   return ok ? EINA_TRUE : EINA_FALSE;
}

char *korvantis_log_decompress(const char *path, int32_t *size)
{
   if (size) *size = 0;
   if (!path) return nullptr;
   Mapped_File in;
   in.fd = open(path, O_RDONLY | O_CLOEXEC);
   if (in.fd < 0) return nullptr;
   struct stat st;
   if (fstat(in.fd, &st) != 0 || st.st_size <= 0) return nullptr;
   in.size = size_t(st.st_size);
   in.data = mmap(nullptr, in.size, PROT_READ, MAP_PRIVATE, in.fd, 0);
   if (in.data == MAP_FAILED) return nullptr;

   std::string index_path = std::string(path) + ".size";
   size_t text_len = 0;
   char *text = _index_read(index_path.c_str(), &text_len);
   if (!text) return nullptr;
   if (text_len && (text[text_len - 1] == '\n' || text[text_len - 1] == '\r'))
      text[--text_len] = '\0';

   // First pass: every piece must be "U-Z" with nothing else, the compressed lengths must
   // stay inside the archive, and the total must fit the int32 size handed back.
   uint64_t total = 0;
   uint64_t consumed = 0;
   size_t pieces = 0;
   bool ok = true;
   for (const char *p = text; *p && ok;) {
      if (*p == ',') {
         p++;
         continue;
      }
      long u = 0, z = 0;
      const char *q = _index_number(p, &u);
      if (!q || *q != '-') {
         ok = false;
         break;
      }
      q = _index_number(q + 1, &z);
      if (!q || (*q != ',' && *q != '\0')) {
         ok = false;
         break;
      }
      if (uint64_t(z) > in.size - consumed) ok = false;
      consumed += uint64_t(z);
      total += uint64_t(u);
      if (total > uint64_t(INT32_MAX)) ok = false;
      pieces++;
      p = q;
   }
   if (!ok || pieces == 0) {
      free(text);
      return nullptr;
   }

   char *out = static_cast<char *>(malloc(size_t(total)));
   if (!out) {
      free(text);
      return nullptr;
   }
   size_t in_pos = 0;
   size_t out_len = 0;
   for (const char *p = text; *p;) {
      if (*p == ',') {
         p++;
         continue;
      }
      long u = 0, z = 0;
      const char *q = _index_number(p, &u);
      q = _index_number(q + 1, &z);
      int n = LZ4_decompress_safe(reinterpret_cast<const char *>(in.bytes() + in_pos),
                                  out + out_len, int(z), int(u));
      if (n != int(u)) {
         ok = false;
         break;
      }
      in_pos += size_t(z);
      out_len += size_t(u);
      p = q;
   }
   free(text);
   if (!ok) {
      free(out);
      return nullptr;
   }
   if (size) *size = int32_t(out_len);
   return out;
}

namespace {

// Copies the file at `from` to `to` (replacing it, mode 0600); false when the copy is
// incomplete, in which case nothing is left at `to`.
bool _file_copy(const char *from, const std::string &to)
{
   int in = open(from, O_RDONLY | O_CLOEXEC);
   if (in < 0) return false;
   struct stat st;
   if (fstat(in, &st) != 0) {
      close(in);
      return false;
   }
   unlink(to.c_str());
   int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
   if (out < 0) {
      close(in);
      return false;
   }
   bool ok = true;
   bool in_kernel = true;
   off_t copied = 0;
   char buf[65536];
   for (;;) {
      ssize_t n;
      if (in_kernel) {
         n = copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
         // Some file systems copy nothing in the kernel without saying why: copy by hand.
         if ((n < 0 &&
              (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP)) ||
             (n == 0 && copied == 0 && st.st_size > 0)) {
            in_kernel = false;
            continue;
         }
      } else {
         n = read(in, buf, sizeof(buf));
         if (n > 0) {
            ssize_t done = 0;
            while (done < n) {
               ssize_t w = write(out, buf + done, size_t(n - done));
               if (w < 0 && errno == EINTR) continue;
               if (w <= 0) break;
               done += w;
            }
            if (done != n) {
               ok = false;
               break;
            }
         }
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      copied += n;
   }
   // The live log is closed while it is copied: anything short of its size is a failure.
   if (copied != st.st_size) ok = false;
   if (close(out) != 0) ok = false;
   close(in);
   if (!ok) unlink(to.c_str());
   return ok;
}

// The name a rotated live log opened at hour:minute is kept under; empty when it cannot
// be built or the configuration never rotates.
std::string _copy_path(const Korvantis_Config *config, int hour, int minute)
{
   const char *cache = korvantis_cache_dir_get();
   if (!cache) return std::string();
   if (config->log.rotate_every_hour)
      return _korvantis_path_format(KORVANTIS_PATH_MAX, "%s/%s/%02i", cache, "korvantis", hour);
   if (config->log.rotate_every_minute)
      return _korvantis_path_format(KORVANTIS_PATH_MAX, "%s/%s/%02i-%02i", cache, "korvantis", hour,
                                    minute);
   return std::string();
}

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

// Joins the compression thread of the last rotation, if any. Whoever waits for it is
// blocked (the sampling thread at a rotation, or the shutdown): the rest of the work then
// runs without its pauses.
void _compress_join(Korvantis *korvantis)
{
   if (!korvantis->log.rotate_thread) return;
   g_hurry.store(true);
   eina_thread_join(*korvantis->log.rotate_thread);
   g_hurry.store(false);
   free(korvantis->log.rotate_thread);
   korvantis->log.rotate_thread = nullptr;
}

// Starts a background compression thread running `body` on `data` (the previous one is
// joined first); false, with `data` left to the caller, when no handle could be allocated.
bool _thread_start(Korvantis *korvantis, Eina_Thread_Cb body, void *data)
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

// Hands the copy to a new background compression thread.
void _compress_start(Korvantis *korvantis, const std::string &copy)
{
   char *path = strdup(copy.c_str());
   if (!path) {
      EINA_LOG_ERR("safety check failed: path == NULL");
      _compress_join(korvantis);
      return;
   }
   if (!_thread_start(korvantis, log_background_compress, path)) free(path);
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
   g_hurry.store(true);
}

Eina_Bool korvantis_log_rotate(Korvantis *korvantis)
{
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

   int hour = korvantis->log.hour;
   int minute = korvantis->log.minute;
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
   std::string copy = _copy_path(config, hour, minute);
   char *live = korvantis_log_path();
   bool copied = !copy.empty() && live && _file_copy(live, copy);
   free(live);

   if (!korvantis_log_open(korvantis)) _open_failed();
   if (copied) _compress_start(korvantis, copy);
   return EINA_TRUE;
}

namespace {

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
   const auto *bytes = static_cast<const uint8_t *>(map);
   LZ4F_dctx *dctx = nullptr;
   if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) {
      munmap(map, size);
      return scan;
   }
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
   LZ4F_freeDecompressionContext(dctx);
   munmap(map, size);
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

// "HH" or "HH-MM": the name of a rotated copy.
bool _is_copy_name(const char *name)
{
   auto two = [](const char *p, int max) {
      return p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9' &&
             (p[0] - '0') * 10 + (p[1] - '0') <= max;
   };
   size_t len = strlen(name);
   if (len == 2) return two(name, 23);
   return len == 5 && two(name, 23) && name[2] == '-' && two(name + 3, 59);
}

// Copies left by an earlier run whose compression never finished (the daemon was killed,
// or the machine went down, while it ran): compressed again now, unless a newer archive of
// that name exists. Half-made archives of such a run are removed.
void _leftovers_find(std::vector<std::string> &copies)
{
   char *dir_path = korvantis_log_directory();
   if (!dir_path) return;
   std::string dir = dir_path;
   free(dir_path);
   DIR *d = opendir(dir.c_str());
   if (!d) return;
   while (struct dirent *entry = readdir(d)) {
      std::string name = entry->d_name;
      for (const char *suffix : {".lz4.tmp", ".lz4.size.tmp"}) {
         size_t n = strlen(suffix);
         if (name.size() > n && name.compare(name.size() - n, n, suffix) == 0 &&
             _is_copy_name(name.substr(0, name.size() - n).c_str()))
            unlink((dir + "/" + name).c_str());
      }
      if (!_is_copy_name(entry->d_name)) continue;
      std::string copy = dir + "/" + name;
      struct stat st, archive;
      if (lstat(copy.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) continue;
      if (stat((copy + ".lz4").c_str(), &archive) == 0 && archive.st_mtime >= st.st_mtime) continue;
      if (!_names_add(copies, copy)) break;
   }
   closedir(d);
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
   char *live = korvantis_log_path();
   if (!live) return nullptr;
   std::string path = live;
   free(live);

   // Never through a link, nor a second name of some other file: such a live log is not
   // ours to cut or move, and the open that follows replaces it.
   int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
   if (fd < 0) return nullptr;
   struct stat st;
   if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1 ||
       st.st_size <= 0) {
      close(fd);
      return nullptr;
   }
   time_t now_time = time(nullptr);
   struct tm then, now;
   localtime_r(&st.st_mtime, &then);
   localtime_r(&now_time, &now);
   bool same = _same_period(config, then, now);
   if (!same && !config->log.save_history) {
      // The rotation would have dropped it: the new live log replaces it.
      close(fd);
      return nullptr;
   }

   // A crash can leave a torn last frame: keep the whole ones only.
   Log_Scan scan = _log_scan(fd, size_t(st.st_size));
   if (scan.whole < size_t(st.st_size) && ftruncate(fd, off_t(scan.whole)) != 0) {
      close(fd);
      return nullptr;
   }
   if (scan.whole == 0 || lseek(fd, 0, SEEK_END) < 0) {
      close(fd);
      return nullptr;
   }

   auto *buffer = static_cast<Log_Buffer *>(calloc(1, sizeof(Log_Buffer)));
   char *owned = strdup(path.c_str());
   if (!buffer || !owned) {
      EINA_LOG_ERR("safety check failed: buffer == NULL");
      free(buffer);
      free(owned);
      close(fd);
      return nullptr;
   }
   buffer->fd = fd;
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
      std::string copy = _copy_path(config, then.tm_hour, then.tm_min);
      if (!copy.empty() &&
          (rename(path.c_str(), copy.c_str()) == 0 || _file_copy(path.c_str(), copy))) {
         close(fd);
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
   return buffer;
}

}  // namespace

Log_Buffer *korvantis_log_resume(Korvantis *korvantis)
{
   if (!korvantis || !korvantis->config) return nullptr;
   std::vector<std::string> copies;
   _leftovers_find(copies);
   Log_Buffer *buffer = _live_resume(korvantis, copies);
   if (!copies.empty()) {
      auto *list = new (std::nothrow) std::vector<std::string>();
      if (!list) {
         EINA_LOG_ERR("safety check failed: list == NULL");
         return buffer;
      }
      list->swap(copies);
      if (!_thread_start(korvantis, _background_compress_all, list)) delete list;
   }
   return buffer;
}
