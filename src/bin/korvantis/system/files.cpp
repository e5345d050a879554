// The whole-file reader of the public interface.
#include "system/system_root.h"

#include <stdlib.h>

#include "base/korvantis_io.h"

char *file_contents(const char *path)
{
   if (!path) return nullptr;
   size_t length = 0;
   char *buf = io_file_read(path, &length, true);
   if (!buf) return nullptr;
   // Only the one last character is dropped: CR LF keeps its CR.
   if (length > 0 && (buf[length - 1] == '\n' || buf[length - 1] == '\r')) buf[length - 1] = '\0';
   return buf;
}
