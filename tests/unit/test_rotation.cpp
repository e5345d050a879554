// Rotation of an open live log without waiting for the clock: the test moves the hour (or
// minute) at which the log was opened and calls the rotation check.
#include <Korvantis_Client.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "korvantis_log.h"
#include "test_support.h"

namespace {

struct Local_Now {
   int hour;
   int minute;
};

Local_Now _now()
{
   time_t t = time(nullptr);
   struct tm local;
   localtime_r(&t, &local);
   return {local.tm_hour, local.tm_min};
}

std::string _rotate_close_bytes(uint32_t time)
{
   uint32_t words[4] = {EVENT_ROTATE, time, EVENT_CLOSE, time};
   return std::string(reinterpret_cast<const char *>(words), sizeof(words));
}

class Rotation : public kvtest::Daemon_Record_Test {
 protected:
   // Opens the live log and writes `ticks` frames, a broadcast first.
   void open_and_fill(int ticks)
   {
      ASSERT_NE(korvantis_log_open(&k), nullptr);
      for (int t = 0; t < ticks; t++) {
         k.poll_time = 1800000000u + uint32_t(t);
         Message_Header none = {0, 0, 0};
         if (t == 0) korvantis_log_header(&k, EVENT_BROADCAST, none);
         Message_Header msg = {MESSAGE_CHANGE, CORE_FREQUENCY, uint32_t(t % 4)};
         korvantis_log_diff(&k, msg, 100000 + t);
         korvantis_log_header(&k, EVENT_SNAPSHOT, none);
         korvantis_log_crush(&k);
      }
   }

   std::string live()
   {
      return kvtest::read_file(kvtest::log_dir() + "/korvantis.log");
   }
};

TEST_F(Rotation, HourChangeArchivesTheClosedLogAndReopensAnEmptyOne)
{
   open_and_fill(40);
   std::string before = live();
   Local_Now now = _now();
   int old_hour = (now.hour + 12) % 24;
   k.log.hour = uint8_t(old_hour);
   k.poll_time = 1800000100u;

   ASSERT_TRUE(korvantis_log_rotate(&k));
   EXPECT_NE(k.log.buffer, nullptr);
   EXPECT_NE(k.log.hour, old_hour);
   EXPECT_EQ(live(), "") << "the new live log starts empty";
   korvantis_log_rotate_join(&k);

   std::string copy = kvtest::log_dir() + "/" + kvtest::two_digits(old_hour);
   EXPECT_FALSE(kvtest::file_exists(copy)) << "the copy is deleted after compression";
   int32_t size = 0;
   char *out = korvantis_log_decompress((copy + ".lz4").c_str(), &size);
   ASSERT_NE(out, nullptr);
   std::string archived(out, size_t(size));
   free(out);

   // Byte for byte the closed live log: the old frames and one last frame.
   ASSERT_GT(archived.size(), before.size());
   EXPECT_TRUE(archived.compare(0, before.size(), before) == 0);
   kvtest::Frames frames = kvtest::decode_frames(archived);
   ASSERT_TRUE(frames.ok);
   ASSERT_EQ(frames.frames.size(), 41u);
   EXPECT_EQ(frames.frames.back(), _rotate_close_bytes(1800000100u));
}

TEST_F(Rotation, NextRotationJoinsThePreviousCompression)
{
   Local_Now now = _now();
   int first = (now.hour + 5) % 24, second = (now.hour + 6) % 24;
   open_and_fill(5);
   k.log.hour = uint8_t(first);
   ASSERT_TRUE(korvantis_log_rotate(&k));
   k.poll_time = 1800000200u;
   Message_Header none = {0, 0, 0};
   korvantis_log_header(&k, EVENT_BROADCAST, none);
   korvantis_log_crush(&k);
   k.log.hour = uint8_t(second);
   ASSERT_TRUE(korvantis_log_rotate(&k));
   korvantis_log_rotate_join(&k);
   for (int h : {first, second}) {
      std::string base = kvtest::log_dir() + "/" + kvtest::two_digits(h);
      EXPECT_TRUE(kvtest::file_exists(base + ".lz4")) << h;
      EXPECT_TRUE(kvtest::file_exists(base + ".lz4.size")) << h;
      EXPECT_FALSE(kvtest::file_exists(base)) << h;
   }
}

TEST_F(Rotation, MinuteRotationNamesTheArchiveByHourAndMinute)
{
   config.log.rotate_every_hour = 0;
   config.log.rotate_every_minute = 1;
   open_and_fill(3);
   Local_Now now = _now();
   int old_minute = (now.minute + 30) % 60;
   k.log.minute = uint8_t(old_minute);
   int old_hour = k.log.hour;
   k.poll_time = 1800000300u;
   ASSERT_TRUE(korvantis_log_rotate(&k));
   korvantis_log_rotate_join(&k);
   std::string base =
      kvtest::log_dir() + "/" + kvtest::two_digits(old_hour) + "-" + kvtest::two_digits(old_minute);
   int32_t size = 0;
   char *out = korvantis_log_decompress((base + ".lz4").c_str(), &size);
   ASSERT_NE(out, nullptr) << base;
   kvtest::Frames frames = kvtest::decode_frames(std::string(out, size_t(size)));
   free(out);
   ASSERT_TRUE(frames.ok);
   EXPECT_EQ(frames.frames.back(), _rotate_close_bytes(1800000300u));
}

// When the check holds nothing is touched: same hour (hourly), same minute (minute
// rotation), no live log, or neither rotation configured.
TEST_F(Rotation, NoRotationWhenThePeriodHasNotEnded)
{
   open_and_fill(2);
   std::string before = live();
   Local_Now now = _now();
   k.log.hour = uint8_t(now.hour);
   k.log.minute = uint8_t((now.minute + 1) % 60);  // ignored with hourly rotation
   bool rotated = korvantis_log_rotate(&k);
   if (_now().hour != now.hour) GTEST_SKIP() << "the hour changed during the test";
   EXPECT_FALSE(rotated);

   config.log.rotate_every_hour = 0;
   config.log.rotate_every_minute = 1;
   now = _now();
   k.log.hour = uint8_t(now.hour);
   k.log.minute = uint8_t(now.minute);
   rotated = korvantis_log_rotate(&k);
   if (_now().minute != now.minute) GTEST_SKIP() << "the minute changed during the test";
   EXPECT_FALSE(rotated);

   // Neither rotation: the live log simply grows, whatever the clock says.
   config.log.rotate_every_minute = 0;
   k.log.hour = uint8_t((now.hour + 3) % 24);
   EXPECT_FALSE(korvantis_log_rotate(&k));
   EXPECT_EQ(live(), before);

   korvantis_log_close(&k);
   k.log.hour = KORVANTIS_LOG_CLOSED;
   config.log.rotate_every_hour = 1;
   EXPECT_FALSE(korvantis_log_rotate(&k));
}

TEST_F(Rotation, WithoutHistoryTheLogRestartsAndNothingIsKept)
{
   config.log.save_history = 0;
   open_and_fill(10);
   int old_hour = (_now().hour + 12) % 24;
   k.log.hour = uint8_t(old_hour);
   ASSERT_TRUE(korvantis_log_rotate(&k));
   EXPECT_EQ(k.log.rotate_thread, nullptr);
   EXPECT_EQ(live(), "");
   std::string base = kvtest::log_dir() + "/" + kvtest::two_digits(old_hour);
   EXPECT_FALSE(kvtest::file_exists(base));
   EXPECT_FALSE(kvtest::file_exists(base + ".lz4"));
   EXPECT_FALSE(kvtest::file_exists(base + ".lz4.size"));
}

// A compression that cannot write its archive keeps the copy, which is owner-only.
TEST_F(Rotation, FailedCompressionKeepsAnOwnerOnlyCopy)
{
   open_and_fill(10);
   int old_hour = (_now().hour + 12) % 24;
   std::string base = kvtest::log_dir() + "/" + kvtest::two_digits(old_hour);
   ASSERT_EQ(mkdir((base + ".lz4").c_str(), 0700), 0);
   ASSERT_EQ(mkdir((base + ".lz4/x").c_str(), 0700), 0);
   k.log.hour = uint8_t(old_hour);
   mode_t old = umask(0);
   bool rotated = korvantis_log_rotate(&k);
   umask(old);
   ASSERT_TRUE(rotated);
   korvantis_log_rotate_join(&k);
   struct stat st;
   ASSERT_EQ(stat(base.c_str(), &st), 0) << "the copy is kept";
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   kvtest::Frames frames = kvtest::decode_frames(kvtest::read_file(base));
   ASSERT_TRUE(frames.ok);
   EXPECT_EQ(frames.frames.size(), 11u);
}

// A live log that cannot be reopened after a rotation ends the daemon, as at start-up;
// otherwise every later tick would try to rotate again.
TEST_F(Rotation, FailedReopenEndsTheProcess)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   open_and_fill(3);
   std::string live_path = kvtest::log_dir() + "/korvantis.log";
   ASSERT_EQ(unlink(live_path.c_str()), 0);
   ASSERT_EQ(mkdir(live_path.c_str(), 0700), 0);
   k.log.hour = uint8_t((_now().hour + 12) % 24);
   EXPECT_EXIT(korvantis_log_rotate(&k), testing::ExitedWithCode(1),
               "ERR: open .*/korvantis.log \\(Is a directory\\)");
}

// The clock can bring a name round again while its compression still runs (a clock set
// back): the second copy must not be lost to the first thread.
TEST_F(Rotation, SameNameTwiceKeepsTheLaterLog)
{
   ASSERT_NE(korvantis_log_open(&k), nullptr);
   Process_Record rec;
   auto *words = reinterpret_cast<uint32_t *>(&rec);
   uint32_t seed = 1;
   for (int t = 0; t < 20; t++) {
      for (size_t i = 0; i < sizeof(rec) / 4; i++) words[i] = seed = seed * 1103515245u + 12345u;
      Message_Header msg = {MESSAGE_REFRESH, PROCESSES, 1};
      korvantis_log_obj_write(&k, EVENT_MESSAGE, msg, &rec, sizeof(rec));
      korvantis_log_crush(&k);
   }
   int name = (_now().hour + 12) % 24;
   k.log.hour = uint8_t(name);
   ASSERT_TRUE(korvantis_log_rotate(&k));  // about ten blocks: half a second of pauses
   // Let the first thread map its copy before the name comes round again.
   std::string base = kvtest::log_dir() + "/" + kvtest::two_digits(name);
   ASSERT_TRUE(kvtest::wait_for(
      [&] { return kvtest::read_file("/proc/self/maps").find(base + "\n") != std::string::npos; },
      std::chrono::seconds(10)));

   k.poll_time = 1800000400u;
   Message_Header none = {0, 0, 0};
   korvantis_log_header(&k, EVENT_BROADCAST, none);
   korvantis_log_crush(&k);
   k.log.hour = uint8_t(name);
   ASSERT_TRUE(korvantis_log_rotate(&k));
   korvantis_log_rotate_join(&k);

   int32_t size = 0;
   char *out = korvantis_log_decompress((base + ".lz4").c_str(), &size);
   ASSERT_NE(out, nullptr);
   kvtest::Frames frames = kvtest::decode_frames(std::string(out, size_t(size)));
   free(out);
   ASSERT_TRUE(frames.ok);
   EXPECT_EQ(frames.frames.size(), 2u) << "the archive holds the later log";
   EXPECT_FALSE(kvtest::file_exists(base));
}

}  // namespace
