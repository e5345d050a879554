// CPU cores: counters, frequency and temperature from fixture trees and from this machine.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

#include "system_fixture.h"

using namespace kvtest;

namespace {

struct Core_Expect {
   uint64_t total, idle;
   int32_t freq, temp;
};

struct Cores_Case {
   const char *fixture;
   int count;
   std::vector<Core_Expect> cores;
   int min, max, min_max_result;
};

// Counters that an offline CPU (one /proc/stat leaves out) must keep.
constexpr uint64_t KEPT_TOTAL = 777, KEPT_IDLE = 555;

class Cores_Fixture : public ::testing::TestWithParam<Cores_Case> {};

TEST_P(Cores_Fixture, readers_give_the_figures_of_the_tree)
{
   const Cores_Case &c = GetParam();
   Root_Scope root(fixture(c.fixture));
   EXPECT_EQ(cores_count(), c.count);
   EXPECT_EQ(cores_online_count(), c.count);
   Eina_List *cores = cores_find();
   ASSERT_EQ(int(eina_list_count(cores)), c.count);
   for (int i = 0; i < c.count; i++) {
      Core_Info *core = nth<Core_Info>(cores, unsigned(i));
      EXPECT_EQ(std::string(core->name), "cpu" + std::to_string(i));
      EXPECT_EQ(core->id, i);
      EXPECT_EQ(core->top_id, i);
      EXPECT_EQ(core->total, 0u);
      EXPECT_EQ(core->freq, 0);
      core->total = KEPT_TOTAL;
      core->idle = KEPT_IDLE;
   }
   cores_update(cores);
   for (int i = 0; i < c.count; i++) {
      SCOPED_TRACE("cpu" + std::to_string(i));
      Core_Info *core = nth<Core_Info>(cores, unsigned(i));
      EXPECT_EQ(core->total, c.cores[size_t(i)].total);
      EXPECT_EQ(core->idle, c.cores[size_t(i)].idle);
      EXPECT_EQ(core->freq, c.cores[size_t(i)].freq);
      EXPECT_EQ(core->temp, c.cores[size_t(i)].temp);
      EXPECT_EQ(core->percent, 0);
      EXPECT_EQ(core->unique_id, 0);
      EXPECT_EQ(core_id_frequency(i), c.cores[size_t(i)].freq);
      EXPECT_EQ(core_id_temperature(i), c.cores[size_t(i)].temp);
   }
   EXPECT_EQ(cores_frequency(), c.cores[0].freq);
   int min = -5, max = -5;
   EXPECT_EQ(cores_frequency_min_max(&min, &max), c.min_max_result);
   EXPECT_EQ(min, c.min);
   EXPECT_EQ(max, c.max);
   list_free(cores);
}

INSTANTIATE_TEST_SUITE_P(
   Trees, Cores_Fixture,
   ::testing::Values(
      // Guest time is inside user and not counted twice; idle takes iowait; coretemp's
      // "Core N" reaches both threads of core N.
      Cores_Case{"cpu-four-cpufreq-coretemp",
                 4,
                 {{1190, 1020, 2400000, 48},
                  {2300, 2000, 1800000, 49},
                  {3547, 3050, 800000, 48},
                  {5700, 5000, 3100000, 49}},
                 800000,
                 3600000,
                 0},
      // cpu2 is offline: it keeps its counters; frequency from /proc/cpuinfo.
      Cores_Case{"cpu-four-cpuinfo-no-sensors",
                 4,
                 {{1163, 1010, 2495312, -999},
                  {2300, 2000, 2495312, -999},
                  {KEPT_TOTAL, KEPT_IDLE, -1, -999},
                  {3450, 3000, 1199998, -999}},
                 -5,
                 -5,
                 -1},
      // k10temp: Tdie for every core (Tctl carries an offset).
      Cores_Case{
         "cpu-two-k10temp", 2, {{120, 100, 3700000, 45}, {240, 200, 3700000, 45}}, -5, -5, -1},
      // No frequency anywhere; the CPU thermal zone for all, truncated toward zero.
      Cores_Case{"cpu-two-thermal-zone", 2, {{12, 10, -1, -2}, {12, 10, -1, -2}}, -5, -5, -1},
      // coretemp registered the older way: its name and inputs in the chip's device/.
      Cores_Case{"hwmon-device-dir-old-kernel",
                 2,
                 {{1530, 1310, -1, 50}, {1570, 1320, -1, 51}},
                 -5,
                 -5,
                 -1},
      // Two sockets whose packages are "Physical id N": each CPU its own socket's core.
      Cores_Case{
         "cpu-two-sockets-physical-id",
         4,
         {{940, 800, -1, 41}, {1880, 1600, -1, 52}, {2820, 2400, -1, 43}, {3760, 3200, -1, 54}},
         -5,
         -5,
         -1}),
   [](const auto &info) {
      std::string n = info.param.fixture;
      for (char &ch : n)
         if (ch == '-') ch = '_';
      return n;
   });

TEST(Cores, a_missing_tree_gives_no_cores)
{
   Root_Scope root(home_dir() + "/nothing-here");
   EXPECT_EQ(cores_count(), 0);
   EXPECT_EQ(cores_find(), nullptr);
   EXPECT_EQ(core_id_frequency(0), -1);
   EXPECT_EQ(core_id_temperature(0), -999);
   cores_update(nullptr);
}

TEST(Cores, records_beyond_the_count_are_left_alone)
{
   Root_Scope root(fixture("cpu-two-k10temp"));
   Eina_List *cores = cores_find();
   auto *extra = static_cast<Core_Info *>(calloc(1, sizeof(Core_Info)));
   extra->id = 9;
   extra->total = 5;
   extra->freq = 7;
   cores = eina_list_append(cores, extra);
   cores_update(cores);
   EXPECT_EQ(extra->total, 5u);
   EXPECT_EQ(extra->freq, 7);
   EXPECT_EQ(nth<Core_Info>(cores, 1)->total, 240u);
   list_free(cores);
}

TEST(Cores, name_field_is_zero_filled_and_null_root_is_the_machine)
{
   {
      Root_Scope root(fixture("cpu-four-cpufreq-coretemp"));
      Eina_List *cores = cores_find();
      const char expect[16] = {'c', 'p', 'u', '3'};
      EXPECT_EQ(memcmp(nth<Core_Info>(cores, 3)->name, expect, sizeof(expect)), 0);
      list_free(cores);
      EXPECT_EQ(cores_count(), 4);
   }
   korvantis_system_root_set(nullptr);
   EXPECT_EQ(cores_count(), sysconf(_SC_NPROCESSORS_CONF));
}

TEST(Cores, temperature_scale_is_fixed)
{
   int min = -1, max = -1;
   EXPECT_EQ(cores_temperature_min_max(&min, &max), 0);
   EXPECT_EQ(min, 0);
   EXPECT_EQ(max, 100);
}

// Counters are read on every pass; the slow figures once a second, and setting the root
// again drops what was kept.
TEST(Cores, counters_every_pass_slow_figures_kept_until_the_root_is_set_again)
{
   std::string root = fixture_copy("cpu-four-cpufreq-coretemp");
   Root_Scope scope(root);
   Eina_List *cores = cores_find();
   auto start = std::chrono::steady_clock::now();
   cores_update(cores);
   ASSERT_EQ(nth<Core_Info>(cores, 0)->freq, 2400000);
   std::string stat = read_file(root + "/proc/stat");
   stat.replace(stat.find("cpu0 100"), 8, "cpu0 200");
   ASSERT_TRUE(write_file(root + "/proc/stat", stat));
   ASSERT_TRUE(
      write_file(root + "/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "1000000\n"));
   ASSERT_TRUE(write_file(root + "/sys/class/hwmon/hwmon1/temp2_input", "70000\n"));
   cores_update(cores);
   double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
   EXPECT_EQ(nth<Core_Info>(cores, 0)->total, 1290u);
   if (elapsed < 0.9) {
      EXPECT_EQ(nth<Core_Info>(cores, 0)->freq, 2400000);
      EXPECT_EQ(nth<Core_Info>(cores, 0)->temp, 48);
   }
   korvantis_system_root_set(root.c_str());
   cores_update(cores);
   EXPECT_EQ(nth<Core_Info>(cores, 0)->freq, 1000000);
   EXPECT_EQ(nth<Core_Info>(cores, 0)->temp, 70);
   list_free(cores);
}

// On this machine: one record per configured CPU, counters that agree with /proc/stat.
TEST(Cores_Real, counts_and_counters_of_this_machine)
{
   long conf = sysconf(_SC_NPROCESSORS_CONF);
   EXPECT_EQ(cores_count(), conf);
   Eina_List *cores = cores_find();
   ASSERT_EQ(long(eina_list_count(cores)), conf);
   cores_update(cores);
   uint64_t sum_total = 0, sum_idle = 0;
   Eina_List *l;
   void *data;
   EINA_LIST_FOREACH(cores, l, data)
   {
      auto *core = static_cast<Core_Info *>(data);
      EXPECT_GE(core->total, core->idle);
      EXPECT_TRUE(core->freq == -1 || core->freq > 0) << core->freq;
      EXPECT_TRUE(core->temp == -999 || (core->temp > -60 && core->temp < 150)) << core->temp;
      sum_total += core->total;
      sum_idle += core->idle;
   }
   // The summary line of /proc/stat, read after the readers: it can only have grown.
   std::ifstream in("/proc/stat");
   std::string cpu;
   uint64_t v[8] = {};
   in >> cpu;
   for (uint64_t &x : v) in >> x;
   uint64_t total = 0;
   for (uint64_t x : v) total += x;
   EXPECT_GT(sum_total, 0u);
   EXPECT_LE(sum_total, total);
   EXPECT_GE(sum_total + 100 * uint64_t(conf), total);  // within a second of ticks per CPU
   EXPECT_LE(sum_idle, v[3] + v[4]);
   // Read again (through the file kept open), the counters move on.
   uint64_t again = sum_total;
   for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        again == sum_total && std::chrono::steady_clock::now() < end;) {
      usleep(20000);
      cores_update(cores);
      again = 0;
      EINA_LIST_FOREACH(cores, l, data) again += static_cast<Core_Info *>(data)->total;
   }
   EXPECT_GT(again, sum_total);
   list_free(cores);
}

}  // namespace
