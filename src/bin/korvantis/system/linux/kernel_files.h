// Internal helpers of the system readers: the root that /proc and /sys are found under, and
// small, allocation-free file readers for the kernel's text files.
#pragma once

#include <Korvantis_Client.h>

#include <stdlib.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/korvantis_guard.h"

// Changes every time the root is set. A reader that keeps a cache keeps the generation it
// was built under and drops the cache when the current one differs.
uint64_t _system_root_generation();

// root + rel, rel starting with '/' (for example "/proc/stat"); the root "/" is kept as ""
// so that the result is the real file.
std::string _system_path(std::string_view rel);

// Reads up to size - 1 bytes of a file and NUL-terminates them; retries on EINTR and always
// closes. Returns the number of bytes read, or -1 when the file cannot be opened or read.
ssize_t _system_read(const char *path, char *buf, size_t size);
// The same, for a file relative to an open directory.
ssize_t _system_read_at(int dirfd, const char *name, char *buf, size_t size);

// Reads a file holding one unsigned decimal number (surrounding white space allowed).
bool _system_read_u64(const char *path, uint64_t *value);
// Reads a file holding one signed decimal number.
bool _system_read_i64(const char *path, int64_t *value);
// Reads the first line of a file, without its line end, into out (cut to size - 1).
bool _system_read_line(const char *path, char *out, size_t size);

// Parses an unsigned decimal number at *p, skipping leading blanks; moves *p past it.
// False (and *p unchanged) when no digit follows.
bool _system_parse_u64(const char **p, uint64_t *value);
bool _system_parse_i64(const char **p, int64_t *value);

// Copies text into a fixed field, cut to size - 1 characters; the rest stays as it was
// (the records are zero-filled).
void _system_copy(char *field, size_t size, std::string_view text);

// The file names of a directory, sorted in natural order ("hwmon2" before "hwmon10").
// Empty when the directory cannot be read.
std::vector<std::string> _system_dir_list(const char *path);

// Seconds on the monotonic clock, for "at most once a second" refreshes.
double _system_monotonic();

// Runs fill(&list), a reader's body that appends malloc'ed records to a list, at the C
// boundary: should it throw, the failure is reported as an allocation failure ("safety
// check failed: <what> == NULL") and the records made so far are freed, so the reader
// returns its failure result, an empty list.
template <typename F>
Eina_List *_system_list_guard(const char *what, F &&fill)
{
   Eina_List *list = nullptr;
   if (!korvantis_guard(what, false, [&] {
          fill(&list);
          return true;
       })) {
      void *record;
      EINA_LIST_FREE(list, record) free(record);
   }
   return list;
}
