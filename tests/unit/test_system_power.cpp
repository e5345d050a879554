// Batteries and AC power from power_supply trees.
#include <gtest/gtest.h>

#include "system_fixture.h"

using namespace kvtest;

namespace {

struct Battery_Case {
   const char *fixture;
   const char *name, *vendor, *model;
   int unit;
   uint32_t full, current;
   float percent;
   int ac;
};

class Power_Fixture : public ::testing::TestWithParam<Battery_Case> {};

TEST_P(Power_Fixture, system_battery_and_mains)
{
   const Battery_Case &c = GetParam();
   Root_Scope root(fixture(c.fixture));
   Eina_List *list = batteries_find();
   // Only the system battery: a mouse's battery (scope Device) is not one.
   ASSERT_EQ(eina_list_count(list), 1u);
   Battery_Info *bat = nth<Battery_Info>(list, 0);
   EXPECT_STREQ(bat->name, c.name);
   EXPECT_STREQ(bat->vendor, c.vendor);
   EXPECT_STREQ(bat->model, c.model);
   EXPECT_EQ(bat->unit, c.unit);
   EXPECT_EQ(bat->present, EINA_TRUE);
   EXPECT_EQ(bat->charge_full, 0u);
   EXPECT_EQ(bat->charge_current, 0u);
   batteries_update(list);
   EXPECT_EQ(bat->charge_full, c.full);
   EXPECT_EQ(bat->charge_current, c.current);
   EXPECT_FLOAT_EQ(bat->percent, c.percent);
   EXPECT_EQ(power_ac_present(), c.ac);
   list_free(list);
}

INSTANTIATE_TEST_SUITE_P(
   Trees, Power_Fixture,
   ::testing::Values(
      // energy_* in µWh: mWh, last full capacity; AC online.
      Battery_Case{"power-energy-units", "bat0", "SMP", "5B10W13930", 0, 51300, 38475, 75.0f, 1},
      // charge_* in µAh: mAh; last full 0 falls back to the design capacity; the adapter is
      // offline and an online USB-C supply is not mains.
      Battery_Case{"power-charge-units", "bat1", "LGC", "DELL 7FHHV", 1, 5000, 2500, 50.0f, 0},
      // A fuel gauge that reports only its level: the kernel's capacity, no charges; the
      // supply without a number is bat0.
      Battery_Case{"power-capacity-only", "bat0", "", "", 0, 0, 0, 80.0f, 1}),
   [](const auto &info) {
      std::string n = info.param.fixture;
      for (char &ch : n)
         if (ch == '-') ch = '_';
      return n;
   });

TEST(Power, absent_battery_is_not_refreshed_and_a_vanished_one_reads_zero)
{
   std::string root = fixture_copy("power-energy-units");
   Root_Scope scope(root);
   Eina_List *list = batteries_find();
   Battery_Info *bat = nth<Battery_Info>(list, 0);
   ASSERT_NE(bat, nullptr);
   bat->present = EINA_FALSE;
   battery_update(bat);
   EXPECT_EQ(bat->charge_full, 0u);
   bat->present = EINA_TRUE;
   battery_update(bat);
   EXPECT_EQ(bat->charge_full, 51300u);
   for (const char *f : {"energy_full", "energy_full_design", "energy_now"})
      std::filesystem::remove(root + "/sys/class/power_supply/BAT0/" + f);
   battery_update(bat);
   EXPECT_EQ(bat->charge_full, 0u);
   EXPECT_EQ(bat->charge_current, 0u);
   EXPECT_FLOAT_EQ(bat->percent, 75.0f);  // the kernel's capacity is still there
   std::filesystem::remove(root + "/sys/class/power_supply/BAT0/capacity");
   battery_update(bat);
   EXPECT_EQ(bat->charge_full, 0u);
   EXPECT_FLOAT_EQ(bat->percent, 0.0f);
   battery_update(nullptr);
   list_free(list);
}

TEST(Power, nothing_there_gives_no_batteries_and_no_mains)
{
   Root_Scope root(home_dir() + "/nothing-here");
   EXPECT_EQ(batteries_find(), nullptr);
   EXPECT_EQ(power_ac_present(), 0);
}

TEST(Power_Real, this_machine_answers)
{
   Eina_List *list = batteries_find();
   batteries_update(list);
   Eina_List *l;
   void *data;
   EINA_LIST_FOREACH(list, l, data)
   {
      auto *bat = static_cast<Battery_Info *>(data);
      EXPECT_LE(bat->charge_current, bat->charge_full + bat->charge_full / 5) << bat->name;
   }
   int ac = power_ac_present();
   EXPECT_TRUE(ac == 0 || ac == 1);
   list_free(list);
}

}  // namespace
