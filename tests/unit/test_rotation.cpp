// Rotation of an open live log without waiting for the clock: the test files the log under
// another period and calls the rotation check.
#include <Korvantis_Client.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "base/korvantis_util.h"
#include "log/korvantis_log.h"
#include "test_support.h"

namespace {

std::string _rotate_close_bytes(uint32_t time)
{
   uint32_t words[4] = {EVENT_ROTATE, time, EVENT_CLOSE, time};
   return std::string(reinterpret_cast<const char *>(words), sizeof(words));
}

// The ticks' stamps: the rotation and the open take their period from them, never from the
// machine's clock. An hour start, with the minutes the cases stamp after it.
constexpr uint32_t T0 = 1800000000u;

class Rotation : public kvtest::Daemon_Record_Test {
 protected:
   // Opens the live log at the tick stamped T0 and writes `ticks` frames, a broadcast first.
   void open_and_fill(int ticks)
   {
      k.poll_time = T0;
      ASSERT_NE(korvantis_log_open(&k), nullptr);
      for (int t = 0; t < ticks; t++) {
         k.poll_time = T0 + uint32_t(t);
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

   // Files the open live log under the period that holds t, as if it had been opened then.
   void file_under(time_t t)
   {
      k.log.period = korvantis_log_period_of(&config, t);
      struct tm local = kvtest::local_time(time_t(k.log.period));
      k.log.hour = uint8_t(local.tm_hour);
      k.log.minute = uint8_t(local.tm_min);
   }
};

constexpr time_t HOUR = 3600;

TEST_F(Rotation, HourChangeArchivesTheClosedLogAndReopensAnEmptyOne)
{
   open_and_fill(40);
   std::string before = live();
   file_under(time_t(T0) - 12 * HOUR);
   int old_hour = k.log.hour;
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

// The log is a value: a second stream with a name of its own is written, rotated and archived
// by the same writer beside the main one, into files of its own name, and leaves the main
// stream's files alone.
TEST_F(Rotation, ASecondStreamRotatesIntoFilesOfItsOwnName)
{
   open_and_fill(3);
   std::string main_before = live();
   Log_Stream second = {};
   second.hour = KORVANTIS_LOG_CLOSED;
   second.name = "second";
   ASSERT_NE(log_stream_open(&k, &second), nullptr);
   EXPECT_EQ(std::string(second.path), kvtest::log_dir() + "/korvantis.second.log");
   k.poll_time = 1800000050u;
   log_stream_header(&k, &second, EVENT_BROADCAST, Message_Header{0, 0, 0});
   log_stream_diff(&k, &second, Message_Header{MESSAGE_CHANGE, CORE_FREQUENCY, 1}, 7);
   log_stream_crush(&second);
   std::string second_before = kvtest::read_file(second.path);
   ASSERT_FALSE(second_before.empty());

   second.period = korvantis_log_period_of(&config, time_t(T0) - 5 * HOUR);
   struct tm local = kvtest::local_time(time_t(second.period));
   second.hour = uint8_t(local.tm_hour);
   second.minute = uint8_t(local.tm_min);
   k.poll_time = 1800000060u;
   ASSERT_TRUE(log_stream_rotate(&k, &second));
   log_stream_rotate_join(&second);

   std::string base = kvtest::log_dir() + "/" + kvtest::two_digits(local.tm_hour) + ".second";
   EXPECT_TRUE(kvtest::file_exists(base + ".lz4.size"));
   int32_t size = 0;
   char *out = korvantis_log_decompress((base + ".lz4").c_str(), &size);
   ASSERT_NE(out, nullptr);
   std::string archived(out, size_t(size));
   free(out);
   EXPECT_EQ(archived.compare(0, second_before.size(), second_before), 0);
   kvtest::Frames frames = kvtest::decode_frames(archived);
   ASSERT_TRUE(frames.ok);
   EXPECT_EQ(frames.frames.back(), _rotate_close_bytes(1800000060u));
   EXPECT_EQ(kvtest::read_file(kvtest::log_dir() + "/korvantis.second.log"), "");
   EXPECT_FALSE(
      kvtest::file_exists(kvtest::log_dir() + "/" + kvtest::two_digits(local.tm_hour) + ".lz4"))
      << "the main stream's archive name is not taken";
   EXPECT_EQ(live(), main_before) << "the main stream is not touched";
   log_stream_close(&k, &second);
}

// A stream rotated beside the main one leaves its copy to the main stream's compression
// thread of the same tick; when the main stream does not rotate, a thread of its own takes it.
TEST_F(Rotation, ACopyBesideTheMainStreamIsCompressedByItsThread)
{
   for (bool main_rotates : {true, false}) {
      SCOPED_TRACE(main_rotates);
      open_and_fill(2);
      Log_Stream second = {};
      second.hour = KORVANTIS_LOG_CLOSED;
      second.name = "second";
      ASSERT_NE(log_stream_open(&k, &second), nullptr);
      k.poll_time = 1800000050u;
      log_stream_header(&k, &second, EVENT_BROADCAST, Message_Header{0, 0, 0});
      log_stream_crush(&second);
      time_t then = time(nullptr) - (main_rotates ? 5 : 6) * HOUR;
      second.period = korvantis_log_period_of(&config, then);
      second.hour = uint8_t(kvtest::local_time(then).tm_hour);
      if (main_rotates) file_under(then);
      std::string base = kvtest::log_dir() + "/" + kvtest::two_digits(second.hour);

      ASSERT_TRUE(log_stream_rotate(&k, &second, true));
      EXPECT_EQ(second.rotate_thread, nullptr);
      EXPECT_TRUE(kvtest::file_exists(base + ".second")) << "waiting beside the main stream";
      EXPECT_EQ(bool(korvantis_log_rotate(&k)), main_rotates);
      log_stream_beside_compress(&second);
      EXPECT_EQ(second.rotate_thread != nullptr, !main_rotates);
      log_stream_rotate_join(&second);
      korvantis_log_rotate_join(&k);
      EXPECT_TRUE(kvtest::file_exists(base + ".second.lz4"));
      EXPECT_TRUE(kvtest::file_exists(base + ".second.lz4.size"));
      EXPECT_TRUE(kvtest::file_exists(base + ".second.lz4.sum")) << "checksummed like any archive";
      EXPECT_FALSE(kvtest::file_exists(base + ".second"));
      EXPECT_EQ(kvtest::file_exists(base + ".lz4"), main_rotates);
      log_stream_close(&k, &second);
      korvantis_log_close(&k);
   }
}

TEST_F(Rotation, NextRotationJoinsThePreviousCompression)
{
   open_and_fill(5);
   file_under(time_t(T0) - 19 * HOUR);
   int first = k.log.hour;
   ASSERT_TRUE(korvantis_log_rotate(&k));
   k.poll_time = 1800000200u;
   Message_Header none = {0, 0, 0};
   korvantis_log_header(&k, EVENT_BROADCAST, none);
   korvantis_log_crush(&k);
   file_under(time_t(T0) - 18 * HOUR);
   int second = k.log.hour;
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
   file_under(time_t(T0) - 30 * 60);
   int old_minute = k.log.minute;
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

struct Period_Case {
   const char *name;
   bool every_hour;
   bool every_minute;
   time_t filed;  // the live log's period, from the clock's period (in periods)
   bool rotates;
};

void PrintTo(const Period_Case &c, std::ostream *os)
{
   *os << c.name;
}

class Rotation_Check : public Rotation, public testing::WithParamInterface<Period_Case> {};

// Only a clock that has passed the live log's period rotates it: not within the period, not
// when the clock was set back behind it, never without a rotation configured.
TEST_P(Rotation_Check, RotatesOnlyOnceTheClockHasPassedThePeriod)
{
   const auto &c = GetParam();
   config.log.rotate_every_hour = c.every_hour;
   config.log.rotate_every_minute = c.every_minute;
   open_and_fill(2);
   std::string before = live();
   int64_t current = korvantis_log_period_of(&config, time_t(T0));
   file_under(time_t(current + c.filed * korvantis_log_period_length(&config)));
   int hour = k.log.hour;
   bool rotated = korvantis_log_rotate(&k);
   EXPECT_EQ(rotated, c.rotates);
   if (c.rotates) return;
   EXPECT_EQ(live(), before) << "nothing is written";
   EXPECT_EQ(k.log.hour, hour);
   for (const auto &entry : std::filesystem::directory_iterator(kvtest::log_dir()))
      EXPECT_EQ(entry.path().filename(), "korvantis.log") << "nothing is archived";
}

INSTANTIATE_TEST_SUITE_P(
   Periods, Rotation_Check,
   testing::Values(Period_Case{"hourly_same_hour", true, false, 0, false},
                   Period_Case{"hourly_clock_set_back_an_hour", true, false, 1, false},
                   Period_Case{"hourly_clock_set_back_a_day", true, false, 24, false},
                   Period_Case{"hourly_hour_passed", true, false, -1, true},
                   Period_Case{"hourly_day_passed", true, false, -24, true},
                   Period_Case{"both_hourly_wins", true, true, 0, false},
                   Period_Case{"minute_same_minute", false, true, 0, false},
                   Period_Case{"minute_clock_set_back", false, true, 1, false},
                   Period_Case{"minute_passed", false, true, -1, true},
                   Period_Case{"neither_rotation", false, false, -3, false}),
   [](const testing::TestParamInfo<Period_Case> &info) { return std::string(info.param.name); });

struct Boundary_Case {
   const char *name;
   bool every_minute;  // minute rotation only, else hourly
   uint32_t boundary;  // the next period's start, from T0
};

void PrintTo(const Boundary_Case &c, std::ostream *os)
{
   *os << c.name;
}

class Rotation_Boundary : public Rotation, public testing::WithParamInterface<Boundary_Case> {};

// Ticks as the sampling thread runs them, across the start of a period: each is stamped,
// checked for the rotation, written and crushed. The tick's stamp alone decides, so that
// the tick stamped with the new period's first second is the new live log's first and the
// archive holds nothing of the new period, whatever the machine's clock says meanwhile.
TEST_P(Rotation_Boundary, TickAtThePeriodStartLandsInTheNewLiveLog)
{
   const auto &c = GetParam();
   config.log.rotate_every_hour = !c.every_minute;
   config.log.rotate_every_minute = c.every_minute;
   open_and_fill(1);
   int hour = k.log.hour;
   int minute = k.log.minute;
   Message_Header none = {0, 0, 0};
   for (uint32_t t = T0 + c.boundary - 2; t <= T0 + c.boundary + 1; t++) {
      k.poll_time = t;
      bool rotated = korvantis_log_rotate(&k);
      EXPECT_EQ(rotated, t == T0 + c.boundary) << "the tick stamped " << t - T0;
      if (rotated) korvantis_log_header(&k, EVENT_BROADCAST, none);
      korvantis_log_header(&k, EVENT_SNAPSHOT, none);
      korvantis_log_crush(&k);
   }
   korvantis_log_rotate_join(&k);
   std::string copy = kvtest::log_dir() + "/" + kvtest::two_digits(hour) +
                      (c.every_minute ? "-" + kvtest::two_digits(minute) : std::string());
   int32_t size = 0;
   char *out = korvantis_log_decompress((copy + ".lz4").c_str(), &size);
   ASSERT_NE(out, nullptr) << copy;
   std::string archived(out, size_t(size));
   free(out);
   std::set<uint32_t> old_period = kvtest::snapshot_times(archived);
   ASSERT_FALSE(old_period.empty());
   EXPECT_LT(*old_period.rbegin(), T0 + c.boundary) << "a tick of the new period was archived";
   EXPECT_EQ(kvtest::snapshot_times(live()),
             (std::set<uint32_t>{T0 + c.boundary, T0 + c.boundary + 1}));
   EXPECT_EQ(k.log.period, int64_t(T0 + c.boundary));
}

INSTANTIATE_TEST_SUITE_P(Boundaries, Rotation_Boundary,
                         testing::Values(Boundary_Case{"hour", false, uint32_t(HOUR)},
                                         Boundary_Case{"minute", true, 60}),
                         [](const testing::TestParamInfo<Boundary_Case> &info) {
                            return std::string(info.param.name);
                         });

TEST_F(Rotation, NoRotationWithoutALiveLog)
{
   open_and_fill(1);
   korvantis_log_close(&k);
   k.log.hour = KORVANTIS_LOG_CLOSED;
   k.log.period = 0;
   EXPECT_FALSE(korvantis_log_rotate(&k));
}

// A run that archived a later period than the clock's (the clock was set back) files its
// next live log after that one, so that no rotation replaces the young archive.
TEST_F(Rotation, NewLiveLogIsFiledAfterTheNewestArchive)
{
   int64_t current = korvantis_log_period_of(&config, time(nullptr));
   k.log.archived = current + 2 * HOUR;
   ASSERT_NE(korvantis_log_open(&k), nullptr);
   EXPECT_EQ(k.log.period, current + 3 * HOUR);
   EXPECT_EQ(k.log.hour, kvtest::local_time(time_t(current + 3 * HOUR)).tm_hour);
   korvantis_log_close(&k);
   k.log.archived = current - HOUR;
   ASSERT_NE(korvantis_log_open(&k), nullptr);
   int64_t now_period = korvantis_log_period_of(&config, time(nullptr));
   EXPECT_EQ(k.log.period, now_period) << "an older archive leaves the clock's period";
}

TEST_F(Rotation, WithoutHistoryTheLogRestartsAndNothingIsKept)
{
   config.log.save_history = 0;
   open_and_fill(10);
   file_under(time_t(T0) - 12 * HOUR);
   int old_hour = k.log.hour;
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
   file_under(time_t(T0) - 12 * HOUR);
   std::string base = kvtest::log_dir() + "/" + kvtest::two_digits(k.log.hour);
   ASSERT_EQ(mkdir((base + ".lz4").c_str(), 0700), 0);
   ASSERT_EQ(mkdir((base + ".lz4/x").c_str(), 0700), 0);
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

// A live log that cannot be opened again, once the old one is gone, ends the daemon as at
// start-up: the ticks would go where no reader finds them.
TEST_F(Rotation, FailedReopenEndsTheProcess)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   open_and_fill(3);
   std::string live_path = kvtest::log_dir() + "/korvantis.log";
   ASSERT_EQ(unlink(live_path.c_str()), 0);
   ASSERT_EQ(mkdir(live_path.c_str(), 0700), 0);
   file_under(time_t(T0) - 12 * HOUR);
   EXPECT_EXIT(korvantis_log_rotate(&k), testing::ExitedWithCode(1),
               "ERR: open .*/korvantis.log \\(Is a directory\\)");
}

// The clock can bring a name round again while its compression still runs (a clock set
// back): the second copy must not be lost to the first thread.
TEST_F(Rotation, SameNameTwiceKeepsTheLaterLog)
{
   k.poll_time = T0;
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
   file_under(time_t(T0) - 12 * HOUR);
   int name = k.log.hour;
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
   file_under(time_t(T0) - 12 * HOUR);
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

// With days kept, the rotation keeps the day before's archive of the name as a day, and
// prunes the days beyond history_days, the oldest first.
TEST_F(Rotation, WithDaysKeptTheRotationFilesTheOldArchiveAndPrunes)
{
   config.history_days = 1;
   for (int back : {5, 4, 3}) {
      std::string day =
         kvtest::log_dir() + "/days/" + korvantis_day_name(time(nullptr) - back * 86400);
      std::filesystem::create_directories(day);
      ASSERT_TRUE(kvtest::write_file(day + "/10.lz4", "old"));
   }
   open_and_fill(5);
   time_t opened = time(nullptr) - 12 * HOUR;
   file_under(opened);
   // The archive of the same name a day before.
   std::string name = kvtest::two_digits(k.log.hour);
   std::string base = kvtest::log_dir() + "/" + name;
   {
      int fd = open(base.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      uint32_t head[2] = {EVENT_BROADCAST, uint32_t(opened - 86400)};
      ASSERT_TRUE(korvantis_log_frame_append(fd, head, sizeof(head)));
      close(fd);
      ASSERT_TRUE(korvantis_log_compress(base.c_str(), EINA_FALSE));
      unlink(base.c_str());
   }
   ASSERT_TRUE(korvantis_log_rotate(&k));
   korvantis_log_rotate_join(&k);

   std::string day = korvantis_day_name(opened - 86400);
   std::vector<std::string> left;
   for (const auto &e : std::filesystem::directory_iterator(kvtest::log_dir() + "/days"))
      left.push_back(e.path().filename());
   EXPECT_EQ(left, std::vector<std::string>{day}) << "one day kept, the newest";
   std::string kept = kvtest::log_dir() + "/days/" + day + "/" + name;
   int32_t size = 0;
   char *out = korvantis_log_decompress((kept + ".lz4").c_str(), &size);
   ASSERT_NE(out, nullptr) << "the day before's archive, with its index";
   kvtest::Frames frames = kvtest::decode_frames(std::string(out, size_t(size)));
   free(out);
   ASSERT_TRUE(frames.ok && !frames.frames.empty() && frames.frames[0].size() >= 8);
   uint32_t first = 0;
   memcpy(&first, frames.frames[0].data() + 4, 4);
   EXPECT_EQ(first, uint32_t(opened - 86400));
   out = korvantis_log_decompress((base + ".lz4").c_str(), &size);
   ASSERT_NE(out, nullptr) << "and the new one in its place";
   free(out);
}

// The closed live log becomes the copy by its name, without a byte copied: a full disk
// never costs the period. A compression that cannot write its archive leaves the very file.
TEST_F(Rotation, TheClosedLogIsMovedNotCopied)
{
   open_and_fill(10);
   struct stat live_st;
   ASSERT_EQ(stat((kvtest::log_dir() + "/korvantis.log").c_str(), &live_st), 0);
   file_under(time_t(T0) - 12 * HOUR);
   std::string base = kvtest::log_dir() + "/" + kvtest::two_digits(k.log.hour);
   ASSERT_EQ(mkdir((base + ".lz4").c_str(), 0700), 0);
   ASSERT_EQ(mkdir((base + ".lz4/x").c_str(), 0700), 0);
   ASSERT_TRUE(korvantis_log_rotate(&k));
   korvantis_log_rotate_join(&k);
   struct stat copy_st;
   ASSERT_EQ(stat(base.c_str(), &copy_st), 0);
   EXPECT_EQ(copy_st.st_ino, live_st.st_ino) << "the copy is the old live log itself";
   kvtest::Frames frames = kvtest::decode_frames(kvtest::read_file(base));
   ASSERT_TRUE(frames.ok);
   ASSERT_EQ(frames.frames.size(), 11u);
   EXPECT_EQ(frames.frames.back().substr(frames.frames.back().size() - 16),
             _rotate_close_bytes(k.poll_time));
}

// Where the live log can neither be moved nor copied to its name, it is kept and appended
// to; one line says so, the rotation is tried at every tick, and once it works the whole
// kept log is archived under the period of its first records.
TEST_F(Rotation, LogThatCannotBeRotatedIsKeptUntilItCanBe)
{
   open_and_fill(5);
   file_under(time_t(T0) - 12 * HOUR);
   int64_t first_period = k.log.period;
   std::string base = kvtest::log_dir() + "/" + kvtest::two_digits(k.log.hour);
   // Something that is neither replaced nor removed sits at the copy's name.
   ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
   ASSERT_EQ(mkdir((base + "/in-the-way").c_str(), 0700), 0);

   testing::internal::CaptureStderr();
   for (int tick = 0; tick < 5; tick++) {
      k.poll_time = 1800000050u + uint32_t(tick);
      EXPECT_FALSE(korvantis_log_rotate(&k)) << tick;
      Message_Header msg = {MESSAGE_CHANGE, CORE_PERCENT, 1};
      korvantis_log_diff(&k, msg, tick + 1);
      korvantis_log_crush(&k);
   }
   std::string failed = testing::internal::GetCapturedStderr();
   EXPECT_EQ(k.log.period, first_period);
   EXPECT_TRUE(k.log.kept);
   EXPECT_EQ(std::count(failed.begin(), failed.end(), '\n'), 1) << failed;
   EXPECT_EQ(failed.rfind("ERR: ", 0), 0u) << failed;
   EXPECT_NE(failed.find(base), std::string::npos) << failed;
   std::string kept = live();
   kvtest::Frames kept_frames = kvtest::decode_frames(kept);
   ASSERT_TRUE(kept_frames.ok);
   EXPECT_EQ(kept_frames.frames.size(), 10u) << "appended to, no close in between";

   ASSERT_EQ(rmdir((base + "/in-the-way").c_str()), 0);
   ASSERT_EQ(rmdir(base.c_str()), 0);
   k.poll_time = 1800000060u;
   testing::internal::CaptureStderr();
   EXPECT_TRUE(korvantis_log_rotate(&k));
   std::string works = testing::internal::GetCapturedStderr();
   EXPECT_FALSE(k.log.kept);
   EXPECT_EQ(std::count(works.begin(), works.end(), '\n'), 1) << works;
   EXPECT_NE(works.find(base), std::string::npos) << works;
   korvantis_log_rotate_join(&k);

   int32_t size = 0;
   char *out = korvantis_log_decompress((base + ".lz4").c_str(), &size);
   ASSERT_NE(out, nullptr);
   std::string archived(out, size_t(size));
   free(out);
   EXPECT_TRUE(archived.compare(0, kept.size(), kept) == 0) << "every kept frame";
   EXPECT_EQ(archived.size() > kept.size(), true);
   EXPECT_EQ(live(), "");
}

// A live log removed under the writer is noticed within a second and started again; the
// sampling loop then writes the broadcast and every list into it.
TEST_F(Rotation, RemovedLiveLogIsStartedAgain)
{
   open_and_fill(3);
   std::string path = kvtest::log_dir() + "/korvantis.log";
   k.poll_time = 1800000070u;
   EXPECT_FALSE(korvantis_log_rotate(&k)) << "a log still there is kept";
   ASSERT_EQ(unlink(path.c_str()), 0);
   testing::internal::CaptureStderr();
   EXPECT_FALSE(korvantis_log_rotate(&k)) << "looked at once a second only";
   k.poll_time = 1800000071u;
   EXPECT_TRUE(korvantis_log_rotate(&k));
   std::string said = testing::internal::GetCapturedStderr();
   EXPECT_NE(said.find(path), std::string::npos) << said;
   ASSERT_TRUE(kvtest::file_exists(path));
   EXPECT_EQ(live(), "");
   Message_Header none = {0, 0, 0};
   korvantis_log_header(&k, EVENT_BROADCAST, none);
   korvantis_log_crush(&k);
   kvtest::Frames frames = kvtest::decode_frames(live());
   ASSERT_TRUE(frames.ok);
   ASSERT_EQ(frames.frames.size(), 1u) << "the ticks go into the new file";
   k.poll_time = 1800000072u;
   EXPECT_FALSE(korvantis_log_rotate(&k));
}

}  // namespace
