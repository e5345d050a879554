// Live follow of the live log. Each wake of the follower (client_wake.h: the kernel's events
// of the live log's directory, or the poll where they cannot be had) is one look at the file,
// which reads what is new and hands it out. The caller's loop drives it through
// korvantis_client_follow_fd and korvantis_client_follow_step; korvantis_client_monitor_add
// is that loop in the EFL main loop. A follower asked to begin at a moment of the history
// first replays the archives from it, one file a step, and then reads on in the live log it
// held open from the start, so that a rotation meanwhile loses and repeats nothing.
#include <errno.h>
#include <fcntl.h>
#include <lz4frame.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "client/client_handle.h"
#include "client/client_wake.h"
#include "base/korvantis_guard.h"

struct Client_Follow {
   bool started = false;
   // Moves on at every start and stop: a step that began under another start ends.
   uint64_t generation = 0;
   Client_Wake wake;
   std::string live;      // the live log's path
   bool missing = false;  // the last look found no live log
   // korvantis_client_monitor_add: the EFL's handler (or its timer where only polling
   // works), and the follower's hold on the EFL while it has one.
   Ecore_Fd_Handler *handler = nullptr;
   Ecore_Timer *poll = nullptr;
   bool ecore_held = false;
   // The history before the live log (korvantis_client_follow_from_set).
   bool from_asked = false;
   uint32_t from = 0;
   bool replaying = false;  // archives still to read before the live log
   bool listed = false;
   std::vector<std::string> files;
   size_t next = 0;
   int held = -1;  // the live log as it was when the history began
};

namespace {

// What a step may find after a callback: the handle stopped (or deleted, which stops it), or
// the follower started again.
struct _step_guard {
   Korvantis_Client *client;
   Client_Follow *follow;
   uint64_t generation;
   bool over() const
   {
      return client->stopped || follow->generation != generation;
   }
};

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

// After a read pass that read whole frames: the ready callback (once) and the snapshot
// callback. A follower that began with the history handed every full pass out as it read
// it: there, ready alone marks the pass that read the live log to its end (caught_up).
// False when the step is over.
bool _deliver(Korvantis_Client *client, const _step_guard &g, bool caught_up)
{
   bool history = client->follow_history;
   if (history) {
      if (!caught_up) return true;
      client->follow_history = EINA_FALSE;
   }
   if (client->ready_cb.func) {
      Client_Snapshot_Slot ready = client->ready_cb;
      client->ready_cb = Client_Snapshot_Slot{};
      ready.func(client, &client->snapshot, ready.data);
      if (g.over()) return false;
   }
   if (!history && client->snapshot_cb.func)
      client->snapshot_cb.func(client, &client->snapshot, client->snapshot_cb.data);
   return !g.over();
}

// A look that found no live log: counted (one per poll interval, as the timer wakes it), the
// notice at the 10th and then at every 100th.
bool _missing(Korvantis_Client *client, const _step_guard &g, uint64_t looks, int err)
{
   bool notice = false;
   for (uint64_t i = 0; i < looks && i < 1000; i++) {
      client->retries++;
      if (client->retries == 10 || client->retries % 100 == 0) notice = true;
   }
   // Kept open until then: the daemon's rotation writes the last frame of the moved file
   // through its descriptor after the move.
   if (client->retries >= 10) client_file_lost(client);
   if (!notice) return true;
   client_notice(client, KORVANTIS_NOTICE_WAITING, uint32_t(time(nullptr)),
                 "WARN: waiting for %s (%s)", client->path ? client->path : "", strerror(err));
   return !g.over();
}

// One look at the live log, which reads what is new; false when the step is over.
bool _look(Korvantis_Client *client, Client_Follow *f, const _step_guard &g, uint64_t looks)
{
   struct stat st;
   bool there = client->path && stat(client->path, &st) == 0;
   int err = client->path ? errno : ENOENT;
   f->missing = !there;
   bool replaced =
      there && client->fd != -1 && (st.st_dev != client->fd_dev || st.st_ino != client->fd_ino);
   if (client->fd != -1 && (!there || replaced) && !client->dropped) {
      // The live log was moved away (the daemon's rotation moves it to its copy's name) or
      // removed: what was written into it still comes through the open descriptor, so
      // that no tick before the change is missed.
      client_read_reported(client);
      if (g.over()) return false;
      if (client->pass_read_frames && !_deliver(client, g, false)) return false;
   }
   if (!there) return _missing(client, g, looks, err);
   client->retries = 0;
   int64_t s = st.st_size;
   if (client->fd == -1 || s < int64_t(client->size) || replaced) {
      client->reset = EINA_TRUE;
      client_read_reported(client);
      if (g.over()) return false;
      if (s <= 0) return true;
   } else if (s > int64_t(client->size)) {
      // A log truncated and grown again between two looks: the old offset lies inside
      // something else now. A dropped log is not read again until it is another file.
      if (client->offset > 0 && !client->dropped && !_frame_at_offset(client))
         client->reset = EINA_TRUE;
      client_read_reported(client);
      if (g.over()) return false;
   } else {
      return true;
   }
   // Only the start of a frame arrived so far: nothing new to hand out until it is whole.
   if (!client->pass_read_frames) return true;
   return _deliver(client, g, true);
}

// ---- the history before the live log ----

// The time of the first record in the log behind fd: where the history the log holds
// begins. False when not even its first block is whole yet.
bool _first_record_time(int fd, uint32_t *time)
{
   LZ4F_dctx *dctx = nullptr;
   if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION)) || !dctx) return false;
   uint8_t in[16384];
   uint8_t head[KORVANTIS_EVENT_HEADER_SIZE];
   size_t have = 0;
   off_t at = 0;
   bool broken = false;
   // A first block is at most 4 MiB.
   while (have < sizeof(head) && !broken && at < (off_t(4) << 20) + off_t(sizeof(in))) {
      ssize_t n = pread(fd, in, sizeof(in), at);
      if (n <= 0) break;
      at += n;
      for (size_t pos = 0; pos < size_t(n) && have < sizeof(head);) {
         size_t dst = sizeof(head) - have, src = size_t(n) - pos;
         size_t r = LZ4F_decompress(dctx, head + have, &dst, in + pos, &src, nullptr);
         broken = LZ4F_isError(r) || r == 0 || (src == 0 && dst == 0);
         have += dst;
         pos += src;
         if (broken) break;
      }
   }
   LZ4F_freeDecompressionContext(dctx);
   if (have < sizeof(head)) return false;
   // An event header is the record's type, then its time.
   memcpy(time, head + sizeof(uint32_t), sizeof(*time));
   return true;
}

// The first step of the history: the live log held open as it is now, and the archives of
// the hours from the start to the one before the hour the live log begins in (all of them up
// to now when there is no live log yet). Each later step reads one of them.
void _history_list(Korvantis_Client *client, Client_Follow *f)
{
   f->listed = true;
   f->held = f->live.empty() ? -1 : open(f->live.c_str(), O_RDONLY | O_CLOEXEC);
   time_t now = time(nullptr);
   time_t end = now;
   uint32_t first = 0;
   if (f->held != -1 && _first_record_time(f->held, &first))
      end = client_replay_hours(time_t(first), time_t(first)).front().start - 1;
   // Not more than a replay's longest window: older archives are gone.
   time_t start = std::max<time_t>(time_t(f->from), now - time_t(client_replay_span_max()));
   if (start > end) return;
   f->files = client_replay_files(client, uint32_t(start), uint32_t(end));
   f->files.erase(std::remove(f->files.begin(), f->files.end(), f->live), f->files.end());
   // Stopped by a notice: listed again by the next start.
   if (client->stopped) {
      f->listed = false;
      if (f->held != -1) close(f->held);
      f->held = -1;
   }
}

enum class _history_next { OVER, MORE, DONE };

// One step of the history. DONE once the archives are read: the held live log is then the
// follower's source, read from its first byte by the look that follows.
_history_next _history_step(Korvantis_Client *client, Client_Follow *f, const _step_guard &g)
{
   if (!f->listed) {
      _history_list(client, f);
      if (g.over()) return _history_next::OVER;
   }
   if (f->next < f->files.size()) {
      std::string file = f->files[f->next++];
      if (client_source_replace(client, file.c_str())) client_read_reported(client);
      if (g.over()) return _history_next::OVER;
      client_wake_timer_set(&f->wake, Client_Wake::NOW);
      return _history_next::MORE;
   }
   f->replaying = false;
   int held = f->held;
   f->held = -1;
   client_source_live_adopt(client, f->live.c_str(), held);
   return _history_next::DONE;
}

void _history_begin(Korvantis_Client *client, Client_Follow *f)
{
   if (!f->replaying) {
      char *live = client->path ? nullptr : korvantis_log_path();
      f->live = client->path ? client->path : live ? live : "";
      free(live);
   }
   f->from_asked = false;
   if (f->held != -1) close(f->held);
   f->held = -1;
   f->files.clear();
   f->next = 0;
   f->listed = false;
   f->replaying = true;
   client->follow_from_on = EINA_TRUE;
   client->follow_from = f->from;
   client->follow_history = EINA_TRUE;
}

// ---- steps, starts and stops ----

void _step_run(Korvantis_Client *client, Client_Follow *f, const _step_guard &g)
{
   Client_Wake_Reasons why = client_wake_drain(&f->wake);
   if (!why.look) return;
   if (f->replaying) {
      _history_next h = _history_step(client, f, g);
      if (h != _history_next::DONE) return;
   }
   if (!_look(client, f, g, why.ticks ? why.ticks : 1)) return;
   client_wake_timer_set(&f->wake, f->missing || client_wake_needs_poll(&f->wake)
                                      ? Client_Wake::POLL
                                      : Client_Wake::OFF);
}

void _step(Korvantis_Client *client)
{
   Client_Follow *f = client->following;
   if (!f || !f->started) return;
   _step_run(client, f, _step_guard{client, f, f->generation});
}

Client_Follow *_follow_state(Korvantis_Client *client)
{
   if (!client->following) client->following = new (std::nothrow) Client_Follow;
   if (!client->following) EINA_LOG_ERR("safety check failed: client->following == NULL");
   return client->following;
}

bool _start(Korvantis_Client *client, Korvantis_Snapshot_Cb ready, Korvantis_Snapshot_Cb snapshot,
            void *data)
{
   if (!client) return false;
   client_follow_stop(client);
   Client_Follow *f = _follow_state(client);
   if (!f) return false;
   if (f->from_asked) {
      _history_begin(client, f);
   } else if (!f->replaying) {
      if (!client->follow_history) client->follow_from_on = EINA_FALSE;
      f->live = client->path ? client->path : "";
   }
   client->follow = EINA_TRUE;
   client->stopped = EINA_FALSE;
   client->ready_cb = Client_Snapshot_Slot{ready, data};
   client->snapshot_cb = Client_Snapshot_Slot{snapshot, data};
   // The watch comes before the first look, so that no change after that look goes untold.
   client_wake_open(&f->wake, f->live);
   f->started = true;
   f->generation++;
   client_wake_timer_set(&f->wake, Client_Wake::NOW);
   return true;
}

Eina_Bool _efl_wake(void *data, Ecore_Fd_Handler *handler)
{
   (void)handler;
   korvantis_client_follow_step(static_cast<Korvantis_Client *>(data));
   return ECORE_CALLBACK_RENEW;
}

Eina_Bool _efl_poll(void *data)
{
   korvantis_client_follow_step(static_cast<Korvantis_Client *>(data));
   return ECORE_CALLBACK_RENEW;
}

void _monitor_add(Korvantis_Client *client, Korvantis_Snapshot_Cb ready,
                  Korvantis_Snapshot_Cb snapshot, void *data)
{
   if (!_start(client, ready, snapshot, data)) return;
   Client_Follow *f = client->following;
   // Held while the handler lives, so that an EFL shut down before korvantis_client_del
   // still has it to delete.
   f->ecore_held = ecore_init() > 0;
   if (f->wake.fd != -1)
      f->handler =
         ecore_main_fd_handler_add(f->wake.fd, ECORE_FD_READ, _efl_wake, client, nullptr, nullptr);
   else
      f->poll = ecore_timer_add(KORVANTIS_CLIENT_POLL_MS / 1000.0, _efl_poll, client);
   if (!f->handler && !f->poll) {
      EINA_LOG_ERR("safety check failed: f->handler == NULL");
      client_follow_stop(client);
   }
}

}  // namespace

void client_follow_stop(Korvantis_Client *client)
{
   Client_Follow *f = client->following;
   if (!f || !f->started) return;
   f->started = false;
   f->generation++;
   if (f->handler) ecore_main_fd_handler_del(f->handler);
   if (f->poll) ecore_timer_del(f->poll);
   f->handler = nullptr;
   f->poll = nullptr;
   if (f->ecore_held) ecore_shutdown();
   f->ecore_held = false;
   client_wake_close(&f->wake);
}

void client_follow_free(Korvantis_Client *client)
{
   client_follow_stop(client);
   Client_Follow *f = client->following;
   if (!f) return;
   if (f->held != -1) close(f->held);
   delete f;
   client->following = nullptr;
}

Eina_Bool korvantis_client_follow_start(Korvantis_Client *client, Korvantis_Snapshot_Cb ready,
                                        Korvantis_Snapshot_Cb snapshot, void *data)
{
   return korvantis_guard("follow", EINA_FALSE, [&] {
      return _start(client, ready, snapshot, data) ? EINA_TRUE : EINA_FALSE;
   });
}

int korvantis_client_follow_fd(Korvantis_Client *client)
{
   Client_Follow *f = client ? client->following : nullptr;
   return f && f->started ? f->wake.fd : -1;
}

void korvantis_client_follow_step(Korvantis_Client *client)
{
   if (!client) return;
   Client_Busy busy(client);
   korvantis_guard("record", [&] { _step(client); });
}

void korvantis_client_follow_from_set(Korvantis_Client *client, uint32_t start)
{
   if (!client) return;
   korvantis_guard("follow", [&] {
      Client_Follow *f = _follow_state(client);
      if (!f) return;
      f->from_asked = true;
      f->from = start;
   });
}

void korvantis_client_stop(Korvantis_Client *client)
{
   if (!client) return;
   client->stopped = EINA_TRUE;
   korvantis_guard("follow", [&] { client_follow_stop(client); });
}

void korvantis_client_monitor_add(Korvantis_Client *client, Korvantis_Snapshot_Cb ready,
                                  Korvantis_Snapshot_Cb snapshot, void *data)
{
   korvantis_guard("follow", [&] { _monitor_add(client, ready, snapshot, data); });
}
