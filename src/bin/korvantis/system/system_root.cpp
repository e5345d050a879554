// The root the readers find the machine's files under, and the helpers every platform's
// readers share.
#include "system/system_root.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

std::mutex g_root_lock;
std::string g_root;  // "" stands for "/"
// Starts at 1, so a cache whose own generation starts at 0, as in the sensor reader, counts as
// stale on first use.
std::atomic<uint64_t> g_generation{1};

}  // namespace

void korvantis_system_root_set(const char *root)
{
   korvantis_guard("root", [&] {
      std::lock_guard<std::mutex> guard(g_root_lock);
      // Null and "/" both end up as "", and "/tmp/x/" as "/tmp/x", so a path starting with '/' can
      // be appended directly.
      std::string r = root ? root : "";
      while (!r.empty() && r.back() == '/') r.pop_back();
      g_root = r;
      // Every reader drops its caches when it sees a new generation.
      g_generation.fetch_add(1);
   });
}

uint64_t system_root_generation()
{
   return g_generation.load(std::memory_order_relaxed);
}

std::string system_path(std::string_view rel)
{
   std::lock_guard<std::mutex> guard(g_root_lock);
   std::string path;
   path.reserve(g_root.size() + rel.size());
   path += g_root;
   path += rel;
   return path;
}

void system_copy(char *field, size_t size, std::string_view text)
{
   if (!size) return;
   size_t n = std::min(text.size(), size - 1);
   memcpy(field, text.data(), n);
   field[n] = '\0';
}

double system_monotonic()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
