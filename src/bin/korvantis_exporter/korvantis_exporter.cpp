// korvantis_exporter: follows the user's live log through libkorvantis_client and serves the
// latest state as Prometheus metrics on GET /metrics.
//
// The follower runs in the EFL main loop, woken by the library when the daemon writes: after
// each read pass that found new frames it builds a complete copy of the machine and swaps it
// in under a lock. The HTTP threads take that pointer and the status figures under the same
// lock, let go of it, and render; a scrape never waits for a read pass. Nothing runs on a
// timer: whether the daemon is alive is looked at by the scrape that asks.
#include <Korvantis_Client.h>
#include <errno.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "exporter_http.h"
#include "exporter_metrics.h"
#include "korvantis_machine.h"
#include "korvantis_home.h"
#include "korvantis_notices.h"
#include "korvantis_options.h"

namespace {

using Clock = std::chrono::steady_clock;

// The live log must grow at least this often for the state to count as current.
constexpr auto kStaleAfter = std::chrono::seconds(10);
// The heap's free pages are given back at least this often.
constexpr auto kTrimEvery = std::chrono::seconds(60);

struct Options {
   Exporter_Listen listen{"127.0.0.1", 9911};
   size_t top = 10;
};

// What the follower hands to the scrapes; guarded by `lock`, but for the pid file's path,
// set before the scrapes begin.
struct Shared {
   const char *pidfile = nullptr;
   std::mutex lock;
   std::shared_ptr<const Exporter_Machine> machine;
   bool grown = false;
   Clock::time_point grown_at;
   uint32_t newest = 0;   // time of the newest full pass read
   bool stopped = false;  // the daemon closed the log and has not started again
   bool corrupt = false;  // the live log was reported corrupt; waiting for a new one
   uint64_t restarts = 0;
   uint64_t errors = 0;
   uint64_t scrapes = 0;
   double scrape_seconds = 0;
};

// The follower's own bookkeeping; main loop thread only.
struct Follower {
   Shared *shared = nullptr;
   size_t top = 10;
   bool first_known = false;
   uint32_t first = 0;        // time of the first full pass of the file being read
   bool gap_seen = false;     // the daemon started again since the last pass
   uint32_t error_first = 0;  // `first` of the file that was reported corrupt
   Exporter_Disk_Sums sums;
   std::shared_ptr<const Exporter_Machine> latest;  // the state built last
   Ecore_Idle_Enterer *trim = nullptr;  // gives the heap's free pages back once the pass ends
   Clock::time_point trimmed;
};

Eina_Bool _trim_now(void *data)
{
   Follower *f = static_cast<Follower *>(data);
   malloc_trim(0);
   f->trimmed = Clock::now();
   f->trim = nullptr;
   return ECORE_CALLBACK_CANCEL;
}

// Reading a file from its start leaves the heap fragmented by the records and objects of all
// the passes it held: the free pages between the living objects would stay resident. They are
// given back when the read pass has ended (the main loop goes idle), and now and then.
void _trim(Follower *f, bool started_over)
{
   if (f->trim || (!started_over && Clock::now() - f->trimmed < kTrimEvery)) return;
   f->trim = ecore_idle_enterer_add(_trim_now, f);
}

const char *kUsage =
   "Usage: korvantis_exporter [--listen ADDRESS:PORT] [--top N]\n"
   "       korvantis_exporter -h | --help | -v | --version\n"
   "   --listen ADDRESS:PORT  Address to serve /metrics on (127.0.0.1:9911).\n"
   "   --top N                Processes, the busiest by CPU, to give figures of (10).\n"
   "   -v | --version         Version.\n"
   "   -h | --help            This text.\n";

double _wall_now()
{
   struct timespec ts;
   clock_gettime(CLOCK_REALTIME, &ts);
   return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

bool _daemon_alive(const char *pidfile)
{
   if (!pidfile) return false;
   int32_t pid = korvantis_pidfile_pid_get(pidfile);
   if (pid <= 0) return false;
   return kill(pid, 0) == 0 || errno == EPERM;
}

Exporter_View _view(Shared *s)
{
   Exporter_View v;
   bool alive = _daemon_alive(s->pidfile);
   auto now = Clock::now();
   std::lock_guard<std::mutex> lock(s->lock);
   v.machine = s->machine;
   v.up = s->machine && s->grown && now - s->grown_at <= kStaleAfter && !s->stopped &&
          !s->corrupt && alive;
   if (s->newest) {
      v.record_age = _wall_now() - double(s->newest);
      if (v.record_age < 0) v.record_age = 0;
   }
   v.follow_restarts = s->restarts;
   v.log_errors = s->errors;
   v.scrapes = s->scrapes;
   v.scrape_seconds = s->scrape_seconds;
   return v;
}

std::string _page(Shared *s)
{
   auto start = Clock::now();
   std::string page = exporter_metrics_render(_view(s));
   std::chrono::duration<double> took = Clock::now() - start;
   std::lock_guard<std::mutex> lock(s->lock);
   s->scrapes++;
   s->scrape_seconds += took.count();
   return page;
}

void _gap(Korvantis_Client *client, Korvantis_Event *event, void *data)
{
   (void)client;
   (void)event;
   static_cast<Follower *>(data)->gap_seen = true;
}

void _ready(Korvantis_Client *client, Korvantis_Snapshot *snapshot, void *data)
{
   (void)snapshot;
   // Only daemon restarts after the first read count; those already in the log do not.
   korvantis_client_event_callback_add(client, KORVANTIS_EVENT_GAP, _gap, data);
}

void _snapshot(Korvantis_Client *client, Korvantis_Snapshot *snapshot, void *data)
{
   Follower *f = static_cast<Follower *>(data);
   uint32_t first = 0, last = 0;
   bool bounds = korvantis_client_time_bounds_get(client, &first, &last);
   // A new file shows as a new first full pass: the follower started over on it.
   bool new_file = bounds && f->first_known && first != f->first;
   bool restart = new_file || f->gap_seen;
   bool started_over = restart || !f->first_known;
   _trim(f, started_over);
   if (bounds) {
      f->first = first;
      f->first_known = true;
   }
   f->gap_seen = false;
   // A state is complete once a full pass of this file has been read; after the daemon
   // closed the log its lists are empty until it starts again.
   bool complete = bounds && snapshot->time && !snapshot->gap;
   std::shared_ptr<const Exporter_Machine> machine;
   if (complete) {
      machine = std::make_shared<const Exporter_Machine>(
         exporter_machine_build(snapshot, f->top, f->sums, started_over, f->latest.get(),
                                korvantis_client_resources_get(client)));
      f->latest = machine;
   }
   Shared *s = f->shared;
   std::lock_guard<std::mutex> lock(s->lock);
   if (restart) s->restarts++;
   s->grown = true;
   s->grown_at = Clock::now();
   s->stopped = snapshot->gap;
   if (s->corrupt && bounds && first != f->error_first) s->corrupt = false;
   if (machine) {
      s->machine = std::move(machine);
      s->newest = snapshot->time;
   }
}

void _error(Korvantis_Client *client, const char *message, void *data)
{
   Follower *f = static_cast<Follower *>(data);
   uint32_t first = 0, last = 0;
   korvantis_client_time_bounds_get(client, &first, &last);
   f->error_first = first;
   fprintf(stderr, "WARN: %s; waiting for a new live log\n", message ? message : "log error");
   std::lock_guard<std::mutex> lock(f->shared->lock);
   f->shared->corrupt = true;
   f->shared->errors++;
}

Eina_Bool _on_exit(void *data, int type, void *event)
{
   (void)data;
   (void)type;
   (void)event;
   ecore_main_loop_quit();
   return ECORE_CALLBACK_DONE;
}

[[noreturn]] void _bad(const std::string &reason)
{
   options_refuse("korvantis_exporter", reason, kUsage);
}

// Returns only when the exporter is to run; --help and --version end the program here, and
// anything it does not take ends it with status 2.
void _options(int argc, char **argv, Options *o)
{
   enum { OPTION_LISTEN = 0x100, OPTION_TOP };
   const struct option longs[] = {
      {"listen", required_argument, nullptr, OPTION_LISTEN},
      {"top", required_argument, nullptr, OPTION_TOP},
      {"version", no_argument, nullptr, 'v'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0},
   };
   std::string error;
   for (int c; (c = options_next(argc, argv, "hv", longs, &error)) != -1;) {
      std::string value = optarg ? optarg : "";
      switch (c) {
         case 'h':
            fputs(kUsage, stdout);
            exit(0);
         case 'v':
            options_version_print("korvantis_exporter");
            exit(0);
         case OPTION_LISTEN:
            if (!exporter_listen_parse(value, &o->listen))
               _bad("--listen takes ADDRESS:PORT, not " + value);
            break;
         case OPTION_TOP: {
            char *end = nullptr;
            errno = 0;
            long n = value.empty() || value[0] == '-' ? -1 : strtol(value.c_str(), &end, 10);
            if (n < 0 || n > 10000 || errno || !end || *end)
               _bad("--top takes a count from 0 to 10000, not " + value);
            o->top = size_t(n);
            break;
         }
         default:
            _bad(error);
      }
   }
   error = options_rest(argc, argv);
   if (!error.empty()) _bad(error);
}

int _run(const Options &o)
{
   Shared shared;
   std::unique_ptr<char, decltype(&free)> pidfile(korvantis_pidfile_path(), &free);
   shared.pidfile = pidfile.get();
   std::string error;
   auto http = exporter_http_bind(
      o.listen, [&shared] { return _page(&shared); }, &error);
   if (!http) {
      fprintf(stderr, "ERR: cannot listen on %s: %s\n", exporter_listen_text(o.listen).c_str(),
              error.c_str());
      return 1;
   }
   if (!exporter_http_start(http.get())) {
      fprintf(stderr, "ERR: cannot start serving\n");
      return 1;
   }
   Exporter_Listen bound = o.listen;
   bound.port = exporter_http_port(http.get());
   printf("korvantis_exporter: serving http://%s/metrics\n", exporter_listen_text(bound).c_str());

   // Scrapes are answered (korvantis_up 0) while the launcher waits for the daemon.
   if (!korvantis_launch())
      fprintf(stderr, "WARN: the daemon could not be started; waiting for its live log\n");

   Follower f;
   f.shared = &shared;
   f.top = o.top;
   Korvantis_Client *client = korvantis_client_open();
   if (!client) return 1;
   korvantis_client_error_callback_set(client, _error, &f);
   // The wait for a live log that is not there yet is said once, not every 100 looks.
   Notices notices;
   notices.program = "korvantis_exporter";
   notices_attach(notices, client);
   korvantis_client_monitor_add(client, _ready, _snapshot, &f);
   Ecore_Event_Handler *exit_handler =
      ecore_event_handler_add(ECORE_EVENT_SIGNAL_EXIT, _on_exit, nullptr);

   ecore_main_loop_begin();

   if (exit_handler) ecore_event_handler_del(exit_handler);
   if (f.trim) ecore_idle_enterer_del(f.trim);
   exporter_http_stop(http.get());
   korvantis_client_del(client);
   return 0;
}

}  // namespace

int main(int argc, char **argv)
{
   Options o;
   _options(argc, argv, &o);
   int rc;
   setvbuf(stdout, nullptr, _IOLBF, 0);
   // The server's thread would otherwise get a malloc arena of its own: one arena is enough
   // for pages of a few kilobytes.
   mallopt(M_ARENA_MAX, 1);
   // The library decodes a read pass into buffers of megabytes, freed at its end. With a fixed
   // mmap threshold they are mapped and unmapped each time; glibc's moving threshold would
   // take them from the heap after the first, and the heap would keep their size.
   mallopt(M_MMAP_THRESHOLD, 128 * 1024);
   mallopt(M_TRIM_THRESHOLD, 256 * 1024);
   if (!home_check()) return 1;
   // EFL's system modules would talk to the system bus and log their failures: a program
   // without windows has no use for them.
   ecore_app_no_system_modules();
   if (!ecore_init()) {
      fprintf(stderr, "ERR: cannot initialise the main loop\n");
      return 1;
   }
   // A scraper that hangs up halfway must not end the process.
   signal(SIGPIPE, SIG_IGN);
   try {
      rc = _run(o);
   } catch (const std::exception &e) {
      fprintf(stderr, "ERR: %s\n", e.what());
      rc = 1;
   }
   ecore_shutdown();
   return rc;
}
