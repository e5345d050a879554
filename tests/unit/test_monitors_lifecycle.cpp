// What outlives a pass: the id allocator, the reader threads (started by the passes, joined
// by shutdown before their state is freed), and pool jobs that never started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <algorithm>
#include <set>
#include <thread>

#include "base/korvantis_worker.h"
#include "monitor_support.h"

using namespace kvtest;
using namespace std::chrono_literals;

namespace {

// The list behind the pointer is the allocator's whole state, and a null list stands for one that
// has handed out nothing. Traced: 0, 1 and 2 go out, 1 comes back and goes out again before 3
// does, and after 2 and 0 are released the next three calls give 0, 2 and 4.
TEST(Unique_Ids, LowestReleasedFirstThenFresh)
{
   Eina_List *ids = nullptr;
   for (int32_t expect : {0, 1, 2}) EXPECT_EQ(unique_id_find(&ids), expect);
   unique_id_release(&ids, 1);
   EXPECT_EQ(unique_id_find(&ids), 1);
   EXPECT_EQ(unique_id_find(&ids), 3);
   // Released from high to low on purpose: getting 0 next shows that the lowest value wins, not
   // the order of release.
   unique_id_release(&ids, 2);
   unique_id_release(&ids, 0);
   unique_id_release(&ids, 0);  // twice is no error
   EXPECT_EQ(unique_id_find(&ids), 0);
   EXPECT_EQ(unique_id_find(&ids), 2);
   EXPECT_EQ(unique_id_find(&ids), 4);
   // Ids 0 to 4 are out, so five entries. A second entry for 0, left by the double release, would
   // show up here or as 0 handed out twice.
   EXPECT_EQ(eina_list_count(ids), 5u);
   unique_ids_free(&ids);
   EXPECT_EQ(ids, nullptr);
}

TEST(Unique_Ids, ReleasingAnIdNeverHandedOutEndsTheProcess)
{
   // The threadsafe style runs the test binary anew for the child instead of going on from a bare
   // fork, and has to be set before the EXPECT_EXIT below.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   // Just id 0 was handed out, so releasing 5 ends the child with exit code 2. The pattern is
   // anchored at both ends: any other output on stderr fails the test.
   EXPECT_EXIT(
      {
         Eina_List *ids = nullptr;
         unique_id_find(&ids);
         unique_id_release(&ids, 5);
      },
      testing::ExitedWithCode(2), "^AINT NOBODY GOT TIME FOR THAT!\n$");
}

// Ecore comes up before the base fixture and goes down after it, so that the base class's own
// setup and teardown run while Ecore and its thread pool are available.
class Reader_Threads : public Monitor_Test {
 protected:
   void SetUp() override
   {
      ecore_init();
      Monitor_Test::SetUp();
      monitor_reader_threads_set(true);
   }
   void TearDown() override
   {
      Monitor_Test::TearDown();
      ecore_shutdown();
   }
};

TEST_F(Reader_Threads, StartedByTheFirstPassesAndJoinedByShutdown)
{
   std::string root = fixture_merge("readers", {"sensors-laptop", "power-energy-units"});
   readers_init(root);
   // Checked before any pass has run: the AC reader already exists, while the sensor and battery
   // readers wait for their first pass.
   ASSERT_NE(k.power_thread, nullptr) << "the AC reader starts with its module";
   EXPECT_EQ(k.sensors_thread, nullptr);
   EXPECT_EQ(k.batteries_thread, nullptr);
   // The passes run on a thread of their own, as on the sampling thread.
   k.snapshot = EINA_TRUE;
   std::thread sampler([&] {
      korvantis_monitor_sensors(&k, &info->sensors);
      korvantis_monitor_power(&k, &info->power);
      korvantis_monitor_batteries(&k, &info->batteries);
      tick_end();
   });
   // Joined before the thread fields are read, so this thread sees what the passes stored in them
   // without racing the sampler.
   sampler.join();
   EXPECT_NE(k.sensors_thread, nullptr);
   EXPECT_NE(k.batteries_thread, nullptr);
   // A reader that held its lock at a pass owes its list to a later one: every list is
   // written before the machine changes.
   std::set<uint32_t> listed;
   // The log is looked at before another pass is made, so no further pass runs once all three
   // lists are there. The set lives outside the lambda and gathers types over the tries, since the
   // lists may come from different passes.
   ASSERT_TRUE(wait_for(
      [&] {
         for (const Record &r : messages(written(), MESSAGE_REFRESH)) listed.insert(r.type);
         if (listed.count(SENSORS) && listed.count(POWER) && listed.count(BATTERIES)) return true;
         korvantis_monitor_sensors(&k, &info->sensors);
         korvantis_monitor_power(&k, &info->power);
         korvantis_monitor_batteries(&k, &info->batteries);
         tick_end();
         return false;
      },
      20s));
   // The readers refresh on their own: what the machine shows next reaches the passes,
   // which never wait for a reader holding its lock.
   ASSERT_TRUE(write_file(root + "/sys/class/hwmon/hwmon0/temp1_input", "47000\n"));
   ASSERT_TRUE(write_file(root + "/sys/class/power_supply/AC/online", "0\n"));
   ASSERT_TRUE(write_file(root + "/sys/class/power_supply/BAT0/energy_now", "38000000\n"));
   std::set<uint32_t> seen;
   ASSERT_TRUE(wait_for(
      [&] {
         korvantis_monitor_sensors(&k, &info->sensors);
         korvantis_monitor_power(&k, &info->power);
         korvantis_monitor_batteries(&k, &info->batteries);
         tick_end();
         for (const Record &r : messages(written(), MESSAGE_CHANGE)) seen.insert(r.type);
         return seen.count(SENSOR_VALUE) && seen.count(POWER_AC) &&
                seen.count(BATTERY_CHARGE_CURRENT);
      },
      20s));

   auto started = std::chrono::steady_clock::now();
   batteries_shutdown(&k);
   sensors_shutdown(&k);
   power_shutdown(&k);
   readers = false;
   EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "the readers ended";
   EXPECT_EQ(k.sensors_thread, nullptr);
   EXPECT_EQ(k.batteries_thread, nullptr);
   EXPECT_EQ(k.power_thread, nullptr);
   // A pass after shutdown finds no module state and writes nothing.
   korvantis_monitor_sensors(&k, &info->sensors);
   korvantis_monitor_power(&k, &info->power);
   tick_end();
   std::vector<State> states = replay(live_log());
   ASSERT_FALSE(states.empty());
   // Earlier states may lack sensors or AC power, because a pass skips a reader that holds its
   // lock. The search takes the first state that has both, with the AC still online.
   auto first = std::find_if(states.begin(), states.end(),
                             [](const State &st) { return !st.sensors.empty() && st.power == 1; });
   ASSERT_NE(first, states.end()) << "the lists as the readers first read them";
   EXPECT_EQ(first->sensors.size(), 9u);
   EXPECT_EQ(states.back().power, 0);
   // The 38000000 written to energy_now comes out as 38000, a thousandth of it.
   EXPECT_EQ(states.back().batteries[0].charge_current, 38000u);
}

// Just the AC reader is running here. The other two shutdowns must return although they have no
// thread to join; one that waited for a start would hang the test.
TEST_F(Reader_Threads, ShutdownWithoutAFirstPassSkipsTheThreadsThatNeverStarted)
{
   readers_init(fixture("sensors-laptop"));
   batteries_shutdown(&k);
   sensors_shutdown(&k);
   power_shutdown(&k);
   readers = false;
   EXPECT_EQ(k.power_thread, nullptr);
}

// Set by _marks and not reset in this file: within one process, the test that expects it false has
// to run before the one that starts _marks for real.
std::atomic<bool> g_ran{false};
std::atomic<bool> g_blocking{false};
std::atomic<bool> g_unblock{false};

// Holds its pool thread until g_unblock is set. It doesn't look at cancellation, so a stop alone
// can't end it.
void _blocker(void *, Ecore_Thread *)
{
   g_blocking = true;
   while (!g_unblock) std::this_thread::sleep_for(1ms);
}

// Runs until it is cancelled, so a stop that returns with this job done shows that the
// cancellation reached the body.
void _marks(void *, Ecore_Thread *thread)
{
   g_ran = true;
   while (!ecore_thread_check(thread)) std::this_thread::sleep_for(1ms);
}

TEST(Workers, AJobThePoolNeverStartedIsClaimedAndNeverRuns)
{
   ecore_init();
   // With one pool thread the blocker fills the pool, and whatever is submitted next has to queue.
   ecore_thread_max_set(1);
   Korvantis_Worker blocker, job;
   ASSERT_NE(korvantis_worker_run(&blocker, _blocker, nullptr), nullptr);
   // Submitting isn't starting: the blocker must be in its body before the second job is queued
   // behind it.
   ASSERT_TRUE(wait_for([] { return g_blocking.load(); }, 10s));
   ASSERT_NE(korvantis_worker_run(&job, _marks, nullptr), nullptr);
   EXPECT_EQ(job.state.load(), WORKER_PENDING) << "queued behind the blocker";
   korvantis_worker_stop(&job);  // returns at once: nothing to wait for
   EXPECT_EQ(job.thread.load(), nullptr);
   // Must come before the blocker is stopped: its body leaves the loop on this flag alone, and the
   // stop waits for it.
   g_unblock = true;
   korvantis_worker_stop(&blocker);
   EXPECT_EQ(blocker.state.load(), WORKER_DONE);
   // The pool thread is free now. The pause gives it time to pick up the claimed job, which would
   // set g_ran if it were still to run.
   std::this_thread::sleep_for(50ms);
   EXPECT_FALSE(g_ran.load());
   ecore_shutdown();
}

TEST(Workers, ARunningJobIsCancelledAndJoined)
{
   ecore_init();
   Korvantis_Worker job;
   korvantis_worker_stop(&job);  // never ran: nothing to do
   ASSERT_NE(korvantis_worker_run(&job, _marks, nullptr), nullptr);
   // Waits for the body to begin, as a stop before that could claim the job while pending, which
   // is the case of the test above.
   ASSERT_TRUE(wait_for([] { return g_ran.load(); }, 10s));
   korvantis_worker_stop(&job);
   EXPECT_EQ(job.state.load(), WORKER_DONE) << "the body has returned";
   EXPECT_EQ(job.thread.load(), nullptr);
   ecore_shutdown();
}

}  // namespace
