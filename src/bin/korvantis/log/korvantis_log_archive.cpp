// The archives of the history: the block codec and its index.
//
// An archive is a rotated copy of the live log cut into 16384-byte blocks, each compressed
// on its own in the LZ4 block format ("HH.lz4"), with a text index of "length-compressed,"
// entries ("HH.lz4.size"), so that a reader can restore it block by block into a buffer of
// exactly the known size.
#include "log/korvantis_log.h"

#include <errno.h>
#include <fcntl.h>
#include <lz4.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/korvantis_io.h"
#include "base/korvantis_guard.h"
#include "base/korvantis_util.h"

namespace {

constexpr size_t BLOCK_SIZE = 16384;
constexpr useconds_t BLOCK_PAUSE_US = 50000;

// Set while the daemon's shutdown waits for a compression: the rest runs without pauses.
std::atomic<bool> g_hurry{false};

// A read-only mapping of a whole file; empty when the file could not be opened.
struct Mapped_File {
   Unique_Fd fd;
   void *data = MAP_FAILED;
   size_t size = 0;
   Mapped_File() = default;
   Mapped_File(const Mapped_File &) = delete;
   Mapped_File &operator=(const Mapped_File &) = delete;
   ~Mapped_File()
   {
      if (data != MAP_FAILED) munmap(data, size);
   }
   const uint8_t *bytes() const
   {
      return static_cast<const uint8_t *>(data);
   }
};

// Writes the whole buffer into a new file (mode 0600) with one write call and flushes it
// to the disk, so that the rename that follows never publishes a file whose bytes are not
// there yet.
bool _file_write_all(const std::string &path, const void *data, size_t size)
{
   unlink(path.c_str());
   Unique_Fd fd = io_open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
   if (!fd) return false;
   bool ok = true;
   if (size) {
      ssize_t n = io_write_once(fd.get(), data, size);
      ok = n >= 0 && size_t(n) == size;
   }
   if (ok && fsync(fd.get()) != 0) ok = false;
   if (!fd.close()) ok = false;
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

}  // namespace

Eina_Bool korvantis_log_compress(const char *path, Eina_Bool background)
{
   return korvantis_guard("index", Eina_Bool(EINA_FALSE), [&]() -> Eina_Bool {
      if (!path) return EINA_FALSE;
      Mapped_File in;
      in.fd = io_open(path, O_RDONLY);
      if (!in.fd) return EINA_FALSE;
      struct stat st;
      if (fstat(in.fd.get(), &st) != 0) {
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
      in.data = mmap(nullptr, in.size, PROT_READ, MAP_PRIVATE, in.fd.get(), 0);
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
      std::unique_ptr<char, decltype(&free)> out(
         static_cast<char *>(malloc(blocks * size_t(bound))), &free);
      if (!out) {
         EINA_LOG_ERR("safety check failed: out == NULL");
         return EINA_FALSE;
      }

      // Both files are made under temporary names beside their final ones and renamed into
      // place only when complete, so a stop or crash never leaves half an archive.
      std::string index_path = korvantis_index_name(path);
      std::string archive_path = korvantis_archive_name(path);
      std::string index_tmp = korvantis_partial_name(index_path.c_str());
      std::string archive_tmp = korvantis_partial_name(archive_path.c_str());

      std::string index;
      size_t out_len = 0;
      bool ok = true;
      for (size_t off = 0; off < in.size; off += BLOCK_SIZE) {
         int len = int(in.size - off < BLOCK_SIZE ? in.size - off : BLOCK_SIZE);
         int z = LZ4_compress_default(reinterpret_cast<const char *>(in.bytes() + off),
                                      out.get() + out_len, len, bound);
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
      if (ok && !_file_write_all(archive_tmp, out.get(), out_len)) ok = false;
      out.reset();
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
   });
}

char *korvantis_log_decompress(const char *path, int32_t *size)
{
   if (size) *size = 0;
   if (!path) return nullptr;
   Mapped_File in;
   in.fd = io_open(path, O_RDONLY);
   if (!in.fd) return nullptr;
   struct stat st;
   if (fstat(in.fd.get(), &st) != 0 || st.st_size <= 0) return nullptr;
   in.size = size_t(st.st_size);
   in.data = mmap(nullptr, in.size, PROT_READ, MAP_PRIVATE, in.fd.get(), 0);
   if (in.data == MAP_FAILED) return nullptr;

   // Decompression reports nothing: a name that cannot be allocated is one more null result.
   std::string index_path;
   try {
      index_path = korvantis_archive_index_name(path);
   } catch (...) {
      return nullptr;
   }
   size_t text_len = 0;
   char *text = io_file_read(index_path.c_str(), &text_len, false);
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

void korvantis_log_compress_hurry_set(bool hurry)
{
   g_hurry.store(hurry);
}
