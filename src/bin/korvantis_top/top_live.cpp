#include "top_live.h"

#include "top_load.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>

namespace {

void _error(Korvantis_Client *client, const char *message, void *data)
{
   Top_Live &live = *static_cast<Top_Live *>(data);
   if (live.damaged.empty()) live.damaged = top_damage_text(client, message);
   live.state.gap = true;
   if (live.updated) live.updated(true);
}

void _notice(Korvantis_Client *, int32_t code, uint32_t, const char *, void *data)
{
   if (code == KORVANTIS_NOTICE_WAITING) static_cast<Top_Live *>(data)->waiting = true;
}

void _tick(Korvantis_Client *, const Korvantis_Tick *tick, void *data)
{
   Top_Live &live = *static_cast<Top_Live *>(data);
   top_state_cores(live.state, tick->cores);
   live.state.interval = tick->interval ? tick->interval : 1;
}

void _snapshot(Korvantis_Client *client, Korvantis_Snapshot *s, void *data)
{
   Top_Live &live = *static_cast<Top_Live *>(data);
   live.waiting = false;
   // Between two full passes only the cores move, and the ticks have brought them.
   bool full = !live.state.valid || s->time != live.state.time || bool(s->gap) != live.state.gap;
   if (full) {
      uint32_t interval = live.state.interval;
      // A closed log has dropped its lists: the machine as its last full pass left it is
      // what the record holds of now.
      std::string none;
      if (!s->gap || !top_moment_load(s->time, &live.state, &none)) {
         top_state_take(live.state, s);
         top_resources_take(live.state.resources, client, live.state.processes);
      }
      live.state.gap = s->gap;
      live.state.interval = interval;
   }
   if (live.updated) live.updated(full);
}

void _ready(Korvantis_Client *client, Korvantis_Snapshot *s, void *data)
{
   Top_Live &live = *static_cast<Top_Live *>(data);
   live.ready = true;
   // The ticks from now on: those of the first read are long past.
   korvantis_client_tick_callback_set(client, _tick, data);
   _snapshot(client, s, data);
}

}  // namespace

bool top_live_start(Top_Live &live)
{
   live.client = korvantis_client_open();
   if (!live.client) return false;
   korvantis_client_error_callback_set(live.client, _error, &live);
   korvantis_client_notice_callback_set(live.client, _notice, &live);
   korvantis_client_monitor_add(live.client, _ready, _snapshot, &live);
   return true;
}

void top_live_stop(Top_Live &live)
{
   if (!live.client) return;
   korvantis_client_del(live.client);
   live.client = nullptr;
}

bool top_recording()
{
   char *path = korvantis_pidfile_path();
   if (!path) return false;
   int32_t pid = korvantis_pidfile_pid_get(path);
   free(path);
   return pid > 0 && (kill(pid_t(pid), 0) == 0 || errno == EPERM);
}
