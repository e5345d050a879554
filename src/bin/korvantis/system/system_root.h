// Internal helpers every platform's readers share: the root the machine's files are found
// under, the copy into a record's fixed fields, the monotonic clock, and the C boundary of a
// reader that returns a list.
#pragma once

#include <Korvantis_Client.h>

#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/korvantis_guard.h"

// Changes every time the root is set. A reader that keeps a cache keeps the generation it
// was built under and drops the cache when the current one differs.
uint64_t system_root_generation();

// root + rel, rel starting with '/' (for example "/proc/stat"); the root "/" is kept as ""
// so that the result is the real file.
std::string system_path(std::string_view rel);

// Copies text into a fixed field, cut to size - 1 characters; the rest stays as it was
// (the records are zero-filled).
void system_copy(char *field, size_t size, std::string_view text);

// Seconds on the monotonic clock, for "at most once a second" refreshes.
double system_monotonic();

// Runs fill(&list), a reader's body that appends malloc'ed records to a list, at the C
// boundary: should it throw, the failure is reported as an allocation failure ("safety
// check failed: <what> == NULL") and the records made so far are freed, so the reader
// returns its failure result, an empty list.
template <typename F>
Eina_List *system_list_guard(const char *what, F &&fill)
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
