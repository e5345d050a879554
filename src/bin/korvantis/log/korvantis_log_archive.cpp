// The archives of the history: the block codec and its index.
//
// An archive is a rotated copy of the live log cut into 16384-byte blocks, each compressed
// on its own in the LZ4 block format ("HH.lz4"), with a text index of "length-compressed,"
// entries ("HH.lz4.size"), so that a reader can restore it block by block into a buffer of
// exactly the known size. Beside them a binary checksum file ("HH.lz4.sum", written last)
// holds the xxHash of every stored block and of the index, so that a reader tells damage
// from a sound archive; docs/archive-format.md describes the three files.
#include "log/korvantis_log.h"

#include <errno.h>
#include <fcntl.h>
#include <lz4.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <memory>
#include <string>
#include <vector>

#include "base/korvantis_io.h"
#include "base/korvantis_guard.h"
#include "base/korvantis_util.h"

namespace {

constexpr size_t BLOCK_SIZE = 16384;
constexpr useconds_t BLOCK_PAUSE_US = 50000;

// The checksum file: this head, one XXH32 (seed 0) per block of the archive as stored, in
// order, and last the XXH32 of all the bytes before it. Little-endian throughout.
struct Archive_Sum_Head {
   char magic[8];          // ARCHIVE_SUM_MAGIC
   uint64_t archive_size;  // bytes of the archive
   uint32_t blocks;        // block checksums that follow
   uint32_t index_sum;     // XXH32 of the index's bytes
};
static_assert(std::endian::native == std::endian::little, "the checksum file is little-endian");
static_assert(sizeof(Archive_Sum_Head) == 24);
static_assert(offsetof(Archive_Sum_Head, magic) == 0);
static_assert(offsetof(Archive_Sum_Head, archive_size) == 8);
static_assert(offsetof(Archive_Sum_Head, blocks) == 16);
static_assert(offsetof(Archive_Sum_Head, index_sum) == 20);

constexpr char ARCHIVE_SUM_MAGIC[8] = {'K', 'V', 'A', 'S', 'U', 'M', '0', '1'};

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

// The bytes of the checksum file of an archive of archive_size bytes with this index and
// these block checksums.
std::string _sum_file(size_t archive_size, const std::string &index,
                      const std::vector<uint32_t> &sums)
{
   Archive_Sum_Head head;
   memcpy(head.magic, ARCHIVE_SUM_MAGIC, sizeof(head.magic));
   head.archive_size = archive_size;
   head.blocks = uint32_t(sums.size());
   head.index_sum = XXH32(index.data(), index.size(), 0);
   std::string bytes(reinterpret_cast<const char *>(&head), sizeof(head));
   bytes.append(reinterpret_cast<const char *>(sums.data()), sums.size() * sizeof(uint32_t));
   uint32_t own = XXH32(bytes.data(), bytes.size(), 0);
   bytes.append(reinterpret_cast<const char *>(&own), sizeof(own));
   return bytes;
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
      std::string sum_path = korvantis_archive_sum_name(archive_path.c_str());
      std::string sum_tmp = korvantis_partial_name(sum_path.c_str());
      // The old checksums go before anything of the new archive is written: whatever a
      // crash leaves, no checksum file stands beside an archive it was not made for.
      unlink(sum_path.c_str());
      unlink(sum_tmp.c_str());

      std::vector<uint32_t> sums;
      sums.reserve(blocks);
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
         sums.push_back(XXH32(out.get() + out_len, size_t(z), 0));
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
         return EINA_FALSE;
      }
      // Written last: an archive without them is read as one of an older version.
      std::string sum_file = _sum_file(out_len, index, sums);
      if (!_file_write_all(sum_tmp, sum_file.data(), sum_file.size()) ||
          rename(sum_tmp.c_str(), sum_path.c_str()) != 0) {
         fprintf(stderr, "ERR: write () %s: %s\n", sum_path.c_str(), strerror(errno));
         unlink(sum_tmp.c_str());
      }
      return EINA_TRUE;
   });
}

namespace {

// One entry of the index: a block's length in the contents and in the archive.
struct _Piece {
   long u;
   long z;
};

// Damage found at `offset` of the archive; the first one found is kept.
void _damage(Archive_Contents *out, uint64_t offset, const char *fmt, ...)
   __attribute__((format(printf, 3, 4)));

void _damage(Archive_Contents *out, uint64_t offset, const char *fmt, ...)
{
   if (out->damaged && out->offset <= offset) return;
   char text[256];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(text, sizeof(text), fmt, ap);
   va_end(ap);
   out->damaged = true;
   out->offset = offset;
   out->message = text;
}

// The entries of the index text, up to the first that is not "U-Z" with nothing else; the
// number of that one in *bad, or SIZE_MAX when all are good.
std::vector<_Piece> _index_parse(const char *text, size_t *bad)
{
   std::vector<_Piece> pieces;
   *bad = SIZE_MAX;
   for (const char *p = text; *p;) {
      if (*p == ',') {
         p++;
         continue;
      }
      _Piece piece = {0, 0};
      const char *q = _index_number(p, &piece.u);
      if (q && *q == '-')
         q = _index_number(q + 1, &piece.z);
      else
         q = nullptr;
      if (!q || (*q != ',' && *q != '\0')) {
         *bad = pieces.size();
         break;
      }
      pieces.push_back(piece);
      p = q;
   }
   return pieces;
}

// The block checksums of the checksum file at path when it belongs to the archive: it is
// whole (its own checksum holds), names the checksum of these index bytes (as read, a
// trailing line end included) and an archive of
// `archive_size` bytes in `blocks` blocks. Empty otherwise: the archive is read as one
// without checksums (an older one, or one whose checksums a crash kept from being written).
std::vector<uint32_t> _sums_read(const std::string &path, uint32_t index_sum, uint64_t archive_size,
                                 size_t blocks)
{
   size_t len = 0;
   std::unique_ptr<char, decltype(&free)> text(io_file_read(path.c_str(), &len, false), &free);
   if (!text || len < sizeof(Archive_Sum_Head) + sizeof(uint32_t) ||
       (len - sizeof(Archive_Sum_Head) - sizeof(uint32_t)) % sizeof(uint32_t) != 0)
      return {};
   const char *bytes = text.get();
   uint32_t own;
   memcpy(&own, bytes + len - sizeof(own), sizeof(own));
   if (XXH32(bytes, len - sizeof(own), 0) != own) return {};
   Archive_Sum_Head head;
   memcpy(&head, bytes, sizeof(head));
   size_t count = (len - sizeof(head) - sizeof(own)) / sizeof(uint32_t);
   if (memcmp(head.magic, ARCHIVE_SUM_MAGIC, sizeof(head.magic)) != 0 || head.blocks != count ||
       count != blocks || head.archive_size != archive_size || head.index_sum != index_sum)
      return {};
   std::vector<uint32_t> sums(count);
   memcpy(sums.data(), bytes + sizeof(head), count * sizeof(uint32_t));
   return sums;
}

}  // namespace

bool korvantis_log_archive_read(const char *path, Archive_Contents *out)
{
   if (!path) {
      out->missing = true;
      return false;
   }
   Mapped_File in;
   in.fd = io_open(path, O_RDONLY);
   if (!in.fd) {
      if (errno == ENOENT)
         out->missing = true;
      else
         _damage(out, 0, "ERR: archive: cannot open: %s", strerror(errno));
      return false;
   }
   struct stat st;
   if (fstat(in.fd.get(), &st) != 0) {
      _damage(out, 0, "ERR: archive: fstat() %s", strerror(errno));
      return false;
   }
   if (st.st_size <= 0) {
      _damage(out, 0, "ERR: archive: empty file");
      return false;
   }
   in.size = size_t(st.st_size);
   in.data = mmap(nullptr, in.size, PROT_READ, MAP_PRIVATE, in.fd.get(), 0);
   if (in.data == MAP_FAILED) {
      _damage(out, 0, "ERR: archive: mmap() %s", strerror(errno));
      return false;
   }

   std::string index_path = korvantis_archive_index_name(path);
   size_t index_len = 0;
   std::unique_ptr<char, decltype(&free)> index(io_file_read(index_path.c_str(), &index_len, false),
                                                &free);
   if (!index) {
      if (errno == ENOENT)
         _damage(out, 0, "ERR: archive: missing index");
      else
         _damage(out, 0, "ERR: archive: unreadable index: %s", strerror(errno));
      return false;
   }
   uint32_t index_sum = XXH32(index.get(), index_len, 0);
   size_t text_len = index_len;
   char *text = index.get();
   if (text_len && (text[text_len - 1] == '\n' || text[text_len - 1] == '\r'))
      text[--text_len] = '\0';

   size_t bad = SIZE_MAX;
   std::vector<_Piece> pieces = _index_parse(text, &bad);
   // The blocks that the index vouches for: those before a bad entry, whose contents fit
   // the int32 size of the result.
   uint64_t archive_total = 0, contents_total = 0;
   size_t usable = 0;
   for (; usable < pieces.size(); usable++) {
      if (contents_total + uint64_t(pieces[usable].u) > uint64_t(INT32_MAX)) {
         _damage(out, archive_total, "ERR: archive: more than 2 GiB of contents at block %zu",
                 usable);
         break;
      }
      archive_total += uint64_t(pieces[usable].z);
      contents_total += uint64_t(pieces[usable].u);
   }
   if (bad != SIZE_MAX) {
      _damage(out, archive_total, "ERR: archive: bad index entry %zu", bad);
   } else if (pieces.empty()) {
      _damage(out, 0, "ERR: archive: empty index");
   }
   std::vector<uint32_t> sums;
   if (bad == SIZE_MAX)
      sums = _sums_read(korvantis_archive_sum_name(path), index_sum, archive_total, pieces.size());
   out->summed = !sums.empty();

   std::unique_ptr<char, decltype(&free)> data(
      static_cast<char *>(malloc(contents_total ? size_t(contents_total) : 1)), &free);
   if (!data) {
      EINA_LOG_ERR("safety check failed: out == NULL");
      return false;
   }
   uint64_t in_pos = 0, out_len = 0;
   for (size_t k = 0; k < usable; k++) {
      const _Piece &piece = pieces[k];
      if (uint64_t(piece.z) > in.size - in_pos) {
         _damage(out, in_pos, "ERR: archive: truncated: %llu of %llu bytes",
                 static_cast<unsigned long long>(in.size),
                 static_cast<unsigned long long>(archive_total));
         break;
      }
      const char *block = reinterpret_cast<const char *>(in.bytes() + in_pos);
      if (out->summed && XXH32(block, size_t(piece.z), 0) != sums[k]) {
         _damage(out, in_pos, "ERR: archive: block %zu fails its checksum", k);
         break;
      }
      int n = LZ4_decompress_safe(block, data.get() + out_len, int(piece.z), int(piece.u));
      if (n != int(piece.u)) {
         _damage(out, in_pos, "ERR: archive: block %zu does not decompress", k);
         break;
      }
      out->blocks.push_back({out_len, in_pos});
      in_pos += uint64_t(piece.z);
      out_len += uint64_t(piece.u);
   }
   free(out->data);
   out->data = out_len ? data.release() : nullptr;
   out->size = uint32_t(out_len);
   return !out->damaged;
}

uint64_t korvantis_log_archive_offset(const Archive_Contents &contents, uint64_t at)
{
   auto it =
      std::upper_bound(contents.blocks.begin(), contents.blocks.end(), at,
                       [](uint64_t v, const Archive_Contents::Block &b) { return v < b.contents; });
   if (it == contents.blocks.begin()) return 0;
   return std::prev(it)->archive;
}

char *korvantis_log_decompress(const char *path, int32_t *size)
{
   if (size) *size = 0;
   try {
      Archive_Contents contents;
      if (!korvantis_log_archive_read(path, &contents) || !contents.data) return nullptr;
      char *data = contents.data;
      contents.data = nullptr;
      if (size) *size = int32_t(contents.size);
      return data;
   } catch (...) {
      // Decompression reports nothing: memory that cannot be had is one more null result.
      return nullptr;
   }
}

void korvantis_log_compress_hurry_set(bool hurry)
{
   g_hurry.store(hurry);
}
