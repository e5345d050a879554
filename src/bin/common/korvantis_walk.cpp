/*
 * Takes one client handle from opening through reading to deletion, with the Walk as the state
 * shared by the callbacks and the progress line. The caller opens it, registers its own callbacks,
 * runs it and closes it last. The library holds the Walk's address as callback data, so the Walk
 * must not move while the handle lives.
 */
#include "korvantis_walk.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

// Clears the progress line first so that the message starts on an empty one. An entry goes into
// damaged even when the client names no file, with an empty path then, so damaged and errors grow
// together.
void _error(Korvantis_Client *client, const char *message, void *data)
{
   Walk &walk = *static_cast<Walk *>(data);
   walk_progress_clear(walk);
   Walk_Damage damage;
   const char *file = nullptr;
   korvantis_client_damage_get(client, &file, &damage.offset, &damage.time);
   if (file) {
      damage.file = file;
      fprintf(stderr, "%s: %s at byte %llu: %s\n", walk.notices.program, file,
              static_cast<unsigned long long>(damage.offset), message);
   } else {
      fprintf(stderr, "%s: %s\n", walk.notices.program, message);
   }
   walk.damaged.push_back(damage);
   walk.errors++;
}

double _elapsed(const Walk &walk)
{
   struct timespec now;
   clock_gettime(CLOCK_MONOTONIC, &now);
   return double(now.tv_sec - walk.started.tv_sec) +
          double(now.tv_nsec - walk.started.tv_nsec) / 1e9;
}

}  // namespace

bool walk_open(Walk &walk, const char *program, const Window &window, std::string *error)
{
   walk.window = window;
   walk.notices.program = program;
   if (window.file.empty()) {
      walk.client = korvantis_client_add();
   } else {
      char *path = strdup(window.file.c_str());
      if (!path) {
         *error = "out of memory";
         return false;
      }
      // Checked before opening so that the error can give the system's reason; the copy is freed
      // here only on this failure, and otherwise handed to the client.
      if (access(path, R_OK) != 0) {
         *error = window.file + ": " + strerror(errno);
         free(path);
         return false;
      }
      walk.client = korvantis_client_path_open(path);
   }
   if (!walk.client) {
      *error = window.file.empty() ? "cannot read the history" : "cannot read " + window.file;
      return false;
   }
   korvantis_client_error_callback_set(walk.client, _error, &walk);
   notices_attach(walk.notices, walk.client);
   korvantis_client_replay_time_start_set(walk.client, window.start);
   korvantis_client_replay_time_end_set(walk.client, window.end);
   walk.terminal = isatty(STDERR_FILENO);
   return true;
}

bool walk_run(Walk &walk)
{
   clock_gettime(CLOCK_MONOTONIC, &walk.started);
   bool read;
   if (walk.window.file.empty()) {
      read = korvantis_client_replay(walk.client);
   } else {
      korvantis_client_read(walk.client);
      read = true;
   }
   walk_progress_clear(walk);
   return read;
}

void walk_progress(Walk &walk, uint32_t time)
{
   // An empty window would make the division below divide by zero.
   if (!walk.terminal || walk.window.end <= walk.window.start) return;
   if (walk.shown < 0 && _elapsed(walk) < 1.0) return;
   uint32_t at = time < walk.window.start ? walk.window.start : time;
   if (at > walk.window.end) at = walk.window.end;
   // Clamping keeps this within 0 to 100: a window from 1000 to 5000 at time 2000 gives 25. The
   // product needs 64 bits, since a window of some 500 days times 100 overflows 32.
   int percent =
      int(uint64_t(at - walk.window.start) * 100 / (walk.window.end - walk.window.start));
   if (percent == walk.shown) return;
   walk.shown = percent;
   fprintf(stderr, "\r%3d%%", percent);
   fflush(stderr);
}

// The four blanks cover the three digits and the percent sign. Setting shown back to -1 lets the
// next walk_progress draw again, even at the same percentage.
void walk_progress_clear(Walk &walk)
{
   if (walk.shown < 0) return;
   fputs("\r    \r", stderr);
   fflush(stderr);
   walk.shown = -1;
}

bool walk_follow_open(Walk &walk, const char *program, const Window &window, std::string *error)
{
   walk.window = window;
   walk.notices.program = program;
   walk.client = korvantis_client_open();
   if (!walk.client) {
      *error = "cannot follow the live log";
      return false;
   }
   korvantis_client_error_callback_set(walk.client, _error, &walk);
   notices_attach(walk.notices, walk.client);
   korvantis_client_follow_from_set(walk.client, window.start);
   walk.terminal = isatty(STDERR_FILENO);
   // Started here because a follow does not go through walk_run, and walk_progress measures its
   // first second from this time.
   clock_gettime(CLOCK_MONOTONIC, &walk.started);
   return true;
}

bool walk_missing_say(Walk &walk, bool seen)
{
   return notices_missing_say(walk.notices, walk.window.start, walk.window.end, seen);
}

// walk.client stays as it is, so walk_close does not delete this other handle; its owner does,
// while the Walk still exists.
void walk_errors_attach(Walk &walk, Korvantis_Client *client)
{
   korvantis_client_error_callback_set(client, _error, &walk);
   notices_attach(walk.notices, client);
}

void walk_close(Walk &walk)
{
   korvantis_client_del(walk.client);
   walk.client = nullptr;
}
