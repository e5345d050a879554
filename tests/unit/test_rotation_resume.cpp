// Start-up with a live log left by an earlier run: resumed in the same hour, archived when
// it was last written in an earlier one.
#include <Korvantis_Client.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "log/korvantis_log.h"
#include "test_support.h"

namespace {

void _set_mtime(const std::string &path, time_t t)
{
   struct timespec times[2] = {{t, 0}, {t, 0}};
   ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// How the earlier run left its live log.
enum class Ending { closed, killed, torn_frame, garbage_tail, killed_after_i32_change };

class Resume : public kvtest::Daemon_Record_Test {
 protected:
   // Where each frame of the earlier run ends in the file.
   std::vector<size_t> frame_ends;

   // An earlier run's live log of `ticks` frames, one a second from `start`, left as
   // `ending` says.
   void earlier_run(int ticks, Ending ending, time_t start = time(nullptr))
   {
      ASSERT_NE(korvantis_log_open(&k), nullptr);
      Message_Header none = {0, 0, 0};
      frame_ends.clear();
      for (int t = 0; t < ticks; t++) {
         k.poll_time = uint32_t(start) + uint32_t(t);
         if (t == 0) korvantis_log_header(&k, EVENT_BROADCAST, none);
         Message_Header msg = {MESSAGE_CHANGE, CORE_PERCENT, 1};
         korvantis_log_diff(&k, msg, t % 2 ? 3 : -3);
         korvantis_log_crush(&k);
         frame_ends.push_back(size_t(lseek(k.log.buffer->fd, 0, SEEK_CUR)));
      }
      if (ending == Ending::killed_after_i32_change) {
         // The last record's change type is 4 (CHANGE_I32), the code of EVENT_CLOSE too.
         Message_Header msg = {MESSAGE_CHANGE, CORE_FREQUENCY, 1};
         korvantis_log_diff(&k, msg, 1000000);
         korvantis_log_crush(&k);
      }
      if (ending == Ending::closed) {
         korvantis_log_close(&k);
         return;
      }
      std::string path = k.log.path;
      // kill -9: the descriptor goes away without a close record.
      close(k.log.buffer->fd);
      free(k.log.buffer->data);
      free(k.log.buffer);
      k.log.buffer = nullptr;
      free(k.log.path);
      k.log.path = nullptr;
      k.log.hour = KORVANTIS_LOG_CLOSED;
      std::string bytes = kvtest::read_file(path);
      if (ending == Ending::torn_frame) {
         // The first 9 bytes of a frame: its header and a piece of a block size.
         ASSERT_GT(bytes.size(), 9u);
         ASSERT_TRUE(kvtest::write_file(path, bytes + bytes.substr(0, 9)));
      } else if (ending == Ending::garbage_tail) {
         ASSERT_TRUE(kvtest::write_file(path, bytes + std::string(37, '\0')));
      }
   }

   // Writes one tick of the new run: a broadcast.
   void new_run_tick()
   {
      k.poll_time = uint32_t(time(nullptr));
      Message_Header none = {0, 0, 0};
      korvantis_log_header(&k, EVENT_BROADCAST, none);
      korvantis_log_crush(&k);
   }
};

struct Ending_Case {
   const char *name;
   Ending ending;
   size_t old_frames;  // whole frames of the old run kept
   bool close_added;
};

void PrintTo(const Ending_Case &c, std::ostream *os)
{
   *os << c.name;
}

class Resume_Same_Hour : public Resume, public testing::WithParamInterface<Ending_Case> {};

TEST_P(Resume_Same_Hour, AppendsAfterACloseAndTheOldFrames)
{
   const auto &c = GetParam();
   int hour_before = kvtest::local_time(time(nullptr)).tm_hour;
   earlier_run(20, c.ending);
   ASSERT_NE(korvantis_log_resume(&k), nullptr);
   if (kvtest::local_time(time(nullptr)).tm_hour != hour_before) GTEST_SKIP() << "the hour changed";
   EXPECT_EQ(k.log.hour, hour_before);
   new_run_tick();
   korvantis_log_close(&k);

   kvtest::Frames frames = kvtest::decode_frames(kvtest::read_file(kvtest::live_log()));
   ASSERT_TRUE(frames.ok) << "every frame of the resumed log is whole";
   size_t expected = c.old_frames + (c.close_added ? 1 : 0) + 2;
   ASSERT_EQ(frames.frames.size(), expected);
   std::vector<uint32_t> closes;
   for (const std::string &f : frames.frames)
      for (uint32_t type : kvtest::event_types(f))
         if (type == EVENT_CLOSE) closes.push_back(type);
   EXPECT_EQ(closes.size(), 2u) << "one close per run";
   // The close of the old run comes right before the new run's broadcast.
   const std::string &gap = frames.frames[expected - 3];
   ASSERT_GE(gap.size(), 8u);
   EXPECT_EQ(kvtest::u32_at(gap, gap.size() - 8), uint32_t(EVENT_CLOSE));
   std::vector<uint32_t> next = kvtest::event_types(frames.frames[expected - 2]);
   ASSERT_FALSE(next.empty());
   EXPECT_EQ(next.front(), uint32_t(EVENT_BROADCAST));
}

INSTANTIATE_TEST_SUITE_P(
   Endings, Resume_Same_Hour,
   testing::Values(Ending_Case{"clean_stop", Ending::closed, 21, false},
                   Ending_Case{"killed", Ending::killed, 20, true},
                   Ending_Case{"killed_in_a_frame", Ending::torn_frame, 20, true},
                   Ending_Case{"zeros_after_the_last_frame", Ending::garbage_tail, 20, true},
                   Ending_Case{"killed_after_a_32_bit_change", Ending::killed_after_i32_change, 21,
                               true}),
   [](const testing::TestParamInfo<Ending_Case> &info) { return std::string(info.param.name); });

TEST_F(Resume, EarlierHourBecomesThatHoursArchive)
{
   time_t then = time(nullptr) - 2 * 3600;
   earlier_run(30, Ending::killed, then);
   std::string old_bytes = kvtest::read_file(kvtest::live_log());

   EXPECT_EQ(korvantis_log_resume(&k), nullptr);
   korvantis_log_rotate_join(&k);
   std::string base =
      kvtest::log_dir() + "/" + kvtest::two_digits(kvtest::local_time(then).tm_hour);
   EXPECT_FALSE(kvtest::file_exists(base)) << "the copy is deleted after compression";
   int32_t size = 0;
   char *out = korvantis_log_decompress((base + ".lz4").c_str(), &size);
   ASSERT_NE(out, nullptr);
   std::string archived(out, size_t(size));
   free(out);
   // The old frames, then the close the killed run never wrote.
   EXPECT_TRUE(archived.compare(0, old_bytes.size(), old_bytes) == 0);
   kvtest::Frames frames = kvtest::decode_frames(archived);
   ASSERT_TRUE(frames.ok);
   ASSERT_EQ(frames.frames.size(), 31u);
   EXPECT_EQ(kvtest::event_types(frames.frames.back()), std::vector<uint32_t>{EVENT_CLOSE});

   // The new run's live log starts empty.
   ASSERT_NE(korvantis_log_open(&k), nullptr);
   EXPECT_EQ(kvtest::read_file(kvtest::live_log()), "");
}

TEST_F(Resume, EarlierHourThatCannotBeArchivedIsKept)
{
   time_t then = time(nullptr) - 2 * 3600;
   earlier_run(10, Ending::closed, then);
   std::string old_bytes = kvtest::read_file(kvtest::live_log());
   // Something that is neither replaced nor removed sits where the copy should go.
   std::string base =
      kvtest::log_dir() + "/" + kvtest::two_digits(kvtest::local_time(then).tm_hour);
   std::filesystem::create_directories(base + "/in-the-way");

   // The new run appends to the old log rather than lose it.
   ASSERT_NE(korvantis_log_resume(&k), nullptr);
   korvantis_log_close(&k);
   std::string now_bytes = kvtest::read_file(kvtest::live_log());
   EXPECT_TRUE(now_bytes.compare(0, old_bytes.size(), old_bytes) == 0);
   EXPECT_GT(now_bytes.size(), old_bytes.size());
}

TEST_F(Resume, SameHourOfAnotherDayIsArchived)
{
   time_t then = time(nullptr) - 24 * 3600;
   earlier_run(5, Ending::closed, then);
   EXPECT_EQ(korvantis_log_resume(&k), nullptr);
   korvantis_log_rotate_join(&k);
   EXPECT_TRUE(kvtest::file_exists(kvtest::log_dir() + "/" +
                                   kvtest::two_digits(kvtest::local_time(then).tm_hour) + ".lz4"));
}

TEST_F(Resume, MinuteRotationArchivesAnEarlierMinute)
{
   config.log.rotate_every_hour = 0;
   config.log.rotate_every_minute = 1;
   time_t then = time(nullptr) - 120;
   earlier_run(5, Ending::closed, then);
   EXPECT_EQ(korvantis_log_resume(&k), nullptr);
   korvantis_log_rotate_join(&k);
   struct tm t = kvtest::local_time(then);
   EXPECT_TRUE(kvtest::file_exists(kvtest::log_dir() + "/" + kvtest::two_digits(t.tm_hour) + "-" +
                                   kvtest::two_digits(t.tm_min) + ".lz4"));
}

TEST_F(Resume, WithoutHistoryAnEarlierHourIsDropped)
{
   config.log.save_history = 0;
   time_t then = time(nullptr) - 2 * 3600;
   earlier_run(5, Ending::closed, then);
   EXPECT_EQ(korvantis_log_resume(&k), nullptr);
   EXPECT_EQ(k.log.rotate_thread, nullptr);
   EXPECT_FALSE(kvtest::file_exists(kvtest::log_dir() + "/" +
                                    kvtest::two_digits(kvtest::local_time(then).tm_hour)));
   EXPECT_FALSE(kvtest::file_exists(kvtest::log_dir() + "/" +
                                    kvtest::two_digits(kvtest::local_time(then).tm_hour) + ".lz4"));
}

// A configuration that never rotates keeps growing one live log across restarts.
TEST_F(Resume, WithoutRotationAnyOldLogIsResumed)
{
   config.log.rotate_every_hour = 0;
   config.log.rotate_every_minute = 0;
   earlier_run(5, Ending::closed, time(nullptr) - 3 * 24 * 3600);
   EXPECT_NE(korvantis_log_resume(&k), nullptr);
}

TEST_F(Resume, NothingToResume)
{
   EXPECT_EQ(korvantis_log_resume(&k), nullptr) << "no live log at all";
   ASSERT_NE(korvantis_log_open(&k), nullptr);
   korvantis_log_close(&k);
   ASSERT_TRUE(kvtest::write_file(kvtest::live_log(), ""));
   EXPECT_EQ(korvantis_log_resume(&k), nullptr) << "an empty live log";
   // Nothing whole in it: the new run starts afresh.
   ASSERT_TRUE(kvtest::write_file(kvtest::live_log(), std::string(100, 'x')));
   EXPECT_EQ(korvantis_log_resume(&k), nullptr);
   EXPECT_EQ(k.log.buffer, nullptr);
}

// Copies whose compression a killed run never finished are compressed at the next start;
// a copy older than its archive and files of other names stay as they are.
TEST_F(Resume, LeftoverCopiesAreCompressedAtStartUp)
{
   ASSERT_NE(korvantis_log_open(&k), nullptr);
   korvantis_log_close(&k);
   ASSERT_TRUE(kvtest::write_file(kvtest::live_log(), ""));
   std::string dir = kvtest::log_dir();
   std::string hour_copy = std::string(20000, 'a') + std::string(20000, 'b');
   std::string minute_copy(300, 'm');
   ASSERT_TRUE(kvtest::write_file(dir + "/07", hour_copy));
   ASSERT_TRUE(kvtest::write_file(dir + "/07.lz4.tmp", "half"));
   ASSERT_TRUE(kvtest::write_file(dir + "/07.lz4.sum.tmp", "half"));
   ASSERT_TRUE(kvtest::write_file(dir + "/21-05", minute_copy));
   // An archived copy whose deletion was cut short.
   ASSERT_TRUE(kvtest::write_file(dir + "/08", "old"));
   ASSERT_TRUE(korvantis_log_compress((dir + "/08").c_str(), EINA_FALSE));
   _set_mtime(dir + "/08", time(nullptr) - 600);
   std::string archive_08 = kvtest::read_file(dir + "/08.lz4");
   for (const char *other : {"/notes", "/123", "/24", "/12-60"})
      ASSERT_TRUE(kvtest::write_file(dir + other, "keep"));

   EXPECT_EQ(korvantis_log_resume(&k), nullptr);
   korvantis_log_rotate_join(&k);

   struct Expect {
      const char *name;
      const std::string *bytes;
   } expected[] = {{"/07", &hour_copy}, {"/21-05", &minute_copy}};
   for (const auto &e : expected) {
      int32_t size = 0;
      char *out = korvantis_log_decompress((dir + e.name + ".lz4").c_str(), &size);
      ASSERT_NE(out, nullptr) << e.name;
      EXPECT_TRUE(std::string(out, size_t(size)) == *e.bytes) << e.name;
      free(out);
      EXPECT_FALSE(kvtest::file_exists(dir + e.name)) << e.name;
   }
   EXPECT_FALSE(kvtest::file_exists(dir + "/07.lz4.tmp"));
   EXPECT_FALSE(kvtest::file_exists(dir + "/07.lz4.sum.tmp"));
   EXPECT_TRUE(kvtest::file_exists(dir + "/08"));
   EXPECT_TRUE(kvtest::read_file(dir + "/08.lz4") == archive_08);
   for (const char *other : {"/notes", "/123", "/24", "/12-60"}) {
      EXPECT_EQ(kvtest::read_file(dir + other), "keep") << other;
      EXPECT_FALSE(kvtest::file_exists(dir + other + ".lz4")) << other;
   }
}

// The period of a live log left by an earlier run is that of its first record, whatever
// the file's time says; one of a later period than the clock's is archived too.
struct Period_Case {
   const char *name;
   time_t records;   // first record, from the start of the current hour
   time_t modified;  // the file's time, from the start of the current hour
   bool resumed;     // appended to; otherwise archived under the hour of its records
};

void PrintTo(const Period_Case &c, std::ostream *os)
{
   *os << c.name;
}

class Resume_Period : public Resume, public testing::WithParamInterface<Period_Case> {};

TEST_P(Resume_Period, FiledUnderItsFirstRecord)
{
   const auto &c = GetParam();
   int64_t current = korvantis_log_period_of(&config, time(nullptr));
   earlier_run(3, Ending::closed, time_t(current) + c.records);
   std::string old_bytes = kvtest::read_file(kvtest::live_log());
   _set_mtime(kvtest::live_log(), time_t(current) + c.modified);
   Log_Buffer *resumed = korvantis_log_resume(&k);
   if (korvantis_log_period_of(&config, time(nullptr)) != current)
      GTEST_SKIP() << "the hour changed during the test";
   int64_t filed = korvantis_log_period_of(&config, time_t(current) + c.records);
   if (c.resumed) {
      ASSERT_NE(resumed, nullptr);
      EXPECT_EQ(k.log.period, filed);
      return;
   }
   ASSERT_EQ(resumed, nullptr);
   korvantis_log_rotate_join(&k);
   std::string base = kvtest::log_dir() + "/" +
                      kvtest::two_digits(kvtest::local_time(time_t(filed)).tm_hour) + ".lz4";
   int32_t size = 0;
   char *out = korvantis_log_decompress(base.c_str(), &size);
   ASSERT_NE(out, nullptr) << base;
   EXPECT_TRUE(std::string(out, size_t(size)) == old_bytes);
   free(out);
   // The new live log is never filed under the archived period or an earlier one.
   ASSERT_NE(korvantis_log_open(&k), nullptr);
   EXPECT_GT(k.log.period, filed);
   EXPECT_GE(k.log.period, current);
}

INSTANTIATE_TEST_SUITE_P(
   Periods, Resume_Period,
   testing::Values(
      // Closed just past the hour its records belong to.
      Period_Case{"records_before_the_hour_written_after_it", -3, 0, false},
      Period_Case{"records_of_this_hour_file_time_earlier", 5, -2 * 3600, true},
      // The clock was set back since the earlier run.
      Period_Case{"records_of_a_later_hour", 3600 + 5, 3600 + 8, false},
      Period_Case{"records_of_a_later_hour_file_time_now", 2 * 3600, 1, false}),
   [](const testing::TestParamInfo<Period_Case> &info) { return std::string(info.param.name); });

// How a frame in the middle of a live log is damaged.
enum class Damage { magic, header_checksum, block_size, unreadable_record, garbage_behind };

std::string _damage(const std::string &bytes, size_t from, size_t to, Damage how)
{
   std::string out = bytes;
   switch (how) {
      case Damage::magic:
         out[from] = 0;
         break;
      case Damage::header_checksum:
         out[from + 6] = char(out[from + 6] ^ 0x5a);
         break;
      case Damage::block_size:
         out[from + 10] = char(0x7f);
         break;
      case Damage::unreadable_record: {
         // A whole frame whose records no reader takes: an event type above 5.
         uint32_t record[2] = {9, 1800000000u};
         char frame[256];
         size_t n = LZ4F_compressFrame(frame, sizeof(frame), record, sizeof(record), nullptr);
         out = bytes.substr(0, from) + std::string(frame, n) + bytes.substr(to);
         break;
      }
      case Damage::garbage_behind:
         out = bytes + std::string(37, char(0xab));
         break;
   }
   return out;
}

// korvantis.log.damaged-YYYYmmdd-HHMMSS
bool _is_damaged_name(const std::string &name)
{
   const std::string head = "korvantis.log.damaged-";
   if (name.size() != head.size() + 15 || name.compare(0, head.size(), head) != 0) return false;
   for (size_t i = head.size(); i < name.size(); i++)
      if (i - head.size() == 8 ? name[i] != '-' : !isdigit(static_cast<unsigned char>(name[i])))
         return false;
   return true;
}

struct Damage_Case {
   const char *name;
   Damage how;
   size_t frame;  // the damaged frame, from 0
};

void PrintTo(const Damage_Case &c, std::ostream *os)
{
   *os << c.name;
}

class Resume_Damaged : public Resume, public testing::WithParamInterface<Damage_Case> {};

// A live log damaged before its tail is set aside whole, where no reader looks; its sound
// frames before the damage are the live log again, closed, and the new run appends to it.
TEST_P(Resume_Damaged, SetAsideWholeAndResumedWithItsSoundFrames)
{
   const auto &c = GetParam();
   int hour = kvtest::local_time(time(nullptr)).tm_hour;
   earlier_run(20, Ending::killed);
   std::string sound = kvtest::read_file(kvtest::live_log());
   size_t from = c.frame ? frame_ends[c.frame - 1] : 0;
   size_t to = c.frame < frame_ends.size() ? frame_ends[c.frame] : sound.size();
   std::string damaged = _damage(sound, from, to, c.how);
   ASSERT_TRUE(kvtest::write_file(kvtest::live_log(), damaged));

   testing::internal::CaptureStderr();
   Log_Buffer *resumed = korvantis_log_resume(&k);
   std::string said = testing::internal::GetCapturedStderr();
   if (kvtest::local_time(time(nullptr)).tm_hour != hour) GTEST_SKIP() << "the hour changed";

   std::string aside;
   for (const auto &entry : std::filesystem::directory_iterator(kvtest::log_dir())) {
      std::string name = entry.path().filename().string();
      if (name != "korvantis.log") {
         EXPECT_TRUE(aside.empty()) << "one file set aside: " << name;
         aside = entry.path().string();
      }
   }
   ASSERT_FALSE(aside.empty());
   EXPECT_TRUE(_is_damaged_name(std::filesystem::path(aside).filename().string())) << aside;
   EXPECT_TRUE(kvtest::read_file(aside) == damaged) << "set aside byte for byte";
   EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
   EXPECT_NE(said.find(aside), std::string::npos) << said;

   if (c.frame == 0) {
      EXPECT_EQ(resumed, nullptr) << "nothing sound before the damage";
      EXPECT_FALSE(kvtest::file_exists(kvtest::live_log()));
      return;
   }
   ASSERT_NE(resumed, nullptr);
   new_run_tick();
   korvantis_log_close(&k);
   std::string now_bytes = kvtest::read_file(kvtest::live_log());
   EXPECT_TRUE(now_bytes.compare(0, from, sound, 0, from) == 0) << "the frames before it";
   kvtest::Frames frames = kvtest::decode_frames(now_bytes);
   ASSERT_TRUE(frames.ok);
   ASSERT_EQ(frames.frames.size(), c.frame + 3);
   EXPECT_EQ(kvtest::event_types(frames.frames[c.frame]), std::vector<uint32_t>{EVENT_CLOSE});
   EXPECT_EQ(kvtest::event_types(frames.frames[c.frame + 1]).front(), uint32_t(EVENT_BROADCAST));
}

INSTANTIATE_TEST_SUITE_P(
   Damages, Resume_Damaged,
   testing::Values(Damage_Case{"frame_magic", Damage::magic, 9},
                   Damage_Case{"header_checksum", Damage::header_checksum, 9},
                   Damage_Case{"block_size", Damage::block_size, 9},
                   Damage_Case{"unreadable_record", Damage::unreadable_record, 9},
                   Damage_Case{"second_frame", Damage::header_checksum, 1},
                   // Behind the last sound frame, but no frame cut short: not a torn tail.
                   Damage_Case{"last_frame_unreadable", Damage::unreadable_record, 19},
                   Damage_Case{"garbage_behind_the_last_frame", Damage::garbage_behind, 20},
                   Damage_Case{"first_frame", Damage::magic, 0}),
   [](const testing::TestParamInfo<Damage_Case> &info) { return std::string(info.param.name); });

}  // namespace
