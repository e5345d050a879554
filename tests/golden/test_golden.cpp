// The golden sample of tests/golden/sample/ (its README says what it holds): a live log and an
// archive written once with the product's writer, against which every later change of the log
// format and of the programs is held. korvantis_dump's output of each file and the exporter's
// page of the live log's last state must be the committed expected files byte for byte, and
// the generator, run now, must still write the committed sample's bytes. The committed files
// are never made again before they are compared.
#include <ctype.h>
#include <gtest/gtest.h>
#include <lz4.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "exporter_metrics.h"
#include "korvantis_machine.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

const std::string SAMPLE = KV_GOLDEN_DIR "/sample";
const std::string EXPECTED = SAMPLE + "/expected";
const std::string ACTUAL = KV_GOLDEN_ACTUAL_DIR;
// The files of the sample, as the generator writes them.
const std::vector<std::string> SAMPLE_FILES = {"22.lz4", "22.lz4.size", "korvantis.log"};

// Hours 22 and 23 of 2026-12-31 UTC, which hold the whole sample.
const char *const FROM = "@1798754400";
const char *const TO = "@1798761599";

// ---- holding an output against its expected file ---------------------------------------

std::string _shown(const std::string &line)
{
   std::string out;
   for (char c : line) {
      if (c == '\r')
         out += "\\r";
      else if (c == '\t')
         out += "\\t";
      else
         out += c;
   }
   return out;
}

// The first line where two texts differ, with both lines.
std::string _first_difference(const std::string &want, const std::string &got)
{
   std::vector<std::string> a = kvtest::lines(want), b = kvtest::lines(got);
   size_t i = 0;
   while (i < a.size() && i < b.size() && a[i] == b[i]) i++;
   std::string where = "first difference at line " + std::to_string(i + 1) + ":\n";
   if (i < a.size() && i < b.size())
      return where + "  expected: " + _shown(a[i]) + "\n  actual:   " + _shown(b[i]) + "\n";
   if (i < a.size()) return where + "  the actual output ends; expected: " + _shown(a[i]) + "\n";
   if (i < b.size()) return where + "  the expected file ends; actual: " + _shown(b[i]) + "\n";
   return "the lines are the same; the texts differ in their last line end\n";
}

// Holds `got` against expected/<name>. On a difference `got` is kept in the build tree under
// golden-actual/<kept_under>/<name>, and the message shows the first differing line, the
// unified diff, and the commands that review and accept it; `refusal`, when given, says
// instead why this output is not one to accept.
void _expect_golden(const std::string &name, const std::string &got, const std::string &kept_under,
                    const std::string &refusal = "")
{
   std::string expected = EXPECTED + "/" + name;
   std::string dir = ACTUAL + "/" + kept_under;
   std::string actual = dir + "/" + name;
   bool exists = kvtest::file_exists(expected);
   std::string want = exists ? kvtest::read_file(expected) : "";
   if (exists && want == got) {
      unlink(actual.c_str());
      return;
   }
   std::error_code ec;
   std::filesystem::create_directories(dir, ec);
   ASSERT_TRUE(kvtest::write_file(actual, got)) << actual;
   std::string message;
   if (!exists) {
      message = "there is no expected file " + expected + "\n";
   } else {
      message = name + " differs from its expected file; " + _first_difference(want, got);
      auto diff = kvtest::run({"diff", "-u", expected, actual}, 60s);
      constexpr size_t SHOWN = 8000;
      message += diff.out.substr(0, SHOWN);
      if (diff.out.size() > SHOWN) message += "[... the diff goes on]\n";
   }
   message += "The output is kept at " + actual + "\nReview:  diff -u " + expected + " " + actual;
   if (refusal.empty())
      message += "\nAccept, when the change is meant:  cp " + actual + " " + expected;
   else
      message += "\n" + refusal;
   ADD_FAILURE()
      << message
      << "\n(tests/golden/sample/README.md says when a new expected file may be accepted)";
}

// ---- korvantis_dump ----------------------------------------------------------------------

struct Dump_Case {
   const char *expected;  // the file under expected/
   const char *file;      // the sample's file it reads
   std::vector<std::string> options;
};

void PrintTo(const Dump_Case &c, std::ostream *os)
{
   *os << c.expected;
}

const std::vector<Dump_Case> DUMP_CASES = {
   {"live.jsonl", "korvantis.log", {"--ticks"}},
   {"archive.jsonl", "22.lz4", {"--ticks"}},
   {"live-cores.csv", "korvantis.log", {"--format", "csv", "--kind", "cores", "--ticks"}},
   {"live-memory.csv", "korvantis.log", {"--format", "csv", "--kind", "memory"}},
   {"live-sensors.csv", "korvantis.log", {"--format", "csv", "--kind", "sensors"}},
   {"live-power.csv", "korvantis.log", {"--format", "csv", "--kind", "power"}},
   {"live-batteries.csv", "korvantis.log", {"--format", "csv", "--kind", "batteries"}},
   {"live-network.csv", "korvantis.log", {"--format", "csv", "--kind", "network"}},
   {"live-file_systems.csv", "korvantis.log", {"--format", "csv", "--kind", "file_systems"}},
   {"live-processes.csv", "korvantis.log", {"--format", "csv", "--kind", "processes"}},
   {"live.openmetrics", "korvantis.log", {"--format", "openmetrics", "--top", "3"}},
};

// The output holds no local time: every zone must give the expected files. UTC needs no zone
// data and always runs; a zone with an offset (and a change of date at the sample's hour)
// shows that nothing local slipped in.
const std::vector<std::string> ZONES = {"UTC", "Europe/Berlin"};

class GoldenDump : public testing::TestWithParam<std::tuple<Dump_Case, std::string>> {};

TEST_P(GoldenDump, OutputIsTheExpectedFile)
{
   const auto &[c, tz] = GetParam();
   if (tz != "UTC" && !kvtest::file_exists("/usr/share/zoneinfo/" + tz))
      GTEST_SKIP() << "this machine has no zone data for " << tz << " (Debian's tzdata)";
   // A HOME of the child's own, empty: it reads nothing but the file it is given.
   std::string home = kvtest::home_dir() + "/dump-home";
   std::error_code ec;
   std::filesystem::create_directories(home, ec);
   std::vector<std::string> argv = {kvtest::bin_dir() + "/korvantis_dump",
                                    "--file",
                                    SAMPLE + "/" + c.file,
                                    "--from",
                                    FROM,
                                    "--to",
                                    TO};
   argv.insert(argv.end(), c.options.begin(), c.options.end());
   auto r = kvtest::run(argv, 120s, {"TZ=" + tz, "HOME=" + home, "LC_ALL=C"});
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.err, "");
   std::string refusal;
   if (tz != "UTC")
      refusal =
         "The expected files hold under every zone: should TZ=UTC give the expected "
         "file, local time reached the output under TZ=" +
         tz + ". Accept only the UTC run's file.";
   _expect_golden(c.expected, r.out, tz, refusal);
}

std::string _param_name(const testing::TestParamInfo<GoldenDump::ParamType> &info)
{
   std::string name = std::string(std::get<0>(info.param).expected) + "_" + std::get<1>(info.param);
   for (char &ch : name)
      if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
   return name;
}

INSTANTIATE_TEST_SUITE_P(Sample, GoldenDump,
                         testing::Combine(testing::ValuesIn(DUMP_CASES), testing::ValuesIn(ZONES)),
                         _param_name);

// ---- the exporter's page ---------------------------------------------------------------

// Fewer than the sample's processes, so that the page shows the cut to the busiest.
constexpr size_t EXPORTER_TOP = 3;

// The machine the exporter builds from a snapshot, as on its first read of a live log (started
// over, no sums of earlier passes); the last full pass's is kept.
void _exporter_snapshot(Korvantis_Client *, Korvantis_Snapshot *s, void *data)
{
   if (!s->time || s->gap) return;
   Exporter_Disk_Sums sums;
   *static_cast<std::shared_ptr<const Exporter_Machine> *>(data) =
      std::make_shared<const Exporter_Machine>(exporter_machine_build(s, EXPORTER_TOP, sums, true));
}

// The page without the exporter's own figures (korvantis_exporter_*): they tell of its run,
// scrapes, their duration and the age of the newest record, not of the record.
std::string _without_own_figures(const std::string &page)
{
   std::string out;
   for (const std::string &line : kvtest::lines(page)) {
      std::string name = line;
      for (const char *comment : {"# HELP ", "# TYPE "})
         if (name.rfind(comment, 0) == 0) name.erase(0, strlen(comment));
      if (name.rfind("korvantis_exporter_", 0) == 0) continue;
      out += line + "\n";
   }
   return out;
}

TEST(GoldenExporter, PageOfTheLastFullPassIsTheExpectedFile)
{
   std::shared_ptr<const Exporter_Machine> machine;
   Korvantis_Client *c = korvantis_client_path_open(strdup((SAMPLE + "/korvantis.log").c_str()));
   ASSERT_NE(c, nullptr);
   korvantis_client_snapshot_callback_set(c, _exporter_snapshot, &machine);
   korvantis_client_replay_time_start_set(c, 0);
   korvantis_client_replay_time_end_set(c, UINT32_MAX);
   korvantis_client_read(c);
   korvantis_client_del(c);
   ASSERT_TRUE(machine) << "the live log gave no full pass";
   Exporter_View view;
   view.machine = machine;
   view.up = true;
   std::string page = exporter_metrics_render(view);
   _expect_golden("exporter.prom", _without_own_figures(page), "page");
}

// ---- the backfill: the exporter's page, second by second --------------------------------

// The families whose values are summed over the seconds before (the file systems' bytes read
// and written, from the log's rates): a page of one second alone cannot give them.
bool _summed(const std::string &sample)
{
   return sample.rfind("korvantis_filesystem_read_bytes_total", 0) == 0 ||
          sample.rfind("korvantis_filesystem_written_bytes_total", 0) == 0;
}

// Each full pass's page, its samples without the HELP and TYPE lines, korvantis_up and the
// exporter's own figures, by the pass's time.
void _page_of_second(Korvantis_Client *, Korvantis_Snapshot *s, void *data)
{
   if (!s->time || s->gap) return;
   Exporter_Disk_Sums sums;
   Exporter_View view;
   view.machine =
      std::make_shared<const Exporter_Machine>(exporter_machine_build(s, EXPORTER_TOP, sums, true));
   view.up = true;
   std::vector<std::string> &samples =
      (*static_cast<std::map<uint32_t, std::vector<std::string>> *>(data))[s->time];
   for (const std::string &line : kvtest::lines(exporter_metrics_render(view))) {
      if (line.empty() || line[0] == '#' || _summed(line) || line.rfind("korvantis_up ", 0) == 0 ||
          line.rfind("korvantis_exporter_", 0) == 0)
         continue;
      samples.push_back(line);
   }
}

// One code path decides the exporter's page and the dump's OpenMetrics: every second of the
// dump holds the samples of the page that second's full pass gives, with its time.
TEST(GoldenOpenmetrics, EverySecondHoldsTheExportersPageOfThatSecond)
{
   std::map<uint32_t, std::vector<std::string>> pages;
   Korvantis_Client *c = korvantis_client_path_open(strdup((SAMPLE + "/korvantis.log").c_str()));
   ASSERT_NE(c, nullptr);
   korvantis_client_snapshot_callback_set(c, _page_of_second, &pages);
   korvantis_client_replay_time_start_set(c, 0);
   korvantis_client_replay_time_end_set(c, UINT32_MAX);
   korvantis_client_read(c);
   korvantis_client_del(c);
   ASSERT_FALSE(pages.empty());

   std::string home = kvtest::home_dir() + "/dump-home";
   std::error_code ec;
   std::filesystem::create_directories(home, ec);
   auto r = kvtest::run(
      {kvtest::bin_dir() + "/korvantis_dump", "--file", SAMPLE + "/korvantis.log", "--from", FROM,
       "--to", TO, "--format", "openmetrics", "--top", std::to_string(EXPORTER_TOP)},
      120s, {"HOME=" + home, "LC_ALL=C"});
   ASSERT_EQ(r.status, 0) << r.err;
   std::map<uint32_t, std::vector<std::string>> seconds;
   for (const std::string &line : kvtest::lines(r.out)) {
      if (line.empty() || line[0] == '#' || _summed(line)) continue;
      size_t space = line.rfind(' ');
      ASSERT_NE(space, std::string::npos) << line;
      uint32_t t = uint32_t(std::stoul(line.substr(space + 1)));
      seconds[t].push_back(line.substr(0, space));
   }
   ASSERT_EQ(seconds.size(), pages.size());
   for (auto &[t, samples] : pages) {
      std::vector<std::string> got = seconds[t];
      // The same lines, in another order: the dump writes a family's seconds together.
      std::sort(samples.begin(), samples.end());
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, samples) << "second " << t;
   }
}

// ---- the generator and the writer's bytes -----------------------------------------------

std::vector<std::string> _sample_files_in(const std::string &dir)
{
   std::vector<std::string> names;
   std::error_code ec;
   for (const auto &e : std::filesystem::directory_iterator(dir, ec))
      if (e.is_regular_file() && e.path().filename() != "README.md")
         names.push_back(e.path().filename());
   std::sort(names.begin(), names.end());
   return names;
}

std::string _decompressed(const std::string &archive)
{
   int32_t n = 0;
   char *data = korvantis_log_decompress(archive.c_str(), &n);
   if (!data) return "";
   std::string out(data, size_t(n));
   free(data);
   return out;
}

// Two logs of whole LZ4 frames: first their records, then their bytes, so that a failure
// says whether the writer or the compression changed.
void _expect_same_log(const std::string &what, const std::string &committed,
                      const std::string &made)
{
   kvtest::Frames want = kvtest::decode_frames(committed), got = kvtest::decode_frames(made);
   ASSERT_TRUE(want.ok) << what << ": the committed file is no sequence of whole LZ4 frames";
   ASSERT_TRUE(got.ok) << what << ": the generator's file is no sequence of whole LZ4 frames";
   if (want.frames != got.frames) {
      size_t i = 0;
      while (i < want.frames.size() && i < got.frames.size() && want.frames[i] == got.frames[i])
         i++;
      ADD_FAILURE() << what << ": the generator now writes other records than the committed "
                    << "sample holds, from frame " << i << " on (" << want.frames.size()
                    << " frames committed, " << got.frames.size() << " written now). Either "
                    << "make_golden.cpp was changed or the writer's bytes were: a change of the "
                    << "stream format (tests/golden/sample/README.md)";
      return;
   }
   EXPECT_TRUE(committed == made)
      << what << ": the same records in other compressed bytes: this LZ4 library ("
      << LZ4_versionString() << ") frames them otherwise than the one that made the sample";
}

TEST(GoldenSample, TheGeneratorStillWritesTheCommittedBytes)
{
   EXPECT_EQ(_sample_files_in(SAMPLE), SAMPLE_FILES);
   std::string made = kvtest::home_dir() + "/made";
   auto r = kvtest::run({KV_GOLDEN_MAKER, made}, 120s);
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.err, "");
   ASSERT_EQ(_sample_files_in(made), SAMPLE_FILES);

   _expect_same_log("korvantis.log", kvtest::read_file(SAMPLE + "/korvantis.log"),
                    kvtest::read_file(made + "/korvantis.log"));

   std::string committed = _decompressed(SAMPLE + "/22.lz4");
   std::string now = _decompressed(made + "/22.lz4");
   ASSERT_FALSE(committed.empty()) << "the committed archive does not decompress";
   ASSERT_FALSE(now.empty()) << "the generator's archive does not decompress";
   _expect_same_log("22.lz4, decompressed", committed, now);
   if (committed != now) return;
   for (const char *name : {"22.lz4", "22.lz4.size"})
      EXPECT_TRUE(kvtest::read_file(SAMPLE + "/" + name) == kvtest::read_file(made + "/" + name))
         << name << ": the same live log archived in other bytes: this LZ4 library ("
         << LZ4_versionString() << ") compresses its blocks otherwise than the one that made "
         << "the sample, or the archive codec changed";
}

}  // namespace
