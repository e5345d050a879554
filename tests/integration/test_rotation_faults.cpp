// What a user keeps around the rotation and the restart of the real daemon: a rotation on a
// cache without room for a copy, a rotation that can be done neither way for a while, a live
// log damaged before a start, the live log removed under the daemon, the clock set back
// across an hour, a restart with the clock earlier than the last run, a live log closed just
// past the hour of its records, and the ticks across an hour. The clock cases run the daemon
// under libfaketime and step its clock through a file. Every case ends with the same checks:
// the user's own files are byte for byte what they were, and every second recorded before
// the event can still be replayed through the client library.
#include <Korvantis_Client.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "client_log_builder.h"
#include "base/korvantis_util.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr time_t HOUR = 3600;

// libfaketime, preloaded into the daemon of a clock case (the threads' variant).
std::string faketime_library()
{
   for (const char *path : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                            "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1",
                            "/usr/lib/faketime/libfaketimeMT.so.1"})
      if (access(path, R_OK) == 0) return path;
   return std::string();
}

// The start of the local hour six hours before the real one: the hours a clock case steps
// through are never the real current hour, for which a replay reads the live log instead of
// the archive.
time_t far_hour()
{
   time_t now = time(nullptr);
   struct tm local = kvtest::local_time(now);
   return now - (local.tm_min * 60 + local.tm_sec) - 6 * HOUR;
}

// Where each frame of a live log's bytes ends; stops at the first thing that is no frame.
std::vector<size_t> frame_ends(const std::string &bytes)
{
   std::vector<size_t> ends;
   LZ4F_dctx *dctx = nullptr;
   if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) return ends;
   std::vector<char> out(1 << 20);
   size_t pos = 0;
   while (pos < bytes.size()) {
      size_t src = bytes.size() - pos, dst = out.size();
      size_t hint = LZ4F_decompress(dctx, out.data(), &dst, bytes.data() + pos, &src, nullptr);
      if (LZ4F_isError(hint) || (src == 0 && dst == 0)) break;
      pos += src;
      if (hint == 0) ends.push_back(pos);
   }
   LZ4F_freeDecompressionContext(dctx);
   return ends;
}

// One run of a case: the user's files, the daemon (or its successive runs), its clock.
struct Keep_Run {
   // Declared before the daemon, so that the daemon is gone when it is unmounted.
   std::unique_ptr<kvtest::Private_Tmpfs> tmpfs;
   kvtest::Child daemon;
   std::vector<std::string> env;
   // The clock of the daemon: real time plus `offset`, read from `stamp` by libfaketime.
   bool faked = false;
   std::string stamp;
   time_t offset = 0;
   // Hour 0 of a clock case (an hour start far from the real one).
   time_t base = far_hour();
   // The user's own files.
   kvtest::User_Files user_files;
   // Seconds recorded before the event: each must be replayed at the end.
   std::set<uint32_t> recorded;
   // What every run of the daemon said on standard error.
   std::string said;

   // The daemon's clock from now on follows `stamp`; libfaketime needs the sanitizer's
   // runtime first, or its leave to come second.
   void fake_clock()
   {
      std::string library = faketime_library();
      ASSERT_FALSE(library.empty()) << "libfaketime is missing (scripts/install-deps.sh)";
      faked = true;
      stamp = kvtest::runtime_dir() + "/faketime.stamp";
      const char *asan = getenv("ASAN_OPTIONS");
      std::string asan_options = std::string(asan && *asan ? asan : "") +
                                 (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
      env = {"LD_PRELOAD=" + library, "FAKETIME_TIMESTAMP_FILE=" + stamp, "FAKETIME_NO_CACHE=1",
             "FAKETIME_DONT_FAKE_MONOTONIC=1",
             // File times as they are: a case sets the ones it needs.
             "NO_FAKE_STAT=1", "ASAN_OPTIONS=" + asan_options};
      clock(time(nullptr));
   }

   // Sets the daemon's clock to `fake` (it runs on from there).
   void clock(time_t fake)
   {
      offset = fake - time(nullptr);
      char text[32];
      snprintf(text, sizeof(text), "%+lld\n", static_cast<long long>(offset));
      ASSERT_TRUE(kvtest::write_file(stamp + ".new", text));
      ASSERT_EQ(rename((stamp + ".new").c_str(), stamp.c_str()), 0);
   }

   // The daemon's time now.
   time_t now() const
   {
      return time(nullptr) + offset;
   }

   // hour:minute:second of a clock case, from its hour 0.
   time_t at(int hour, int minute, int second) const
   {
      return base + hour * HOUR + minute * 60 + second;
   }

   void start()
   {
      daemon = kvtest::spawn({kvtest::daemon_bin()}, env);
      ASSERT_TRUE(kvtest::wait_for(kvtest::daemon_answers, 30s))
         << "the daemon does not answer; it said: " << daemon.err();
   }

   void stop()
   {
      daemon.kill_now(SIGTERM);
      EXPECT_EQ(daemon.wait(60s), 0) << daemon.err();
      said += daemon.err();
   }

   std::string log() const
   {
      return kvtest::read_file(kvtest::live_log());
   }

   // Seconds the live log holds from `from` on, up to `to` (excluded).
   std::set<uint32_t> seconds(time_t from, time_t to) const
   {
      std::set<uint32_t> in;
      for (uint32_t t : kvtest::snapshot_times(log()))
         if (t >= from && t < to) in.insert(t);
      return in;
   }

   // Waits until the live log holds n seconds of [from, to) (by default the hour from
   // `from` on).
   bool wait_seconds(time_t from, size_t n, time_t to = 0)
   {
      if (!to) to = from + HOUR;
      return kvtest::wait_for([&] { return seconds(from, to).size() >= n; }, 60s);
   }

   // The seconds of [from, to) the live log holds now count as recorded.
   void record(time_t from = 0, time_t to = INT32_MAX)
   {
      std::set<uint32_t> now = seconds(from, to);
      recorded.insert(now.begin(), now.end());
   }

   std::string copy_of(time_t t) const
   {
      return kvtest::log_dir() + "/" + kvtest::two_digits(kvtest::local_time(t).tm_hour);
   }

   // The decompressed archive of the hour of t; empty when there is none.
   std::string archived(time_t t) const
   {
      int32_t size = 0;
      char *out = korvantis_log_decompress((copy_of(t) + ".lz4").c_str(), &size);
      std::string bytes = out ? std::string(out, size_t(size)) : std::string();
      free(out);
      return bytes;
   }

   // Waits until the hour of t is archived and its copy gone.
   bool wait_archived(time_t t) const
   {
      return kvtest::wait_for(
         [&] { return !archived(t).empty() && !kvtest::file_exists(copy_of(t)); }, 60s);
   }

   std::string err() const
   {
      return said + (daemon.pid > 0 ? daemon.err() : std::string());
   }
};

// A rotation on a cache with less room left than the live log's size: the closed live log
// is moved to its copy's name, which needs no room, and archived from there.
void no_room_for_a_copy(Keep_Run &run)
{
   run.tmpfs = std::make_unique<kvtest::Private_Tmpfs>(kvtest::home_dir() + "/.cache", "4m");
   if (!run.tmpfs->ok()) KVTEST_SKIP_OR_FAIL(run.tmpfs->error);
   // A large live log of this hour left by an earlier run, whose archive is small.
   time_t t0 = run.at(0, 58, 30);
   {
      kvlog::Log_Writer w{uint32_t(t0)};
      w.broadcast();
      w.refresh(CORES, std::vector<Core_Info>{kvlog::core(1)});
      w.snapshot();
      w.frame();
      for (int i = 1; i < 60000; i++) {
         w.at(uint32_t(t0 + i / 3000));
         w.snapshot();
         w.frame();
      }
      w.close();
   }
   run.clock(t0 + 21);
   ASSERT_NO_FATAL_FAILURE(run.start());
   ASSERT_TRUE(run.wait_seconds(t0 + 21, 2)) << run.err();

   // The user's files fill the cache until less room is left than the live log takes.
   struct statvfs fs_info;
   ASSERT_EQ(statvfs(kvtest::log_dir().c_str(), &fs_info), 0);
   size_t room = size_t(fs_info.f_bavail) * fs_info.f_frsize;
   size_t live = run.log().size();
   ASSERT_GT(live, 1000000u);
   ASSERT_GT(room, live);
   std::string filler(room - live / 2, '\0');
   std::mt19937 gen(3);
   for (char &c : filler) c = char(gen());
   ASSERT_NO_FATAL_FAILURE(run.user_files.add(kvtest::home_dir() + "/.cache/photos/raw", filler));
   ASSERT_EQ(statvfs(kvtest::log_dir().c_str(), &fs_info), 0);
   ASSERT_LT(size_t(fs_info.f_bavail) * fs_info.f_frsize, run.log().size());

   run.record();
   std::string before = run.log();
   run.clock(run.at(1, 0, 5));
   ASSERT_TRUE(run.wait_archived(t0)) << run.err();
   EXPECT_TRUE(run.archived(t0).starts_with(before)) << "the archive holds the whole log";
   ASSERT_TRUE(run.wait_seconds(run.at(1, 0, 5), 2)) << run.err();
   EXPECT_EQ(kvtest::count_of(run.err(), "ERR:"), 0u) << run.err();
}

// A rotation that can be done neither by moving nor by copying (something of the user's
// sits at the copy's name): the live log is kept and appended to, one line says so, and
// once the name is free the kept log is archived under the hour of its first records.
void rotation_blocked_for_a_while(Keep_Run &run)
{
   // A minute before the hour: the slowest start still has its seconds before it.
   time_t t0 = run.at(0, 59, 0);
   run.clock(t0);
   ASSERT_NO_FATAL_FAILURE(run.start());
   ASSERT_TRUE(run.wait_seconds(t0, 2)) << run.err();
   std::string in_the_way = run.copy_of(t0);
   ASSERT_NO_FATAL_FAILURE(run.user_files.add(in_the_way + "/keep.txt", "mine\n"));
   run.record();

   run.clock(run.at(1, 0, 5));
   ASSERT_TRUE(kvtest::wait_for([&] { return kvtest::count_of(run.err(), "ERR:") > 0; }, 60s))
      << run.err();
   ASSERT_TRUE(run.wait_seconds(run.at(1, 0, 5), 3)) << run.err();
   EXPECT_EQ(kvtest::count_of(run.err(), "ERR:"), 1u)
      << "said once, not at every tick: " << run.err();
   EXPECT_NE(run.err().find(in_the_way), std::string::npos) << run.err();
   EXPECT_TRUE(run.archived(t0).empty());
   // The seconds written into the kept log are kept too.
   run.record();

   // The user moves the directory away; the next tick rotates.
   std::string moved = kvtest::documents_dir() + "/moved";
   ASSERT_EQ(rename(in_the_way.c_str(), moved.c_str()), 0);
   run.user_files.files.erase(in_the_way + "/keep.txt");
   run.user_files.files[moved + "/keep.txt"] = "mine\n";
   std::string kept = run.log();
   ASSERT_TRUE(run.wait_archived(t0)) << run.err();
   EXPECT_TRUE(run.archived(t0).starts_with(kept)) << "archived under its first hour";
   EXPECT_EQ(kvtest::count_of(run.err(), "ERR:"), 1u) << run.err();
   EXPECT_EQ(kvtest::count_of(run.err(), "INFO:"), 1u) << run.err();
   ASSERT_TRUE(run.wait_seconds(run.now(), 1)) << run.err();
}

// A live log of this hour with one damaged frame in the middle, then a start: it is set
// aside whole under a name no reader opens, and its sound frames before the damage remain
// the live log.
void damaged_before_a_start(Keep_Run &run)
{
   time_t began = time(nullptr);
   ASSERT_NO_FATAL_FAILURE(run.start());
   ASSERT_TRUE(run.wait_seconds(began, 5)) << run.err();
   run.stop();
   std::string sound = run.log();
   std::vector<size_t> ends = frame_ends(sound);
   ASSERT_GE(ends.size(), 20u);
   size_t damaged_frame = ends.size() / 2;
   size_t from = ends[damaged_frame - 1];
   std::string damaged = sound;
   damaged[from + 6] = char(damaged[from + 6] ^ 0x5a);  // its header checksum
   ASSERT_TRUE(kvtest::write_file(kvtest::live_log(), damaged));
   for (uint32_t t : kvtest::snapshot_times(sound.substr(0, from))) run.recorded.insert(t);

   time_t restarted = time(nullptr);
   ASSERT_NO_FATAL_FAILURE(run.start());
   ASSERT_TRUE(run.wait_seconds(restarted, 2)) << run.err();
   std::string aside;
   for (const auto &entry : fs::directory_iterator(kvtest::log_dir()))
      if (entry.path().filename().string().starts_with("korvantis.log.damaged-"))
         aside = entry.path().string();
   ASSERT_FALSE(aside.empty()) << "nothing set aside";
   EXPECT_TRUE(kvtest::read_file(aside) == damaged) << "set aside byte for byte";
   EXPECT_EQ(kvtest::count_of(run.err(), aside), 1u) << run.err();
   EXPECT_TRUE(run.log().starts_with(sound.substr(0, from))) << "the sound frames remain";
   run.record(restarted);
}

// The live log removed under the running daemon (a user cleaning the cache): within about
// a second a new live log begins as the daemon's first one did, with a broadcast and every
// list.
void live_log_removed(Keep_Run &run)
{
   time_t began = time(nullptr);
   ASSERT_NO_FATAL_FAILURE(run.start());
   ASSERT_TRUE(run.wait_seconds(began, 2)) << run.err();
   kvtest::Frames at_start = kvtest::decode_frames(run.log());
   ASSERT_FALSE(at_start.frames.empty());
   std::vector<uint32_t> opening = kvtest::event_types(at_start.frames.front());
   ASSERT_FALSE(opening.empty());
   ASSERT_EQ(opening.front(), uint32_t(EVENT_BROADCAST));
   ASSERT_EQ(opening.back(), uint32_t(EVENT_SNAPSHOT));

   time_t removed = time(nullptr);
   ASSERT_EQ(unlink(kvtest::live_log().c_str()), 0);
   ASSERT_TRUE(run.wait_seconds(removed, 3)) << "ticks go into a removed file: " << run.err();
   kvtest::Frames frames = kvtest::decode_frames(run.log());
   ASSERT_FALSE(frames.frames.empty());
   std::vector<uint32_t> first = kvtest::event_types(frames.frames.front());
   ASSERT_FALSE(first.empty());
   EXPECT_EQ(first.front(), uint32_t(EVENT_BROADCAST)) << "the new live log starts afresh";
   EXPECT_EQ(first.back(), uint32_t(EVENT_SNAPSHOT));
   // A pass whose reader held its lock at that tick owes its list to its next pass: the
   // lists of the new live log are those of its first passes, taken together.
   std::set<uint32_t> opened, listed;
   for (uint32_t type : kvtest::refresh_types(at_start.frames.front())) opened.insert(type);
   for (const std::string &frame : frames.frames)
      for (uint32_t type : kvtest::refresh_types(frame)) listed.insert(type);
   EXPECT_TRUE(std::includes(listed.begin(), listed.end(), opened.begin(), opened.end()))
      << "the new live log gives every list the first one had";
   EXPECT_TRUE(run.daemon.alive());
   // What the user removed is theirs to lose; everything since is kept.
   run.record(removed);
}

// The clock stepped back across an hour: 0:59 -> 1:00:03 -> 0:40 -> 1:30 -> 2:00. The
// archive of hour 0 made at the first step is never replaced, and the live log carries on
// through the step back until the clock has passed hour 1.
void clock_set_back(Keep_Run &run)
{
   time_t t0 = run.at(0, 59, 0);
   run.clock(t0);
   ASSERT_NO_FATAL_FAILURE(run.start());
   ASSERT_TRUE(run.wait_seconds(t0, 2)) << run.err();
   run.record();

   run.clock(run.at(1, 0, 3));
   ASSERT_TRUE(run.wait_archived(t0)) << run.err();
   ASSERT_TRUE(run.wait_seconds(run.at(1, 0, 3), 2)) << run.err();
   run.record(run.at(1, 0, 3));
   std::string hour_0 = run.archived(t0);

   run.clock(run.at(0, 40, 0));
   ASSERT_TRUE(run.wait_seconds(run.at(0, 40, 0), 2, run.at(0, 41, 0))) << run.err();
   EXPECT_TRUE(run.archived(run.at(1, 0, 0)).empty()) << "the step back rotated";
   EXPECT_FALSE(kvtest::file_exists(run.copy_of(run.at(1, 0, 0))));
   EXPECT_TRUE(run.archived(t0) == hour_0) << "the archive of hour 0 was replaced";

   run.clock(run.at(1, 30, 0));
   ASSERT_TRUE(run.wait_seconds(run.at(1, 30, 0), 2, run.at(1, 31, 0))) << run.err();
   EXPECT_TRUE(run.archived(run.at(1, 0, 0)).empty());
   EXPECT_TRUE(run.archived(t0) == hour_0) << "the archive of hour 0 was replaced";

   std::string hour_1 = run.log();
   run.clock(run.at(2, 0, 0));
   ASSERT_TRUE(run.wait_archived(run.at(1, 0, 0))) << run.err();
   // Every second since the first step, in the order recorded.
   EXPECT_TRUE(run.archived(run.at(1, 0, 0)).starts_with(hour_1));
   EXPECT_TRUE(run.archived(t0) == hour_0) << "the archive of hour 0 was replaced";
   ASSERT_TRUE(run.wait_seconds(run.at(2, 0, 0), 1)) << run.err();
}

// A restart with the clock earlier than the last run (set back while the daemon was
// stopped): the live log, which lies in the future, is archived rather than appended to,
// and the new live log is filed after it, so that no later rotation replaces that archive.
void restart_earlier_than_the_last_run(Keep_Run &run)
{
   time_t t1 = run.at(1, 10, 0);
   run.clock(t1);
   ASSERT_NO_FATAL_FAILURE(run.start());
   ASSERT_TRUE(run.wait_seconds(t1, 3)) << run.err();
   run.stop();
   run.record();
   std::string first_run = run.log();

   run.clock(run.at(0, 50, 0));
   ASSERT_NO_FATAL_FAILURE(run.start());
   ASSERT_TRUE(run.wait_archived(t1)) << run.err();
   EXPECT_TRUE(run.archived(t1) == first_run);
   ASSERT_TRUE(run.wait_seconds(run.at(0, 50, 0), 2, run.at(0, 51, 0))) << run.err();
   EXPECT_TRUE(run.seconds(t1, t1 + HOUR).empty()) << "the live log starts afresh";

   run.clock(run.at(1, 0, 30));
   ASSERT_TRUE(run.wait_seconds(run.at(1, 0, 30), 2, run.at(1, 1, 30))) << run.err();
   EXPECT_TRUE(run.archived(t1) == first_run) << "the archive of the earlier run was replaced";
   EXPECT_FALSE(kvtest::file_exists(run.copy_of(t1)));

   std::string second_run = run.log();
   run.clock(run.at(3, 0, 10));
   ASSERT_TRUE(run.wait_archived(run.at(2, 0, 0))) << run.err();
   EXPECT_TRUE(run.archived(run.at(2, 0, 0)).starts_with(second_run));
   EXPECT_TRUE(run.archived(t1) == first_run) << "the archive of the earlier run was replaced";
   ASSERT_TRUE(run.wait_seconds(run.at(3, 0, 10), 1)) << run.err();
}

// A live log closed at 1:00:00.3 holding records of 0:59, and a restart at 1:00:05: it
// is filed under hour 0, where its records belong, not under the hour of its file time.
void closed_just_past_its_hour(Keep_Run &run)
{
   time_t t0 = run.at(0, 59, 0);
   run.clock(t0);
   ASSERT_NO_FATAL_FAILURE(run.start());
   ASSERT_TRUE(run.wait_seconds(t0, 3)) << run.err();
   run.stop();
   ASSERT_LT(run.now(), run.at(1, 0, 0)) << "the daemon ran into hour 1 before it stopped";
   run.record();
   std::string closed = run.log();
   struct timespec times[2] = {{run.at(1, 0, 0), 300000000}, {run.at(1, 0, 0), 300000000}};
   ASSERT_EQ(utimensat(AT_FDCWD, kvtest::live_log().c_str(), times, 0), 0);

   run.clock(run.at(1, 0, 5));
   ASSERT_NO_FATAL_FAILURE(run.start());
   ASSERT_TRUE(run.wait_archived(t0)) << run.err();
   EXPECT_TRUE(run.archived(t0) == closed);
   ASSERT_TRUE(run.wait_seconds(run.at(1, 0, 5), 2)) << run.err();
   EXPECT_TRUE(run.seconds(t0, run.at(1, 0, 0)).empty()) << "the live log starts afresh";
}

// Ticks across the hour, 0:59:57 to 1:00:03: the tick stamped 1:00:00 and every later one
// are the new live log's, and the archive of hour 0 ends with the tick stamped 0:59:59.
void tick_at_the_hour(Keep_Run &run)
{
   time_t t0 = run.at(0, 59, 57);
   run.clock(t0);
   ASSERT_NO_FATAL_FAILURE(run.start());
   ASSERT_TRUE(run.wait_seconds(t0, 2)) << run.err();
   run.record();
   ASSERT_TRUE(run.wait_archived(t0)) << run.err();
   ASSERT_TRUE(run.wait_seconds(run.at(1, 0, 0), 3)) << run.err();
   std::set<uint32_t> hour_0 = kvtest::snapshot_times(run.archived(t0));
   ASSERT_FALSE(hour_0.empty());
   EXPECT_LT(*hour_0.rbegin(), uint32_t(run.at(1, 0, 0))) << "hour 1 in the archive of hour 0";
   EXPECT_TRUE(hour_0.count(uint32_t(run.at(0, 59, 59)))) << "the last second of hour 0";
   std::set<uint32_t> hour_1 = kvtest::snapshot_times(run.log());
   ASSERT_FALSE(hour_1.empty());
   EXPECT_EQ(*hour_1.begin(), uint32_t(run.at(1, 0, 0))) << "the first second of hour 1";
}

// The local midnight that starts the day `back` days before today.
time_t midnight(int back)
{
   struct tm t = kvtest::local_time(time(nullptr));
   t.tm_mday -= back;
   t.tm_hour = t.tm_min = t.tm_sec = 0;
   t.tm_isdst = -1;
   return mktime(&t);
}

// Days kept (the default of a new configuration) across two midnights: the hour of 23:40
// two days ago is moved into its day when its name comes round yesterday at midnight, and
// yesterday's 00 when today's is archived; every second stays readable through the library.
void days_kept_across_midnight(Keep_Run &run)
{
   if (kvtest::local_time(time(nullptr)).tm_hour < 2) GTEST_SKIP() << "too close to midnight";
   time_t a = midnight(2) + 23 * HOUR + 40 * 60, b = midnight(1) + 5, c = midnight(0) - 20 * 60,
          d = midnight(0) + 5, e = midnight(0) + HOUR + 5;
   std::string day_a = korvantis_day_name(a), day_b = korvantis_day_name(b);
   run.clock(a);
   ASSERT_NO_FATAL_FAILURE(run.start());
   ASSERT_TRUE(run.wait_seconds(a, 3)) << run.err();
   run.record();
   std::string hour_a = run.log();
   run.clock(b);
   ASSERT_TRUE(run.wait_archived(a)) << run.err();
   ASSERT_TRUE(run.wait_seconds(b, 3)) << run.err();
   run.record(b);
   run.clock(c);
   ASSERT_TRUE(run.wait_archived(b)) << run.err();
   ASSERT_TRUE(run.wait_seconds(c, 3)) << run.err();
   run.record(c);
   EXPECT_FALSE(kvtest::file_exists(kvtest::log_dir() + "/days")) << "nothing replaced yet";

   run.clock(d);
   std::string kept_a = kvtest::log_dir() + "/days/" + day_a + "/23.lz4";
   ASSERT_TRUE(kvtest::wait_for([&] { return kvtest::file_exists(kept_a); }, 60s)) << run.err();
   ASSERT_TRUE(run.wait_archived(c)) << run.err();
   ASSERT_TRUE(run.wait_seconds(d, 3)) << run.err();
   run.record(d);
   int32_t size = 0;
   char *out = korvantis_log_decompress(kept_a.c_str(), &size);
   ASSERT_NE(out, nullptr);
   EXPECT_TRUE(std::string(out, size_t(size)).starts_with(hour_a));
   free(out);
   EXPECT_TRUE(kvtest::file_exists(kept_a + ".size"));

   run.clock(e);
   ASSERT_TRUE(kvtest::wait_for(
      [&] { return kvtest::file_exists(kvtest::log_dir() + "/days/" + day_b + "/00.lz4"); }, 60s))
      << run.err();
   ASSERT_TRUE(run.wait_archived(d)) << run.err();
}

struct Keep_Case {
   const char *name;
   // Why the case needs root, or null.
   const char *needs_root;
   // The case steps the daemon's clock.
   bool clock;
   void (*script)(Keep_Run &);
};

void PrintTo(const Keep_Case &c, std::ostream *os)
{
   *os << c.name;
}

class Rotation_Faults : public testing::TestWithParam<Keep_Case> {};

TEST_P(Rotation_Faults, KeepTheUsersFilesAndEveryRecordedSecond)
{
   const Keep_Case &c = GetParam();
   if (c.needs_root && geteuid() != 0) KVTEST_SKIP_OR_FAIL("needs root: " << c.needs_root);
   Keep_Run run;
   ASSERT_NO_FATAL_FAILURE(run.user_files.make(11, 6000));
   if (c.clock) {
      ASSERT_NO_FATAL_FAILURE(run.fake_clock());
   }
   ASSERT_NO_FATAL_FAILURE(c.script(run));
   if (IsSkipped()) return;
   if (run.daemon.alive()) run.stop();

   run.user_files.check();
   ASSERT_FALSE(run.recorded.empty());
   testing::internal::CaptureStderr();
   std::set<uint32_t> got =
      kvtest::replayed_snapshot_times(*run.recorded.begin(), *run.recorded.rbegin());
   testing::internal::GetCapturedStderr();
   std::vector<uint32_t> lost;
   for (uint32_t t : run.recorded)
      if (!got.count(t)) lost.push_back(t);
   EXPECT_TRUE(lost.empty()) << lost.size() << " of " << run.recorded.size()
                             << " recorded seconds cannot be replayed, the first at "
                             << (lost.empty() ? 0 : lost.front()) << "; the daemon said "
                             << run.err();
}

const Keep_Case kCases[] = {
   {"no_room_for_a_copy", "a small tmpfs as the cache", true, no_room_for_a_copy},
   {"rotation_blocked_for_a_while", nullptr, true, rotation_blocked_for_a_while},
   {"damaged_before_a_start", nullptr, false, damaged_before_a_start},
   {"live_log_removed", nullptr, false, live_log_removed},
   {"clock_set_back", nullptr, true, clock_set_back},
   {"restart_earlier_than_the_last_run", nullptr, true, restart_earlier_than_the_last_run},
   {"closed_just_past_its_hour", nullptr, true, closed_just_past_its_hour},
   {"tick_at_the_hour", nullptr, true, tick_at_the_hour},
   {"days_kept_across_midnight", nullptr, true, days_kept_across_midnight},
};

INSTANTIATE_TEST_SUITE_P(Daemon, Rotation_Faults, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Keep_Case> &info) {
                            return std::string(info.param.name);
                         });

}  // namespace
