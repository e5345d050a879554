// The reader threads' common loop.
#include "monitor/monitor_reader.h"

#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> g_threads{true};

// A cycle lasts about a second: 20 naps of 50 ms, each after a cancellation check.
constexpr int NAPS = 20;
constexpr useconds_t NAP_US = 50000;

}  // namespace

void _monitor_reader_threads_set(bool start)
{
   g_threads.store(start);
}

bool _monitor_reader_threads()
{
   return g_threads.load();
}

void monitor_reader_loop(Ecore_Thread *thread, const char *name, void (*cycle)(unsigned))
{
   eina_thread_name_set(eina_thread_self(), name);
   for (unsigned i = 0; !ecore_thread_check(thread); i++) {
      cycle(i);
      for (int nap = 0; nap < NAPS && !ecore_thread_check(thread); nap++) usleep(NAP_US);
   }
}
