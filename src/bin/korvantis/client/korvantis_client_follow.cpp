// Live follow of the live log: a pool thread ticks every 10 ms, and on each tick the EFL main
// loop looks at the file and reads what is new.
#include <errno.h>
#include <stdio.h>
#include <time.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <unordered_map>

#include "client/client_handle.h"
#include "base/korvantis_guard.h"

// The polling thread's own state, shared by the thread, korvantis_client_del and the end or
// cancel function of the thread, which frees it in the main loop.
struct Client_Follow {
   enum : int { IDLE, RUNNING, ENDED, ABANDONED };
   std::atomic<int> state{IDLE};
   uintptr_t serial = 0;
};

namespace {

constexpr useconds_t _poll_us = 10000;

// Handles that follow, by serial; touched only in the main loop thread. A feedback message
// carries the serial, never the handle, so one queued for a deleted handle finds nothing.
std::unordered_map<uintptr_t, Korvantis_Client *> g_following;
uintptr_t g_serial;
// Blocks of polling threads whose end or cancel function has not run yet, by serial.
std::unordered_map<uintptr_t, Client_Follow *> g_blocks;

// True when the bytes at the handle's offset can start an LZ4 frame (a frame still being
// written counts while what is there agrees with a frame header).
bool _frame_at_offset(Korvantis_Client *client)
{
   uint8_t head[KORVANTIS_FRAME_HEADER_MAX];
   ssize_t got = pread(client->fd, head, sizeof(head), client->offset);
   if (got < 0) return false;
   size_t magic = sizeof(KORVANTIS_FRAME_MAGIC_BYTES);
   if (size_t(got) < magic) return true;
   if (memcmp(head, KORVANTIS_FRAME_MAGIC_BYTES, magic) != 0) return false;
   if (size_t(got) < KORVANTIS_FRAME_HEADER_SIZE) return true;
   if (size_t(got) < stream_frame_header_size(head, size_t(got))) return true;
   return client_frame_header_ok(head, size_t(got));
}

bool _still_following(uintptr_t serial)
{
   return g_following.find(serial) != g_following.end();
}

// Hands the state to the ready callback (once) and the snapshot callback after a pass that
// read whole frames; false when a callback deleted the handle.
bool _follow_deliver(Korvantis_Client *client, uintptr_t serial)
{
   if (client->ready_cb.func) {
      Client_Snapshot_Slot ready = client->ready_cb;
      client->ready_cb = Client_Snapshot_Slot{};
      ready.func(client, &client->snapshot, ready.data);
      if (!_still_following(serial)) return false;
   }
   if (client->snapshot_cb.func)
      client->snapshot_cb.func(client, &client->snapshot, client->snapshot_cb.data);
   return _still_following(serial);
}

// One poll of the live log, in the main loop thread.
void _follow_poll(Korvantis_Client *client, uintptr_t serial)
{
   struct stat st;
   bool there = client->path && stat(client->path, &st) == 0;
   int err = client->path ? errno : ENOENT;
   bool replaced =
      there && client->fd != -1 && (st.st_dev != client->fd_dev || st.st_ino != client->fd_ino);
   if (client->fd != -1 && (!there || replaced) && !client->dropped) {
      // The live log was moved away (the daemon's rotation moves it to its copy's name) or
      // removed: what was written into it still comes through the open descriptor, so
      // that no tick before the change is missed.
      if (client_read_reported(client) && !_still_following(serial)) return;
      if (client->pass_read_frames && !_follow_deliver(client, serial)) return;
   }
   if (!there) {
      client_file_lost(client);
      client->retries++;
      if (client->retries == 10 || client->retries % 100 == 0)
         client_notice(client, KORVANTIS_NOTICE_WAITING, uint32_t(time(nullptr)),
                       "WARN: waiting for %s (%s)", client->path ? client->path : "",
                       strerror(err));
      return;
   }
   client->retries = 0;
   int64_t s = st.st_size;
   if (client->fd == -1 || s < int64_t(client->size) || replaced) {
      client->reset = EINA_TRUE;
      if (client_read_reported(client) && !_still_following(serial)) return;
      if (s <= 0) return;
   } else if (s > int64_t(client->size)) {
      // A log truncated and grown again between two polls: the old offset lies inside
      // something else now. A dropped log is not read again until it is another file.
      if (client->offset > 0 && !client->dropped && !_frame_at_offset(client))
         client->reset = EINA_TRUE;
      if (client_read_reported(client) && !_still_following(serial)) return;
   } else {
      return;
   }
   // Only the start of a frame arrived so far: nothing new to hand out until it is whole.
   if (!client->pass_read_frames) return;
   _follow_deliver(client, serial);
}

void _follow_notify(void *data, Ecore_Thread *thread, void *msg)
{
   (void)data;
   (void)thread;
   uintptr_t serial = reinterpret_cast<uintptr_t>(msg);
   auto it = g_following.find(serial);
   if (it == g_following.end()) return;
   // Called by the EFL main loop: nothing thrown inside may reach it.
   korvantis_guard("record", [&] { _follow_poll(it->second, serial); });
}

void _follow_run(void *data, Ecore_Thread *thread)
{
   Client_Follow *follow = static_cast<Client_Follow *>(data);
   int idle = Client_Follow::IDLE;
   if (!follow->state.compare_exchange_strong(idle, Client_Follow::RUNNING)) return;
   const void *serial = reinterpret_cast<const void *>(follow->serial);
   while (!ecore_thread_check(thread)) {
      ecore_thread_feedback(thread, serial);
      usleep(_poll_us);
   }
   follow->state.store(Client_Follow::ENDED);
}

void _follow_free(void *data, Ecore_Thread *thread)
{
   (void)thread;
   Client_Follow *follow = static_cast<Client_Follow *>(data);
   g_blocks.erase(follow->serial);
   delete follow;
}

}  // namespace

void client_follow_stop(Korvantis_Client *client)
{
   uintptr_t serial = client->follow_serial;
   Ecore_Thread *thread = client->thread;
   client->following = nullptr;
   client->follow_serial = 0;
   client->thread = nullptr;
   if (!serial) return;
   g_following.erase(serial);
   // Already ended and freed when the EFL was shut down first.
   auto found = g_blocks.find(serial);
   if (found == g_blocks.end()) return;
   Client_Follow *follow = found->second;
   // A thread that has not started yet will return at once when it does.
   int idle = Client_Follow::IDLE;
   bool started = !follow->state.compare_exchange_strong(idle, Client_Follow::ABANDONED);
   if (!started) {
      ecore_thread_cancel(thread);
      return;
   }
   ecore_thread_cancel(thread);
   // The thread sleeps at most one poll interval between its cancellation checks; the block
   // stays allocated until its end function runs in the main loop.
   for (int i = 0; i < 500 && follow->state.load() == Client_Follow::RUNNING; i++) usleep(_poll_us);
   if (follow->state.load() == Client_Follow::RUNNING)
      EINA_LOG_ERR("polling thread of %s did not end", client->path ? client->path : "");
}

namespace {

void _monitor_add(Korvantis_Client *client, Korvantis_Snapshot_Cb ready,
                  Korvantis_Snapshot_Cb snapshot, void *data)
{
   if (!client) return;
   client_follow_stop(client);
   client->follow = EINA_TRUE;
   client->ready_cb = Client_Snapshot_Slot{ready, data};
   client->snapshot_cb = Client_Snapshot_Slot{snapshot, data};
   Client_Follow *follow = new (std::nothrow) Client_Follow;
   if (!follow) {
      EINA_LOG_ERR("safety check failed: follow == NULL");
      return;
   }
   follow->serial = ++g_serial;
   try {
      g_blocks[follow->serial] = follow;
      g_following[follow->serial] = client;
   } catch (...) {
      g_following.erase(follow->serial);
      g_blocks.erase(follow->serial);
      delete follow;
      throw;
   }
   client->following = follow;
   client->follow_serial = follow->serial;
   client->thread = ecore_thread_feedback_run(_follow_run, _follow_notify, _follow_free,
                                              _follow_free, follow, EINA_FALSE);
   if (!client->thread) {
      EINA_LOG_ERR("safety check failed: client->thread == NULL");
      // The cancel function may have freed the block already.
      uintptr_t serial = client->follow_serial;
      g_following.erase(serial);
      client->following = nullptr;
      client->follow_serial = 0;
      if (g_blocks.erase(serial)) delete follow;
   }
}

}  // namespace

void korvantis_client_monitor_add(Korvantis_Client *client, Korvantis_Snapshot_Cb ready,
                                  Korvantis_Snapshot_Cb snapshot, void *data)
{
   korvantis_guard("follow", [&] { _monitor_add(client, ready, snapshot, data); });
}
