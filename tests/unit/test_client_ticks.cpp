// The tick callback: one call per frame of a log, placed by the last full pass, the frame's
// position since it and the log's interval, with the cores as that frame left them; over
// logs the daemon's own tick wrote, and over logs built record by record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_log_builder.h"
#include "monitor_support.h"

using namespace kvtest;

namespace {

struct Tick_Seen {
   uint32_t time;
   uint32_t position;
   uint32_t interval;
   std::vector<int8_t> percent;  // per core, in list order
};

// What a reader sees: the ticks, and the times of the snapshot callbacks.
struct Tick_Reader {
   Korvantis_Client *client;
   std::vector<Tick_Seen> ticks;
   std::vector<uint32_t> snapshots;
   explicit Tick_Reader(const std::string &path = kvlog::live_log_path())
       : client(korvantis_client_path_open(strdup(path.c_str())))
   {
      korvantis_client_tick_callback_set(client, _tick, this);
      korvantis_client_snapshot_callback_set(client, _snapshot, this);
   }
   ~Tick_Reader()
   {
      korvantis_client_del(client);
   }
   Tick_Reader(const Tick_Reader &) = delete;
   Tick_Reader &operator=(const Tick_Reader &) = delete;
   void window(uint32_t start, uint32_t end)
   {
      korvantis_client_replay_time_start_set(client, start);
      korvantis_client_replay_time_end_set(client, end);
   }
   void read()
   {
      korvantis_client_read(client);
   }
   std::vector<uint32_t> positions() const
   {
      std::vector<uint32_t> out;
      for (const Tick_Seen &t : ticks) out.push_back(t.position);
      return out;
   }
   std::vector<uint32_t> times() const
   {
      std::vector<uint32_t> out;
      for (const Tick_Seen &t : ticks) out.push_back(t.time);
      return out;
   }
   static void _tick(Korvantis_Client *, const Korvantis_Tick *tick, void *d)
   {
      Tick_Seen seen{tick->time, tick->position, tick->interval, {}};
      Eina_List *l;
      void *data;
      EINA_LIST_FOREACH(tick->cores, l, data)
      seen.percent.push_back(static_cast<const Core_Info *>(data)->percent);
      static_cast<Tick_Reader *>(d)->ticks.push_back(seen);
   }
   static void _snapshot(Korvantis_Client *, Korvantis_Snapshot *s, void *d)
   {
      static_cast<Tick_Reader *>(d)->snapshots.push_back(s->time);
   }
};

std::vector<uint32_t> _repeat_positions(int passes)
{
   std::vector<uint32_t> out;
   for (int p = 0; p < passes; p++)
      for (uint32_t i = 0; i < 10; i++) out.push_back(i);
   return out;
}

// ---- the daemon's own tick ----

// Four CPUs whose busy share the test sets before every tick.
class Daemon_Ticks : public Monitor_Test, public testing::WithParamInterface<int32_t> {
 protected:
   std::string root;
   uint64_t busy = 1000, idle = 9000;
   void SetUp() override
   {
      Monitor_Test::SetUp();
      root = fixture_merge("ticks", {"cpu-four-cpufreq-coretemp", "memory-desktop-swap"});
      readers_init(root);
      k.interval = GetParam();
      k.interval_request = GetParam();
      k.snapshot = EINA_TRUE;
   }
   // Every CPU: b busy ticks of 100 since the last call.
   void machine(uint64_t b)
   {
      busy += b;
      idle += 100 - b;
      std::string text = "cpu  0 0 0 0 0 0 0 0 0 0\n";
      for (int cpu = 0; cpu < 4; cpu++) {
         text += "cpu" + std::to_string(cpu) + " " + std::to_string(busy) + " 0 0 " +
                 std::to_string(idle) + " 0 0 0 0 0 0\n";
      }
      text += "btime 1766380000\n";
      ASSERT_TRUE(write_file(root + "/proc/stat", text));
   }
};

// The busy share of tick i.
uint64_t _busy_of(int i)
{
   return uint64_t(5 + (i * 37) % 90);
}

// Three full passes of ten ticks each: thirty ticks, positions 0 to 9 after each pass, each
// with the figures of its own tick at interval normal; at interval slow the cores are read
// only by the full pass, so every tick of a pass carries that pass's figures.
TEST_P(Daemon_Ticks, ThreePassesGiveThirtyTicks)
{
   const int32_t interval = GetParam();
   std::vector<uint64_t> pass_busy;  // busy ticks since the previous pass, at each pass
   uint64_t since_pass = 0;
   for (int i = 0; i < 30; i++) {
      machine(_busy_of(i));
      since_pass += _busy_of(i);
      if (i % 10 == 0) {
         pass_busy.push_back(since_pass);
         since_pass = 0;
      }
      korvantis_tick(&k, info);
   }
   std::vector<Record> all = written();
   size_t passes = 0;
   for (const Record &r : all) passes += r.event == EVENT_SNAPSHOT;
   ASSERT_EQ(passes, 3u) << "the writer's own passes";

   for (bool follow : {false, true}) {
      SCOPED_TRACE(follow ? "follow" : "window");
      Tick_Reader r(live_log());
      if (follow)
         korvantis_client_follow_enabled_set(r.client, EINA_TRUE);
      else
         r.window(0, UINT32_MAX);
      r.read();
      ASSERT_EQ(r.ticks.size(), 30u);
      EXPECT_EQ(r.positions(), _repeat_positions(3));
      std::vector<uint32_t> pass_times;
      for (const Record &rec : all)
         if (rec.event == EVENT_SNAPSHOT) pass_times.push_back(rec.time);
      if (!follow) {
         EXPECT_EQ(r.snapshots, pass_times);
      }
      for (int i = 0; i < 30; i++) {
         const Tick_Seen &t = r.ticks[size_t(i)];
         SCOPED_TRACE("tick " + std::to_string(i));
         EXPECT_EQ(t.time, pass_times[size_t(i / 10)]);
         EXPECT_EQ(t.interval, uint32_t(interval));
         ASSERT_EQ(t.percent.size(), 4u);
         // The tick's own figures at interval normal; the last pass's otherwise. The very
         // first reading has no earlier one to measure the busy share against.
         int figures = interval == 1 ? i : i / 10 * 10;
         if (figures == 0) continue;
         for (size_t cpu = 0; cpu < 4; cpu++) {
            int8_t expected =
               interval == 1
                  ? int8_t(_busy_of(i))
                  : monitor_cores_percent(0, 0, 1000, 1000 - pass_busy[size_t(i / 10)], interval);
            EXPECT_EQ(t.percent[cpu], expected);
         }
      }
   }
}

INSTANTIATE_TEST_SUITE_P(Interval, Daemon_Ticks, testing::Values(1, 4),
                         [](const testing::TestParamInfo<int32_t> &i) {
                            return i.param == 1 ? std::string("normal") : std::string("slow");
                         });

// ---- logs built record by record ----

using kvlog::Log_Writer;

// Passes at 100, 101, ...: each of `passes` passes is a frame with its snapshot and nine
// frames of one core change each; the core's percent is the frame's number in the log.
void _passes(Log_Writer &w, int passes, uint32_t start = 100)
{
   for (int p = 0; p < passes; p++) {
      w.at(start + uint32_t(p));
      if (p == 0) {
         w.broadcast();
         w.refresh(CORES, std::vector<Core_Info>{kvlog::core(1, 0)});
      } else {
         w.diff(CORE_PERCENT, 1, 1);
      }
      w.snapshot();
      w.frame();
      for (int f = 1; f < 10; f++) {
         w.diff(CORE_PERCENT, 1, 1);
         w.frame();
      }
   }
}

TEST(Ticks, EveryFrameCarriesItsCores)
{
   Log_Writer w(100, 2);
   _passes(w, 2);
   Tick_Reader r;
   r.window(0, UINT32_MAX);
   r.read();
   ASSERT_EQ(r.ticks.size(), 20u);
   EXPECT_EQ(r.positions(), _repeat_positions(2));
   for (size_t i = 0; i < r.ticks.size(); i++) {
      EXPECT_EQ(r.ticks[i].time, 100 + i / 10) << i;
      EXPECT_EQ(r.ticks[i].interval, 2u) << i;
      EXPECT_EQ(r.ticks[i].percent, std::vector<int8_t>{int8_t(i)}) << i;
   }
}

// A window delivers the ticks of the passes inside it; a pass stops at the window's end.
TEST(Ticks, WindowDeliversTheTicksOfItsPasses)
{
   Log_Writer w(100);
   _passes(w, 4);
   struct Case {
      uint32_t start, end;
      std::vector<uint32_t> pass_times;
   } cases[] = {
      {0, UINT32_MAX, {100, 101, 102, 103}},
      {101, 102, {101, 102}},
      // The frames after the pass of 102 carry records of 102 too, up to the next pass.
      {0, 102, {100, 101, 102}},
      {104, 200, {}},
   };
   for (const Case &c : cases) {
      Tick_Reader r;
      r.window(c.start, c.end);
      r.read();
      std::vector<uint32_t> expected;
      for (uint32_t t : c.pass_times)
         for (int i = 0; i < 10; i++) expected.push_back(t);
      EXPECT_EQ(r.times(), expected) << c.start << ".." << c.end;
   }
   // Without a window and without follow, nothing is delivered.
   Tick_Reader silent;
   silent.read();
   EXPECT_TRUE(silent.ticks.empty());
}

// A followed log read in several passes: the count goes on from pass to pass.
TEST(Ticks, FollowCountsAcrossReadPasses)
{
   Log_Writer w(100);
   w.broadcast();
   w.refresh(CORES, std::vector<Core_Info>{kvlog::core(1)});
   w.snapshot();
   w.frame();
   Tick_Reader r;
   korvantis_client_follow_enabled_set(r.client, EINA_TRUE);
   r.read();
   for (int i = 0; i < 12; i++) {
      if (i == 9) {
         w.at(101);
         w.snapshot();
      }
      w.frame();
      if (i % 4 == 0) r.read();
   }
   r.read();
   EXPECT_EQ(r.positions(), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 2}));
   EXPECT_EQ(r.ticks.back().time, 101u);
}

// No ticks before the first pass of a log, none for the frame that closes it, none after
// the close until the next pass; each file of a replay counts from its own first pass.
TEST(Ticks, NoneBeforeTheFirstPassOrAfterAClose)
{
   Log_Writer w(100);
   w.broadcast();
   w.refresh(CORES, std::vector<Core_Info>{kvlog::core(1)});
   w.frame();  // the cores, but no pass yet
   w.frame();
   w.snapshot();
   w.frame();
   w.frame();
   w.event(EVENT_CLOSE);
   w.frame();
   w.frame();  // a frame after the close, before a restart's pass
   w.at(200);
   w.broadcast();
   w.refresh(CORES, std::vector<Core_Info>{kvlog::core(2)});
   w.snapshot();
   w.frame();
   Tick_Reader r;
   r.window(0, UINT32_MAX);
   r.read();
   EXPECT_EQ(r.positions(), (std::vector<uint32_t>{0, 1, 0}));
   EXPECT_EQ(r.times(), (std::vector<uint32_t>{100, 100, 200}));
   ASSERT_EQ(r.ticks.size(), 3u);
   EXPECT_EQ(r.ticks[2].percent.size(), 1u) << "the restart's cores";
}

}  // namespace
