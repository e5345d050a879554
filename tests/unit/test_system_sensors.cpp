// Sensors: hwmon temperatures and fans, thermal zones, keys that stay unique.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "system_fixture.h"

using namespace kvtest;

namespace {

struct Sensor_Expect {
   const char *name, *child;
   double value;
   int is_fan;
};

struct Sensors_Case {
   const char *fixture;
   std::vector<Sensor_Expect> sensors;
};

class Sensors_Fixture : public ::testing::TestWithParam<Sensors_Case> {};

TEST_P(Sensors_Fixture, chips_fans_and_zones_of_the_tree)
{
   const Sensors_Case &c = GetParam();
   Root_Scope root(fixture(c.fixture));
   Eina_List *list = sensors_find();
   ASSERT_EQ(eina_list_count(list), c.sensors.size());
   std::set<std::string> keys;
   for (unsigned i = 0; i < eina_list_count(list); i++) {
      Sensor_Info *s = nth<Sensor_Info>(list, i);
      SCOPED_TRACE(i);
      EXPECT_STREQ(s->name, c.sensors[i].name);
      EXPECT_STREQ(s->child_name, c.sensors[i].child);
      EXPECT_DOUBLE_EQ(s->value, c.sensors[i].value);
      EXPECT_EQ(s->is_fan, c.sensors[i].is_fan);
      EXPECT_EQ(s->unique_id, 0);
      keys.insert(std::string(s->name) + "." + s->child_name);
      // Each sensor is found again by its key.
      double value = s->value;
      s->value = -1;
      EXPECT_TRUE(sensor_update(s));
      EXPECT_DOUBLE_EQ(s->value, value);
   }
   EXPECT_EQ(keys.size(), eina_list_count(list));
   list_free(list);
}

INSTANTIATE_TEST_SUITE_P(
   Trees, Sensors_Fixture,
   ::testing::Values(
      // hwmon chips in their number order (hwmon10 after hwmon3), temperatures before fans;
      // the acpitz zone has its own hwmon chip and coretemp covers the package zone.
      Sensors_Case{"sensors-laptop",
                   {{"acpitz", "temp1", 40.0, 0},
                    {"nvme-0", "Composite", 38.85, 0},
                    {"nvme-0", "Sensor 1", 38.85, 0},
                    {"coretemp", "Package id 0", 51.0, 0},
                    {"coretemp", "Core 0", 49.0, 0},
                    {"coretemp", "Core 1", 50.5, 0},
                    {"thinkpad", "fan1", 2650.0, 1},
                    {"nvme-1", "Composite", 33.85, 0},
                    {"pch_cannonlake", "thermal_zone2", 45.5, 0}}},
      // Chips registered the older way keep name and inputs in device/ only.
      Sensors_Case{"hwmon-device-dir-old-kernel",
                   {{"coretemp", "Physical id 0", 52.0, 0},
                    {"coretemp", "Core 0", 50.0, 0},
                    {"coretemp", "Core 1", 51.0, 0},
                    {"thinkpad", "temp1", 45.0, 0},
                    {"thinkpad", "temp2", 38.0, 0},
                    {"thinkpad", "fan1", 2900.0, 1},
                    {"acpitz", "temp1", 47.0, 0}}},
      Sensors_Case{"cpu-two-sockets-physical-id",
                   {{"coretemp-0", "Physical id 0", 45.0, 0},
                    {"coretemp-0", "Core 0", 41.0, 0},
                    {"coretemp-0", "Core 1", 43.0, 0},
                    {"coretemp-1", "Physical id 1", 55.0, 0},
                    {"coretemp-1", "Core 0", 52.0, 0},
                    {"coretemp-1", "Core 1", 54.0, 0}}},
      // No CPU chip: the CPU's zone is the only sensor of the CPU, on x86 and on ARM.
      Sensors_Case{"sensors-cpu-zone-without-chip",
                   {{"acpitz", "temp1", 27.8, 0},
                    {"nvme", "Composite", 36.85, 0},
                    {"x86_pkg_temp", "thermal_zone1", 44.0, 0}}},
      Sensors_Case{"cpu-two-thermal-zone", {{"cpu-thermal", "thermal_zone0", -2.5, 0}}}),
   [](const auto &info) {
      std::string n = info.param.fixture;
      for (char &ch : n)
         if (ch == '-') ch = '_';
      return n;
   });

TEST(Sensors, update_reads_the_same_input_again)
{
   std::string root = fixture_copy("sensors-laptop");
   Root_Scope scope(root);
   Eina_List *list = sensors_find();
   Sensor_Info *composite = nth<Sensor_Info>(list, 7);
   ASSERT_STREQ(composite->name, "nvme-1");
   Sensor_Info *fan = nth<Sensor_Info>(list, 6);
   ASSERT_TRUE(write_file(root + "/sys/class/hwmon/hwmon10/temp1_input", "41125\n"));
   ASSERT_TRUE(write_file(root + "/sys/class/hwmon/hwmon3/fan1_input", "0\n"));
   sensors_update(list);
   EXPECT_DOUBLE_EQ(composite->value, 41.125);
   EXPECT_DOUBLE_EQ(fan->value, 0.0);
   // A sensor whose input is gone keeps its value and reports the failure.
   std::filesystem::remove(root + "/sys/class/hwmon/hwmon10/temp1_input");
   EXPECT_FALSE(sensor_update(composite));
   EXPECT_DOUBLE_EQ(composite->value, 41.125);
   Sensor_Info unknown{};
   strcpy(unknown.name, "nosuchchip");
   strcpy(unknown.child_name, "temp1");
   EXPECT_FALSE(sensor_update(&unknown));
   EXPECT_FALSE(sensor_update(nullptr));
   list_free(list);
}

TEST(Sensors, no_source_gives_an_empty_list)
{
   Root_Scope root(fixture("cpu-four-cpuinfo-no-sensors"));
   EXPECT_EQ(sensors_find(), nullptr);
}

// This machine: whatever it has, each key is unique and each value plausible.
TEST(Sensors_Real, keys_unique_values_plausible)
{
   Eina_List *list = sensors_find();
   std::set<std::string> keys;
   Eina_List *l;
   void *data;
   EINA_LIST_FOREACH(list, l, data)
   {
      auto *s = static_cast<Sensor_Info *>(data);
      EXPECT_TRUE(keys.insert(std::string(s->name) + "." + s->child_name).second) << s->name;
      if (!s->is_fan) {
         EXPECT_LT(s->value, 200.0) << s->name << "." << s->child_name;
      }
   }
   list_free(list);
}

}  // namespace
