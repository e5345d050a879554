// Runs a full-screen process viewer on Ecore's main loop: key presses, signals, live updates and
// timers change one Ui, and _draw turns that Ui into curses cells. Frequent changes go through
// _request, which merges redraws, while a key or a resize draws directly. Timelines and process
// histories load in worker threads that fill a Job; the main loop copies the results into Ui under
// the job's lock, so curses and Ui stay on the main loop. top_ui_run sets everything up, and at
// the end waits for the running loads before it frees Ui.
#define NCURSES_WIDECHAR 1
#include "top_ui.h"

#include <Ecore.h>
#include <Eina.h>

#include <curses.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "korvantis_window.h"
#include "top_live.h"
#include "top_load.h"
#include "top_resources.h"
#include "top_screen.h"
#include "top_terminal.h"

namespace {

constexpr int ESCAPE_DELAY_MS = 25;

// ---- the terminal, restored whatever ends the program -----------------------------------

bool g_curses = false;

// Gives the terminal back. The flag is cleared first, so a second call, such as the atexit one
// after the explicit call in top_ui_run, does nothing, and _draw stops touching curses from then
// on.
void _restore()
{
   if (!g_curses) return;
   g_curses = false;
   keypad(stdscr, FALSE);
   curs_set(1);
   endwin();
   fflush(stdout);
}

// Restores the terminal, then raises the same signal with its default action, so the process still
// ends by that signal and its parent sees the true cause.
void _fatal_signal(int sig)
{
   _restore();
   signal(sig, SIG_DFL);
   raise(sig);
}

// Signals reach the main loop through a pipe: SIGWINCH redraws at once, the others end.
int g_signal_pipe[2] = {-1, -1};

// Does no more than write the signal's number as one byte; _signal_readable acts on it later in
// the main loop. The pipe does not block, so with a full pipe the byte is dropped rather than the
// program hanging. errno is put back because the interrupted code may be about to read it.
void _signal_to_pipe(int sig)
{
   int saved = errno;
   unsigned char c = (unsigned char)sig;
   ssize_t n = write(g_signal_pipe[1], &c, 1);
   (void)n;
   errno = saved;
}

std::mutex g_efl_lock;
std::string g_efl_line;  // EFL's last log line, for the last line of the screen

// ---- the program's state ------------------------------------------------------------------

struct Job;

struct Ui {
   Top_Live live;
   Top_State past;  // the moment shown when not live
   Top_View view;
   bool colour = false;
   bool quit = false;
   int status = 0;
   double last_draw = 0;
   double redraw_min = 0.1;  // seconds between two redraws at least (-d)
   Ecore_Timer *redraw = nullptr;
   // The last EFL line already put on the screen. Without it, the same line would come back as a
   // message at the next draw after a key had cleared it.
   std::string efl_shown;
   Top_Timeline timeline;
   // The load whose results the screen accepts, null when there is none. Jobs are compared with
   // this pointer, so one that was replaced can no longer write into the timeline; history_job
   // works the same way.
   Job *timeline_job = nullptr;
   bool timeline_started = false;
   Top_History history;
   Job *history_job = nullptr;
   // Counts cancelled and replaced loads too until their _job_end has run, so it can be higher
   // than the number of job pointers set above.
   int jobs = 0;  // background loads running
   // Set once the main loop has ended and loads are still being waited for; _job_end then quits
   // the second loop when the count reaches zero.
   bool ending = false;
};

// A background load: the worker fills `work` and copies it into `shared` at each step of its
// progress; the main loop copies `shared` into what the screen shows.
struct Job {
   Ui *ui;
   bool timeline;
   bool earlier;  // a history's day before, put before what it holds
   uint32_t from, to;
   std::mutex lock;
   Top_Timeline timeline_shared;
   Top_History history_shared;
   // A copy of the history taken on the main loop when the job starts, so that the worker never
   // reads Ui's own, which may change meanwhile.
   Top_History history_start;
   // Set by the main loop and read by the worker at its progress steps, hence atomic. A cancelled
   // job is not freed by whoever cancels it: _job_end does that.
   std::atomic<bool> cancel{false};
};

const Top_State &_state(const Ui &ui)
{
   return ui.view.live ? ui.live.state : ui.past;
}

void _draw(Ui &ui);

Eina_Bool _redraw_timer(void *data)
{
   Ui &ui = *static_cast<Ui *>(data);
   // Cleared before drawing, since returning CANCEL deletes the timer. A pointer left here would
   // make _request wait for a timer that no longer exists.
   ui.redraw = nullptr;
   _draw(ui);
   return ECORE_CALLBACK_CANCEL;
}

// A redraw now, or when the last one is a tenth of a second old.
void _request(Ui &ui)
{
   // A redraw is already due and will show this change too, so a burst of requests ends in one
   // draw.
   if (ui.redraw) return;
   // With a minimum of 0.1 and the last draw at 10.00, a request at 10.03 waits 0.07 seconds; one
   // at 10.20 gives -0.10 and draws at once.
   double wait = ui.last_draw + ui.redraw_min - ecore_time_get();
   if (wait <= 0)
      _draw(ui);
   else
      ui.redraw = ecore_timer_add(wait, _redraw_timer, &ui);
}

// ---- drawing ------------------------------------------------------------------------------

enum {
   PAIR_HEADER = 1,
   PAIR_SELECTED,
   PAIR_LOW,
   PAIR_MID,
   PAIR_HIGH,
   PAIR_DIM,
   PAIR_MESSAGE,
   PAIR_MARK
};

// Colour is off when the terminal has none or NO_COLOR is set to a non-empty text; an empty
// NO_COLOR counts as unset. use_default_colors must come before the pairs, as it is what lets -1
// stand for the terminal's own background.
void _colours(Ui &ui)
{
   const char *no_colour = getenv("NO_COLOR");
   ui.colour = has_colors() && !(no_colour && *no_colour);
   if (!ui.colour) return;
   start_color();
   use_default_colors();
   init_pair(PAIR_HEADER, COLOR_BLACK, COLOR_CYAN);
   init_pair(PAIR_SELECTED, COLOR_BLACK, COLOR_GREEN);
   init_pair(PAIR_LOW, COLOR_GREEN, -1);
   init_pair(PAIR_MID, COLOR_YELLOW, -1);
   init_pair(PAIR_HIGH, COLOR_RED, -1);
   init_pair(PAIR_DIM, COLOR_BLUE, -1);
   init_pair(PAIR_MESSAGE, COLOR_YELLOW, -1);
   init_pair(PAIR_MARK, COLOR_WHITE, COLOR_RED);
}

// Translates a cell's attribute for setcchar. Without colour, the header, selection and mark fall
// back to reverse video, and high values and messages to bold, so they still stand out.
void _attr(const Ui &ui, Top_Attr a, attr_t *attr, short *pair)
{
   *pair = 0;
   *attr = A_NORMAL;
   if (!ui.colour) {
      switch (a) {
         case ATTR_HEADER:
         case ATTR_SELECTED:
         case ATTR_MARK:
            *attr = A_REVERSE;
            break;
         case ATTR_HIGH:
         case ATTR_MESSAGE:
            *attr = A_BOLD;
            break;
         default:
            break;
      }
      return;
   }
   // Indexed by the Top_Attr value itself, so the order here must follow that enum; an attribute
   // added there needs its entry at the same place.
   static const short pairs[] = {0,         PAIR_HEADER, PAIR_SELECTED, PAIR_LOW, PAIR_MID,
                                 PAIR_HIGH, PAIR_DIM,    PAIR_MESSAGE,  PAIR_MARK};
   *pair = pairs[a];
   if (a == ATTR_HIGH || a == ATTR_MESSAGE) *attr = A_BOLD;
}

// Draws the whole screen from Ui; runs on the main loop only. It also refreshes the view's clock
// and size, so callers need not do so before calling.
void _draw(Ui &ui)
{
   if (!g_curses) return;
   ui.last_draw = ecore_time_get();
   Top_View &v = ui.view;
   v.now = time(nullptr);
   getmaxyx(stdscr, v.height, v.width);
   {
      // The lock is held just for taking the line, not while drawing, so a thread that logs waits
      // briefly at most.
      std::lock_guard<std::mutex> hold(g_efl_lock);
      if (!g_efl_line.empty() && g_efl_line != ui.efl_shown) {
         ui.efl_shown = g_efl_line;
         v.message = "EFL: " + g_efl_line;
      }
   }
   const Top_State &state = _state(ui);
   // A move by zero rows, made before the layout because the processes or the filter may have
   // changed since the last draw.
   top_view_move(v, state, 0);
   v.timeline = &ui.timeline;
   v.history = v.history ? &ui.history : nullptr;
   Top_Screen screen = top_screen(state, v);
   // The layout may have changed the scroll position; it is kept so that the next draw starts from
   // what is shown now.
   v.scroll = screen.scroll;
   erase();
   for (int y = 0; y < int(screen.lines.size()) && y < v.height; y++) {
      int x = 0;
      for (const Cell &c : screen.lines[size_t(y)].cells) {
         if (c.width == 0) continue;
         // A wide character is not cut at the edge: at column 79 of 80, a cell of width 2 would
         // reach 81, so the line ends there.
         if (x + c.width > v.width) break;
         attr_t attr;
         short pair;
         _attr(ui, c.attr, &attr, &pair);
         wchar_t text[2] = {wchar_t(c.ch), 0};
         cchar_t cc;
         setcchar(&cc, text, attr, pair, nullptr);
         mvadd_wch(y, x, &cc);
         x += c.width;
      }
   }
   if (screen.cursor_column >= 0) {
      curs_set(1);
      move(v.height - 1, std::min(screen.cursor_column, v.width - 1));
   } else {
      curs_set(0);
   }
   refresh();
}

// ---- background loads ---------------------------------------------------------------------

void _job_work(void *data, Ecore_Thread *thread)
{
   Job &job = *static_cast<Job *>(data);
   if (job.timeline) {
      Top_Timeline work;
      top_timeline_load(work, job.from, job.to, [&](int percent) {
         if (job.cancel) return false;
         // Each publication copies the whole timeline, so it is done at multiples of 5 alone: 40
         // is published, 43 (remainder 3) is not.
         if (percent % 5 == 0) {
            work.progress = percent;
            {
               std::lock_guard<std::mutex> hold(job.lock);
               job.timeline_shared = work;
            }
            ecore_thread_feedback(thread, nullptr);
         }
         return true;
      });
      // The final result is stored whatever the last percentage was. No feedback is sent for it,
      // as _job_end takes it.
      std::lock_guard<std::mutex> hold(job.lock);
      job.timeline_shared = work;
   } else {
      Top_History work = job.history_start;
      auto step = [&](int percent) {
         if (job.cancel) return false;
         work.progress = percent;
         {
            std::lock_guard<std::mutex> hold(job.lock);
            job.history_shared = work;
         }
         ecore_thread_feedback(thread, nullptr);
         return true;
      };
      if (job.earlier)
         top_history_earlier(work, step);
      else
         top_history_load(work, job.from, job.to, step);
      std::lock_guard<std::mutex> hold(job.lock);
      job.history_shared = work;
   }
}

// Copies the worker's latest published state, but only if the job is still the current one of its
// kind. A history load replaced by another thus cannot overwrite the new process's history.
void _job_take(Job &job)
{
   Ui &ui = *job.ui;
   std::lock_guard<std::mutex> hold(job.lock);
   if (job.timeline && ui.timeline_job == &job) ui.timeline = job.timeline_shared;
   if (!job.timeline && ui.history_job == &job) ui.history = job.history_shared;
}

void _job_feedback(void *data, Ecore_Thread *, void *)
{
   Job &job = *static_cast<Job *>(data);
   if (job.cancel) return;
   _job_take(job);
   _request(*job.ui);
}

// Ends a job on the main loop, whether it finished or was cancelled, and is where a job that ran
// is freed. A cancelled job's result is not taken.
void _job_end(void *data, Ecore_Thread *)
{
   Job *job = static_cast<Job *>(data);
   Ui &ui = *job->ui;
   if (!job->cancel) {
      _job_take(*job);
      // A damaged file the load met: a gap on the screen, and said once on the last line.
      const std::string &damaged = job->timeline ? ui.timeline.damaged : ui.history.damaged;
      if (!damaged.empty() && ui.view.message.empty()) {
         ui.view.message = damaged;
         _request(ui);
      }
   }
   // Compared before clearing, because the pointer may already belong to a newer load that
   // replaced this one.
   if (ui.timeline_job == job) ui.timeline_job = nullptr;
   if (ui.history_job == job) ui.history_job = nullptr;
   delete job;
   ui.jobs--;
   if (ui.ending && ui.jobs == 0) ecore_main_loop_quit();
   if (!ui.ending) _request(ui);
}

Job *_job_start(Ui &ui, bool timeline, uint32_t from, uint32_t to, bool earlier = false)
{
   Job *job = new Job;
   job->ui = &ui;
   job->timeline = timeline;
   job->earlier = earlier;
   job->from = from;
   job->to = to;
   // Copied here, so a caller must have filled ui.history before it starts a history load.
   job->history_start = ui.history;
   ui.jobs++;
   if (!ecore_thread_feedback_run(_job_work, _job_feedback, _job_end, _job_end, job, EINA_TRUE)) {
      ui.jobs--;
      delete job;
      return nullptr;
   }
   return job;
}

void _timeline_start(Ui &ui)
{
   // Makes repeated calls harmless: a running load goes on, and a finished timeline is not loaded
   // again.
   if (ui.timeline_job || ui.timeline.done) return;
   uint32_t now = uint32_t(time(nullptr));
   ui.timeline = Top_Timeline();
   ui.timeline_job = _job_start(ui, true, now - TOP_HISTORY_SPAN, now);
}

// Opens the history of the selected process over the span that ends now. Does nothing when the
// selected pid is not in the state shown.
void _history_open(Ui &ui)
{
   const Top_State &state = _state(ui);
   const Top_Process *selected = nullptr;
   for (const Top_Process &p : state.processes)
      if (p.pid == ui.view.selected_pid) selected = &p;
   if (!selected) return;
   // The old load is only told to stop; its worker may still be using the job, which _job_end
   // frees later.
   if (ui.history_job) ui.history_job->cancel = true;
   uint32_t now = uint32_t(time(nullptr));
   ui.history = Top_History();
   ui.history.pid = selected->pid;
   ui.history.start = selected->start;
   ui.history.command = selected->command;
   ui.history.from = now - TOP_HISTORY_SPAN;
   ui.history.to = now;
   ui.history.oldest = top_history_oldest(now);
   ui.view.history = &ui.history;
   ui.history_job = _job_start(ui, false, now - TOP_HISTORY_SPAN, now);
}

// The day before the history shown, loaded in the background once the load before it is done.
void _history_earlier(Ui &ui)
{
   if (!ui.view.history || ui.history_job || !top_history_has_earlier(ui.history)) return;
   // The zero range is not used: with earlier set, the worker extends the copied history through
   // top_history_earlier instead of loading from and to.
   ui.history_job = _job_start(ui, false, 0, 0, true);
}

// ---- moving in time -----------------------------------------------------------------------

void _go_live(Ui &ui)
{
   ui.view.live = true;
   ui.view.message.clear();
}

// Shows the moment target. While recording, a target at or after the live record returns to the
// live view: with the record at 1000, 1000 goes live and 999 is loaded. When a load fails, the
// view stays where it was and just the message changes.
void _go(Ui &ui, time_t target)
{
   const Top_State &live = ui.live.state;
   if (live.valid && target >= time_t(live.time) && ui.view.recording) {
      _go_live(ui);
      return;
   }
   // Checked before the conversion to uint32_t below, which would wrap a negative time into a
   // large one.
   if (target < 0 || target > time_t(time(nullptr))) {
      ui.view.message = "no record at " + window_local_text(target);
      return;
   }
   Top_State state;
   std::string error, damaged;
   bool found = top_moment_load(uint32_t(target), &state, &error, &damaged);
   // A damaged file is said in place of the error (it is why the moment lacks a record), and
   // also when the moment was found before it.
   ui.view.message = damaged.empty() ? error : damaged;
   if (!found) return;
   ui.past = std::move(state);
   ui.view.live = false;
}

// Counts from the moment on the screen, not from the clock, so steps add up: from 12:00:00, '<'
// twice shows 11:58:00. The clock is the base only when no valid state is shown.
void _step(Ui &ui, long seconds)
{
   const Top_State &state = _state(ui);
   time_t base = state.valid ? time_t(state.time) : time(nullptr);
   _go(ui, base + seconds);
}

// ---- keys ---------------------------------------------------------------------------------

void _utf8_pop(std::string &s)
{
   while (!s.empty() && (s.back() & 0xC0) == 0x80) s.pop_back();
   // The loop above took the UTF-8 continuation bytes, and this takes the lead byte: for C3 A9, A9
   // goes first and then C3. An ASCII character goes here alone.
   if (!s.empty()) s.pop_back();
}

// Edits the open prompt. kind tells key codes from characters, as their numbers overlap. Typing is
// ignored once the text holds 200 bytes, which is fewer characters when they are not ASCII.
void _prompt_key(Ui &ui, int kind, wint_t ch)
{
   Top_View &v = ui.view;
   bool enter =
      (kind == KEY_CODE_YES && ch == KEY_ENTER) || (kind == OK && (ch == '\n' || ch == '\r'));
   bool escape = kind == OK && ch == 27;
   bool backspace =
      (kind == KEY_CODE_YES && ch == KEY_BACKSPACE) || (kind == OK && (ch == 127 || ch == 8));
   if (escape) {
      // Esc drops the filter being typed, while leaving the moment prompt changes nothing else.
      if (v.prompt == PROMPT_FILTER) v.filter.clear();
      v.prompt = PROMPT_NONE;
      return;
   }
   if (enter) {
      Top_Prompt was = v.prompt;
      v.prompt = PROMPT_NONE;
      if (was == PROMPT_MOMENT && !v.prompt_text.empty()) {
         time_t t;
         if (!top_moment_parse(v.prompt_text.c_str(), time(nullptr), &t))
            v.message = "not a moment: \"" + v.prompt_text + "\"";
         else
            _go(ui, t);
      }
      return;
   }
   if (backspace)
      _utf8_pop(v.prompt_text);
   else if (kind == OK && ch >= 0x20 && ch != 0x7F && v.prompt_text.size() < 200)
      utf8_append(v.prompt_text, char32_t(ch));
   // The filter follows each key, so Enter has nothing left to apply and just closes the prompt.
   if (v.prompt == PROMPT_FILTER) v.filter = v.prompt_text;
}

// The same key again reverses the order; a different key starts with that column's normal order.
void _sort_key(Top_View &v, Top_Sort sort)
{
   if (v.sort == sort)
      v.reverse = !v.reverse;
   else
      v.sort = sort, v.reverse = false;
}

void _key(Ui &ui, int kind, wint_t ch)
{
   Top_View &v = ui.view;
   // Sizes are handled through SIGWINCH in _resize, so curses' own resize key must neither clear a
   // message nor close the help.
   if (kind == KEY_CODE_YES && ch == KEY_RESIZE) return;
   // An open prompt takes the key before any command, so 'q' is typed into the filter instead of
   // ending the program.
   if (v.prompt != PROMPT_NONE) {
      _prompt_key(ui, kind, ch);
      return;
   }
   // Remembered before clearing, so that an Esc which dismisses a message does not clear the
   // filter as well.
   bool had_message = !v.message.empty();
   v.message.clear();
   if (v.help) {
      v.help = false;
      // Any key closes the help and is used up by that, except q and Ctrl-C, which go on to quit.
      if (!(kind == OK && (ch == 'q' || ch == 3))) return;
   }
   const Top_State &state = _state(ui);
   int page = std::max(1, v.height / 2);
   if (kind == KEY_CODE_YES) {
      switch (ch) {
         case KEY_UP:
            top_view_move(v, state, -1);
            break;
         case KEY_DOWN:
            top_view_move(v, state, 1);
            break;
         case KEY_PPAGE:
            top_view_move(v, state, -page);
            break;
         case KEY_NPAGE:
            top_view_move(v, state, page);
            break;
         case KEY_HOME:
            top_view_home(v, state, false);
            break;
         case KEY_END:
            top_view_home(v, state, true);
            break;
         case KEY_LEFT:
            _step(ui, -1);
            break;
         case KEY_RIGHT:
            _step(ui, 1);
            break;
         case KEY_ENTER:
            if (!top_group_open(v, state)) _history_open(ui);
            break;
         default:
            break;
      }
      return;
   }
   switch (ch) {
      case 'q':
      // Ctrl-C arrives as character 3 because raw mode keeps the terminal from turning it into
      // SIGINT.
      case 3:
         ui.quit = true;
         ecore_main_loop_quit();
         break;
      case 'P':
         _sort_key(v, SORT_CPU);
         break;
      case 'M':
         _sort_key(v, SORT_MEM);
         break;
      case 'T':
         _sort_key(v, SORT_TIME);
         break;
      case 'N':
         _sort_key(v, SORT_PID);
         break;
      case 'C':
         _sort_key(v, SORT_COMMAND);
         break;
      case 'I':
         _sort_key(v, SORT_IO);
         break;
      case '/':
         v.prompt = PROMPT_FILTER;
         v.prompt_text.clear();
         v.filter.clear();
         break;
      case 'g':
         v.prompt = PROMPT_MOMENT;
         v.prompt_text.clear();
         break;
      case 27:
         // One Esc undoes one layer: the history first, then an open group, then a message, and
         // the filter last.
         if (v.history) {
            v.history = nullptr;
            if (ui.history_job) ui.history_job->cancel = true;
         } else if (!top_group_close(v) && !had_message) {
            v.filter.clear();
         }
         break;
      case '\n':
      case '\r':
         if (!top_group_open(v, state)) _history_open(ui);
         break;
      case 'G':
         top_group_toggle(v);
         break;
      case '<':
         _step(ui, -60);
         break;
      case '>':
         _step(ui, 60);
         break;
      case '[':
         _step(ui, -3600);
         break;
      case ']':
         _step(ui, 3600);
         break;
      case 'l':
         _go_live(ui);
         break;
      case 't':
         v.show_timeline = !v.show_timeline;
         // Called when the timeline is hidden too, which costs nothing once it is loading or done.
         _timeline_start(ui);
         break;
      case 'f':
         v.all_file_systems = !v.all_file_systems;
         break;
      case 'b':
         _history_earlier(ui);
         break;
      case 'h':
      case '?':
         v.help = true;
         v.days_kept = korvantis_client_history_span() > TOP_RECENT_SPAN;
         break;
      default:
         break;
   }
}

// Takes all waiting keys before drawing once, so held keys or pasted text do not cost a draw each.
// get_wch returns ERR when no input is left, as nodelay is set.
Eina_Bool _keys_readable(void *data, Ecore_Fd_Handler *)
{
   Ui &ui = *static_cast<Ui *>(data);
   wint_t ch;
   int kind;
   while (!ui.quit && (kind = get_wch(&ch)) != ERR) _key(ui, kind, ch);
   if (!ui.quit) _draw(ui);
   return ECORE_CALLBACK_RENEW;
}

// Asks the terminal for its size and tells curses. A failed call or a zero size leaves the size
// curses already has.
void _terminal_size()
{
   struct winsize ws;
   if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
      resizeterm(ws.ws_row, ws.ws_col);
}

void _resize(Ui &ui)
{
   _terminal_size();
   _draw(ui);
}

// Empties the pipe, which ends the loop by returning an error rather than blocking. SIGWINCH
// redraws; the other signals installed on the pipe quit the main loop, so the normal cleanup runs.
Eina_Bool _signal_readable(void *data, Ecore_Fd_Handler *)
{
   Ui &ui = *static_cast<Ui *>(data);
   unsigned char sigs[32];
   ssize_t n;
   while ((n = read(g_signal_pipe[0], sigs, sizeof(sigs))) > 0)
      for (ssize_t k = 0; k < n; k++) {
         if (sigs[k] == SIGWINCH) {
            _resize(ui);
         } else {
            ui.quit = true;
            ecore_main_loop_quit();
         }
      }
   return ECORE_CALLBACK_RENEW;
}

// Redraws each second while a past moment is shown, since live updates do not redraw that view. In
// the live view it redraws only when recording starts or stops.
Eina_Bool _second(void *data)
{
   Ui &ui = *static_cast<Ui *>(data);
   bool recording = top_recording() && !ui.live.state.gap;
   if (recording != ui.view.recording || !ui.view.live) {
      ui.view.recording = recording;
      _request(ui);
   }
   return ECORE_CALLBACK_RENEW;
}

void _live_updated(Ui &ui, bool)
{
   if (!ui.live.damaged.empty()) {
      ui.view.message = ui.live.damaged;
      // Moved rather than copied, so the same damage is not reported again at the next update.
      ui.live.damaged.clear();
   }
   // The timeline loads in the background once the first screen of the record stands.
   if (ui.live.ready && !ui.timeline_started) {
      ui.timeline_started = true;
      // Drawn at once, not through _request, so that the live screen is up before the load begins.
      if (ui.view.live) _draw(ui);
      _timeline_start(ui);
   }
   if (ui.view.live) _request(ui);
}

void _signals_install()
{
   struct sigaction sa;
   memset(&sa, 0, sizeof(sa));
   sa.sa_handler = _signal_to_pipe;
   sigemptyset(&sa.sa_mask);
   sa.sa_flags = SA_RESTART;
   for (int sig : {SIGWINCH, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) sigaction(sig, &sa, nullptr);
   // Writing to a closed pipe or socket then fails with an error instead of ending the program
   // with the screen still in curses mode.
   signal(SIGPIPE, SIG_IGN);
   memset(&sa, 0, sizeof(sa));
   sa.sa_handler = _fatal_signal;
   sigemptyset(&sa.sa_mask);
   // The handler is removed as it is entered, so the same fault inside it ends the process instead
   // of calling it again.
   sa.sa_flags = SA_RESETHAND;
   for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) sigaction(sig, &sa, nullptr);
}

}  // namespace

// Just stores the line, without asking for a redraw: it appears at the next _draw, and a newer
// line arriving before then replaces it.
void top_efl_log_take(const char *line)
{
   std::lock_guard<std::mutex> hold(g_efl_lock);
   g_efl_line = line;
}

int top_ui_run(const Top_Options &options)
{
   if (!top_terminal_check()) return 1;
   // Non-blocking at both ends: the handler must not wait on a full pipe, and _signal_readable
   // relies on an empty one to end its loop.
   if (pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      fprintf(stderr, "ERR: cannot make a pipe: %s\n", strerror(errno));
      return 1;
   }
   Ui *ui = new Ui;
   // The option counts tenths of a second: 5 gives 0.5.
   ui->redraw_min = options.delay / 10.0;
   ui->view.sort = options.sort;
   ui->view.filter = options.filter;
   ui->view.grouped = options.group;
   ui->view.recording = top_recording();
   ui->view.now = time(nullptr);
   if (options.at) {
      std::string error, damaged;
      // Loaded before curses starts. If the moment cannot be loaded, the view stays live and the
      // message says why.
      if (top_moment_load(uint32_t(*options.at), &ui->past, &error, &damaged))
         ui->view.live = false;
      ui->view.message = damaged.empty() ? error : damaged;
   }

   SCREEN *screen = newterm(nullptr, stdout, stdin);
   if (!screen) {
      fprintf(stderr, "ERR: cannot start the terminal interface\n");
      delete ui;
      return 1;
   }
   g_curses = true;
   atexit(_restore);
   // Esc acts at once: what follows it within this delay is still read as one key.
   set_escdelay(ESCAPE_DELAY_MS);
   // The size is the terminal's own, whatever LINES and COLUMNS say.
   _terminal_size();
   // Installed after newterm, so that these handlers replace the ones curses sets up for itself.
   _signals_install();
   raw();
   noecho();
   nonl();
   keypad(stdscr, TRUE);
   nodelay(stdscr, TRUE);
   curs_set(0);
   _colours(*ui);

   // Set before the live log is started, so the callback is in place for its first update.
   ui->live.updated = [ui](bool full) { _live_updated(*ui, full); };
   if (!top_live_start(ui->live)) ui->view.message = "cannot follow the live log";
   Ecore_Fd_Handler *keys =
      ecore_main_fd_handler_add(STDIN_FILENO, ECORE_FD_READ, _keys_readable, ui, nullptr, nullptr);
   Ecore_Fd_Handler *sigs = ecore_main_fd_handler_add(g_signal_pipe[0], ECORE_FD_READ,
                                                      _signal_readable, ui, nullptr, nullptr);
   Ecore_Timer *second = ecore_timer_add(1.0, _second, ui);
   _draw(*ui);
   if (!ui->view.live) {
      // With a past moment shown, the timeline does not wait for the live record; the flag keeps
      // _live_updated from starting it a second time.
      ui->timeline_started = true;
      _timeline_start(*ui);
   }
   ecore_main_loop_begin();

   // The terminal goes back to the user before the wait for the loads below; a draw after this
   // point does nothing.
   _restore();
   ecore_timer_del(second);
   ecore_main_fd_handler_del(keys);
   ecore_main_fd_handler_del(sigs);
   if (ui->redraw) ecore_timer_del(ui->redraw);
   top_live_stop(ui->live);
   // The loads in the background stop at their next step; wait for them.
   if (ui->timeline_job) ui->timeline_job->cancel = true;
   if (ui->history_job) ui->history_job->cancel = true;
   // The workers hold pointers to jobs, and those to ui, so ui must outlive them. _job_end runs
   // from the main loop, which is why the loop is entered again until the count is zero.
   if (ui->jobs > 0) {
      ui->ending = true;
      ecore_main_loop_begin();
   }
   delscreen(screen);
   int status = ui->status;
   delete ui;
   return status;
}
