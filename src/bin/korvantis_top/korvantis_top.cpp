// korvantis_top: the machine live and its whole record on one terminal screen. Built on the
// public interface of libkorvantis_client alone.
#include <Ecore.h>
#include <Eina.h>
#include <Korvantis_Client.h>

#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "korvantis_home.h"
#include "korvantis_stop.h"
#include "top_live.h"
#include "top_load.h"
#include "top_options.h"
#include "top_screen.h"
#include "top_ui.h"

namespace {

constexpr int MMAP_THRESHOLD_BYTES = 1 << 20;

// ---- EFL's log -------------------------------------------------------------------------

bool g_batch = false;

void _efl_log(const Eina_Log_Domain *, Eina_Log_Level level, const char *, const char *, int,
              const char *format, void *, va_list args)
{
   if (level > EINA_LOG_LEVEL_WARN) return;
   char line[512];
   vsnprintf(line, sizeof(line), format, args);
   if (g_batch)
      fprintf(stderr, "korvantis_top: %s\n", line);
   else
      top_efl_log_take(line);
}

// ---- batch -----------------------------------------------------------------------------

int _batch_width()
{
   const char *columns = getenv("COLUMNS");
   if (columns && *columns) {
      char *end = nullptr;
      long v = strtol(columns, &end, 10);
      if (*end == '\0' && v >= 20 && v <= 1000) return int(v);
   }
   return 0;  // the screen's default
}

// The outcome of a screen written: written, the reader gone (a pipe to head(1): the end,
// quietly), or failed (said on standard error).
enum class Printed { WRITTEN, CLOSED, FAILED };

Printed _print(const Top_State &state, const Top_View &view)
{
   Top_Screen screen = top_screen(state, view);
   std::string out;
   for (const Line &l : screen.lines) out += line_text(l) + "\n";
   out += "\n";
   if (fwrite(out.data(), 1, out.size(), stdout) == out.size() && fflush(stdout) == 0)
      return Printed::WRITTEN;
   if (errno == EPIPE) return Printed::CLOSED;
   fprintf(stderr, "korvantis_top: standard output: %s\n", strerror(errno));
   return Printed::FAILED;
}

Top_View _batch_view(const Top_Options &o)
{
   Top_View view;
   view.batch = true;
   view.width = _batch_width();
   view.sort = o.sort;
   view.filter = o.filter;
   view.grouped = o.group;
   view.now = time(nullptr);
   view.recording = top_recording();
   return view;
}

struct Batch_Live {
   Top_Live live;
   Top_View view;
   long count = 0;
   long printed = 0;
   Printed printed_last = Printed::WRITTEN;
   Ecore_Timer *every = nullptr;    // a screen a second, from the first on
   Ecore_Timer *nothing = nullptr;  // the first screen without a live log to read
};

void _batch_screen(Batch_Live &b)
{
   b.view.now = time(nullptr);
   b.view.recording = top_recording() && !b.live.state.gap;
   b.printed_last = _print(b.live.state, b.view);
   b.printed++;
   if (b.printed_last != Printed::WRITTEN || (b.count && b.printed >= b.count))
      ecore_main_loop_quit();
}

Eina_Bool _batch_timer(void *data)
{
   _batch_screen(*static_cast<Batch_Live *>(data));
   return ECORE_CALLBACK_RENEW;
}

// The first screen as soon as the live log has been read, then one a second.
void _batch_first(Batch_Live &b)
{
   if (b.every) return;
   _batch_screen(b);
   b.every = ecore_timer_add(1.0, _batch_timer, &b);
}

Eina_Bool _batch_nothing(void *data)
{
   Batch_Live &b = *static_cast<Batch_Live *>(data);
   b.nothing = nullptr;
   _batch_first(b);
   return ECORE_CALLBACK_CANCEL;
}

int _batch(const Top_Options &o)
{
   if (o.at) {
      Top_State state;
      std::string error, damaged;
      int rc = 0;
      if (top_moment_load(uint32_t(*o.at), &state, &error, &damaged)) {
         Top_View view = _batch_view(o);
         view.live = false;
         if (_print(state, view) == Printed::FAILED) rc = 1;
      } else {
         fprintf(stderr, "ERR: %s (%s)\n", error.c_str(), o.at_text.c_str());
         rc = 1;
      }
      // After everything sound was printed.
      if (!damaged.empty()) {
         fprintf(stderr, "korvantis_top: %s\n", damaged.c_str());
         rc = 1;
      }
      return rc;
   }
   Batch_Live *b = new Batch_Live;
   b->view = _batch_view(o);
   b->count = o.count;
   b->live.updated = [b](bool) { _batch_first(*b); };
   // Without a live log at all, the first screen says so after a while.
   b->nothing = ecore_timer_add(3.0, _batch_nothing, b);
   int rc = 1;
   if (top_live_start(b->live)) {
      Ecore_Fd_Handler *stop = stop_handler_add();
      if (!stop_asked()) ecore_main_loop_begin();
      if (stop) ecore_main_fd_handler_del(stop);
      rc = b->printed_last == Printed::FAILED ? 1 : 0;
      if (!b->live.damaged.empty()) {
         fprintf(stderr, "korvantis_top: %s\n", b->live.damaged.c_str());
         rc = 1;
      }
   } else {
      fprintf(stderr, "ERR: cannot follow the live log\n");
   }
   if (b->every) ecore_timer_del(b->every);
   if (b->nothing) ecore_timer_del(b->nothing);
   top_live_stop(b->live);
   delete b;
   return rc;
}

}  // namespace

int main(int argc, char **argv)
{
   Top_Options options = top_options_parse(argc, argv, time(nullptr));
   if (!options.batch && !isatty(STDOUT_FILENO)) {
      fprintf(stderr,
              "ERR: standard output is not a terminal: korvantis_top -b (--batch) prints "
              "plain text\n");
      return 1;
   }
   if (!home_check()) return 1;
   // The library reads an hour's archive into one buffer: such buffers go back to the system
   // when freed, instead of staying in the heap of the thread that read the timeline.
   mallopt(M_MMAP_THRESHOLD, MMAP_THRESHOLD_BYTES);
   top_locale_set();
   g_batch = options.batch;
   ecore_app_no_system_modules();
   eina_init();
   eina_log_print_cb_set(_efl_log, nullptr);
   ecore_init();
   int rc;
   if (options.batch) {
      stop_signals_install(true, false);
      rc = _batch(options);
   } else {
      rc = top_ui_run(options);
   }
   ecore_shutdown();
   eina_shutdown();
   return rc;
}
