// Each monitor between two passes over a fixture tree changed in between: the change records
// it writes (type, id, width, value) and what the client library rebuilds from them.
#include <gtest/gtest.h>

#include <sys/vfs.h>

#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "system/linux/file_systems.h"
#include "monitor_support.h"

using namespace kvtest;

namespace {

// The number of 4096-byte pages in 2^64 bytes. A fall of n pages is written as PAGES_52 - n, which
// is how the tables below state their falls.
constexpr uint64_t PAGES_52 = uint64_t(1) << 52;

// The change records of one field.
std::vector<Record> changes_of(const std::vector<Record> &all, uint32_t type)
{
   // Keeps the order of the log, so that the position of a record in the result can be relied on.
   // In a change record the type is the code of the field, not of the kind.
   std::vector<Record> out;
   for (const Record &r : messages(all, MESSAGE_CHANGE))
      if (r.type == type) out.push_back(r);
   return out;
}

// The newline is added here, so callers pass the bare text. The fatal assertion returns from this
// helper alone: the test is marked as failed but the caller carries on.
void write_text(const std::string &path, const std::string &text)
{
   ASSERT_TRUE(write_file(path, text + "\n")) << path;
}

// ---------------------------------------------------------------------------------------
// Cores

// Four CPUs whose busy and idle ticks the test sets.
void write_stat(const std::string &root, uint64_t busy, uint64_t idle)
{
   // The aggregate line stays at zero, so the expected percentages can come just from the cpu0 to
   // cpu3 lines. Busy goes into the first column and idle into the fourth; the rest are zero,
   // which makes the total busy + idle.
   std::string text = "cpu  0 0 0 0 0 0 0 0 0 0\n";
   for (int cpu = 0; cpu < 4; cpu++)
      text += "cpu" + std::to_string(cpu) + " " + std::to_string(busy) + " 0 0 " +
              std::to_string(idle) + " 0 0 0 0 0 0\n";
   text += "btime 1766380000";
   write_text(root + "/proc/stat", text);
}

// The differences of total and idle are each divided by the interval in whole numbers before the
// percentage is taken. In the third row 199 / 2 = 99 and 99 / 2 = 49, so (99 - 49) * 100 / 99
// gives 50 after truncation. Rows where the total does not grow, or idle outgrows it, have to come
// out as 0.
TEST(Cores_Percent, ArithmeticTable)
{
   struct Case {
      uint64_t total_before, idle_before, total, idle;
      int32_t interval;
      int expected;
   } cases[] = {
      {1000, 900, 1100, 990, 1, 10},       // 10 of 100 ticks busy
      {1000, 900, 1100, 965, 1, 35},       //
      {1000, 900, 1199, 999, 2, 50},       // 199 and 99 become 99 and 49
      {1000, 900, 1000, 900, 1, 0},        // nothing moved: 0 / 0
      {1000, 900, 1100, 900, 1, 100},      // fully busy
      {1000, 900, 950, 900, 1, 0},         // total went backwards
      {1000, 900, 1100, 1000, 1, 0},       // all idle
      {1000, 900, 1100, 1050, 1, 0},       // more idle than total: negative busy
      {1000, 900, 1100, 990, 0, 10},       // an interval of 0 divides by 1
      {0, 0, uint64_t(1) << 33, 0, 1, 0},  // more ticks than 32 bits hold
   };
   for (const Case &c : cases)
      EXPECT_EQ(monitor_cores_percent(c.total_before, c.idle_before, c.total, c.idle, c.interval),
                c.expected)
         << c.total_before << "/" << c.idle_before << " -> " << c.total << "/" << c.idle
         << " interval " << c.interval;
}

// The two lists run in parallel: changes[i] is what the pass after steps[i] must write, so they
// need the same length.
struct Busy_Case {
   const char *name;
   int32_t interval;
   // Busy and idle ticks added before each pass after the first.
   std::vector<std::pair<int64_t, int64_t>> steps;
   // The CORE_PERCENT change each of those passes writes (0: none).
   std::vector<int64_t> changes;
};

// GoogleTest finds this overload by the argument's type and prints the case's name in its messages
// instead of a dump of the object's bytes.
void PrintTo(const Busy_Case &c, std::ostream *os)
{
   *os << c.name;
}

// The fixture already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring a second Test base.
class Cores_Busy : public Monitor_Test, public testing::WithParamInterface<Busy_Case> {};

TEST_P(Cores_Busy, PercentChangesAsCharacters)
{
   const Busy_Case &c = GetParam();
   std::string root = fixture_copy("cpu-four-cpufreq-coretemp");
   // The counters are running totals as the kernel keeps them, and the steps are added on top.
   // They are written before the first pass so that the first step has something to be measured
   // against.
   uint64_t busy = 1000, idle = 9000;
   write_stat(root, busy, idle);
   Root_Scope scope(root);
   k.interval = c.interval;
   // Asks for a full list on the first pass, which gives the replay its four cores before any
   // change refers to them.
   k.snapshot = EINA_TRUE;
   korvantis_monitor_cores(&k, &info->cores);
   tick_end();
   std::vector<Record> first = written();
   ASSERT_EQ(messages(first).size(), 1u) << "the list alone";
   EXPECT_EQ(messages(first)[0].kind, uint32_t(MESSAGE_REFRESH));
   EXPECT_EQ(messages(first)[0].number, 4u);

   int8_t percent = 0;
   for (size_t i = 0; i < c.steps.size(); i++) {
      // A negative step wraps in the unsigned sum and still lands right: 1050 plus -60 gives 990,
      // a counter that went backwards.
      busy += uint64_t(c.steps[i].first);
      idle += uint64_t(c.steps[i].second);
      write_stat(root, busy, idle);
      k.poll_time++;
      korvantis_monitor_cores(&k, &info->cores);
      tick_end();
      std::vector<Record> got = changes_of(written(), CORE_PERCENT);
      if (c.changes[i] == 0) {
         EXPECT_TRUE(got.empty()) << "pass " << i;
         continue;
      }
      // All four CPUs get the same ticks, so a percentage that moves at all moves on each of them.
      ASSERT_EQ(got.size(), 4u) << "one per core, pass " << i;
      for (const Record &r : got) {
         EXPECT_EQ(r.change, uint32_t(CHANGE_I8));
         EXPECT_EQ(r.value(), c.changes[i]);
      }
      // Changes are differences from the last percentage, so their running sum is what the client
      // must hold at the end: 10 and then 25 make 35.
      percent = int8_t(percent + c.changes[i]);
   }
   std::vector<State> states = replay(live_log());
   ASSERT_FALSE(states.empty());
   ASSERT_EQ(states.back().cores.size(), 4u);
   for (const Core_Info &core : states.back().cores) EXPECT_EQ(core.percent, percent) << core.name;
}

// In "interval_two" 199 ticks of which 99 idle are halved to 99 and 49, giving 50. In
// "counters_backwards" the second pass sees a shrinking total, so the percentage drops to 0 and
// the change is -50.
INSTANTIATE_TEST_SUITE_P(
   Table, Cores_Busy,
   testing::Values(Busy_Case{"ten_then_thirty_five", 1, {{10, 90}, {35, 65}}, {10, 25}},
                   Busy_Case{"interval_two", 2, {{100, 99}}, {50}},
                   Busy_Case{"standing_still", 1, {{0, 0}}, {0}},
                   Busy_Case{"counters_backwards", 1, {{50, 50}, {-60, 0}}, {50, -50}},
                   Busy_Case{"fully_busy_then_idle", 1, {{100, 0}, {0, 100}}, {100, -100}}),
   [](const testing::TestParamInfo<Busy_Case> &info) { return std::string(info.param.name); });

using Cores = Monitor_Test;

TEST_F(Cores, FrequencyAndTemperatureChanges)
{
   std::string root = fixture_copy("cpu-four-cpufreq-coretemp");
   Root_Scope scope(root);
   k.snapshot = EINA_TRUE;
   korvantis_monitor_cores(&k, &info->cores);
   tick_end();
   // Takes the first pass's records out of the way, so that the next call returns the second pass
   // alone.
   written();
   // The expected change of -1200000 puts the fixture's own frequency at 2400000, and the
   // temperature's +3 puts Core 0 at 48 before it becomes 51.
   write_text(root + "/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "1200000");
   write_text(root + "/sys/class/hwmon/hwmon1/temp2_input", "51000");  // Core 0: cpu0, cpu2
   // The reader reads these at most once a second; a new root starts it afresh.
   korvantis_system_root_set(root.c_str());
   korvantis_monitor_cores(&k, &info->cores);
   tick_end();
   std::vector<Record> all = written();
   std::vector<Record> freq = changes_of(all, CORE_FREQUENCY);
   ASSERT_EQ(freq.size(), 1u);
   EXPECT_EQ(freq[0].change, uint32_t(CHANGE_I32));
   EXPECT_EQ(freq[0].value(), -1200000);
   std::vector<Record> temp = changes_of(all, CORE_TEMPERATURE);
   // One sensor file feeds two CPUs, since cpu0 and cpu2 share Core 0, so a single edit produces
   // two change records.
   ASSERT_EQ(temp.size(), 2u);
   for (const Record &r : temp) EXPECT_EQ(r.value(), 3);
   // The ticks in the stat file were not touched, so the percentage stays at 0 and nothing is
   // written for it.
   EXPECT_TRUE(changes_of(all, CORE_PERCENT).empty());

   State last = replay(live_log()).back();
   const Core_Info *cpu0 = State::named(last.cores, "cpu0");
   ASSERT_NE(cpu0, nullptr);
   // The number in a change record is the unique id of the object it applies to, not its position
   // in the list.
   EXPECT_EQ(uint32_t(cpu0->unique_id), freq[0].number);
   EXPECT_EQ(cpu0->freq, 1200000);
   EXPECT_EQ(cpu0->temp, 51);
   EXPECT_EQ(State::named(last.cores, "cpu2")->temp, 51);
   EXPECT_EQ(State::named(last.cores, "cpu1")->temp, 49);
}

// ---------------------------------------------------------------------------------------
// Memory

class Memory : public Monitor_Test {
 protected:
   std::string root;
   // This and vram_used mirror what the fixture's files say at the start; the first test compares
   // the monitor's figure with used(), so they have to change together with the fixture. Both
   // starting figures are whole pages, which the page counts in the table below depend on.
   uint64_t available_kb = 4370000;
   uint64_t vram_used = 1073741824;
   void SetUp() override
   {
      Monitor_Test::SetUp();
      root = fixture_copy("memory-desktop-swap");
      korvantis_system_root_set(root.c_str());
   }
   // Takes absolute figures and remembers them for used(). The MemAvailable line alone is
   // replaced, up to but not including its newline, and the rest of the file stays as it was,
   // which is why swap is expected not to move.
   void set(uint64_t available, uint64_t video_used)
   {
      available_kb = available;
      vram_used = video_used;
      std::string meminfo = read_file(root + "/proc/meminfo");
      // The line must exist in the fixture: if it is not found, replace() is given an invalid
      // position and throws.
      size_t at = meminfo.find("MemAvailable:");
      size_t end = meminfo.find('\n', at);
      meminfo.replace(at, end - at, "MemAvailable:    " + std::to_string(available) + " kB");
      ASSERT_TRUE(write_file(root + "/proc/meminfo", meminfo));
      write_text(root + "/sys/class/drm/card0/device/mem_info_vram_used",
                 std::to_string(video_used));
   }
   // What the monitor should report, worked out apart from it: 16777216 kB (16 GiB) in total less
   // what is available, in bytes. With 4370000 kB available that is 12704989184.
   uint64_t used() const
   {
      return (16777216 - available_kb) * 1024;
   }
   // One tick a second after the last; the result holds the records of this tick alone, because
   // written() is called after each one.
   std::vector<Record> pass()
   {
      k.poll_time++;
      korvantis_monitor_memory(&k, &info->memory);
      tick_end();
      return written();
   }
};

TEST_F(Memory, FirstTickIsTheWholeRecord)
{
   k.snapshot = EINA_TRUE;
   std::vector<Record> all = messages(pass());
   ASSERT_EQ(all.size(), 1u);
   EXPECT_EQ(all[0].kind, uint32_t(MESSAGE_REFRESH));
   EXPECT_EQ(all[0].type, uint32_t(MEMORY));
   EXPECT_EQ(all[0].number, 1u);
   // Checked before the payload is read as a Memory_Info, which needs all of its bytes.
   ASSERT_EQ(all[0].payload.size(), sizeof(Memory_Info));
   Memory_Info m = all[0].object<Memory_Info>();
   EXPECT_EQ(m.used, used());
   EXPECT_EQ(m.video_count, 1u);
   EXPECT_TRUE(messages(pass()).empty()) << "nothing moved";
}

// Uses Monitor_Test directly, since the Memory fixture would set up the desktop tree instead.
TEST_F(Monitor_Test, MemoryWithZfsCarriesTotalMinusAvailableWhetherMountedOrNot)
{
   std::string root = fixture_copy("memory-zfs-no-swap");
   Root_Scope scope(root);
   // 5242880 kB, or 5 GiB. With the ARC at 2 GiB the reader's own figure is 3 GiB while data sets
   // are mounted, and the monitor brings it back to 5.
   const uint64_t used = (8388608ull - 3145728ull) * 1024;
   k.snapshot = EINA_TRUE;
   korvantis_monitor_memory(&k, &info->memory);
   tick_end();
   std::vector<Record> first = messages(written());
   ASSERT_EQ(first.size(), 1u);
   Memory_Info m = first[0].object<Memory_Info>();
   EXPECT_EQ(m.used, used) << "the ARC is added back to what the reader left out";
   EXPECT_EQ(m.zfs_arc_used, 2147483648ull);
   // The data sets go away: the reader no longer leaves the ARC out, nor does the monitor
   // add it, and used does not jump.
   ASSERT_TRUE(
      write_file(root + "/proc/self/mountinfo", "22 26 0:21 / /proc rw,nosuid - proc proc rw\n"));
   // Reader and monitor have to agree on whether ZFS is mounted. If one of them still counted the
   // ARC and the other did not, used would move by 2 GiB here and a change would be written.
   korvantis_monitor_memory(&k, &info->memory);
   tick_end();
   EXPECT_TRUE(changes_of(written(), MEMORY_USED).empty());
   EXPECT_EQ(replay(live_log()).back().memory.used, used);
}

struct Memory_Step {
   int64_t available_kb;  // added to MemAvailable (so used moves the other way)
   int64_t video_used;    // added to the card's used VRAM, bytes
   // Expected changes of MEMORY_USED and MEMORY_VIDEO_USED (-1: none), with their widths.
   int64_t used_change;
   // Compared just when a change of used is expected; steps without one put 0 here.
   uint32_t used_width;
   int64_t video_change;
};

struct Memory_Case {
   const char *name;
   std::vector<Memory_Step> steps;
};

void PrintTo(const Memory_Case &c, std::ostream *os)
{
   *os << c.name;
}

class Memory_Pages : public Memory, public testing::WithParamInterface<Memory_Case> {};

TEST_P(Memory_Pages, WholePagesWithTheRemainderCarried)
{
   k.snapshot = EINA_TRUE;
   // The first pass writes the whole record, and the moves that follow are measured from it.
   pass();
   for (const Memory_Step &s : GetParam().steps) {
      set(uint64_t(int64_t(available_kb) + s.available_kb),
          uint64_t(int64_t(vram_used) + s.video_used));
      std::vector<Record> all = pass();
      std::vector<Record> used_changes = changes_of(all, MEMORY_USED);
      // A negative value is free to mean "none", because a fall is written as a large positive
      // count below 2^52.
      if (s.used_change < 0) {
         EXPECT_TRUE(used_changes.empty());
      } else {
         ASSERT_EQ(used_changes.size(), 1u);
         EXPECT_EQ(used_changes[0].value(), s.used_change);
         EXPECT_EQ(used_changes[0].change, s.used_width);
      }
      std::vector<Record> video = changes_of(all, MEMORY_VIDEO_USED);
      if (s.video_change < 0) {
         EXPECT_TRUE(video.empty());
      } else {
         ASSERT_EQ(video.size(), 1u);
         // The video fields are entries within the one memory record, so the number is the card's
         // index and not an object id.
         EXPECT_EQ(video[0].number, 0u) << "the card's entry";
         EXPECT_EQ(video[0].value(), s.video_change);
      }
      EXPECT_TRUE(changes_of(all, MEMORY_SWAP_USED).empty()) << "swap did not move";
   }
   // What the client rebuilds never strays a page or more from the machine's figures.
   std::vector<State> states = replay(live_log());
   // One state for the opening pass and one for each step, including the steps that write no
   // change.
   ASSERT_EQ(states.size(), GetParam().steps.size() + 1);
   EXPECT_LT(std::llabs(int64_t(states.back().memory.used - used())), 4096);
   EXPECT_LT(std::llabs(int64_t(states.back().memory.video[0].used - vram_used)), 4096);
}

// Taking 8 kB from what is available adds 8192 bytes to used, hence two pages. Three KiB twice is
// 3072 and then 6144, so nothing is written at first, then one page with 2048 bytes kept back. In
// "back_and_forth_under_a_page" the distance from the last written figure never reaches 4096, so
// no step writes.
INSTANTIATE_TEST_SUITE_P(
   Table, Memory_Pages,
   testing::Values(
      Memory_Case{"up_two_pages", {{-8, 0, 2, CHANGE_I8, -1}}},
      Memory_Case{"down_two_pages", {{8, 0, int64_t(PAGES_52 - 2), CHANGE_I64, -1}}},
      Memory_Case{"up_three_kib_twice", {{-3, 0, -1, 0, -1}, {-3, 0, 1, CHANGE_I8, -1}}},
      Memory_Case{"down_three_kib_twice",
                  {{3, 0, -1, 0, -1}, {3, 0, int64_t(PAGES_52 - 1), CHANGE_I64, -1}}},
      Memory_Case{"video_up_3000_bytes_twice", {{0, 3000, -1, 0, -1}, {0, 3000, -1, 0, 1}}},
      Memory_Case{"video_down_3000_bytes_twice",
                  {{0, -3000, -1, 0, -1}, {0, -3000, -1, 0, int64_t(PAGES_52 - 1)}}},
      Memory_Case{"back_and_forth_under_a_page",
                  {{-2, 2000, -1, 0, -1}, {2, -2000, -1, 0, -1}, {-3, 2500, -1, 0, -1}}}),
   [](const testing::TestParamInfo<Memory_Case> &info) { return std::string(info.param.name); });

TEST_F(Memory, RebuiltFigureNeverAPageOff)
{
   k.snapshot = EINA_TRUE;
   pass();
   // Moves of a few KiB and odd byte counts, up and down, over many passes.
   const int64_t moves_kb[] = {-3, -1, 5, -7, 2, 2, -9, 11, -1, -4, 6, -3, 3, -13, 1};
   // Ten entries against fifteen for the other list, so the pairs of moves repeat only after 30
   // passes. The indexes below use 15 and 10 as plain numbers and have to follow if a list grows.
   const int64_t moves_video[] = {3000, -100, 4095, 1, -5000, 777, 12288, -3, 2049, -2049};
   size_t passes = 60;
   std::vector<std::pair<uint64_t, uint64_t>> machine;
   for (size_t i = 0; i < passes; i++) {
      set(uint64_t(int64_t(available_kb) + moves_kb[i % 15]),
          uint64_t(int64_t(vram_used) + moves_video[i % 10]));
      pass();
      // Records the true figures as they stood at this pass, so that an error which cancels out
      // later is still noticed.
      machine.push_back({used(), vram_used});
   }
   std::vector<State> states = replay(live_log());
   ASSERT_EQ(states.size(), passes + 1);
   for (size_t i = 0; i < passes; i++) {
      // State 0 is the opening pass, so pass i of the loop is state i + 1.
      EXPECT_LT(std::llabs(int64_t(states[i + 1].memory.used - machine[i].first)), 4096) << i;
      EXPECT_LT(std::llabs(int64_t(states[i + 1].memory.video[0].used - machine[i].second)), 4096)
         << i;
   }
}

// ---------------------------------------------------------------------------------------
// Sensors, AC power and batteries (their readers driven by the test)

using Readers = Monitor_Test;

TEST_F(Readers, SensorFloatChangeAndNothingForAStillOne)
{
   std::string root = fixture_copy("sensors-laptop");
   std::string input = root + "/sys/class/hwmon/hwmon0/temp1_input";  // acpitz temp1
   // Set before the readers start, so that the opening value is 41.0 whatever the fixture holds.
   write_text(input, "41000");
   readers_init(root);
   k.snapshot = EINA_TRUE;
   korvantis_monitor_sensors(&k, &info->sensors);
   tick_end();
   std::vector<Record> first = of_kind(written(), SENSORS);
   ASSERT_EQ(first.size(), 1u);
   ASSERT_EQ(first[0].kind, uint32_t(MESSAGE_REFRESH));
   // Ids are not known beforehand, so the sensor is found by its two names in the first list; -1
   // stays if it is missing, and the assertion below stops the test.
   int32_t id = -1;
   for (uint32_t i = 0; i < first[0].number; i++) {
      Sensor_Info s = first[0].object<Sensor_Info>(i);
      if (std::string(s.name) == "acpitz" && std::string(s.child_name) == "temp1") id = s.unique_id;
   }
   ASSERT_GE(id, 0);

   write_text(input, "41500");
   // The order matters: the file is changed, the readers are run, and then the monitor compares
   // what they now hold with its last sample.
   readers_cycle();
   korvantis_monitor_sensors(&k, &info->sensors);
   tick_end();
   std::vector<Record> all = messages(written());
   ASSERT_EQ(all.size(), 1u) << "one sensor moved";
   EXPECT_EQ(all[0].type, uint32_t(SENSOR_VALUE));
   EXPECT_EQ(all[0].number, uint32_t(id));
   EXPECT_EQ(all[0].change, uint32_t(CHANGE_FLOAT));
   // 41.5 - 41.0 is exact in binary, so the change can be compared without a tolerance.
   EXPECT_EQ(all[0].real(), 0.5f);

   readers_cycle();
   korvantis_monitor_sensors(&k, &info->sensors);
   tick_end();
   EXPECT_TRUE(messages(written()).empty());

   State last = replay(live_log()).back();
   for (const Sensor_Info &s : last.sensors)
      if (s.unique_id == id) {
         EXPECT_DOUBLE_EQ(s.value, 41.5);
      }
}

TEST_F(Readers, SensorThatDisappearsIsDeletedAfterTheNextEnumeration)
{
   std::string root = fixture_copy("sensors-laptop");
   readers_init(root);
   k.snapshot = EINA_TRUE;
   korvantis_monitor_sensors(&k, &info->sensors);
   tick_end();
   // In a refresh the number is the count of objects in the list, which the last check uses as its
   // starting point.
   Record list = of_kind(written(), SENSORS)[0];
   std::filesystem::remove_all(root + "/sys/class/hwmon/hwmon3");  // the fan
   readers_cycle(1);
   korvantis_monitor_sensors(&k, &info->sensors);
   tick_end();
   EXPECT_TRUE(messages(written()).empty()) << "not enumerated again yet";
   // Running the sensors through further cycles brings on the new enumeration. Until then the
   // missing directory must not produce a deletion, which the check above holds.
   sensors_cycle(3);
   korvantis_monitor_sensors(&k, &info->sensors);
   tick_end();
   std::vector<Record> all = messages(written());
   ASSERT_EQ(all.size(), 1u);
   EXPECT_EQ(all[0].kind, uint32_t(MESSAGE_DEL));
   State last = replay(live_log()).back();
   EXPECT_EQ(last.sensors.size(), list.number - 1);
}

TEST_F(Readers, AcStateByteBothWays)
{
   std::string root = fixture_copy("power-energy-units");
   std::string online = root + "/sys/class/power_supply/AC/online";
   readers_init(root);
   k.snapshot = EINA_TRUE;
   korvantis_monitor_power(&k, &info->power);
   tick_end();
   std::vector<Record> first = messages(written());
   ASSERT_EQ(first.size(), 1u);
   EXPECT_EQ(first[0].kind, uint32_t(MESSAGE_REFRESH));
   EXPECT_EQ(first[0].type, uint32_t(POWER));
   EXPECT_EQ(first[0].payload, std::string(1, '\1'));

   // Going from 1 to 0 would be -1 as a difference, so an expected payload of 0 tells the two
   // forms apart; going back to 1 covers the other direction.
   for (const char *state : {"0", "1"}) {
      write_text(online, state);
      readers_cycle();
      korvantis_monitor_power(&k, &info->power);
      tick_end();
      std::vector<Record> all = messages(written());
      ASSERT_EQ(all.size(), 1u) << state;
      EXPECT_EQ(all[0].kind, uint32_t(MESSAGE_CHANGE));
      EXPECT_EQ(all[0].type, uint32_t(POWER_AC));
      EXPECT_EQ(all[0].change, uint32_t(CHANGE_I8));
      EXPECT_EQ(all[0].payload, std::string(1, char(state[0] - '0'))) << "the state itself";
   }
   std::vector<State> states = replay(live_log());
   ASSERT_EQ(states.size(), 3u);
   EXPECT_EQ(states[0].power, 1);
   EXPECT_EQ(states[1].power, 0);
   EXPECT_EQ(states[2].power, 1);
}

TEST_F(Readers, BatteryChargesModuloTwoToTheThirtyTwoAndPercentAsFloat)
{
   std::string root = fixture_copy("power-energy-units");
   std::string bat = root + "/sys/class/power_supply/BAT0/";
   // The files are in µWh and the records in mWh. A full charge of 100000 mWh makes 500 mWh
   // exactly half a percent, which keeps the float figures exact.
   write_text(bat + "energy_full", "100000000");  // µWh: 100000 mWh
   write_text(bat + "energy_now", "50000000");
   readers_init(root);
   k.snapshot = EINA_TRUE;
   korvantis_monitor_batteries(&k, &info->batteries);
   tick_end();
   std::vector<Record> first = messages(written());
   ASSERT_EQ(first.size(), 1u);
   ASSERT_EQ(first[0].number, 1u) << "the mouse battery is not the system's";
   int32_t id = first[0].object<Battery_Info>().unique_id;

   struct Step {
      const char *energy_now;
      // The number beside BATTERY_PERCENT is a filler and is not compared; the percentage is
      // checked through the percent member, and there 0 means that just its type and width are
      // looked at.
      std::vector<std::pair<uint32_t, int64_t>> changes;  // in the order written
      float percent;
   } steps[] = {
      {"49999000", {{BATTERY_PERCENT, 0}, {BATTERY_CHARGE_CURRENT, 4294967295}}, 0},
      {"49500000", {{BATTERY_PERCENT, 0}, {BATTERY_CHARGE_CURRENT, 4294966797}}, 0},
      {"49500000", {}, 0},
      {"50000000", {{BATTERY_PERCENT, 0}, {BATTERY_CHARGE_CURRENT, 500}}, 0.5f},
   };
   for (const Step &s : steps) {
      write_text(bat + "energy_now", s.energy_now);
      readers_cycle();
      korvantis_monitor_batteries(&k, &info->batteries);
      tick_end();
      std::vector<Record> all = messages(written());
      ASSERT_EQ(all.size(), s.changes.size()) << s.energy_now;
      // Compared position by position, so the percentage has to be written before the charge.
      for (size_t i = 0; i < all.size(); i++) {
         EXPECT_EQ(all[i].type, s.changes[i].first) << s.energy_now;
         EXPECT_EQ(all[i].number, uint32_t(id));
         if (all[i].type == BATTERY_PERCENT) {
            EXPECT_EQ(all[i].change, uint32_t(CHANGE_FLOAT));
            if (s.percent != 0) {
               EXPECT_EQ(all[i].real(), s.percent);
            }
         } else {
            EXPECT_EQ(all[i].value(), s.changes[i].second) << s.energy_now;
            // A fall shows up as a number near 2^32, too large for a signed 32-bit change, and
            // takes 64 bits. The rise of 500 fits in 16.
            EXPECT_EQ(all[i].change,
                      uint32_t(s.changes[i].second > INT32_MAX ? CHANGE_I64 : CHANGE_I16));
         }
      }
   }
   State last = replay(live_log()).back();
   ASSERT_EQ(last.batteries.size(), 1u);
   // The changes -1, -499 and +500 cancel out, but two of them travelled as 4294967295 and
   // 4294966797. The client ends at 50000 only if its sum wraps at 32 bits.
   EXPECT_EQ(last.batteries[0].charge_current, 50000u);
   EXPECT_EQ(last.batteries[0].charge_full, 100000u);
   EXPECT_FLOAT_EQ(last.batteries[0].percent, 50.0f);
}

TEST_F(Readers, BatteryPercentHalfAPointDown)
{
   std::string root = fixture_copy("power-energy-units");
   std::string bat = root + "/sys/class/power_supply/BAT0/";
   write_text(bat + "energy_full", "100000000");
   write_text(bat + "energy_now", "50000000");
   readers_init(root);
   k.snapshot = EINA_TRUE;
   korvantis_monitor_batteries(&k, &info->batteries);
   tick_end();
   written();
   write_text(bat + "energy_now", "49500000");
   readers_cycle();
   korvantis_monitor_batteries(&k, &info->batteries);
   tick_end();
   std::vector<Record> percent = changes_of(written(), BATTERY_PERCENT);
   ASSERT_EQ(percent.size(), 1u);
   // 49500 of 100000 mWh is 49.5 percent. Unlike the charge, the percentage keeps its sign when it
   // falls.
   EXPECT_EQ(percent[0].real(), -0.5f);
}

// ---------------------------------------------------------------------------------------
// Network interfaces

class Network : public Monitor_Test {
 protected:
   std::string root;
   void SetUp() override
   {
      Monitor_Test::SetUp();
      root = fixture_copy("network-index-hole");
      korvantis_system_root_set(root.c_str());
   }
   void set_rx(const char *iface, uint64_t bytes)
   {
      write_text(root + "/sys/class/net/" + iface + "/statistics/rx_bytes", std::to_string(bytes));
   }
   // Unlike the other fixtures' pass(), this one leaves poll_time alone, because the rates depend
   // on it and the test sets the seconds itself.
   std::vector<Record> pass()
   {
      korvantis_monitor_network(&k, &info->network);
      tick_end();
      return written();
   }
};

TEST_F(Network, RatesPerSecondAndZeroForACounterGoingBack)
{
   // The fixture's received bytes for this interface, already past 32 bits, so the small changes
   // below apply to a 64-bit total.
   const uint64_t start = 5000000000;  // wlp4s0
   k.snapshot = EINA_TRUE;
   std::vector<Record> first = messages(pass());
   ASSERT_EQ(first.size(), 1u);
   ASSERT_EQ(first[0].number, 3u);
   int32_t id = -1;
   for (uint32_t i = 0; i < 3; i++) {
      Interface_Info iface = first[0].object<Interface_Info>(i);
      EXPECT_EQ(iface.rate_in, 0u);
      if (std::string(iface.name) == "wlp4s0") id = iface.unique_id;
   }
   EXPECT_EQ(std::string(first[0].object<Interface_Info>(0).name), "enp3s0") << "sorted by name";

   // The rate is the growth of the counter over the seconds since the last pass: 1000000 bytes in
   // 2 seconds is 500000. With no second gone by the interval is used instead, so 300 / 3 = 100.
   // Total and rate are separate fields, so an idle pass may still write the rate's fall to 0.
   struct Step {
      uint32_t seconds;  // since the last pass
      int32_t interval;
      uint64_t rx;
      int64_t total_change;
      uint32_t total_width;
      int64_t rate_change;  // 0: none
      uint64_t rate;
   } steps[] = {
      {2, 1, start + 1000000, 1000000, CHANGE_I32, 500000, 500000},
      {1, 1, start + 1000000 - 10, -10, CHANGE_I8, -500000, 0},  // backwards: rate 0
      {0, 3, start + 1000000 + 290, 300, CHANGE_I16, 100, 100},  // same second: / interval
      {1, 3, start + 1000000 + 290, 0, 0, -100, 0},              // idle
      {1, 3, start + 1000000 + 290, 0, 0, 0, 0},                 // idle, nothing at all
   };
   for (const Step &s : steps) {
      k.poll_time += s.seconds;
      k.interval = s.interval;
      set_rx("wlp4s0", s.rx);
      std::vector<Record> all = messages(pass());
      std::vector<Record> total = changes_of(all, NETWORK_TOTAL_IN);
      std::vector<Record> rate = changes_of(all, NETWORK_RATE_IN);
      // Counts the messages of all interfaces and fields, so a stray change anywhere else also
      // fails the step.
      EXPECT_EQ(all.size(), size_t(s.total_change != 0) + size_t(s.rate_change != 0)) << s.rx;
      if (s.total_change) {
         ASSERT_EQ(total.size(), 1u);
         EXPECT_EQ(total[0].number, uint32_t(id));
         EXPECT_EQ(total[0].value(), s.total_change);
         EXPECT_EQ(total[0].change, s.total_width);
      }
      if (s.rate_change) {
         ASSERT_EQ(rate.size(), 1u);
         EXPECT_EQ(rate[0].value(), s.rate_change);
      }
   }
   State last = replay(live_log()).back();
   const Interface_Info *wlan = State::named(last.network, "wlp4s0");
   ASSERT_NE(wlan, nullptr);
   // The three moves of +1000000, -10 and +300 add up to 1000290; the step backwards is carried by
   // the total although its rate was 0.
   EXPECT_EQ(wlan->total_in, start + 1000000 + 290);
   EXPECT_EQ(wlan->rate_in, 0u);
   EXPECT_EQ(State::named(last.network, "lo")->total_in, 123456u);
}

// ---------------------------------------------------------------------------------------
// File systems, measured through the reader's statfs hook

std::mutex g_fs_lock;
std::map<std::string, std::pair<uint64_t, uint64_t>> g_fs;  // mount -> blocks, free blocks

// Stands in for statfs. A mount that the test has not set gets 1000 blocks, all of them free, so
// its used figure is a constant 0 and causes no changes of its own.
int _fake_statfs(const char *mount, struct statfs *out)
{
   // set_blocks() takes the same lock, so a measurement sees total and free blocks from one
   // setting and not half of each.
   std::lock_guard<std::mutex> guard(g_fs_lock);
   memset(out, 0, sizeof(*out));
   auto it = g_fs.find(mount);
   out->f_type = 0xEF53;
   out->f_bsize = 4096;
   out->f_frsize = 4096;
   out->f_blocks = it == g_fs.end() ? 1000 : it->second.first;
   out->f_bfree = it == g_fs.end() ? 1000 : it->second.second;
   return 0;
}

class File_Systems : public Monitor_Test {
 protected:
   std::string root;
   std::string table;
   void SetUp() override
   {
      Monitor_Test::SetUp();
      root = fixture_copy("file-systems-ext4-only");
      table = read_file(root + "/proc/self/mountinfo");
      korvantis_system_root_set(root.c_str());
      // Installed before the first pass, so that the sizes come from g_fs and not from the disks
      // of the machine running the test.
      file_systems_statfs_set(_fake_statfs);
      set_blocks("/", 1000000, 750000);
   }
   void TearDown() override
   {
      // The hook is a process-wide setting, so it is taken out again before the next test runs.
      // The entries in g_fs stay, and SetUp() resets the one for "/".
      file_systems_statfs_set(nullptr);
      Monitor_Test::TearDown();
   }
   void set_blocks(const char *mount, uint64_t blocks, uint64_t free_blocks)
   {
      std::lock_guard<std::mutex> guard(g_fs_lock);
      g_fs[mount] = {blocks, free_blocks};
   }
   // Writes the fixture's original table plus the extra lines, so a call replaces the extras of
   // the one before: leaving a mount out unmounts it.
   void mounts(const std::string &extra)
   {
      ASSERT_TRUE(write_file(root + "/proc/self/mountinfo", table + extra));
   }
   std::vector<Record> pass()
   {
      k.poll_time++;
      korvantis_monitor_file_systems(&k, &info->file_systems);
      tick_end();
      return written();
   }
};

TEST_F(File_Systems, UsedChangesAndMountsComingAndGoing)
{
   k.snapshot = EINA_TRUE;
   std::vector<Record> first = messages(pass());
   ASSERT_EQ(first.size(), 1u);
   ASSERT_EQ(first[0].number, 3u);
   EXPECT_EQ(std::string(first[0].object<File_System_Info>(0).path), "/dev/sda1") << "by path";

   // 262144 blocks of 4096 bytes are 1073741824 bytes, which still fits a signed 32-bit change in
   // both directions.
   set_blocks("/", 1000000, 750000 - 262144);  // 2^30 bytes more in use
   std::vector<Record> used = changes_of(pass(), FILE_SYSTEM_USED);
   ASSERT_EQ(used.size(), 1u);
   EXPECT_EQ(used[0].value(), 1073741824);
   EXPECT_EQ(used[0].change, uint32_t(CHANGE_I32));
   set_blocks("/", 1000000, 750000);
   used = changes_of(pass(), FILE_SYSTEM_USED);
   ASSERT_EQ(used.size(), 1u);
   EXPECT_EQ(used[0].value(), -1073741824) << "files deleted";

   // The same source on two mount points is two objects.
   const std::string usb =
      "40 26 8:17 / /media/a rw - vfat /dev/sdb1 rw\n41 26 8:17 / /media/b rw - vfat /dev/sdb1 "
      "rw\n";
   mounts(usb);
   std::vector<Record> adds = messages(pass(), MESSAGE_ADD);
   ASSERT_EQ(adds.size(), 2u);
   EXPECT_EQ(adds[0].number, 1u);
   int32_t a = adds[0].object<File_System_Info>().unique_id;
   int32_t b = adds[1].object<File_System_Info>().unique_id;
   // The first list took ids 0 to 2, so the two new mounts get 3 and 4.
   EXPECT_EQ(a, 3);
   EXPECT_EQ(b, 4);

   // Unmounting deletes; mounting again gets the lowest free id.
   mounts("41 26 8:17 / /media/b rw - vfat /dev/sdb1 rw\n");
   std::vector<Record> dels = messages(pass(), MESSAGE_DEL);
   ASSERT_EQ(dels.size(), 1u);
   EXPECT_EQ(dels[0].number, uint32_t(a));
   mounts(usb);
   adds = messages(pass(), MESSAGE_ADD);
   // The mount on /media/b stayed in the table throughout, so /media/a alone is new, and it takes
   // the id 3 that its deletion released.
   ASSERT_EQ(adds.size(), 1u);
   EXPECT_EQ(adds[0].object<File_System_Info>().unique_id, a);

   State last = replay(live_log()).back();
   // The three original mounts and the two on /media, counted after the client has worked through
   // the additions, the deletion and the reused id.
   EXPECT_EQ(last.file_systems.size(), 5u);
}

}  // namespace
