// A follower that begins at a moment of the history (korvantis_client_follow_from_set): the
// archives from that moment, then the live log it held open from its first step, then what is
// written to it. Every frame from the moment on comes once and in order, across the step from
// the archives to the live log and across a rotation during the replay; none before it.
#include <gtest/gtest.h>

#include <time.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "client_follow_loop.h"
#include "log/korvantis_log.h"
#include "client_log_builder.h"
#include "test_support.h"

namespace {

using kvlog::Log_Writer;

struct Frame {
   uint32_t time;
   uint32_t position;
   bool operator==(const Frame &o) const
   {
      return time == o.time && position == o.position;
   }
};

void PrintTo(const Frame &f, std::ostream *os)
{
   *os << f.time << "+" << f.position;
}

time_t _hour_start(time_t t)
{
   struct tm lt;
   localtime_r(&t, &lt);
   return t - (lt.tm_min * 60 + lt.tm_sec);
}

// `seconds` full passes from t on (the first one with the broadcast and the cores of a new
// file when `first`), each followed by two frames of cores only; every frame's tick is noted.
void _seconds(Log_Writer &w, uint32_t t, int seconds, bool first, std::vector<Frame> *frames)
{
   for (int i = 0; i < seconds; i++) {
      w.at(t + uint32_t(i));
      if (first && i == 0) {
         w.broadcast();
         w.refresh(CORES, std::vector<Core_Info>{kvlog::core(1)});
      }
      w.snapshot();
      w.frame();
      frames->push_back({t + uint32_t(i), 0});
      for (uint32_t p = 1; p <= 2; p++) {
         w.diff(CORE_PERCENT, 1, 1);
         w.frame();
         frames->push_back({t + uint32_t(i), p});
      }
   }
}

// The archive of the hour of t: `seconds` from t on, closed by a rotation.
void _archive(uint32_t t, int seconds, std::vector<Frame> *frames)
{
   std::string live = kvlog::live_log_path();
   {
      Log_Writer w(t);
      _seconds(w, t, seconds, true, frames);
      w.event(EVENT_ROTATE);
   }
   std::string bytes = kvlog::file_bytes(live);
   ASSERT_EQ(unlink(live.c_str()), 0);
   struct tm lt;
   time_t at = time_t(t);
   localtime_r(&at, &lt);
   kvlog::archive_make(bytes, lt.tm_hour);
}

struct Seam_Follower {
   Korvantis_Client *client = korvantis_client_open();
   std::vector<Frame> ticks;
   std::vector<uint32_t> snapshots_before_ready;
   int ready_calls = 0;
   std::function<void(const Korvantis_Tick *)> on_tick;
   Seam_Follower()
   {
      korvantis_client_tick_callback_set(client, _tick, this);
   }
   ~Seam_Follower()
   {
      korvantis_client_del(client);
   }
   static void _tick(Korvantis_Client *, const Korvantis_Tick *t, void *d)
   {
      Seam_Follower *f = static_cast<Seam_Follower *>(d);
      f->ticks.push_back({t->time, t->position});
      if (f->on_tick) f->on_tick(t);
   }
   static void _ready(Korvantis_Client *, Korvantis_Snapshot *, void *d)
   {
      static_cast<Seam_Follower *>(d)->ready_calls++;
   }
   static void _snapshot(Korvantis_Client *, Korvantis_Snapshot *s, void *d)
   {
      Seam_Follower *f = static_cast<Seam_Follower *>(d);
      if (!f->ready_calls) f->snapshots_before_ready.push_back(s->time);
   }
};

TEST(FollowFrom, EveryFrameOnceAcrossTheSeamAndARotation)
{
   time_t now = time(nullptr);
   time_t h0 = _hour_start(now);
   // Half past the hour, two hours ago and one hour ago; the start a second into the first.
   uint32_t a2 = uint32_t(h0 - 7200 + 1800), a1 = uint32_t(h0 - 3600 + 1800);
   uint32_t from = a2 + 1;
   std::vector<Frame> written;
   _archive(a2 - 2, 5, &written);
   _archive(a1, 3, &written);

   Korvantis_Config config = {};
   config.version = KORVANTIS_CONFIG_VERSION;
   config.log.rotate_every_hour = 1;
   config.log.save_history = 1;
   uint32_t t = uint32_t(now);
   Log_Writer w(t);
   w.k.config = &config;
   _seconds(w, t, 2, true, &written);

   Seam_Follower f;
   // While the first archive is read: two more seconds in the live log, then the hourly
   // rotation, and the first seconds of the new live log.
   bool rotated = false;
   f.on_tick = [&](const Korvantis_Tick *tick) {
      if (rotated || tick->time < a1) return;
      rotated = true;
      _seconds(w, t + 2, 2, false, &written);
      w.k.log.period -= 3600;
      EXPECT_TRUE(korvantis_log_rotate(&w.k));
      _seconds(w, t + 4, 2, true, &written);
   };
   korvantis_client_follow_from_set(f.client, from);
   ASSERT_TRUE(
      korvantis_client_follow_start(f.client, Seam_Follower::_ready, Seam_Follower::_snapshot, &f));
   ASSERT_TRUE(kvfollow::loop_until(f.client, [&] { return f.ready_calls == 1; }));
   EXPECT_TRUE(rotated);
   // Then the follow goes on.
   _seconds(w, t + 6, 1, false, &written);

   std::vector<Frame> expected;
   std::vector<uint32_t> passes;
   for (const Frame &fr : written) {
      if (fr.time < from) continue;
      expected.push_back(fr);
      if (fr.position == 0 && fr.time < t + 6) passes.push_back(fr.time);
   }
   ASSERT_TRUE(kvfollow::loop_until(f.client, [&] { return f.ticks.size() >= expected.size(); }))
      << f.ticks.size() << " of " << expected.size() << " frames";
   kvfollow::loop_for(f.client, std::chrono::milliseconds(100));
   EXPECT_EQ(f.ticks, expected);
   EXPECT_EQ(f.snapshots_before_ready, passes) << "every full pass of the history, once";
   EXPECT_EQ(f.ready_calls, 1);
   korvantis_log_rotate_join(&w.k);
}

// A start inside the live log's hour: no archive, the live log from that moment on.
TEST(FollowFrom, StartInsideTheLiveLog)
{
   uint32_t t = uint32_t(time(nullptr));
   std::vector<Frame> written;
   Log_Writer w(t);
   _seconds(w, t, 3, true, &written);
   Seam_Follower f;
   korvantis_client_follow_from_set(f.client, t + 1);
   ASSERT_TRUE(
      korvantis_client_follow_start(f.client, Seam_Follower::_ready, Seam_Follower::_snapshot, &f));
   ASSERT_TRUE(kvfollow::loop_until(f.client, [&] { return f.ready_calls == 1; }));
   std::vector<Frame> expected(written.begin() + 3, written.end());
   EXPECT_EQ(f.ticks, expected);
   EXPECT_EQ(f.snapshots_before_ready, (std::vector<uint32_t>{t + 1, t + 2}));
}

}  // namespace
