// korvantis_client_stop from inside each kind of callback (event, snapshot, tick, error,
// notice) of a read, a replay and a follower: no callback comes after it, the call returns,
// and a follower reads nothing more until it is started again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "client_damaged_logs.h"
#include "client_follow_loop.h"
#include "client_log_builder.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

enum class Driver { READ, REPLAY, FOLLOW };
enum class Kind { EVENT, SNAPSHOT, TICK, ERROR, NOTICE, NONE };

struct Row {
   const char *name;
   Driver driver;
   Kind at;
};

void PrintTo(const Row &row, std::ostream *os)
{
   *os << row.name;
}

// Every callback of the handle; the first of kind `at` stops it.
struct Stopper {
   Korvantis_Client *client = nullptr;
   Kind at = Kind::NONE;
   bool stopped = false;
   int after = 0;  // callbacks after the stop
   int snapshots = 0;
   void seen(Kind k)
   {
      if (stopped) {
         after++;
      } else if (k == at) {
         stopped = true;
         korvantis_client_stop(client);
      }
   }
   void attach(Korvantis_Client *c)
   {
      client = c;
      korvantis_client_event_callback_add(c, KORVANTIS_EVENT_CORE_ADD, _event, this);
      korvantis_client_snapshot_callback_set(c, _snapshot, this);
      korvantis_client_tick_callback_set(c, _tick, this);
      korvantis_client_error_callback_set(c, _error, this);
      korvantis_client_notice_callback_set(c, _notice, this);
   }
   static Stopper *of(void *d)
   {
      return static_cast<Stopper *>(d);
   }
   static void _event(Korvantis_Client *, Korvantis_Event *, void *d)
   {
      of(d)->seen(Kind::EVENT);
   }
   static void _snapshot(Korvantis_Client *, Korvantis_Snapshot *, void *d)
   {
      of(d)->snapshots++;
      of(d)->seen(Kind::SNAPSHOT);
   }
   static void _tick(Korvantis_Client *, const Korvantis_Tick *, void *d)
   {
      of(d)->seen(Kind::TICK);
   }
   static void _error(Korvantis_Client *, const char *, void *d)
   {
      of(d)->seen(Kind::ERROR);
   }
   static void _notice(Korvantis_Client *, int32_t, uint32_t, const char *, void *d)
   {
      of(d)->seen(Kind::NOTICE);
   }
};

// Two good ticks, and a frame the reader refuses when the row stops at the error.
std::string _log(uint32_t t, Kind at)
{
   std::string bytes = kvdamaged::good_tick(t, {1, 2}) + kvdamaged::good_tick(t + 1, {3});
   if (at == Kind::ERROR) bytes += kvdamaged::frame_of(kvdamaged::u32s({6, t + 1}));
   return bytes;
}

int _hour_of(time_t t)
{
   struct tm lt;
   localtime_r(&t, &lt);
   return lt.tm_hour;
}

struct Stop : testing::TestWithParam<Row> {};

TEST_P(Stop, NoCallbackAfterIt)
{
   const Row &row = GetParam();
   std::string live = kvlog::live_log_path();
   Stopper s;
   s.at = row.at;
   switch (row.driver) {
      case Driver::READ: {
         ASSERT_TRUE(kvlog::bytes_write(live, _log(1000, row.at)));
         Korvantis_Client *c = korvantis_client_path_open(strdup(live.c_str()));
         s.attach(c);
         korvantis_client_replay_time_start_set(c, 0);
         korvantis_client_replay_time_end_set(c, UINT32_MAX);
         korvantis_client_read(c);
         korvantis_client_del(c);
         break;
      }
      case Driver::REPLAY: {
         // The archive of the previous hour, then the live log; stopped in the archive, or
         // at the notice of an hour without one before it.
         uint32_t now = uint32_t(time(nullptr)), t1 = now - 3600;
         kvlog::archive_make(_log(t1, row.at), _hour_of(time_t(t1)));
         ASSERT_TRUE(kvlog::bytes_write(live, kvdamaged::good_tick(now, {7})));
         Korvantis_Client *c = korvantis_client_add();
         s.attach(c);
         korvantis_client_replay_time_start_set(c, row.at == Kind::NOTICE ? now - 7200 : t1);
         korvantis_client_replay_time_end_set(c, now);
         EXPECT_EQ(bool(korvantis_client_replay(c)), row.at != Kind::NOTICE)
            << "true when a file was read";
         korvantis_client_del(c);
         break;
      }
      case Driver::FOLLOW: {
         // Without a live log, the follower waits and says so.
         if (row.at != Kind::NOTICE) {
            ASSERT_TRUE(kvlog::bytes_write(live, _log(1000, row.at)));
         }
         Korvantis_Client *c = korvantis_client_open();
         s.attach(c);
         ASSERT_TRUE(korvantis_client_follow_start(c, nullptr, Stopper::_snapshot, &s));
         ASSERT_TRUE(kvfollow::loop_until(c, [&] { return s.stopped; }));
         EXPECT_EQ(korvantis_client_follow_fd(c), -1);
         // What would give callbacks: a good live log in place of the one read.
         std::string tmp = live + ".new";
         ASSERT_TRUE(kvlog::bytes_write(tmp, kvdamaged::good_tick(2000, {9})));
         ASSERT_EQ(rename(tmp.c_str(), live.c_str()), 0);
         kvfollow::loop_for(c, 300ms);
         EXPECT_EQ(s.after, 0);
         // Started again, it reads on.
         s.stopped = false;
         s.at = Kind::NONE;
         int snapshots = s.snapshots;
         ASSERT_TRUE(korvantis_client_follow_start(c, nullptr, Stopper::_snapshot, &s));
         EXPECT_TRUE(kvfollow::loop_until(c, [&] { return s.snapshots > snapshots; }));
         korvantis_client_del(c);
         return;
      }
   }
   EXPECT_TRUE(s.stopped) << "the callback came";
   EXPECT_EQ(s.after, 0);
}

const Row _rows[] = {
   {"read_event", Driver::READ, Kind::EVENT},
   {"read_snapshot", Driver::READ, Kind::SNAPSHOT},
   {"read_tick", Driver::READ, Kind::TICK},
   {"read_error", Driver::READ, Kind::ERROR},
   {"replay_event", Driver::REPLAY, Kind::EVENT},
   {"replay_snapshot", Driver::REPLAY, Kind::SNAPSHOT},
   {"replay_tick", Driver::REPLAY, Kind::TICK},
   {"replay_error", Driver::REPLAY, Kind::ERROR},
   {"replay_notice", Driver::REPLAY, Kind::NOTICE},
   {"follow_event", Driver::FOLLOW, Kind::EVENT},
   {"follow_snapshot", Driver::FOLLOW, Kind::SNAPSHOT},
   {"follow_tick", Driver::FOLLOW, Kind::TICK},
   {"follow_error", Driver::FOLLOW, Kind::ERROR},
   {"follow_notice", Driver::FOLLOW, Kind::NOTICE},
};

INSTANTIATE_TEST_SUITE_P(Callbacks, Stop, testing::ValuesIn(_rows),
                         [](const testing::TestParamInfo<Row> &i) { return i.param.name; });

// From outside a callback, on the handle's thread: the follower stops the same way.
TEST(StopOutside, StopsAFollower)
{
   std::string live = kvlog::live_log_path();
   ASSERT_TRUE(kvlog::bytes_write(live, kvdamaged::good_tick(1000, {1})));
   Stopper s;
   Korvantis_Client *c = korvantis_client_open();
   s.attach(c);
   ASSERT_TRUE(korvantis_client_follow_start(c, nullptr, Stopper::_snapshot, &s));
   ASSERT_TRUE(kvfollow::loop_until(c, [&] { return s.snapshots == 1; }));
   korvantis_client_stop(c);
   s.stopped = true;
   EXPECT_EQ(korvantis_client_follow_fd(c), -1);
   ASSERT_TRUE(kvlog::bytes_write(live, kvdamaged::good_tick(1001, {2}), true));
   kvfollow::loop_for(c, 300ms);
   EXPECT_EQ(s.after, 0);
   korvantis_client_del(c);
}

// Deleted from inside a callback: nothing comes after it, and the call that read returns.
TEST(StopOutside, DeleteFromATickCallbackOfAReplay)
{
   uint32_t now = uint32_t(time(nullptr));
   ASSERT_TRUE(kvlog::bytes_write(kvlog::live_log_path(), _log(now - 2, Kind::NONE)));
   int ticks = 0;
   Korvantis_Client *c = korvantis_client_add();
   korvantis_client_tick_callback_set(
      c,
      [](Korvantis_Client *client, const Korvantis_Tick *, void *d) {
         ++*static_cast<int *>(d);
         korvantis_client_del(client);
      },
      &ticks);
   korvantis_client_replay_time_start_set(c, now - 10);
   korvantis_client_replay_time_end_set(c, now);
   EXPECT_TRUE(korvantis_client_replay(c));
   EXPECT_EQ(ticks, 1);
}

}  // namespace
