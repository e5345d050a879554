// The days kept beside the last 24 hours: an hour's files moved into the day of their first
// records before their name comes round again, the caps pruning the oldest day first, a cut
// move or removal set right at the next start, and links planted in days/ never followed.
#include <Korvantis_Client.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/korvantis_util.h"
#include "log/korvantis_log.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr time_t DAY = 86400;

std::string dir()
{
   return kvtest::log_dir();
}

std::string days()
{
   return dir() + "/days";
}

// Local noon of the day `back` days before today.
time_t noon(int back)
{
   time_t now = time(nullptr);
   struct tm t = kvtest::local_time(now - back * DAY);
   t.tm_hour = 12;
   t.tm_min = t.tm_sec = 0;
   t.tm_isdst = -1;
   return mktime(&t);
}

// An archive of name `copy` in the log directory whose first record is at `first`, `pad`
// bytes of records long.
void archive_make(const std::string &copy, time_t first, size_t pad = 64)
{
   std::string path = dir() + "/" + copy;
   std::vector<uint32_t> words = {EVENT_BROADCAST, uint32_t(first)};
   words.resize(2 + pad / 4, EVENT_SNAPSHOT);
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   ASSERT_GE(fd, 0);
   ASSERT_TRUE(korvantis_log_frame_append(fd, words.data(), words.size() * 4));
   close(fd);
   ASSERT_TRUE(korvantis_log_compress(path.c_str(), EINA_FALSE));
   unlink(path.c_str());
}

std::vector<std::string> listing(const std::string &path)
{
   std::vector<std::string> names;
   std::error_code ec;
   for (const auto &e : fs::directory_iterator(path, ec)) names.push_back(e.path().filename());
   std::sort(names.begin(), names.end());
   return names;
}

class Days : public testing::Test {
 protected:
   Korvantis_Config config = {};
   void SetUp() override
   {
      korvantis_cache_dir_reset();
      ASSERT_TRUE(korvantis_log_directory_ensure());
      config.version = KORVANTIS_CONFIG_VERSION;
      config.log.rotate_every_hour = 1;
      config.log.save_history = 1;
      config.history_days = 7;
   }
   // The rotation of hour HH today, which names its copy HH.
   void file(const char *hour)
   {
      korvantis_days_file(&config, dir() + "/" + hour, int64_t(time(nullptr)) - 60);
   }
};

TEST_F(Days, AnHourMovesWithEveryFileOfItsNameIntoTheDayOfItsFirstRecords)
{
   // First records a minute before midnight two days ago: the files were written later,
   // but the day is the records'.
   time_t first = noon(2) + 12 * 3600 - 60;
   std::string day = korvantis_day_name(first);
   ASSERT_NO_FATAL_FAILURE(archive_make("23", first));
   ASSERT_TRUE(kvtest::write_file(dir() + "/23.sum", "sum"));
   ASSERT_TRUE(kvtest::write_file(dir() + "/23.resources.lz4.size", "1-1,"));
   ASSERT_TRUE(kvtest::write_file(dir() + "/23.lz4.tmp", "being written"));
   ASSERT_TRUE(kvtest::write_file(dir() + "/230.lz4", "another name"));
   // The rotation's own copy, still to be compressed, is no file of yesterday's.
   std::string frame_magic("\x04\x22\x4d\x18 frames", 10);
   ASSERT_TRUE(kvtest::write_file(dir() + "/23.resources", frame_magic));

   file("23");
   EXPECT_EQ(
      listing(days() + "/" + day),
      (std::vector<std::string>{"23.lz4", "23.lz4.size", "23.lz4.sum", "23.resources.lz4.size",
                                "23.sum"}));
   for (const char *stays : {"23.lz4.tmp", "230.lz4", "23.resources"})
      EXPECT_TRUE(kvtest::file_exists(dir() + "/" + stays)) << stays;
   EXPECT_FALSE(kvtest::file_exists(days() + "/.filing"));
   int32_t size = 0;
   char *out = korvantis_log_decompress((days() + "/" + day + "/23.lz4").c_str(), &size);
   EXPECT_NE(out, nullptr) << "the archive reads where it was moved, with its index";
   free(out);
}

TEST_F(Days, NothingMovesWithoutDaysOrForAnHourOfThePeriodBeingRotated)
{
   ASSERT_NO_FATAL_FAILURE(archive_make("10", noon(1)));
   config.history_days = 0;
   file("10");
   EXPECT_FALSE(kvtest::file_exists(days())) << "0 days: the archive is replaced, as ever";
   config.history_days = 7;
   // Another stream's archive of this very period (its rotation came first) stays.
   korvantis_days_file(&config, dir() + "/10", int64_t(noon(1)) - 60);
   EXPECT_FALSE(kvtest::file_exists(days()));
   file("10");
   EXPECT_TRUE(kvtest::file_exists(days() + "/" + korvantis_day_name(noon(1)) + "/10.lz4"));
}

TEST_F(Days, TheSecondPassOfAnHourInOneDayCarriesItsOffsetFromUtc)
{
   setenv("TZ", "Europe/Berlin", 1);
   tzset();
   // 25 October 2026: the clocks go back from 03:00 CEST to 02:00 CET.
   time_t first_pass = 1792887600;          // 02:20 CEST
   time_t second_pass = first_pass + 3600;  // 02:20 CET
   ASSERT_EQ(korvantis_day_name(first_pass), "2026-10-25");
   ASSERT_NO_FATAL_FAILURE(archive_make("02", first_pass));
   file("02");
   ASSERT_NO_FATAL_FAILURE(archive_make("02", second_pass));
   file("02");
   EXPECT_EQ(
      listing(days() + "/2026-10-25"),
      (std::vector<std::string>{"02+0100.lz4", "02+0100.lz4.size", "02+0100.lz4.sum", "02.lz4",
                                "02.lz4.size", "02.lz4.sum"}));
}

struct Prune_Case {
   const char *name;
   int history_days;
   int history_max_mb;
   // Days planted (days back from today) with their sizes in KiB.
   std::vector<std::pair<int, int>> planted;
   // KiB of the last 24 hours in the log directory.
   int recent_kib;
   // The days (back) left.
   std::vector<int> left;
   bool floor_said;
};

void PrintTo(const Prune_Case &c, std::ostream *os)
{
   *os << c.name;
}

class Days_Prune : public Days, public testing::WithParamInterface<Prune_Case> {};

TEST_P(Days_Prune, TheOldestDayGoesFirstAndNothingOutsideTheDays)
{
   const Prune_Case &c = GetParam();
   config.history_days = c.history_days;
   config.history_max_mb = c.history_max_mb;
   for (auto [back, kib] : c.planted) {
      std::string day = days() + "/" + korvantis_day_name(noon(back));
      fs::create_directories(day);
      ASSERT_TRUE(kvtest::write_file(day + "/12.lz4", std::string(size_t(kib) * 1024, 'x')));
   }
   ASSERT_TRUE(
      kvtest::write_file(dir() + "/11.lz4", std::string(size_t(c.recent_kib) * 1024, 'r')));
   ASSERT_TRUE(kvtest::write_file(dir() + "/korvantis.log", "live"));
   testing::internal::CaptureStderr();
   korvantis_days_prune(&config);
   korvantis_days_prune(&config);
   std::string said = testing::internal::GetCapturedStderr();

   std::vector<std::string> left;
   for (int back : c.left) left.push_back(korvantis_day_name(noon(back)));
   std::sort(left.begin(), left.end());
   EXPECT_EQ(listing(days()), left);
   EXPECT_TRUE(kvtest::file_exists(dir() + "/11.lz4"));
   EXPECT_TRUE(kvtest::file_exists(dir() + "/korvantis.log"));
   EXPECT_EQ(kvtest::count_of(said, "no day is kept"), c.floor_said ? 1u : 0u) << said;
}

const Prune_Case kPruneCases[] = {
   {"days_cap", 2, 0, {{1, 1}, {2, 1}, {3, 1}, {5, 1}}, 1, {1, 2}, false},
   {"no_days_kept", 0, 0, {{1, 1}, {2, 1}}, 1, {}, false},
   {"size_cap", 7, 1, {{1, 300}, {2, 300}, {3, 300}}, 200, {1, 2}, false},
   {"within_both", 7, 2048, {{1, 300}, {2, 300}}, 200, {1, 2}, false},
   {"floor", 7, 1, {{1, 100}, {2, 100}}, 1100, {}, true},
};

INSTANTIATE_TEST_SUITE_P(Caps, Days_Prune, testing::ValuesIn(kPruneCases),
                         [](const testing::TestParamInfo<Prune_Case> &info) {
                            return std::string(info.param.name);
                         });

TEST_F(Days, ACutMoveIsFinishedAndACutRemovalCompletedAtStart)
{
   time_t first = noon(1);
   std::string day = korvantis_day_name(first);
   ASSERT_NO_FATAL_FAILURE(archive_make("07", first));
   // The stop came after the archive had moved, before its index did.
   fs::create_directories(days() + "/" + day);
   fs::rename(dir() + "/07.lz4", days() + "/" + day + "/07.lz4");
   ASSERT_TRUE(kvtest::write_file(days() + "/.filing", "07 " + day + " 07\n"));
   // ... and during the removal of a day.
   fs::create_directories(days() + "/.2026-01-01.removing/sub");
   ASSERT_TRUE(kvtest::write_file(days() + "/.2026-01-01.removing/sub/05.lz4", "x"));

   korvantis_days_recover();
   EXPECT_EQ(listing(days() + "/" + day),
             (std::vector<std::string>{"07.lz4", "07.lz4.size", "07.lz4.sum"}));
   EXPECT_EQ(listing(days()), (std::vector<std::string>{day}));
   EXPECT_FALSE(kvtest::file_exists(dir() + "/07.lz4.size"));
}

TEST_F(Days, LinksPlantedInTheDaysAreRemovedAndNeverFollowed)
{
   // Elsewhere, of the user's: files that must survive.
   std::string elsewhere = kvtest::home_dir() + "/precious";
   fs::create_directories(elsewhere);
   ASSERT_TRUE(kvtest::write_file(elsewhere + "/12.lz4", "keep"));
   std::string old_day = korvantis_day_name(noon(30));
   std::string day = korvantis_day_name(noon(1));
   fs::create_directories(days() + "/" + korvantis_day_name(noon(2)));
   fs::create_symlink(elsewhere, days() + "/" + old_day);
   fs::create_symlink(elsewhere, days() + "/" + day);

   // A move into a day whose name is a link makes a directory in its place.
   ASSERT_NO_FATAL_FAILURE(archive_make("12", noon(1)));
   file("12");
   EXPECT_TRUE(fs::is_directory(fs::symlink_status(days() + "/" + day)));
   EXPECT_TRUE(kvtest::file_exists(days() + "/" + day + "/12.lz4"));
   // The pruning of a day that is a link removes the link alone.
   config.history_days = 2;
   korvantis_days_prune(&config);
   EXPECT_FALSE(fs::exists(fs::symlink_status(days() + "/" + old_day)));
   EXPECT_EQ(listing(elsewhere), (std::vector<std::string>{"12.lz4"}));
   // A link inside a day that goes is removed, not what it leads to.
   fs::create_symlink(elsewhere, days() + "/" + day + "/link");
   config.history_days = 0;
   korvantis_days_prune(&config);
   EXPECT_EQ(listing(days()), std::vector<std::string>{});
   EXPECT_EQ(kvtest::read_file(elsewhere + "/12.lz4"), "keep");
}

TEST_F(Days, AFullDiskCostsTheOldestDay)
{
   EXPECT_FALSE(korvantis_days_remove_oldest()) << "no day to remove";
   for (int back : {3, 1, 2}) fs::create_directories(days() + "/" + korvantis_day_name(noon(back)));
   EXPECT_TRUE(korvantis_days_remove_oldest());
   std::vector<std::string> left = {korvantis_day_name(noon(2)), korvantis_day_name(noon(1))};
   EXPECT_EQ(listing(days()), left);
}

}  // namespace
