// The real daemon: history across restarts, start-up archiving, a stop during a
// compression, and minute rotation end to end.
#include <Korvantis_Client.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "daemon/korvantis_config.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

// Event types of every record of every frame, in file order.
std::vector<uint32_t> _events(const kvtest::Frames &frames)
{
   std::vector<uint32_t> all;
   for (const std::string &f : frames.frames)
      for (uint32_t type : kvtest::event_types(f)) all.push_back(type);
   return all;
}

void _write_config(bool every_hour, bool every_minute)
{
   ASSERT_TRUE(korvantis_config_init());
   Korvantis_Config config = {};
   config.version = KORVANTIS_CONFIG_VERSION;
   config.log.rotate_every_hour = every_hour;
   config.log.rotate_every_minute = every_minute;
   config.log.save_history = 1;
   config.interval = 1;
   ASSERT_TRUE(korvantis_config_save(&config));
   korvantis_config_shutdown();
}

kvtest::Child _start()
{
   return kvtest::spawn({kvtest::daemon_bin()});
}

// Waits until the live log holds at least `frames` whole frames beyond `skip` bytes.
bool _wait_frames(size_t skip, size_t frames, std::chrono::milliseconds limit = 20s)
{
   return kvtest::wait_for(
      [&] {
         std::string bytes = kvtest::read_file(kvtest::live_log());
         if (bytes.size() <= skip) return false;
         kvtest::Frames f = kvtest::decode_frames(bytes.substr(skip));
         return f.frames.size() >= frames;
      },
      limit);
}

void _stop(kvtest::Child &daemon, int sig)
{
   daemon.kill_now(sig);
   int status = daemon.wait(30s);
   if (sig == SIGTERM)
      EXPECT_EQ(status, 0) << daemon.err();
   else
      EXPECT_EQ(status, 128 + sig);
}

// Positions of the EVENT_CLOSE records in the event sequence.
std::vector<size_t> _closes(const std::vector<uint32_t> &events)
{
   std::vector<size_t> at;
   for (size_t i = 0; i < events.size(); i++)
      if (events[i] == EVENT_CLOSE) at.push_back(i);
   return at;
}

struct Restart_Case {
   const char *name;
   int first_stop;  // the signal that ends the first run
};

void PrintTo(const Restart_Case &c, std::ostream *os)
{
   *os << c.name;
}

class Daemon_Restart : public testing::TestWithParam<Restart_Case> {};

// Stopped (or killed) and started again within the hour: one live log holds both runs,
// the second after a close of the first.
TEST_P(Daemon_Restart, SameHourKeepsBothRunsInOneLiveLog)
{
   const auto &c = GetParam();
   int hour = kvtest::local_time(time(nullptr)).tm_hour;
   {
      kvtest::Child first = _start();
      ASSERT_TRUE(_wait_frames(0, 5)) << first.err();
      _stop(first, c.first_stop);
   }
   size_t first_size = kvtest::read_file(kvtest::live_log()).size();
   {
      kvtest::Child second = _start();
      ASSERT_TRUE(_wait_frames(first_size, 5)) << second.err();
      _stop(second, SIGTERM);
   }
   if (kvtest::local_time(time(nullptr)).tm_hour != hour)
      GTEST_SKIP() << "the hour changed during the test";

   kvtest::Frames frames = kvtest::decode_frames(kvtest::read_file(kvtest::live_log()));
   ASSERT_TRUE(frames.ok) << "every frame is whole";
   std::vector<uint32_t> events = _events(frames);
   std::vector<size_t> closes = _closes(events);
   ASSERT_EQ(closes.size(), 2u) << "one close per run";
   ASSERT_EQ(events.front(), uint32_t(EVENT_BROADCAST));
   ASSERT_LT(closes[0] + 1, events.size());
   EXPECT_EQ(events[closes[0] + 1], uint32_t(EVENT_BROADCAST)) << "the second run follows a close";
   EXPECT_EQ(closes[1], events.size() - 1);
   for (const auto &entry : std::filesystem::directory_iterator(kvtest::log_dir()))
      EXPECT_EQ(entry.path().filename().string().find(".lz4"), std::string::npos)
         << "nothing is archived within the hour: " << entry.path();
}

INSTANTIATE_TEST_SUITE_P(Stops, Daemon_Restart,
                         testing::Values(Restart_Case{"stopped", SIGTERM},
                                         Restart_Case{"killed", SIGKILL}),
                         [](const testing::TestParamInfo<Restart_Case> &info) {
                            return std::string(info.param.name);
                         });

// A large live log of two hours ago: archived at start-up; stopping the daemon while that
// compression runs still leaves the whole archive.
TEST(Daemon_Rotation, StartUpArchivesAnEarlierHourEvenWhenStoppedAtOnce)
{
   // Its records are of two hours ago, and so is its file time.
   time_t then = time(nullptr) - 2 * 3600;
   std::string old_log;
   {
      Korvantis k = {};
      Korvantis_Config config = {};
      kvtest::daemon_record_init(&k, &config);
      ASSERT_NE(korvantis_log_open(&k), nullptr);
      // Incompressible process records: about 120 archive blocks, some seconds of
      // background compression.
      std::mt19937 gen(42);
      Process_Record rec;
      for (int t = 0; t < 240; t++) {
         k.poll_time = uint32_t(then) + uint32_t(t);
         auto *bytes = reinterpret_cast<uint32_t *>(&rec);
         for (size_t i = 0; i < sizeof(rec) / 4; i++) bytes[i] = gen();
         Message_Header msg = {MESSAGE_REFRESH, PROCESSES, 1};
         korvantis_log_obj_write(&k, EVENT_MESSAGE, msg, &rec, sizeof(rec));
         korvantis_log_crush(&k);
      }
      korvantis_log_close(&k);
      old_log = kvtest::read_file(kvtest::live_log());
      ASSERT_GT(old_log.size(), 2000000u);
   }
   struct timespec times[2] = {{then, 0}, {then, 0}};
   ASSERT_EQ(utimensat(AT_FDCWD, kvtest::live_log().c_str(), times, 0), 0);
   std::string base =
      kvtest::log_dir() + "/" + kvtest::two_digits(kvtest::local_time(then).tm_hour);

   bool archive_before_stop = true;
   {
      kvtest::Child daemon = _start();
      // The copy is made before the first tick; stop once the new live log has begun.
      ASSERT_TRUE(kvtest::wait_for([&] { return kvtest::file_exists(base); }, 20s)) << daemon.err();
      ASSERT_TRUE(_wait_frames(0, 1)) << daemon.err();
      archive_before_stop = kvtest::file_exists(base + ".lz4");
      _stop(daemon, SIGTERM);
   }
   EXPECT_FALSE(archive_before_stop) << "the stop came too late to meet the compression";

   int32_t size = 0;
   char *out = korvantis_log_decompress((base + ".lz4").c_str(), &size);
   ASSERT_NE(out, nullptr) << "the archive is complete after the stop";
   EXPECT_TRUE(std::string(out, size_t(size)) == old_log);
   free(out);
   EXPECT_FALSE(kvtest::file_exists(base)) << "the copy is deleted";
   EXPECT_FALSE(kvtest::file_exists(base + ".lz4.tmp"));

   kvtest::Frames live = kvtest::decode_frames(kvtest::read_file(kvtest::live_log()));
   ASSERT_TRUE(live.ok);
   std::vector<uint32_t> events = _events(live);
   ASSERT_FALSE(events.empty());
   EXPECT_EQ(events.front(), uint32_t(EVENT_BROADCAST)) << "the new live log starts afresh";
   EXPECT_EQ(_closes(events).size(), 1u);
}

// Minute rotation with hourly rotation off, configured before the start: within about a
// minute an HH-MM archive appears, and the new live log starts with a complete state.
TEST(Daemon_Rotation, MinuteRotationEndToEnd)
{
   _write_config(false, true);
   kvtest::Child daemon = _start();
   ASSERT_TRUE(_wait_frames(0, 2)) << daemon.err();

   // "HH-MM.lz4"
   auto is_minute_archive = [](const std::string &f) {
      return f.size() == 9 && isdigit(f[0]) && isdigit(f[1]) && f[2] == '-' && isdigit(f[3]) &&
             isdigit(f[4]) && f.compare(5, 4, ".lz4") == 0;
   };
   std::string archive;
   bool found = kvtest::wait_for(
      [&] {
         for (const auto &entry : std::filesystem::directory_iterator(kvtest::log_dir())) {
            std::string file = entry.path().filename().string();
            if (is_minute_archive(file)) {
               archive = entry.path().string();
               return true;
            }
         }
         return false;
      },
      150s);
   ASSERT_TRUE(found) << "no minute archive; daemon said: " << daemon.err();
   std::string copy = archive.substr(0, archive.size() - 4);
   ASSERT_TRUE(kvtest::wait_for([&] { return !kvtest::file_exists(copy); }, 20s))
      << "the copy stays after its compression";

   int32_t size = 0;
   char *out = korvantis_log_decompress(archive.c_str(), &size);
   ASSERT_NE(out, nullptr);
   kvtest::Frames old_frames = kvtest::decode_frames(std::string(out, size_t(size)));
   free(out);
   ASSERT_TRUE(old_frames.ok);
   ASSERT_GE(old_frames.frames.size(), 2u);
   std::vector<uint32_t> first = kvtest::event_types(old_frames.frames.front());
   ASSERT_FALSE(first.empty());
   EXPECT_EQ(first.front(), uint32_t(EVENT_BROADCAST));
   const std::string &last = old_frames.frames.back();
   ASSERT_GE(last.size(), 16u);
   EXPECT_EQ(kvtest::u32_at(last, last.size() - 16), uint32_t(EVENT_ROTATE));
   EXPECT_EQ(kvtest::u32_at(last, last.size() - 8), uint32_t(EVENT_CLOSE));

   // The resource stream turned over in the same rotation, into HH-MM.resources.lz4.
   std::string resources = copy + ".resources.lz4";
   ASSERT_TRUE(kvtest::wait_for(
      [&] {
         return kvtest::file_exists(resources) && kvtest::file_exists(resources + ".size") &&
                kvtest::file_exists(resources + ".sum");
      },
      20s))
      << resources;
   out = korvantis_log_decompress(resources.c_str(), &size);
   ASSERT_NE(out, nullptr);
   kvtest::Frames resource_frames = kvtest::decode_frames(std::string(out, size_t(size)));
   free(out);
   ASSERT_TRUE(resource_frames.ok);
   ASSERT_GE(resource_frames.frames.size(), 2u);
   EXPECT_EQ(kvtest::u32_at(resource_frames.frames.front(), 0), uint32_t(EVENT_BROADCAST));
   const std::string &resource_last = resource_frames.frames.back();
   ASSERT_GE(resource_last.size(), 16u);
   EXPECT_EQ(kvtest::u32_at(resource_last, resource_last.size() - 16), uint32_t(EVENT_ROTATE));
   EXPECT_EQ(kvtest::u32_at(resource_last, resource_last.size() - 8), uint32_t(EVENT_CLOSE));
   EXPECT_FALSE(kvtest::file_exists(copy + ".resources"));

   // The new live log: a broadcast, the complete lists of a full pass, its end record.
   ASSERT_TRUE(_wait_frames(0, 2));
   kvtest::Frames live = kvtest::decode_frames(kvtest::read_file(kvtest::live_log()));
   ASSERT_FALSE(live.frames.empty());
   std::vector<uint32_t> opening = kvtest::event_types(live.frames.front());
   ASSERT_FALSE(opening.empty());
   EXPECT_EQ(opening.front(), uint32_t(EVENT_BROADCAST));
   EXPECT_EQ(opening.back(), uint32_t(EVENT_SNAPSHOT));
   uint32_t rotated_at = kvtest::u32_at(last, last.size() - 4);
   EXPECT_GE(kvtest::u32_at(live.frames.front(), 4), rotated_at);

   _stop(daemon, SIGTERM);
   std::vector<uint32_t> events =
      _events(kvtest::decode_frames(kvtest::read_file(kvtest::live_log())));
   ASSERT_FALSE(events.empty());
   EXPECT_EQ(events.back(), uint32_t(EVENT_CLOSE));
}

}  // namespace
