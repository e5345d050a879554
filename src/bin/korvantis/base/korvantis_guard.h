// The boundary between the library's C entry points and the C++ inside them. A C caller
// cannot take an exception (it would end in std::terminate), so every entry that runs code
// which may throw runs it through korvantis_guard: what is thrown (std::bad_alloc above all,
// from a std::string, std::vector or hash table that could not grow) is reported the way the
// library reports every other failed allocation, and the entry returns its failure value.
//
//    Eina_Bool korvantis_client_replay(Korvantis_Client *client)
//    {
//       return korvantis_guard("files", EINA_FALSE, [&] { return _replay(client); });
//    }
//
// Header-only, usable by every module.
#pragma once

#include <Eina.h>

#include <new>
#include <type_traits>
#include <utility>

// Reports a failure caught at an entry: "safety check failed: <expression> == NULL" through
// EFL's error log, global domain, as every allocation failure of the library.
inline void korvantis_guard_report(const char *expression) noexcept
{
   EINA_LOG_ERR("safety check failed: %s == NULL", expression ? expression : "memory");
}

// Runs body() and returns what it returns. When body throws, reports expression as above and
// returns failed instead. body must return something convertible to R.
template <typename R, typename F>
R korvantis_guard(const char *expression, R failed, F &&body) noexcept
{
   try {
      return std::forward<F>(body)();
   } catch (const std::bad_alloc &) {
      korvantis_guard_report(expression);
   } catch (...) {
      korvantis_guard_report(expression);
   }
   return failed;
}

// The same for an entry that returns nothing.
template <typename F>
void korvantis_guard(const char *expression, F &&body) noexcept
{
   static_assert(std::is_void_v<decltype(std::forward<F>(body)())>,
                 "a body that returns a value needs the failure value to return instead");
   try {
      std::forward<F>(body)();
   } catch (const std::bad_alloc &) {
      korvantis_guard_report(expression);
   } catch (...) {
      korvantis_guard_report(expression);
   }
}
