// Pool jobs that shutdown can claim or join.
#include "base/korvantis_worker.h"

#include <unistd.h>

#include <chrono>

namespace {

void _worker_body(void *data, Ecore_Thread *thread)
{
   auto *worker = static_cast<Korvantis_Worker *>(data);
   int expected = WORKER_PENDING;
   if (!worker->state.compare_exchange_strong(expected, WORKER_RUNNING)) return;
   worker->body(worker->data, thread);
   worker->state.store(WORKER_DONE, std::memory_order_release);
}

// The pool's end or cancel report, on the main loop: the handle dies with it.
void _worker_end(void *data, Ecore_Thread *thread)
{
   auto *worker = static_cast<Korvantis_Worker *>(data);
   if (thread) worker->thread.compare_exchange_strong(thread, nullptr);
}

}  // namespace

Ecore_Thread *korvantis_worker_run(Korvantis_Worker *worker, Ecore_Thread_Cb body, void *data)
{
   worker->body = body;
   worker->data = data;
   {
      std::lock_guard<std::mutex> guard(worker->nap_lock);
      worker->cancelled = false;
   }
   worker->state.store(WORKER_PENDING);
   Ecore_Thread *thread = ecore_thread_run(_worker_body, _worker_end, _worker_end, worker);
   if (!thread) {
      worker->state.store(WORKER_IDLE);
      return nullptr;
   }
   // Only a cancel makes the body return, so the handle is still alive here.
   worker->thread.store(thread);
   return thread;
}

bool korvantis_worker_nap(Korvantis_Worker *worker, Ecore_Thread *thread, double seconds)
{
   {
      std::unique_lock<std::mutex> guard(worker->nap_lock);
      worker->nap_wake.wait_for(guard, std::chrono::duration<double>(seconds),
                                [worker] { return worker->cancelled; });
      if (worker->cancelled) return true;
   }
   return ecore_thread_check(thread);
}

void korvantis_worker_cancel(Korvantis_Worker *worker)
{
   int state = worker->state.load();
   if (state != WORKER_PENDING && state != WORKER_RUNNING) return;
   {
      std::lock_guard<std::mutex> guard(worker->nap_lock);
      worker->cancelled = true;
   }
   worker->nap_wake.notify_all();
   Ecore_Thread *thread = worker->thread.load();
   // A job still queued is dropped by the pool at once (and its handle freed): the body
   // will never run.
   if (thread && !ecore_thread_check(thread) && ecore_thread_cancel(thread)) {
      worker->thread.store(nullptr);
      int pending = WORKER_PENDING;
      worker->state.compare_exchange_strong(pending, WORKER_IDLE);
   }
}

void korvantis_worker_stop(Korvantis_Worker *worker)
{
   int expected = WORKER_PENDING;
   if (worker->state.compare_exchange_strong(expected, WORKER_REFUSED)) {
      // Not entered: it never will be. Tell the pool, which may not have started it at all.
      Ecore_Thread *thread = worker->thread.exchange(nullptr);
      if (thread && !ecore_thread_check(thread)) ecore_thread_cancel(thread);
      return;
   }
   if (expected == WORKER_IDLE || expected == WORKER_REFUSED) return;
   korvantis_worker_cancel(worker);
   while (worker->state.load(std::memory_order_acquire) != WORKER_DONE) usleep(1000);
   worker->thread.store(nullptr);
}
