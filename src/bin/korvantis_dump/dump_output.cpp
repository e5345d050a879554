#include "dump_output.h"

#include <errno.h>
#include <unistd.h>

namespace {

constexpr size_t _write_size = 1 << 16;

}  // namespace

void Output::line_end(const char *end)
{
   buffer.append(end);
   if (buffer.size() >= _write_size) flush();
}

void Output::flush()
{
   if (hold) return;
   if (closed) {
      buffer.clear();
      return;
   }
   size_t done = 0;
   while (done < buffer.size()) {
      ssize_t n = write(fd, buffer.data() + done, buffer.size() - done);
      if (n < 0) {
         if (errno == EINTR) continue;
         if (errno != EPIPE) error = errno;
         closed = true;
         break;
      }
      done += size_t(n);
   }
   buffer.clear();
}
