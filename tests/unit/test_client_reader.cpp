// The stream reader: window and follow rules, the gap event, time bounds, frames still
// being written, the tail scan, and every message of a corrupt stream.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <lz4frame.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client_damaged_logs.h"
#include "client_log_builder.h"
#include "test_support.h"

namespace {

using kvlog::Log_Writer;

// Owns a client and notes the times at which snapshots, core adds and gaps are delivered. Its
// address is the callback data, so it must not be moved. Without a window or follow mode a read
// delivers nothing, so most tests set one of them before reading.
struct Recorder {
   Korvantis_Client *client = nullptr;
   std::vector<uint32_t> snapshots;   // times of snapshot callbacks
   std::vector<bool> snapshot_flags;  // event_is_snapshot inside them
   std::vector<uint32_t> adds;        // times of core add events
   std::vector<bool> add_flags;       // event_is_snapshot inside them
   // Length in seconds of each gap event, in order of delivery.
   std::vector<int32_t> gaps;
   // Opens the live log unless a test names another file, such as an archive.
   explicit Recorder(std::string path = kvlog::live_log_path())
   {
      client = korvantis_client_path_open(strdup(path.c_str()));
      korvantis_client_snapshot_callback_set(client, _snap, this);
      korvantis_client_event_callback_add(client, KORVANTIS_EVENT_CORE_ADD, _add, this);
      korvantis_client_event_callback_add(client, KORVANTIS_EVENT_GAP, _gap, this);
   }
   ~Recorder()
   {
      korvantis_client_del(client);
   }
   // Setting the start is what opens the window; an end without a start has no such effect. Both
   // times are inclusive.
   void window(uint32_t start, uint32_t end)
   {
      korvantis_client_replay_time_start_set(client, start);
      korvantis_client_replay_time_end_set(client, end);
   }
   void read()
   {
      korvantis_client_read(client);
   }
   // The flag is queried inside the callback because it describes the record being handled at that
   // moment, and the next record changes it.
   static void _snap(Korvantis_Client *c, Korvantis_Snapshot *s, void *d)
   {
      Recorder *r = static_cast<Recorder *>(d);
      r->snapshots.push_back(s->time);
      r->snapshot_flags.push_back(korvantis_client_event_is_snapshot(c));
   }
   static void _add(Korvantis_Client *c, Korvantis_Event *ev, void *d)
   {
      Recorder *r = static_cast<Recorder *>(d);
      r->adds.push_back(ev->time);
      r->add_flags.push_back(korvantis_client_event_is_snapshot(c));
   }
   static void _gap(Korvantis_Client *, Korvantis_Event *ev, void *d)
   {
      // The number is copied out here, as the event's data is only relied on while the callback
      // runs.
      static_cast<Recorder *>(d)->gaps.push_back(*static_cast<int32_t *>(ev->data));
   }
};

// Ten ticks at times 100, 110, ... 190, each adding one core and ending with a snapshot.
void _ten_ticks(Log_Writer &w)
{
   // The clock is set before the broadcast so that it carries time 100 and shares a frame with the
   // first tick.
   w.at(100);
   w.broadcast();
   for (int i = 0; i < 10; i++) {
      w.at(uint32_t(100 + 10 * i));
      w.add(CORES, kvlog::core(i));
      w.snapshot();
      // One frame per tick, giving ten frames in the file.
      w.frame();
   }
}

struct Window_Case {
   const char *name;
   // False means that the start is never set, which is not the same as setting it to 0.
   bool window;
   uint32_t start;
   uint32_t end;
   bool follow;
   std::vector<uint32_t> snapshots;
   std::vector<uint32_t> adds;
};

const Window_Case _windows[] = {
   {"no_window_no_follow_is_silent", false, 0, 0, false, {}, {}},
   {"end_alone_does_not_open_the_window", false, 0, 150, false, {}, {}},
   {"window_inside", true, 120, 150, false, {120, 130, 140, 150}, {120, 130, 140, 150}},
   {"window_end_zero_is_the_end_of_the_record",
    true,
    150,
    0,
    false,
    {150, 160, 170, 180, 190},
    {150, 160, 170, 180, 190}},
   {"follow_delivers_events_not_snapshots",
    false,
    0,
    0,
    true,
    {},
    {100, 110, 120, 130, 140, 150, 160, 170, 180, 190}},
   {"follow_and_window", true, 150, 160, true, {}, {100, 110, 120, 130, 140, 150, 160}},
};

struct Windows : testing::TestWithParam<Window_Case> {};

TEST_P(Windows, DeliverWhatTheRulesSay)
{
   const Window_Case &c = GetParam();
   Log_Writer w(100);
   _ten_ticks(w);
   Recorder r;
   // Skipped for rows without a window, because a call with 0 would already open one.
   if (c.window) korvantis_client_replay_time_start_set(r.client, c.start);
   korvantis_client_replay_time_end_set(r.client, c.end);
   korvantis_client_follow_enabled_set(r.client, c.follow);
   r.read();
   EXPECT_EQ(r.snapshots, c.snapshots);
   EXPECT_EQ(r.adds, c.adds);
   // The flag must be set inside a snapshot callback and clear inside an event callback. For rows
   // that expect no deliveries the loops have nothing to check.
   for (bool f : r.snapshot_flags) EXPECT_TRUE(f);
   for (bool f : r.add_flags) EXPECT_FALSE(f);
}

INSTANTIATE_TEST_SUITE_P(Reader, Windows, testing::ValuesIn(_windows),
                         [](const testing::TestParamInfo<Window_Case> &i) {
                            return std::string(i.param.name);
                         });

TEST(Reader, StoppedPassResumesAfterTheBytesItRead)
{
   Log_Writer w(100);
   _ten_ticks(w);
   Recorder r;
   // The end lies between two ticks: 130 is still delivered, and the pass stops when it meets 140.
   r.window(0, 135);
   r.read();
   EXPECT_EQ(r.adds, (std::vector<uint32_t>{100, 110, 120, 130}));
   // The stopped pass consumed the whole file; the next pass sees only what is new.
   w.at(200);
   w.add(CORES, kvlog::core(50));
   w.snapshot();
   w.frame();
   // Widening the end does not bring back the ticks from 140 to 190. They were passed over in the
   // first read, so only the add at 200 is new.
   korvantis_client_replay_time_end_set(r.client, 1000);
   r.read();
   EXPECT_EQ(r.adds, (std::vector<uint32_t>{100, 110, 120, 130, 200}));
   // Both start at a value that is not expected, so the checks below prove that the call has
   // written them.
   uint32_t first = 1, last = 1;
   EXPECT_TRUE(korvantis_client_time_bounds_get(r.client, &first, &last));
   EXPECT_EQ(first, 100u);
   EXPECT_EQ(last, 200u);
}

TEST(Reader, TimeBounds)
{
   Recorder fresh;
   // The 7s show that a client that has read nothing still writes 0 to both outputs while
   // returning false.
   uint32_t first = 7, last = 7;
   EXPECT_FALSE(korvantis_client_time_bounds_get(fresh.client, &first, &last));
   EXPECT_EQ(first, 0u);
   EXPECT_EQ(last, 0u);
   // A null client and null outputs are accepted in any mix; the return value alone then tells
   // whether there are times.
   EXPECT_FALSE(korvantis_client_time_bounds_get(nullptr, &first, nullptr));
   EXPECT_FALSE(korvantis_client_time_bounds_get(fresh.client, nullptr, nullptr));
   EXPECT_FALSE(korvantis_client_event_is_snapshot(fresh.client));

   Log_Writer w(100);
   _ten_ticks(w);
   Recorder r;
   // Read without a window or follow mode: nothing is delivered, yet the bounds and the snapshot
   // flag are kept up to date.
   r.read();
   EXPECT_TRUE(korvantis_client_time_bounds_get(r.client, nullptr, nullptr));
   EXPECT_TRUE(korvantis_client_time_bounds_get(r.client, &first, &last));
   EXPECT_EQ(first, 100u);
   EXPECT_EQ(last, 190u);
   EXPECT_TRUE(korvantis_client_event_is_snapshot(r.client));
   w.at(300);
   w.add(CORES, kvlog::core(77));
   // This frame ends with an add and no snapshot, so after the read the flag describes the add and
   // is false.
   w.frame();
   r.read();
   EXPECT_FALSE(korvantis_client_event_is_snapshot(r.client));
}

TEST(Reader, EmptyFramesAndUnchangedFilesFireNothing)
{
   Log_Writer w(100);
   // Five valid frames that hold no records. They must not count as data, so the client still has
   // no time bounds at the end.
   for (int i = 0; i < 5; i++) w.frame();
   Recorder r;
   korvantis_client_follow_enabled_set(r.client, EINA_TRUE);
   r.window(0, UINT32_MAX);
   r.read();
   // The file has not changed since the first read, so there is nothing left to decode.
   r.read();
   EXPECT_TRUE(r.snapshots.empty());
   EXPECT_TRUE(r.adds.empty());
   EXPECT_FALSE(korvantis_client_time_bounds_get(r.client, nullptr, nullptr));
}

TEST(Reader, NoPathOrMissingFileReadsNothing)
{
   // A client made this way has no path at all, unlike the second case, whose path leads to no
   // file. Reading must return normally in both.
   Korvantis_Client *c = korvantis_client_add();
   ASSERT_NE(c, nullptr);
   korvantis_client_read(c);
   korvantis_client_del(c);
   Recorder missing(kvtest::home_dir() + "/nothing-here");
   missing.read();
   EXPECT_TRUE(missing.snapshots.empty());
}

TEST(Reader, CallbackIdsOutsideOneToFifteenAreIgnored)
{
   Log_Writer w(100);
   _ten_ticks(w);
   Recorder r;
   korvantis_client_follow_enabled_set(r.client, EINA_TRUE);
   int calls = 0;
   auto count = [](Korvantis_Client *, Korvantis_Event *, void *d) { ++*static_cast<int *>(d); };
   korvantis_client_event_callback_add(r.client, 0, count, &calls);
   korvantis_client_event_callback_add(r.client, 16, count, &calls);
   korvantis_client_event_callback_add(r.client, -1, count, &calls);
   // An id holds a single callback, so this takes the place of the Recorder's own _add; that is
   // why r.adds stays empty while the ten core adds are counted in calls.
   korvantis_client_event_callback_add(r.client, KORVANTIS_EVENT_CORE_ADD, count, &calls);
   r.read();
   EXPECT_EQ(calls, 10) << "only id 1 counts, and the second registration replaced the first";
   EXPECT_TRUE(r.adds.empty());
}

// A close, then a broadcast 600 s after the last snapshot: one gap event of 600.
TEST(Reader, GapAcrossCloseAndBroadcastAfterARestart)
{
   // The bytes of the first run are saved before a second writer uses the same path, and the two
   // runs are joined by hand afterwards.
   std::string first_run;
   {
      Log_Writer w(1000);
      w.broadcast();
      w.refresh(CORES, std::vector<Core_Info>{kvlog::core(1)});
      w.snapshot();
      w.frame();
      // The close comes 5 seconds after the last snapshot. The gap is counted from the snapshot,
      // 1600 - 1000 = 600; counted from the close it would be 595.
      w.at(1005);
      w.close();
      first_run = kvlog::file_bytes(kvlog::live_log_path());
   }
   Log_Writer w2(1600);
   w2.broadcast();
   w2.refresh(CORES, std::vector<Core_Info>{kvlog::core(1)});
   w2.snapshot();
   w2.frame();
   // A daemon that restarts within the hour appends to the same live log.
   std::string second = kvlog::file_bytes(kvlog::live_log_path());
   ASSERT_TRUE(kvlog::bytes_write(kvlog::live_log_path(), first_run + second));

   // The gap is an event like the others, so follow mode and a window that covers the broadcast
   // must both deliver it, once each.
   for (bool follow : {true, false}) {
      Recorder r;
      if (follow)
         korvantis_client_follow_enabled_set(r.client, EINA_TRUE);
      else
         r.window(1600, 1700);
      r.read();
      EXPECT_EQ(r.gaps, std::vector<int32_t>{600}) << "follow " << follow;
   }
   Recorder outside;
   outside.window(0, 1500);  // the broadcast lies after the window: the pass stops before it
   outside.read();
   EXPECT_TRUE(outside.gaps.empty());
}

// What the close before a broadcast was decides the gap event: the daemon stopped (or
// restarted) gives one of at least a second, the hourly rotation none.
struct Gap_Case {
   const char *name;
   std::vector<uint32_t> records;  // event types and times of the frames after a first tick
   std::vector<int32_t> gaps;
};

const Gap_Case _gap_cases[] = {
   {"stop_and_restart", {EVENT_CLOSE, 1005, EVENT_BROADCAST, 1600}, {600}},
   {"rotation", {EVENT_ROTATE, 1001, EVENT_CLOSE, 1001, EVENT_BROADCAST, 1001}, {}},
   {"rotation_then_an_outage",
    {EVENT_ROTATE, 1001, EVENT_CLOSE, 1001, EVENT_BROADCAST, 1001, EVENT_SNAPSHOT, 1001,
     EVENT_CLOSE, 1002, EVENT_BROADCAST, 1030},
    {29}},
   {"stop_then_a_rotation_before_the_restart",
    {EVENT_CLOSE, 1005, EVENT_ROTATE, 1400, EVENT_CLOSE, 1400, EVENT_BROADCAST, 1600},
    {600}},
   {"restart_within_the_second", {EVENT_CLOSE, 1000, EVENT_BROADCAST, 1000}, {1}},
   {"clock_set_back", {EVENT_CLOSE, 1000, EVENT_BROADCAST, 900}, {1}},
};

struct Gaps : testing::TestWithParam<Gap_Case> {};

TEST_P(Gaps, FollowTheCloseBeforeTheBroadcast)
{
   const Gap_Case &c = GetParam();
   Log_Writer w(1000);
   w.broadcast();
   w.refresh(CORES, std::vector<Core_Info>{kvlog::core(1)});
   w.snapshot();
   w.frame();
   // One frame per record, as the daemon writes a close and a broadcast in ticks of their own;
   // a rotation record goes with its close.
   for (size_t i = 0; i + 1 < c.records.size(); i += 2) {
      w.at(c.records[i + 1]);
      w.event(Event_Type(c.records[i]));
      if (c.records[i] != EVENT_ROTATE) w.frame();
   }
   for (bool follow : {true, false}) {
      Recorder r;
      if (follow)
         korvantis_client_follow_enabled_set(r.client, EINA_TRUE);
      else
         r.window(0, UINT32_MAX);
      r.read();
      EXPECT_EQ(r.gaps, c.gaps) << "follow " << follow;
   }
}

INSTANTIATE_TEST_SUITE_P(Reader, Gaps, testing::ValuesIn(_gap_cases),
                         [](const testing::TestParamInfo<Gap_Case> &i) {
                            return std::string(i.param.name);
                         });

TEST(Reader, GapOfAFollowedLogReadAcrossTwoPasses)
{
   Log_Writer w(1000);
   w.broadcast();
   w.snapshot();
   // The close ends the first pass and the broadcast only arrives in the second, so the client has
   // to remember the time of the last snapshot between reads.
   w.event(EVENT_CLOSE);
   w.frame();
   Recorder r;
   korvantis_client_follow_enabled_set(r.client, EINA_TRUE);
   r.read();
   // A close on its own reports nothing, because the length of the gap is not known until the log
   // goes on.
   EXPECT_TRUE(r.gaps.empty());
   w.at(1600);
   w.broadcast();
   w.frame();
   r.read();
   EXPECT_EQ(r.gaps, std::vector<int32_t>{600});
}

// The daemon writes each frame with one write, but a reader may see part of it.
TEST(Reader, HalfWrittenLastFrameIsReadWholeOnTheNextPass)
{
   Log_Writer w(100);
   w.broadcast();
   w.add(CORES, kvlog::core(1));
   w.frame();
   // Taken before the second tick is written, so that cutting off this prefix later leaves exactly
   // the bytes of the second frame.
   std::string one = kvlog::file_bytes(kvlog::live_log_path());
   w.at(110);
   std::vector<Process_Record> many;
   // Forty records make the second frame long enough for the cuts at its middle and near its end
   // to fall well behind the header.
   for (int i = 0; i < 40; i++) many.push_back(kvlog::process(100 + i));
   w.refresh(PROCESSES, many);
   w.add(CORES, kvlog::core(2));
   w.snapshot();
   w.frame();
   std::string all = kvlog::file_bytes(kvlog::live_log_path());
   std::string two = all.substr(one.size());
   ASSERT_GT(two.size(), 40u);

   // 3 lies inside the 4-byte magic number of an LZ4 frame and 6 inside the header, which takes at
   // least 7 bytes. The later cuts leave the header whole but the frame unfinished, down to a
   // single missing byte.
   for (size_t cut : {size_t(3), size_t(6), size_t(9), two.size() / 2, two.size() - 1}) {
      ASSERT_TRUE(kvlog::bytes_write(kvlog::live_log_path(), one + two.substr(0, cut)));
      Recorder r;
      korvantis_client_follow_enabled_set(r.client, EINA_TRUE);
      r.read();
      // The unfinished frame delivers nothing and is no error. The reader has to keep its position
      // at the start of that frame.
      EXPECT_EQ(r.adds, std::vector<uint32_t>{100}) << "cut " << cut;
      ASSERT_TRUE(kvlog::bytes_write(kvlog::live_log_path(), two.substr(cut), true));
      r.read();
      // The add at 110 appears once: the first pass neither lost it nor delivered it early.
      EXPECT_EQ(r.adds, (std::vector<uint32_t>{100, 110})) << "cut " << cut;
   }
}

using kvdamaged::frame_of;

// Random bytes without a NUL: as the text of a process that is not listed, the reader skips
// them, and they make the frame store its block uncompressed.
std::string _noise(std::mt19937 &rng, size_t n)
{
   std::string s(n, '\0');
   for (char &c : s) c = char(1 + rng() % 255);
   return s;
}

// From 8 MiB on, the first pass starts at the last broadcast that a stored block carries.
TEST(Reader, TailScanStartsAtTheLastVerbatimBroadcast)
{
   // A fixed seed makes the same file on every run, so its size and block layout do not vary.
   std::mt19937 rng(7);
   Log_Writer w(100);
   uint32_t t = 100;
   // 150 ticks of 60000 noise bytes make about 9.0 million bytes, above the 8 MiB (8388608 bytes)
   // at which the scan begins. Fewer ticks or shorter texts could bring the file below that, which
   // the assertion after the loop guards against.
   for (int tick = 0; tick < 150; tick++, t += 10) {
      w.at(t);
      w.broadcast();
      // No process with this id is listed, so the text fills the file without changing any state.
      w.text(PROCESS_COMMAND, 999999, _noise(rng, 60000));
      w.add(CORES, kvlog::core(tick));
      w.snapshot();
      w.frame();
   }
   ASSERT_GE(kvtest::read_file(kvlog::live_log_path()).size(), size_t(8 << 20));
   Recorder r;
   korvantis_client_follow_enabled_set(r.client, EINA_TRUE);
   r.read();
   ASSERT_EQ(r.adds.size(), 1u) << "started at the last broadcast, not at the first byte";
   // t is advanced once more after the last tick, so that tick was written at t - 10 = 1590.
   EXPECT_EQ(r.adds[0], t - 10);

   // With a window set there is no scan.
   Recorder windowed;
   // A window may begin anywhere in the log, so the read has to start at the first byte and meets
   // all 150 adds.
   windowed.window(0, UINT32_MAX);
   windowed.read();
   EXPECT_EQ(windowed.adds.size(), 150u);
}

TEST(Reader, TailScanIgnoresABroadcastThatDoesNotStartAFrame)
{
   std::mt19937 rng(3);
   Log_Writer w(100);
   // The only broadcast that opens a frame, and the only tick with a core add. Starting anywhere
   // later would miss that add and leave r.adds empty, which is how the last check tells the two
   // apart.
   w.broadcast();
   w.add(CORES, kvlog::core(1));
   w.snapshot();
   w.frame();
   for (int tick = 0; tick < 150; tick++) {
      // A broadcast stored verbatim, but 8 bytes into its block, after a record of type 0.
      w.event(Event_Type(0));
      w.broadcast();
      w.text(PROCESS_COMMAND, 999999, _noise(rng, 60000));
      w.frame();
   }
   ASSERT_GE(kvtest::read_file(kvlog::live_log_path()).size(), size_t(8 << 20));
   Recorder r;
   korvantis_client_follow_enabled_set(r.client, EINA_TRUE);
   r.read();
   EXPECT_EQ(r.adds, std::vector<uint32_t>{100}) << "read from the first byte";
}

// ---- corrupt input: every message once ----

using kvdamaged::Damaged_Log;
using kvdamaged::regex_escape;
using kvdamaged::u32s;

// Every damaged record or frame, read without an error callback.
struct Corrupt : testing::TestWithParam<Damaged_Log> {};

// The statement of the death tests. With no error callback set, the damage is expected to end the
// process inside the read, so the delete is not reached.
void _read_live_log()
{
   Korvantis_Client *c = korvantis_client_open();
   korvantis_client_read(c);
   korvantis_client_del(c);
}

std::string _case_name(const testing::TestParamInfo<Damaged_Log> &i)
{
   return std::string(i.param.name);
}

TEST_P(Corrupt, EndsTheProcessWithItsMessage)
{
   // The threadsafe style starts the test program again for the child, which repeats this test
   // from its beginning, including the writing of the file.
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   const Damaged_Log &c = GetParam();
   ASSERT_TRUE(kvlog::bytes_write(kvlog::live_log_path(), c.file));
   // The message is text and not a pattern, so its special characters are escaped before it is
   // matched against the child's standard error.
   EXPECT_EXIT(_read_live_log(), testing::ExitedWithCode(1), regex_escape(c.message));
}

INSTANTIATE_TEST_SUITE_P(Reader, Corrupt, testing::ValuesIn(kvdamaged::damaged_logs()), _case_name);

// The same damage with an error callback: the read returns, the frames before the damage
// were delivered, and the rest of the file stays dropped until the file is replaced.
struct Reported : testing::TestWithParam<Damaged_Log> {};

// A good first tick at 100 with one core, as the daemon starts every log.
std::string _good_start(uint32_t time = 100, int32_t core = 1)
{
   return kvdamaged::good_tick(time, {core});
}

TEST_P(Reported, ReadReturnsAndDropsTheRestOfTheFile)
{
   const Damaged_Log &c = GetParam();
   std::string path = kvlog::live_log_path();
   // The damage follows a good tick, so the test can tell "stopped at the damage" from "delivered
   // nothing at all".
   ASSERT_TRUE(kvlog::bytes_write(path, _good_start() + c.file));
   std::vector<std::string> errors;
   Recorder r;
   r.window(0, UINT32_MAX);
   kvdamaged::errors_collect(r.client, &errors);
   testing::internal::CaptureStderr();
   r.read();
   EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing printed";
   // One report for one damage, however many bytes follow it.
   ASSERT_EQ(errors.size(), 1u);
   EXPECT_TRUE(kvdamaged::callback_message_fits(c, errors[0])) << errors[0];
   EXPECT_EQ(r.snapshots, std::vector<uint32_t>{100}) << "the tick before the damage";
   EXPECT_EQ(r.adds, std::vector<uint32_t>{100});

   // The daemon goes on appending: the dropped file stays dropped.
   ASSERT_TRUE(kvlog::bytes_write(path, _good_start(150, 3), true));
   r.read();
   // Read twice, so that neither the appended data nor an unchanged file brings a second report.
   r.read();
   EXPECT_EQ(errors.size(), 1u);
   EXPECT_EQ(r.snapshots, std::vector<uint32_t>{100});

   // Replaced by a good log: read from its start, with the gap reported.
   ASSERT_EQ(unlink(path.c_str()), 0);
   ASSERT_TRUE(kvlog::bytes_write(path, _good_start(200, 2)));
   r.read();
   EXPECT_EQ(errors.size(), 1u);
   EXPECT_EQ(r.snapshots, (std::vector<uint32_t>{100, 200}));
   EXPECT_EQ(r.adds, (std::vector<uint32_t>{100, 200}));
   // 200 - 100 = 100. The tick at 150 was appended to the dropped file and never read, so it does
   // not shorten the gap.
   EXPECT_EQ(r.gaps, std::vector<int32_t>{100}) << "from the last pass before the damage";
}

TEST_P(Reported, TruncatedFileIsReadAgain)
{
   const Damaged_Log &c = GetParam();
   std::string path = kvlog::live_log_path();
   ASSERT_TRUE(kvlog::bytes_write(path, _good_start() + c.file));
   int errors = 0;
   Recorder r;
   r.window(0, UINT32_MAX);
   korvantis_client_error_callback_set(
      r.client, [](Korvantis_Client *, const char *, void *d) { ++*static_cast<int *>(d); },
      &errors);
   r.read();
   EXPECT_EQ(errors, 1);
   // Truncated and written anew in place, shorter than before: a start-over.
   std::string shorter = kvdamaged::good_tick(300, {});
   // A file shorter than what was already read is the sign of a start-over, so the case depends on
   // this size.
   ASSERT_LT(shorter.size(), kvlog::file_bytes(path).size());
   ASSERT_TRUE(kvlog::bytes_write(path, shorter));
   r.read();
   EXPECT_EQ(errors, 1);
   // The tick at 300 is delivered although its bytes lie before the old read position, which shows
   // that reading began again at the first byte.
   EXPECT_EQ(r.snapshots, (std::vector<uint32_t>{100, 300}));
}

TEST_P(Reported, ArchiveReadsNothingMore)
{
   const Damaged_Log &c = GetParam();
   std::string archive = kvlog::archive_make(_good_start() + c.file, 3);
   std::vector<std::string> errors;
   Recorder r(archive);
   r.window(0, UINT32_MAX);
   kvdamaged::errors_collect(r.client, &errors);
   r.read();
   // The second read must neither repeat the tick before the damage nor report the error again.
   r.read();
   ASSERT_EQ(errors.size(), 1u);
   EXPECT_TRUE(kvdamaged::callback_message_fits(c, errors[0])) << errors[0];
   EXPECT_EQ(r.snapshots, std::vector<uint32_t>{100});
}

INSTANTIATE_TEST_SUITE_P(Reader, Reported, testing::ValuesIn(kvdamaged::damaged_logs()),
                         _case_name);

// Damage after the window's end, behind enough frames that a reader with an error callback
// walks the first ones before it has decoded the last: a broken frame still counts (it is
// reported after the frames of the window), damaged records beyond the end are never read.
// A pass of the seconds 100 to 119, each with a core added and a text that does not compress:
// more than four batches of the reader's. The live log's bytes.
std::string _noisy_seconds(uint32_t seed)
{
   std::mt19937 rng(seed);
   {
      Log_Writer w(100);
      for (uint32_t t = 100; t < 120; t++) {
         w.at(t);
         if (t == 100) w.broadcast();
         w.add(CORES, kvlog::core(int32_t(t)));
         w.text(PROCESS_COMMAND, 999999, _noise(rng, 20000));
         w.snapshot();
         w.frame();
      }
   }
   return kvlog::file_bytes(kvlog::live_log_path());
}

TEST(Reader, DamageAfterTheWindowsEnd)
{
   std::string good = _noisy_seconds(9);
   ASSERT_GT(good.size(), size_t(4 * 65536)) << "frames for more than one batch";
   std::vector<uint32_t> window = {100, 101, 102, 103, 104, 105};
   struct Case {
      std::vector<Damaged_Log> logs;
      size_t errors;
   } cases[] = {{kvdamaged::damaged_frames(), 1}, {kvdamaged::damaged_records(), 0}};
   for (const Case &c : cases)
      for (const Damaged_Log &d : c.logs) {
         std::string path = kvlog::live_log_path();
         ASSERT_TRUE(kvlog::bytes_write(path, good + d.file));
         for (bool archive : {false, true}) {
            Recorder r(archive ? kvlog::archive_make(good + d.file, 4) : path);
            std::vector<std::string> errors;
            kvdamaged::errors_collect(r.client, &errors);
            r.window(0, 105);
            r.read();
            EXPECT_EQ(errors.size(), c.errors) << d.name << (archive ? " in an archive" : "");
            EXPECT_EQ(r.snapshots, window) << d.name;
            EXPECT_EQ(r.adds, window) << d.name;
         }
      }
}

// A live log of several megabytes read with an error callback, a window of the file at a time
// and its records dropped batch by batch, with a frame longer than a window among them: the
// same ticks and objects as a reader without one, which decodes the file at once; damage
// behind the last window is reported after every tick before it.
TEST(Reader, LongLiveLogReadWindowByWindow)
{
   std::mt19937 rng(11);
   std::string good;
   {
      Log_Writer w(100);
      for (uint32_t t = 100; t < 160; t++) {
         w.at(t);
         if (t == 100) w.broadcast();
         w.add(CORES, kvlog::core(int32_t(t)));
         for (int i = 0; i < (t == 130 ? 25 : 1); i++)
            w.text(PROCESS_COMMAND, 999999, _noise(rng, 60000));
         w.snapshot();
         w.frame();
      }
      good = kvlog::file_bytes(kvlog::live_log_path());
   }
   ASSERT_GT(good.size(), size_t(4) << 20) << "several windows";
   // Each tick as "time.position", in the order delivered.
   auto ticks_record = [](Recorder &r, std::vector<std::string> *ticks) {
      korvantis_client_tick_callback_set(
         r.client,
         [](Korvantis_Client *, const Korvantis_Tick *t, void *d) {
            static_cast<std::vector<std::string> *>(d)->push_back(std::to_string(t->time) + "." +
                                                                  std::to_string(t->position));
         },
         ticks);
   };
   Recorder whole;
   std::vector<std::string> whole_ticks;
   ticks_record(whole, &whole_ticks);
   whole.window(0, UINT32_MAX);
   whole.read();
   ASSERT_EQ(whole.snapshots.size(), 60u);
   ASSERT_EQ(whole_ticks.size(), 60u);
   std::vector<std::string> logs = {good};
   for (const Damaged_Log &d : kvdamaged::damaged_frames()) logs.push_back(good + d.file);
   for (const std::string &log : logs) {
      ASSERT_TRUE(kvlog::bytes_write(kvlog::live_log_path(), log));
      Recorder r;
      std::vector<std::string> errors, ticks;
      kvdamaged::errors_collect(r.client, &errors);
      ticks_record(r, &ticks);
      r.window(0, UINT32_MAX);
      r.read();
      EXPECT_EQ(errors.size(), log.size() == good.size() ? 0u : 1u);
      EXPECT_EQ(r.snapshots, whole.snapshots);
      EXPECT_EQ(r.adds, whole.adds);
      // (A damaged frame's own tick is the damage's business, not the windows'.)
      ticks.resize(std::min(ticks.size(), whole_ticks.size()));
      EXPECT_EQ(ticks, whole_ticks);
   }
}

// A pass walked batch by batch drops the records it has walked as it goes: whatever lies
// behind several batches is still delivered whole, and damage far into the pass still names
// the frame it lies in.
TEST(Reader, DamageFarIntoAPassNamesItsFrame)
{
   std::string good = _noisy_seconds(11);
   std::vector<uint32_t> times;
   for (uint32_t t = 100; t < 120; t++) times.push_back(t);
   ASSERT_GT(good.size(), size_t(4 * 65536)) << "frames for more than one batch";
   for (const Damaged_Log &d : kvdamaged::damaged_records()) {
      std::string path = kvlog::live_log_path();
      ASSERT_TRUE(kvlog::bytes_write(path, good + d.file));
      for (bool archive : {false, true}) {
         SCOPED_TRACE(std::string(d.name) + (archive ? " in an archive" : ""));
         Recorder r(archive ? kvlog::archive_make(good + d.file, 4) : path);
         struct Told {
            std::vector<std::string> messages;
            uint64_t offset = 0;
         } told;
         korvantis_client_error_callback_set(
            r.client,
            [](Korvantis_Client *c, const char *message, void *data) {
               Told &t = *static_cast<Told *>(data);
               t.messages.push_back(message);
               korvantis_client_damage_get(c, nullptr, &t.offset, nullptr);
            },
            &told);
         r.window(0, UINT32_MAX);
         r.read();
         ASSERT_EQ(told.messages.size(), 1u);
         EXPECT_TRUE(kvdamaged::callback_message_fits(d, told.messages[0])) << told.messages[0];
         // In an archive the damage is told at the block that holds it.
         if (!archive) {
            EXPECT_EQ(told.offset, good.size());
         }
         EXPECT_EQ(r.snapshots, times);
         EXPECT_EQ(r.adds, times);
      }
   }
}

// Without an error callback an archive's damage is told on standard error, one line naming
// the archive, and the process goes on.
TEST(Reader, TruncatedFrameInsideAnArchiveIsTold)
{
   std::string frame = frame_of(u32s({EVENT_SNAPSHOT, 1, EVENT_SNAPSHOT, 2}));
   struct Cut {
      std::string bytes;
      int hour;
   };
   // Cut inside the data of the frame, and inside the header of a second frame.
   std::vector<Cut> cuts = {{frame.substr(0, frame.size() - 2), 5}};
   for (size_t keep : {3u, 5u, 6u}) cuts.push_back({frame + frame.substr(0, keep), 6});
   for (const Cut &cut : cuts) {
      std::string archive = kvlog::archive_make(cut.bytes, cut.hour);
      Korvantis_Client *c = korvantis_client_path_open(strdup(archive.c_str()));
      testing::internal::CaptureStderr();
      korvantis_client_read(c);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(err,
                "WARN: damaged archive " + archive + " at byte 0: decompress: truncated frame\n")
         << cut.bytes.size() << " bytes";
      korvantis_client_del(c);
   }
}

TEST(Reader, LiveLogOfFourGibibytesIsRefused)
{
   GTEST_FLAG_SET(death_test_style, "threadsafe");
   std::string path = kvlog::live_log_path();
   int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   ASSERT_GE(fd, 0);
   // Exactly 2^32 bytes. The conversion to off_t comes before the addition, since adding 1 to a
   // 32-bit UINT32_MAX would wrap to 0. Extending with ftruncate leaves a hole, so the file takes
   // up almost no disk space.
   if (ftruncate(fd, off_t(UINT32_MAX) + 1) != 0) {
      close(fd);
      // A file system that cannot make a file this large says nothing about the reader, so the
      // test is skipped and not failed.
      GTEST_SKIP() << "no sparse files here";
   }
   close(fd);
   EXPECT_EXIT(_read_live_log(), testing::ExitedWithCode(1), "ERR: .*4 GiB");
}

}  // namespace

namespace {

// Only a last suffix of exactly ".lz4" makes a handle read an archive.
TEST(Reader, ArchiveIsTheLastSuffixOnly)
{
   // The inner scope ends the writer before the copies are made, so the log is complete and
   // closed.
   std::string log;
   {
      Log_Writer w(100);
      _ten_ticks(w);
      w.close();
      log = kvlog::file_bytes(kvlog::live_log_path());
   }
   std::string dir = kvlog::log_directory();
   // Only this file goes through archive_make. The three copies below keep the live log's bytes
   // unchanged, so each has to be read as a plain log, even the one with .lz4 in the middle of its
   // name.
   std::string archive = kvlog::archive_make(log, 7);
   for (const std::string &name : {dir + "/copy.lz4.old", dir + "/copy", dir + "/copy.log"})
      ASSERT_TRUE(kvlog::bytes_write(name, log));
   for (const std::string &name :
        {archive, dir + "/copy.lz4.old", dir + "/copy", dir + "/copy.log"}) {
      Recorder r(name);
      r.window(0, UINT32_MAX);
      r.read();
      EXPECT_EQ(r.snapshots.size(), 10u) << name;
      r.read();
      // Holds for both kinds of file: the client remembers that it reached the end, whether the
      // file is a log or an archive.
      EXPECT_EQ(r.snapshots.size(), 10u) << name << ": a second pass reads nothing new";
   }
   // An archive that cannot be read gives nothing and no error.
   Recorder missing(dir + "/absent.lz4");
   missing.read();
   EXPECT_TRUE(missing.snapshots.empty());
}

}  // namespace
