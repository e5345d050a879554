// korvantis_dump and the resource stream: "pressure", "cgroups", "load", "disks" and
// "net_counters" in the JSON lines where they were recorded, nowhere else; CSV of pressure.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/korvantis_util.h"
#include "monitor_support.h"

using namespace kvtest;
using namespace std::chrono_literals;

namespace {

// Records two consecutive seconds from a fixed system tree, then runs the dump program on the
// resulting log and compares its JSON, CSV and OpenMetrics output with known figures. SetUp writes
// the streams and closes them before a test starts, and the tests reach the program through
// dump(), so they differ only in the extra arguments and in what they expect back.
class Dump_Resources : public Resource_Test {
 protected:
   const uint32_t t = 1800000000u;

   // The order matters: the system root is switched before the first pass, so that the figures
   // come from the fixture and not from the machine running the test, and the streams are closed
   // before another process reads them.
   void SetUp() override
   {
      Resource_Test::SetUp();
      korvantis_system_root_set(fixture("resources-systemd-v2").c_str());
      k.snapshot = EINA_TRUE;
      full_pass(t);
      full_pass(t + 1, false);
      streams_close();
   }
   // The window runs from t to t + 5, which takes in both recorded seconds, t and t + 1. The
   // caller's arguments go last, after the file and the window.
   Run_Result dump(std::vector<std::string> args)
   {
      std::vector<std::string> argv = {bin_dir() + "/korvantis_dump",
                                       "--file",
                                       live_log(),
                                       "--from",
                                       "@" + std::to_string(t),
                                       "--to",
                                       "@" + std::to_string(t + 5)};
      argv.insert(argv.end(), args.begin(), args.end());
      return run(argv, 60s);
   }
};

TEST_F(Dump_Resources, JsonMembersOfTheResourceKinds)
{
   Run_Result r = dump({});
   ASSERT_EQ(r.status, 0) << r.err;
   std::vector<std::string> got = lines(r.out);
   ASSERT_EQ(got.size(), 2u) << r.out;
   // Both passes read the same fixture, so one set of expected values holds for both lines.
   for (const std::string &line : got) {
      SCOPED_TRACE(line.substr(0, 80));
      rapidjson::Document doc;
      ASSERT_FALSE(doc.Parse(line.c_str()).HasParseError());
      // An assertion, not an expectation: rapidjson's operator[] must not be used on a member that
      // is absent.
      ASSERT_TRUE(doc.HasMember("pressure"));
      const rapidjson::Value &cpu = doc["pressure"]["cpu"];
      EXPECT_DOUBLE_EQ(cpu["some"]["avg10"].GetDouble(), 0.0152);
      EXPECT_DOUBLE_EQ(cpu["some"]["avg300"].GetDouble(), 0.0025);
      EXPECT_EQ(cpu["some"]["total_us"].GetUint64(), 123456789u);
      EXPECT_EQ(doc["pressure"]["io"]["full"]["total_us"].GetUint64(), 876543210u);
      const rapidjson::Value &groups = doc["cgroups"];
      // Stops here on a wrong count, before the fixed indexes 0 and 3 are used. Those indexes also
      // pin the order of the groups.
      ASSERT_EQ(groups.Size(), 14u);
      // The root has neither memory.current nor pids.current: its keys are left out.
      EXPECT_STREQ(groups[0]["path"].GetString(), "/");
      EXPECT_EQ(groups[0]["cpu_usec"].GetUint64(), 900000000u);
      EXPECT_FALSE(groups[0].HasMember("memory"));
      EXPECT_FALSE(groups[0].HasMember("pids"));
      EXPECT_STREQ(groups[3]["path"].GetString(), "/system.slice");
      EXPECT_EQ(groups[3]["memory"].GetUint64(), 1073741824u);
      EXPECT_EQ(groups[3]["depth"].GetUint(), 1u);
      EXPECT_DOUBLE_EQ(doc["load"]["load_1"].GetDouble(), 1.52);
      EXPECT_EQ(doc["load"]["tasks"].GetUint(), 612u);
      EXPECT_EQ(doc["disks"].Size(), 4u);
      EXPECT_TRUE(doc["disks"][2]["partition"].GetBool());
      EXPECT_EQ(doc["net_counters"]["tcp_segments_retransmitted"].GetUint64(), 1234u);
   }

   // One kind alone, and the old kinds alone have none of them.
   r = dump({"--kind", "cgroups"});
   ASSERT_EQ(r.status, 0) << r.err;
   rapidjson::Document doc;
   // Parse copies the strings it keeps, so the document outlives the temporary line. With no
   // output, at(0) throws and the test fails instead of reading past the end.
   ASSERT_FALSE(doc.Parse(lines(r.out).at(0).c_str()).HasParseError());
   EXPECT_TRUE(doc.HasMember("cgroups"));
   EXPECT_FALSE(doc.HasMember("pressure"));
   r = dump({"--kind", "memory"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out.find("pressure"), std::string::npos);
}

TEST_F(Dump_Resources, CsvOfPressureAndWhatCsvRefuses)
{
   Run_Result r = dump({"--format", "csv", "--kind", "pressure"});
   ASSERT_EQ(r.status, 0) << r.err;
   std::vector<std::string> rows = lines(r.out);
   // The header and one row for each of the two seconds.
   ASSERT_EQ(rows.size(), 3u) << r.out;
   EXPECT_EQ(rows[0].rfind("time,cpu_some_avg10,cpu_some_avg60,cpu_some_avg300,cpu_some_total_us,"
                           "cpu_full_avg10,",
                           0),
             0u)
      << rows[0];
   // 24 commas separate 25 columns, the time and 24 others, so a column added or lost at the end
   // fails here although the prefix still matches.
   EXPECT_EQ(count_of(rows[0], ","), 24u);
   // Cutting before the total leaves the time and three averages: 1800000000,0.0152,0.005,0.0025.
   // If the total is missing, the whole row is compared and fails.
   EXPECT_EQ(rows[1].substr(0, rows[1].find(",123456789")),
             std::to_string(t) + ",0.0152,0.005,0.0025");
   EXPECT_NE(rows[2].find(",987654321"), std::string::npos);
   r = dump({"--format", "csv", "--kind", "cgroups"});
   EXPECT_EQ(r.status, 2);
}

// The exporter's pressure and cgroup families are the machine's: the OpenMetrics output writes
// them for every second recorded, the cgroups of depth 2 at most, and nothing where the
// resource stream recorded nothing.
TEST_F(Dump_Resources, OpenMetricsHoldsThePressureAndCgroupFamilies)
{
   Run_Result r = dump({"--format", "openmetrics"});
   ASSERT_EQ(r.status, 0) << r.err;
   std::vector<std::string> got = lines(r.out);
   // Compares whole lines, so a sample must match in name, labels, value and time.
   auto has = [&got](const std::string &line) {
      return std::find(got.begin(), got.end(), line) != got.end();
   };
   const std::string at = " " + std::to_string(t);
   for (const std::string &line : {
           // Totals recorded in microseconds come out in seconds without trailing zeros: 876543210
           // becomes 876.54321 and 900000000 becomes 900. The plain literals are wrapped in
           // std::string because the braced list needs a single element type.
           std::string("# TYPE korvantis_pressure_cpu_waiting_seconds counter"),
           std::string("# UNIT korvantis_pressure_cpu_waiting_seconds seconds"),
           "korvantis_pressure_cpu_waiting_seconds_total 123.456789" + at,
           "korvantis_pressure_io_stalled_seconds_total 876.54321" + at,
           std::string("# TYPE korvantis_cgroup_cpu_usage_seconds counter"),
           "korvantis_cgroup_cpu_usage_seconds_total{cgroup=\"/\"} 900" + at,
           "korvantis_cgroup_cpu_usage_seconds_total{cgroup=\"/system.slice/ssh.service\"} 0.08" +
              at,
           std::string("# TYPE korvantis_cgroup_memory_bytes gauge"),
           "korvantis_cgroup_memory_bytes{cgroup=\"/system.slice\"} 1073741824" + at,
        })
      EXPECT_TRUE(has(line)) << line;
   // A group of depth 3, and the root's memory (no memory.current), are not published.
   EXPECT_EQ(r.out.find("session-2.scope"), std::string::npos);
   // The quote closing right after the slash keeps this from matching "/system.slice", whose
   // memory is expected above.
   EXPECT_EQ(r.out.find("korvantis_cgroup_memory_bytes{cgroup=\"/\"}"), std::string::npos);

   // A record without the resource stream has none of these families.
   std::filesystem::remove(korvantis_live_log_path("resources"));
   r = dump({"--format", "openmetrics"});
   ASSERT_EQ(r.status, 0) << r.err;
   // Shows that the second dump still has samples from the main log, so the two absences below are
   // not those of an empty output.
   EXPECT_NE(r.out.find("korvantis_memory_bytes"), std::string::npos);
   EXPECT_EQ(r.out.find("korvantis_pressure_"), std::string::npos);
   EXPECT_EQ(r.out.find("korvantis_cgroup_"), std::string::npos);
}

}  // namespace
