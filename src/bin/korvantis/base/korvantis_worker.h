// Jobs of the EFL thread pool that shutdown stops for certain: the sampling thread and the
// reader threads. A job the pool has not started yet when it is stopped is claimed (its body
// never runs, and nothing waits for an end the pool may never report); a running job is
// cancelled and joined, so that what it uses may be freed right after.
#pragma once

#include <Ecore.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

enum Worker_State : int {
   WORKER_IDLE,     // no job
   WORKER_PENDING,  // handed to the pool, body not entered
   WORKER_RUNNING,  // body entered
   WORKER_REFUSED,  // claimed by a stop before the body was entered
   WORKER_DONE,     // body returned
};

// One job at a time; kept by the module that runs it, for the life of the process (the pool
// may report a job's end as late as its own shutdown).
struct Korvantis_Worker {
   std::atomic<int> state{WORKER_IDLE};
   std::atomic<Ecore_Thread *> thread{nullptr};
   Ecore_Thread_Cb body = nullptr;
   void *data = nullptr;
   // A cancel wakes a body that naps (korvantis_worker_nap).
   std::mutex nap_lock;
   std::condition_variable nap_wake;
   bool cancelled = false;  // under nap_lock
};

// Hands body(data, thread) to the pool. The body ends when ecore_thread_check reports the
// job cancelled; it must check at least every 50 ms, or nap with korvantis_worker_nap. Returns the
// job's handle, or null when the pool refused it (the worker is then idle again).
Ecore_Thread *korvantis_worker_run(Korvantis_Worker *worker, Ecore_Thread_Cb body, void *data);

// The body's sleep: up to `seconds`, ended early by korvantis_worker_cancel (and so by
// korvantis_worker_stop); true when the job is cancelled. A thread that sleeps a second
// this way wakes once where one that checks every 50 ms wakes twenty times. The job's thread.
bool korvantis_worker_nap(Korvantis_Worker *worker, Ecore_Thread *thread, double seconds);

// Asks the job to end, without waiting. Main thread only.
void korvantis_worker_cancel(Korvantis_Worker *worker);

// Ends the job: claims it when its body was not entered yet, else cancels it and waits until
// the body has returned. Nothing to do for a worker that never ran. Main thread only; the
// main loop need not run.
void korvantis_worker_stop(Korvantis_Worker *worker);
