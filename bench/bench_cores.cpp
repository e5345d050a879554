// One cores pass as the daemon runs it every 100 ms: cores_find and cores_update.
#include <benchmark/benchmark.h>

#include <Korvantis_Client.h>

namespace {

void BM_cores_find_update(benchmark::State &state)
{
   for (auto _ : state) {
      // Finding the cores and freeing them both fall inside the timed loop, so their cost counts
      // together with the update.
      Eina_List *cores = cores_find();
      cores_update(cores);
      void *data;
      EINA_LIST_FREE(cores, data) free(data);
   }
}

void BM_cores_update(benchmark::State &state)
{
   // Found once before timing starts, so the loop measures cores_update alone, on the same list in
   // every iteration.
   Eina_List *cores = cores_find();
   for (auto _ : state) cores_update(cores);
   void *data;
   EINA_LIST_FREE(cores, data) free(data);
}

}  // namespace

BENCHMARK(BM_cores_find_update)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_cores_update)->Unit(benchmark::kMicrosecond);

int main(int argc, char **argv)
{
   eina_init();
   benchmark::Initialize(&argc, argv);
   benchmark::RunSpecifiedBenchmarks();
   benchmark::Shutdown();
   eina_shutdown();
   return 0;
}
