// The exporter's page from a snapshot made by hand: units, labels, bounded process series,
// withdrawn state, the file systems' summed counters, and promtool's verdict on a page with
// every kind of object and awkward names.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "exporter_listen.h"
#include "exporter_metrics.h"
#include "korvantis_machine.h"
#include "test_support.h"

namespace {

// A snapshot whose lists own calloc'ed records, freed with it.
struct Test_Snapshot {
   // Zeroed, so the lists start as null, which is Eina's empty list, and figures a test leaves
   // alone are 0.
   Korvantis_Snapshot s = {};
   ~Test_Snapshot()
   {
      // Pointers to the list heads, because EINA_LIST_FREE moves the head along as it takes nodes
      // off. A list missing here would leak what add() put in it.
      for (Eina_List **l :
           {&s.cores, &s.sensors, &s.batteries, &s.network, &s.file_systems, &s.processes}) {
         void *data;
         EINA_LIST_FREE(*l, data) free(data);
      }
   }
   // The record comes zeroed from calloc: numbers are 0 and texts are empty until the caller fills
   // them in. No constructor runs, so T has to be a plain C struct, and the list has to be one
   // that the destructor walks.
   template <typename T>
   T *add(Eina_List **list)
   {
      T *r = static_cast<T *>(calloc(1, sizeof(T)));
      *list = eina_list_append(*list, r);
      // The list owns the record, but the pointer stays good as long as the snapshot lives. Tests
      // use it to change a figure between two builds.
      return r;
   }
   // The frequency is in kHz and the busy figure in percent: 2400000 and 25 come out on the page
   // as 2.4e9 hertz and a ratio of 0.25.
   Core_Info *core(uint16_t id, int8_t percent, int32_t freq, int32_t temp)
   {
      Core_Info *c = add<Core_Info>(&s.cores);
      c->id = id;
      c->percent = percent;
      c->freq = freq;
      c->temp = temp;
      return c;
   }
   // rate_1 is the read rate and rate_2 the written rate, both per second. The size and use are
   // fixed, as no test here looks at their values.
   File_System_Info *fs(const char *device, const char *mount, uint64_t rate_read,
                        uint64_t rate_written)
   {
      File_System_Info *f = add<File_System_Info>(&s.file_systems);
      strcpy(f->path, device);
      strcpy(f->mount, mount);
      strcpy(f->type_name, "ext4");
      f->total = 1000;
      f->used = 400;
      f->rate_1 = rate_read;
      f->rate_2 = rate_written;
      return f;
   }
   // Usage is in percent and cpu_time in hundredths of a second, so 150 and 250 are exported as
   // 1.5 and 2.5. The resident size follows from the pid, which makes a figure taken from the
   // wrong process visible.
   Process_Record *process(int32_t pid, const char *command, double usage)
   {
      Process_Record *p = add<Process_Record>(&s.processes);
      p->pid = pid;
      strcpy(p->command, command);
      p->cpu_usage = usage;
      p->cpu_time = 250;
      p->mem_rss = 4096 * pid;
      return p;
   }
};

// Every sample line of a page: "name{labels}" -> value text.
std::map<std::string, std::string> _samples(const std::string &page)
{
   std::map<std::string, std::string> out;
   std::istringstream in(page);
   std::string line;
   while (std::getline(in, line)) {
      // HELP and TYPE lines start with '#'. Tests that care about them search the page text
      // instead.
      if (line.empty() || line[0] == '#') continue;
      // The last space is the one before the value. Label values may hold spaces themselves, as in
      // "Core 0", so the first one would cut the labels apart.
      size_t space = line.rfind(' ');
      // A series written twice ends up as one entry here, so this map cannot show duplicates.
      out[line.substr(0, space)] = line.substr(space + 1);
   }
   return out;
}

// Builds with empty sums and the start-over flag set, so file system counters come out as 0 on a
// page made this way. Counting over time needs exporter_machine_build called directly with sums
// that are kept.
std::string _render(const Korvantis_Snapshot *s, size_t top = 10, bool up = true,
                    const Korvantis_Resources *resources = nullptr)
{
   Exporter_Disk_Sums sums;
   Exporter_View v;
   v.machine = std::make_shared<const Exporter_Machine>(
      exporter_machine_build(s, top, sums, true, nullptr, resources));
   v.up = up;
   v.record_age = 0.5;
   return exporter_metrics_render(v);
}

TEST(Exporter_Metrics, CoresInBaseUnitsAndUnknownFiguresLeftOut)
{
   Test_Snapshot t;
   t.s.time = 1000;
   // Core 1 is added before core 0, so a label taken from the place in the list instead of the id
   // would fail.
   t.core(1, 25, 2400000, -999);
   t.core(0, 100, -1, 47);
   auto m = _samples(_render(&t.s));
   EXPECT_EQ(m["korvantis_cpu_busy_ratio{core=\"0\"}"], "1");
   EXPECT_EQ(m["korvantis_cpu_busy_ratio{core=\"1\"}"], "0.25");
   // Compared as a number, because the text could equally be written with an exponent.
   EXPECT_EQ(std::stod(m["korvantis_cpu_frequency_hertz{core=\"1\"}"]), 2.4e9);
   // Absence is checked with count(): operator[] would insert an empty entry for a missing series
   // and so hide the difference.
   EXPECT_EQ(m.count("korvantis_cpu_frequency_hertz{core=\"0\"}"), 0u) << "-1 kHz is unknown";
   EXPECT_EQ(m["korvantis_cpu_temperature_celsius{core=\"0\"}"], "47");
   EXPECT_EQ(m.count("korvantis_cpu_temperature_celsius{core=\"1\"}"), 0u) << "-999 is unknown";
}

TEST(Exporter_Metrics, MemorySwapPowerAndBatteries)
{
   Test_Snapshot t;
   t.s.time = 1000;
   t.s.memory.total = 8ull << 30;
   t.s.memory.used = 3ull << 30;
   t.s.memory.swap_total = 1ull << 30;
   t.s.memory.swap_used = 4096;
   t.s.memory.video_count = 1;
   // Total first, then used. video_count tells how many entries of the array are in use, and the
   // index becomes the card label.
   t.s.memory.video[0] = {2ull << 30, 1ull << 20};
   t.s.power = 1;
   Battery_Info *b = t.add<Battery_Info>(&t.s.batteries);
   strcpy(b->name, "bat0");
   strcpy(b->vendor, "ACME");
   strcpy(b->model, "X1");
   // The two charges reach the page as they are, while percent is divided by 100: 25 becomes 0.25.
   b->charge_full = 50000;
   b->charge_current = 12500;
   b->percent = 25;
   b->present = 1;
   auto m = _samples(_render(&t.s));
   EXPECT_EQ(m["korvantis_memory_bytes{kind=\"total\"}"], "8589934592");
   EXPECT_EQ(m["korvantis_memory_bytes{kind=\"used\"}"], "3221225472");
   EXPECT_EQ(m["korvantis_swap_bytes{kind=\"used\"}"], "4096");
   EXPECT_EQ(m["korvantis_video_memory_bytes{card=\"0\",kind=\"total\"}"], "2147483648");
   EXPECT_EQ(m["korvantis_power_ac_online"], "1");
   EXPECT_EQ(m["korvantis_battery_charge_ratio{battery=\"bat0\"}"], "0.25");
   EXPECT_EQ(m["korvantis_battery_charge_full{battery=\"bat0\"}"], "50000");
   EXPECT_EQ(m["korvantis_battery_charge_current{battery=\"bat0\"}"], "12500");
   EXPECT_EQ(m["korvantis_battery_info{battery=\"bat0\",vendor=\"ACME\",model=\"X1\"}"], "1");
}

TEST(Exporter_Metrics, OnlyTheBusiestProcessesHaveSeries)
{
   Test_Snapshot t;
   t.s.time = 1000;
   // Fifty idle processes and the three below make the 53 of korvantis_processes, which counts
   // them all whatever the limit on series is.
   for (int pid = 1; pid <= 50; pid++) t.process(pid, "idle", 0);
   t.process(77, "busy", 150);
   // Two equal usages that both fit under the limit of 3, so the result does not hang on how a tie
   // is broken.
   t.process(60, "tie", 20);
   t.process(61, "tie", 20);
   std::string page = _render(&t.s, 3);
   auto m = _samples(page);
   EXPECT_EQ(m["korvantis_processes"], "53");
   EXPECT_EQ(m["korvantis_process_cpu_usage_ratio{pid=\"77\",command=\"busy\"}"], "1.5");
   EXPECT_EQ(m["korvantis_process_cpu_usage_ratio{pid=\"60\",command=\"tie\"}"], "0.2");
   EXPECT_EQ(m["korvantis_process_cpu_usage_ratio{pid=\"61\",command=\"tie\"}"], "0.2");
   EXPECT_EQ(m["korvantis_process_cpu_seconds_total{pid=\"77\",command=\"busy\"}"], "2.5");
   EXPECT_EQ(m["korvantis_process_resident_memory_bytes{pid=\"77\",command=\"busy\"}"],
             std::to_string(4096 * 77));
   size_t series = 0;
   // The underscore at the end of the prefix keeps korvantis_processes itself out of the count.
   for (const auto &[k, v] : m)
      if (k.rfind("korvantis_process_", 0) == 0) series++;
   EXPECT_EQ(series, 9u) << "three figures of three processes";

   // A limit of 0 turns the series per process off but keeps their number.
   auto none = _samples(_render(&t.s, 0));
   EXPECT_EQ(none["korvantis_processes"], "53");
   EXPECT_EQ(_render(&t.s, 0).find("korvantis_process_cpu"), std::string::npos);
}

TEST(Exporter_Metrics, NotUpWithdrawsEveryStateSeries)
{
   Test_Snapshot t;
   t.s.time = 1000;
   t.core(0, 10, 1000, 40);
   t.s.memory.total = 1 << 20;
   t.process(1, "init", 0);
   // The machine is built in full and handed over. The up flag alone has to hold its series back.
   std::string page = _render(&t.s, 10, false);
   auto m = _samples(page);
   EXPECT_EQ(m["korvantis_up"], "0");
   // Goes through whatever the page holds instead of a list of names, so a newly added state
   // family is covered too.
   for (const auto &[k, v] : m)
      EXPECT_EQ(k.rfind("korvantis_exporter_", 0) == 0 || k == "korvantis_up", true) << k;
   // A family without samples writes no HELP or TYPE either.
   EXPECT_EQ(page.find("korvantis_cpu"), std::string::npos);
   // The exporter's own figures stay, as they describe the exporter and not the machine.
   EXPECT_EQ(m["korvantis_exporter_newest_record_age_seconds"], "0.5");
}

TEST(Exporter_Metrics, OwnFiguresWithoutAnyState)
{
   // No machine is set and up keeps its default, which must read as 0. This is the view before any
   // state has been built.
   Exporter_View v;
   v.follow_restarts = 3;
   v.log_errors = 1;
   v.scrapes = 4;
   v.scrape_seconds = 0.002;
   auto m = _samples(exporter_metrics_render(v));
   EXPECT_EQ(m["korvantis_up"], "0");
   EXPECT_EQ(m["korvantis_exporter_follow_restarts_total"], "3");
   EXPECT_EQ(m["korvantis_exporter_log_errors_total"], "1");
   EXPECT_EQ(m["korvantis_exporter_scrape_duration_seconds_count"], "4");
   EXPECT_EQ(m["korvantis_exporter_scrape_duration_seconds_sum"], "0.002");
   // record_age was left at its default, which has to mean "none yet" and must not be printed as
   // an age.
   EXPECT_EQ(m.count("korvantis_exporter_newest_record_age_seconds"), 0u)
      << "no record seen, no age";
}

TEST(Exporter_Metrics, FileSystemCountersSumTheRatesOverTheSecondsBetweenPasses)
{
   // The running totals live here, outside the machine, and each build reads and updates them. The
   // same object must go into successive builds for a counter to grow.
   Exporter_Disk_Sums sums;
   Test_Snapshot t;
   t.s.time = 1000;
   File_System_Info *root = t.fs("/dev/sda1", "/", 100, 10);
   Exporter_Machine m = exporter_machine_build(&t.s, 10, sums, true);
   ASSERT_EQ(m.pass->file_systems.size(), 1u);
   // A rate needs a span of time to be multiplied with, and the first pass has no earlier one to
   // measure from.
   EXPECT_EQ(m.pass->file_systems[0].read, 0u) << "the first pass only sets the time";

   // Three seconds at 100 and 10 per second add 300 and 30.
   t.s.time = 1003;
   m = exporter_machine_build(&t.s, 10, sums, false);
   EXPECT_EQ(m.pass->file_systems[0].read, 300u);
   EXPECT_EQ(m.pass->file_systems[0].written, 30u);

   // The same pass again (a core tick in between): nothing more.
   m = exporter_machine_build(&t.s, 10, sums, false);
   // The snapshot's time has not moved, so the span is 0 seconds. Adding the rate once per build
   // would count core ticks as traffic.
   EXPECT_EQ(m.pass->file_systems[0].read, 300u);

   // A start-over: the seconds since say nothing about the rates.
   t.s.time = 2000;
   // Were the gap counted, 997 seconds at 7 would add 6979. The sum has to stay at 300 while the
   // time to measure from moves on to 2000.
   root->rate_1 = 7;
   m = exporter_machine_build(&t.s, 10, sums, true);
   EXPECT_EQ(m.pass->file_systems[0].read, 300u);
   t.s.time = 2001;
   m = exporter_machine_build(&t.s, 10, sums, false);
   // One second at 7 on top of the 300 kept across the start-over.
   EXPECT_EQ(m.pass->file_systems[0].read, 307u);
}

// Between two full passes only the cores change: the states of those ticks share the pass.
TEST(Exporter_Metrics, TicksOfOneFullPassShareItsPart)
{
   Exporter_Disk_Sums sums;
   Test_Snapshot t;
   t.s.time = 1000;
   Core_Info *core = t.core(0, 10, 1000, 40);
   t.process(1, "init", 5);
   Exporter_Machine first = exporter_machine_build(&t.s, 10, sums, true);
   core->percent = 90;
   // Added without moving the snapshot's time, so no full pass has happened as far as the builder
   // can tell.
   t.process(2, "late", 50);
   Exporter_Machine tick = exporter_machine_build(&t.s, 10, sums, false, &first);
   // Compares the pointers, not the contents: the tick has to reuse the very object of the state
   // handed in as previous.
   EXPECT_EQ(tick.pass, first.pass);
   EXPECT_EQ(tick.cores[0].percent, 90);
   EXPECT_EQ(tick.pass->process_count, 1u) << "processes change only with a full pass";

   // The time is still 1000, so the start-over flag alone forces the new part, and the second
   // process shows up at last.
   Exporter_Machine over = exporter_machine_build(&t.s, 10, sums, true, &tick);
   EXPECT_NE(over.pass, tick.pass) << "a start-over builds everything";
   EXPECT_EQ(over.pass->process_count, 2u);
   t.s.time = 1001;
   Exporter_Machine next = exporter_machine_build(&t.s, 10, sums, false, &over);
   EXPECT_NE(next.pass, over.pass) << "a new full pass builds everything";
}

TEST(Exporter_Metrics, AFileSystemThatWentAwayStartsAgainFromZero)
{
   Exporter_Disk_Sums sums;
   {
      // The snapshot dies with this block, so what is remembered about the file system afterwards
      // is remembered in sums.
      Test_Snapshot t;
      t.s.time = 1000;
      t.fs("/dev/sdb1", "/mnt", 50, 0);
      exporter_machine_build(&t.s, 10, sums, true);
      t.s.time = 1001;
      EXPECT_EQ(exporter_machine_build(&t.s, 10, sums, false).pass->file_systems[0].read, 50u);
   }
   Test_Snapshot gone;
   gone.s.time = 1002;
   exporter_machine_build(&gone.s, 10, sums, false);
   // The pass without the file system drops its entry, which also keeps sums from growing with
   // every device ever mounted.
   EXPECT_TRUE(sums.empty());
   Test_Snapshot back;
   back.s.time = 1003;
   back.fs("/dev/sdb1", "/mnt", 50, 0);
   // Seen as new, it only sets its time. An entry that had survived would still hold at least the
   // 50 from before.
   EXPECT_EQ(exporter_machine_build(&back.s, 10, sums, false).pass->file_systems[0].read, 0u);
}

TEST(Exporter_Metrics, TheSameLabelsAreWrittenOnce)
{
   Test_Snapshot t;
   t.s.time = 1000;
   // Two records with equal labels would be the same series twice, which Prometheus does not
   // accept on one page.
   t.fs("/dev/sda1", "/", 0, 0);
   t.fs("/dev/sda1", "/", 0, 0);
   Sensor_Info *a = t.add<Sensor_Info>(&t.s.sensors);
   Sensor_Info *b = t.add<Sensor_Info>(&t.s.sensors);
   for (Sensor_Info *s : {a, b}) {
      strcpy(s->name, "coretemp");
      strcpy(s->child_name, "Core 0");
   }
   std::string page = _render(&t.s);
   // Counts in the page text because _samples would fold duplicates together. The brace at the end
   // of the searched text leaves out the HELP and TYPE lines.
   auto count = [&](const std::string &what) {
      size_t n = 0;
      for (size_t at = page.find(what); at != std::string::npos; at = page.find(what, at + 1)) n++;
      return n;
   };
   EXPECT_EQ(count("korvantis_filesystem_size_bytes{"), 1u);
   EXPECT_EQ(count("korvantis_sensor_temperature_celsius{"), 1u);
}

// The name is what a failure prints, since the input may hold line breaks or stray bytes.
struct Escape_Case {
   const char *name;
   std::string in;
   std::string out;
};

TEST(Exporter_Metrics, LabelValuesEscaped)
{
   // Backslash, quote and line feed are the three characters the text format escapes in a label
   // value; a tab passes as it is. Ill-formed UTF-8 is replaced, one U+FFFD for a cut sequence and
   // one per byte for overlong forms and surrogates.
   const std::vector<Escape_Case> cases = {
      {"plain", "eth0", "eth0"},
      {"quote", "a\"b", "a\\\"b"},
      {"backslash", "C:\\x", "C:\\\\x"},
      {"newline", "two\nlines", "two\\nlines"},
      {"tab stays", "a\tb", "a\tb"},
      {"utf-8 stays", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"stray byte",
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"cut sequence", "a\xC3", "a\xEF\xBF\xBD"},
      {"overlong", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
   };
   for (const Escape_Case &c : cases) EXPECT_EQ(metrics_label_escape(c.in), c.out) << c.name;
}

struct Listen_Case {
   const char *text;
   bool ok;
   const char *host;
   int port;
};

TEST(Exporter_Listen, AddressAndPort)
{
   // An IPv6 host needs its brackets, as "::1:9911" does not tell where the address ends, and
   // brackets around anything else are refused. Port 0 and 65535 are the accepted ends of the
   // range; an empty host, an empty port or text behind the digits is not accepted.
   const std::vector<Listen_Case> cases = {
      {"127.0.0.1:9911", true, "127.0.0.1", 9911},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"localhost:80", true, "localhost", 80},
      {"[::1]:9911", true, "::1", 9911},
      {"[::]:65535", true, "::", 65535},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {":9911", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:-1", false, "", 0},
      {"127.0.0.1:99x", false, "", 0},
      {"::1:9911", false, "", 0},
      {"[::1]9911", false, "", 0},
      {"[127.0.0.1]:9911", false, "", 0},
      {"", false, "", 0},
   };
   for (const Listen_Case &c : cases) {
      Exporter_Listen l;
      EXPECT_EQ(exporter_listen_parse(c.text, &l), c.ok) << c.text;
      // What a refused text leaves in l is not looked at.
      if (!c.ok) continue;
      EXPECT_EQ(l.host, c.host) << c.text;
      EXPECT_EQ(l.port, c.port) << c.text;
      // Writing the address back must give the same text, brackets included, although the parsed
      // host has none.
      EXPECT_EQ(exporter_listen_text(l), c.text);
   }
}

// A page with every kind of object, fans and odd names included, is accepted by promtool
// without a single remark.
TEST(Exporter_Metrics, PromtoolAcceptsAPageWithEveryKind)
{
   Test_Snapshot t;
   t.s.time = 1000;
   t.core(0, 50, 1800000, 55);
   t.s.memory.total = 1 << 30;
   // The two cards keep their zero sizes; they are there to give the family more than one series.
   t.s.memory.video_count = 2;
   Sensor_Info *temp = t.add<Sensor_Info>(&t.s.sensors);
   strcpy(temp->name, "coretemp");
   strcpy(temp->child_name, "Package id 0");
   temp->value = 51.5;
   Sensor_Info *fan = t.add<Sensor_Info>(&t.s.sensors);
   strcpy(fan->name, "thinkpad");
   strcpy(fan->child_name, "fan1");
   fan->value = 2900;
   // Marks the 2900 as a fan's speed, so that it does not land among the temperatures.
   fan->is_fan = 1;
   Battery_Info *b = t.add<Battery_Info>(&t.s.batteries);
   strcpy(b->name, "bat0");
   strcpy(b->model, "5B10\"W13\"");
   Interface_Info *i = t.add<Interface_Info>(&t.s.network);
   strcpy(i->name, "wlp3s0");
   i->total_in = 1ull << 40;
   // A space and a line break in the mount point: unescaped, the break would split the sample line
   // in two.
   t.fs("/dev/mapper/vg-root", "/mnt/with space\nand line", 5, 5);
   t.process(42, "odd \\ \"name\" \xFF", 12);
   std::string page = _render(&t.s);
   std::string path = kvtest::home_dir() + "/page.txt";
   ASSERT_TRUE(kvtest::write_file(path, page));
   // The shell is there for the redirection, as promtool reads the page from standard input. It
   // has to be on the PATH, and the path must hold no single quote.
   kvtest::Run_Result r = kvtest::run({"/bin/sh", "-c", "promtool check metrics < '" + path + "'"});
   EXPECT_EQ(r.status, 0) << r.out << r.err;
   // Remarks count as failures too, so the output has to be empty besides the status being 0.
   EXPECT_EQ(r.out + r.err, "") << page;
}

// The resource stream's figures: the pressure totals in seconds, cpu's "full" only where the
// kernel gives it, and the cgroups of depth 2 at most with the figures they have; promtool
// accepts the page.
TEST(Exporter_Metrics, PressureAndCgroupsOfTheResourceStream)
{
   Test_Snapshot t;
   t.s.time = 1000;
   Korvantis_Resources r = {};
   // The last figure is the total in microseconds: 123456789 becomes 123.456789 seconds. The 1
   // before it marks the line as given. That is how the memory lines come out as "0" while the cpu
   // "full" line, left zeroed, has no series.
   r.pressure.lines[PRESSURE_CPU_SOME] = {152, 50, 25, 1, 123456789};
   r.pressure.lines[PRESSURE_IO_SOME] = {0, 0, 0, 1, 2500000};
   r.pressure.lines[PRESSURE_IO_FULL] = {0, 0, 0, 1, 1000000};
   r.pressure.lines[PRESSURE_MEMORY_SOME] = {0, 0, 0, 1, 0};
   r.pressure.lines[PRESSURE_MEMORY_FULL] = {0, 0, 0, 1, 0};
   // The present bits decide which figures are written, not their values: the root's memory of 0
   // gets no series. The last group has a cpu figure but lies at depth 3, so it has to be missing
   // altogether.
   struct {
      const char *path;
      uint32_t depth, present;
      uint64_t cpu, memory;
   } groups[] = {
      {"/", 0, KORVANTIS_CGROUP_CPU, 9000000, 0},
      {"/system.slice", 1, KORVANTIS_CGROUP_CPU | KORVANTIS_CGROUP_MEMORY, 3000000, 1 << 20},
      {"/user.slice/user-1000.slice", 2, KORVANTIS_CGROUP_MEMORY, 0, 4096},
      {"/user.slice/user-1000.slice/session-2.scope", 3, KORVANTIS_CGROUP_CPU, 5, 0},
   };
   for (const auto &g : groups) {
      auto *c = static_cast<Cgroup_Info *>(calloc(1, sizeof(Cgroup_Info)));
      strcpy(c->path, g.path);
      c->depth = g.depth;
      c->present = g.present;
      c->cpu_usage_us = g.cpu;
      c->memory_bytes = g.memory;
      // This list is not part of the snapshot, so Test_Snapshot does not free it; the test does so
      // below.
      r.cgroups = eina_list_append(r.cgroups, c);
   }
   std::string page = _render(&t.s, 10, true, &r);
   std::map<std::string, std::string> got = _samples(page);
   EXPECT_EQ(got["korvantis_pressure_cpu_waiting_seconds_total"], "123.456789");
   EXPECT_EQ(got.count("korvantis_pressure_cpu_stalled_seconds_total"), 0u);
   EXPECT_EQ(got["korvantis_pressure_io_waiting_seconds_total"], "2.5");
   EXPECT_EQ(got["korvantis_pressure_io_stalled_seconds_total"], "1");
   EXPECT_EQ(got["korvantis_pressure_memory_stalled_seconds_total"], "0");
   EXPECT_EQ(got["korvantis_cgroup_cpu_usage_seconds_total{cgroup=\"/\"}"], "9");
   EXPECT_EQ(got["korvantis_cgroup_cpu_usage_seconds_total{cgroup=\"/system.slice\"}"], "3");
   EXPECT_EQ(got["korvantis_cgroup_memory_bytes{cgroup=\"/system.slice\"}"], "1048576");
   EXPECT_EQ(got["korvantis_cgroup_memory_bytes{cgroup=\"/user.slice/user-1000.slice\"}"], "4096");
   EXPECT_EQ(got.count("korvantis_cgroup_memory_bytes{cgroup=\"/\"}"), 0u);
   // Searched in the whole page, so the deep group may not turn up under any family.
   EXPECT_EQ(page.find("session-2.scope"), std::string::npos);
   void *data;
   // Done after rendering, when the page is a string of its own.
   EINA_LIST_FREE(r.cgroups, data) free(data);

   std::string path = kvtest::home_dir() + "/page.txt";
   ASSERT_TRUE(kvtest::write_file(path, page));
   kvtest::Run_Result run =
      kvtest::run({"/bin/sh", "-c", "promtool check metrics < '" + path + "'"});
   EXPECT_EQ(run.status, 0) << run.out << run.err;
   EXPECT_EQ(run.out + run.err, "") << page;
}

}  // namespace
