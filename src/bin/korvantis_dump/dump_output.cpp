/*
 * Grows the line buffer by doubling and drains it to the descriptor; line_end triggers flush from
 * 64 KiB on, and a failed write sets closed, after which gathered text is dropped.
 */
#include "dump_output.h"

#include <errno.h>
#include <unistd.h>

namespace {

constexpr size_t _write_size = 1 << 16;

}  // namespace

void Output::grow(size_t n)
{
   size_t capacity = capacity_ ? capacity_ : _write_size * 2;
   while (capacity < size_ + n) capacity *= 2;
   std::unique_ptr<char[]> data(new char[capacity]);
   if (size_) memcpy(data.get(), data_.get(), size_);
   data_ = std::move(data);
   capacity_ = capacity;
}

void Output::line_end(const char *end)
{
   append(end);
   if (size_ >= _write_size) flush();
}

void Output::flush()
{
   if (hold) return;
   if (closed) {
      size_ = 0;
      return;
   }
   size_t done = 0;
   while (done < size_) {
      ssize_t n = write(fd, data_.get() + done, size_ - done);
      if (n < 0) {
         if (errno == EINTR) continue;
         if (errno != EPIPE) error = errno;
         closed = true;
         break;
      }
      // write may take only part, say 4096 of 65536 bytes; the loop sends the rest.
      done += size_t(n);
   }
   size_ = 0;
}
