// Descriptors, whole-buffer reads and writes, file copy and the whole-file reader.
#include "base/korvantis_io.h"

#include <Eina.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>

// Passing the descriptor already held closes nothing, so it stays usable. The destructor comes
// through here with -1.
void Unique_Fd::reset(int fd)
{
   if (fd_ >= 0 && fd_ != fd) ::close(fd_);
   fd_ = fd;
}

bool Unique_Fd::close()
{
   // Holding nothing counts as success, so calling close again does no harm.
   if (fd_ < 0) return true;
   // Linux releases the descriptor even when close fails: it is never closed twice.
   bool ok = ::close(fd_) == 0;
   fd_ = -1;
   return ok;
}

size_t io_descriptor_budget()
{
   struct rlimit limit;
   if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
   size_t soft =
      limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<size_t>::max() : size_t(limit.rlim_cur);
   size_t held = IO_DESCRIPTOR_RESERVE + IO_CONTROL_CONNECTIONS_MAX;
   // Compared before subtracting, since size_t would wrap: a soft limit of 1024 leaves 1024 - 192
   // = 832, one of 128 leaves 0.
   return soft > held ? soft - held : 0;
}

size_t io_descriptor_limit_raise()
{
   struct rlimit limit;
   if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
   if (limit.rlim_cur != limit.rlim_max) {
      struct rlimit raised = {limit.rlim_max, limit.rlim_max};
      // Without a hard bound the kernel still has one of its own (fs.nr_open): Linux's
      // default is tried.
      if (setrlimit(RLIMIT_NOFILE, &raised) != 0 && limit.rlim_max == RLIM_INFINITY) {
         // Only the soft value is bounded, to 1048576; rlim_max stays without a bound.
         raised.rlim_cur = 1 << 20;
         setrlimit(RLIMIT_NOFILE, &raised);
      }
      // Read back because either setrlimit may have failed; the caller gets the limit that is in
      // force.
      if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
   }
   return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<size_t>::max()
                                          : size_t(limit.rlim_cur);
}

Unique_Fd io_open(const char *path, int flags, mode_t mode)
{
   int fd;
   do {
      // O_CLOEXEC keeps the descriptor out of programs started later by fork and exec.
      fd = open(path, flags | O_CLOEXEC, mode);
   } while (fd < 0 && errno == EINTR);
   return Unique_Fd(fd);
}

Unique_Fd io_open_at(int dirfd, const char *name, int flags)
{
   int fd;
   do {
      fd = openat(dirfd, name, flags | O_CLOEXEC);
   } while (fd < 0 && errno == EINTR);
   return Unique_Fd(fd);
}

ssize_t io_read_all(int fd, void *buf, size_t size)
{
   auto *bytes = static_cast<char *>(buf);
   size_t got = 0;
   while (got < size) {
      ssize_t n = read(fd, bytes + got, size - got);
      if (n < 0) {
         if (errno == EINTR) continue;
         return -1;
      }
      // The end of the file is no error: the caller sees a count below size.
      if (n == 0) break;
      got += size_t(n);
   }
   return ssize_t(got);
}

bool io_write_all(int fd, const void *buf, size_t size)
{
   const auto *bytes = static_cast<const char *>(buf);
   size_t done = 0;
   while (done < size) {
      ssize_t n = write(fd, bytes + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      // A result of 0 is treated as failure, as repeating such a write could loop forever.
      if (n <= 0) return false;
      done += size_t(n);
   }
   return true;
}

ssize_t io_write_once(int fd, const void *buf, size_t size)
{
   ssize_t n;
   do {
      n = write(fd, buf, size);
   } while (n < 0 && errno == EINTR);
   return n;
}

char *io_file_read(const char *path, size_t *length, bool report)
{
   Unique_Fd fd = io_open(path, O_RDONLY);
   if (!fd) return nullptr;
   constexpr size_t PIECE = 4096;
   size_t capacity = 2 * PIECE + 1;
   size_t used = 0;
   char *buf = static_cast<char *>(malloc(capacity));
   if (!buf) {
      if (report) EINA_LOG_ERR("safety check failed: buf == NULL");
      return nullptr;
   }
   for (;;) {
      // Before each read there must be room for a whole piece and the closing NUL. The first 8193
      // bytes hold two full pieces; with used = 8192 only 1 byte is left, so the buffer grows to
      // 12289.
      if (capacity - used < PIECE + 1) {
         char *grown = static_cast<char *>(realloc(buf, capacity + PIECE));
         if (!grown) {
            if (report) EINA_LOG_ERR("safety check failed: grown == NULL");
            // A failed realloc leaves the old block allocated, so it has to be freed here.
            free(buf);
            return nullptr;
         }
         buf = grown;
         capacity += PIECE;
      }
      // Reads until the end instead of relying on a reported size, so files that report 0, such as
      // those in /proc, are read as well.
      ssize_t n = read(fd.get(), buf + used, PIECE);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
         free(buf);
         return nullptr;
      }
      if (n == 0) break;
      used += size_t(n);
   }
   buf[used] = '\0';
   *length = used;
   return buf;
}

bool io_file_copy(const char *from, const char *to)
{
   Unique_Fd in = io_open(from, O_RDONLY);
   if (!in) return false;
   struct stat st;
   if (fstat(in.get(), &st) != 0) return false;
   // With the old name gone and O_EXCL below, the copy goes into a new file: a symbolic link at to
   // is removed, not followed, and other hard links to the old file keep their content.
   unlink(to);
   Unique_Fd out = io_open(to, O_WRONLY | O_CREAT | O_EXCL, 0600);
   if (!out) return false;
   bool ok = true;
   bool in_kernel = true;
   off_t copied = 0;
   char buf[65536];
   for (;;) {
      ssize_t n;
      if (in_kernel) {
         // Null offsets make the kernel advance both file positions, so the copy by hand carries
         // on exactly where this one stopped.
         n = copy_file_range(in.get(), nullptr, out.get(), nullptr, size_t(1) << 30, 0);
         // Some file systems copy nothing in the kernel without saying why: copy by hand.
         if ((n < 0 &&
              (errno == ENOSYS || errno == EXDEV || errno == EINVAL || errno == EOPNOTSUPP)) ||
             (n == 0 && copied == 0 && st.st_size > 0)) {
            in_kernel = false;
            continue;
         }
      } else {
         n = read(in.get(), buf, sizeof(buf));
         if (n > 0 && !io_write_all(out.get(), buf, size_t(n))) {
            ok = false;
            break;
         }
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      copied += n;
   }
   // The file is not written while it is copied: anything short of its size is a failure.
   if (copied != st.st_size) ok = false;
   // Some write errors surface only at close, so its result decides about success too.
   if (!out.close()) ok = false;
   if (!ok) unlink(to);
   return ok;
}
