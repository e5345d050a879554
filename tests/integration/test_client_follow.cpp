// Live follow from the EFL main loop while the product's writer appends to the live log:
// rotation, a deleted file, a replaced file, a half-written frame, and deleting the handle.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "client_damaged_logs.h"
#include "client_log_builder.h"
#include "log/korvantis_log.h"
#include "test_support.h"

namespace {

using kvlog::Log_Writer;

struct Follower {
   Korvantis_Client *client = korvantis_client_open();
   int ready_calls = 0;
   int snapshot_calls = 0;
   int snapshots_before_ready = 0;
   std::vector<int32_t> core_ids;  // the cores list at the last snapshot callback
   std::vector<int32_t> added;     // core add events
   ~Follower()
   {
      if (client) korvantis_client_del(client);
   }
   void start()
   {
      korvantis_client_monitor_add(client, _ready, _snapshot, this);
   }
   static void _ready(Korvantis_Client *c, Korvantis_Snapshot *, void *d)
   {
      Follower *f = static_cast<Follower *>(d);
      f->ready_calls++;
      // Registered here, the add callback sees only what comes after the first read.
      korvantis_client_event_callback_add(c, KORVANTIS_EVENT_CORE_ADD, _add, d);
   }
   static void _snapshot(Korvantis_Client *, Korvantis_Snapshot *s, void *d)
   {
      Follower *f = static_cast<Follower *>(d);
      if (f->ready_calls == 0) f->snapshots_before_ready++;
      f->snapshot_calls++;
      f->core_ids.clear();
      Eina_List *l;
      void *data;
      EINA_LIST_FOREACH(s->cores, l, data)
      f->core_ids.push_back(static_cast<Core_Info *>(data)->unique_id);
   }
   static void _add(Korvantis_Client *, Korvantis_Event *ev, void *d)
   {
      static_cast<Follower *>(d)->added.push_back(static_cast<Core_Info *>(ev->data)->unique_id);
   }
};

// Runs the main loop until cond holds (checked every 10 ms) or the limit passes.
bool _loop_until(const std::function<bool()> &cond, double limit = 10.0)
{
   struct State {
      const std::function<bool()> *cond;
      bool done;
   } st{&cond, false};
   Ecore_Timer *check = ecore_timer_add(
      0.01,
      [](void *d) -> Eina_Bool {
         State *s = static_cast<State *>(d);
         if ((*s->cond)()) {
            s->done = true;
            ecore_main_loop_quit();
         }
         return ECORE_CALLBACK_RENEW;
      },
      &st);
   Ecore_Timer *deadline = ecore_timer_add(
      limit,
      [](void *) -> Eina_Bool {
         ecore_main_loop_quit();
         return ECORE_CALLBACK_CANCEL;
      },
      nullptr);
   if (!cond()) ecore_main_loop_begin();
   ecore_timer_del(check);
   if (st.done || cond()) {
      ecore_timer_del(deadline);
      return true;
   }
   return false;
}

void _run_for(double seconds)
{
   _loop_until([] { return false; }, seconds);
}

struct Follow : testing::Test {
   void SetUp() override
   {
      ecore_init();
   }
   void TearDown() override
   {
      ecore_shutdown();
   }
};

void _dump(Log_Writer &w, std::vector<int32_t> ids)
{
   w.broadcast();
   std::vector<Core_Info> cores;
   for (int32_t id : ids) cores.push_back(kvlog::core(id));
   w.refresh(CORES, cores);
   w.snapshot();
   w.frame();
}

TEST_F(Follow, ReadyOnceThenEventsThroughARotation)
{
   Log_Writer w(1000);
   _dump(w, {1, 2});
   Follower f;
   f.start();
   ASSERT_TRUE(_loop_until([&] { return f.ready_calls == 1; }));
   EXPECT_EQ(f.snapshots_before_ready, 0) << "ready comes before the first snapshot callback";
   EXPECT_EQ(f.core_ids, (std::vector<int32_t>{1, 2}));
   EXPECT_TRUE(f.added.empty());

   w.at(1001);
   w.add(CORES, kvlog::core(3));
   w.snapshot();
   w.frame();
   ASSERT_TRUE(_loop_until([&] { return f.added.size() == 1; }));
   EXPECT_EQ(f.added[0], 3);
   EXPECT_TRUE(_loop_until([&] { return f.core_ids.size() == 3; }));

   // Rotation: the daemon closes the log and opens it again empty, then dumps its state.
   w.at(1002);
   w.event(EVENT_ROTATE);
   w.close();
   korvantis_log_open(&w.k);
   w.at(1003);
   _dump(w, {9});
   ASSERT_TRUE(_loop_until([&] { return f.core_ids == std::vector<int32_t>{9}; }));
   w.at(1004);
   w.add(CORES, kvlog::core(10));
   w.snapshot();
   w.frame();
   ASSERT_TRUE(_loop_until([&] { return f.added.size() == 2; }));
   EXPECT_EQ(f.added[1], 10);
   EXPECT_EQ(f.ready_calls, 1) << "a start-over does not call ready again";
}

// The writer's own rotation moves the closed live log to its copy's name and starts a new
// one: a follower that had not read the last ticks before it still gets them, then every
// tick of the new log, in order.
TEST_F(Follow, EveryTickThroughTheWritersRotation)
{
   Korvantis_Config config = {};
   config.version = KORVANTIS_CONFIG_VERSION;
   config.log.rotate_every_hour = 1;
   config.log.save_history = 1;
   Log_Writer w(1000);
   w.k.config = &config;
   _dump(w, {1});
   Follower f;
   f.start();
   ASSERT_TRUE(_loop_until([&] { return f.ready_calls == 1; }));

   std::vector<int32_t> written;
   auto tick = [&](int32_t id) {
      w.at(uint32_t(1000 + id));
      w.add(CORES, kvlog::core(id));
      w.snapshot();
      w.frame();
      written.push_back(id);
   };
   for (int32_t id = 2; id < 6; id++) tick(id);
   // Filed under an hour the clock has passed: the next check rotates, before the
   // follower's next poll.
   w.k.log.period -= 3600;
   w.k.log.hour = uint8_t((w.k.log.hour + 23) % 24);
   ASSERT_TRUE(korvantis_log_rotate(&w.k));
   _dump(w, {1});
   for (int32_t id = 7; id < 10; id++) tick(id);

   ASSERT_TRUE(_loop_until([&] { return f.added.size() >= written.size(); }))
      << f.added.size() << " of " << written.size() << " ticks arrived";
   EXPECT_EQ(f.added, written);
   EXPECT_EQ(f.ready_calls, 1);
   korvantis_log_rotate_join(&w.k);
}

// Standard error into a file the test can read while the loop runs.
struct Stderr_File {
   std::string path = kvtest::home_dir() + "/stderr.txt";
   int saved = dup(2);
   Stderr_File()
   {
      fflush(stderr);
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(fd, 2);
      close(fd);
   }
   ~Stderr_File()
   {
      fflush(stderr);
      dup2(saved, 2);
      close(saved);
   }
   std::string text() const
   {
      fflush(stderr);
      return kvtest::read_file(path);
   }
};

TEST_F(Follow, DeletedLogWarnsAndIsReadFromItsStartWhenBack)
{
   Log_Writer w(1000);
   _dump(w, {1});
   Follower f;
   f.start();
   ASSERT_TRUE(_loop_until([&] { return f.ready_calls == 1; }));

   std::string warning =
      "WARN: waiting for " + kvlog::live_log_path() + " (No such file or directory)\n";
   {
      Stderr_File err;
      ASSERT_EQ(unlink(kvlog::live_log_path().c_str()), 0);
      // The 10th failed poll warns, then the 100th, 200th...: two lines after about 1 s.
      auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(_loop_until([&] { return kvtest::count_of(err.text(), warning) >= 1; }));
      double first =
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      ASSERT_TRUE(_loop_until([&] { return kvtest::count_of(err.text(), warning) >= 2; }));
      double second =
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_LT(first, second);
      EXPECT_EQ(err.text(), warning + warning);
   }

   Log_Writer back(2000);
   _dump(back, {5, 6});
   ASSERT_TRUE(_loop_until([&] { return f.core_ids == std::vector<int32_t>{5, 6}; }));
   EXPECT_EQ(f.ready_calls, 1);
}

// With a notice callback, the wait for a removed live log is told to it and not printed.
TEST_F(Follow, WaitingGoesToTheNoticeCallback)
{
   Log_Writer w(1000);
   _dump(w, {1});
   Follower f;
   std::vector<std::pair<int32_t, std::string>> notices;
   korvantis_client_notice_callback_set(
      f.client,
      [](Korvantis_Client *, int32_t code, uint32_t time, const char *message, void *data) {
         EXPECT_GT(time, 0u);
         static_cast<std::vector<std::pair<int32_t, std::string>> *>(data)->push_back(
            {code, message});
      },
      &notices);
   f.start();
   ASSERT_TRUE(_loop_until([&] { return f.ready_calls == 1; }));
   Stderr_File err;
   ASSERT_EQ(unlink(kvlog::live_log_path().c_str()), 0);
   ASSERT_TRUE(_loop_until([&] { return !notices.empty(); }));
   EXPECT_EQ(notices[0].first, KORVANTIS_NOTICE_WAITING);
   EXPECT_EQ(notices[0].second,
             "WARN: waiting for " + kvlog::live_log_path() + " (No such file or directory)");
   EXPECT_EQ(err.text(), "");
}

// A log replaced under the same name, or truncated and grown past its old size between two
// polls, is read again from its first byte instead of at the old offset.
TEST_F(Follow, ReplacedOrRegrownLogStartsOver)
{
   for (bool same_file : {false, true}) {
      SCOPED_TRACE(same_file ? "truncated and grown" : "replaced");
      Log_Writer w(1000);
      _dump(w, {1});
      Follower f;
      f.start();
      ASSERT_TRUE(_loop_until([&] { return f.ready_calls == 1; }));

      std::string path = kvlog::live_log_path();
      std::string old = kvlog::file_bytes(path);
      w.close();
      std::vector<int32_t> ids;
      std::string fresh;
      {
         Log_Writer n(2000);
         std::vector<Core_Info> cores;
         for (int i = 0; i < 30; i++) {
            cores.push_back(kvlog::core(100 + i));
            ids.push_back(100 + i);
         }
         n.broadcast();
         n.refresh(CORES, cores);
         n.snapshot();
         n.frame();
         for (int i = 0; i < 20; i++) n.frame();
         fresh = kvlog::file_bytes(path);  // before the close frame
      }
      ASSERT_GT(fresh.size(), old.size());
      if (same_file) {
         ASSERT_TRUE(kvlog::bytes_write(path, old));
         _run_for(0.1);
         // One write, so that no poll sees the file short.
         int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(pwrite(fd, fresh.data(), fresh.size(), 0), ssize_t(fresh.size()));
         close(fd);
      } else {
         ASSERT_TRUE(kvlog::bytes_write(path, old));
         _run_for(0.1);
         std::string tmp = path + ".new";
         ASSERT_TRUE(kvlog::bytes_write(tmp, fresh + std::string()));
         ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
      }
      ASSERT_TRUE(_loop_until([&] { return f.core_ids == ids; }));
   }
}

// The writer's pending records as the bytes of one frame, kept out of the live log.
std::string _pending_frame(Log_Writer &w)
{
   std::string records(reinterpret_cast<const char *>(w.k.log.buffer->data),
                       w.k.log.buffer->length);
   free(w.k.log.buffer->data);
   w.k.log.buffer->data = nullptr;
   w.k.log.buffer->length = 0;
   std::string scratch = kvtest::home_dir() + "/scratch";
   Korvantis k{};
   Log_Buffer b{};
   b.fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   k.log.buffer = &b;
   korvantis_log_write(&k, records.data(), uint32_t(records.size()));
   korvantis_log_crush(&k);
   close(b.fd);
   return kvlog::file_bytes(scratch);
}

TEST_F(Follow, HalfWrittenFrameIsReadWhenComplete)
{
   Log_Writer w(1000);
   _dump(w, {1});
   Follower f;
   f.start();
   ASSERT_TRUE(_loop_until([&] { return f.ready_calls == 1; }));
   std::string path = kvlog::live_log_path();
   size_t before = kvlog::file_bytes(path).size();

   // Build the next frame without letting the follower see it, then write it in two parts.
   w.at(1001);
   w.add(CORES, kvlog::core(2));
   w.snapshot();
   std::string bytes = _pending_frame(w);
   ASSERT_GT(bytes.size(), 20u);
   ASSERT_TRUE(kvlog::bytes_write(path, bytes.substr(0, bytes.size() / 2), true));
   _run_for(0.2);
   EXPECT_TRUE(f.added.empty());
   ASSERT_TRUE(kvlog::bytes_write(path, bytes.substr(bytes.size() / 2), true));
   ASSERT_TRUE(_loop_until([&] { return f.added.size() == 1; }));
   EXPECT_EQ(f.added[0], 2);
   EXPECT_EQ(kvlog::file_bytes(path).size(), before + bytes.size());
}

TEST_F(Follow, DeleteStopsThePollingAndDropsQueuedPolls)
{
   Log_Writer w(1000);
   _dump(w, {1});
   {
      // Deleted before the loop ever ran.
      Follower f;
      f.start();
      korvantis_client_del(f.client);
      f.client = nullptr;
   }
   int calls = 0;
   Korvantis_Client *c = korvantis_client_open();
   korvantis_client_monitor_add(
      c, nullptr,
      [](Korvantis_Client *, Korvantis_Snapshot *, void *d) { ++*static_cast<int *>(d); }, &calls);
   ASSERT_TRUE(_loop_until([&] { return calls >= 1; }));
   // Let feedback pile up without running the loop, then delete.
   usleep(100000);
   w.at(1001);
   w.snapshot();
   w.frame();
   korvantis_client_del(c);
   int seen = calls;
   _run_for(0.2);
   EXPECT_EQ(calls, seen) << "no callback after the handle is gone";
}

TEST_F(Follow, DeleteAfterTheMainLoopLibraryWasShutDown)
{
   Log_Writer w(1000);
   _dump(w, {1});
   Follower f;
   f.start();
   ASSERT_TRUE(_loop_until([&] { return f.ready_calls == 1; }));
   ecore_shutdown();
   korvantis_client_del(f.client);
   f.client = nullptr;
   ecore_init();
}

// A daemon restarted within the hour appends to the live log after its close: the follower
// reads on and reports the gap.
TEST_F(Follow, GrowthAfterACloseIsReadOn)
{
   std::string path = kvlog::live_log_path();
   std::string first;
   {
      Log_Writer w(1000);
      _dump(w, {1});
      w.at(1001);
      w.close();
      first = kvlog::file_bytes(path);
   }
   Follower f;
   std::vector<int32_t> gaps;
   korvantis_client_event_callback_add(
      f.client, KORVANTIS_EVENT_GAP,
      [](Korvantis_Client *, Korvantis_Event *ev, void *d) {
         static_cast<std::vector<int32_t> *>(d)->push_back(*static_cast<int32_t *>(ev->data));
      },
      &gaps);
   f.start();
   ASSERT_TRUE(_loop_until([&] { return f.ready_calls == 1; }));
   EXPECT_TRUE(f.core_ids.empty()) << "the close freed the lists";

   std::string second;
   {
      Log_Writer w(1600);
      _dump(w, {4});
      second = kvlog::file_bytes(path);
   }
   ASSERT_TRUE(kvlog::bytes_write(path, first));
   _run_for(0.05);
   ASSERT_TRUE(kvlog::bytes_write(path, second, true));
   ASSERT_TRUE(_loop_until([&] { return f.core_ids == std::vector<int32_t>{4}; }));
   EXPECT_EQ(gaps, std::vector<int32_t>{600});
}

}  // namespace

namespace {

TEST_F(Follow, HalfWrittenFirstFrameDelaysReady)
{
   // The follower starts while the daemon is writing its first frame: ready comes only with
   // the whole frame, so the objects of the first dump never arrive as add events.
   Log_Writer w(1000);
   w.broadcast();
   w.refresh(CORES, std::vector<Core_Info>{kvlog::core(1), kvlog::core(2)});
   w.snapshot();
   std::string bytes = _pending_frame(w);
   std::string path = kvlog::live_log_path();
   ASSERT_TRUE(kvlog::bytes_write(path, bytes.substr(0, bytes.size() / 3)));
   Follower f;
   f.start();
   _run_for(0.3);
   EXPECT_EQ(f.ready_calls, 0);
   EXPECT_EQ(f.snapshot_calls, 0);
   ASSERT_TRUE(kvlog::bytes_write(path, bytes.substr(bytes.size() / 3), true));
   ASSERT_TRUE(_loop_until([&] { return f.ready_calls == 1; }));
   EXPECT_EQ(f.core_ids, (std::vector<int32_t>{1, 2}));
   EXPECT_TRUE(f.added.empty());
}

// ---- damaged live logs with an error callback ----

// Puts bytes in place of the live log with one rename, as a new file.
void _replace_live_log(const std::string &bytes)
{
   std::string path = kvlog::live_log_path();
   std::string tmp = path + ".new";
   ASSERT_TRUE(kvlog::bytes_write(tmp, bytes));
   ASSERT_EQ(rename(tmp.c_str(), path.c_str()), 0);
}

struct Error_Follower : Follower {
   std::vector<std::string> errors;
   bool delete_on_error = false;
   Error_Follower()
   {
      korvantis_client_error_callback_set(client, _error, this);
   }
   static void _error(Korvantis_Client *c, const char *message, void *d)
   {
      Error_Follower *f = static_cast<Error_Follower *>(d);
      f->errors.push_back(message);
      if (f->delete_on_error) {
         korvantis_client_del(c);
         f->client = nullptr;
      }
   }
};

// The live log replaced by a damaged one and then by a good one: one error callback, no
// snapshot while the damaged one lasts (even as it grows), then snapshots again.
TEST_F(Follow, DamagedLogIsReportedOnceAndDroppedUntilReplaced)
{
   Log_Writer w(1000);
   _dump(w, {1});
   Error_Follower f;
   f.start();
   ASSERT_TRUE(_loop_until([&] { return f.ready_calls == 1; }));
   ASSERT_EQ(f.core_ids, std::vector<int32_t>{1});

   Stderr_File err;
   _replace_live_log(kvdamaged::good_tick(1100, {7}) +
                     kvdamaged::frame_of(kvdamaged::u32s({6, 1100})));
   ASSERT_TRUE(_loop_until([&] { return f.errors.size() == 1; }));
   EXPECT_EQ(f.errors[0], "ERR: Broken client ???");
   EXPECT_EQ(f.added, std::vector<int32_t>{7}) << "the tick before the damage";
   int snapshots = f.snapshot_calls;
   ASSERT_TRUE(kvlog::bytes_write(kvlog::live_log_path(), kvdamaged::good_tick(1101, {8}), true));
   _run_for(0.3);
   EXPECT_EQ(f.errors.size(), 1u);
   EXPECT_EQ(f.snapshot_calls, snapshots) << "nothing of the damaged file";
   EXPECT_EQ(f.added, std::vector<int32_t>{7});

   _replace_live_log(kvdamaged::good_tick(2000, {5, 6}));
   ASSERT_TRUE(_loop_until([&] { return f.core_ids == std::vector<int32_t>{5, 6}; }));
   EXPECT_EQ(f.errors.size(), 1u);
   EXPECT_EQ(f.added, (std::vector<int32_t>{7, 5, 6}));
   EXPECT_EQ(f.ready_calls, 1);
   EXPECT_EQ(err.text(), "") << "nothing printed";
}

// A damaged live log that the daemon's own rotation replaces, and one truncated in place.
TEST_F(Follow, DamagedLogIsReadAgainAfterARotationOrATruncation)
{
   for (bool rotate : {true, false}) {
      SCOPED_TRACE(rotate ? "rotated" : "truncated");
      std::string path = kvlog::live_log_path();
      ASSERT_TRUE(kvlog::bytes_write(path, kvdamaged::good_tick(1000, {1}) +
                                              kvdamaged::frame_of(kvdamaged::u32s({6, 1000})) +
                                              kvdamaged::good_tick(1001, {2})));
      Error_Follower f;
      f.start();
      ASSERT_TRUE(_loop_until([&] { return f.errors.size() == 1; }));
      if (rotate) {
         ASSERT_EQ(rename(path.c_str(), (path + ".old").c_str()), 0);
         _run_for(0.05);
         ASSERT_TRUE(kvlog::bytes_write(path, kvdamaged::good_tick(3000, {3})));
      } else {
         ASSERT_TRUE(kvlog::bytes_write(path, kvdamaged::good_tick(3000, {3})));
      }
      ASSERT_TRUE(_loop_until([&] { return f.core_ids == std::vector<int32_t>{3}; }));
      EXPECT_EQ(f.errors.size(), 1u);
   }
}

// The error callback may delete the handle it was called for.
TEST_F(Follow, ErrorCallbackMayDeleteTheHandle)
{
   ASSERT_TRUE(
      kvlog::bytes_write(kvlog::live_log_path(), kvdamaged::frame_of(kvdamaged::u32s({6, 1000}))));
   Error_Follower f;
   f.delete_on_error = true;
   f.start();
   ASSERT_TRUE(_loop_until([&] { return f.errors.size() == 1; }));
   EXPECT_EQ(f.client, nullptr);
   _run_for(0.1);
   EXPECT_EQ(f.errors.size(), 1u);
}

}  // namespace
