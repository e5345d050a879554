// Helpers for the system reader tests: fixture roots and freeing reader lists.
#pragma once

#include <Korvantis_Client.h>

#include <filesystem>
#include <string>

#include "test_support.h"

namespace kvtest {

// The readers build EFL lists: eina must be up before the first test runs.
inline const bool system_fixture_eina_ready = eina_init() > 0;

// Points the readers at a fixture tree for the scope; back to "/" afterwards.
struct Root_Scope {
   explicit Root_Scope(const std::string &root)
   {
      korvantis_system_root_set(root.c_str());
   }
   ~Root_Scope()
   {
      korvantis_system_root_set("/");
   }
   Root_Scope(const Root_Scope &) = delete;
   Root_Scope &operator=(const Root_Scope &) = delete;
};

inline std::string fixture(const std::string &name)
{
   return fixtures_dir() + "/" + name;
}

// A writable copy of a fixture under the test's temporary HOME (for tests that change files
// between two passes). Symbolic links are copied as links.
inline std::string fixture_copy(const std::string &name)
{
   std::string to = home_dir() + "/fixture-" + name;
   std::filesystem::remove_all(to);
   std::filesystem::copy(
      fixture(name), to,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
   return to;
}

// Frees a reader list and its records.
inline void list_free(Eina_List *list)
{
   void *data;
   EINA_LIST_FREE(list, data) free(data);
}

template <typename T>
T *nth(Eina_List *list, unsigned n)
{
   return static_cast<T *>(eina_list_nth(list, n));
}

}  // namespace kvtest
