// korvantis_dump: any window of the recorded history as JSON lines or CSV, for jq, Python,
// spreadsheets and awk, or as OpenMetrics for a Prometheus's past. Built on the public
// interface of libkorvantis_client alone.
#include <Ecore.h>
#include <Korvantis_Client.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "dump_fields.h"
#include "dump_openmetrics.h"
#include "dump_output.h"
#include "korvantis_home.h"
#include "dump_summary.h"
#include "korvantis_options.h"
#include "korvantis_stop.h"
#include "korvantis_walk.h"
#include "korvantis_window.h"

namespace {

// Goes with every refused command line; --help prints it too, followed by the window's options and
// the list below.
const char *const _usage =
   "usage: korvantis_dump [--since DURATION | --from TIME [--to TIME]] [--file PATH] [--follow]\n"
   "                      [--format jsonl|csv|openmetrics] [--kind KIND[,KIND...]]\n"
   "                      [--every SECONDS] [--ticks] [--summary] [--top N]\n"
   "                      [--time epoch|iso|local] [--output FILE]\n"
   "       korvantis_dump --check [--since DURATION | --from TIME [--to TIME]] [--file PATH]\n"
   "       korvantis_dump -h | --help | --version\n";

const char *const _options_usage =
   "  --follow           after the window, follow the live log until interrupted\n"
   "  --format FORMAT    jsonl (default: one JSON object a line), csv (needs one --kind) or\n"
   "                     openmetrics (korvantis_exporter's metrics, one sample a second)\n"
   "  --kind KINDS       cores, memory, sensors, power, batteries, network, file_systems,\n"
   "                     processes, pressure, cgroups, load, disks, net_counters, separated\n"
   "                     by commas (default: all; the last five where recorded)\n"
   "  --every SECONDS    one snapshot every SECONDS of recorded time (default: every one)\n"
   "  --ticks            the cores of every tick between snapshots (csv: --kind cores)\n"
   "  --summary          one line per process seen in the window: CPU seconds used, mean\n"
   "                     and peak CPU %, peak resident memory, whether it ended; most CPU first\n"
   "  --top N            with --summary: only the first N processes (default: all);\n"
   "                     with openmetrics: the N busiest processes of each second (10)\n"
   "  --time FORM        times as epoch (Unix seconds, default), iso (ISO 8601, UTC) or local\n"
   "                     (ISO 8601 with the local offset)\n"
   "  --output FILE      write to FILE instead of standard output\n"
   "  --check            read every file of the window whole and check its checksums: one\n"
   "                     line per damaged file, status 1 if there is any\n"
   "  -h, --help         this text\n"
   "      --version      the version\n";

constexpr long DEFAULT_SINCE = 3600;

// What the command line asked for. Once _options_parse returns, the combinations have been
// checked, and without --kind every kind is set.
struct Options {
   Window_Options window;
   bool csv = false;
   bool openmetrics = false;
   bool kinds[KIND_COUNT] = {};
   int kind_count = 0;
   long every = 0;
   bool ticks = false;
   bool follow = false;
   std::string output;
   Time_Form time_form = Time_Form::EPOCH;
   bool summary = false;
   size_t top = 0;  // lines of the summary, 0: all; the busiest processes of openmetrics
   const char *top_text = nullptr;
   bool check = false;
};

struct Dump;

// Data of one event callback: which kind, added or deleted.
struct Event_Slot {
   // Handed to the client as callback data, so the slot must stay in place as long as the client
   // may call.
   Dump *dump;
   Dump_Kind kind;
   bool add;
};

// The state of one run, shared by all callbacks through a pointer. The writer keeps a reference to
// out, so out is declared before it and a Dump must stay where it was made.
struct Dump {
   Options options;
   Output out;
   Record_Writer writer{out};
   Walk walk;
   Window window = {};
   Dump_Kind csv_kind = KIND_CORES;
   // Set by the first snapshot in any mode, while `written` is set only where a snapshot becomes
   // lines of its own; a summary or OpenMetrics run leaves `written` false.
   bool seen = false;  // a snapshot of the window was read
   bool written = false;
   uint32_t last_written = 0;  // time of the last snapshot written
   bool looping = false;       // in the main loop of --follow
   bool following = false;     // the history is read, the live log is followed
   // Indexed by the event's id, so each id registered in _callbacks_set must be below 16.
   Event_Slot slots[16] = {};
   Summary summary;
   Openmetrics openmetrics;
};

bool _stopped(const Dump &d)
{
   return stop_asked() || d.out.closed;
}

// Once interrupted or without a reader, nothing more is read: the replay returns, the follow's
// main loop ends.
bool _stopping(Dump &d, Korvantis_Client *client)
{
   // The callbacks that write ask this first and return at once when it is true, since calls may
   // still come after the stop was asked for.
   if (!_stopped(d)) return false;
   korvantis_client_stop(client);
   if (d.looping) ecore_main_loop_quit();
   return true;
}

// ---- command line ----------------------------------------------------------------------

enum Option_Code {
   // The codes start above WINDOW_OPTION_FILE because window_option_take sees each option first
   // and must not take one of these for its own.
   OPTION_FOLLOW = WINDOW_OPTION_FILE + 1,
   OPTION_TICKS,
   OPTION_FORMAT,
   OPTION_KIND,
   OPTION_EVERY,
   OPTION_OUTPUT,
   OPTION_VERSION,
   OPTION_TIME,
   OPTION_SUMMARY,
   OPTION_TOP,
   OPTION_CHECK,
};

// Does not return, so the checks below need no way out of their own after calling it.
[[noreturn]] void _bad(const std::string &message)
{
   options_refuse("korvantis_dump", message, _usage);
}

void _kinds_parse(Options &o, const char *text)
{
   // Each name runs to the next comma or the end of the text. Kinds add up over repeated --kind
   // options, and an unknown name ends the program with the list of known ones.
   const char *p = text;
   for (;;) {
      const char *comma = strchr(p, ',');
      size_t n = comma ? size_t(comma - p) : strlen(p);
      int k = catalogue_kind_find(std::string_view(p, n));
      if (k < 0) {
         std::string kinds;
         for (int i = 0; i < KIND_COUNT; i++)
            kinds.append(i ? ", " : "").append(catalogue_kind(Dump_Kind(i)).key);
         _bad("unknown kind \"" + std::string(p, n) + "\" (kinds: " + kinds + ")");
      }
      // A kind named twice counts once: "cores,memory,cores" gives a count of 2, which the check
      // for one CSV kind relies on.
      if (!o.kinds[k]) o.kind_count++;
      o.kinds[k] = true;
      if (!comma) break;
      p = comma + 1;
   }
}

// --top: a count from 1 for a summary; for openmetrics, as the exporter's, from 0.
size_t _top_parse(const Options &o, const char *v)
{
   char *end = nullptr;
   errno = 0;
   // strtoul alone would accept leading blanks and a sign, and turn "-1" into a huge count, so the
   // first character must be a digit. Without one, end stays null; the tests below therefore look
   // at digits or n before they read *end, which catches a tail such as the x of "12x".
   bool digits = isdigit((unsigned char)*v);
   unsigned long n = digits ? strtoul(v, &end, 10) : 0;
   if (o.openmetrics) {
      if (!digits || errno || *end || n > OPENMETRICS_TOP_MAX)
         _bad(std::string("bad value for --top: \"") + v + "\" (a count from 0 to " +
              std::to_string(OPENMETRICS_TOP_MAX) + ")");
   } else if (n == 0 || errno || *end || n > 1000000) {
      _bad(std::string("bad value for --top: \"") + v + "\" (a count from 1)");
   }
   return size_t(n);
}

// OpenMetrics is the exporter's families over a window that ends, one sample a second, with
// Unix times.
void _openmetrics_check(const Options &o, bool kind_given)
{
   if (o.time_form != Time_Form::EPOCH)
      _bad("--format openmetrics writes Unix times: --time can only be epoch");
   // Names the first option that does not fit, so the message points at one thing to remove.
   const char *other = o.follow     ? "--follow"
                       : o.ticks    ? "--ticks"
                       : o.every    ? "--every"
                       : o.summary  ? "--summary"
                       : kind_given ? "--kind"
                                    : nullptr;
   if (other) _bad(std::string("--format openmetrics cannot be combined with ") + other);
}

// Reads all options first and checks their combinations after the loop, as they may come in any
// order. Each refusal ends the program through _bad.
Options _options_parse(int argc, char **argv, time_t now)
{
   const std::vector<struct option> longs = window_long_options({
      {"follow", no_argument, nullptr, OPTION_FOLLOW},
      {"ticks", no_argument, nullptr, OPTION_TICKS},
      {"format", required_argument, nullptr, OPTION_FORMAT},
      {"kind", required_argument, nullptr, OPTION_KIND},
      {"every", required_argument, nullptr, OPTION_EVERY},
      {"output", required_argument, nullptr, OPTION_OUTPUT},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, OPTION_VERSION},
      {"time", required_argument, nullptr, OPTION_TIME},
      {"summary", no_argument, nullptr, OPTION_SUMMARY},
      {"top", required_argument, nullptr, OPTION_TOP},
      {"check", no_argument, nullptr, OPTION_CHECK},
   });
   Options o;
   bool kind_given = false;
   std::string error;
   for (int c; (c = options_next(argc, argv, "h", longs.data(), &error)) != -1;) {
      const char *v = optarg;
      // The window's own options are tried first. `continue` goes on to the next option, while the
      // `break` of NOT_MINE leaves only this switch and falls to the dump's options below.
      switch (window_option_take(o.window, c, v, now, &error)) {
         case Window_Parse::TAKEN:
            continue;
         case Window_Parse::BAD:
            _bad(error);
         case Window_Parse::NOT_MINE:
            break;
      }
      switch (c) {
         case 'h':
            printf("%s%s%s", _usage, WINDOW_USAGE, _options_usage);
            exit(0);
         case OPTION_VERSION:
            options_version_print("korvantis_dump");
            exit(0);
         case OPTION_FOLLOW:
            o.follow = true;
            break;
         case OPTION_TICKS:
            o.ticks = true;
            break;
         case OPTION_FORMAT:
            // Both flags are set each time, so the last --format wins; both false means jsonl.
            o.csv = !strcmp(v, "csv");
            o.openmetrics = !strcmp(v, "openmetrics");
            if (!o.csv && !o.openmetrics && strcmp(v, "jsonl"))
               _bad(std::string("bad value for --format: \"") + v +
                    "\" (jsonl, csv or openmetrics)");
            break;
         case OPTION_KIND:
            _kinds_parse(o, v);
            kind_given = true;
            break;
         case OPTION_EVERY:
            if (!window_duration_parse(v, &o.every))
               _bad(std::string("bad value for --every: \"") + v + "\"");
            break;
         case OPTION_OUTPUT:
            if (!*v) _bad("bad value for --output: \"\"");
            o.output = v;
            break;
         case OPTION_SUMMARY:
            o.summary = true;
            break;
         case OPTION_CHECK:
            o.check = true;
            break;
         case OPTION_TOP:
            o.top_text = v;  // its bounds depend on the format
            break;
         case OPTION_TIME:
            if (!strcmp(v, "epoch"))
               o.time_form = Time_Form::EPOCH;
            else if (!strcmp(v, "iso"))
               o.time_form = Time_Form::ISO;
            else if (!strcmp(v, "local"))
               o.time_form = Time_Form::LOCAL;
            else
               _bad(std::string("bad value for --time: \"") + v + "\" (epoch, iso or local)");
            break;
         default:
            _bad(error);
      }
   }
   error = options_rest(argc, argv);
   if (!error.empty()) _bad(error);
   // The count must follow the flags here: --format csv without --kind is refused because the
   // count is then KIND_COUNT.
   if (!kind_given) {
      for (bool &k : o.kinds) k = true;
      o.kind_count = KIND_COUNT;
   }
   // A CSV output has one header and so one kind of row. A summary is exempt, as it has columns of
   // its own.
   if (o.csv && o.kind_count != 1 && !o.summary) _bad("--format csv needs exactly one --kind");
   if (o.csv && !o.summary && o.kinds[KIND_CGROUPS])
      _bad("--format csv does not take --kind cgroups (jsonl does)");
   if (o.csv && o.ticks && !o.kinds[KIND_CORES])
      _bad("--ticks with --format csv needs --kind cores");
   if (o.follow && !o.window.file.empty()) _bad("--follow reads the live log, not --file");
   if (o.follow && o.window.to) _bad("--follow cannot end at --to");
   if (o.top_text) o.top = _top_parse(o, o.top_text);
   if (o.openmetrics) _openmetrics_check(o, kind_given);
   if (o.top_text && !o.summary && !o.openmetrics)
      _bad("--top needs --summary or --format openmetrics");
   // The check reads files and writes no records, so any option that shapes records is refused,
   // even one that repeats a default kind.
   if (o.check && (o.follow || o.summary || o.ticks || o.csv || o.openmetrics || !o.output.empty() ||
                   o.every || kind_given || o.top_text))
      _bad("--check takes a window only");
   if (o.summary) {
      // A summary is of the processes of a window that ends.
      if (kind_given && !(o.kind_count == 1 && o.kinds[KIND_PROCESSES]))
         _bad("--summary is of the processes: --kind can only be processes");
      const char *other = o.follow  ? "--follow"
                          : o.ticks ? "--ticks"
                          : o.every ? "--every"
                                    : nullptr;
      if (other) _bad(std::string("--summary cannot be combined with ") + other);
   }
   return o;
}

// ---- output ----------------------------------------------------------------------------

void _line_start(Dump &d, uint32_t time)
{
   // Starts a new root value and leaves its object open: the caller adds its members and must
   // finish with _line_end.
   d.writer.json.Reset(d.out);
   d.writer.json.StartObject();
   d.writer.json.Key("time");
   d.writer.json_time(time);
}

void _line_end(Dump &d)
{
   d.writer.json.EndObject();
   d.out.line_end();
}

void _write_snapshot(Dump &d, Korvantis_Client *client, const Korvantis_Snapshot &s)
{
   // The resource figures are held by the client and not by the snapshot, so they are fetched
   // while the snapshot's callback runs.
   const Korvantis_Resources &r = *korvantis_client_resources_get(client);
   if (d.options.csv) {
      if (dump_kind_is_resource(d.csv_kind))
         d.writer.csv_resource_rows(d.csv_kind, r, s.time);
      else
         d.writer.csv_rows(d.csv_kind, s, s.time, d.options.ticks, -1);
      return;
   }
   _line_start(d, s.time);
   // Members come in the catalogue's order, whatever order --kind had. A resource kind that was
   // not recorded adds no member.
   for (int k = 0; k < KIND_COUNT; k++) {
      if (!d.options.kinds[k]) continue;
      if (dump_kind_is_resource(k))
         d.writer.json_resource_member(Dump_Kind(k), r);
      else
         d.writer.json_member(Dump_Kind(k), s);
   }
   _line_end(d);
}

// The first snapshot lets everything gathered so far out.
void _release(Dump &d)
{
   if (d.seen) return;
   // Until here the header and any event lines stay in memory, so that _run can still discard them
   // if no snapshot ever comes.
   d.seen = true;
   d.out.hold = false;
}

void _snapshot(Korvantis_Client *client, Korvantis_Snapshot *s, void *data)
{
   Dump &d = *static_cast<Dump *>(data);
   // Progress belongs to the reading of the history; once the live log is followed there is no end
   // to measure against.
   if (!d.following) walk_progress(d.walk, s->time);
   if (_stopping(d, client)) return;
   // Past the history a follower calls back after every read, the reads of the ticks between
   // two full passes too.
   if (d.following && d.written && s->time <= d.last_written) return;
   // Comes before the split by format, so that a summary or an OpenMetrics run also counts as
   // having seen something.
   _release(d);
   if (d.options.summary) {
      summary_add(d.summary, *s);
      return;
   }
   if (d.options.openmetrics) {
      openmetrics_snapshot(d.openmetrics, *s, korvantis_client_resources_get(client));
      return;
   }
   // The distance is measured from the last snapshot written: with --every 60 and one written at
   // 1000, 1059 is skipped and 1060 written, and the next is due at 1120.
   if (d.written && d.options.every > 0 && long(s->time) - long(d.last_written) < d.options.every)
      return;
   _write_snapshot(d, client, *s);
   // Set only after a line was really written; a skipped snapshot must not move the start of the
   // next interval.
   d.written = true;
   d.last_written = s->time;
}

void _tick(Korvantis_Client *client, const Korvantis_Tick *tick, void *data)
{
   // Ticks are written as they come: --every thins out the full snapshots only.
   Dump &d = *static_cast<Dump *>(data);
   if (_stopping(d, client)) return;
   if (d.options.csv) {
      // Ticks are passed as true because this callback is set only with --ticks, when the header
      // has the tick column as well.
      d.writer.csv_list_rows(KIND_CORES, tick->cores, tick->time, true, int(tick->position));
      return;
   }
   _line_start(d, tick->time);
   d.writer.json.Key("tick");
   d.writer.json.Uint(tick->position);
   d.writer.json.Key("tick_length_milliseconds");
   // The factor of 100 turns the interval into milliseconds: an interval of 2 is written as 200.
   d.writer.json.Uint(tick->interval * 100);
   d.writer.json.Key("cores");
   d.writer.json.StartArray();
   const Eina_List *l;
   void *core;
   EINA_LIST_FOREACH(tick->cores, l, core)
   {
      // json_fields writes members only, so each core needs its own object around it.
      d.writer.json.StartObject();
      d.writer.json_fields(KIND_CORES, core);
      d.writer.json.EndObject();
   }
   d.writer.json.EndArray();
   _line_end(d);
}

void _event_start(Dump &d, uint32_t time, const char *event, std::string_view kind)
{
   // The object stays open for the members that belong to the event. An empty kind, as for a gap,
   // leaves the "kind" key out.
   _line_start(d, time);
   d.writer.json.Key("event");
   d.writer.json.String(event);
   if (!kind.empty()) {
      d.writer.json.Key("kind");
      d.writer.json.String(kind.data(), rapidjson::SizeType(kind.size()));
   }
}

void _object_event(Korvantis_Client *client, Korvantis_Event *event, void *data)
{
   // The slot tells what the event was registered for, so one function serves the additions and
   // deletions of all object kinds.
   const Event_Slot &slot = *static_cast<Event_Slot *>(data);
   Dump &d = *slot.dump;
   if (_stopping(d, client)) return;
   _event_start(d, event->time, slot.add ? "add" : "delete", catalogue_kind(slot.kind).event_key);
   // A power event carries a single byte, not a record, and must not go through json_fields.
   if (slot.kind == KIND_POWER)
      d.writer.json_power(*static_cast<const uint8_t *>(event->data));
   else
      d.writer.json_fields(slot.kind, event->data);
   _line_end(d);
}

void _gap_event(Korvantis_Client *client, Korvantis_Event *event, void *data)
{
   Dump &d = *static_cast<Dump *>(data);
   if (_stopping(d, client)) return;
   _event_start(d, event->time, "gap", {});
   d.writer.json.Key("duration_seconds");
   // The data of a gap event is read as a signed 32-bit count of seconds.
   d.writer.json.Int(*static_cast<const int32_t *>(event->data));
   _line_end(d);
}

void _openmetrics_gap(Korvantis_Client *, Korvantis_Event *, void *data)
{
   // Writes nothing and so needs no check for a stop; it only marks that the next snapshot starts
   // the sums again.
   openmetrics_gap(static_cast<Dump *>(data)->openmetrics);
}

void _callbacks_set(Dump &d, Korvantis_Client *client)
{
   // Each mode registers only what it uses. The early returns below matter: a summary must get no
   // event lines between its rows, and OpenMetrics needs the gaps but no object events.
   korvantis_client_snapshot_callback_set(client, _snapshot, &d);
   if (d.options.summary) return;  // the snapshots alone make a summary
   if (d.options.openmetrics) {
      korvantis_client_event_callback_add(client, KORVANTIS_EVENT_GAP, _openmetrics_gap, &d);
      return;
   }
   if (d.options.ticks) korvantis_client_tick_callback_set(client, _tick, &d);
   if (d.options.csv) return;  // CSV is a table of objects: no event lines
   struct {
      int id;
      Dump_Kind kind;
      bool add;
   } const events[] = {
      {KORVANTIS_EVENT_CORE_ADD, KIND_CORES, true},
      {KORVANTIS_EVENT_CORE_DEL, KIND_CORES, false},
      {KORVANTIS_EVENT_BATTERY_ADD, KIND_BATTERIES, true},
      {KORVANTIS_EVENT_BATTERY_DEL, KIND_BATTERIES, false},
      {KORVANTIS_EVENT_POWER_ADD, KIND_POWER, true},
      {KORVANTIS_EVENT_POWER_DEL, KIND_POWER, false},
      {KORVANTIS_EVENT_SENSOR_ADD, KIND_SENSORS, true},
      {KORVANTIS_EVENT_SENSOR_DEL, KIND_SENSORS, false},
      {KORVANTIS_EVENT_NETWORK_ADD, KIND_NETWORK, true},
      {KORVANTIS_EVENT_NETWORK_DEL, KIND_NETWORK, false},
      {KORVANTIS_EVENT_FILE_SYSTEM_ADD, KIND_FILE_SYSTEMS, true},
      {KORVANTIS_EVENT_FILE_SYSTEM_DEL, KIND_FILE_SYSTEMS, false},
      {KORVANTIS_EVENT_PROCESS_ADD, KIND_PROCESSES, true},
      {KORVANTIS_EVENT_PROCESS_DEL, KIND_PROCESSES, false},
   };
   for (const auto &e : events) {
      // Kinds that were not asked for get no callback at all, so _object_event need not filter.
      if (!d.options.kinds[e.kind]) continue;
      // The slot lives in the Dump and not on this stack, because the client keeps its address
      // after this function returns.
      d.slots[e.id] = Event_Slot{&d, e.kind, e.add};
      korvantis_client_event_callback_add(client, e.id, _object_event, &d.slots[e.id]);
   }
   // Gaps are reported whatever kinds were chosen, as they concern the whole record.
   korvantis_client_event_callback_add(client, KORVANTIS_EVENT_GAP, _gap_event, &d);
}

void _summary_write(Dump &d)
{
   // The entries are pointers into d.summary, which must not change during the loop. In CSV the
   // header is already in the output, put there by _run.
   for (const Summary_Process *p : summary_sorted(d.summary, d.options.top)) {
      if (d.options.csv)
         summary_csv_row(d.writer, *p);
      else
         summary_json_line(d.writer, *p);
   }
}

// ---- follow ----------------------------------------------------------------------------

// What the follower wrote goes out at once: all of the history once it has been read, then
// what each later read pass brings.
void _flush_or_stop(Dump &d, Korvantis_Client *client)
{
   // The flush comes first because it may be what finds the reader gone; the check after it then
   // ends the loop at once instead of at the next read.
   d.out.flush();
   _stopping(d, client);
}

void _follow_ready(Korvantis_Client *client, Korvantis_Snapshot *, void *data)
{
   Dump &d = *static_cast<Dump *>(data);
   // From here _snapshot skips times already written, and _follow_snapshot flushes after each
   // call.
   d.following = true;
   // The progress display is cleared before anything else is said.
   walk_progress_clear(d.walk);
   // The history is read: what it lacks is said once, before the live log's lines.
   walk_missing_say(d.walk, d.seen);
   _flush_or_stop(d, client);
}

// Every full pass of the history, then once after every read pass of the live log.
void _follow_snapshot(Korvantis_Client *client, Korvantis_Snapshot *s, void *data)
{
   Dump &d = *static_cast<Dump *>(data);
   // During the history the lines are left to gather, for fewer and larger writes; flushing after
   // each call starts only with the live log.
   _snapshot(client, s, data);
   if (d.following) _flush_or_stop(d, client);
}

// The window's history runs into the follow of the live log, in one handle: no frame is
// missed or written twice where the one ends and the other begins.
void _follow(Dump &d)
{
   Ecore_Fd_Handler *stop = stop_handler_add();
   korvantis_client_monitor_add(d.walk.client, _follow_ready, _follow_snapshot, &d);
   // Set around the main loop alone, so that _stopping asks only a loop of this function to quit.
   d.looping = true;
   // A stop asked for while the follow was being set up must not enter the loop.
   if (!stop_asked()) ecore_main_loop_begin();
   d.looping = false;
   if (stop) ecore_main_fd_handler_del(stop);
}

// ---- main ------------------------------------------------------------------------------

// ---- --check ---------------------------------------------------------------------------

void _check_error(Korvantis_Client *client, const char *message, void *data)
{
   const char *file = nullptr;
   uint64_t offset = 0;
   // Asks the client where the damage is. The start values of file and offset stand in the line if
   // it names none, with "?" for the file.
   korvantis_client_damage_get(client, &file, &offset, nullptr);
   printf("%s at byte %llu: %s\n", file ? file : "?", static_cast<unsigned long long>(offset),
          message);
   // The count goes to the int that _check passed as data; any value above 0 makes the exit status
   // 1.
   ++*static_cast<int *>(data);
}

// An hour without a file is no damage: --check says nothing of it.
void _check_notice(Korvantis_Client *, int32_t code, uint32_t, const char *message, void *)
{
   if (code != KORVANTIS_NOTICE_MISSING_HOUR) fprintf(stderr, "korvantis_dump: %s\n", message);
}

// Reads every file of the window (or the one file) whole: one line per damaged file on
// standard output.
int _check(const Window &window)
{
   Korvantis_Client *client = nullptr;
   // Without --file the recorded history is opened. With it, access is tried first, so that a
   // missing or unreadable file is reported with the system's own reason.
   if (window.file.empty()) {
      client = korvantis_client_add();
   } else if (access(window.file.c_str(), R_OK) != 0) {
      fprintf(stderr, "korvantis_dump: %s: %s\n", window.file.c_str(), strerror(errno));
      return 1;
   } else {
      char *path = strdup(window.file.c_str());
      if (path) client = korvantis_client_path_open(path);
   }
   if (!client) {
      fprintf(stderr, "korvantis_dump: cannot read the history\n");
      return 1;
   }
   int damaged = 0;
   // Both callbacks are set before anything is read, so that the first damaged place is counted
   // too.
   korvantis_client_error_callback_set(client, _check_error, &damaged);
   korvantis_client_notice_callback_set(client, _check_notice, nullptr);
   // A single file counts as one, so the tests for a failure and for no files below concern only
   // the history.
   int32_t files = 1;
   if (window.file.empty()) {
      korvantis_client_replay_time_start_set(client, window.start);
      korvantis_client_replay_time_end_set(client, window.end);
      files = korvantis_client_check(client);
   } else {
      // A window from the first second that never ends: the whole file, nothing skipped.
      korvantis_client_replay_time_start_set(client, 0);
      korvantis_client_replay_time_end_set(client, 0);
      korvantis_client_read(client);
   }
   korvantis_client_del(client);
   // Pushes out the damage lines before any message on standard error, which keeps them in order
   // when both go to one place.
   fflush(stdout);
   if (files < 0) {
      fprintf(stderr, "korvantis_dump: the window cannot be checked\n");
      return 1;
   }
   // An empty window is reported but is no damage: the status stays 0.
   if (files == 0)
      fprintf(stderr, "korvantis_dump: no file recorded from %s to %s\n",
              window_local_text(window.start).c_str(), window_local_text(window.end).c_str());
   return damaged ? 1 : 0;
}

int _run(Dump &d)
{
   const Options &o = d.options;
   if (!o.output.empty()) {
      // Opened before the history, so that a path that cannot be written ends the run before any
      // reading. The umask narrows the mode 0666.
      d.out.fd = open(o.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (d.out.fd < 0) {
         fprintf(stderr, "korvantis_dump: %s: %s\n", o.output.c_str(), strerror(errno));
         return 1;
      }
   }
   // The last kind set wins. This matters only for a CSV of records, where _options_parse has made
   // sure there is exactly one.
   for (int k = 0; k < KIND_COUNT; k++)
      if (o.kinds[k]) d.csv_kind = Dump_Kind(k);
   // Must be set before the header is written, so that the header can be dropped again when the
   // window turns out empty.
   d.out.hold = true;
   d.writer.time_form = o.time_form;
   // Needed before the first summary_add: it decides whether a process's CPU time counts from 0 or
   // from its first record.
   d.summary.window_start = d.window.start;
   // 0 is a valid --top for OpenMetrics, so the option's text, and not its value, tells whether it
   // was given.
   d.openmetrics.top = o.top_text ? o.top : OPENMETRICS_TOP_DEFAULT;
   // The summary is tested first, as a CSV summary has its own header and csv_kind means nothing
   // to it.
   if (o.csv && o.summary)
      summary_csv_header(d.writer);
   else if (o.csv)
      d.writer.csv_header(d.csv_kind, o.ticks);

   std::string error;
   bool opened = o.follow ? walk_follow_open(d.walk, "korvantis_dump", d.window, &error)
                          : walk_open(d.walk, "korvantis_dump", d.window, &error);
   if (!opened) {
      fprintf(stderr, "korvantis_dump: %s\n", error.c_str());
      return 1;
   }
   // The callbacks go in after the walk has made its client and before anything is read through
   // it.
   _callbacks_set(d, d.walk.client);
   if (o.follow)
      _follow(d);
   else
      walk_run(d.walk);
   walk_close(d.walk);
   // Asked only after a complete replay: a follow has already said it in _follow_ready, and an
   // interrupted run cannot know what is missing. A true result also silences the "nothing
   // recorded" message below.
   bool nothing_said = !stop_asked() && !o.follow && walk_missing_say(d.walk, d.seen);

   if (!d.seen && !o.follow) {
      // Drops the held header and event lines, so an empty window writes nothing at all.
      d.out.discard();
      if (!stop_asked() && !nothing_said)
         fprintf(stderr, "korvantis_dump: nothing recorded from %s to %s\n",
                 window_local_text(d.window.start).c_str(),
                 window_local_text(d.window.end).c_str());
   } else {
      if (o.summary) _summary_write(d);
      // A follow that stopped before its first snapshot still holds its output; without this the
      // flush below would keep its lines back.
      d.out.hold = false;
      if (o.openmetrics && !openmetrics_finish(d.openmetrics, d.out))
         fprintf(stderr, "korvantis_dump: a temporary file in %s: %s\n", P_tmpdir,
                 strerror(d.openmetrics.error));
      d.out.flush();
   }
   // Reached whether or not records were seen, so that the temporary directory is always removed
   // after a replay. The error is still there for the next line.
   openmetrics_close(d.openmetrics);
   if (d.openmetrics.error) return 1;
   if (d.out.error) {
      fprintf(stderr, "korvantis_dump: %s: %s\n",
              o.output.empty() ? "standard output" : o.output.c_str(), strerror(d.out.error));
      return 1;
   }
   // A run that wrote all it could still returns 1 if the walk met errors on the way.
   return d.walk.errors ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
   // Taken once, so that every relative time on the command line is counted from the same instant.
   time_t now = time(nullptr);
   Dump *d = new Dump;
   d->options = _options_parse(argc, argv, now);
   std::string error;
   if (!window_resolve(d->options.window, now, DEFAULT_SINCE, &d->window, &error)) _bad(error);
   // The history holds no more than its span; an older start would only make the replay
   // refuse.
   uint32_t span = korvantis_client_history_span();
   // With an end of 100000 and a span of 3000, a start of 1000 becomes 97000. A window on a single
   // --file is left as given.
   if (d->window.file.empty() && d->window.end - d->window.start > span)
      d->window.start = d->window.end - span;

   if (!home_check()) {
      delete d;
      return 1;
   }
   // Has to come before ecore_init, which would otherwise load the system modules.
   ecore_app_no_system_modules();
   ecore_init();
   // Comes after ecore_init, which installs signal handlers of its own that would replace these.
   stop_signals_install(false, true);
   int rc = d->options.check ? _check(d->window) : _run(*d);
   // Closes only a file opened for --output: standard output and the -1 of a failed open are left
   // alone.
   if (d->out.fd > 2) close(d->out.fd);
   delete d;
   ecore_shutdown();
   return rc;
}
