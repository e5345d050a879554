// The client library reads the resource stream beside the main one: at each snapshot the
// resource figures of that second (or the last before it), each process's cgroup, through the
// live log and through a replay of archives, and an hour without a resource archive replays as
// before, with nothing said.
#include <gtest/gtest.h>

#include <stdio.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/korvantis_util.h"
#include "monitor_support.h"

using namespace kvtest;

namespace {

struct Seen {
   uint32_t snapshot;
   uint32_t resources;
   uint64_t cpu_total;
   unsigned cgroups;
   std::string ssh;  // the cgroup of pid 812
};

class Client_Resources : public Resource_Test {
 protected:
   std::string root;

   void SetUp() override
   {
      Resource_Test::SetUp();
      process_set(812, 1700000000, 0);
      root = fixture_copy("resources-systemd-v2");
      korvantis_system_root_set(root.c_str());
      k.snapshot = EINA_TRUE;
   }
   void ran(int32_t pid)
   {
      static_cast<Process_Info *>(eina_hash_find(processes, &pid))->cpu_time++;
   }
};

void _collect(Korvantis_Client *c, Korvantis_Snapshot *s, void *data)
{
   const Korvantis_Resources *r = korvantis_client_resources_get(c);
   const char *ssh = korvantis_client_process_cgroup_get(c, 812);
   static_cast<std::vector<Seen> *>(data)->push_back({s->time, r->time,
                                                      r->pressure.lines[PRESSURE_CPU_SOME].total_us,
                                                      eina_list_count(r->cgroups), ssh ? ssh : ""});
}

TEST_F(Client_Resources, LiveLogWithItsResourceStreamInTimeOrder)
{
   const uint32_t t = 1800000000u;
   full_pass(t);
   write_file(root + "/proc/pressure/cpu",
              "some avg10=2.00 avg60=0.50 avg300=0.25 total=123457789\n");
   write_file(root + "/proc/812/cgroup", "0::/system.slice/other.service\n");
   ran(812);
   full_pass(t + 1);
   full_pass(t + 2, false);  // a pass whose resource frame is missing
   std::filesystem::remove_all(root + "/sys/fs/cgroup/system.slice/cron.service");
   full_pass(t + 3);
   streams_close();

   std::vector<Seen> seen;
   Korvantis_Client *c = korvantis_client_path_open(strdup(live_log().c_str()));
   ASSERT_NE(c, nullptr);
   korvantis_client_replay_time_start_set(c, 0);
   korvantis_client_snapshot_callback_set(c, _collect, &seen);
   korvantis_client_read(c);
   korvantis_client_del(c);

   ASSERT_EQ(seen.size(), 4u);
   struct {
      uint32_t resources;
      uint64_t cpu_total;
      unsigned cgroups;
      const char *ssh;
   } expect[] = {
      {t, 123456789, 14, "/system.slice/ssh.service"},
      {t + 1, 123457789, 14, "/system.slice/other.service"},
      {t + 1, 123457789, 14, "/system.slice/other.service"},
      {t + 3, 123457789, 13, "/system.slice/other.service"},
   };
   for (size_t i = 0; i < seen.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(seen[i].snapshot, t + i);
      EXPECT_EQ(seen[i].resources, expect[i].resources);
      EXPECT_EQ(seen[i].cpu_total, expect[i].cpu_total);
      EXPECT_EQ(seen[i].cgroups, expect[i].cgroups);
      EXPECT_EQ(seen[i].ssh, expect[i].ssh);
   }
}

// A resource live log longer than the reader's window (full lists at every pass, some 1.4 MiB):
// a window late in it gets the figures of its own seconds, read across the window's edges.
TEST_F(Client_Resources, ALongLiveLogReadWindowByWindow)
{
   const uint32_t t = 1800000000u, passes = 1000;
   for (uint32_t i = 0; i < passes; i++) {
      if (i == passes - 3)
         write_file(root + "/proc/pressure/cpu",
                    "some avg10=2.00 avg60=0.50 avg300=0.25 total=123457789\n");
      k.snapshot = EINA_TRUE;  // a full list in every resource frame
      full_pass(t + i);
   }
   streams_close();
   ASSERT_GT(read_file(korvantis_live_log_path("resources")).size(), size_t(1) << 20);

   std::vector<Seen> seen;
   Korvantis_Client *c = korvantis_client_path_open(strdup(live_log().c_str()));
   ASSERT_NE(c, nullptr);
   korvantis_client_replay_time_start_set(c, t + passes - 5);
   korvantis_client_snapshot_callback_set(c, _collect, &seen);
   korvantis_client_read(c);
   korvantis_client_del(c);

   ASSERT_EQ(seen.size(), 5u);
   for (size_t i = 0; i < seen.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(seen[i].snapshot, t + passes - 5 + i);
      EXPECT_EQ(seen[i].resources, seen[i].snapshot);
      EXPECT_EQ(seen[i].cpu_total, i < 2 ? 123456789u : 123457789u);
      EXPECT_EQ(seen[i].cgroups, 14u);
   }
}

struct Archive_Case {
   const char *name;
   bool resource_archive;
   // The last byte of its first block changed: LZ4 still decompresses the block (a block ends
   // in literals), only its checksum tells.
   bool damaged = false;
};

class Client_Resources_Replay : public Client_Resources,
                                public testing::WithParamInterface<Archive_Case> {};

// An hour filed as archives: with its resource archive (checksummed like any archive) the
// figures come back; without it (an hour recorded before the stream existed) the same
// snapshots come, with no figures, no notice and no error; with one whose first block fails
// its checksum, the same, and one notice naming the resource archive.
TEST_P(Client_Resources_Replay, ArchivesOfAnHour)
{
   time_t now = time(nullptr);
   time_t hour_ago = now - 3600;
   struct tm then = local_time(hour_ago);
   uint32_t t = uint32_t(hour_ago - then.tm_min * 60 - then.tm_sec + 600);
   for (uint32_t i = 0; i < 3; i++) full_pass(t + i);
   streams_close();
   std::string hh = two_digits(local_time(time_t(t)).tm_hour);
   std::string dir = log_dir();
   ASSERT_EQ(rename(live_log().c_str(), (dir + "/" + hh).c_str()), 0);
   ASSERT_TRUE(korvantis_log_compress((dir + "/" + hh).c_str(), EINA_FALSE));
   std::string resources = korvantis_live_log_path("resources");
   ASSERT_EQ(rename(resources.c_str(), (dir + "/" + hh + ".resources").c_str()), 0);
   if (GetParam().resource_archive) {
      ASSERT_TRUE(korvantis_log_compress((dir + "/" + hh + ".resources").c_str(), EINA_FALSE));
      std::string archive = dir + "/" + hh + ".resources.lz4";
      ASSERT_TRUE(file_exists(archive + ".sum"));
      if (GetParam().damaged) {
         std::string index = read_file(archive + ".size");
         size_t first = std::stoul(index.substr(index.find('-') + 1));
         std::string bytes = read_file(archive);
         ASSERT_LE(first, bytes.size());
         bytes[first - 1] ^= 0x01;
         ASSERT_TRUE(write_file(archive, bytes));
      }
   }

   std::vector<Seen> seen;
   std::vector<std::string> said;
   Korvantis_Client *c = korvantis_client_add();
   ASSERT_NE(c, nullptr);
   korvantis_client_replay_time_start_set(c, t);
   korvantis_client_replay_time_end_set(c, t + 10);
   korvantis_client_snapshot_callback_set(c, _collect, &seen);
   korvantis_client_notice_callback_set(
      c,
      [](Korvantis_Client *, int32_t, uint32_t, const char *message, void *data) {
         static_cast<std::vector<std::string> *>(data)->push_back(message);
      },
      &said);
   EXPECT_TRUE(korvantis_client_replay(c));
   korvantis_client_del(c);
   if (GetParam().damaged) {
      ASSERT_EQ(said.size(), 1u);
      EXPECT_EQ(
         said[0].rfind("WARN: damaged archive " + dir + "/" + hh + ".resources.lz4 at byte ", 0),
         0u)
         << said[0];
   } else {
      EXPECT_TRUE(said.empty()) << said.front();
   }
   ASSERT_EQ(seen.size(), 3u);
   for (size_t i = 0; i < seen.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(seen[i].snapshot, t + i);
      if (GetParam().resource_archive && !GetParam().damaged) {
         EXPECT_EQ(seen[i].resources, t + i);
         EXPECT_EQ(seen[i].cpu_total, 123456789u);
         EXPECT_EQ(seen[i].cgroups, 14u);
         EXPECT_EQ(seen[i].ssh, "/system.slice/ssh.service");
      } else {
         EXPECT_EQ(seen[i].resources, 0u);
         EXPECT_EQ(seen[i].cgroups, 0u);
         EXPECT_EQ(seen[i].ssh, "");
      }
   }
}

INSTANTIATE_TEST_SUITE_P(Hours, Client_Resources_Replay,
                         testing::Values(Archive_Case{"with_resources", true},
                                         Archive_Case{"without_resources", false},
                                         Archive_Case{"damaged_resources", true, true}),
                         [](const testing::TestParamInfo<Archive_Case> &i) {
                            return std::string(i.param.name);
                         });

}  // namespace
