// korvantis_report: a window of the recorded history as one self-contained HTML page of
// charts. Built on the public client API only: the replay walk of the history programs, the
// snapshot callback for every full pass (with the resource figures that stood at it), the tick
// callback for the cores of every tick, the gap event for the breaks.
#include <Korvantis_Client.h>

#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "korvantis_home.h"
#include "korvantis_options.h"
#include "korvantis_walk.h"
#include "korvantis_window.h"
#include "report_data.h"
#include "report_page.h"

namespace {

constexpr long _default_since = 7200;
// The getopt_long code of --version, above the window options'.
constexpr int _option_version = WINDOW_OPTION_FILE + 1;
// Windows up to this long are drawn at every tick; longer ones keep each second's extremes.
constexpr uint32_t _full_resolution_limit = 7200;

const char _usage[] =
   "Usage: korvantis_report [--since DURATION | --from TIME [--to TIME]] [--file PATH] [-o FILE]\n"
   "       korvantis_report -h | --help | --version\n"
   "Writes a window of the recorded history (default: the last 2 hours; with --file and no\n"
   "window, all of the file) as one HTML page of charts, and prints the path written.\n"
   "\n";

const char _usage_tail[] =
   "  -o, --output FILE  the page to write (default: korvantis-report-YYYYmmdd-HHMM.html in\n"
   "                     the current directory)\n"
   "  -h, --help         this text\n"
   "      --version      the version\n";

void _print_usage(FILE *to)
{
   fputs(_usage, to);
   fputs(WINDOW_USAGE, to);
   fputs(_usage_tail, to);
}

[[noreturn]] void _bad(const std::string &message)
{
   std::string usage = std::string(_usage) + WINDOW_USAGE + _usage_tail;
   options_refuse("korvantis_report", message, usage.c_str());
}

// One object passed as the data pointer of all three callbacks. It lives on the stack of _report,
// which keeps it in place until the walk is closed.
struct Run {
   Walk walk;
   Report report;
};

void _snapshot(Korvantis_Client *client, Korvantis_Snapshot *snapshot, void *data)
{
   Run &run = *static_cast<Run *>(data);
   walk_progress(run.walk, snapshot->time);
   report_snapshot(run.report, snapshot, korvantis_client_resources_get(client));
}

void _tick(Korvantis_Client *, const Korvantis_Tick *tick, void *data)
{
   report_tick(static_cast<Run *>(data)->report, tick);
}

void _gap(Korvantis_Client *, Korvantis_Event *, void *data)
{
   report_gap(static_cast<Run *>(data)->report);
}

int _report(const Window &window, bool full, const std::string &output, time_t now)
{
   Run run;
   std::string error;
   if (!walk_open(run.walk, "korvantis_report", window, &error)) {
      fprintf(stderr, "korvantis_report: %s\n", error.c_str());
      return 1;
   }
   report_init(run.report, window.start, full);
   korvantis_client_snapshot_callback_set(run.walk.client, _snapshot, &run);
   korvantis_client_tick_callback_set(run.walk.client, _tick, &run);
   korvantis_client_event_callback_add(run.walk.client, KORVANTIS_EVENT_GAP, _gap, &run);
   walk_run(run.walk);
   report_finish(run.report);
   int errors = run.walk.errors;
   walk_close(run.walk);
   bool nothing_said = walk_missing_say(run.walk, run.report.snapshots > 0);

   if (run.report.snapshots == 0) {
      if (nothing_said) return errors ? 1 : 0;
      fprintf(stderr, "korvantis_report: nothing recorded from %s to %s; no page written\n",
              window_local_text(window.start).c_str(), window_local_text(window.end).c_str());
      return errors ? 1 : 0;
   }

   Report_Meta meta;
   if (window.file.empty()) {
      char host[256] = "";
      if (gethostname(host, sizeof(host) - 1) != 0) snprintf(host, sizeof(host), "unknown");
      meta.source_label = "Host (the machine that made this report)";
      meta.source = host;
   } else {
      meta.source_label = "File";
      const char *slash = strrchr(window.file.c_str(), '/');
      meta.source = slash && slash[1] ? slash + 1 : window.file;
   }
   meta.window_start = window.start;
   meta.window_end = window.end;
   if (!window.file.empty() && window.start == 0) {
      // A whole file: its window is what it holds.
      meta.window_start = run.report.first;
      meta.window_end = run.report.last;
   }
   meta.made = now;
   meta.errors = errors;
   for (const Walk_Damage &d : run.walk.damaged) {
      const char *slash = strrchr(d.file.c_str(), '/');
      meta.damaged.push_back({slash && slash[1] ? slash + 1 : d.file, d.time, d.offset});
   }

   std::string path =
      output.empty() ? window_local_text(now, "korvantis-report-%Y%m%d-%H%M.html") : output;
   if (!report_page_write(path, report_page(run.report, meta), &error)) {
      fprintf(stderr, "korvantis_report: cannot write %s\n", error.c_str());
      return 1;
   }
   if (errors) {
      // Not a success: the page lacks what the damaged files held, and says so.
      fprintf(stderr, "korvantis_report: %s written incomplete: %i damaged %s marked on it\n",
              path.c_str(), errors, errors == 1 ? "file" : "files");
      return 1;
   }
   printf("%s\n", path.c_str());
   return 0;
}

}  // namespace

int main(int argc, char **argv)
{
   time_t now = time(nullptr);
   const std::vector<struct option> longs = window_long_options({
      {"output", required_argument, nullptr, 'o'},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, _option_version},
   });
   Window_Options options;
   std::string output;
   std::string error;
   for (int c; (c = options_next(argc, argv, "ho:", longs.data(), &error)) != -1;) {
      switch (window_option_take(options, c, optarg, now, &error)) {
         case Window_Parse::TAKEN:
            continue;
         case Window_Parse::BAD:
            _bad(error);
         case Window_Parse::NOT_MINE:
            break;
      }
      switch (c) {
         case 'h':
            _print_usage(stdout);
            return 0;
         case _option_version:
            options_version_print("korvantis_report");
            return 0;
         case 'o':
            output = optarg;
            if (output.empty()) _bad("bad value for --output: \"\"");
            break;
         default:
            _bad(error);
      }
   }
   error = options_rest(argc, argv);
   if (!error.empty()) _bad(error);

   // With --file and no window option the whole file is drawn, at every tick: one file of
   // the history holds an hour.
   bool whole_file = !options.file.empty() && !options.since && !options.from;
   Window window;
   if (!window_resolve(options, now, whole_file ? long(now) : _default_since, &window, &error))
      _bad(error);
   bool full = whole_file || window.end - window.start <= _full_resolution_limit;

   if (!home_check()) return 1;
   ecore_app_no_system_modules();
   ecore_init();
   int status = _report(window, full, output, now);
   ecore_shutdown();
   return status;
}
