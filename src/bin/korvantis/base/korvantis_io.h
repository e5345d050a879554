// File I/O for the core: a descriptor with one owner, whole-buffer reads and writes that
// ride over EINTR, a directory walk, and the whole-file reader. Nothing here knows the log
// or the paths; everything above may use it.
#pragma once

#include <dirent.h>
#include <string.h>
#include <sys/types.h>

#include <cstddef>
#include <memory>

// A descriptor with one owner: closed when the owner goes, handed on only by move.
struct Unique_Fd {
   Unique_Fd() = default;
   explicit Unique_Fd(int fd) : fd_(fd) {}
   Unique_Fd(Unique_Fd &&other) noexcept : fd_(other.release()) {}
   Unique_Fd &operator=(Unique_Fd &&other) noexcept
   {
      if (this != &other) reset(other.release());
      return *this;
   }
   Unique_Fd(const Unique_Fd &) = delete;
   Unique_Fd &operator=(const Unique_Fd &) = delete;
   ~Unique_Fd()
   {
      reset();
   }

   int get() const
   {
      return fd_;
   }
   explicit operator bool() const
   {
      return fd_ >= 0;
   }
   // Gives the descriptor up to the caller, who closes it from now on.
   int release()
   {
      int fd = fd_;
      fd_ = -1;
      return fd;
   }
   // Closes the held descriptor (if any) and holds fd instead.
   void reset(int fd = -1);
   // Closes now; false when close reports an error (for a written file: data may be lost).
   bool close();

 private:
   int fd_ = -1;
};

// The daemon's descriptors: sampling, the live log, rotation and compression keep this many
// for themselves, and control connections are bounded by the second figure; the process
// sampler keeps descriptors open between passes only within what the soft limit leaves.
inline constexpr size_t IO_DESCRIPTOR_RESERVE = 128;
inline constexpr size_t IO_CONTROL_CONNECTIONS_MAX = 64;
// The soft descriptor limit less the reserve and the connections' bound; 0 when nothing
// is left.
size_t io_descriptor_budget();
// Raises the soft descriptor limit to the hard one (to the most the kernel takes when the
// hard one has no bound); the soft limit afterwards, 0 when it cannot be read.
size_t io_descriptor_limit_raise();

// open(2) with O_CLOEXEC added, retried when interrupted.
Unique_Fd io_open(const char *path, int flags, mode_t mode = 0);
// The same, relative to an open directory.
Unique_Fd io_open_at(int dirfd, const char *name, int flags);

// Reads until size bytes arrived or the file ended, retrying when interrupted; the count
// read, or -1 on an error (what was read so far is in buf).
ssize_t io_read_all(int fd, void *buf, size_t size);

// Writes the whole buffer, in as many calls as the kernel needs, retrying when interrupted;
// false on an error or a write that makes no progress.
bool io_write_all(int fd, const void *buf, size_t size);

// Writes the buffer with one write call (retried only when interrupted before anything was
// written): a frame of the live log lands whole or the caller sees the short count. The
// count written, or -1.
ssize_t io_write_once(int fd, const void *buf, size_t size);

// Reads a whole file into a new NUL-terminated buffer (malloc'ed, the caller frees it) and
// stores its length. Null when the file cannot be opened or read or memory runs out; with
// report set an allocation failure is reported ("safety check failed: buf == NULL").
char *io_file_read(const char *path, size_t *length, bool report);

// Copies the file at from to to (replacing it, mode 0600); false when the copy is
// incomplete, in which case nothing is left at to.
bool io_file_copy(const char *from, const char *to);

struct Io_Dir_Close {
   void operator()(DIR *dir) const
   {
      closedir(dir);
   }
};
using Unique_Dir = std::unique_ptr<DIR, Io_Dir_Close>;

// Calls each(name) for every entry of a directory but "." and ".."; each returns false to
// stop the walk. False when the directory cannot be opened (errno says why).
template <typename F>
bool io_dir_walk(const char *path, F &&each)
{
   Unique_Dir dir(opendir(path));
   if (!dir) return false;
   while (struct dirent *entry = readdir(dir.get())) {
      const char *name = entry->d_name;
      if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
      if (!each(name)) break;
   }
   return true;
}
