// The names a rotation leaves in the log directory, built only by the path operations: the
// copy of an hour (or minute), its archive and index, and the names beside any copy.
#include <gtest/gtest.h>

#include <string>

#include "base/korvantis_util.h"
#include "test_support.h"

namespace {

struct Hour_Case {
   int hour;
   int minute;  // < 0: hourly rotation
   const char *copy;
};

const Hour_Case hour_cases[] = {
   {0, -1, "00"},    {9, -1, "09"},   {23, -1, "23"},
   {9, 41, "09-41"}, {0, 0, "00-00"}, {23, 59, "23-59"},
};

TEST(Path_Names, CopyArchiveAndIndexOfAnHour)
{
   const std::string dir = kvtest::log_dir();
   for (const Hour_Case &c : hour_cases) {
      SCOPED_TRACE(c.copy);
      EXPECT_EQ(korvantis_copy_path(c.hour, c.minute), dir + "/" + c.copy);
      EXPECT_EQ(korvantis_archive_path(c.hour, c.minute), dir + "/" + c.copy + ".lz4");
      EXPECT_EQ(korvantis_index_path(c.hour, c.minute), dir + "/" + c.copy + ".lz4.size");
      EXPECT_TRUE(korvantis_copy_name_is(c.copy));
   }
}

TEST(Path_Names, NamesBesideAFile)
{
   EXPECT_EQ(korvantis_archive_name("/x/13"), "/x/13.lz4");
   EXPECT_EQ(korvantis_index_name("/x/13"), "/x/13.lz4.size");
   EXPECT_EQ(korvantis_archive_index_name("/x/13.lz4"), "/x/13.lz4.size");
   EXPECT_EQ(korvantis_partial_name("/x/13.lz4"), "/x/13.lz4.tmp");
   EXPECT_EQ(korvantis_log_file("korvantis.lock"), kvtest::log_dir() + "/korvantis.lock");
}

struct Name_Case {
   const char *name;
   bool copy;
};

const Name_Case name_cases[] = {
   {"00", true},     {"23", true},     {"24", false},   {"9", false},      {"09-59", true},
   {"09-60", false}, {"09_41", false}, {"0941", false}, {"09.lz4", false}, {"korvantis.log", false},
   {"", false},      {"ab", false},
};

TEST(Path_Names, WhatACopyIsCalled)
{
   for (const Name_Case &c : name_cases)
      EXPECT_EQ(korvantis_copy_name_is(c.name), c.copy) << '"' << c.name << '"';
}

TEST(Path_Names, ConfigurationBelowHome)
{
   EXPECT_EQ(korvantis_config_directory("/home/u"), "/home/u/.config/korvantis");
   EXPECT_EQ(korvantis_config_file("/home/u"), "/home/u/.config/korvantis/korvantis.cfg");
   // Built in 1024 bytes: a path that does not fit is no path.
   EXPECT_EQ(korvantis_config_file(("/" + std::string(1000, 'h')).c_str()), "");
}

}  // namespace
