// korvantis_dump --format openmetrics end to end. On the golden sample (tests/golden): the text
// keeps OpenMetrics's rules (each family once, its TYPE, UNIT and HELP before its samples,
// counters named without "_total" and sampled with it, timestamps increasing per series,
// "# EOF" last); process series carry the pid and the command, never the command line, and
// are as many as --top says, the busiest first; what cannot go with the format is refused.
// On a recorded hour: the temporary files are removed at once and their directory at exit;
// and the hour, made into blocks by promtool, is served by a Prometheus with the values the
// dump gives for the second asked.
#include <arpa/inet.h>
#include <ctype.h>
#include <gtest/gtest.h>
#include <math.h>
#include <netinet/in.h>
#include <rapidjson/document.h>
#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "client_log_builder.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;

const std::string SAMPLE = kvtest::fixtures_dir() + "/../golden/sample";
// Hours 22 and 23 of 2026-12-31 UTC, which hold the whole sample.
const char *const FROM = "@1798754400";
// Two hours, 7200 seconds, with both ends belonging to the window: the first test accepts sample
// times equal to either bound.
const char *const TO = "@1798761599";

kvtest::Run_Result _dump(const std::vector<std::string> &args)
{
   std::vector<std::string> argv = {kvtest::bin_dir() + "/korvantis_dump"};
   argv.insert(argv.end(), args.begin(), args.end());
   return kvtest::run(argv, 180s);
}

// The extra arguments go last, after complete option and value pairs, so a case can begin with an
// option of its own. The window and the format are fixed here for the tests that use this helper.
kvtest::Run_Result _sample_dump(const std::string &file, std::vector<std::string> extra = {})
{
   std::vector<std::string> args = {"--file", SAMPLE + "/" + file, "--from",     FROM, "--to",
                                    TO,       "--format",          "openmetrics"};
   args.insert(args.end(), extra.begin(), extra.end());
   return _dump(args);
}

// ---- reading OpenMetrics text, strictly --------------------------------------------------

struct Sample {
   std::string name;
   std::map<std::string, std::string> labels;
   std::string series;  // the name and the labels as written
   double value = 0;
   // Whole seconds since the epoch; the parser refuses fractions and signs.
   int64_t time = 0;
};

struct Family {
   std::string name, type, unit, help;
   std::vector<Sample> samples;
};

struct Text {
   std::vector<Family> families;
   std::vector<std::string> problems;  // every rule the text breaks, with the line

   // The pointer refers into this Text, so it must not outlive it. A null result means that the
   // text has no such family, which one test expects on purpose.
   const Family *family(const std::string &name) const
   {
      for (const Family &f : families)
         if (f.name == name) return &f;
      return nullptr;
   }
};

bool _name_char(char c, bool first)
{
   // The cast is needed because isalpha and isdigit are undefined for negative char values. A
   // colon passes here as part of a metric name; the label loop of _sample_parse excludes it
   // again.
   return isalpha(static_cast<unsigned char>(c)) || c == '_' || c == ':' ||
          (!first && isdigit(static_cast<unsigned char>(c)));
}

// NAME{LABELS} VALUE TIMESTAMP; false on anything else.
bool _sample_parse(const std::string &line, Sample &s)
{
   // i is the cursor of the whole parse and never passes the line's end. As an example,
   // m{a="x\"y"} 1.5 1798754400 gives the name m, the label a with the value x"y, the value 1.5,
   // and as series the text up to and including the brace.
   size_t i = 0;
   while (i < line.size() && _name_char(line[i], i == 0)) i++;
   if (i == 0) return false;
   s.name = line.substr(0, i);
   if (i < line.size() && line[i] == '{') {
      i++;
      while (i < line.size() && line[i] != '}') {
         size_t start = i;
         while (i < line.size() && _name_char(line[i], i == start) && line[i] != ':') i++;
         // At the end of the line i equals its size, which compare still accepts; it then finds
         // nothing to match, so a cut line is refused instead of read past its end.
         if (i == start || line.compare(i, 2, "=\"") != 0) return false;
         std::string name = line.substr(start, i - start), value;
         // Starts after the two characters =" and stops on the closing quote or at the end of the
         // line; the check after the loop tells the two apart.
         for (i += 2; i < line.size() && line[i] != '"'; i++) {
            if (line[i] != '\\') {
               value += line[i];
               continue;
            }
            if (++i >= line.size()) return false;
            if (line[i] == 'n')
               value += '\n';
            else if (line[i] == '\\' || line[i] == '"')
               value += line[i];
            else
               return false;
         }
         // Refuses a value without its closing quote, and a label name given twice, for which
         // emplace inserts nothing.
         if (i >= line.size() || !s.labels.emplace(name, value).second) return false;
         i++;
         if (i < line.size() && line[i] == ',') i++;
      }
      // The line ended before the closing brace.
      if (i >= line.size()) return false;
      i++;
   }
   // The series is compared as text, so the same labels in another order count as another series.
   s.series = line.substr(0, i);
   if (i >= line.size() || line[i] != ' ') return false;
   // Finds the space between value and timestamp. A doubled space after the series is found at
   // once and leaves the value empty, which is refused below.
   size_t space = line.find(' ', i + 1);
   // OpenMetrics lets a sample go without a timestamp; here one is required, since backfilling
   // depends on it.
   if (space == std::string::npos) return false;
   std::string value = line.substr(i + 1, space - i - 1), time = line.substr(space + 1);
   char *end = nullptr;
   s.value = strtod(value.c_str(), &end);
   // strtod must use up the whole field. The empty case is tested on its own because strtod stops
   // at once on an empty string and *end would then be zero, as after a full parse.
   if (value.empty() || *end) return false;
   // Digits only, which also refuses anything written after the timestamp.
   if (time.empty() || time.find_first_not_of("0123456789") != std::string::npos) return false;
   s.time = std::stoll(time);
   return true;
}

// Reads on after a broken rule and collects every problem, so one failed run shows them all. A
// wrong line is skipped or still filed under the current family, whichever lets the following
// lines be judged.
Text _parse(const std::string &text)
{
   Text t;
   auto problem = [&](const std::string &what, const std::string &line) {
      t.problems.push_back(what + ": " + line);
   };
   // Six is the length of "# EOF\n". The size is tested first because the subtraction is unsigned
   // and would wrap on a shorter text.
   if (text.size() < 6 || text.compare(text.size() - 6, 6, "# EOF\n") != 0)
      t.problems.push_back("the text does not end with \"# EOF\"");
   std::set<std::string> names;
   std::map<std::string, int64_t> last;  // by series
   bool eof = false;
   for (const std::string &line : kvtest::lines(text)) {
      if (eof) problem("a line after # EOF", line);
      if (line == "# EOF") {
         eof = true;
         continue;
      }
      if (line.rfind("# ", 0) == 0) {
         std::string rest = line.substr(2);
         // For "TYPE up gauge" a is 4 and b is 7, giving the keyword TYPE, the name up and the
         // value gauge. When a is npos, b becomes npos too and the line is reported.
         size_t a = rest.find(' '), b = a == std::string::npos ? a : rest.find(' ', a + 1);
         if (b == std::string::npos) {
            problem("a comment that is no metadata", line);
            continue;
         }
         std::string what = rest.substr(0, a), name = rest.substr(a + 1, b - a - 1);
         // Everything after the second space, so a HELP text keeps its own spaces.
         std::string value = rest.substr(b + 1);
         if (what == "TYPE") {
            if (!names.insert(name).second) problem("a family written again", line);
            // Added even when the name was seen before, so that the lines below it have a family
            // to belong to and are not reported as strays.
            t.families.push_back({name, value, "", "", {}});
            if (value == "counter" && name.size() > 6 &&
                name.compare(name.size() - 6, 6, "_total") == 0)
               problem("a counter family named with _total", line);
            continue;
         }
         // UNIT and HELP count only for the family opened last, and only until its first sample.
         // This also catches a HELP placed before its TYPE, because the last family then has
         // another name.
         if (t.families.empty() || t.families.back().name != name ||
             !t.families.back().samples.empty()) {
            problem("metadata away from its family's TYPE", line);
            continue;
         }
         Family &f = t.families.back();
         if (what == "UNIT") {
            f.unit = value;
            // The underscore belongs to the suffix: korvantis_network_receive_bytes ends in
            // "_bytes" and passes for the unit bytes. A name that is nothing but the suffix does
            // not.
            std::string suffix = "_" + value;
            if (name.size() <= suffix.size() ||
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
               problem("a unit that does not end the family's name", line);
         } else if (what == "HELP") {
            f.help = value;
         } else {
            problem("unknown metadata", line);
         }
         continue;
      }
      Sample s;
      if (!_sample_parse(line, s)) {
         problem("not a sample with a timestamp", line);
         continue;
      }
      if (t.families.empty()) {
         problem("a sample before any TYPE", line);
         continue;
      }
      // A sample is always filed under the last TYPE, even if its name is reported as wrong.
      // Interleaved families therefore show up as problems, and a family resumed later shows up as
      // written again.
      Family &f = t.families.back();
      std::string want = f.type == "counter" ? f.name + "_total" : f.name;
      if (s.name != want) problem("a sample of another family than " + f.name, line);
      // emplace leaves an existing entry alone, so for a known series it->second is still the
      // previous timestamp when it is compared.
      auto [it, first] = last.emplace(s.series, s.time);
      if (!first && s.time <= it->second) problem("a timestamp not after its series' last", line);
      // Updated even after a problem, so each step back is reported once: times 10, 5, 6 give one
      // problem, at 5.
      it->second = s.time;
      // The sample is moved from here and must not be read afterwards.
      f.samples.push_back(std::move(s));
   }
   if (!eof) t.problems.push_back("no # EOF");
   return t;
}

std::string _problems(const Text &t)
{
   std::string out;
   // At most 20 problems are printed, so a text broken on every line does not flood the test's
   // output.
   for (size_t i = 0; i < t.problems.size() && i < 20; i++) out += t.problems[i] + "\n";
   return out;
}

// The values of a family's samples by second and by one label.
std::map<int64_t, std::map<std::string, double>> _by_second(const Family *f,
                                                            const std::string &label)
{
   // Samples with the same second and label value overwrite each other, so the label must tell the
   // series apart, as pid does for processes. A family without that label, or a call with "", uses
   // the key "".
   std::map<int64_t, std::map<std::string, double>> out;
   // A missing family gives an empty map, which callers then compare or assert on.
   if (f)
      for (const Sample &s : f->samples)
         out[s.time][s.labels.count(label) ? s.labels.at(label) : ""] = s.value;
   return out;
}

// ---- on the golden sample ----------------------------------------------------------------

TEST(DumpOpenmetrics, TheGoldenSampleKeepsTheFormatsRules)
{
   // The empty list leaves --top out and so tests its default.
   const std::vector<std::vector<std::string>> tops = {{}, {"--top", "0"}, {"--top", "1"}};
   for (const char *file : {"korvantis.log", "22.lz4"}) {
      for (const auto &top : tops) {
         std::string shown = std::string(file) + (top.empty() ? "" : " --top " + top[1]);
         auto r = _sample_dump(file, top);
         ASSERT_EQ(r.status, 0) << shown << r.err;
         EXPECT_EQ(r.err, "") << shown;
         Text t = _parse(r.out);
         EXPECT_TRUE(t.problems.empty()) << shown << "\n" << _problems(t);
         EXPECT_GE(t.families.size(), 20u) << shown;
         for (const Family &f : t.families) {
            EXPECT_TRUE(f.type == "gauge" || f.type == "counter") << f.name;
            EXPECT_FALSE(f.help.empty()) << f.name;
            EXPECT_FALSE(f.samples.empty()) << f.name;
            EXPECT_EQ(f.name.rfind("korvantis_", 0), 0u) << f.name;
            // The exporter's own figures tell of a run of the exporter, not of the record.
            EXPECT_EQ(f.name.rfind("korvantis_exporter_", 0), std::string::npos) << f.name;
            for (const Sample &s : f.samples) {
               // The same two seconds as FROM and TO, as numbers.
               EXPECT_GE(s.time, 1798754400) << s.series;
               EXPECT_LE(s.time, 1798761599) << s.series;
            }
         }
         const Family *received = t.family("korvantis_network_receive_bytes");
         ASSERT_NE(received, nullptr) << shown;
         EXPECT_EQ(received->type, "counter");
         EXPECT_EQ(received->unit, "bytes");
      }
   }
}

TEST(DumpOpenmetrics, ProcessesCarryTheirPidAndCommandNeverTheirCommandLine)
{
   auto r = _sample_dump("korvantis.log");
   ASSERT_EQ(r.status, 0) << r.err;
   Text t = _parse(r.out);
   ASSERT_TRUE(t.problems.empty()) << _problems(t);
   size_t seen = 0;
   for (const Family &f : t.families) {
      if (f.name.rfind("korvantis_process_", 0) != 0) continue;
      for (const Sample &s : f.samples) {
         std::set<std::string> names;
         for (const auto &[name, value] : s.labels) names.insert(name);
         // The set must match exactly, so an additional label fails as much as a missing one.
         EXPECT_EQ(names, (std::set<std::string>{"pid", "command"})) << s.series;
         seen++;
      }
   }
   // Without this the loop would also pass on a text that has no process samples at all.
   EXPECT_GT(seen, 0u);
   // Pieces of the sample's command lines that no command holds (tests/golden/make_golden.cpp).
   for (const char *argument : {"print(", "-quiet", "notes.txt", "--short", "-j4", "sleep 5"})
      EXPECT_EQ(r.out.find(argument), std::string::npos) << argument;
}

TEST(DumpOpenmetrics, TopBoundsTheProcessSeriesOfEachSecondToTheBusiest)
{
   // A limit far above the number of processes in the sample, so this dump serves as the full list
   // that the bounded ones are checked against.
   auto all = _sample_dump("korvantis.log", {"--top", "100"});
   ASSERT_EQ(all.status, 0) << all.err;
   Text every = _parse(all.out);
   auto usage = _by_second(every.family("korvantis_process_cpu_usage_ratio"), "pid");
   auto count = _by_second(every.family("korvantis_processes"), "");
   // With no usage to compare, the check for busier processes left out would pass without testing
   // anything.
   ASSERT_FALSE(usage.empty());
   // The sample has fewer than 10 processes: the exporter's default gives them all.
   struct Case {
      std::vector<std::string> top;
      size_t n;
   };
   for (const Case &c : {Case{{"--top", "1"}, 1}, Case{{"--top", "3"}, 3}, Case{{}, 10}}) {
      std::string shown = c.top.empty() ? "(default)" : c.top[1];
      auto r = _sample_dump("korvantis.log", c.top);
      ASSERT_EQ(r.status, 0) << r.err;
      Text t = _parse(r.out);
      ASSERT_TRUE(t.problems.empty()) << _problems(t);
      auto got = _by_second(t.family("korvantis_process_cpu_usage_ratio"), "pid");
      for (const auto &[second, processes] : count) {
         // A second with fewer processes than the limit must show them all: with 6 processes,
         // --top 1 gives 1, --top 3 gives 3 and the default of 10 gives 6.
         size_t want = std::min(c.n, size_t(processes.at("")));
         // A second missing from the dump becomes an empty map here, so the size check below
         // reports it.
         const std::map<std::string, double> &shown_here = got[second];
         EXPECT_EQ(shown_here.size(), want) << shown << " at " << second;
         // None left out is busier than one shown.
         double least = 2e9;
         for (const auto &[pid, v] : shown_here) least = std::min(least, v);
         for (const auto &[pid, v] : usage[second]) {
            if (shown_here.count(pid)) continue;
            // Equal usage is allowed, since a tie at the limit may be cut either way: of 0.5, 0.2
            // and 0.2 with a limit of 2, the smallest shown is 0.2 and so is the one left out.
            EXPECT_LE(v, least) << shown << " pid " << pid;
         }
      }
   }
   auto none = _sample_dump("korvantis.log", {"--top", "0"});
   ASSERT_EQ(none.status, 0) << none.err;
   Text t = _parse(none.out);
   // With a limit of 0 the family disappears altogether, its TYPE included, while the count of
   // processes stays.
   EXPECT_EQ(t.family("korvantis_process_cpu_usage_ratio"), nullptr);
   EXPECT_NE(t.family("korvantis_processes"), nullptr);
}

TEST(DumpOpenmetrics, WhatTheFormatCannotTakeIsAUsageError)
{
   const std::vector<std::vector<std::string>> cases = {
      {"--time", "iso"}, {"--time", "local"},  {"--follow"},   {"--ticks"},        {"--every", "5"},
      {"--summary"},     {"--kind", "memory"}, {"--top", "x"}, {"--top", "10001"}, {"--top", "-1"},
   };
   for (const auto &extra : cases) {
      std::string shown;
      for (const auto &a : extra) shown += a + " ";
      auto r = _sample_dump("korvantis.log", extra);
      // A refusal exits with 2, writes nothing to standard output, and puts the reason and then
      // the usage on standard error.
      EXPECT_EQ(r.status, 2) << shown;
      EXPECT_EQ(r.out, "") << shown;
      std::vector<std::string> lines = kvtest::lines(r.err);
      // Fatal, because the two checks below index these lines.
      ASSERT_GE(lines.size(), 2u) << shown << r.err;
      EXPECT_EQ(lines[0].rfind("korvantis_dump: ", 0), 0u) << shown << r.err;
      EXPECT_EQ(lines[1].rfind("usage: korvantis_dump ", 0), 0u) << shown << r.err;
   }
   // Epoch seconds are what the format itself uses, so naming them explicitly is accepted.
   auto epoch = _sample_dump("korvantis.log", {"--time", "epoch"});
   EXPECT_EQ(epoch.status, 0) << epoch.err;
}

TEST(DumpOpenmetrics, AnEmptyWindowWritesNothing)
{
   // This window ends 4300 seconds before FROM. Having nothing to write is no error: the status is
   // 0, the output lacks even "# EOF", and only a notice goes to standard error.
   auto r = _dump({"--file", SAMPLE + "/korvantis.log", "--from", "@1798750000", "--to",
                   "@1798750100", "--format", "openmetrics"});
   EXPECT_EQ(r.status, 0) << r.err;
   EXPECT_EQ(r.out, "");
   EXPECT_EQ(r.err.rfind("korvantis_dump: nothing recorded from ", 0), 0u) << r.err;
}

// ---- a recorded hour ---------------------------------------------------------------------

// An hour of a small machine at interval 1, from a whole hour in the past: two cores changing
// every tick, memory and 20 processes whose busiest change every second; each command line
// holds a secret.
constexpr uint32_t HOUR = 1790000000 - 1790000000 % 3600;
// More than the default --top of 10, so that the limit really cuts in each second.
constexpr int WORKERS = 20;
const char *const SECRET = "--password=hunter2";

void _record_hour()
{
   // HOUR works out to 1789999200, the rest of 800 seconds being taken off 1790000000.
   kvlog::Log_Writer w(HOUR, 1);
   std::vector<Core_Info> cores = {kvlog::core(1, 10), kvlog::core(2, 20)};
   Memory_Info m = kvlog::zeroed<Memory_Info>();
   m.total = 16ull << 30;
   m.used = 6ull << 30;
   std::vector<Process_Record> procs;
   for (int i = 0; i < WORKERS; i++) {
      Process_Record p = kvlog::process(2000 + i, "worker");
      snprintf(p.arguments, sizeof(p.arguments), "worker %s", SECRET);
      // The first is the busiest of the first second.
      p.cpu_usage = i == 0 ? 50 : i;
      procs.push_back(p);
   }
   for (uint32_t s = 0; s < 3600; s++) {
      w.at(HOUR + s);
      // Second 0 writes the full state; the later seconds write only differences, so a reader must
      // apply every one of them to arrive at a right value.
      if (s == 0) {
         w.broadcast();
         w.refresh(CORES, cores);
         w.memory(m);
         w.refresh(PROCESSES, procs);
      } else {
         uint64_t used = m.used;
         // Steps by 4096 bytes and returns to 6 GiB every 97 seconds, so neighbouring seconds
         // never hold the same value and one read from the wrong second is noticed.
         m.used = (6ull << 30) + 4096 * uint64_t(s % 97);
         w.memory_diff(MEMORY_USED, used, m.used);
         // Another process is the busiest each second.
         int up = int(s % WORKERS), down = int((s - 1) % WORKERS);
         // The 50 moves on from worker to worker. Worker 0 starts with it and drops to 0 in second
         // 1, when worker 1 rises from 1 to 51; in second 2 worker 2 has 52 and worker 1 is back
         // at 1.
         w.diff(PROCESS_CPU_USAGE, uint32_t(2000 + up), 50);
         w.diff(PROCESS_CPU_USAGE, uint32_t(2000 + down), -50);
         // Each worker gains a different amount, so CPU times grow apart and never fall, as a
         // counter needs.
         for (int i = 0; i < WORKERS; i++) w.diff(PROCESS_CPU_TIME, uint32_t(2000 + i), i + 1);
         w.diff(PROCESS_MEM_RSS, uint32_t(2000 + up), s % 2 ? 3 : -3);
      }
      w.snapshot();
      w.frame();
      // Nine further frames after the one above make ten per second, 36000 for the hour.
      for (int tick = 1; tick < 10; tick++) {
         w.diff(CORE_PERCENT, 1, tick % 2 ? 1 : -1);
         w.frame();
      }
   }
   w.close();
}

// ---- its temporary files -----------------------------------------------------------------

// The paths of the temporary files a process has open, as /proc names them.
std::vector<std::string> _temporary_files(pid_t pid)
{
   std::vector<std::string> out;
   std::error_code ec;
   // With ec, a process that has already gone gives an empty range in place of an exception.
   for (const auto &e :
        std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      std::string target = std::filesystem::read_symlink(e.path(), ec);
      // A descriptor closed since the listing fails to resolve and is passed over. For a removed
      // file the kernel adds " (deleted)" to the link's target, which the test looks for.
      if (!ec && target.find("/korvantis_dump.") != std::string::npos) out.push_back(target);
   }
   return out;
}

// The dump made to wait on a full pipe while it writes its families: each temporary file is
// already removed (only its descriptor holds it), and their directory is gone once the dump
// has ended.
TEST(DumpOpenmetrics, ItsTemporaryFilesAreRemovedAtOnceTheirDirectoryAtExit)
{
   _record_hour();
   std::string fifo = kvtest::home_dir() + "/out.fifo";
   ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
   // Without O_NONBLOCK this open would wait for a writer that has not been started yet. With a
   // reader in place, the dump's own open for writing does not wait either.
   int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
   ASSERT_GE(reader, 0);
   kvtest::Child dump = kvtest::spawn({kvtest::bin_dir() + "/korvantis_dump", "--file",
                                       kvlog::live_log_path(), "--from", "@" + std::to_string(HOUR),
                                       "--to", "@" + std::to_string(HOUR + 3599), "--format",
                                       "openmetrics", "--output", fifo});
   std::vector<std::string> files;
   // Its families outgrow the pipe: it waits there with every file open.
   EXPECT_TRUE(kvtest::wait_for(
      [&] {
         // Listed anew on each try, so files ends up holding the last look, taken while the dump
         // is held up.
         files = _temporary_files(dump.pid);
         return files.size() >= 10;
      },
      120s))
      << dump.err();
   std::string dir;
   for (const std::string &f : files) {
      EXPECT_TRUE(f.size() > 10 && f.compare(f.size() - 10, 10, " (deleted)") == 0) << f;
      dir = f.substr(0, f.rfind('/'));
   }
   // Back to blocking reads: otherwise a pipe that is empty for a moment would return an error and
   // end the loop below before the text is complete.
   fcntl(reader, F_SETFL, 0);
   std::string text;
   char buf[65536];
   // Reads until the dump closes its end. This has to come before the wait, since the dump cannot
   // finish while the pipe is full.
   for (ssize_t n; (n = read(reader, buf, sizeof(buf))) > 0;) text.append(buf, size_t(n));
   close(reader);
   EXPECT_EQ(dump.wait(120s), 0) << dump.err();
   EXPECT_TRUE(_parse(text).problems.empty());
   // An empty name would make the check below meaningless; it also shows that temporary files were
   // seen at all.
   ASSERT_FALSE(dir.empty());
   EXPECT_FALSE(kvtest::file_exists(dir)) << dir;
}

// ---- backfilled into a Prometheus --------------------------------------------------------

bool _have(const char *program)
{
   return kvtest::run({program, "--version"}, 60s).status == 0;
}

// Binds to port 0, left so by the zeroed address, and asks the kernel which port it chose. The
// socket is closed before returning so that the server can bind the port; -1 means that either
// call failed.
int _free_port()
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   socklen_t n = sizeof(a);
   int port = -1;
   if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
       getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) == 0)
      port = ntohs(a.sin_port);
   close(fd);
   return port;
}

// GET over HTTP/1.0: the status code and the body; status 0 when nothing answered.
std::pair<int, std::string> _get(int port, const std::string &path)
{
   int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
   sockaddr_in a = {};
   a.sin_family = AF_INET;
   a.sin_port = htons(uint16_t(port));
   a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
   // Bounds each read at 30 seconds. A read that times out ends the loop like the end of the
   // reply, and what has arrived by then is judged.
   timeval limit = {30, 0};
   setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
   if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) {
      close(fd);
      return {0, ""};
   }
   // With HTTP/1.0 the server closes the connection after its reply, so the body simply runs to
   // the end of the stream and needs no length or chunk handling.
   std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
   if (write(fd, request.data(), request.size()) != ssize_t(request.size())) {
      close(fd);
      return {0, ""};
   }
   std::string reply;
   char buf[4096];
   for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) reply.append(buf, size_t(n));
   close(fd);
   // Twelve characters reach just past the status code: in "HTTP/1.0 200 OK" the code starts at
   // offset 9, where atoi reads 200 and stops at the space.
   if (reply.rfind("HTTP/1.", 0) != 0 || reply.size() < 12) return {0, ""};
   size_t body = reply.find("\r\n\r\n");
   return {atoi(reply.c_str() + 9), body == std::string::npos ? "" : reply.substr(body + 4)};
}

std::string _url_encoded(const std::string &text)
{
   std::string out;
   char hex[4];
   // Unsigned, so a byte above 127 prints as two hex digits and fits the buffer. {kind="used"}
   // becomes %7Bkind%3D%22used%22%7D.
   for (unsigned char c : text) {
      if (isalnum(c) || c == '_' || c == '.' || c == '-') {
         out += char(c);
      } else {
         snprintf(hex, sizeof(hex), "%%%02X", c);
         out += hex;
      }
   }
   return out;
}

// The one value of an instant query at a second, or NaN with a failure.
double _query(int port, const std::string &query, uint32_t at)
{
   auto [status, body] =
      _get(port, "/api/v1/query?query=" + _url_encoded(query) + "&time=" + std::to_string(at));
   EXPECT_EQ(status, 200) << query << "\n" << body;
   rapidjson::Document d;
   d.Parse(body.c_str());
   // RapidJSON asserts on a missing member, so the shape is checked before it is indexed.
   if (d.HasParseError() || !d.IsObject() || !d.HasMember("data")) {
      ADD_FAILURE() << query << ": " << body;
      return NAN;
   }
   const auto &result = d["data"]["result"];
   // The query must select exactly one series; none, or several, means that the labels are wrong
   // or the data did not arrive.
   if (!result.IsArray() || result.Size() != 1) {
      ADD_FAILURE() << query << " at " << at << ": not one series: " << body;
      return NAN;
   }
   const auto &value = result[0]["value"];
   EXPECT_EQ(uint32_t(value[0].GetDouble()), at) << body;
   // Prometheus sends the value as a string after the time. On the failure paths NAN equals
   // nothing, so the caller's comparison fails too.
   return strtod(value[1].GetString(), nullptr);
}

TEST(DumpOpenmetrics, ARecordedHourBackfilledIntoPrometheusGivesTheDumpsValues)
{
   if (!_have("promtool") || !_have("prometheus"))
      GTEST_SKIP() << "promtool and prometheus are not installed (Debian's prometheus)";
   _record_hour();
   std::string log = kvlog::live_log_path(), dir = kvtest::home_dir();
   std::string file = dir + "/hour.om", blocks = dir + "/prometheus";
   auto r = _dump({"--file", log, "--from", "@" + std::to_string(HOUR), "--to",
                   "@" + std::to_string(HOUR + 3599), "--format", "openmetrics", "--output", file});
   ASSERT_EQ(r.status, 0) << r.err;
   std::string text = kvtest::read_file(file);
   EXPECT_EQ(text.find("hunter2"), std::string::npos);
   Text t = _parse(text);
   ASSERT_TRUE(t.problems.empty()) << _problems(t);
   auto busiest = _by_second(t.family("korvantis_process_cpu_usage_ratio"), "pid");
   // One entry for each second from HOUR to HOUR + 3599, both ends included.
   ASSERT_EQ(busiest.size(), 3600u);
   for (const auto &[second, processes] : busiest) ASSERT_EQ(processes.size(), 10u) << second;

   auto blocks_made =
      kvtest::run({"promtool", "tsdb", "create-blocks-from", "openmetrics", file, blocks}, 300s);
   ASSERT_EQ(blocks_made.status, 0) << blocks_made.out << blocks_made.err;

   std::string config = dir + "/prometheus.yml";
   // No scrape targets, so the backfilled blocks are the only source of the series queried.
   ASSERT_TRUE(kvtest::write_file(config, "global:\n  scrape_interval: 1m\n"));
   int port = _free_port();
   ASSERT_GT(port, 0);
   // Blocks older than the retention time are deleted. The hour is a fixed one that only gets
   // older, so the retention is set far beyond its age.
   kvtest::Child prometheus =
      kvtest::spawn({"prometheus", "--config.file=" + config, "--storage.tsdb.path=" + blocks,
                     "--storage.tsdb.retention.time=100y",
                     "--web.listen-address=127.0.0.1:" + std::to_string(port)});
   // Until the server listens, _get returns status 0 and the wait goes on; 200 means that the
   // storage is open and can be queried.
   ASSERT_TRUE(kvtest::wait_for([&] { return _get(port, "/-/ready").first == 200; }, 120s))
      << prometheus.err();

   // A second in the middle of the hour, as the dump writes it in JSON.
   uint32_t at = HOUR + 1817;
   auto json = _dump({"--file", log, "--from", "@" + std::to_string(at), "--to",
                      "@" + std::to_string(at), "--kind", "memory,processes"});
   ASSERT_EQ(json.status, 0) << json.err;
   rapidjson::Document d;
   d.Parse(kvtest::lines(json.out).back().c_str());
   ASSERT_TRUE(d.IsObject() && d.HasMember("memory")) << json.out;
   EXPECT_EQ(d["time"].GetUint(), at);
   // Exact equality holds because byte counts of this size fit a double without rounding.
   EXPECT_EQ(_query(port, "korvantis_memory_bytes{kind=\"used\"}", at),
             d["memory"]["used_bytes"].GetDouble());
   // The busiest process of that second: its resident memory, CPU time and CPU usage.
   const auto &procs = d["processes"];
   const rapidjson::Value *top = nullptr;
   // Looks for the highest usage itself and so does not depend on the order of the JSON list.
   for (const auto &p : procs.GetArray())
      if (!top || p["cpu_usage_percent"].GetDouble() > (*top)["cpu_usage_percent"].GetDouble())
         top = &p;
   ASSERT_NE(top, nullptr);
   std::string pid = std::to_string((*top)["pid"].GetInt());
   EXPECT_TRUE(busiest[at].count(pid)) << pid;
   // Both labels together name a single series, as _query requires.
   std::string series = "{pid=\"" + pid + "\",command=\"worker\"}";
   EXPECT_EQ(_query(port, "korvantis_process_resident_memory_bytes" + series, at),
             (*top)["memory_resident_bytes"].GetDouble());
   // The JSON gives hundredths of a second and the metric seconds. The division can round, hence
   // the comparison that allows a few units in the last place.
   EXPECT_DOUBLE_EQ(_query(port, "korvantis_process_cpu_seconds_total" + series, at),
                    (*top)["cpu_time_centiseconds"].GetDouble() / 100);
   EXPECT_DOUBLE_EQ(_query(port, "korvantis_process_cpu_usage_ratio" + series, at),
                    (*top)["cpu_usage_percent"].GetDouble() / 100);
   EXPECT_GE(kvtest::stop_pid(prometheus.pid, 60s), 0);
   // The process has been stopped, so the handle must no longer name a pid that the system may
   // give to another.
   prometheus.pid = -1;
}

}  // namespace
