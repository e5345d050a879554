// A follower driven by a loop of its program's own (poll(2), no EFL main loop), woken by the
// kernel's events of the live log's directory or, with the library's internal switch, by the
// poll that stands in where no watch can be had: a live log that grows, is replaced,
// truncated or removed, a directory that comes after the start, a stop and a start again; and
// korvantis_client_monitor_add on either wake.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "client/client_handle.h"
#include "client_damaged_logs.h"
#include "client_follow_loop.h"
#include "client_log_builder.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
using kvlog::Log_Writer;

enum class Wake { KERNEL, POLL };

void PrintTo(Wake wake, std::ostream *os)
{
   *os << (wake == Wake::KERNEL ? "Kernel" : "Poll");
}

std::string _wake_name(const testing::TestParamInfo<Wake> &info)
{
   return info.param == Wake::KERNEL ? "Kernel" : "Poll";
}

struct Loop_Follower {
   Korvantis_Client *client = korvantis_client_open();
   int ready_calls = 0;
   std::vector<int32_t> core_ids;  // the cores at the last snapshot callback
   std::vector<uint32_t> ticks;    // the time of every tick
   std::vector<int32_t> notices;
   Loop_Follower()
   {
      korvantis_client_tick_callback_set(client, _tick, this);
      korvantis_client_notice_callback_set(client, _notice, this);
   }
   ~Loop_Follower()
   {
      korvantis_client_del(client);
   }
   Loop_Follower(const Loop_Follower &) = delete;
   Loop_Follower &operator=(const Loop_Follower &) = delete;
   bool start()
   {
      return korvantis_client_follow_start(client, _ready, _snapshot, this);
   }
   bool until(const std::function<bool()> &cond)
   {
      return kvfollow::loop_until(client, cond);
   }
   bool cores_are(const std::vector<int32_t> &ids)
   {
      return until([&] { return core_ids == ids; });
   }
   static void _ready(Korvantis_Client *, Korvantis_Snapshot *, void *d)
   {
      static_cast<Loop_Follower *>(d)->ready_calls++;
   }
   static void _snapshot(Korvantis_Client *, Korvantis_Snapshot *s, void *d)
   {
      Loop_Follower *f = static_cast<Loop_Follower *>(d);
      f->core_ids.clear();
      Eina_List *l;
      void *data;
      EINA_LIST_FOREACH(s->cores, l, data)
      f->core_ids.push_back(static_cast<Core_Info *>(data)->unique_id);
   }
   static void _tick(Korvantis_Client *, const Korvantis_Tick *t, void *d)
   {
      static_cast<Loop_Follower *>(d)->ticks.push_back(t->time);
   }
   static void _notice(Korvantis_Client *, int32_t code, uint32_t, const char *, void *d)
   {
      static_cast<Loop_Follower *>(d)->notices.push_back(code);
   }
};

// The library's internal switch: with Wake::POLL, no follower started in the test watches.
struct Follow_Loop : testing::TestWithParam<Wake> {
   void SetUp() override
   {
      client_follow_poll_only_set(GetParam() == Wake::POLL);
   }
   void TearDown() override
   {
      client_follow_poll_only_set(false);
   }
   bool kernel() const
   {
      return GetParam() == Wake::KERNEL;
   }
};

void _tick_with_core(Log_Writer &w, uint32_t time, int32_t id)
{
   w.at(time);
   w.add(CORES, kvlog::core(id));
   w.snapshot();
   w.frame();
}

// Nothing wakes the follower for a while: it is caught up and nothing changed.
bool _quiet(Korvantis_Client *client)
{
   int fd = korvantis_client_follow_fd(client);
   struct pollfd p = {fd, POLLIN, 0};
   return fd >= 0 && poll(&p, 1, 300) == 0;
}

TEST_P(Follow_Loop, FollowsStopsAndGoesOnWithoutTheMainLoop)
{
   Log_Writer w(1000);
   w.broadcast();
   w.refresh(CORES, std::vector<Core_Info>{kvlog::core(1), kvlog::core(2)});
   w.snapshot();
   w.frame();
   Loop_Follower f;
   EXPECT_EQ(korvantis_client_follow_fd(f.client), -1) << "before a start";
   ASSERT_TRUE(f.start());
   EXPECT_EQ(korvantis_client_follow_fd(f.client) >= 0, kernel());
   ASSERT_TRUE(f.until([&] { return f.ready_calls == 1; }));
   EXPECT_EQ(f.core_ids, (std::vector<int32_t>{1, 2}));
   if (kernel()) {
      EXPECT_TRUE(_quiet(f.client)) << "woken with nothing new";
   }

   _tick_with_core(w, 1001, 3);
   ASSERT_TRUE(f.cores_are({1, 2, 3}));
   if (kernel()) {
      EXPECT_TRUE(_quiet(f.client));
   }

   korvantis_client_stop(f.client);
   EXPECT_EQ(korvantis_client_follow_fd(f.client), -1) << "after a stop";
   _tick_with_core(w, 1002, 4);
   kvfollow::loop_for(f.client, 300ms);
   EXPECT_EQ(f.core_ids, (std::vector<int32_t>{1, 2, 3})) << "nothing read while stopped";

   ASSERT_TRUE(f.start());
   ASSERT_TRUE(f.cores_are({1, 2, 3, 4})) << "started again, it goes on where it stopped";
   EXPECT_EQ(f.ticks, (std::vector<uint32_t>{1000, 1001, 1002}));
   EXPECT_TRUE(f.notices.empty());
}

// What happens to the live log, after a first log of cores 1 and 2 was read; the follower
// then reads the new one from its first byte.
struct Change {
   const char *name;
   std::function<void(const std::string &path, Loop_Follower &f)> apply;
};

void _replace(const std::string &path, const std::string &bytes)
{
   std::string tmp = path + ".new";
   ASSERT_TRUE(kvlog::bytes_write(tmp, bytes));
   ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
}

const std::string &_new_log()
{
   static const std::string bytes = kvdamaged::good_tick(2000, {5, 6});
   return bytes;
}

const Change _changes[] = {
   {"replaced", [](const std::string &path, Loop_Follower &) { _replace(path, _new_log()); }},
   {"truncated and written again",
    [](const std::string &path, Loop_Follower &f) {
       ASSERT_EQ(truncate(path.c_str(), 0), 0);
       kvfollow::loop_for(f.client, 100ms);
       ASSERT_TRUE(kvlog::bytes_write(path, _new_log()));
    }},
   {"removed and back",
    [](const std::string &path, Loop_Follower &f) {
       ASSERT_EQ(unlink(path.c_str()), 0);
       // Looked at on, while it is missing, until the follower says that it waits.
       ASSERT_TRUE(f.until([&] { return !f.notices.empty(); }));
       EXPECT_EQ(f.notices[0], KORVANTIS_NOTICE_WAITING);
       ASSERT_TRUE(kvlog::bytes_write(path, _new_log()));
    }},
};

TEST_P(Follow_Loop, ReadsTheNewLiveLogFromItsStart)
{
   for (const Change &c : _changes) {
      SCOPED_TRACE(c.name);
      std::string path = kvlog::live_log_path();
      ASSERT_TRUE(kvlog::bytes_write(path, kvdamaged::good_tick(1000, {1, 2})));
      Loop_Follower f;
      ASSERT_TRUE(f.start());
      ASSERT_TRUE(f.cores_are({1, 2}));
      c.apply(path, f);
      ASSERT_TRUE(f.cores_are({5, 6}));
      EXPECT_EQ(f.ticks, (std::vector<uint32_t>{1000, 2000}));
      EXPECT_EQ(f.ready_calls, 1);
      if (kernel()) {
         EXPECT_TRUE(_quiet(f.client));
      }
   }
}

// Started before the log directory exists: watched once it is there.
TEST_P(Follow_Loop, DirectoryMadeAfterTheStart)
{
   Loop_Follower f;
   std::string dir = kvlog::log_directory();
   ASSERT_EQ(rmdir(dir.c_str()), 0);
   ASSERT_TRUE(f.start());
   EXPECT_EQ(korvantis_client_follow_fd(f.client) >= 0, kernel());
   kvfollow::loop_for(f.client, 100ms);
   ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
   Log_Writer w(1000);
   w.broadcast();
   w.refresh(CORES, std::vector<Core_Info>{kvlog::core(1)});
   w.snapshot();
   w.frame();
   ASSERT_TRUE(f.cores_are({1}));
   if (kernel()) {
      EXPECT_TRUE(_quiet(f.client)) << "the watch took over from the poll";
   }
   _tick_with_core(w, 1001, 2);
   ASSERT_TRUE(f.cores_are({1, 2}));
}

// korvantis_client_monitor_add: an EFL fd handler on the descriptor, or a timer.
TEST_P(Follow_Loop, MonitorAddFollowsInTheMainLoop)
{
   ecore_init();
   Log_Writer w(1000);
   w.broadcast();
   w.refresh(CORES, std::vector<Core_Info>{kvlog::core(1)});
   w.snapshot();
   w.frame();
   {
      Loop_Follower f;
      korvantis_client_monitor_add(f.client, Loop_Follower::_ready, Loop_Follower::_snapshot, &f);
      EXPECT_EQ(korvantis_client_follow_fd(f.client) >= 0, kernel());
      auto run = [&](const std::function<bool()> &cond) {
         auto deadline = std::chrono::steady_clock::now() + 20s;
         while (!cond() && std::chrono::steady_clock::now() < deadline) {
            ecore_main_loop_iterate();
            usleep(1000);
         }
         return cond();
      };
      ASSERT_TRUE(run([&] { return f.ready_calls == 1; }));
      _tick_with_core(w, 1001, 2);
      ASSERT_TRUE(run([&] { return f.core_ids == std::vector<int32_t>{1, 2}; }));
   }
   ecore_shutdown();
}

INSTANTIATE_TEST_SUITE_P(Wakes, Follow_Loop, testing::Values(Wake::KERNEL, Wake::POLL), _wake_name);

}  // namespace
