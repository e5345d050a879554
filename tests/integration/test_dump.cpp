// korvantis_dump end to end, on histories written with the product's own writer (an archive
// of the previous hour and the live log) and on single live logs: the JSON lines parse with
// jq and hold what the client library's state holds at each snapshot; the CSV reads back
// with Python's csv module to the same values; a hostile command line survives both; the
// window, --every and --kind select what they say; bad options, an empty window, a closed
// pipe and interrupting --follow end as they should.
#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client_log_builder.h"
#include "test_support.h"

namespace {

using kvlog::Log_Writer;
using namespace std::chrono_literals;

// A record as field name to canonical text. Everything compared here, the library's state, the
// JSON lines and the CSV cells, is first brought to this form, so two records are equal when they
// have the same field names and the same texts. The map sorts its keys, so the order of fields in
// the output is not compared.
typedef std::map<std::string, std::string> Row;

std::string _dump_bin()
{
   return kvtest::bin_dir() + "/korvantis_dump";
}

// Takes the arguments by value, puts the program's path in front of them and waits for the end of
// the program, with 120 seconds as the limit. It suits runs that end by themselves; the --follow
// tests spawn the program instead.
kvtest::Run_Result _dump(std::vector<std::string> args)
{
   args.insert(args.begin(), _dump_bin());
   return kvtest::run(args, 120s);
}

std::string _at(uint32_t t)
{
   return "@" + std::to_string(t);
}

int _hour_of(time_t t)
{
   return kvtest::local_time(t).tm_hour;
}

// Takes off the minutes and seconds of the local time rather than rounding Unix seconds to 3600,
// so it also holds in zones whose offset is not a whole hour. At 14:25:10 local time it subtracts
// 25 * 60 + 10 = 1510 seconds.
time_t _hour_start(time_t t)
{
   struct tm lt = kvtest::local_time(t);
   return t - (lt.tm_min * 60 + lt.tm_sec);
}

// ---- what the machine "did" ------------------------------------------------------------

// A command line with quotes, commas, a newline, a leading "=" and ill-formed UTF-8, and what
// the dump must make of it.
const std::string ODD_ARGUMENTS = "=HYPERLINK(\"x\"), a,b\nsecond \xff\xfe and \xe2\x82 cut";
// The bytes FF and FE can start no UTF-8 character, so each becomes one U+FFFD (EF BF BD), while
// E2 82 is the beginning of a three-byte character and becomes a single one: three replacements in
// all. The newline, quotes, commas and "=" stay, since JSON and CSV can carry them.
const std::string ODD_ARGUMENTS_CLEAN =
   "=HYPERLINK(\"x\"), a,b\nsecond \xEF\xBF\xBD\xEF\xBF\xBD and \xEF\xBF\xBD cut";

// `seconds` full passes from t0 at interval 1 (ten frames a second, the cores changing in
// every frame), with changes of every kind, a process and the AC coming and going. Process
// ids start above pid_base.
void _record(Log_Writer &w, uint32_t t0, int seconds, int32_t pid_base, int extra_processes = 0)
{
   // The second core carries -1 and -999, the values _core_row takes for a frequency and a
   // temperature that could not be read, so these recordings also cover null in JSON and the empty
   // cell in CSV.
   std::vector<Core_Info> cores = {kvlog::core(1, 10), kvlog::core(2, 20, -1, -999)};
   Memory_Info m = kvlog::zeroed<Memory_Info>();
   m.total = 16ull << 30;
   m.used = 6ull << 30;
   m.cached = 1ull << 30;
   m.buffered = 1ull << 28;
   m.shared = 1ull << 27;
   m.swap_total = 4ull << 30;
   m.swap_used = 1ull << 20;
   // With one video entry in use, the CSV's columns for the further entries must come out empty.
   // The total of 1 << 32 does not fit into 32 bits, so a figure cut on the way would show.
   m.video_count = 1;
   m.video[0].total = 1ull << 32;
   m.video[0].used = 1ull << 31;
   Sensor_Info fan = kvlog::sensor(2, 1200);
   // The flag decides which of two columns the value belongs to: 1200 has to appear as fan_rpm and
   // the other sensor's 40.5 as temperature_celsius, with the opposite column empty.
   fan.is_fan = 1;
   std::vector<Sensor_Info> sensors = {kvlog::sensor(1, 40.5), fan};
   std::vector<Battery_Info> batteries = {kvlog::battery(1, 50000, 25000, 50.0f)};
   std::vector<Interface_Info> network = {kvlog::iface(1, 1 << 30, 1 << 28)};
   std::vector<File_System_Info> fs = {kvlog::file_system(1, 1ull << 40, 1ull << 38)};
   Process_Record worker = kvlog::process(pid_base + 1, "worker");
   // The negative nice value is what the CSV test searches for as ",-5,": a number that begins
   // with "-" must not get the formula guard's quote.
   worker.nice = -5;
   worker.cpu_usage = 12;
   Process_Record odd = kvlog::process(pid_base + 2, "=calc");
   // snprintf cuts to the size of the field and always terminates it. The text has to fit whole,
   // because _clean recognises the hostile arguments by comparing the full string; a shortened one
   // would be expected back unchanged, ill-formed bytes included.
   snprintf(odd.arguments, sizeof(odd.arguments), "%s", ODD_ARGUMENTS.c_str());
   std::vector<Process_Record> procs = {worker, odd};
   for (int i = 0; i < extra_processes; i++) procs.push_back(kvlog::process(pid_base + 10 + i));
   Process_Record brief = kvlog::process(pid_base + 3, "brief");

   // A second is ten frames. The first holds the second's changes and then the snapshot, so the
   // snapshot at second s already shows what changed in s; the other nine change a core's
   // percentage alone.
   for (int s = 0; s < seconds; s++) {
      w.at(t0 + uint32_t(s));
      for (int tick = 0; tick < 10; tick++) {
         // The first frame introduces the objects with their full records. The later changes name
         // an object by its id and give a difference, so they need this base and must not come
         // before it.
         if (s == 0 && tick == 0) {
            w.broadcast();
            w.refresh(CORES, cores);
            w.memory(m);
            w.refresh(SENSORS, sensors);
            w.power(1);
            w.refresh(BATTERIES, batteries);
            w.refresh(NETWORK, network);
            w.refresh(FILE_SYSTEMS, fs);
            w.refresh(PROCESSES, procs);
         }
         // Up on even ticks and down on odd ones: five of each per second, so the percentage is
         // back where it started after ten frames and does not drift out of range however long the
         // recording is.
         w.diff(CORE_PERCENT, 1, tick % 2 ? -1 : 1);
         if (tick == 0) {
            if (s > 0) {
               // By s % 3 the second figure is 0, 4096 or 8192 bytes above the first, so every
               // third second hands over an unchanged amount. The changes below are small enough
               // for 120 passes: the battery, for instance, loses 119 * 0.02 = 2.38 percent at
               // most.
               w.memory_diff(MEMORY_USED, 6ull << 30, (6ull << 30) + 4096 * uint64_t(s % 3));
               w.float_diff(SENSOR_VALUE, 1, 0.25f);
               w.diff(BATTERY_CHARGE_CURRENT, 1, -10);
               w.float_diff(BATTERY_PERCENT, 1, -0.02f);
               w.diff(NETWORK_TOTAL_IN, 1, 1000);
               w.diff(NETWORK_RATE_IN, 1, s % 2 ? 10 : -10);
               w.diff(FILE_SYSTEM_USED, 1, 4096);
               w.diff(FILE_SYSTEM_RATE_2, 1, 512);
               w.diff(PROCESS_CPU_TIME, uint32_t(pid_base + 1), 3);
               w.diff(PROCESS_MEM_RSS, uint32_t(pid_base + 1), 1);
            }
            // From the second pass on the worker's command begins with "-", one of the characters
            // the formula guard acts on. The hostile text test looks for it in the CSV as
            // ",'-bash,".
            if (s == 1) w.text(PROCESS_COMMAND, uint32_t(pid_base + 1), "-bash");
            // The brief process comes and mains power goes a third of the way in, and both are
            // reversed at two thirds. With 20 seconds that is 20 / 3 = 6 and 40 / 3 = 13, so the
            // process is in the snapshots of seconds 6 to 12; with 60 it is seconds 20 to 39. With
            // a single second both would fall into the same frame.
            if (s == seconds / 3) {
               w.add(PROCESSES, brief);
               w.ac(0);
            }
            if (s == 2 * seconds / 3) {
               w.del(PROCESSES, uint32_t(brief.pid));
               w.ac(1);
            }
            w.snapshot();
         }
         // Ends the tick: what was put in since the last call goes out as one frame. The tests
         // that count ticks rely on exactly ten calls per second.
         w.frame();
      }
   }
}

// A closed live log of `seconds` passes from t0: closed by the hourly rotation, or else by the
// daemon's stop (a log the next start files as its hour's archive as it is).
std::string _closed_log(uint32_t t0, int seconds, int32_t pid_base, int extra_processes = 0,
                        bool rotated = true)
{
   Log_Writer w(t0);
   _record(w, t0, seconds, pid_base, extra_processes);
   if (rotated) w.event(EVENT_ROTATE);
   // The bytes are read back after the close, so that what closing adds to the file is among them.
   w.close();
   return kvlog::file_bytes(kvlog::live_log_path());
}

// The user's history: an archive of the previous hour, where the daemon stopped, and the live
// log of the last seconds, since it started again.
struct History {
   uint32_t from = 0;  // first second of the archive
   uint32_t live_from = 0;
   uint32_t now = 0;
   // Local hour at the time the history was made, for _hour_changed to compare with.
   int hour = -1;
};

History _history(int live_seconds = 20)
{
   History h;
   h.now = uint32_t(time(nullptr));
   h.hour = _hour_of(h.now);
   // Five minutes before the hour began, so the 20 passes lie well inside the previous hour. At
   // 14:25:10 the archive covers 13:55:00 to 13:55:19 and is filed under hour 13. It is made
   // without the rotation event, which is why a gap is expected between it and the live log.
   h.from = uint32_t(_hour_start(h.now)) - 300;
   kvlog::archive_make(_closed_log(h.from, 20, 100, 0, false), _hour_of(h.from));
   // The + 1 makes the last pass carry h.now itself: 20 passes run from now - 19 to now. Process
   // ids start above 200 here and above 100 in the archive, so no process of one stretch can be
   // taken for one of the other.
   h.live_from = h.now - uint32_t(live_seconds) + 1;
   Log_Writer live(h.live_from);
   _record(live, h.live_from, live_seconds, 200);
   return h;
}

// The tests ask this after the dump has run and before they compare. The history is filed by hour,
// so when the clock passes into the next hour in between, the files no longer fit what the test
// expects, and it is skipped.
bool _hour_changed(const History &h)
{
   return _hour_of(time(nullptr)) != h.hour;
}

// ---- what the client library holds -------------------------------------------------------

template <typename T>
std::string _num(T v)
{
   // Without a precision, to_chars writes the shortest text that reads back as the same value of
   // its type. The float nearest to 49.98 gives "49.98", and that text parsed as a double gives
   // "49.98" again, so the library's floats and the numbers in the output can be compared as text.
   // No terminating null is written, hence the string is built from two pointers.
   char buf[64];
   auto r = std::to_chars(buf, buf + sizeof(buf), v);
   return std::string(buf, r.ptr);
}

std::string _bool(bool v)
{
   return v ? "true" : "false";
}

// Maps the one hostile text to its repaired form and passes anything else through. Another
// recorded text with ill-formed UTF-8 would need its own pair here, or the comparison with the
// dump's output would fail.
std::string _clean(const char *text)
{
   return std::string(text) == ODD_ARGUMENTS ? ODD_ARGUMENTS_CLEAN : std::string(text);
}

// The fields of each record as the dump names them, in the canonical text of their values
// ("" for a figure that could not be read).
Row _core_row(const Core_Info &c)
{
   // The empty text for -1 and -999 meets both formats: _canonical makes "" of a JSON null, and an
   // empty CSV cell is "" already. The same row serves for snapshots, ticks and core events.
   return {{"name", c.name},
           {"core", _num(c.id)},
           {"topology_id", _num(c.top_id)},
           {"object_id", _num(c.unique_id)},
           {"busy_percent", _num(int(c.percent))},
           {"frequency_khz", c.freq == -1 ? "" : _num(c.freq)},
           {"temperature_celsius", c.temp == -999 ? "" : _num(c.temp)}};
}

// In JSON the video memory is a nested array, which is compared apart from this row through
// State::video. CSV has fixed columns instead, a pair for each of the KORVANTIS_VIDEO_MAX entries,
// and those at or beyond video_count are empty. With one entry, video_0_total_bytes has a figure
// and video_1_total_bytes is "".
Row _memory_row(const Memory_Info &m, bool csv)
{
   Row r = {{"total_bytes", _num(m.total)},         {"used_bytes", _num(m.used)},
            {"cached_bytes", _num(m.cached)},       {"buffered_bytes", _num(m.buffered)},
            {"shared_bytes", _num(m.shared)},       {"swap_total_bytes", _num(m.swap_total)},
            {"swap_used_bytes", _num(m.swap_used)}, {"zfs_arc_bytes", _num(m.zfs_arc_used)}};
   if (csv) {
      r["video_count"] = _num(m.video_count);
      for (uint64_t i = 0; i < KORVANTIS_VIDEO_MAX; i++) {
         std::string p = "video_" + std::to_string(i);
         r[p + "_total_bytes"] = i < m.video_count ? _num(m.video[i].total) : "";
         r[p + "_used_bytes"] = i < m.video_count ? _num(m.video[i].used) : "";
      }
   }
   return r;
}

// The record has one value for both sorts of sensor, and is_fan tells which it is. The column that
// does not apply is expected to be there and empty, not left out.
Row _sensor_row(const Sensor_Info &s)
{
   return {{"name", s.name},
           {"child_name", s.child_name},
           {"object_id", _num(s.unique_id)},
           {"is_fan", _bool(s.is_fan)},
           {"temperature_celsius", s.is_fan ? "" : _num(s.value)},
           {"fan_rpm", s.is_fan ? _num(s.value) : ""}};
}

Row _power_row(uint8_t power)
{
   return {{"ac_present", _bool(power)}};
}

Row _battery_row(const Battery_Info &b)
{
   return {{"name", b.name},
           {"vendor", b.vendor},
           {"model", b.model},
           {"number", _num(int(b.unit))},
           {"object_id", _num(b.unique_id)},
           {"present", _bool(b.present)},
           {"charge_full_mwh_or_mah", _num(b.charge_full)},
           {"charge_current_mwh_or_mah", _num(b.charge_current)},
           {"charge_percent", _num(b.percent)}};
}

Row _interface_row(const Interface_Info &i)
{
   return {{"name", i.name},
           {"object_id", _num(i.unique_id)},
           {"received_bytes", _num(i.total_in)},
           {"sent_bytes", _num(i.total_out)},
           {"received_bytes_per_second", _num(i.rate_in)},
           {"sent_bytes_per_second", _num(i.rate_out)}};
}

Row _file_system_row(const File_System_Info &f)
{
   return {{"source", f.path},
           {"mount_point", f.mount},
           {"type", f.type_name},
           {"type_code", _num(f.type)},
           {"object_id", _num(f.unique_id)},
           {"total_bytes", _num(f.total)},
           {"used_bytes", _num(f.used)},
           {"read_bytes_per_second", _num(f.rate_1)},
           {"written_bytes_per_second", _num(f.rate_2)}};
}

// Of the text fields, command, arguments and path go through _clean; the others are taken as they
// are, so the recordings must give them well-formed text. The same row is used for snapshots and
// for add and delete events.
Row _process_row(const Process_Record &p)
{
   return {{"pid", _num(p.pid)},
           {"parent_pid", _num(p.ppid)},
           {"uid", _num(p.uid)},
           {"command", _clean(p.command)},
           {"arguments", _clean(p.arguments)},
           {"path", _clean(p.path)},
           {"state", p.state},
           {"wchan", p.wchan},
           {"thread_id", _num(p.tid)},
           {"thread_name", p.thread_name},
           {"nice", _num(int(p.nice))},
           {"priority", _num(int(p.priority))},
           {"cpu", _num(p.cpu_id)},
           {"threads", _num(p.num_threads)},
           {"open_files", _num(p.num_files)},
           {"cpu_time_centiseconds", _num(p.cpu_time)},
           {"cpu_usage_percent", _num(p.cpu_usage)},
           {"run_time_seconds", _num(p.run_time)},
           {"start_unix_seconds", _num(p.start)},
           {"memory_size_bytes", _num(p.mem_size)},
           {"memory_virtual_bytes", _num(p.mem_virt)},
           {"memory_resident_bytes", _num(p.mem_rss)},
           {"memory_shared_bytes", _num(p.mem_shared)},
           {"storage_read_bytes_per_second", _num(p.rate_1)},
           {"storage_written_bytes_per_second", _num(p.rate_2)},
           {"read_call_bytes_per_second", _num(p.rate_3)},
           {"write_call_bytes_per_second", _num(p.rate_4)},
           {"is_idle", _bool(p.is_idle)},
           {"is_kernel", _bool(p.is_kernel)},
           {"is_initial", _bool(p.is_initial)}};
}

// These names serve at once as --kind arguments, as members of a JSON snapshot, and as keys of
// State::kinds and TEXT_COLUMNS. A new kind has to be entered in _state and TEXT_COLUMNS too,
// because both maps are read with at(), which throws for a key that is not there.
const char *const KINDS[] = {"cores",     "memory",  "sensors",      "power",
                             "batteries", "network", "file_systems", "processes"};

// The text columns of each kind: the only ones the formula guard may touch.
const std::map<std::string, std::string> TEXT_COLUMNS = {
   {"cores", "name"},
   {"memory", ""},
   {"sensors", "name,child_name"},
   {"power", ""},
   {"batteries", "name,vendor,model"},
   {"network", "name"},
   {"file_systems", "source,mount_point,type"},
   {"processes", "command,arguments,path,state,wchan,thread_name"},
   {"summary", "command,arguments"},
};

// One snapshot of the library's state, as rows per kind.
struct State {
   uint32_t time = 0;
   // Memory and power have exactly one row; the other kinds have one per object, in the order of
   // the library's list. That order is compared as well, so the dump must keep it.
   std::map<std::string, std::vector<Row>> kinds;
   // The video entries in use, for the JSON comparison alone; in CSV the same figures are columns
   // of the memory row.
   std::vector<Row> video;
};

// The list holds untyped pointers, so the compiler cannot check that T is what the list really
// contains. The callers name T beside the list and its row function, and the three have to agree.
template <typename T>
std::vector<Row> _rows(const Eina_List *list, Row (*row)(const T &))
{
   std::vector<Row> out;
   const Eina_List *l;
   void *d;
   EINA_LIST_FOREACH(list, l, d) out.push_back(row(*static_cast<const T *>(d)));
   return out;
}

// Turns the whole snapshot into text inside the callback, so nothing kept in a State points into
// the library's memory once the callback has returned.
State _state(const Korvantis_Snapshot &s, bool csv)
{
   State st;
   st.time = s.time;
   st.kinds["cores"] = _rows<Core_Info>(s.cores, _core_row);
   st.kinds["memory"] = {_memory_row(s.memory, csv)};
   st.kinds["sensors"] = _rows<Sensor_Info>(s.sensors, _sensor_row);
   st.kinds["power"] = {_power_row(s.power)};
   st.kinds["batteries"] = _rows<Battery_Info>(s.batteries, _battery_row);
   st.kinds["network"] = _rows<Interface_Info>(s.network, _interface_row);
   st.kinds["file_systems"] = _rows<File_System_Info>(s.file_systems, _file_system_row);
   st.kinds["processes"] = _rows<Process_Record>(s.processes, _process_row);
   // Bounded by the array's size as well as by the recorded count, so that a count that is too
   // large cannot lead past the end of the array.
   for (uint64_t i = 0; i < s.memory.video_count && i < KORVANTIS_VIDEO_MAX; i++)
      st.video.push_back({{"total_bytes", _num(s.memory.video[i].total)},
                          {"used_bytes", _num(s.memory.video[i].used)}});
   return st;
}

// An add or delete event as the library delivered it.
struct Event {
   uint32_t time;
   std::string event, kind;
   Row fields;
};

// The csv flag has to be set before the read begins, because the snapshot callback looks at it to
// choose the shape of the memory row.
struct Expected {
   bool csv = false;
   std::vector<State> states;
   std::vector<Event> events;  // object events and gaps, in order
};

// The callback gets a single user pointer, so this carries what it needs besides the event: where
// to append, the names the dump uses, and the id by which it knows the type behind ev->data.
struct Event_Tag {
   Expected *e;
   const char *event, *kind;
   int id;
};

void _expected_snapshot(Korvantis_Client *, Korvantis_Snapshot *s, void *d)
{
   Expected *e = static_cast<Expected *>(d);
   e->states.push_back(_state(*s, e->csv));
}

void _expected_event(Korvantis_Client *, Korvantis_Event *ev, void *d)
{
   Event_Tag *t = static_cast<Event_Tag *>(d);
   Event out{ev->time, t->event, t->kind, {}};
   // What ev->data points to depends on the event, so a new id in the table of _expected needs a
   // case here with the matching type; without one its fields stay empty. The duration of a gap is
   // a signed 32-bit number of seconds.
   switch (t->id) {
      case KORVANTIS_EVENT_CORE_ADD:
      case KORVANTIS_EVENT_CORE_DEL:
         out.fields = _core_row(*static_cast<Core_Info *>(ev->data));
         break;
      case KORVANTIS_EVENT_POWER_ADD:
      case KORVANTIS_EVENT_POWER_DEL:
         out.fields = _power_row(*static_cast<uint8_t *>(ev->data));
         break;
      case KORVANTIS_EVENT_PROCESS_ADD:
      case KORVANTIS_EVENT_PROCESS_DEL:
         out.fields = _process_row(*static_cast<Process_Record *>(ev->data));
         break;
      case KORVANTIS_EVENT_GAP:
         out.fields = {{"duration_seconds", _num(*static_cast<int32_t *>(ev->data))}};
         break;
      default:
         break;  // kinds the recordings here never add or delete
   }
   t->e->events.push_back(out);
}

// What the client library delivers for the window, read through its public interface: from
// the history, or from one file.
Expected _expected(uint32_t from, uint32_t to, const std::string &file = "", bool csv = false)
{
   // The callbacks get the address of this local. That holds because the client is deleted before
   // the function returns, so no callback is left that could use it.
   Expected e;
   e.csv = csv;
   Korvantis_Client *c =
      file.empty() ? korvantis_client_add() : korvantis_client_path_open(strdup(file.c_str()));
   korvantis_client_snapshot_callback_set(c, _expected_snapshot, &e);
   static const struct {
      int id;
      const char *event, *kind;
   } ids[] = {{KORVANTIS_EVENT_CORE_ADD, "add", "core"},
              {KORVANTIS_EVENT_CORE_DEL, "delete", "core"},
              {KORVANTIS_EVENT_POWER_ADD, "add", "power"},
              {KORVANTIS_EVENT_POWER_DEL, "delete", "power"},
              {KORVANTIS_EVENT_PROCESS_ADD, "add", "process"},
              {KORVANTIS_EVENT_PROCESS_DEL, "delete", "process"},
              {KORVANTIS_EVENT_GAP, "gap", ""}};
   std::vector<Event_Tag> tags;
   // The library is given pointers to the elements. Without the reserve, a later push_back could
   // move the vector's storage, and the callbacks registered before would be left with dangling
   // pointers.
   tags.reserve(std::size(ids));
   for (const auto &i : ids) {
      tags.push_back(Event_Tag{&e, i.event, i.kind, i.id});
      korvantis_client_event_callback_add(c, i.id, _expected_event, &tags.back());
   }
   korvantis_client_replay_time_start_set(c, from);
   korvantis_client_replay_time_end_set(c, to);
   // With no file given the client goes through the history, archive and live log alike; with one
   // it reads that file alone. The window set above counts for both.
   if (file.empty())
      korvantis_client_replay(c);
   else
      korvantis_client_read(c);
   korvantis_client_del(c);
   return e;
}

// ---- what the dump wrote -----------------------------------------------------------------

std::string _canonical(const rapidjson::Value &v)
{
   // A null becomes "", the same text the row functions give for a figure that could not be read.
   // Numbers are written anew by _num, so 50.0 and 50 in the output both become "50". An array or
   // object gives a text no expected field has, so a nested value where a plain one belongs makes
   // the comparison fail.
   if (v.IsNull()) return "";
   if (v.IsBool()) return _bool(v.GetBool());
   if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
   if (v.IsInt64()) return _num(v.GetInt64());
   if (v.IsUint64()) return _num(v.GetUint64());
   if (v.IsDouble()) return _num(v.GetDouble());
   return "<not a value>";
}

// The members in skip are left out because the callers compare them separately: the nested video
// array, and the time, event and kind of an event line.
Row _json_row(const rapidjson::Value &object, std::set<std::string> skip = {})
{
   Row r;
   for (auto m = object.MemberBegin(); m != object.MemberEnd(); ++m) {
      std::string key = m->name.GetString();
      if (!skip.count(key)) r[key] = _canonical(m->value);
   }
   return r;
}

// The lines sorted by what they are, each group in the order of the output. How snapshots and
// events were interleaved is lost here, so the tests do not check it.
struct Parsed {
   std::vector<rapidjson::Document> snapshots, events, ticks;
};

// Every line must parse (full-precision numbers) and be an object with a "time".
Parsed _parse_lines(const std::string &out)
{
   Parsed p;
   for (const std::string &line : kvtest::lines(out)) {
      rapidjson::Document d;
      // The parser's default conversion may be off in the last digits of a double. _num would then
      // write a longer text than the library's value has, and equal figures would compare as
      // different.
      d.Parse<rapidjson::kParseFullPrecisionFlag>(line.c_str(), line.size());
      EXPECT_FALSE(d.HasParseError()) << line;
      // Such a line has failed the test already. It is passed over because the member lookups
      // below need an object.
      if (d.HasParseError() || !d.IsObject()) continue;
      EXPECT_TRUE(d.HasMember("time") && d["time"].IsUint()) << line;
      if (d.HasMember("event"))
         p.events.push_back(std::move(d));
      else if (d.HasMember("tick"))
         p.ticks.push_back(std::move(d));
      else
         p.snapshots.push_back(std::move(d));
   }
   return p;
}

// jq takes every line as JSON and finds as many values as there are lines.
void _expect_jq_parses(const std::string &path, size_t lines)
{
   // With -c jq prints one line per value it read, so the count differs when a line holds two
   // values or a value is spread over several lines; text that is not JSON makes jq end with
   // another status.
   auto r = kvtest::run({"jq", "-c", ".", path}, 60s);
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(kvtest::lines(r.out).size(), lines);
}

// Compares in three steps: the number of snapshots, then the exact set of members of each, so a
// kind that was not asked for fails too, and then the values. A failed ASSERT leaves this function
// alone; the test that called it goes on.
void _expect_snapshots(const Parsed &p, const Expected &e, const std::set<std::string> &kinds)
{
   ASSERT_EQ(p.snapshots.size(), e.states.size());
   for (size_t i = 0; i < e.states.size(); i++) {
      const rapidjson::Document &d = p.snapshots[i];
      const State &st = e.states[i];
      EXPECT_EQ(d["time"].GetUint(), st.time);
      std::set<std::string> keys;
      for (auto m = d.MemberBegin(); m != d.MemberEnd(); ++m) keys.insert(m->name.GetString());
      std::set<std::string> want = kinds;
      want.insert("time");
      EXPECT_EQ(keys, want) << "line " << i;
      for (const std::string &kind : kinds) {
         const rapidjson::Value &v = d[kind.c_str()];
         const std::vector<Row> &rows = st.kinds.at(kind);
         // These two are a single object in the JSON, not an array, and so have one expected row.
         // The nested video array is left out of the row and compared on its own.
         if (kind == "memory" || kind == "power") {
            ASSERT_TRUE(v.IsObject());
            EXPECT_EQ(_json_row(v, {"video"}), rows[0]) << kind << " at " << st.time;
            if (kind == "memory") {
               ASSERT_TRUE(v["video"].IsArray());
               std::vector<Row> video;
               for (const auto &entry : v["video"].GetArray()) video.push_back(_json_row(entry));
               EXPECT_EQ(video, st.video);
            }
            continue;
         }
         ASSERT_TRUE(v.IsArray()) << kind;
         std::vector<Row> got;
         for (const auto &o : v.GetArray()) got.push_back(_json_row(o));
         EXPECT_EQ(got, rows) << kind << " at " << st.time;
      }
   }
}

void _expect_events(const Parsed &p, const Expected &e)
{
   ASSERT_EQ(p.events.size(), e.events.size());
   for (size_t i = 0; i < e.events.size(); i++) {
      const rapidjson::Document &d = p.events[i];
      const Event &ev = e.events[i];
      EXPECT_EQ(d["time"].GetUint(), ev.time);
      EXPECT_EQ(std::string(d["event"].GetString()), ev.event);
      // A gap belongs to no kind of object, so its line must not have the member at all; in the
      // expected event the kind is the empty text.
      if (ev.event == "gap") {
         EXPECT_FALSE(d.HasMember("kind"));
      } else {
         ASSERT_TRUE(d.HasMember("kind"));
         EXPECT_EQ(std::string(d["kind"].GetString()), ev.kind);
      }
      EXPECT_EQ(_json_row(d, {"time", "event", "kind"}), ev.fields) << i;
   }
}

// The CSV read with Python's csv module (strict UTF-8), the formula guard's ' taken off the
// text columns only, printed as JSON for this test to compare.
const char *const CSV_READER = R"(
import csv, json, sys
text = set(c for c in sys.argv[2].split(',') if c)
with open(sys.argv[1], newline='', encoding='utf-8', errors='strict') as f:
    rows = list(csv.reader(f))
header, body = rows[0], rows[1:]
out = []
for row in body:
    if len(row) != len(header):
        sys.exit('row of %d cells under a header of %d' % (len(row), len(header)))
    d = dict(zip(header, row))
    for k in text:
        v = d[k]
        if v.startswith("'") and v[1:2] in ('=', '+', '-', '@'):
            d[k] = v[1:]
    out.append(d)
json.dump({'header': header, 'rows': out}, sys.stdout)
)";

struct Csv {
   std::vector<std::string> header;
   std::vector<Row> rows;
};

Csv _read_csv(const std::string &path, const std::string &kind)
{
   Csv csv;
   // With -c Python takes "-c" as argv[0], so the path is argv[1] and the text columns are
   // argv[2]. The script prints all cells as strings; unlike the JSON numbers they are not written
   // anew, so the dump's CSV must already use the shortest form of a number to match _num.
   auto r = kvtest::run({"python3", "-c", CSV_READER, path, TEXT_COLUMNS.at(kind)}, 60s);
   EXPECT_EQ(r.status, 0) << r.err;
   rapidjson::Document d;
   d.Parse(r.out.c_str(), r.out.size());
   EXPECT_FALSE(d.HasParseError()) << r.out;
   if (d.HasParseError()) return csv;
   for (const auto &h : d["header"].GetArray()) csv.header.push_back(h.GetString());
   for (const auto &row : d["rows"].GetArray()) csv.rows.push_back(_json_row(row));
   return csv;
}

std::string _home_file(const std::string &name)
{
   return kvtest::home_dir() + "/" + name;
}

// ---- the tests ---------------------------------------------------------------------------

TEST(DumpJson, LinesParseWithJqAndHoldTheLibrarysState)
{
   History h = _history();
   std::string out = _home_file("all.jsonl");
   auto r = _dump({"--from", _at(h.from), "--output", out});
   // The dump, run without --to, has ended by now, so a window up to this second covers all it
   // could have seen. Nothing is recorded after h.now, and the later end adds no snapshots.
   uint32_t end = uint32_t(time(nullptr));
   if (_hour_changed(h)) GTEST_SKIP() << "the hour changed: the live log was rotated";
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.err, "");
   EXPECT_EQ(r.out, "");
   std::string text = kvtest::read_file(out);
   ASSERT_FALSE(text.empty());
   EXPECT_EQ(text.back(), '\n');
   _expect_jq_parses(out, kvtest::lines(text).size());

   Expected e = _expected(h.from, end);
   ASSERT_EQ(e.states.size(), 40u);  // 20 seconds of the archive, 20 of the live log
   Parsed p = _parse_lines(text);
   _expect_snapshots(p, e, std::set<std::string>(std::begin(KINDS), std::end(KINDS)));
   _expect_events(p, e);
   EXPECT_TRUE(p.ticks.empty());
   // Two stretches, each with a process and the AC coming and going.
   std::multiset<std::string> seen;
   for (const auto &ev : p.events)
      seen.insert(std::string(ev["event"].GetString()) + " " +
                  (ev.HasMember("kind") ? ev["kind"].GetString() : "-"));
   // One per stretch, the brief process. Those already there in the first frame of a stretch must
   // not be reported as added, or the count would be higher.
   EXPECT_EQ(seen.count("add process"), 2u);
   EXPECT_EQ(seen.count("delete process"), 2u);
   EXPECT_EQ(seen.count("add power"), 2u);
   EXPECT_EQ(seen.count("delete power"), 2u);
   EXPECT_EQ(seen.count("gap -"), 1u);  // the daemon stopped between the two
}

TEST(DumpCsv, EveryKindReadsBackWithPythonsCsvModule)
{
   History h = _history();
   // CSV takes one kind per run, as its columns depend on the kind, so each kind has its own run
   // and its own file.
   for (const char *kind : KINDS) {
      SCOPED_TRACE(kind);
      std::string out = _home_file(std::string(kind) + ".csv");
      auto r = _dump({"--from", _at(h.from), "--format", "csv", "--kind", kind, "--output", out});
      uint32_t end = uint32_t(time(nullptr));
      if (_hour_changed(h)) GTEST_SKIP() << "the hour changed: the live log was rotated";
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      std::string raw = kvtest::read_file(out);
      ASSERT_GE(raw.size(), 2u);
      EXPECT_EQ(raw.substr(raw.size() - 2), "\r\n");

      // The last argument asks for the CSV shape of the memory row, with the video entries as
      // columns.
      Expected e = _expected(h.from, end, "", true);
      Csv csv = _read_csv(out, kind);
      ASSERT_FALSE(csv.header.empty());
      EXPECT_EQ(csv.header[0], "time");
      std::vector<Row> want;
      for (const State &st : e.states) {
         // The row is copied because the time column is added to it. A snapshot gives as many CSV
         // rows as it has objects, all with the same time: 40 snapshots of two cores make 80 rows.
         // Events have no rows in the CSV.
         for (Row row : st.kinds.at(kind)) {
            row["time"] = _num(st.time);
            want.push_back(row);
         }
      }
      EXPECT_EQ(csv.rows, want);
      if (std::string(kind) == "processes") {
         // Negative numbers stay numbers; the guard only touches text.
         EXPECT_NE(raw.find(",-5,"), std::string::npos);
         EXPECT_EQ(raw.find("'-5"), std::string::npos);
      }
   }
}

TEST(DumpText, AHostileCommandLineSurvivesBothFormats)
{
   History h = _history(5);
   auto json = _dump({"--from", _at(h.from), "--kind", "processes"});
   auto csv = _dump({"--from", _at(h.from), "--kind", "processes", "--format", "csv"});
   if (_hour_changed(h)) GTEST_SKIP() << "the hour changed: the live log was rotated";
   ASSERT_EQ(json.status, 0) << json.err;
   ASSERT_EQ(csv.status, 0) << csv.err;

   size_t odd_seen = 0;
   Parsed p = _parse_lines(json.out);
   ASSERT_FALSE(p.snapshots.empty());
   for (const auto &s : p.snapshots)
      for (const auto &proc : s["processes"].GetArray())
         if (std::string(proc["command"].GetString()) == "=calc") {
            EXPECT_EQ(std::string(proc["arguments"].GetString()), ODD_ARGUMENTS_CLEAN);
            odd_seen++;
         }
   // The process is there from the first frame of each stretch to the last, so it must be found
   // once in every snapshot.
   EXPECT_EQ(odd_seen, p.snapshots.size());
   // Ill-formed bytes never reach the output; the JSON escapes the newline and the quotes.
   EXPECT_EQ(json.out.find("\xff"), std::string::npos);
   // This looks for the escapes as they stand in the file: a backslash before each quote, and a
   // backslash and an "n" in place of the newline.
   EXPECT_NE(json.out.find("\\\"x\\\"), a,b\\nsecond"), std::string::npos);

   std::string path = _home_file("odd.csv");
   ASSERT_TRUE(kvtest::write_file(path, csv.out));
   EXPECT_EQ(csv.out.find("\xff"), std::string::npos);
   // The guard's ' alone needs no quoting, so '=calc stands bare. The arguments hold commas,
   // quotes and a newline, so their cell is quoted, the quotes inside are doubled, and the newline
   // stays a real one.
   EXPECT_NE(csv.out.find(",'=calc,\"'=HYPERLINK(\"\"x\"\"), a,b\nsecond"), std::string::npos);
   EXPECT_NE(csv.out.find(",'-bash,"), std::string::npos);
   Csv rows = _read_csv(path, "processes");
   size_t odd_rows = 0;
   for (const Row &row : rows.rows)
      if (row.at("command") == "=calc") {
         EXPECT_EQ(row.at("arguments"), ODD_ARGUMENTS_CLEAN);
         odd_rows++;
      }
   EXPECT_EQ(odd_rows, p.snapshots.size());
}

// A single live log of 60 passes from T0, for the tests that select.
constexpr uint32_t T0 = 1700000000;

std::string _sixty_seconds()
{
   // The returned bytes are not needed; the tests read the file that was left on disk. In it the
   // brief process and the time without mains power run from T0 + 20 to T0 + 39.
   _closed_log(T0, 60, 100);
   return kvlog::live_log_path();
}

// Every kind of object, the hostile command line among them, as OpenMetrics: promtool makes
// blocks of it, and no argument of any process reaches it.
TEST(DumpOpenmetrics, EveryKindMakesBlocksWithPromtool)
{
   std::string log = _sixty_seconds();
   std::string file = _home_file("every.om");
   auto r = _dump({"--file", log, "--from", _at(T0), "--to", _at(T0 + 59), "--format",
                   "openmetrics", "--time", "epoch", "--output", file});
   ASSERT_EQ(r.status, 0) << r.err;
   std::string text = kvtest::read_file(file);
   for (const char *family : {"korvantis_sensor_temperature_celsius", "korvantis_fan_speed_rpm",
                              "korvantis_battery_charge_ratio", "korvantis_network_receive_bytes",
                              "korvantis_filesystem_read_bytes", "korvantis_power_ac_online"})
      EXPECT_NE(text.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
   EXPECT_EQ(text.find("HYPERLINK"), std::string::npos) << "arguments are never labels";
   // OpenMetrics requires this as the last line, so a file that was cut short can be told from a
   // complete one.
   EXPECT_TRUE(text.ends_with("# EOF\n"));
   r = kvtest::run(
      {"promtool", "tsdb", "create-blocks-from", "openmetrics", file, _home_file("blocks")}, 120s);
   EXPECT_EQ(r.status, 0) << r.out << r.err;
}

std::vector<uint32_t> _snapshot_times(const std::string &out)
{
   std::vector<uint32_t> times;
   for (const auto &d : _parse_lines(out).snapshots) times.push_back(d["time"].GetUint());
   return times;
}

// Both ends are included, and the last value is the last step that does not pass `to`: from T0 to
// T0 + 59 in steps of 7 there are nine values, ending with T0 + 56.
std::vector<uint32_t> _range(uint32_t from, uint32_t to, uint32_t step = 1)
{
   std::vector<uint32_t> v;
   for (uint32_t t = from; t <= to; t += step) v.push_back(t);
   return v;
}

// The output with every time at the start of a line (a JSON line's "time", a CSV row's first
// cell) written as `form` makes it of Unix seconds.
std::string _times_as(const std::string &epoch_output, bool csv,
                      const std::function<std::string(uint32_t)> &form)
{
   std::string out;
   const std::string key = "{\"time\":";
   // In CSV the first line holds the column names and is passed through unchanged; JSON lines have
   // no such header.
   bool header = csv;
   for (const std::string &line : kvtest::lines(epoch_output)) {
      // The digits start at 0 in a CSV row and after the 8 characters of {"time": in a JSON line.
      // For CSV the comparison is of no characters at all and always matches, so a cell with a
      // newline in it would have its second half read as a row; the CSV given to this function
      // must have none.
      size_t at = csv ? 0 : key.size();
      if (header || line.compare(0, at, key.substr(0, at)) != 0) {
         out += line + "\n";
         header = false;
         continue;
      }
      size_t end = line.find_first_not_of("0123456789", at);
      uint32_t t = uint32_t(std::stoul(line.substr(at, end - at)));
      // In JSON a written time is a string and needs quotes, where Unix seconds are a bare number.
      // With the iso form {"time":1700000010, becomes {"time":"2023-11-14T22:13:30Z", while a CSV
      // cell goes from 1700000010 to 2023-11-14T22:13:30Z.
      std::string text = csv ? form(t) : "\"" + form(t) + "\"";
      out += line.substr(0, at) + text + line.substr(end) + "\n";
   }
   return out;
}

TEST(DumpTime, EveryTimeWrittenInTheFormAsked)
{
   std::string log = _sixty_seconds();
   auto iso = [](uint32_t t) {
      time_t at = t;
      struct tm tm;
      gmtime_r(&at, &tm);
      char text[32];
      strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
      return std::string(text);
   };
   // Europe/Berlin in November: an hour ahead of UTC.
   auto berlin = [](uint32_t t) {
      time_t at = t + 3600;
      struct tm tm;
      gmtime_r(&at, &tm);
      char text[40];
      strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S+01:00", &tm);
      return std::string(text);
   };
   const std::vector<std::string> window = {"--file",     log,    "--from",
                                            _at(T0 + 10), "--to", _at(T0 + 29)};
   for (bool csv : {false, true}) {
      std::vector<std::string> args = window;
      for (const char *a : {"--ticks", "--kind", csv ? "cores" : "cores,processes,power"})
         args.push_back(a);
      if (csv) args.insert(args.end(), {"--format", "csv"});
      auto run = [&](const char *form) {
         std::vector<std::string> argv = {_dump_bin(), "--time", form};
         argv.insert(argv.end(), args.begin(), args.end());
         // The zone is set for this run alone. The comparison of the default below runs without
         // it, which does no harm, as Unix seconds do not depend on a zone.
         kvtest::Run_Result r = kvtest::run(argv, 120s, {"TZ=Europe/Berlin"});
         EXPECT_EQ(r.status, 0) << form << r.err;
         return r.out;
      };
      std::string epoch = run("epoch");
      // The window has 20 seconds of ten ticks and one snapshot each, 220 lines before any event;
      // with fewer than this the comparisons below could pass on output that lacks the ticks.
      ASSERT_GT(kvtest::lines(epoch).size(), 200u) << "ticks, snapshots and events";
      EXPECT_EQ(_dump(args).out, epoch) << "Unix seconds are the default";
      EXPECT_EQ(run("iso"), _times_as(epoch, csv, iso)) << csv;
      EXPECT_EQ(run("local"), _times_as(epoch, csv, berlin)) << csv;
   }
}

TEST(DumpSelect, EveryWritesOneSnapshotPerPeriodOfRecordedTime)
{
   std::string log = _sixty_seconds();
   struct Case {
      const char *every;
      std::vector<uint32_t> times;
   };
   // The periods count from the start of the window, not from round clock times. T0 is 20 seconds
   // past a full minute, so periods on the clock would give "1m" a second snapshot at T0 + 40, and
   // T0 is no multiple of 7 either.
   const std::vector<Case> cases = {
      {"1", _range(T0, T0 + 59)},
      {"10", _range(T0, T0 + 59, 10)},
      {"7s", _range(T0, T0 + 59, 7)},
      {"1m", {T0}},
   };
   for (const Case &c : cases) {
      auto r = _dump({"--file", log, "--from", _at(T0), "--to", _at(T0 + 59), "--every", c.every,
                      "--kind", "memory"});
      ASSERT_EQ(r.status, 0) << c.every << r.err;
      EXPECT_EQ(_snapshot_times(r.out), c.times) << c.every;
   }
}

TEST(DumpSelect, KindSelectsTheMembersAndTheEvents)
{
   std::string log = _sixty_seconds();
   struct Case {
      const char *kinds;
      std::set<std::string> members;
      std::set<std::string> event_kinds;
   };
   // The order of the names given does not matter, and a kind named twice counts once.
   // "processes,cores" expects process events alone because no core comes or goes in the
   // recording, and the power events must stay out.
   const std::vector<Case> cases = {
      {"memory", {"time", "memory"}, {}},
      {"processes,cores", {"time", "cores", "processes"}, {"process"}},
      {"power", {"time", "power"}, {"power"}},
      {"sensors,sensors", {"time", "sensors"}, {}},
   };
   for (const Case &c : cases) {
      auto r = _dump({"--file", log, "--from", _at(T0), "--to", _at(T0 + 59), "--kind", c.kinds});
      ASSERT_EQ(r.status, 0) << c.kinds << r.err;
      Parsed p = _parse_lines(r.out);
      EXPECT_EQ(p.snapshots.size(), 60u) << c.kinds;
      for (const auto &d : p.snapshots) {
         std::set<std::string> keys;
         for (auto m = d.MemberBegin(); m != d.MemberEnd(); ++m) keys.insert(m->name.GetString());
         EXPECT_EQ(keys, c.members) << c.kinds;
      }
      std::set<std::string> kinds;
      for (const auto &d : p.events)
         if (d.HasMember("kind")) kinds.insert(d["kind"].GetString());
      EXPECT_EQ(kinds, c.event_kinds) << c.kinds;
   }
}

TEST(DumpSelect, FromAndToBoundTheWindow)
{
   std::string log = _sixty_seconds();
   struct Case {
      std::vector<std::string> args;
      std::vector<uint32_t> times;
   };
   // Both bounds belong to the window: T0 + 10 to T0 + 19 gives ten snapshots. Without --to it
   // runs to the end of the file, and a start before the first record is no error. The last case
   // also covers the --option=value spelling.
   const std::vector<Case> cases = {
      {{"--from", _at(T0 + 10), "--to", _at(T0 + 19)}, _range(T0 + 10, T0 + 19)},
      {{"--from", _at(T0 + 55)}, _range(T0 + 55, T0 + 59)},
      {{"--from=" + _at(T0 - 100), "--to=" + _at(T0)}, {T0}},
   };
   for (const Case &c : cases) {
      std::vector<std::string> args = {"--file", log, "--kind", "cores"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      auto r = _dump(args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(_snapshot_times(r.out), c.times) << c.args[1];
   }
}

TEST(DumpSelect, SinceTakesTheLastSecondsOfTheHistory)
{
   History h = _history(30);
   // The dump reads the clock itself, at some moment between these two readings, so the start of
   // its window is known only to lie between before - 10 and after - 10. If they read 1000 and
   // 1001, nothing before 990 may appear and everything from 991 to h.now must; 990 itself is left
   // open.
   uint32_t before = uint32_t(time(nullptr));
   auto r = _dump({"--since", "10s", "--kind", "memory"});
   uint32_t after = uint32_t(time(nullptr));
   if (_hour_changed(h)) GTEST_SKIP() << "the hour changed: the live log was rotated";
   ASSERT_EQ(r.status, 0) << r.err;
   std::vector<uint32_t> times = _snapshot_times(r.out);
   ASSERT_FALSE(times.empty());
   std::set<uint32_t> got(times.begin(), times.end());
   for (uint32_t t : times) EXPECT_GE(t, before - 10);
   for (uint32_t t = after - 10; t <= h.now; t++) EXPECT_TRUE(got.count(t)) << t;
}

TEST(DumpErrors, BadOptionsGiveAMessageTheUsageAndStatus2)
{
   std::string log = _sixty_seconds();
   // Besides unknown names and malformed values, these are combinations of options that are good
   // by themselves: CSV without a kind or with two, ticks with a kind other than cores, --follow
   // on a single file, and a window that ends before it starts. The lone "--since" lacks its
   // value.
   const std::vector<std::vector<std::string>> cases = {
      {"--kind", "gpus"},
      {"--kind", "cores,"},
      {"--format", "csv"},
      {"--format", "csv", "--kind", "cores,memory"},
      {"--format", "xml"},
      {"--from", _at(T0 + 10), "--to", _at(T0)},
      {"--since", "10x"},
      {"--since", "-5m"},
      {"--since"},
      {"--every", "0"},
      {"--ticks", "--format", "csv", "--kind", "memory"},
      {"--follow", "--file", log},
      {"--verbose"},
      {"extra"},
   };
   for (const auto &args : cases) {
      std::string shown;
      for (const auto &a : args) shown += a + " ";
      auto r = _dump(args);
      EXPECT_EQ(r.status, 2) << shown;
      EXPECT_EQ(r.out, "") << shown;
      std::vector<std::string> lines = kvtest::lines(r.err);
      ASSERT_GE(lines.size(), 2u) << shown << r.err;
      // rfind with position 0 can match at the very beginning alone, so it tests for a prefix
      // without searching the rest of the text.
      EXPECT_EQ(lines[0].rfind("korvantis_dump: ", 0), 0u) << shown << r.err;
      EXPECT_EQ(lines[1].rfind("usage: korvantis_dump ", 0), 0u) << shown << r.err;
   }
}

TEST(DumpErrors, AnEmptyWindowSaysSoAndWritesNothing)
{
   std::string log = _sixty_seconds();
   for (const char *format : {"jsonl", "csv"}) {
      std::string out = _home_file(std::string("empty.") + format);
      auto r = _dump({"--file", log, "--from", _at(T0 - 1000), "--to", _at(T0 - 1), "--format",
                      format, "--kind", "processes", "--output", out});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "");
      // Not even the CSV's line of column names is written when there is no snapshot.
      EXPECT_EQ(kvtest::read_file(out), "") << format;
      EXPECT_EQ(r.err.rfind("korvantis_dump: nothing recorded from ", 0), 0u) << r.err;
      EXPECT_EQ(kvtest::lines(r.err).size(), 1u) << r.err;
   }
}

// ---- --summary ---------------------------------------------------------------------------

// A process of the summary's log: present from second `from` to `to` of the window, its CPU
// time `cpu` at its first record and `step` more every second, its CPU usage alternating
// between `usage` and `usage_odd`, its resident memory growing by `pages` every second.
struct Summary_Process_Case {
   int32_t pid;
   // Unix seconds. Whether this lies before the window decides what counts as CPU time used: for
   // an earlier start the figure in the first record was spent before the window and is left out,
   // for a later one it is included.
   int64_t start;
   const char *command;
   int from, to;
   int64_t cpu, step;
   int usage, usage_odd;
   int64_t pages;
};

// Ten seconds from T0 with a process that runs throughout, one that ends at second 4 and
// whose pid a new process takes at second 6, and one that starts at second 3 and idles.
const std::vector<Summary_Process_Case> SUMMARY_PROCESSES = {
   {100, 1700000000 - 1000, "steady", 0, 9, 500, 3, 10, 20, 0},
   {200, 1700000000 - 500, "brief", 0, 4, 900, 7, 30, 30, 0},
   {200, 1700000000 + 6, "reused", 6, 9, 40, 5, 50, 50, 1},
   {300, 1700000000 + 3, "idle", 3, 9, 0, 0, 0, 0, 0},
};

// The record as it stands at the process's first second. The log adds differences to it and
// _summary_expected computes from it, so both start from the same figures.
Process_Record _summary_record(const Summary_Process_Case &p)
{
   Process_Record r = kvlog::process(p.pid, p.command);
   r.start = p.start;
   r.cpu_time = p.cpu;
   r.cpu_usage = p.usage;
   return r;
}

void _summary_log(uint32_t t0)
{
   Log_Writer w(t0);
   for (int s = 0; s < 10; s++) {
      w.at(t0 + uint32_t(s));
      if (s == 0) {
         w.broadcast();
         std::vector<Process_Record> first;
         for (const Summary_Process_Case &p : SUMMARY_PROCESSES)
            if (p.from == 0) first.push_back(_summary_record(p));
         w.refresh(PROCESSES, first);
      }
      // Deletions come before additions in a second. A process is last seen at `to` and deleted in
      // the second after: the first process 200 goes at second 5, and the new one with the same
      // pid comes at second 6. Those that last to second 9 are not deleted at all.
      for (const Summary_Process_Case &p : SUMMARY_PROCESSES)
         if (p.to + 1 == s) w.del(PROCESSES, uint32_t(p.pid));
      for (const Summary_Process_Case &p : SUMMARY_PROCESSES) {
         if (s > 0 && p.from == s) w.add(PROCESSES, _summary_record(p));
         // In its first second a process has its full record and gets no differences, so one with
         // n records gets n - 1 steps of CPU time. The expected figures count the same way.
         if (s <= p.from || s > p.to) continue;
         w.diff(PROCESS_CPU_TIME, uint32_t(p.pid), p.step);
         // An even distance from the first second has `usage`, an odd one `usage_odd`; the log
         // gets the difference from the second before, and none when it is 0. "steady" goes 10,
         // 20, 10, so its differences are +10, -10 and so on.
         int was = (s - p.from) % 2 ? p.usage : p.usage_odd;
         int now = (s - p.from) % 2 ? p.usage_odd : p.usage;
         if (now != was) w.diff(PROCESS_CPU_USAGE, uint32_t(p.pid), now - was);
         if (p.pages) w.diff(PROCESS_MEM_RSS, uint32_t(p.pid), p.pages);
      }
      w.snapshot();
      w.frame();
   }
   w.event(EVENT_ROTATE);
   w.close();
}

// The summary's rows as the records of SUMMARY_PROCESSES give them, most CPU first; the times
// written by `time`.
std::vector<Row> _summary_expected(uint32_t t0, const std::function<std::string(int64_t)> &time)
{
   struct Line {
      int64_t used;
      Row row;
   };
   std::vector<Line> lines;
   for (const Summary_Process_Case &p : SUMMARY_PROCESSES) {
      int records = p.to - p.from + 1;
      // The CPU time counts from 0 for a process that started in the window.
      int64_t used = p.step * (records - 1) + (p.start >= int64_t(t0) ? p.cpu : 0);
      // The records at even distances outnumber the others by one when the count is odd, hence
      // (records + 1) / 2 of `usage` and records / 2 of `usage_odd`. "steady" has ten records: (10
      // * 5 + 20 * 5) / 10 = 15.
      double mean = double(p.usage * ((records + 1) / 2) + p.usage_odd * (records / 2)) / records;
      Process_Record r = _summary_record(p);
      lines.push_back(
         {used,
          {{"pid", _num(p.pid)},
           {"started", time(p.start)},
           {"command", p.command},
           {"arguments", r.arguments},
           {"first_seen", time(t0 + p.from)},
           {"last_seen", time(t0 + p.to)},
           {"cpu_seconds", _num(double(used) / 100)},
           {"cpu_usage_mean_percent", _num(mean)},
           {"cpu_usage_peak_percent", _num(std::max(p.usage, p.usage_odd))},
           {"memory_resident_peak_bytes", _num(r.mem_rss + p.pages * 4096 * (records - 1))},
           {"ended", _bool(p.to < 9)}}});
   }
   // In hundredths of a second the figures are: reused 40 + 5 * 3 = 55, brief 7 * 4 = 28, steady 3
   // * 9 = 27, idle 0. No two are equal, so the order is settled without a rule for ties; a new
   // process in the table should keep it so.
   std::stable_sort(lines.begin(), lines.end(),
                    [](const Line &a, const Line &b) { return a.used > b.used; });
   std::vector<Row> rows;
   for (const Line &l : lines) rows.push_back(l.row);
   return rows;
}

// The summary's lines have no "time" member, which _parse_lines demands, so they are read here,
// each line as one row.
std::vector<Row> _summary_lines(const std::string &out)
{
   std::vector<Row> rows;
   for (const std::string &line : kvtest::lines(out)) {
      rapidjson::Document d;
      d.Parse<rapidjson::kParseFullPrecisionFlag>(line.c_str(), line.size());
      EXPECT_FALSE(d.HasParseError()) << line;
      if (!d.HasParseError()) rows.push_back(_json_row(d));
   }
   return rows;
}

TEST(DumpSummary, OneLinePerProcessMostCpuFirst)
{
   _summary_log(T0);
   std::string log = kvlog::live_log_path();
   const std::vector<std::string> window = {"--file", log,         "--from",   _at(T0),
                                            "--to",   _at(T0 + 9), "--summary"};
   auto args = [&](std::vector<std::string> more) {
      more.insert(more.begin(), window.begin(), window.end());
      return more;
   };
   auto epoch = [](int64_t t) { return _num(t); };
   std::vector<Row> want = _summary_expected(T0, epoch);
   ASSERT_EQ(want.size(), 4u);
   EXPECT_EQ(want[0].at("command"), "reused") << "the pid's second process is its own line";

   auto json = _dump(args({}));
   ASSERT_EQ(json.status, 0) << json.err;
   EXPECT_EQ(json.err, "");
   EXPECT_EQ(_summary_lines(json.out), want);

   // Naming processes is allowed with --summary, since that is the kind it works on; other kinds
   // are refused. The two lines kept must be the first two of the full result, so the limit is
   // applied after the sorting.
   auto top = _dump(args({"--top", "2", "--kind", "processes"}));
   ASSERT_EQ(top.status, 0) << top.err;
   EXPECT_EQ(_summary_lines(top.out), std::vector<Row>(want.begin(), want.begin() + 2));

   std::string path = _home_file("summary.csv");
   auto csv = _dump(args({"--format", "csv", "--output", path}));
   ASSERT_EQ(csv.status, 0) << csv.err;
   // "summary" is no --kind, but it has its own entry in TEXT_COLUMNS, because command and
   // arguments are text that the formula guard may touch here too.
   EXPECT_EQ(_read_csv(path, "summary").rows, want);

   // Also used for a process's start, which can lie before the window: "steady" started at T0 -
   // 1000 and is written 2023-11-14T21:56:40Z.
   auto iso_time = [](int64_t t) {
      time_t at = time_t(t);
      struct tm tm;
      gmtime_r(&at, &tm);
      char text[32];
      strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &tm);
      return std::string(text);
   };
   auto iso = _dump(args({"--time", "iso"}));
   ASSERT_EQ(iso.status, 0) << iso.err;
   EXPECT_EQ(_summary_lines(iso.out), _summary_expected(T0, iso_time));
}

TEST(DumpSummary, WhatItCannotBeCombinedWith)
{
   _summary_log(T0);
   std::string log = kvlog::live_log_path();
   // "--top" needs --summary and a count of at least 1. A summary is one result over a closed
   // window of process records, so following, ticks, periods and other kinds are refused with it,
   // also when processes is among the kinds.
   const std::vector<std::vector<std::string>> cases = {
      {"--top", "3"},
      {"--summary", "--top", "0"},
      {"--summary", "--top", "x"},
      {"--summary", "--follow"},
      {"--summary", "--ticks"},
      {"--summary", "--every", "5"},
      {"--summary", "--kind", "memory"},
      {"--summary", "--kind", "processes,memory"},
   };
   for (const auto &args : cases) {
      std::string shown;
      for (const auto &a : args) shown += a + " ";
      std::vector<std::string> argv = {"--from", _at(T0), "--to", _at(T0 + 9)};
      argv.insert(argv.end(), args.begin(), args.end());
      auto r = _dump(argv);
      EXPECT_EQ(r.status, 2) << shown;
      EXPECT_EQ(r.out, "") << shown;
      EXPECT_EQ(r.err.rfind("korvantis_dump: ", 0), 0u) << shown << r.err;
   }
}

// ---- the library's notices ---------------------------------------------------------------

std::string _utc_hour(time_t t)
{
   struct tm tm;
   gmtime_r(&t, &tm);
   char text[32];
   strftime(text, sizeof(text), "%Y-%m-%d %H:%M", &tm);
   return text;
}

// The longest window over a history of two hours (the live log and the previous hour's
// archive): one line names the 23 hours without a record, in place of a line per hour.
TEST(DumpNotices, TheMissingHoursAreOneLine)
{
   // Must come before _history: archives are filed by local hour and _hour_start works in local
   // time, while the expected message is written by _utc_hour in UTC. With another zone set the
   // two would name different hours. tzset makes the C library take up the change.
   setenv("TZ", "UTC", 1);
   tzset();
   History h = _history();
   auto r = _dump({"--since", "25h", "--kind", "memory"});
   if (_hour_changed(h)) GTEST_SKIP() << "the hour changed";
   EXPECT_EQ(r.status, 0) << r.err;
   // Counted in whole hours, the 25 asked run from hour - 24 to the current one. The archive has
   // hour - 1 and the live log the current hour, so hour - 24 to hour - 2 are missing, which are
   // 23. At 14:25 that is from 14:00 of the day before to 12:00.
   time_t hour = _hour_start(h.now);
   EXPECT_EQ(r.err,
             "korvantis_dump: no record for 23 of the 25 hours asked (the daemon was not "
             "running, or the history is younger); missing: " +
                _utc_hour(hour - 24 * 3600) + " to " + _utc_hour(hour - 2 * 3600) + "\n");
   EXPECT_EQ(_parse_lines(r.out).snapshots.size(), 40u);
}

TEST(DumpNotices, AnEmptyHomeSaysNothingIsRecordedAndHow)
{
   for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
           {}, {"--since", "25h"}, {"--format", "csv", "--kind", "memory"}}) {
      // With no record at all the one notice stands alone, also for the 25 hours, where the line
      // about missing hours would otherwise be due. It is no error: the status stays 0 and the CSV
      // has no header.
      auto r = _dump(args);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err,
                "korvantis_dump: nothing recorded in this window; start recording with "
                "korvantis_start\n");
   }
}

TEST(DumpErrors, AClosedPipeEndsQuietlyWithStatus0)
{
   _closed_log(T0, 120, 100, 60);  // some megabytes of JSON
   std::string log = kvlog::live_log_path();
   for (const char *format : {"jsonl", "csv"}) {
      // bash -c takes the argument after the script as $0, here the dump's path, and the others as
      // $@. Without pipefail the status would be that of head, and a dump that failed or was
      // killed by the broken pipe would go unnoticed. The output has to be larger than the pipe
      // can hold, so that the dump is still writing when head leaves.
      auto r = kvtest::run(
         {"bash", "-c", "set -o pipefail; \"$0\" \"$@\" | head -1", _dump_bin(), "--file", log,
          "--from", _at(T0), "--to", _at(T0 + 119), "--format", format, "--kind", "processes"},
         120s);
      EXPECT_EQ(r.status, 0) << format << r.err;
      EXPECT_EQ(r.err, "") << format;
      // The one line head lets through: a whole snapshot in JSON, the column names in CSV.
      EXPECT_EQ(kvtest::lines(r.out).size(), 1u) << format;
   }
}

TEST(DumpFollow, ASignalEndsTheFollowOnAWholeLine)
{
   for (int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(sig);
      uint32_t now = uint32_t(time(nullptr));
      Log_Writer w(now - 4);
      _record(w, now - 4, 5, 100);
      std::string out = _home_file("follow.jsonl");
      // The second signal's run uses the same file name. Lines left from the first run could
      // satisfy the waits below before this run has written anything.
      unlink(out.c_str());
      kvtest::Child c = kvtest::spawn(
         {_dump_bin(), "--follow", "--since", "10s", "--kind", "cores,processes", "--output", out});
      // The replay comes first: its last snapshot is the one written last.
      ASSERT_TRUE(kvtest::wait_for(
         [&] {
            // The comma ends the number, so a longer one cannot match. In five seconds the brief
            // process comes at now - 3 and goes at now - 1, so no event has the time `now`, and a
            // match is the last snapshot.
            return kvtest::read_file(out).find("{\"time\":" + std::to_string(now) + ",") !=
                   std::string::npos;
         },
         60s))
         << c.err();
      // Then what the daemon writes meanwhile: a process comes, a pass later it is listed.
      uint32_t later = std::max(uint32_t(time(nullptr)), now) + 1;
      Process_Record fresh = kvlog::process(4242, "fresh");
      for (uint32_t t = later; t < later + 2; t++) {
         w.at(t);
         if (t == later) w.add(PROCESSES, fresh);
         w.diff(CORE_PERCENT, 1, 1);
         w.snapshot();
         w.frame();
      }
      ASSERT_TRUE(kvtest::wait_for(
         [&] {
            return kvtest::read_file(out).find("{\"time\":" + std::to_string(later + 1) + ",") !=
                   std::string::npos;
         },
         60s))
         << c.err();
      // Sent once the last pass has been seen in the file, so the lines checked below are all
      // there and the signal meets a dump that is waiting for more.
      c.kill_now(sig);
      EXPECT_EQ(c.wait(30s), 0) << c.err();
      std::string text = kvtest::read_file(out);
      ASSERT_FALSE(text.empty());
      EXPECT_EQ(text.back(), '\n');
      _expect_jq_parses(out, kvtest::lines(text).size());
      Parsed p = _parse_lines(text);
      std::vector<uint32_t> times;
      for (const auto &d : p.snapshots) times.push_back(d["time"].GetUint());
      // Strictly rising times show that no second was written twice where the replay passes into
      // the follow. Seconds without a pass between `now` and `later` are allowed.
      for (size_t i = 1; i < times.size(); i++) EXPECT_LT(times[i - 1], times[i]);
      EXPECT_EQ(times.back(), later + 1);
      // Reading "pid" from an add event is sound here because the kinds asked for are cores and
      // processes and no core is added, so what was added is a process. The brief process is told
      // apart by its pid.
      size_t adds = 0;
      for (const auto &d : p.events)
         if (std::string(d["event"].GetString()) == "add" && d["pid"].GetInt() == 4242) adds++;
      EXPECT_EQ(adds, 1u);
      // Nothing on standard error, not even a line of EFL's own log.
      std::string err = kvtest::read_file(c.err_path);
      EXPECT_EQ(err.find("ERR"), std::string::npos) << err;
      w.close();
   }
}

// With --ticks, every frame of the history and of the follow comes once and in order: none is
// missed or written twice where the replay of the window turns into the follow.
TEST(DumpFollow, EveryTickOnceAcrossTheSeam)
{
   uint32_t now = uint32_t(time(nullptr));
   Log_Writer w(now - 4);
   _record(w, now - 4, 5, 100);
   std::string out = _home_file("ticks.jsonl");
   kvtest::Child c = kvtest::spawn(
      {_dump_bin(), "--follow", "--since", "10s", "--ticks", "--kind", "cores", "--output", out});
   // Looks for the exact beginning of a tick line; the comma after the position keeps tick 1 from
   // matching a longer number. The waits ask for position 9, the last of the ten frames of a
   // second, so the whole second has been written by then.
   auto has_tick = [&](uint32_t t, uint32_t position) {
      return kvtest::read_file(out).find("{\"time\":" + std::to_string(t) + ",\"tick\":" +
                                         std::to_string(position) + ",") != std::string::npos;
   };
   ASSERT_TRUE(kvtest::wait_for([&] { return has_tick(now, 9); }, 60s)) << c.err();
   uint32_t later = std::max(uint32_t(time(nullptr)), now) + 1;
   for (uint32_t t = later; t < later + 2; t++) {
      w.at(t);
      for (int tick = 0; tick < 10; tick++) {
         w.diff(CORE_PERCENT, 1, 1);
         // One snapshot per second, in its first frame, the same rhythm as in _record.
         if (tick == 0) w.snapshot();
         w.frame();
      }
   }
   ASSERT_TRUE(kvtest::wait_for([&] { return has_tick(later + 1, 9); }, 60s)) << c.err();
   c.kill_now(SIGTERM);
   EXPECT_EQ(c.wait(30s), 0) << c.err();
   std::vector<std::pair<uint32_t, uint32_t>> seen, written;
   for (const auto &d : _parse_lines(kvtest::read_file(out)).ticks)
      seen.push_back({d["time"].GetUint(), d["tick"].GetUint()});
   // Seven seconds of ten frames, 70 pairs in the order they were written. The comparison fails
   // for a tick that is missing, doubled or out of order. Seconds that passed between `now` and
   // `later` have no frames and so no pairs.
   for (uint32_t t : {now - 4, now - 3, now - 2, now - 1, now, later, later + 1})
      for (uint32_t position = 0; position < 10; position++) written.push_back({t, position});
   EXPECT_EQ(seen, written);
   w.close();
}

// ---- the library's error and tick callbacks ----------------------------------------------
// The two tests below first check, each on a small log of its own, that the library calls the
// callback at all, so that a failure says which side broke.

bool _tick_callback_works()
{
   Log_Writer w(T0);
   w.broadcast();
   w.refresh(CORES, std::vector<Core_Info>{kvlog::core(1)});
   w.snapshot();
   w.frame();
   w.diff(CORE_PERCENT, 1, 1);
   w.frame();
   // The callbacks are lambdas without captures, since the library takes plain functions; the
   // counter reaches them through the user pointer and must outlive the client, which is deleted
   // before the function returns.
   int ticks = 0;
   Korvantis_Client *c = korvantis_client_path_open(strdup(kvlog::live_log_path().c_str()));
   korvantis_client_tick_callback_set(
      c, [](Korvantis_Client *, const Korvantis_Tick *, void *d) { ++*static_cast<int *>(d); },
      &ticks);
   korvantis_client_replay_time_start_set(c, 0);
   korvantis_client_replay_time_end_set(c, UINT32_MAX);
   korvantis_client_read(c);
   korvantis_client_del(c);
   return ticks > 0;
}

// Reads a damaged log in a child process: true when the error callback was called and the
// read returned, false when the library still ends the process.
bool _error_callback_works(const std::string &path)
{
   // A library that ends the process would take the whole test program with it, so the read
   // happens in a child. The child leaves with _exit, which runs none of the exit handlers it
   // inherited. Status 3 means that the read returned without calling the callback; being killed
   // by a signal counts as a failure as well.
   pid_t pid = fork();
   if (pid == 0) {
      int called = 0;
      Korvantis_Client *c = korvantis_client_path_open(strdup(path.c_str()));
      korvantis_client_error_callback_set(
         c, [](Korvantis_Client *, const char *, void *d) { *static_cast<int *>(d) = 1; }, &called);
      korvantis_client_read(c);
      _exit(called ? 0 : 3);
   }
   int status = 0;
   waitpid(pid, &status, 0);
   return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Tick_Row {
   uint32_t time, position;
   std::vector<Row> cores;
};

void _expected_tick(Korvantis_Client *, const Korvantis_Tick *t, void *d)
{
   static_cast<std::vector<Tick_Row> *>(d)->push_back(
      Tick_Row{t->time, t->position, _rows<Core_Info>(t->cores, _core_row)});
}

TEST(DumpTicks, EveryTickOfTheCoresInBothFormats)
{
   // Checked first, so that a library that calls no tick callback is named as the cause, where
   // otherwise `want` would be empty and the dump would seem to be at fault.
   ASSERT_TRUE(_tick_callback_works()) << "the client library calls no tick callback";
   std::string log = _sixty_seconds();
   std::vector<Tick_Row> want;
   {
      Korvantis_Client *c = korvantis_client_path_open(strdup(log.c_str()));
      korvantis_client_tick_callback_set(c, _expected_tick, &want);
      korvantis_client_replay_time_start_set(c, T0 + 10);
      korvantis_client_replay_time_end_set(c, T0 + 19);
      korvantis_client_read(c);
      korvantis_client_del(c);
   }
   // Guards the comparisons below, which would also pass if both sides were empty.
   ASSERT_GE(want.size(), 90u);  // ten frames a second

   auto json = _dump(
      {"--file", log, "--from", _at(T0 + 10), "--to", _at(T0 + 19), "--ticks", "--kind", "cores"});
   ASSERT_EQ(json.status, 0) << json.err;
   Parsed p = _parse_lines(json.out);
   // --ticks adds lines and takes none away: the ten snapshots of the window are still there.
   EXPECT_EQ(p.snapshots.size(), 10u);
   ASSERT_EQ(p.ticks.size(), want.size());
   for (size_t i = 0; i < want.size(); i++) {
      const auto &d = p.ticks[i];
      EXPECT_EQ(d["time"].GetUint(), want[i].time);
      EXPECT_EQ(d["tick"].GetUint(), want[i].position);
      EXPECT_EQ(d["tick_length_milliseconds"].GetUint(), 100u);
      std::vector<Row> cores;
      for (const auto &o : d["cores"].GetArray()) cores.push_back(_json_row(o));
      EXPECT_EQ(cores, want[i].cores) << i;
   }

   std::string path = _home_file("ticks.csv");
   auto csv = _dump({"--file", log, "--from", _at(T0 + 10), "--to", _at(T0 + 19), "--ticks",
                     "--kind", "cores", "--format", "csv", "--output", path});
   ASSERT_EQ(csv.status, 0) << csv.err;
   Csv rows = _read_csv(path, "cores");
   ASSERT_GE(rows.header.size(), 2u);
   EXPECT_EQ(rows.header[1], "tick");
   std::vector<Row> tick_rows;
   // With --ticks the CSV holds two sorts of rows under one header. The rows of a snapshot leave
   // the tick cell empty, and that is how they are told apart.
   for (const Row &r : rows.rows)
      if (!r.at("tick").empty()) tick_rows.push_back(r);
   std::vector<Row> want_rows;
   for (const Tick_Row &t : want)
      for (Row r : t.cores) {
         r["time"] = _num(t.time);
         r["tick"] = _num(t.position);
         want_rows.push_back(r);
      }
   EXPECT_EQ(tick_rows, want_rows);
   EXPECT_EQ(rows.rows.size() - tick_rows.size(), 10u * 2);  // the snapshots' rows
}

TEST(DumpErrors, ACorruptFileIsReportedAndTheDumpGoesOn)
{
   // The archive of the previous hour holds ten sound seconds, then bytes that are no frame,
   // then ten more seconds that cannot be reached; the live log is sound.
   uint32_t now = uint32_t(time(nullptr));
   int hour = _hour_of(now);
   uint32_t from = uint32_t(_hour_start(now)) - 300;
   std::string damaged;
   {
      Log_Writer w(from);
      _record(w, from, 10, 100);
      // The size of the file at this point is the place between two sound parts where the damage
      // goes in. It has to be taken before the second ten seconds are recorded.
      size_t sound = kvlog::file_bytes(kvlog::live_log_path()).size();
      _record(w, from + 10, 10, 100);
      w.event(EVENT_ROTATE);
      w.close();
      damaged = kvlog::file_bytes(kvlog::live_log_path());
      // Inserted, not written over what is there, so the first ten seconds stay whole and the
      // frames behind the damage are pushed back by 64 bytes.
      damaged.insert(sound, std::string(64, '\x5a'));
   }
   std::string probe = _home_file("damaged.log");
   ASSERT_TRUE(kvtest::write_file(probe, damaged));
   ASSERT_TRUE(_error_callback_works(probe))
      << "the client library ends the process on a corrupt log despite the error callback";
   // The path returned is the one the dump must name in its message. The live log is written
   // afterwards, when the damaged bytes have been filed as the archive.
   std::string archive = kvlog::archive_make(damaged, _hour_of(from));
   uint32_t live_from = now - 4;
   {
      Log_Writer live(live_from);
      _record(live, live_from, 5, 200);
   }
   auto r = _dump({"--from", _at(from), "--kind", "memory"});
   if (_hour_of(time(nullptr)) != hour) GTEST_SKIP() << "the hour changed";
   // Status 1 tells a caller that part of the record is missing, although the output that could be
   // made was written and the dump went on to the live log.
   EXPECT_EQ(r.status, 1) << r.err;
   std::vector<std::string> err = kvtest::lines(r.err);
   ASSERT_EQ(err.size(), 1u) << r.err;
   // The message names the file and where in it the damage lies.
   std::string head = "korvantis_dump: " + archive + " at byte ";
   EXPECT_EQ(err[0].rfind(head, 0), 0u) << r.err;
   EXPECT_NE(err[0].find(": ERR: ", head.size()), std::string::npos) << r.err;
   Parsed p = _parse_lines(r.out);
   std::vector<uint32_t> times;
   for (const auto &d : p.snapshots) times.push_back(d["time"].GetUint());
   // The ten seconds before the damage and the five of the live log; the ten behind the damage
   // must not appear, in whole or in part.
   std::vector<uint32_t> want = _range(from, from + 9);
   for (uint32_t t : _range(live_from, now)) want.push_back(t);
   EXPECT_EQ(times, want);
   // A gap belongs to no kind and is reported even though memory alone was asked for. The lost
   // seconds and the time up to the live log make one gap together, not two.
   size_t gaps = 0;
   for (const auto &d : p.events)
      if (std::string(d["event"].GetString()) == "gap") gaps++;
   EXPECT_EQ(gaps, 1u);
}

TEST(DumpManPage, MandocLintIsClean)
{
   std::string page = std::string(KV_FIXTURES_DIR) + "/../../data/man/korvantis_dump.1";
   ASSERT_TRUE(kvtest::file_exists(page));
   // Warnings and errors; the style notes about sibling pages that this machine has not
   // installed are left out.
   auto r = kvtest::run({"mandoc", "-Tlint", "-W", "warning", page}, 60s);
   // 127 is the usual status for a command that was not found, so a machine without mandoc is told
   // apart from a page with warnings.
   if (r.status == 127 || r.status == -1) KVTEST_SKIP_OR_FAIL("mandoc is not installed");
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   EXPECT_EQ(r.out + r.err, "");
}

}  // namespace
