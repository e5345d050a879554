// The small file readers and parsers the Linux readers share.
#include "system/linux/kernel_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/korvantis_io.h"

namespace {

// Shared low-level reading of /proc and /sys for the other Linux readers. Path and
// directory-relative reads open a descriptor and end in _read_fd, while system_reread works on one
// its caller keeps open. All of them leave a NUL-terminated buffer unless size is 0. The number
// readers pass that text to the parsers, which work through a cursor and store a result only on
// success.
ssize_t _read_fd(const Unique_Fd &fd, char *buf, size_t size)
{
   if (!fd) return -1;
   // One read is enough for the kernel's small files; keep reading for larger ones.
   ssize_t got = io_read_all(fd.get(), buf, size - 1);
   buf[got < 0 ? 0 : got] = '\0';
   return got;
}

// "hwmon10" after "hwmon2": compare digit runs by value.
bool _natural_less(const std::string &a, const std::string &b)
{
   size_t i = 0, j = 0;
   while (i < a.size() && j < b.size()) {
      // Where both names have a digit at the same point, the whole runs are compared as numbers of
      // any length, so nothing can overflow.
      if (isdigit((unsigned char)a[i]) && isdigit((unsigned char)b[j])) {
         size_t i2 = i, j2 = j;
         while (i2 < a.size() && isdigit((unsigned char)a[i2])) i2++;
         while (j2 < b.size() && isdigit((unsigned char)b[j2])) j2++;
         std::string_view da(a.data() + i, i2 - i), db(b.data() + j, j2 - j);
         while (da.size() > 1 && da[0] == '0') da.remove_prefix(1);
         while (db.size() > 1 && db[0] == '0') db.remove_prefix(1);
         // Without leading zeros the longer run is the larger number: in "hwmon2" and "hwmon10", 1
         // digit against 2 settles it.
         if (da.size() != db.size()) return da.size() < db.size();
         if (da != db) return da < db;
         i = i2;
         j = j2;
         continue;
      }
      if (a[i] != b[j]) return (unsigned char)a[i] < (unsigned char)b[j];
      i++;
      j++;
   }
   // One name is used up, so the shorter remainder sorts first: "card0" (0 left) comes before
   // "card0-DP-1" (5 left).
   return a.size() - i < b.size() - j;
}

}  // namespace

ssize_t system_read(const char *path, char *buf, size_t size)
{
   // With no room even for the NUL, size - 1 would wrap round to a huge count.
   if (!size) return -1;
   buf[0] = '\0';
   return _read_fd(io_open(path, O_RDONLY), buf, size);
}

ssize_t system_reread(int fd, char *buf, size_t size)
{
   if (!size) return -1;
   size_t got = 0;
   while (got < size - 1) {
      // pread takes an explicit offset and leaves the descriptor's own position alone, so each
      // call starts at 0 again.
      ssize_t n = pread(fd, buf + got, size - 1 - got, off_t(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
         // An error midway drops the bytes already read, so no caller parses a partial text.
         buf[0] = '\0';
         return -1;
      }
      if (n == 0) break;
      got += size_t(n);
   }
   buf[got] = '\0';
   return ssize_t(got);
}

ssize_t system_read_at(int dirfd, const char *name, char *buf, size_t size)
{
   if (!size) return -1;
   buf[0] = '\0';
   return _read_fd(io_open_at(dirfd, name, O_RDONLY), buf, size);
}

bool system_parse_u64(const char **p, uint64_t *value)
{
   const char *s = *p;
   while (*s == ' ' || *s == '\t' || *s == '\n') s++;
   if (!isdigit((unsigned char)*s)) return false;
   uint64_t v = 0;
   while (isdigit((unsigned char)*s)) v = v * 10 + uint64_t(*s++ - '0');
   *value = v;
   *p = s;
   return true;
}

bool system_parse_i64(const char **p, int64_t *value)
{
   const char *s = *p;
   while (*s == ' ' || *s == '\t' || *s == '\n') s++;
   bool negative = false;
   if (*s == '-' || *s == '+') negative = *s++ == '-';
   uint64_t v;
   // Parsing moves the local cursor, so a lone sign fails with *p still in front of it.
   if (!system_parse_u64(&s, &v)) return false;
   // Negated in unsigned arithmetic: the most negative value must not overflow.
   *value = int64_t(negative ? 0 - v : v);
   *p = s;
   return true;
}

bool system_read_u64(const char *path, uint64_t *value)
{
   char buf[64];
   // An empty file counts as a failure, and *value then keeps what the caller put there; power.cpp
   // relies on this for its default of present = 1.
   if (system_read(path, buf, sizeof(buf)) <= 0) return false;
   const char *p = buf;
   return system_parse_u64(&p, value);
}

bool system_read_i64(const char *path, int64_t *value)
{
   char buf[64];
   if (system_read(path, buf, sizeof(buf)) <= 0) return false;
   const char *p = buf;
   return system_parse_i64(&p, value);
}

bool system_read_line(const char *path, char *out, size_t size)
{
   char buf[512];
   // Unlike the number readers, this accepts an empty file, as an empty line; out is untouched on
   // failure.
   if (system_read(path, buf, sizeof(buf)) < 0) return false;
   size_t len = strcspn(buf, "\r\n");
   buf[len] = '\0';
   if (!size) return true;
   size_t n = std::min(len, size - 1);
   memcpy(out, buf, n);
   out[n] = '\0';
   return true;
}

std::vector<std::string> system_dir_list(const char *path)
{
   std::vector<std::string> names;
   io_dir_walk(path, [&names](const char *name) {
      if (name[0] != '.') names.emplace_back(name);
      return true;
   });
   std::sort(names.begin(), names.end(), _natural_less);
   return names;
}
