// The eight decoders on streams written by the writer: refreshes, adds, deletes and every
// change type per kind, with the events they fire.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <utility>
#include <string>
#include <vector>

#include "client_log_builder.h"
#include "test_support.h"

namespace {

using kvlog::Log_Writer;

// Builds log streams record by record with a writer, reads them back through the client library,
// and compares the resulting snapshot and callbacks with worked-out values. A test queues records
// on the fixture's writer and calls pass(), which closes the tick, writes the frame and lets the
// client read it. During that read the snapshot callback stores a pointer to the client's
// snapshot, and the event callbacks append copies to the reader's event list. The client keeps its
// state between passes, so a later pass applies its records on top of earlier ones. A table of
// single changes runs through one parameterized test over a common starting dump.
struct Seen {
   int id;
   uint32_t time;
   std::string name;  // name of the object, copied during the callback
   // The state byte of a power event or the int32 of a gap event; it stays 0 for the other ids.
   int64_t value;
};

// The client holds this object's address as callback data, so a Reader must stay in place while
// its client lives. It must not be copied either: both destructors would delete the same client.
struct Reader {
   Korvantis_Client *client = nullptr;
   std::vector<Seen> events;
   // Null until the first snapshot callback. It points at the client's own object, not a copy, so
   // it shows later reads too and must not be used after the client is deleted.
   Korvantis_Snapshot *snapshot = nullptr;
   Reader()
   {
      client = korvantis_client_path_open(strdup(kvlog::live_log_path().c_str()));
      // A window over all time: every event is delivered and every EVENT_SNAPSHOT calls back.
      korvantis_client_replay_time_start_set(client, 0);
      korvantis_client_replay_time_end_set(client, UINT32_MAX);
      korvantis_client_snapshot_callback_set(client, _grab, this);
   }
   ~Reader()
   {
      korvantis_client_del(client);
   }
   void read()
   {
      korvantis_client_read(client);
   }
   static void _grab(Korvantis_Client *, Korvantis_Snapshot *s, void *data)
   {
      static_cast<Reader *>(data)->snapshot = s;
   }
};

// Which callback id fired is known only by registering one function per id.
template <int ID>
void _id_cb(Korvantis_Client *, Korvantis_Event *ev, void *data)
{
   Reader *r = static_cast<Reader *>(data);
   // The event data belongs to the callback, so what a test needs is copied here. An id without a
   // case below keeps the empty name and the 0.
   Seen s{ID, ev->time, "", 0};
   switch (ID) {
      case KORVANTIS_EVENT_CORE_ADD:
      case KORVANTIS_EVENT_CORE_DEL:
         s.name = static_cast<Core_Info *>(ev->data)->name;
         break;
      case KORVANTIS_EVENT_BATTERY_ADD:
      case KORVANTIS_EVENT_BATTERY_DEL:
         s.name = static_cast<Battery_Info *>(ev->data)->name;
         break;
      case KORVANTIS_EVENT_POWER_ADD:
      case KORVANTIS_EVENT_POWER_DEL:
         // Power has no named object; its event data is a single byte holding the new state.
         s.value = *static_cast<uint8_t *>(ev->data);
         break;
      case KORVANTIS_EVENT_SENSOR_ADD:
      case KORVANTIS_EVENT_SENSOR_DEL:
         s.name = static_cast<Sensor_Info *>(ev->data)->name;
         break;
      case KORVANTIS_EVENT_NETWORK_ADD:
      case KORVANTIS_EVENT_NETWORK_DEL:
         s.name = static_cast<Interface_Info *>(ev->data)->name;
         break;
      case KORVANTIS_EVENT_FILE_SYSTEM_ADD:
      case KORVANTIS_EVENT_FILE_SYSTEM_DEL:
         // File systems are told apart by mount point here, so the tests expect "/mnt/7" rather
         // than a device path.
         s.name = static_cast<File_System_Info *>(ev->data)->mount;
         break;
      case KORVANTIS_EVENT_PROCESS_ADD:
      case KORVANTIS_EVENT_PROCESS_DEL:
         s.name = static_cast<Process_Record *>(ev->data)->command;
         break;
      case KORVANTIS_EVENT_GAP:
         s.value = *static_cast<int32_t *>(ev->data);
         break;
   }
   // Appending in call order lets the tests check the order of events as well as their number.
   r->events.push_back(s);
}

// The sequence counts from 0 while callback ids start at 1, hence the + 1: a sequence of 15
// registers ids 1 to 15. The fold expression instantiates and registers a separate _id_cb for each
// of them.
template <int... IDS>
void _register_all(Korvantis_Client *c, Reader *r, std::integer_sequence<int, IDS...>)
{
   (korvantis_client_event_callback_add(c, IDS + 1, _id_cb<IDS + 1>, r), ...);
}

// GoogleTest builds a new fixture for each test, so the writer, client and event list do not carry
// over from one test to the next.
struct Decoders : testing::Test {
   // Ticks carry time 1000 until a test moves the clock with at().
   Log_Writer w{1000};
   std::unique_ptr<Reader> r;
   void SetUp() override
   {
      r = std::make_unique<Reader>();
      // Registration must come before the first read, or events of that read would go unrecorded.
      _register_all(r->client, r.get(), std::make_integer_sequence<int, 15>());
   }
   // Ends the pending tick with a snapshot, writes it as one frame and reads it.
   Korvantis_Snapshot &pass()
   {
      // The snapshot record has to be queued before frame(), so that it lies in the same frame as
      // the changes it ends and the callback runs after they are applied.
      w.snapshot();
      w.frame();
      r->read();
      // A fatal ASSERT cannot be used in a method that returns a value. The pointer is not reset
      // between passes, so this checks that the first snapshot callback has come.
      EXPECT_NE(r->snapshot, nullptr);
      return *r->snapshot;
   }
   std::vector<int> ids() const
   {
      std::vector<int> out;
      for (const Seen &s : r->events) out.push_back(s.id);
      return out;
   }
};

// Collects pointers to the list's own objects in list order. They hold only until a later read
// removes an object. An empty Eina list is a null pointer and gives an empty vector.
template <typename T>
std::vector<T *> items(Eina_List *list)
{
   std::vector<T *> out;
   Eina_List *l;
   void *d;
   EINA_LIST_FOREACH(list, l, d) out.push_back(static_cast<T *>(d));
   return out;
}

TEST_F(Decoders, CoreRefreshIntoEmptyThenFullList)
{
   w.broadcast();
   w.refresh(CORES, std::vector<Core_Info>{kvlog::core(1, 10), kvlog::core(2, 20)});
   Korvantis_Snapshot &s = pass();
   ASSERT_EQ(eina_list_count(s.cores), 2u);
   EXPECT_EQ(ids(), std::vector<int>{}) << "a refresh fires no events";
   EXPECT_TRUE(s.changed & CORES);

   // A second refresh updates percent, temperature and frequency by id; an unknown id is
   // dropped and a listed core missing from it stays.
   w.refresh(CORES, std::vector<Core_Info>{kvlog::core(2, 55, 1000, 70), kvlog::core(9, 1)});
   // The returned reference is not needed: s already refers to the client's snapshot, which this
   // pass updates in place.
   pass();
   auto cores = items<Core_Info>(s.cores);
   // Still two: core 9 was not added and core 1, absent from the second refresh, was not removed.
   ASSERT_EQ(cores.size(), 2u);
   EXPECT_EQ(cores[0]->unique_id, 1);
   EXPECT_EQ(cores[0]->percent, 10);
   EXPECT_EQ(cores[1]->unique_id, 2);
   EXPECT_EQ(cores[1]->percent, 55);
   EXPECT_EQ(cores[1]->freq, 1000);
   EXPECT_EQ(cores[1]->temp, 70);
   EXPECT_TRUE(r->events.empty());
}

TEST_F(Decoders, AddsAndDeletesFireTheirEvents)
{
   w.broadcast();
   // Moves the clock off the writer's starting 1000, so the time check below proves that the event
   // carries its tick's time.
   w.at(1001);
   w.add(CORES, kvlog::core(3));
   w.add(BATTERIES, kvlog::battery(4, 100, 50, 50));
   w.add(SENSORS, kvlog::sensor(5, 30));
   w.add(NETWORK, kvlog::iface(6, 1, 2));
   w.add(FILE_SYSTEMS, kvlog::file_system(7, 100, 10));
   w.add(PROCESSES, kvlog::process(8, "daemon"));
   Korvantis_Snapshot &s = pass();
   // Add events have the odd ids, in the order written. 5 is missing because it belongs to power,
   // which has no add record here.
   EXPECT_EQ(ids(), (std::vector<int>{1, 3, 7, 9, 11, 13}));
   EXPECT_EQ(r->events[0].name, "cpu3");
   EXPECT_EQ(r->events[0].time, 1001u);
   EXPECT_EQ(r->events[1].name, "bat4");
   EXPECT_EQ(r->events[2].name, "hwmon5");
   EXPECT_EQ(r->events[3].name, "eth6");
   EXPECT_EQ(r->events[4].name, "/mnt/7");
   EXPECT_EQ(r->events[5].name, "daemon");
   EXPECT_EQ(eina_list_count(s.processes), 1u);
   // Leaves just the delete events of the next pass in the list.
   r->events.clear();

   w.del(CORES, 3);
   w.del(BATTERIES, 4);
   w.del(SENSORS, 5);
   w.del(NETWORK, 6);
   w.del(FILE_SYSTEMS, 7);
   w.del(PROCESSES, 8);
   w.del(PROCESSES, 99);  // not listed: nothing
   w.del(MEMORY, 1);      // memory has no delete
   pass();
   // Delete events have the even ids. The two extra deletes, of process 99 and of memory, add no
   // entry.
   EXPECT_EQ(ids(), (std::vector<int>{2, 4, 8, 10, 12, 14}));
   EXPECT_EQ(r->events[5].name, "daemon") << "the deleted object is intact during its callback";
   // Eina represents an empty list as a null pointer, so this is the test for "no objects left".
   EXPECT_EQ(s.cores, nullptr);
   EXPECT_EQ(s.batteries, nullptr);
   EXPECT_EQ(s.sensors, nullptr);
   EXPECT_EQ(s.network, nullptr);
   EXPECT_EQ(s.file_systems, nullptr);
   EXPECT_EQ(s.processes, nullptr);
}

// One change per row, applied to the objects of a full-state dump.
struct Change_Case {
   // Also becomes the test's name suffix, so it must be unique in the table and use only letters,
   // digits and underscores.
   const char *name;
   // Queues the change in a tick of its own, after the dump has been read in an earlier pass.
   std::function<void(Log_Writer &)> write;
   // Runs after the second pass. The rows leave the test pointer unnamed, as the EXPECT macros do
   // not need it.
   std::function<void(Korvantis_Snapshot &, testing::Test *)> check;
};

// Writes one object per listed kind with ids 1 to 6, which the rows below address. The ids differ
// between kinds, so a change applied to the wrong kind finds no object. Changing a value here
// shifts the expected results of the rows that build on it.
void _dump(Log_Writer &w)
{
   w.broadcast();
   w.refresh(CORES, std::vector<Core_Info>{kvlog::core(1, 50, 2000000, 40)});
   Memory_Info m = kvlog::zeroed<Memory_Info>();
   // 16 GiB in total, 1 GiB used and 512 MiB cached. The other memory fields stay 0, so for them a
   // row's result equals its difference.
   m.total = 1ull << 34;
   m.used = 1ull << 30;
   m.cached = 1ull << 29;
   w.memory(m);
   w.refresh(SENSORS, std::vector<Sensor_Info>{kvlog::sensor(2, 3.0)});
   w.power(1);
   w.refresh(BATTERIES, std::vector<Battery_Info>{kvlog::battery(3, 5000, 2500, 50.0f)});
   w.refresh(NETWORK, std::vector<Interface_Info>{kvlog::iface(4, 1000, 2000)});
   w.refresh(FILE_SYSTEMS, std::vector<File_System_Info>{kvlog::file_system(5, 1 << 20, 1 << 10)});
   // The builder's defaults are the base for the process rows: ppid 1, uid 1000, one thread, CPU
   // time 100, memory size 1 << 24 and resident size 1 << 22.
   w.refresh(PROCESSES, std::vector<Process_Record>{kvlog::process(6)});
}

// Gives null for an empty list, and the checks dereference the result directly, so the object must
// be listed.
template <typename T>
T *first(Eina_List *list)
{
   return static_cast<T *>(eina_list_data_get(list));
}

// Numeric rows send a difference, not a new value, so each expected number is the dumped one plus
// that difference. Text rows replace the whole string.
const Change_Case _changes[] = {
   {"core_percent", [](Log_Writer &w) { w.diff(CORE_PERCENT, 1, -7); },
    [](Korvantis_Snapshot &s, testing::Test *) {
       // 50 - 7 = 43.
       EXPECT_EQ(first<Core_Info>(s.cores)->percent, 43);
    }},
   {"core_percent_wraps_at_its_width", [](Log_Writer &w) { w.diff(CORE_PERCENT, 1, 100); },
    [](Korvantis_Snapshot &s, testing::Test *) {
       // 50 + 100 = 150 does not fit a signed byte, so the field holds 150 - 256 = -106.
       EXPECT_EQ(first<Core_Info>(s.cores)->percent, int8_t(150));
    }},
   {"core_temperature", [](Log_Writer &w) { w.diff(CORE_TEMPERATURE, 1, 30000); },
    [](Korvantis_Snapshot &s, testing::Test *) {
       // 40 + 30000: a result no single byte could hold, so the temperature must be added at a
       // greater width than the percent.
       EXPECT_EQ(first<Core_Info>(s.cores)->temp, 30040);
    }},
   {"core_frequency", [](Log_Writer &w) { w.diff(CORE_FREQUENCY, 1, -1900000); },
    [](Korvantis_Snapshot &s, testing::Test *) {
       EXPECT_EQ(first<Core_Info>(s.cores)->freq, 100000);
    }},
   {"core_other_id_untouched", [](Log_Writer &w) { w.diff(CORE_PERCENT, 77, 5); },
    [](Korvantis_Snapshot &s, testing::Test *) {
       // No core has id 77, so the change must not fall on the one core that is listed.
       EXPECT_EQ(first<Core_Info>(s.cores)->percent, 50);
    }},
   {"memory_used_one_page_less",
    [](Log_Writer &w) { w.memory_diff(MEMORY_USED, 1ull << 30, (1ull << 30) - 4096); },
    [](Korvantis_Snapshot &s, testing::Test *) { EXPECT_EQ(s.memory.used, (1ull << 30) - 4096); }},
   {"memory_total_grows", [](Log_Writer &w) { w.memory_diff(MEMORY_TOTAL, 0, 8192); },
    [](Korvantis_Snapshot &s, testing::Test *) { EXPECT_EQ(s.memory.total, (1ull << 34) + 8192); }},
   {"memory_cached", [](Log_Writer &w) { w.memory_diff(MEMORY_CACHED, 0, 1 << 20); },
    [](Korvantis_Snapshot &s, testing::Test *) {
       // memory_diff takes an old and a new value, and just their difference reaches the client.
       // The old value 0 given here need not match the dumped 1 << 29, to which 1 << 20 is added.
       EXPECT_EQ(s.memory.cached, (1ull << 29) + (1 << 20));
    }},
   {"memory_buffered", [](Log_Writer &w) { w.memory_diff(MEMORY_BUFFERED, 0, 4096); },
    [](Korvantis_Snapshot &s, testing::Test *) { EXPECT_EQ(s.memory.buffered, 4096u); }},
   {"memory_shared", [](Log_Writer &w) { w.memory_diff(MEMORY_SHARED, 0, 4096 * 3); },
    [](Korvantis_Snapshot &s, testing::Test *) { EXPECT_EQ(s.memory.shared, 4096u * 3); }},
   {"memory_swap",
    [](Log_Writer &w) {
       w.memory_diff(MEMORY_SWAP_TOTAL, 0, 1 << 30);
       w.memory_diff(MEMORY_SWAP_USED, 0, 1 << 16);
    },
    [](Korvantis_Snapshot &s, testing::Test *) {
       EXPECT_EQ(s.memory.swap_total, 1u << 30);
       EXPECT_EQ(s.memory.swap_used, 1u << 16);
    }},
   {"memory_video_entry",
    [](Log_Writer &w) {
       // The last argument picks the video entry; 7 is the highest index that is applied.
       w.memory_diff(MEMORY_VIDEO_TOTAL, 0, 1 << 28, 7);
       w.memory_diff(MEMORY_VIDEO_USED, 0, 1 << 20, 7);
    },
    [](Korvantis_Snapshot &s, testing::Test *) {
       EXPECT_EQ(s.memory.video[7].total, 1u << 28);
       EXPECT_EQ(s.memory.video[7].used, 1u << 20);
    }},
   {"memory_video_entry_8_ignored",
    [](Log_Writer &w) {
       // Indexes just past the entries and far past them: both records must be consumed whole
       // without writing anything.
       w.memory_diff(MEMORY_VIDEO_TOTAL, 0, 1 << 28, 8);
       w.memory_diff(MEMORY_VIDEO_USED, 0, 1 << 20, 1000000);
       w.diff(CORE_PERCENT, 1, 1);  // the next record is read at its own start
    },
    [](Korvantis_Snapshot &s, testing::Test *) {
       Memory_Info zero = kvlog::zeroed<Memory_Info>();
       // Comparing the whole array also catches an index that was wrapped or clamped into another
       // entry.
       EXPECT_EQ(memcmp(s.memory.video, zero.video, sizeof(zero.video)), 0);
       // 50 + 1 = 51 shows that the reader stayed aligned after the two ignored records.
       EXPECT_EQ(first<Core_Info>(s.cores)->percent, 51);
    }},
   {"sensor_value_clamped_at_zero", [](Log_Writer &w) { w.float_diff(SENSOR_VALUE, 2, -5.0f); },
    [](Korvantis_Snapshot &s, testing::Test *) {
       // 3 - 5 = -2, which is stored as 0.
       EXPECT_EQ(first<Sensor_Info>(s.sensors)->value, 0.0);
    }},
   {"sensor_value_rises", [](Log_Writer &w) { w.float_diff(SENSOR_VALUE, 2, 1.5f); },
    [](Korvantis_Snapshot &s, testing::Test *) {
       EXPECT_DOUBLE_EQ(first<Sensor_Info>(s.sensors)->value, 4.5);
    }},
   {"ac_removed", [](Log_Writer &w) { w.ac(0); },
    [](Korvantis_Snapshot &s, testing::Test *) { EXPECT_EQ(s.power, 0); }},
   {"battery_charge_full", [](Log_Writer &w) { w.diff(BATTERY_CHARGE_FULL, 3, -100); },
    [](Korvantis_Snapshot &s, testing::Test *) {
       EXPECT_EQ(first<Battery_Info>(s.batteries)->charge_full, 4900u);
    }},
   {"battery_charge_current", [](Log_Writer &w) { w.diff(BATTERY_CHARGE_CURRENT, 3, 300); },
    [](Korvantis_Snapshot &s, testing::Test *) {
       EXPECT_EQ(first<Battery_Info>(s.batteries)->charge_current, 2800u);
    }},
   {"battery_percent_float", [](Log_Writer &w) { w.float_diff(BATTERY_PERCENT, 3, -60.0f); },
    [](Korvantis_Snapshot &s, testing::Test *) {
       // 50 - 60 = -10 is held at 0, as with the sensor value.
       EXPECT_EQ(first<Battery_Info>(s.batteries)->percent, 0.0f);
    }},
   {"network_counters",
    [](Log_Writer &w) {
       w.diff(NETWORK_TOTAL_IN, 4, 100);
       w.diff(NETWORK_TOTAL_OUT, 4, -1);
       w.diff(NETWORK_RATE_IN, 4, 1 << 20);
       // A difference beyond 32 bits. The cast is needed because shifting a plain int by 40 is
       // undefined.
       w.diff(NETWORK_RATE_OUT, 4, int64_t(1) << 40);
    },
    [](Korvantis_Snapshot &s, testing::Test *) {
       Interface_Info *i = first<Interface_Info>(s.network);
       // Totals start from the dumped 1000 and 2000: 1000 + 100 and 2000 - 1. The rates start from
       // 0.
       EXPECT_EQ(i->total_in, 1100u);
       EXPECT_EQ(i->total_out, 1999u);
       EXPECT_EQ(i->rate_in, 1u << 20);
       EXPECT_EQ(i->rate_out, uint64_t(1) << 40);
    }},
   {"file_system_fields",
    [](Log_Writer &w) {
       w.diff(FILE_SYSTEM_TOTAL, 5, 1);
       w.diff(FILE_SYSTEM_USED, 5, 1000);
       w.diff(FILE_SYSTEM_RATE_1, 5, 7);
       w.diff(FILE_SYSTEM_RATE_2, 5, 9);
    },
    [](Korvantis_Snapshot &s, testing::Test *) {
       File_System_Info *f = first<File_System_Info>(s.file_systems);
       EXPECT_EQ(f->total, (1u << 20) + 1);
       // The dumped 1 << 10 plus 1000 makes 2024.
       EXPECT_EQ(f->used, 1024u + 1000);
       EXPECT_EQ(f->rate_1, 7u);
       EXPECT_EQ(f->rate_2, 9u);
    }},
   {"process_integers",
    [](Log_Writer &w) {
       w.diff(PROCESS_PPID, 6, 41);
       w.diff(PROCESS_UID, 6, -1000);
       w.diff(PROCESS_NICE, 6, -5);
       w.diff(PROCESS_PRIORITY, 6, 20);
       w.diff(PROCESS_CPU_ID, 6, 3);
       w.diff(PROCESS_NUM_THREADS, 6, 7);
       // Larger than 32 bits, so both the record and the field must carry 64. The result is
       // 5000000100 with the builder's 100.
       w.diff(PROCESS_CPU_TIME, 6, 5000000000);
       w.diff(PROCESS_RUN_TIME, 6, 60);
       w.diff(PROCESS_START, 6, 1700000000);
       w.diff(PROCESS_RATE_1, 6, 1);
       w.diff(PROCESS_RATE_2, 6, 2);
       w.diff(PROCESS_RATE_3, 6, 3);
       w.diff(PROCESS_RATE_4, 6, 4);
       w.diff(PROCESS_NUM_FILES, 6, 12);
       w.diff(PROCESS_TID, 6, 66);
       w.diff(PROCESS_EXTRA_COUNT, 6, 1);
       w.diff(PROCESS_THREADS_COUNT, 6, 2);
       w.diff(PROCESS_CHILDREN_COUNT, 6, 3);
       w.diff(PROCESS_CPU_USAGE, 6, 25);
    },
    [](Korvantis_Snapshot &s, testing::Test *) {
       Process_Record *p = first<Process_Record>(s.processes);
       EXPECT_EQ(p->ppid, 42);
       // 1000 - 1000: a negative difference brings an unsigned field to exactly 0.
       EXPECT_EQ(p->uid, 0u);
       EXPECT_EQ(p->nice, -5);
       EXPECT_EQ(p->priority, 20);
       EXPECT_EQ(p->cpu_id, 3);
       EXPECT_EQ(p->num_threads, 8);
       EXPECT_EQ(p->cpu_time, 5000000100);
       EXPECT_EQ(p->run_time, 60);
       EXPECT_EQ(p->start, 1700000000);
       EXPECT_EQ(p->rate_1 + p->rate_2 + p->rate_3 + p->rate_4, 10u);
       EXPECT_EQ(p->num_files, 12);
       EXPECT_EQ(p->tid, 66);
       EXPECT_EQ(p->extra_count + p->threads_count + p->children_count, 6);
       // The difference travels as an integer although the field is compared as a floating-point
       // value.
       EXPECT_EQ(p->cpu_usage, 25.0);
    }},
   {"process_memory_in_pages",
    [](Log_Writer &w) {
       // Process memory differences count pages of 4096 bytes while the fields hold bytes: 2 pages
       // add 8192.
       w.diff(PROCESS_MEM_SIZE, 6, 2);
       w.diff(PROCESS_MEM_RSS, 6, -1);
       w.diff(PROCESS_MEM_SHARED, 6, 3);
       w.diff(PROCESS_MEM_VIRT, 6, 4);
    },
    [](Korvantis_Snapshot &s, testing::Test *) {
       Process_Record *p = first<Process_Record>(s.processes);
       EXPECT_EQ(p->mem_size, (1 << 24) + 8192);
       EXPECT_EQ(p->mem_rss, (1 << 22) - 4096);
       EXPECT_EQ(p->mem_shared, 3 * 4096);
       EXPECT_EQ(p->mem_virt, 4 * 4096);
    }},
   {"process_flags",
    [](Log_Writer &w) {
       w.diff(PROCESS_IS_IDLE, 6, 1);
       // A flag is stored as a truth value, so 5 must come out as 1.
       w.diff(PROCESS_IS_KERNEL, 6, 5);
       w.diff(PROCESS_IS_INITIAL, 6, 0);
    },
    [](Korvantis_Snapshot &s, testing::Test *) {
       Process_Record *p = first<Process_Record>(s.processes);
       EXPECT_EQ(p->is_idle, 1);
       EXPECT_EQ(p->is_kernel, 1);
       EXPECT_EQ(p->is_initial, 0);
    }},
   {"process_texts",
    [](Log_Writer &w) {
       w.text(PROCESS_COMMAND, 6, "renamed");
       // Longer than the field: 4095 characters and the closing NUL remain.
       w.text(PROCESS_ARGUMENTS, 6, std::string(5000, 'a'));
       // An empty text is a valid change and clears the field.
       w.text(PROCESS_STATE, 6, "");
       w.text(PROCESS_WCHAN, 6, "select");
       w.text(PROCESS_THREAD_NAME, 6, "main");
       w.text(PROCESS_PATH, 6, "/opt/x");
       w.text(PROCESS_COMMAND, 99, "not listed");
       // A text record naming an integer field must be skipped whole, leaving ppid at the
       // builder's 1.
       w.text(PROCESS_PPID, 6, "not a text field");
       w.diff(PROCESS_COMMAND, 6, 5);  // an integer for a text field: consumed, ignored
    },
    [](Korvantis_Snapshot &s, testing::Test *) {
       Process_Record *p = first<Process_Record>(s.processes);
       EXPECT_STREQ(p->command, "renamed");
       EXPECT_EQ(strlen(p->arguments), 4095u);
       EXPECT_STREQ(p->state, "");
       EXPECT_STREQ(p->wchan, "select");
       EXPECT_STREQ(p->thread_name, "main");
       EXPECT_STREQ(p->path, "/opt/x");
       EXPECT_EQ(p->ppid, 1);
    }},
   {"reserved_kind_consumes_only_headers",
    [](Log_Writer &w) {
       Message_Header h{MESSAGE_RESERVED, CORES, 1};
       w.event(EVENT_MESSAGE);
       // Just the 12 bytes of the header are written, with no payload after them. A reader that
       // expected one would swallow the start of the next record.
       w.raw(std::string(reinterpret_cast<const char *>(&h), 12));
       w.diff(CORE_PERCENT, 1, 2);
    },
    [](Korvantis_Snapshot &s, testing::Test *) {
       // 50 + 2 = 52: the change after the reserved message was read from its own start.
       EXPECT_EQ(first<Core_Info>(s.cores)->percent, 52);
    }},
};

struct Changes : Decoders, testing::WithParamInterface<Change_Case> {};

TEST_P(Changes, AppliesToItsField)
{
   // The dump goes in a pass of its own, so the change meets objects that the client kept from an
   // earlier read.
   _dump(w);
   pass();
   const Change_Case &c = GetParam();
   c.write(w);
   Korvantis_Snapshot &s = pass();
   c.check(s, this);
}

INSTANTIATE_TEST_SUITE_P(EveryKind, Changes, testing::ValuesIn(_changes),
                         [](const testing::TestParamInfo<Change_Case> &i) {
                            return std::string(i.param.name);
                         });

// The dump leaves power at 1 without an event. Going to 0 fires id 6, and a non-zero value fires
// id 5, even for 1 to 7 where the power was already on.
TEST_F(Decoders, AcChangesFireOneEventEach)
{
   _dump(w);
   pass();
   w.ac(0);
   w.ac(1);
   w.ac(7);
   pass();
   EXPECT_EQ(ids(), (std::vector<int>{6, 5, 5}));
   EXPECT_EQ(r->events[0].value, 0);
   EXPECT_EQ(r->events[2].value, 7);
}

// Unlike a core refresh, a process refresh overwrites the whole record of a known id and appends
// an unknown one. Process 1, missing from the second refresh, stays in its place.
TEST_F(Decoders, ProcessRefreshReplacesAndAppendsWithoutEvents)
{
   w.broadcast();
   w.refresh(PROCESSES,
             std::vector<Process_Record>{kvlog::process(1, "init"), kvlog::process(2, "a")});
   pass();
   Process_Record changed = kvlog::process(2, "b");
   changed.cpu_time = 999;
   w.refresh(PROCESSES, std::vector<Process_Record>{changed, kvlog::process(3, "new")});
   Korvantis_Snapshot &s = pass();
   auto procs = items<Process_Record>(s.processes);
   ASSERT_EQ(procs.size(), 3u);
   EXPECT_STREQ(procs[0]->command, "init");
   EXPECT_STREQ(procs[1]->command, "b");
   EXPECT_EQ(procs[1]->cpu_time, 999);
   EXPECT_STREQ(procs[2]->command, "new");
   EXPECT_TRUE(r->events.empty());
}

TEST_F(Decoders, EveryTextFieldEndsWithNul)
{
   // Records whose text fields carry no NUL at all.
   Core_Info c = kvlog::core(1);
   // Fills the array to its last byte, so the NUL found later must come from the decoder.
   memset(c.name, 'c', sizeof(c.name));
   Sensor_Info se = kvlog::sensor(2, 1);
   memset(se.name, 's', sizeof(se.name));
   memset(se.child_name, 's', sizeof(se.child_name));
   Battery_Info b = kvlog::battery(3, 1, 1, 1);
   memset(b.name, 'b', sizeof(b.name));
   memset(b.vendor, 'b', sizeof(b.vendor));
   memset(b.model, 'b', sizeof(b.model));
   Interface_Info i = kvlog::iface(4, 1, 1);
   memset(i.name, 'i', sizeof(i.name));
   File_System_Info f = kvlog::file_system(5, 1, 1);
   memset(f.path, 'f', sizeof(f.path));
   memset(f.mount, 'f', sizeof(f.mount));
   memset(f.type_name, 'f', sizeof(f.type_name));
   Process_Record p = kvlog::process(6);
   memset(p.command, 'p', sizeof(p.command));
   memset(p.arguments, 'p', sizeof(p.arguments));
   memset(p.state, 'p', sizeof(p.state));
   memset(p.wchan, 'p', sizeof(p.wchan));
   memset(p.thread_name, 'p', sizeof(p.thread_name));
   memset(p.path, 'p', sizeof(p.path));
   w.broadcast();
   w.refresh(CORES, std::vector<Core_Info>{c});
   w.refresh(SENSORS, std::vector<Sensor_Info>{se});
   // Batteries, interfaces, file systems and processes go in as adds, cores and sensors as
   // refreshes, so both ways into a list are covered.
   w.add(BATTERIES, b);
   w.add(NETWORK, i);
   w.add(FILE_SYSTEMS, f);
   w.add(PROCESSES, p);
   Korvantis_Snapshot &s = pass();
   // One less than the array size: the decoder gives up the last byte for the NUL and keeps the
   // rest.
   EXPECT_EQ(strlen(first<Core_Info>(s.cores)->name), sizeof(c.name) - 1);
   EXPECT_EQ(strlen(first<Sensor_Info>(s.sensors)->name), sizeof(se.name) - 1);
   EXPECT_EQ(strlen(first<Sensor_Info>(s.sensors)->child_name), sizeof(se.child_name) - 1);
   Battery_Info *bb = first<Battery_Info>(s.batteries);
   // The name array has 255 bytes, vendor and model 64 each, and each loses one to its NUL.
   EXPECT_EQ(strlen(bb->name) + strlen(bb->vendor) + strlen(bb->model), 254u + 63 + 63);
   EXPECT_EQ(strlen(first<Interface_Info>(s.network)->name), 254u);
   File_System_Info *ff = first<File_System_Info>(s.file_systems);
   EXPECT_EQ(strlen(ff->path) + strlen(ff->mount) + strlen(ff->type_name), 1023u + 1023 + 63);
   Process_Record *pp = first<Process_Record>(s.processes);
   EXPECT_EQ(strlen(pp->command) + strlen(pp->arguments) + strlen(pp->state) + strlen(pp->wchan) +
                strlen(pp->thread_name) + strlen(pp->path),
             255u + 4095 + 31 + 31 + 63 + 4095);
}

TEST_F(Decoders, ChangedNamesTheKindsOfThePass)
{
   _dump(w);
   Korvantis_Snapshot &s = pass();
   EXPECT_EQ(s.changed, uint32_t(CORES | MEMORY | SENSORS | POWER | BATTERIES | NETWORK |
                                 FILE_SYSTEMS | PROCESSES));
   // This tick has no snapshot record, so no callback comes. s still refers to the client's
   // snapshot and shows the new mask, which must have dropped the bits of the earlier pass.
   w.diff(CORE_PERCENT, 1, 1);
   w.frame();
   r->read();
   EXPECT_EQ(s.changed, uint32_t(CORES));
}

TEST_F(Decoders, EventsAfterCloseAreGoneWithTheLists)
{
   _dump(w);
   Korvantis_Snapshot &s = pass();
   // Queued without a snapshot record, so the test reads directly instead of calling pass() and
   // looks at the snapshot it already holds.
   w.event(EVENT_CLOSE);
   w.frame();
   r->read();
   EXPECT_EQ(s.cores, nullptr);
   EXPECT_EQ(s.processes, nullptr);
   EXPECT_TRUE(s.gap);
   EXPECT_EQ(s.power, 1) << "memory and power keep their values";
   EXPECT_EQ(s.memory.total, 1ull << 34);
   EXPECT_TRUE(r->events.empty()) << "a close fires no delete events";
}

// A frame of many linked 256 KiB blocks decodes byte for byte.
TEST_F(Decoders, LargeRefreshAcrossManyBlocks)
{
   std::vector<Process_Record> procs;
   for (int i = 0; i < 200; i++) {
      Process_Record p = kvlog::process(10 + i);
      // The padding width grows with i, so the text differs in length and content from record to
      // record and a shifted or repeated stretch shows up. The 200 records take over 8 KiB each,
      // more than six blocks together.
      snprintf(p.arguments, sizeof(p.arguments), "/usr/bin/worker --id=%i --pad=%0*d", i, 200 + i,
               i);
      p.cpu_time = i * 1000;
      procs.push_back(p);
   }
   w.broadcast();
   w.refresh(PROCESSES, procs);
   Korvantis_Snapshot &s = pass();
   auto got = items<Process_Record>(s.processes);
   // Must stop the test on a mismatch, because the loop below indexes both vectors by the same
   // count.
   ASSERT_EQ(got.size(), procs.size());
   for (size_t i = 0; i < procs.size(); i++)
      EXPECT_EQ(memcmp(got[i], &procs[i], sizeof(Process_Record)), 0) << i;
}

// Thousands of processes come and go, some with an id taken twice: every change still lands
// on the first object of its id, a delete takes every object of its id, and the list keeps
// the order of arrival.
TEST_F(Decoders, ChangesFindTheirProcessesWhileManyComeAndGo)
{
   // A fixed seed makes each run write the same stream, so a failure can be repeated.
   std::mt19937 rng(7);
   std::vector<int32_t> listed;     // arrival order, one entry per object
   std::map<int32_t, int64_t> cpu;  // the first object's run time by id
   std::vector<Process_Record> first;
   for (int32_t i = 0; i < 3000; i++) {
      // Two thirds of the ids are close together, at most 3099; the rest are scattered from 4000
      // up. The ranges do not overlap, so only two random ids can collide.
      int32_t id = i % 3 ? 100 + i : int32_t(rng() % 4000000) + 4000;
      // The starting list must hold distinct ids; duplicates come in later through the adds.
      if (cpu.count(id)) continue;
      first.push_back(kvlog::process(id));
      listed.push_back(id);
      cpu[id] = first.back().cpu_time;
   }
   w.broadcast();
   w.refresh(PROCESSES, first);
   pass();
   for (int round = 0; round < 4; round++) {
      // A third of the ids go, in no order; new ones come, some with an id already listed.
      std::vector<int32_t> ids(cpu.size());
      std::transform(cpu.begin(), cpu.end(), ids.begin(), [](const auto &e) { return e.first; });
      std::shuffle(ids.begin(), ids.end(), rng);
      for (size_t k = 0; k < ids.size() / 3; k++) {
         // The model follows the record: the id leaves the map, and all its entries leave the
         // arrival list, later duplicates included.
         w.del(PROCESSES, uint32_t(ids[k]));
         cpu.erase(ids[k]);
         listed.erase(std::remove(listed.begin(), listed.end(), ids[k]), listed.end());
      }
      for (int k = 0; k < 500; k++) {
         // For k = 0, 50, ... 450 the smallest listed id is used again, so ten of the 500 adds are
         // certain duplicates and one id may be listed many times.
         int32_t id =
            k % 50 == 0 && !cpu.empty() ? cpu.begin()->first : int32_t(rng() % 4000000) + 4000;
         Process_Record p = kvlog::process(id);
         // Marks a later object of a listed id. First objects start at 100 and only grow, so a 7
         // cannot be mistaken for one of theirs.
         if (cpu.count(id)) p.cpu_time = 7;
         w.add(PROCESSES, p);
         listed.push_back(id);
         // emplace leaves an existing key alone, so the model keeps the first object's time when a
         // duplicate arrives.
         cpu.emplace(id, p.cpu_time);
      }
      for (auto &[id, t] : cpu) {
         // From 1 to 1000, never 0, so a change that was lost or landed on another object alters
         // the result.
         int64_t delta = 1 + int64_t(rng() % 1000);
         w.diff(PROCESS_CPU_TIME, uint32_t(id), delta);
         t += delta;
      }
      // Deletes, adds and differences of the round share one tick, so the client must find the
      // right object right after the list has changed.
      Korvantis_Snapshot &s = pass();
      auto procs = items<Process_Record>(s.processes);
      ASSERT_EQ(procs.size(), listed.size()) << round;
      std::map<int32_t, bool> seen;
      for (size_t k = 0; k < procs.size(); k++) {
         // Checks the order of arrival, duplicates included, and stops at the first mismatch,
         // since the comparisons after it would mean nothing.
         ASSERT_EQ(procs[k]->pid, listed[k]) << round << " " << k;
         // Indexing the map inserts false for an unseen pid, so this is true just from an id's
         // second object on.
         bool later = seen[procs[k]->pid];
         seen[procs[k]->pid] = true;
         if (later)
            EXPECT_EQ(procs[k]->cpu_time, 7) << procs[k]->pid;
         else
            EXPECT_EQ(int64_t(procs[k]->cpu_time), cpu[procs[k]->pid]) << procs[k]->pid;
      }
   }
}

}  // namespace
