// History replay over archives made by the product's compression and the live log: the
// refusals, the walk over the local hours and the files it ignores.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "client_damaged_logs.h"
#include "client_log_builder.h"
#include "base/korvantis_util.h"
#include "test_support.h"

namespace {

using kvlog::Log_Writer;

// Writes small histories with known tick times, replays a time window over them and compares what
// the callbacks received. Past hours become archives through _archive_at(), the current hour is a
// live log from Log_Writer, and Replayer collects the times and gaps that replay delivers.
// _closed_log() builds its bytes at the live log's path, so a test makes its archives first and
// its live log last. Ticks are placed relative to the current time and to local hour boundaries,
// because archives are filed by local hour.
int _hour_of(time_t t)
{
   struct tm lt;
   localtime_r(&t, &lt);
   return lt.tm_hour;
}

std::string _two(int n)
{
   char text[8];
   snprintf(text, sizeof(text), "%02i", n);
   return text;
}

// Steps back by the local minutes and seconds: 13:40:25 goes back 40 * 60 + 25 = 2425 seconds to
// 13:00:00. Local fields are used because t % 3600 would miss the hour in time zones with a
// half-hour offset.
time_t _hour_start(time_t t)
{
   struct tm lt;
   localtime_r(&t, &lt);
   return t - (lt.tm_min * 60 + lt.tm_sec);
}

// One closed log with a single tick at time t: a full-state dump and a snapshot; closed by
// the hourly rotation, or else by the daemon's stop (a log the next start files as its hour's
// archive as it is).
std::string _closed_log(uint32_t t, bool rotated = true)
{
   Log_Writer w(t);
   w.broadcast();
   w.refresh(CORES, std::vector<Core_Info>{kvlog::core(1)});
   w.add(PROCESSES, kvlog::process(int32_t(t % 100000), "p"));
   w.snapshot();
   w.frame();
   if (rotated) w.event(EVENT_ROTATE);
   w.close();
   return kvlog::file_bytes(kvlog::live_log_path());
}

// An archive of the hour of t, holding one tick at t.
std::string _archive_at(uint32_t t, bool rotated = true)
{
   return kvlog::archive_make(_closed_log(t, rotated), _hour_of(time_t(t)));
}

// Owns the client and registers its own address as callback data, so an object must stay where it
// was built. The lists grow with each replay and are not cleared, which is why a test that needs
// fresh results makes another Replayer.
struct Replayer {
   Korvantis_Client *client = korvantis_client_add();
   std::vector<uint32_t> snapshots;
   std::vector<int32_t> gaps;
   std::vector<uint32_t> process_adds;
   Replayer()
   {
      korvantis_client_snapshot_callback_set(client, _snap, this);
      korvantis_client_event_callback_add(client, KORVANTIS_EVENT_GAP, _gap, this);
      korvantis_client_event_callback_add(client, KORVANTIS_EVENT_PROCESS_ADD, _proc, this);
   }
   ~Replayer()
   {
      korvantis_client_del(client);
   }
   // Standard error is captured around the replay alone, and the text is dropped when err is null.
   // GoogleTest allows one capture at a time, so the caller must not have one open.
   bool replay(uint32_t start, uint32_t end, std::string *err = nullptr)
   {
      korvantis_client_replay_time_start_set(client, start);
      korvantis_client_replay_time_end_set(client, end);
      testing::internal::CaptureStderr();
      bool ok = korvantis_client_replay(client);
      std::string e = testing::internal::GetCapturedStderr();
      if (err) *err = e;
      return ok;
   }
   static void _snap(Korvantis_Client *, Korvantis_Snapshot *s, void *d)
   {
      static_cast<Replayer *>(d)->snapshots.push_back(s->time);
   }
   static void _gap(Korvantis_Client *, Korvantis_Event *ev, void *d)
   {
      static_cast<Replayer *>(d)->gaps.push_back(*static_cast<int32_t *>(ev->data));
   }
   static void _proc(Korvantis_Client *, Korvantis_Event *ev, void *d)
   {
      static_cast<Replayer *>(d)->process_adds.push_back(ev->time);
   }
};

std::vector<std::string> _lines(const std::string &text)
{
   std::vector<std::string> out;
   std::istringstream in(text);
   std::string line;
   while (std::getline(in, line))
      if (!line.empty()) out.push_back(line);
   return out;
}

TEST(Replay, RefusesBadWindows)
{
   uint32_t now = uint32_t(time(nullptr));
   Log_Writer live(now);
   live.broadcast();
   live.snapshot();
   live.frame();

   Korvantis_Client *c = korvantis_client_add();
   korvantis_client_replay_time_end_set(c, now);
   EXPECT_FALSE(korvantis_client_replay(c)) << "no window";
   korvantis_client_del(c);

   // An end of 0 is the end of the record: its span is counted to now.
   struct Case {
      uint32_t start, end;
   } cases[] = {{now, now}, {now, now - 1}, {now - 90000, now}, {now - 90000, 0}, {now + 10, 0}};
   for (const Case &k : cases) {
      Replayer r;
      std::string err;
      EXPECT_FALSE(r.replay(k.start, k.end, &err)) << k.start << ".." << k.end;
      EXPECT_EQ(err, "");
      EXPECT_TRUE(r.snapshots.empty());
   }
}

TEST(Replay, TwoHoursEndingNowReadTwoArchivesAndTheLiveLog)
{
   uint32_t now = uint32_t(time(nullptr));
   uint32_t t2 = now - 7200, t1 = now - 3600;  // always two different hours
   _archive_at(t2, false);
   _archive_at(t1);
   Log_Writer live(now);
   live.broadcast();
   live.refresh(CORES, std::vector<Core_Info>{kvlog::core(1)});
   live.snapshot();
   live.frame();

   Replayer r;
   std::string err;
   ASSERT_TRUE(r.replay(now - 7200, now, &err));
   EXPECT_EQ(err, "");
   EXPECT_EQ(r.snapshots, (std::vector<uint32_t>{t2, t1, now}));
   // Each file ends with a close and the next begins with a broadcast: the daemon stopped in
   // the first hour, which is a gap; the second ends with the hourly rotation, which is not.
   EXPECT_EQ(r.gaps, (std::vector<int32_t>{int32_t(t1 - t2)}));
   EXPECT_EQ(r.process_adds, (std::vector<uint32_t>{t2, t1}));
   uint32_t first = 0, last = 0;
   ASSERT_TRUE(korvantis_client_time_bounds_get(r.client, &first, &last));
   EXPECT_EQ(first, now) << "the bounds are those of the last file, the live log";
   EXPECT_EQ(last, now);
}

// A window given only its start reads on to the end of the record, the live log included,
// under the same span limit counted to now.
TEST(Replay, WindowWithoutAnEndReadsToTheEndOfTheRecord)
{
   uint32_t now = uint32_t(time(nullptr));
   uint32_t t1 = now - 3600;
   _archive_at(t1);
   Log_Writer live(now);
   live.broadcast();
   live.refresh(CORES, std::vector<Core_Info>{kvlog::core(1)});
   live.snapshot();
   live.frame();

   for (uint32_t start : {t1, now - 89990}) {
      Replayer r;
      korvantis_client_replay_time_start_set(r.client, start);
      testing::internal::CaptureStderr();
      EXPECT_TRUE(korvantis_client_replay(r.client)) << start;
      testing::internal::GetCapturedStderr();
      EXPECT_EQ(r.snapshots, (std::vector<uint32_t>{t1, now})) << start;
   }
   Replayer late;
   ASSERT_TRUE(late.replay(now, 0));
   EXPECT_EQ(late.snapshots, std::vector<uint32_t>{now});
}

// From 13:40 to 14:10 with 14 the current hour: the archive of 13, then the live log.
TEST(Replay, WindowAcrossTheHourReadsBothHours)
{
   time_t now = time(nullptr);
   time_t h0 = _hour_start(now);
   // With 14 as the current hour this is 13:41:40, 100 seconds after the window opens at 13:40:00.
   uint32_t in_prev = uint32_t(h0 - 3600 + 2500);
   // Never later than now: at 14:02:00 the tick is at 14:02:00, at 14:20:00 it is at 14:05:00.
   // Both lie before the window's end at 14:10:00.
   uint32_t in_now = uint32_t(h0 + std::min<time_t>(now - h0, 300));
   _archive_at(in_prev);
   Log_Writer live(in_now);
   live.broadcast();
   live.snapshot();
   live.frame();

   Replayer r;
   ASSERT_TRUE(r.replay(uint32_t(h0 - 3600 + 2400), uint32_t(h0 + 600)));
   EXPECT_EQ(r.snapshots, (std::vector<uint32_t>{in_prev, in_now}));
}

TEST(Replay, WindowInsideOneHourTakesOneStep)
{
   time_t now = time(nullptr);
   time_t h0 = _hour_start(now);
   uint32_t earlier = uint32_t(h0 - 3600 + 1800);
   _archive_at(earlier);
   Log_Writer live{uint32_t(now)};
   live.broadcast();
   live.snapshot();
   live.frame();

   Replayer past;
   std::string err;
   // The window keeps one minute away from both hour boundaries. An hour without an archive would
   // be named on standard error, so the empty text also shows that no neighbouring hour was tried.
   ASSERT_TRUE(past.replay(uint32_t(h0 - 3600 + 60), uint32_t(h0 - 60), &err));
   EXPECT_EQ(err, "");
   EXPECT_EQ(past.snapshots, std::vector<uint32_t>{earlier});

   Replayer current;
   ASSERT_TRUE(current.replay(uint32_t(h0), uint32_t(h0 + 3599), &err));
   EXPECT_EQ(err, "");
   EXPECT_EQ(current.snapshots, std::vector<uint32_t>{uint32_t(now)});
}

// 89999 s ending now touch 26 local hours: the hour of the start comes up again a day later
// under the same archive name and is looked at once; the last step is the live log.
TEST(Replay, LongestWindowVisitsEveryHourOnce)
{
   time_t now = time(nullptr);
   // 89999 is 24 * 3600 + 3599. In the last second of an hour the window would start exactly on an
   // hour and touch 25 hours instead of 26, and the hour could also turn during the test.
   if (now - _hour_start(now) >= 3598) GTEST_SKIP() << "too close to the next hour";
   Log_Writer live{uint32_t(now)};
   live.broadcast();
   live.snapshot();
   live.frame();

   Replayer r;
   std::string err;
   ASSERT_TRUE(r.replay(uint32_t(now - 89999), uint32_t(now), &err));
   std::vector<std::string> lines = _lines(err);
   std::set<std::string> names;
   for (const std::string &l : lines) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(l.rfind("cowardly ignoring: " + kvtest::log_dir() + "/", 0), 0u) << l;
      names.insert(l);
   }
   // No archive exists, so each one looked for leaves a line: 26 hours less the repeated one and
   // the live one make 24.
   EXPECT_EQ(lines.size(), 24u) << err;
   EXPECT_EQ(names.size(), lines.size()) << "every archive name is looked at once";
   EXPECT_EQ(r.snapshots, std::vector<uint32_t>{uint32_t(now)}) << "and the live log is read";
}

// An archive of the hour of t, moved into its day under days/ as the rotation keeps it.
std::string _kept_at(uint32_t t)
{
   return kvlog::archive_keep(_archive_at(t), time_t(t));
}

TEST(Replay, WindowAcrossDaysReadsTheDaysThenTheRecentHoursAndTheLiveLog)
{
   time_t now = time(nullptr);
   if (now - _hour_start(now) >= 3590) GTEST_SKIP() << "too close to the next hour";
   uint32_t outside = uint32_t(now - 74 * 3600), two_days = uint32_t(now - 50 * 3600),
            one_day = uint32_t(now - 30 * 3600), recent = uint32_t(now - 2 * 3600);
   for (uint32_t t : {outside, two_days, one_day}) _kept_at(t);
   _archive_at(recent);
   Log_Writer live{uint32_t(now)};
   live.broadcast();
   live.snapshot();
   live.frame();

   // Two days or more kept: the window may reach that far, and no further.
   uint32_t span = korvantis_client_history_span();
   EXPECT_GE(span, 89999u + 2 * 86400u);
   EXPECT_LE(span, 89999u + 3 * 86400u);
   Replayer refused;
   EXPECT_FALSE(refused.replay(uint32_t(now) - span - 1, uint32_t(now)));

   Replayer r;
   std::string err;
   ASSERT_TRUE(r.replay(two_days - 60, uint32_t(now), &err));
   EXPECT_EQ(r.snapshots, (std::vector<uint32_t>{two_days, one_day, recent, uint32_t(now)}));
   // The hours without an archive are told as ever, each once.
   std::vector<std::string> lines = _lines(err);
   EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size()) << err;
   EXPECT_FALSE(lines.empty()) << err;
}

TEST(Replay, ArchiveModifiedTwoDaysAgoIsIgnored)
{
   uint32_t now = uint32_t(time(nullptr));
   uint32_t t2 = now - 7200, t1 = now - 3600;  // always two different hours
   _archive_at(t2);
   std::string old = _archive_at(t1);
   // Sets access and modification time. The tick inside still lies in the window, so the file's
   // age alone causes the skip.
   struct utimbuf times = {time_t(now) - 2 * 86400, time_t(now) - 2 * 86400};
   ASSERT_EQ(utime(old.c_str(), &times), 0);
   Log_Writer live(now);
   live.broadcast();
   live.snapshot();
   live.frame();

   Replayer r;
   std::string err;
   ASSERT_TRUE(r.replay(now - 7200, now, &err));
   EXPECT_EQ(err, "cowardly ignoring: " + old + "\n");
   EXPECT_EQ(r.snapshots, (std::vector<uint32_t>{t2, now}));
}

// With a notice callback the hours without an archive are told to it, with the start of
// each hour, and nothing is printed.
TEST(Replay, MissingHoursGoToTheNoticeCallback)
{
   uint32_t now = uint32_t(time(nullptr));
   uint32_t t2 = now - 7200, t1 = now - 3600;  // always two different hours
   std::string old = _archive_at(t1);
   struct utimbuf times = {time_t(now) - 2 * 86400, time_t(now) - 2 * 86400};
   ASSERT_EQ(utime(old.c_str(), &times), 0);
   Log_Writer live(now);
   live.broadcast();
   live.snapshot();
   live.frame();

   struct Notice {
      int32_t code;
      uint32_t time;
      std::string message;
   };
   std::vector<Notice> notices;
   Replayer r;
   korvantis_client_notice_callback_set(
      r.client,
      [](Korvantis_Client *, int32_t code, uint32_t time, const char *message, void *data) {
         static_cast<std::vector<Notice> *>(data)->push_back({code, time, message});
      },
      &notices);
   std::string err;
   ASSERT_TRUE(r.replay(t2, now, &err));
   EXPECT_EQ(err, "");
   ASSERT_EQ(notices.size(), 2u);
   EXPECT_EQ(notices[0].code, KORVANTIS_NOTICE_MISSING_HOUR);
   EXPECT_EQ(notices[0].time, _hour_start(t2));
   EXPECT_EQ(notices[0].message.rfind("cowardly ignoring: " + kvtest::log_dir() + "/", 0), 0u);
   EXPECT_EQ(notices[1].code, KORVANTIS_NOTICE_MISSING_HOUR);
   EXPECT_EQ(notices[1].time, _hour_start(t1));
   EXPECT_EQ(notices[1].message, "cowardly ignoring: " + old);
   EXPECT_EQ(r.snapshots, std::vector<uint32_t>{now});

   // Cleared, the lines are printed again.
   korvantis_client_notice_callback_set(r.client, nullptr, nullptr);
   notices.clear();
   ASSERT_TRUE(r.replay(t2, now, &err));
   EXPECT_TRUE(notices.empty());
   EXPECT_EQ(_lines(err).size(), 2u) << err;
}

TEST(Replay, NothingToReadIsFalse)
{
   uint32_t now = uint32_t(time(nullptr));
   kvlog::live_log_path();
   Replayer r;
   std::string err;
   EXPECT_FALSE(r.replay(now - 3000, now - 2000, &err));
   // The 1000-second window may lie in one hour or cross into a second, so the number of messages
   // is left open.
   EXPECT_NE(err.find("cowardly ignoring: "), std::string::npos);
}

// A handle made for one file replays the window over the history as well.
TEST(Replay, PathOpenedHandleReplays)
{
   uint32_t now = uint32_t(time(nullptr));
   Log_Writer live(now);
   live.broadcast();
   live.snapshot();
   live.frame();
   // No such file exists, so the snapshot expected below can come only from the live log.
   Korvantis_Client *c = korvantis_client_path_open(strdup("/nonexistent/x.lz4"));
   std::vector<uint32_t> seen;
   korvantis_client_snapshot_callback_set(
      c,
      [](Korvantis_Client *, Korvantis_Snapshot *s, void *d) {
         static_cast<std::vector<uint32_t> *>(d)->push_back(s->time);
      },
      &seen);
   korvantis_client_replay_time_start_set(c, now - 10);
   korvantis_client_replay_time_end_set(c, now + 10);
   EXPECT_TRUE(korvantis_client_replay(c));
   EXPECT_EQ(seen, std::vector<uint32_t>{now});
   korvantis_client_del(c);
}

// ---- a damaged archive in the window ----

using kvdamaged::Damaged_Log;

// Each parameter is one kind of damage. SetUp puts it behind a good tick in the previous hour's
// archive and adds an intact live log, so a test can tell what was read before the damage and what
// after it.
struct Damaged_Archive : testing::TestWithParam<Damaged_Log> {
   uint32_t now = uint32_t(time(nullptr));
   uint32_t before = now - 3600;  // always the previous hour
   void SetUp() override
   {
      // A good first tick, then the damage, in the archive of the previous hour.
      std::string first;
      {
         Log_Writer w(before);
         w.broadcast();
         w.refresh(CORES, std::vector<Core_Info>{kvlog::core(1)});
         w.snapshot();
         w.frame();
         // Read after a whole frame and before any close, so the damaged bytes follow directly on
         // the good tick.
         first = kvlog::file_bytes(kvlog::live_log_path());
      }
      // The good tick must be found in the archive alone, not in the live log as well.
      ASSERT_EQ(unlink(kvlog::live_log_path().c_str()), 0);
      kvlog::archive_make(first + GetParam().file, _hour_of(time_t(before)));
      Log_Writer live(now);
      live.broadcast();
      live.refresh(CORES, std::vector<Core_Info>{kvlog::core(2)});
      live.snapshot();
      live.frame();
   }
};

// Without an error callback the damage is one line naming the archive, and the replay goes on
// with the next file as with one.
TEST_P(Damaged_Archive, WithoutErrorCallbackIsToldAndTheReplayGoesOn)
{
   const Damaged_Log &c = GetParam();
   Replayer r;
   std::string err;
   ASSERT_TRUE(r.replay(before, now, &err));
   std::vector<std::string> lines = _lines(err);
   ASSERT_EQ(lines.size(), 1u) << err;
   std::string head = "WARN: damaged archive " + kvlog::log_directory() + "/" +
                      _two(_hour_of(before)) + ".lz4 at byte 0: ";
   ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
   std::string reason = lines[0].substr(head.size());
   EXPECT_TRUE(kvdamaged::callback_message_fits(c, "ERR: " + reason) ||
               kvdamaged::callback_message_fits(c, reason))
      << reason;
   EXPECT_EQ(r.snapshots, (std::vector<uint32_t>{before, now}));
   EXPECT_EQ(r.gaps, std::vector<int32_t>{int32_t(now - before)});
}

TEST_P(Damaged_Archive, WithErrorCallbackGoesOnWithTheNextFile)
{
   const Damaged_Log &c = GetParam();
   Replayer r;
   std::vector<std::string> errors;
   kvdamaged::errors_collect(r.client, &errors);
   std::string err;
   ASSERT_TRUE(r.replay(before, now, &err));
   EXPECT_EQ(err, "") << "nothing printed";
   // One error for the whole archive: reading it stops at the damage, yet the replay still counts
   // as successful.
   ASSERT_EQ(errors.size(), 1u);
   EXPECT_TRUE(kvdamaged::callback_message_fits(c, errors[0])) << errors[0];
   EXPECT_EQ(r.snapshots, (std::vector<uint32_t>{before, now}))
      << "the tick before the damage, then the live log";
   EXPECT_EQ(r.gaps, std::vector<int32_t>{int32_t(now - before)}) << "the dropped hour";
}

// Runs both tests once per damaged log. The name becomes part of the test's name, so it must be
// unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Replay, Damaged_Archive, testing::ValuesIn(kvdamaged::damaged_logs()),
                         [](const testing::TestParamInfo<Damaged_Log> &i) {
                            return std::string(i.param.name);
                         });

}  // namespace
