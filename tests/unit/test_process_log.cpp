// The processes pass on fixture process tables changed between passes: the records each pass
// writes, and the state the client library rebuilds from them, pass by pass.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "log/korvantis_stream.h"
#include "monitor/monitor.h"
#include "monitor/monitor_change.h"
#include "system/processes.h"
#include "system_fixture.h"

using namespace kvtest;

namespace {

constexpr uint32_t T0 = 1766390000;
constexpr int32_t ANY = -1;

// One record of a pass as the stream walk finds it.
struct Record {
   uint32_t event = 0, kind = 0, type = 0, number = 0;
   int32_t pid = ANY;  // the object: the id of a change or delete, the pid of an add
   uint32_t change = 0;
   int64_t value = 0;
   std::string text;
   std::vector<int32_t> listed;  // pids of a list, in order
};

int64_t _signed_at(const uint8_t *p, size_t width)
{
   switch (width) {
      case 1:
         return int8_t(p[0]);
      case 2: {
         int16_t v;
         memcpy(&v, p, 2);
         return v;
      }
      case 4: {
         int32_t v;
         memcpy(&v, p, 4);
         return v;
      }
      default: {
         int64_t v;
         memcpy(&v, p, 8);
         return v;
      }
   }
}

std::vector<Record> _walk(const std::string &frame)
{
   std::vector<Record> out;
   auto *p = reinterpret_cast<const uint8_t *>(frame.data());
   size_t n = frame.size();
   while (n > 0) {
      size_t len = stream_record_length(korvantis_log_format, p, n);
      EXPECT_GT(len, 0u) << "a record that cannot be walked";
      if (len == 0) break;
      Record r;
      memcpy(&r.event, p, 4);
      if (r.event == EVENT_MESSAGE) {
         memcpy(&r.kind, p + 8, 4);
         memcpy(&r.type, p + 12, 4);
         memcpy(&r.number, p + 16, 4);
         r.pid = int32_t(r.number);
         const uint8_t *payload = p + KORVANTIS_MESSAGE_RECORD_SIZE;
         if (r.kind == MESSAGE_CHANGE) {
            memcpy(&r.change, payload, 4);
            const uint8_t *v = payload + 4;
            if (r.change == CHANGE_STRING)
               r.text = reinterpret_cast<const char *>(v);
            else
               r.value = _signed_at(v, stream_change_value_size(r.change));
         } else if (r.kind == MESSAGE_ADD || r.kind == MESSAGE_REFRESH) {
            for (uint32_t i = 0; i < r.number; i++) {
               int32_t pid;
               memcpy(&pid, payload + i * sizeof(Process_Record), 4);
               r.listed.push_back(pid);
            }
            if (r.kind == MESSAGE_ADD) r.pid = r.listed.at(0);
         }
      }
      out.push_back(std::move(r));
      p += len;
      n -= len;
   }
   return out;
}

// A record a pass must (or must not) write.
struct Want {
   uint32_t kind;
   uint32_t type;
   int32_t pid;
   int64_t value = 0;  // a change's value; the count of a list
   const char *text = nullptr;
   bool present = true;
};

Want absent(uint32_t kind, uint32_t type, int32_t pid)
{
   return Want{kind, type, pid, 0, nullptr, false};
}

Want change(uint32_t type, int32_t pid, int64_t value)
{
   return Want{MESSAGE_CHANGE, type, pid, value};
}

Want text(uint32_t type, int32_t pid, const char *value)
{
   return Want{MESSAGE_CHANGE, type, pid, 0, value};
}

bool _matches(const Record &r, const Want &w, bool exact)
{
   if (r.event != EVENT_MESSAGE || r.kind != w.kind || r.type != w.type) return false;
   if (w.pid != ANY && r.pid != w.pid) return false;
   if (!exact) return true;
   if (w.kind == MESSAGE_REFRESH) return int64_t(r.number) == w.value;
   if (w.kind != MESSAGE_CHANGE) return true;
   if (w.text) return r.change == CHANGE_STRING && r.text == w.text;
   return r.change != CHANGE_STRING && r.change != CHANGE_FLOAT && r.value == w.value;
}

std::string _describe(const std::vector<Record> &records)
{
   std::ostringstream os;
   for (const Record &r : records) {
      if (r.event != EVENT_MESSAGE) continue;
      os << "\n  kind " << r.kind << " type " << r.type << " pid " << r.pid;
      if (r.kind == MESSAGE_CHANGE)
         os << " = " << (r.change == CHANGE_STRING ? r.text : "")
            << (r.change == CHANGE_STRING ? "" : std::to_string(r.value));
      if (r.kind == MESSAGE_REFRESH) os << " count " << r.number;
   }
   return os.str();
}

// A fixture copy, changed between passes.
struct Tree {
   std::string root;
   std::string dir(int32_t pid) const
   {
      return root + "/proc/" + std::to_string(pid);
   }
   // Sets field n (as proc(5) numbers them, 2 the name, 3 the state) of /proc/PID/stat.
   void stat_set(int32_t pid, int n, const std::string &value) const
   {
      std::string line = read_file(dir(pid) + "/stat");
      size_t open = line.find('('), close = line.rfind(')');
      std::string head = line.substr(0, open + 1), name = line.substr(open + 1, close - open - 1);
      std::istringstream rest(line.substr(close + 1));
      std::vector<std::string> fields;
      for (std::string f; rest >> f;) fields.push_back(f);
      if (n == 2)
         name = value;
      else
         fields.at(size_t(n - 3)) = value;
      std::string out = head + name + ")";
      for (const std::string &f : fields) out += " " + f;
      ASSERT_TRUE(write_file(dir(pid) + "/stat", out + "\n"));
   }
   void stat_add(int32_t pid, int n, int64_t delta) const
   {
      std::string line = read_file(dir(pid) + "/stat");
      std::istringstream rest(line.substr(line.rfind(')') + 1));
      std::vector<std::string> fields;
      for (std::string f; rest >> f;) fields.push_back(f);
      stat_set(pid, n, std::to_string(std::stoll(fields.at(size_t(n - 3))) + delta));
   }
   void write(int32_t pid, const char *file, const std::string &content) const
   {
      ASSERT_TRUE(write_file(dir(pid) + "/" + file, content));
   }
   void io(int32_t pid, uint64_t rchar, uint64_t read_bytes) const
   {
      write(pid, "io",
            "rchar: " + std::to_string(rchar) + "\nwchar: 2000\nsyscr: 10\nsyscw: 20\n" +
               "read_bytes: " + std::to_string(read_bytes) +
               "\nwrite_bytes: 8192\ncancelled_write_bytes: 0\n");
   }
   void fd_add(int32_t pid, int fd) const
   {
      std::filesystem::create_symlink("/dev/null", dir(pid) + "/fd/" + std::to_string(fd));
   }
   void remove(int32_t pid) const
   {
      std::filesystem::remove_all(dir(pid));
   }
   // A new process: a copy of another one's files under a new pid.
   void clone(int32_t from, int32_t pid) const
   {
      std::filesystem::copy(
         dir(from), dir(pid),
         std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
      std::string line = read_file(dir(pid) + "/stat");
      ASSERT_TRUE(
         write_file(dir(pid) + "/stat", std::to_string(pid) + line.substr(line.find(' '))));
   }
};

struct Step {
   uint32_t seconds;  // after the last pass
   bool snapshot;
   std::function<void(const Tree &)> edit;              // before the pass
   std::vector<Want> wants;                             // present ones in this order
   std::vector<std::pair<int32_t, double>> usage = {};  // cpu_usage the client shows after it
   int32_t interval = 1;
};

struct Case {
   const char *name;
   std::vector<Step> steps;
};

void PrintTo(const Case &c, std::ostream *os)
{
   *os << c.name;
}

void _none(const Tree &) {}

const Step FIRST = {0, true, _none, {}};
const int32_t FIXTURE_PIDS[] = {1, 2, 7, 120, 4242, 5000};

std::vector<Want> _every_pid(uint32_t type, int64_t value)
{
   std::vector<Want> wants;
   for (int32_t pid : FIXTURE_PIDS) wants.push_back(change(type, pid, value));
   return wants;
}

const Case CASES[] = {
   // The first pass lists the table and adds nothing; every process is compared with itself
   // after its usage of 0 made it idle.
   {"first_pass_lists_without_adds",
    {{0,
      true,
      _none,
      {Want{MESSAGE_REFRESH, PROCESSES, ANY, 6}, change(PROCESS_IS_IDLE, 1, 1),
       change(PROCESS_IS_IDLE, 5000, 1), absent(MESSAGE_ADD, PROCESSES, ANY),
       absent(MESSAGE_CHANGE, PROCESS_IS_INITIAL, ANY)}}}},
   // Fresh records replace those of the first pass: each clears its is_initial.
   {"second_pass_clears_is_initial",
    {FIRST,
     {1, false, _none, _every_pid(PROCESS_IS_INITIAL, -1)},
     {1, false, _none, {absent(MESSAGE_CHANGE, PROCESS_IS_INITIAL, ANY)}}}},
   {"vanished_process_is_deleted_new_one_added",
    {FIRST,
     {1,
      false,
      [](const Tree &t) {
         t.remove(120);
         t.clone(5000, 6000);
      },
      {Want{MESSAGE_DEL, PROCESSES, 120}, Want{MESSAGE_ADD, PROCESSES, 6000},
       absent(MESSAGE_REFRESH, PROCESSES, ANY)}}}},
   // A snapshot lists the state before the pass: the vanished process, then its delete.
   {"snapshot_lists_then_deletes",
    {FIRST,
     {1,
      true,
      [](const Tree &t) { t.remove(120); },
      {Want{MESSAGE_REFRESH, PROCESSES, ANY, 6}, Want{MESSAGE_DEL, PROCESSES, 120}}}}},
   // The pid of an ended process reused by a new one (another start time).
   {"pid_reuse_deletes_then_adds",
    {FIRST,
     {1,
      false,
      [](const Tree &t) { t.stat_add(5000, 22, 100); },
      {Want{MESSAGE_DEL, PROCESSES, 5000}, Want{MESSAGE_ADD, PROCESSES, 5000},
       absent(MESSAGE_CHANGE, PROCESS_START, 5000)}}}},
   // 40 hundredths in a second, then 300 in two seconds: usage 40, then 150 (a change of 110).
   {"cpu_usage_150_after_40",
    {FIRST,
     {1,
      false,
      [](const Tree &t) { t.stat_add(1, 14, 40); },
      {change(PROCESS_CPU_TIME, 1, 40), change(PROCESS_IS_IDLE, 1, -1),
       change(PROCESS_CPU_USAGE, 1, 40)},
      {{1, 40}}},
     {2,
      false,
      [](const Tree &t) { t.stat_add(1, 15, 300); },
      {change(PROCESS_CPU_TIME, 1, 300), change(PROCESS_CPU_USAGE, 1, 110),
       absent(MESSAGE_CHANGE, PROCESS_IS_IDLE, 1)},
      {{1, 150}}}}},
   // Two passes in the same second divide by the interval.
   {"same_second_divides_by_the_interval",
    {FIRST,
     {0,
      false,
      [](const Tree &t) { t.stat_add(1, 14, 100); },
      {change(PROCESS_CPU_USAGE, 1, 50)},
      {{1, 50}},
      2}}},
   {"thread_name_change_is_a_string",
    {FIRST,
     {1,
      false,
      [](const Tree &t) { t.stat_set(1, 2, "init-renamed"); },
      {text(PROCESS_THREAD_NAME, 1, "init-renamed"), absent(MESSAGE_CHANGE, PROCESS_COMMAND, 1)}}}},
   // Memory travels in pages: a page more of resident memory is 1, bytes within a page nothing.
   // Shared pages of a process that did not run are read again only when its resident ones
   // moved (they leave together, by reclaim).
   {"memory_moves_in_pages",
    {FIRST,
     {1,
      false,
      [](const Tree &t) {
         t.stat_add(1, 24, 1);
         t.stat_add(1, 23, 100);
         t.write(1, "statm", "42724 301 201 30 0 500 0\n");
         t.write(5000, "statm", "2197 100 81 5 0 20 0\n");
      },
      {change(PROCESS_MEM_RSS, 1, 1), change(PROCESS_MEM_SHARED, 1, 1),
       absent(MESSAGE_CHANGE, PROCESS_MEM_SIZE, 1), absent(MESSAGE_CHANGE, PROCESS_MEM_VIRT, 1),
       absent(MESSAGE_CHANGE, PROCESS_MEM_SHARED, 5000)}}}},
   // Resident memory is statm's exact count: a process that did not run is read again when
   // the stat file's estimate moved, whatever figure the estimate gives.
   {"resident_memory_is_the_exact_count",
    {FIRST,
     {1,
      false,
      [](const Tree &t) {
         t.stat_add(1, 24, 7);
         t.write(1, "statm", "42724 290 190 30 0 500 0\n");
      },
      {change(PROCESS_MEM_RSS, 1, -10), change(PROCESS_MEM_SHARED, 1, -10)}}}},
   // A process in D keeps its arguments (its command line is not read); 4242, in D from the
   // start, has its kernel name until it leaves D.
   {"d_state_keeps_arguments",
    {FIRST,
     {1,
      false,
      [](const Tree &t) {
         t.stat_set(1, 3, "D");
         t.write(1, "cmdline", std::string("/bin/sh\0-c\0other\0", 18));
         t.stat_set(4242, 3, "S");
      },
      {text(PROCESS_ARGUMENTS, 4242, "postgres: checkpointer "), text(PROCESS_STATE, 4242, "sleep"),
       text(PROCESS_PATH, 4242, "postgres:"), text(PROCESS_STATE, 1, "disk"),
       absent(MESSAGE_CHANGE, PROCESS_ARGUMENTS, 1)}},
     {1,
      false,
      [](const Tree &t) { t.stat_set(1, 3, "S"); },
      {text(PROCESS_ARGUMENTS, 1, "/bin/sh -c other")}}}},
   // Open files, io counters and the wait channel are read again for a process that ran; one
   // that did not keeps them until the snapshot reads every process again. The rates divide
   // by the time since the counters were read.
   {"active_process_files_and_io_change",
    {FIRST,
     {1,
      false,
      [](const Tree &t) {
         t.stat_add(1, 14, 1);
         t.fd_add(1, 3);
         t.io(1, 2000, 8192);
         t.write(1, "wchan", "pipe_read");
         t.fd_add(5000, 1);
         t.io(5000, 1000, 12288);
         t.write(5000, "wchan", "do_select");
      },
      {change(PROCESS_RATE_1, 1, 4096), change(PROCESS_RATE_3, 1, 1000),
       change(PROCESS_NUM_FILES, 1, 1), text(PROCESS_WCHAN, 1, "pipe_read"),
       absent(MESSAGE_CHANGE, PROCESS_NUM_FILES, 5000),
       absent(MESSAGE_CHANGE, PROCESS_RATE_1, 5000), absent(MESSAGE_CHANGE, PROCESS_WCHAN, 5000)}},
     {1,
      true,
      _none,
      {Want{MESSAGE_REFRESH, PROCESSES, ANY, 6}, change(PROCESS_RATE_1, 1, -4096),
       change(PROCESS_RATE_1, 5000, 4096), change(PROCESS_NUM_FILES, 5000, 1),
       text(PROCESS_WCHAN, 5000, "do_select")}}}},
};

// The client's state after every pass, and its add and delete events per pass.
struct Replay {
   std::vector<std::map<int32_t, Process_Record>> states;
   std::vector<std::vector<std::pair<int, int32_t>>> events{1};

   static void _snapshot(Korvantis_Client *, Korvantis_Snapshot *s, void *data)
   {
      auto *r = static_cast<Replay *>(data);
      r->states.push_back(processes_by_pid(s));
      r->events.emplace_back();
   }
   template <int ID>
   static void _event(Korvantis_Client *, Korvantis_Event *ev, void *data)
   {
      auto *r = static_cast<Replay *>(data);
      r->events.back().emplace_back(ID, static_cast<Process_Record *>(ev->data)->pid);
   }
   void read(const std::string &path)
   {
      Korvantis_Client *c = korvantis_client_path_open(strdup(path.c_str()));
      ASSERT_NE(c, nullptr);
      korvantis_client_replay_time_start_set(c, 0);
      korvantis_client_replay_time_end_set(c, UINT32_MAX);
      korvantis_client_snapshot_callback_set(c, _snapshot, this);
      korvantis_client_event_callback_add(c, KORVANTIS_EVENT_PROCESS_ADD,
                                          _event<KORVANTIS_EVENT_PROCESS_ADD>, this);
      korvantis_client_event_callback_add(c, KORVANTIS_EVENT_PROCESS_DEL,
                                          _event<KORVANTIS_EVENT_PROCESS_DEL>, this);
      korvantis_client_read(c);
      korvantis_client_del(c);
   }
};

// The client carries memory as whole pages moved: compare those.
Process_Record _pages_only(Process_Record r)
{
   for (int64_t *m : {&r.mem_size, &r.mem_virt, &r.mem_rss, &r.mem_shared})
      *m = int64_t(uint64_t(*m) & ~uint64_t(4095));
   return r;
}

std::string _differing_fields(const Process_Record &a, const Process_Record &b)
{
   const Stream_Kind *kind = stream_kind(korvantis_log_format, PROCESSES);
   auto *pa = reinterpret_cast<const uint8_t *>(&a), *pb = reinterpret_cast<const uint8_t *>(&b);
   std::string out;
   for (size_t i = 0; i < kind->field_count; i++) {
      const Stream_Field &f = kind->fields[i];
      if (memcmp(pa + f.offset, pb + f.offset, f.width) != 0) out += " " + std::to_string(f.type);
   }
   return out.empty() ? " (padding)" : out;
}

class Process_Passes : public testing::TestWithParam<Case> {};

TEST_P(Process_Passes, records_and_the_rebuilt_state)
{
   const Case &c = GetParam();
   Tree tree{fixture_copy("processes-small")};
   Root_Scope scope(tree.root);
   Korvantis k{};
   k.log.hour = KORVANTIS_LOG_CLOSED;
   k.poll_time = T0;
   ASSERT_NE(korvantis_log_open(&k), nullptr);
   std::string path = k.log.path;
   Eina_Hash *table = nullptr;
   std::vector<std::map<int32_t, Process_Record>> stored;
   std::vector<bool> results;

   for (const Step &step : c.steps) {
      step.edit(tree);
      k.poll_time += step.seconds;
      k.interval = step.interval;
      k.snapshot = step.snapshot ? EINA_TRUE : EINA_FALSE;
      results.push_back(korvantis_log_process_write(&k, &table));
      Message_Header none = {0, 0, 0};
      korvantis_log_header(&k, EVENT_SNAPSHOT, none);
      korvantis_log_crush(&k);
      std::map<int32_t, Process_Record> now;
      eina_hash_foreach(
         table,
         [](const Eina_Hash *, const void *, void *data, void *fdata) -> Eina_Bool {
            auto *p = static_cast<Process_Info *>(data);
            auto rec = std::make_unique<Process_Record>();
            process_record_fill(p, rec.get());
            (*static_cast<std::map<int32_t, Process_Record> *>(fdata))[p->pid] = *rec;
            return EINA_TRUE;
         },
         &now);
      stored.push_back(std::move(now));
   }
   korvantis_log_close(&k);
   eina_hash_free(table);

   Frames frames = decode_frames(read_file(path));
   ASSERT_TRUE(frames.ok);
   ASSERT_EQ(frames.frames.size(), c.steps.size() + 1);  // and the close
   Replay replay;
   replay.read(path);
   ASSERT_EQ(replay.states.size(), c.steps.size());

   for (size_t i = 0; i < c.steps.size(); i++) {
      SCOPED_TRACE("pass " + std::to_string(i));
      std::vector<Record> records = _walk(frames.frames[i]);
      std::string seen = _describe(records);
      bool wrote_change = false;
      std::vector<std::pair<int, int32_t>> adds_and_deletes;
      for (const Record &r : records) {
         if (r.event != EVENT_MESSAGE) continue;
         EXPECT_EQ(stream_kind_of(korvantis_log_format, r.type),
                   stream_kind(korvantis_log_format, PROCESSES));
         wrote_change |= r.kind == MESSAGE_CHANGE;
         if (r.kind == MESSAGE_ADD)
            adds_and_deletes.emplace_back(KORVANTIS_EVENT_PROCESS_ADD, r.pid);
         if (r.kind == MESSAGE_DEL)
            adds_and_deletes.emplace_back(KORVANTIS_EVENT_PROCESS_DEL, r.pid);
         if (r.kind == MESSAGE_REFRESH) {
            EXPECT_TRUE(std::is_sorted(r.listed.begin(), r.listed.end()));
         }
      }
      EXPECT_EQ(results[i], wrote_change);
      // Wanted records of one process (or of the whole kind) come in the order given; the
      // processes themselves come in the order /proc lists them.
      std::vector<std::pair<const Want *, size_t>> found;
      for (const Want &w : c.steps[i].wants) {
         if (!w.present) {
            for (const Record &r : records)
               EXPECT_FALSE(_matches(r, w, false))
                  << "unwanted type " << w.type << " pid " << w.pid << seen;
            continue;
         }
         size_t at = 0;
         while (at < records.size() && !_matches(records[at], w, true)) at++;
         if (at == records.size()) {
            ADD_FAILURE() << "missing type " << w.type << " pid " << w.pid << seen;
            continue;
         }
         for (const auto &[earlier, where] : found) {
            if (earlier->pid == w.pid || earlier->pid == ANY || w.pid == ANY) {
               EXPECT_LT(where, at) << "type " << w.type << " pid " << w.pid << " before type "
                                    << earlier->type << seen;
            }
         }
         found.emplace_back(&w, at);
      }

      // The client rebuilds exactly what the monitor stored, and tells the same adds and
      // deletes.
      EXPECT_EQ(replay.events[i], adds_and_deletes);
      const auto &want = stored[i];
      const auto &got = replay.states[i];
      EXPECT_EQ(got.size(), want.size());
      for (const auto &[pid, rec] : want) {
         auto found = got.find(pid);
         if (found == got.end()) {
            ADD_FAILURE() << "client lacks pid " << pid;
            continue;
         }
         Process_Record a = _pages_only(rec), b = _pages_only(found->second);
         EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0)
            << "pid " << pid << " differs in" << _differing_fields(a, b);
      }
      for (const auto &[pid, usage] : c.steps[i].usage) {
         ASSERT_TRUE(got.count(pid));
         EXPECT_EQ(got.at(pid).cpu_usage, usage) << "pid " << pid;
      }
   }
}

INSTANTIATE_TEST_SUITE_P(Cases, Process_Passes, testing::ValuesIn(CASES),
                         [](const testing::TestParamInfo<Case> &info) {
                            return std::string(info.param.name);
                         });

// An empty process table (nothing readable) deletes every known process; the next pass that
// reads the table adds them again.
TEST(Process_Pass, unreadable_table_deletes_all_then_adds_again)
{
   std::string root = fixture_copy("processes-small");
   Root_Scope scope(root);
   Korvantis k{};
   k.log.hour = KORVANTIS_LOG_CLOSED;
   k.poll_time = T0;
   k.interval = 1;
   ASSERT_NE(korvantis_log_open(&k), nullptr);
   std::string path = k.log.path;
   Eina_Hash *table = nullptr;
   k.snapshot = EINA_TRUE;
   korvantis_log_process_write(&k, &table);
   korvantis_log_crush(&k);
   k.snapshot = EINA_FALSE;
   std::filesystem::rename(root + "/proc", root + "/proc.away");
   k.poll_time++;
   korvantis_log_process_write(&k, &table);
   korvantis_log_crush(&k);
   EXPECT_EQ(eina_hash_population(table), 0);
   std::filesystem::rename(root + "/proc.away", root + "/proc");
   k.poll_time++;
   korvantis_log_process_write(&k, &table);
   korvantis_log_crush(&k);
   korvantis_log_close(&k);
   eina_hash_free(table);

   Frames frames = decode_frames(read_file(path));
   ASSERT_TRUE(frames.ok);
   ASSERT_EQ(frames.frames.size(), 4u);
   auto count = [](const std::vector<Record> &records, uint32_t kind) {
      return std::count_if(records.begin(), records.end(), [&](const Record &r) {
         return r.event == EVENT_MESSAGE && r.kind == kind;
      });
   };
   std::vector<Record> gone = _walk(frames.frames[1]), back = _walk(frames.frames[2]);
   EXPECT_EQ(count(gone, MESSAGE_DEL), 6);
   EXPECT_EQ(count(gone, MESSAGE_ADD), 0);
   EXPECT_EQ(count(back, MESSAGE_ADD), 6);
   EXPECT_EQ(count(back, MESSAGE_DEL), 0);
}

// The list writer's bytes: the head with the count, then every record in list order.
TEST(Process_Pass, list_writer_bytes_and_empty_list)
{
   Korvantis k{};
   k.log.hour = KORVANTIS_LOG_CLOSED;
   k.poll_time = T0;
   ASSERT_NE(korvantis_log_open(&k), nullptr);
   korvantis_log_process_list_write(&k, nullptr);
   EXPECT_EQ(k.log.buffer->length, 0u);
   Eina_List *records = nullptr;
   for (int32_t pid : {9, 3}) {
      auto *rec = static_cast<Process_Record *>(calloc(1, sizeof(Process_Record)));
      rec->pid = pid;
      records = eina_list_append(records, rec);
   }
   korvantis_log_process_list_write(&k, records);
   ASSERT_EQ(k.log.buffer->length, 20 + 2 * sizeof(Process_Record));
   std::string bytes(reinterpret_cast<const char *>(k.log.buffer->data), k.log.buffer->length);
   std::vector<Record> walked = _walk(bytes);
   ASSERT_EQ(walked.size(), 1u);
   EXPECT_EQ(walked[0].kind, uint32_t(MESSAGE_REFRESH));
   EXPECT_EQ(walked[0].type, uint32_t(PROCESSES));
   EXPECT_EQ(walked[0].number, 2u);
   EXPECT_EQ(walked[0].listed, (std::vector<int32_t>{9, 3}));
   EXPECT_EQ(u32_at(bytes, 4), T0);
   korvantis_log_close(&k);
}

// A count or id of 32 bits changes by its difference taken in 32 bits; a widened difference
// spans the whole 64-bit range.
TEST(Process_Change, differences_in_the_fields_width_or_widened)
{
   struct Row {
      int32_t from, to;
      Field_Difference how;
      uint32_t change_type;
      int64_t value;
   } rows[] = {
      {5, 3, Field_Difference::WRAPPED, CHANGE_I8, -2},
      {INT32_MIN, INT32_MAX, Field_Difference::WRAPPED, CHANGE_I8, -1},
      {INT32_MAX, INT32_MIN, Field_Difference::WRAPPED, CHANGE_I8, 1},
      {INT32_MIN, INT32_MAX, Field_Difference::WIDENED, CHANGE_I64, 4294967295LL},
      {-1, 0, Field_Difference::MODULO, CHANGE_I8, 1},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(std::to_string(row.from) + " to " + std::to_string(row.to));
      Korvantis k{};
      k.log.hour = KORVANTIS_LOG_CLOSED;
      ASSERT_NE(korvantis_log_open(&k), nullptr);
      auto old_rec = std::make_unique<Process_Record>(),
           new_rec = std::make_unique<Process_Record>();
      old_rec->num_threads = row.from;
      new_rec->num_threads = row.to;
      Stream_Field field = *stream_field(korvantis_log_format, PROCESS_NUM_THREADS);
      field.difference = row.how;
      EXPECT_TRUE(monitor_field_change(&k, field, 77, reinterpret_cast<uint8_t *>(old_rec.get()),
                                       reinterpret_cast<const uint8_t *>(new_rec.get())));
      EXPECT_EQ(old_rec->num_threads, row.to);
      std::vector<Record> walked = _walk(
         std::string(reinterpret_cast<const char *>(k.log.buffer->data), k.log.buffer->length));
      ASSERT_EQ(walked.size(), 1u);
      EXPECT_EQ(walked[0].pid, 77);
      EXPECT_EQ(walked[0].change, row.change_type);
      EXPECT_EQ(walked[0].value, row.value);
      korvantis_log_close(&k);
   }
}

// The usage change is the whole-number difference of the two usages; a difference that is
// not a number or lies outside the 64-bit range is never converted and writes nothing.
TEST(Process_Change, usage_difference_checked_before_it_is_converted)
{
   struct Row {
      double from, to;
      bool written;
      int64_t value;
   } rows[] = {
      {40, 150, true, 110},        {150, 40, true, -110},  {0, 150, true, 150},
      {150, 150, false, 0},        {0.25, 0.75, false, 0}, {0, 1e30, false, 0},
      {-9.3e18, 9.3e18, false, 0}, {0, NAN, false, 0},     {NAN, 5, false, 0},
      {0, INFINITY, false, 0},
   };
   for (const Row &row : rows) {
      SCOPED_TRACE(std::to_string(row.from) + " to " + std::to_string(row.to));
      Korvantis k{};
      k.log.hour = KORVANTIS_LOG_CLOSED;
      ASSERT_NE(korvantis_log_open(&k), nullptr);
      auto old_rec = std::make_unique<Process_Record>(),
           new_rec = std::make_unique<Process_Record>();
      old_rec->cpu_usage = row.from;
      new_rec->cpu_usage = row.to;
      EXPECT_EQ(monitor_field_change(&k, *stream_field(korvantis_log_format, PROCESS_CPU_USAGE), 9,
                                     reinterpret_cast<uint8_t *>(old_rec.get()),
                                     reinterpret_cast<const uint8_t *>(new_rec.get())),
                row.written);
      std::string bytes =
         k.log.buffer->data
            ? std::string(reinterpret_cast<const char *>(k.log.buffer->data), k.log.buffer->length)
            : std::string();
      std::vector<Record> walked = _walk(bytes);
      ASSERT_EQ(walked.size(), row.written ? 1u : 0u);
      if (row.written) {
         EXPECT_EQ(walked[0].value, row.value);
      }
      korvantis_log_close(&k);
   }
}

}  // namespace
