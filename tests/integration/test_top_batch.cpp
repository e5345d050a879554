// korvantis_top --batch end to end, on a record written with the product's own writer: at a
// past moment it prints what the record held then (a process that has ended since included),
// in plain text as wide as COLUMNS at most, with the order and the filter asked; a moment
// outside the record is an ERR: line and status 1; without a daemon the live screen says it
// is not live; without a terminal and without -b the program refuses with one line.
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_support.h"
#include "top_record.h"

namespace {

using namespace std::chrono_literals;
using namespace kvtop;

std::string _top_bin()
{
   return kvtest::bin_dir() + "/korvantis_top";
}

kvtest::Run_Result _top(std::vector<std::string> args, std::vector<std::string> env = {})
{
   args.insert(args.begin(), _top_bin());
   return kvtest::run(args, 60s, env);
}

std::string _at(uint32_t t)
{
   return "@" + std::to_string(t);
}

// The pids of the table's rows, in order.
std::vector<long> _pids(const std::string &out)
{
   std::vector<long> pids;
   bool table = false;
   for (const std::string &line : kvtest::lines(out)) {
      if (line.find("    PID USER") == 0) {
         table = true;
         continue;
      }
      if (!table) continue;
      char *end = nullptr;
      long pid = strtol(line.c_str(), &end, 10);
      if (end == line.c_str()) break;
      pids.push_back(pid);
   }
   return pids;
}

TEST(TopBatch, AtAPastMomentPrintsWhatTheRecordHeldThen)
{
   Record r = record();
   kvtest::Run_Result then = _top({"-b", "--at", _at(r.brief_to), "--sort", "pid"}, {"COLUMNS=90"});
   ASSERT_EQ(then.status, 0) << then.err;
   EXPECT_EQ(then.raw_err, "");
   std::vector<long> pids = _pids(then.out);
   EXPECT_EQ(pids, (std::vector<long>{PID_WORKER, PID_HOG, PID_ROOTS, PID_NOBODY, PID_HOSTILE,
                                      PID_WIDE, PID_BRIEF}))
      << then.out;
   std::vector<std::string> lines = kvtest::lines(then.out);
   ASSERT_FALSE(lines.empty());
   // The moment and how far back it is, not LIVE.
   EXPECT_NE(lines[0].find(kvtest::two_digits(kvtest::local_time(r.brief_to).tm_sec)),
             std::string::npos)
      << lines[0];
   EXPECT_EQ(lines[0].find("LIVE"), std::string::npos) << lines[0];
   for (const std::string &line : lines) {
      for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c != 0x7F) << int(c) << " in " << line;
   }
   EXPECT_NE(then.out.find("^[]0;pwned^G"), std::string::npos);

   kvtest::Run_Result later = _top({"-b", "--at", _at(r.t0 + SECONDS - 1), "--filter", "BRIEF"});
   ASSERT_EQ(later.status, 0) << later.err;
   EXPECT_TRUE(_pids(later.out).empty()) << later.out;
   EXPECT_NE(later.out.find("no process matches \"BRIEF\""), std::string::npos) << later.out;

   kvtest::Run_Result by_memory = _top({"-b", "--at", _at(r.brief_to), "--sort", "mem"});
   ASSERT_EQ(by_memory.status, 0) << by_memory.err;
   std::vector<long> memory_order = _pids(by_memory.out);
   ASSERT_FALSE(memory_order.empty());
   EXPECT_EQ(memory_order[0], PID_ROOTS);

   // Outside the record: before it and in the future.
   for (uint32_t t : {r.t0 - 3600, uint32_t(time(nullptr)) + 3600}) {
      kvtest::Run_Result none = _top({"-b", "--at", _at(t)});
      EXPECT_EQ(none.status, 1);
      EXPECT_EQ(none.out, "");
      std::vector<std::string> err = kvtest::lines(none.err);
      ASSERT_EQ(err.size(), 1u) << none.err;
      EXPECT_EQ(err[0].find("ERR: no record at "), 0u) << none.err;
   }
}

TEST(TopBatch, LiveWithoutADaemonShowsTheRecordAndSaysItIsNotLive)
{
   record();
   kvtest::Run_Result r = _top({"-b", "-n", "1"});
   ASSERT_EQ(r.status, 0) << r.err;
   std::vector<std::string> lines = kvtest::lines(r.out);
   ASSERT_FALSE(lines.empty());
   EXPECT_NE(lines[0].find("NOT LIVE"), std::string::npos) << lines[0];
   EXPECT_NE(lines[0].find("korvantis_start"), std::string::npos) << lines[0];
   EXPECT_EQ(_pids(r.out).size(), 7u - 1) << r.out;  // the brief process has ended
   for (const std::string &line : lines) EXPECT_LE(line.size(), 120u * 4) << line;
}

// A reader that goes away ends the screens quietly; an output that cannot be written is said.
TEST(TopBatch, AClosedPipeEndsQuietlyAFullDiskIsSaid)
{
   Record r = record();
   kvtest::Run_Result head =
      kvtest::run({"/bin/bash", "-c", "set -o pipefail; \"$0\" -b | head -1", _top_bin()}, 60s);
   EXPECT_EQ(head.status, 0) << head.err;
   EXPECT_EQ(head.raw_err, "");
   EXPECT_EQ(head.out.find("korvantis_top  "), 0u) << head.out;
   kvtest::Run_Result full = kvtest::run(
      {"/bin/sh", "-c", "exec \"$0\" -b --at \"$1\" > /dev/full", _top_bin(), _at(r.t0 + 1)}, 60s);
   EXPECT_EQ(full.status, 1);
   EXPECT_NE(full.err.find("korvantis_top: standard output: "), std::string::npos) << full.err;
}

TEST(TopBatch, WithoutATerminalItNeedsBatch)
{
   kvtest::Run_Result r = _top({});
   EXPECT_EQ(r.status, 1);
   EXPECT_EQ(r.out, "");
   std::vector<std::string> err = kvtest::lines(r.err);
   ASSERT_EQ(err.size(), 1u) << r.err;
   EXPECT_EQ(err[0].find("ERR: "), 0u);
   EXPECT_NE(err[0].find("-b"), std::string::npos);
}

}  // namespace
