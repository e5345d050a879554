// The whole-file reader.
#include "system_root.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

char *file_contents(const char *path)
{
   if (!path) return nullptr;
   int fd;
   do {
      fd = open(path, O_RDONLY | O_CLOEXEC);
   } while (fd < 0 && errno == EINTR);
   if (fd < 0) return nullptr;
   constexpr size_t PIECE = 4096;
   size_t capacity = 2 * PIECE + 1;
   size_t length = 0;
   char *buf = static_cast<char *>(malloc(capacity));
   if (!buf) {
      EINA_LOG_ERR("safety check failed: buf == NULL");
      close(fd);
      return nullptr;
   }
   for (;;) {
      if (capacity - length < PIECE + 1) {
         char *grown = static_cast<char *>(realloc(buf, capacity + PIECE));
         if (!grown) {
            EINA_LOG_ERR("safety check failed: grown == NULL");
            free(buf);
            close(fd);
            return nullptr;
         }
         buf = grown;
         capacity += PIECE;
      }
      ssize_t n = read(fd, buf + length, PIECE);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
         free(buf);
         close(fd);
         return nullptr;
      }
      if (n == 0) break;
      length += size_t(n);
   }
   close(fd);
   // Only the one last character is dropped: CR LF keeps its CR.
   if (length > 0 && (buf[length - 1] == '\n' || buf[length - 1] == '\r')) length--;
   buf[length] = '\0';
   return buf;
}
