// The seek of a windowed replay: a window that starts late in an hour begins at the last
// full-state dump before it instead of at the hour's first frame. Held against the same
// replays with every frame decoded from the start of each file: every callback, with all it is
// given, must be the same, for windows that start before, on, just after and between the
// dumps, around a restart and at the end of the hour, with and without an error callback (with
// one, the records are walked as the frames are decoded).
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "client/client_handle.h"
#include "client_log_builder.h"
#include "test_support.h"

namespace {

using kvlog::Log_Writer;

int _hour_of(time_t t)
{
   struct tm lt;
   localtime_r(&t, &lt);
   return lt.tm_hour;
}

uint32_t _hour_start(time_t t)
{
   struct tm lt;
   localtime_r(&t, &lt);
   return uint32_t(t - (lt.tm_min * 60 + lt.tm_sec));
}

// ---- a history of two hours, written as the daemon writes it ------------------------------

// The machine as the log tells it, kept as a reader rebuilds it: the lists in arrival order,
// every change applied as the reader applies it, so that each full-state dump lists exactly
// the state before it.
struct Machine {
   std::vector<Core_Info> cores;
   Memory_Info memory = kvlog::zeroed<Memory_Info>();
   std::vector<Sensor_Info> sensors;
   uint8_t ac = 1;
   std::vector<Battery_Info> batteries;
   std::vector<Interface_Info> network;
   std::vector<File_System_Info> file_systems;
   std::vector<Process_Record> processes;
   int32_t next_pid = 5000;
   std::mt19937 rng{11};
   // The reader threads (sensors, batteries, AC) hold their locks: their lists are owed, and
   // the pass that counts this down to 0 writes them.
   int owed = 0;

   Machine()
   {
      for (int32_t i = 1; i <= 4; i++) cores.push_back(kvlog::core(i));
      memory.total = 16ull << 30;
      memory.used = 4ull << 30;
      sensors.push_back(kvlog::sensor(1, 40));
      batteries.push_back(kvlog::battery(1, 50000, 40000, 80));
      network.push_back(kvlog::iface(1, 1 << 20, 1 << 18));
      file_systems.push_back(kvlog::file_system(1, 1ull << 40, 1ull << 38));
      for (int32_t i = 0; i < 30; i++) processes.push_back(kvlog::process(1000 + i, "proc"));
   }
};

// Random bytes without a NUL: a text the frame library stores uncompressed.
std::string _noise(std::mt19937 &rng, size_t n)
{
   std::string s(n, '\0');
   for (char &c : s) c = char(1 + rng() % 255);
   return s;
}

void _readers_list(Log_Writer &w, const Machine &m)
{
   w.refresh(SENSORS, m.sensors);
   w.power(m.ac);
   w.refresh(BATTERIES, m.batteries);
}

// What the daemon writes at a full-state dump: the broadcast and every list (those of the
// reader threads unless they are owed).
void _dump(Log_Writer &w, const Machine &m)
{
   w.broadcast();
   w.refresh(CORES, m.cores);
   w.memory(m.memory);
   if (!m.owed) _readers_list(w, m);
   w.refresh(NETWORK, m.network);
   w.refresh(FILE_SYSTEMS, m.file_systems);
   w.refresh(PROCESSES, m.processes);
}

// The reader threads' part of a pass: nothing while they hold their locks, then their lists.
void _readers_pass(Log_Writer &w, Machine &m, int k)
{
   if (m.owed > 0) {
      if (--m.owed == 0) _readers_list(w, m);
      return;
   }
   float tenth = (k % 2) ? 0.25f : -0.125f;
   w.float_diff(SENSOR_VALUE, uint32_t(m.sensors[0].unique_id), tenth);
   m.sensors[0].value += double(tenth);
   w.float_diff(BATTERY_PERCENT, uint32_t(m.batteries[0].unique_id), tenth);
   m.batteries[0].percent = m.batteries[0].percent + tenth;
   w.diff(BATTERY_CHARGE_CURRENT, uint32_t(m.batteries[0].unique_id), (k % 2) ? 100 : -50);
   m.batteries[0].charge_current += (k % 2) ? 100u : uint32_t(-50);
   if (k % 37 == 5) {
      m.ac = m.ac ? 0 : 1;
      w.ac(m.ac);
   }
}

void _cores_move(Log_Writer &w, Machine &m)
{
   for (Core_Info &c : m.cores) {
      int8_t d = int8_t(int(m.rng() % 5) - 2);
      w.diff(CORE_PERCENT, uint32_t(c.unique_id), d);
      c.percent = int8_t(c.percent + d);
   }
}

void _text_set(char *field, size_t width, const std::string &text)
{
   memset(field, 0, width);
   memcpy(field, text.data(), std::min(text.size(), width - 1));
}

// One full pass, step k: every kind moves, processes come and go, an interface appears and
// later vanishes, the AC comes and goes.
void _pass(Log_Writer &w, Machine &m, int k)
{
   uint64_t used = m.memory.used + 4096ull * (m.rng() % 8);
   w.memory_diff(MEMORY_USED, m.memory.used, used);
   m.memory.used = used;
   _readers_pass(w, m, k);
   for (Interface_Info &i : m.network) {
      uint64_t in = 1000 + m.rng() % 5000;
      w.diff(NETWORK_TOTAL_IN, uint32_t(i.unique_id), int64_t(in));
      i.total_in += in;
   }
   w.diff(FILE_SYSTEM_USED, 1, 4096);
   m.file_systems[0].used += 4096;
   if (k % 180 == 100) {
      m.network.push_back(kvlog::iface(int32_t(100 + k), 0, 0));
      w.add(NETWORK, m.network.back());
   } else if (k % 180 == 160 && m.network.size() > 1) {
      w.del(NETWORK, uint32_t(m.network.back().unique_id));
      m.network.pop_back();
   }
   for (int n = 0; n < 5; n++) {
      Process_Record &p = m.processes[m.rng() % m.processes.size()];
      int64_t d = int64_t(m.rng() % 50);
      w.diff(PROCESS_CPU_TIME, uint32_t(p.pid), d);
      p.cpu_time += d;
      int64_t usage = int64_t(m.rng() % 7) - 3;
      w.diff(PROCESS_CPU_USAGE, uint32_t(p.pid), usage);
      p.cpu_usage += double(usage);
   }
   if (k % 13 == 4) {
      Process_Record &p = m.processes[size_t(k) % m.processes.size()];
      std::string command = "cmd-" + std::to_string(k);
      w.text(PROCESS_COMMAND, uint32_t(p.pid), command);
      _text_set(p.command, sizeof(p.command), command);
   }
   if (k % 7 == 3) {
      m.processes.push_back(kvlog::process(m.next_pid++, "short"));
      w.add(PROCESSES, m.processes.back());
   }
   if (k % 11 == 6 && m.processes.size() > 30) {
      w.del(PROCESSES, uint32_t(m.processes[30].pid));
      m.processes.erase(m.processes.begin() + 30);
   }
}

// Steps k_begin to k_end - 1 of 10 seconds from `from`, one full pass each, with a dump at
// the first step and every 600 s: the pass's frame, a frame of the cores alone at the same
// second, and 5 s later one without a pass (a frame of the cores, an empty one, or a stored
// text). At the dump of 1200 s the reader threads' lists are owed for two passes.
void _stretch(Log_Writer &w, Machine &m, uint32_t from, int k_begin, int k_end)
{
   for (int k = k_begin; k < k_end; k++) {
      uint32_t t = from + uint32_t(10 * k);
      w.at(t);
      if (k == 120) m.owed = 3;
      if (k == k_begin || k % 60 == 0) _dump(w, m);
      _cores_move(w, m);
      _pass(w, m, k);
      w.snapshot();
      w.frame();
      _cores_move(w, m);
      w.frame();
      w.at(t + 5);
      if (k % 9 == 2) {
         w.frame();
      } else if (k % 9 == 5) {
         std::string noise = _noise(m.rng, 3000);
         w.text(PROCESS_ARGUMENTS, uint32_t(m.processes[0].pid), noise);
         _text_set(m.processes[0].arguments, sizeof(m.processes[0].arguments), noise);
         w.frame();
      } else {
         _cores_move(w, m);
         w.frame();
      }
   }
}

// The archive of the hour before the current one, and the live log of the current hour's
// first half hour (the daemon stops at its end). In the archive's hour the daemon stops after
// its pass at 2000 s and starts again at 2100 s (appending to the same live log), and the
// rotation closes it.
struct History {
   uint32_t archive = 0;  // the start of the archive's hour
   uint32_t live = 0;     // the start of the current hour
   int hour = -1;
};

History _history_write()
{
   History h;
   time_t now = time(nullptr);
   h.hour = _hour_of(now);
   h.live = _hour_start(now);
   h.archive = h.live - 3600;
   Machine m;
   std::string first_run;
   {
      Log_Writer w(h.archive);
      _stretch(w, m, h.archive, 0, 201);
      w.at(h.archive + 2006);
      w.close();
      first_run = kvlog::file_bytes(kvlog::live_log_path());
   }
   {
      Log_Writer w(h.archive + 2100);
      _stretch(w, m, h.archive, 210, 360);
      w.at(h.live);
      w.event(EVENT_ROTATE);
      w.close();
      kvlog::archive_make(first_run + kvlog::file_bytes(kvlog::live_log_path()),
                          _hour_of(time_t(h.archive)));
   }
   Log_Writer w(h.live);
   _stretch(w, m, h.live, 0, 180);
   return h;
}

// ---- what a replay gives its callbacks -----------------------------------------------------

uint64_t _hash(const void *data, size_t n, uint64_t h = 0)
{
   uint64_t bytes =
      std::hash<std::string_view>{}(std::string_view(static_cast<const char *>(data), n));
   return (h ^ bytes) * 1099511628211ull;
}

template <typename T>
std::string _list(const Eina_List *list)
{
   uint64_t h = 0;
   const Eina_List *l;
   void *data;
   size_t n = 0;
   EINA_LIST_FOREACH(list, l, data)
   {
      h = _hash(data, sizeof(T), h);
      n++;
   }
   char out[64];
   snprintf(out, sizeof(out), "%zu:%016llx", n, static_cast<unsigned long long>(h));
   return out;
}

// One line per callback, with a digest of every record it is given.
struct Transcript {
   std::vector<std::string> lines;
   Korvantis_Client *client = nullptr;
   int id = 0;  // of the event callback being registered

   [[gnu::format(printf, 2, 3)]] void add(const char *format, ...)
   {
      char line[512];
      va_list ap;
      va_start(ap, format);
      vsnprintf(line, sizeof(line), format, ap);
      va_end(ap);
      lines.push_back(line);
   }
};

struct Event_Slot {
   Transcript *t;
   int id;
};

size_t _object_size(int id)
{
   switch (id) {
      case KORVANTIS_EVENT_CORE_ADD:
      case KORVANTIS_EVENT_CORE_DEL:
         return sizeof(Core_Info);
      case KORVANTIS_EVENT_BATTERY_ADD:
      case KORVANTIS_EVENT_BATTERY_DEL:
         return sizeof(Battery_Info);
      case KORVANTIS_EVENT_SENSOR_ADD:
      case KORVANTIS_EVENT_SENSOR_DEL:
         return sizeof(Sensor_Info);
      case KORVANTIS_EVENT_NETWORK_ADD:
      case KORVANTIS_EVENT_NETWORK_DEL:
         return sizeof(Interface_Info);
      case KORVANTIS_EVENT_FILE_SYSTEM_ADD:
      case KORVANTIS_EVENT_FILE_SYSTEM_DEL:
         return sizeof(File_System_Info);
      case KORVANTIS_EVENT_PROCESS_ADD:
      case KORVANTIS_EVENT_PROCESS_DEL:
         return sizeof(Process_Record);
      case KORVANTIS_EVENT_GAP:
         return sizeof(int32_t);
      default:
         return 1;  // the AC byte
   }
}

void _on_event(Korvantis_Client *c, Korvantis_Event *ev, void *d)
{
   Event_Slot *s = static_cast<Event_Slot *>(d);
   s->t->add("event %d at %u %016llx%s", s->id, ev->time,
             static_cast<unsigned long long>(_hash(ev->data, _object_size(s->id))),
             korvantis_client_event_is_snapshot(c) ? " snapshot" : "");
}

void _on_snapshot(Korvantis_Client *c, Korvantis_Snapshot *s, void *d)
{
   Transcript *t = static_cast<Transcript *>(d);
   t->add(
      "snapshot %u gap %d changed %x power %u memory %016llx cores %s sensors %s "
      "batteries %s network %s fs %s processes %s%s",
      s->time, s->gap, s->changed, s->power,
      static_cast<unsigned long long>(_hash(&s->memory, sizeof(s->memory))),
      _list<Core_Info>(s->cores).c_str(), _list<Sensor_Info>(s->sensors).c_str(),
      _list<Battery_Info>(s->batteries).c_str(), _list<Interface_Info>(s->network).c_str(),
      _list<File_System_Info>(s->file_systems).c_str(), _list<Process_Record>(s->processes).c_str(),
      korvantis_client_event_is_snapshot(c) ? " snapshot" : "");
}

void _on_tick(Korvantis_Client *, const Korvantis_Tick *tick, void *d)
{
   static_cast<Transcript *>(d)->add("tick %u %u %u cores %s", tick->time, tick->position,
                                     tick->interval, _list<Core_Info>(tick->cores).c_str());
}

void _on_notice(Korvantis_Client *, int32_t code, uint32_t time, const char *message, void *d)
{
   static_cast<Transcript *>(d)->add("notice %d %u %s", code, time, message);
}

void _on_error(Korvantis_Client *, const char *message, void *d)
{
   static_cast<Transcript *>(d)->add("error %s", message);
}

// A replay of [start, end] with every callback recorded.
std::vector<std::string> _replay(uint32_t start, uint32_t end, bool seek, bool errors)
{
   Transcript t;
   std::vector<Event_Slot> slots;
   for (int id = 1; id <= KORVANTIS_EVENT_GAP; id++) slots.push_back({&t, id});
   Korvantis_Client *c = korvantis_client_add();
   c->seek_off = !seek;
   for (Event_Slot &s : slots) korvantis_client_event_callback_add(c, s.id, _on_event, &s);
   korvantis_client_snapshot_callback_set(c, _on_snapshot, &t);
   korvantis_client_tick_callback_set(c, _on_tick, &t);
   korvantis_client_notice_callback_set(c, _on_notice, &t);
   if (errors) korvantis_client_error_callback_set(c, _on_error, &t);
   korvantis_client_replay_time_start_set(c, start);
   korvantis_client_replay_time_end_set(c, end);
   bool read = korvantis_client_replay(c);
   uint32_t first = 0, last = 0;
   bool bounds = korvantis_client_time_bounds_get(c, &first, &last);
   t.add("replay %d bounds %d %u %u", read, bounds, first, last);
   korvantis_client_del(c);
   return t.lines;
}

// The first line where two transcripts differ, with both.
std::string _difference(const std::vector<std::string> &want, const std::vector<std::string> &got)
{
   for (size_t i = 0; i < std::max(want.size(), got.size()); i++) {
      std::string a = i < want.size() ? want[i] : "(none)";
      std::string b = i < got.size() ? got[i] : "(none)";
      if (a != b)
         return "line " + std::to_string(i) + ":\n  every frame: " + a + "\n  other way:   " + b;
   }
   return "";
}

// Window starts, in seconds from the start of the archive's hour: its dumps lie at 0, 600,
// 1200 (the reader threads' lists owed until 1220), 1800, 2100 (the restart, after a stop at
// 2006 s), 2400 and 3000 s, the live log's at 3600, 4200 and 4800 s.
const uint32_t _starts[] = {
   0,    1,    5,    599,  600,  601,  605,  609,  610,  611,  615,  900,  1199, 1200,
   1205, 1210, 1211, 1220, 1221, 1500, 1995, 2000, 2006, 2050, 2099, 2100, 2105, 2110,
   2111, 2400, 2999, 3011, 3540, 3595, 3599, 3600, 3605, 3615, 4211, 4500, 5390,
};

struct Seek_Case {
   const char *name;
   uint32_t length;  // of the window; 0: to the end of the record
};

const Seek_Case _cases[] = {{"one_minute", 60}, {"twenty_minutes", 1200}, {"to_the_end", 0}};

struct Seek : testing::TestWithParam<Seek_Case> {};

TEST_P(Seek, DeliversWhatDecodingEveryFrameDelivers)
{
   const Seek_Case &c = GetParam();
   History h = _history_write();
   size_t delivering = 0;
   for (uint32_t offset : _starts) {
      uint32_t start = h.archive + offset;
      uint32_t end = c.length ? start + c.length : 0;
      std::vector<std::string> decoded = _replay(start, end, false, false);
      // A window inside the stop is silent, and so is one up to the end of the record that
      // starts after now (the live log holds times to come).
      if (decoded.size() > 1) delivering++;
      struct {
         bool seek, errors;
      } ways[] = {{true, false}, {true, true}, {false, true}};
      for (const auto &way : ways) {
         std::vector<std::string> other = _replay(start, end, way.seek, way.errors);
         if (_hour_of(time(nullptr)) != h.hour) GTEST_SKIP() << "the hour changed";
         EXPECT_EQ(decoded, other)
            << "window from " << offset << " s, seek " << way.seek << ", error callback "
            << way.errors << ", " << _difference(decoded, other);
      }
   }
   EXPECT_GE(delivering, std::size(_starts) / 2) << "the windows hold something to compare";
}

INSTANTIATE_TEST_SUITE_P(Replay, Seek, testing::ValuesIn(_cases),
                         [](const testing::TestParamInfo<Seek_Case> &i) {
                            return std::string(i.param.name);
                         });

}  // namespace
