// The process sampler: a fixture process table, the fixed record's rules, and this process
// as the kernel sees it.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include "system/processes.h"
#include "system_fixture.h"

using namespace kvtest;

namespace {

// Expected start times are written as BOOT plus whole seconds since boot. In the first fixture
// start and run_time add up to BOOT + 5000, but for pid 5000 they give 4999 + 0, as both are whole
// seconds. Don't derive one from the other.
constexpr int64_t BOOT = 1766380000;  // btime of the fixture

// One snapshot of the process table, taken when the object is built and freed when it goes out of
// scope. It owns the list and the records, so pointers from pid() must not outlive it, and a copy
// would free the same list twice.
struct List_Scope {
   // The sample is taken right here, so a Root_Scope has to be declared before the List_Scope;
   // otherwise the list would come from whatever root was in force before.
   Eina_List *list = process_list_get();
   ~List_Scope()
   {
      void *data;
      // The macro unlinks the nodes and leaves list null; the records are not the list's to free,
      // so each one is released by hand.
      EINA_LIST_FREE(list, data) process_info_free(static_cast<Process_Info *>(data));
   }
   // Linear search that returns a borrowed record, or null when the pid was not sampled. Callers
   // assert on null before they look at fields.
   Process_Info *pid(int32_t pid) const
   {
      Eina_List *l;
      void *data;
      EINA_LIST_FOREACH(list, l, data)
      {
         auto *p = static_cast<Process_Info *>(data);
         if (p->pid == pid) return p;
      }
      return nullptr;
   }
};

// One row of expected values. Rows are filled by position, so a new or moved field means changing
// each row. cpu_time is in hundredths of a second, run_time in seconds, start in seconds since the
// epoch, memory in bytes.
struct Process_Expect {
   int32_t pid, ppid;
   int8_t nice, priority;
   int32_t cpu_id, num_threads;
   int64_t cpu_time, run_time, start, mem_virt, mem_rss, mem_shared;
   uint64_t c1, c2, c3, c4;
   const char *command, *arguments, *state, *wchan;
   int32_t num_files;
   bool is_kernel;
   const char *thread_name;
};

TEST(Processes, fixture_table_as_the_kernel_documents_it)
{
   ASSERT_EQ(sysconf(_SC_CLK_TCK), 100);  // the fixture's times are in USER_HZ = 100
   // Expected memory is given as a page count times this machine's page size: with 4096-byte
   // pages, 300 pages are 1228800 bytes.
   const int64_t page = sysconf(_SC_PAGESIZE);
   std::string root = fixture("processes-small");
   Root_Scope scope(root);
   List_Scope procs;
   // The count catches extra entries, which the lookups by pid below would not notice.
   ASSERT_EQ(eina_list_count(procs.list), 6u);
   const Process_Expect expect[] = {
      // 1.5 s user and 0.25 s system time: 175 hundredths. argv[0] /bin/sh exists: "sh".
      {1,       0,         0,    20,        3,          1,
       175,     5000,      BOOT, 175000000, 300 * page, 200 * page,
       4096,    8192,      1000, 2000,      "sh",       "/bin/sh -c sleep infinity",
       "sleep", "do_wait", 3,    false,     "sh"},
      // Kernel threads: no command line, wchan "0" means none, no io or fd access.
      {2, 0, 0, 20, 0,          1,       7,       5000, BOOT, 0,    0,         0,
       0, 0, 0, 0,  "kthreadd", nullptr, "sleep", "",   0,    true, "kthreadd"},
      // A state letter without a name is kept as itself.
      {7,
       2,
       0,
       20,
       0,
       1,
       123,
       5000,
       BOOT,
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       "ksoftirqd/0",
       nullptr,
       "P",
       "",
       0,
       true,
       "ksoftirqd/0"},
      {120,
       1,
       0,
       20,
       1,
       1,
       10,
       1000,
       BOOT + 4000,
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       "defunct-app",
       nullptr,
       "zombie",
       "",
       0,
       false,
       "defunct-app"},
      // In uninterruptible sleep and never seen before: its command line is not read (that
      // could block), the kernel's name stands for command and arguments.
      {4242,        1,           19,         39,          2,
       1,           1801,        2500,       BOOT + 2500, 220000000,
       5000 * page, 4500 * page, 33,         44,          11,
       22,          "postgres",  "postgres", "disk",      "io_schedule",
       5,           false,       "postgres"},
      {5000,    4242,          -5,        20,    1,    3,    2,    0,     BOOT + 4999,
       9000000, 100 * page,    80 * page, 4096,  8192, 1000, 2000, "env", nullptr,
       "stop",  "ptrace_stop", 1,         false, "env"},
   };
   for (const Process_Expect &e : expect) {
      SCOPED_TRACE(e.pid);
      Process_Info *p = procs.pid(e.pid);
      ASSERT_NE(p, nullptr);
      // The expected uid is the owner of the process's fixture directory. It depends on who
      // unpacked the tree, so it can't be a constant in the table.
      struct stat st;
      ASSERT_EQ(stat((root + "/proc/" + std::to_string(e.pid)).c_str(), &st), 0);
      EXPECT_EQ(p->uid, st.st_uid);
      EXPECT_EQ(p->ppid, e.ppid);
      EXPECT_EQ(p->nice, e.nice);
      EXPECT_EQ(p->priority, e.priority);
      EXPECT_EQ(p->cpu_id, e.cpu_id);
      EXPECT_EQ(p->num_threads, e.num_threads);
      EXPECT_EQ(p->cpu_time, e.cpu_time);
      EXPECT_EQ(p->run_time, e.run_time);
      EXPECT_EQ(p->start, e.start);
      EXPECT_EQ(p->mem_size, e.mem_virt);
      EXPECT_EQ(p->mem_virt, e.mem_virt);
      EXPECT_EQ(p->mem_rss, e.mem_rss);
      EXPECT_EQ(p->mem_shared, e.mem_shared);
      EXPECT_EQ(p->counter_1, e.c1);
      EXPECT_EQ(p->counter_2, e.c2);
      EXPECT_EQ(p->counter_3, e.c3);
      EXPECT_EQ(p->counter_4, e.c4);
      EXPECT_STREQ(p->command, e.command);
      // A null in the table means that arguments must be null, except for pid 5000: its text is
      // too long for a table row and is checked after the loop.
      if (e.arguments) {
         EXPECT_STREQ(p->arguments, e.arguments);
      } else if (e.pid != 5000) {
         EXPECT_EQ(p->arguments, nullptr);
      }
      EXPECT_STREQ(p->state, e.state);
      EXPECT_STREQ(p->wchan, e.wchan);
      EXPECT_EQ(p->num_files, e.num_files);
      EXPECT_EQ(bool(p->is_kernel), e.is_kernel);
      EXPECT_EQ(p->tid, e.pid);
      EXPECT_STREQ(p->thread_name, e.thread_name);
      // A single pass leaves usage at zero and attaches no extra data or threads.
      EXPECT_EQ(p->cpu_usage, 0.0);
      EXPECT_EQ(p->extra, nullptr);
      EXPECT_EQ(p->threads, nullptr);
   }
   // A command line longer than a record holds: cut in the record, path its first word.
   Process_Info *env = procs.pid(5000);
   ASSERT_NE(env->arguments, nullptr);
   EXPECT_EQ(std::string(env->arguments).substr(0, 14), "/usr/bin/env x");
   // The record holds its texts inline, with thousands of bytes for arguments alone, so the tests
   // keep it on the heap.
   auto rec = std::make_unique<Process_Record>();
   process_record_fill(env, rec.get());
   // 4095 characters and the terminating zero fill 4096 bytes. The Process_Info keeps the text as
   // a separate string; the cut belongs to process_record_fill.
   EXPECT_EQ(strlen(rec->arguments), 4095u);
   EXPECT_STREQ(rec->path, "/usr/bin/env");
}

// Resident memory is statm's exact count, not the stat file's estimate, whichever way the
// estimate is off.
TEST(Processes, resident_memory_is_the_exact_count)
{
   const int64_t page = sysconf(_SC_PAGESIZE);
   Root_Scope scope(fixture("processes-rss-estimate"));
   List_Scope procs;
   ASSERT_EQ(eina_list_count(procs.list), 2u);
   // Counts in pages, converted below: with 4096-byte pages, pid 801 has 272 * 4096 = 1114112
   // bytes resident, of which 240 * 4096 = 983040 are shared.
   struct {
      int32_t pid;
      int64_t resident, shared;  // pages
   } const expect[] = {{801, 272, 240}, {802, 2560, 900}};
   for (const auto &e : expect) {
      SCOPED_TRACE(e.pid);
      Process_Info *p = procs.pid(e.pid);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->mem_rss, e.resident * page);
      EXPECT_EQ(p->mem_shared, e.shared * page);
   }
}

// A lookup inside a network mount could hang the sampler: such a name counts as not found.
// Every name is looked up under the readers' root, not on this machine.
TEST(Processes, argv_on_a_network_mount_is_not_looked_up)
{
   Root_Scope scope(fixture("processes-argv-on-network-mount"));
   List_Scope procs;
   ASSERT_NE(procs.pid(300), nullptr);
   ASSERT_NE(procs.pid(301), nullptr);
   // With the lookup refused, the command stays "wrapper" instead of becoming "env", while the
   // arguments are still reported whole.
   EXPECT_STREQ(procs.pid(300)->command, "wrapper");
   EXPECT_STREQ(procs.pid(300)->arguments, "/usr/bin/env true");
   EXPECT_STREQ(procs.pid(301)->command, "sh");
   // Names are looked up under the readers' root: this machine's /bin/true does not count.
   ASSERT_NE(procs.pid(302), nullptr);
   // A successful lookup would have given "true" here, so the kept name shows that the machine's
   // own file was not consulted.
   EXPECT_STREQ(procs.pid(302)->command, "renamed-true");
   EXPECT_STREQ(procs.pid(302)->arguments, "/bin/true");
}

// A name with ") (" inside ends at the last ')'; a vanished process and a cut stat line are
// left out.
TEST(Processes, odd_names_vanished_and_cut_entries)
{
   Root_Scope scope(fixture("processes-odd-names"));
   List_Scope procs;
   // Just pid 11 may survive; the dropped entries must not leave half-filled records in the list.
   ASSERT_EQ(eina_list_count(procs.list), 1u);
   Process_Info *p = procs.pid(11);
   ASSERT_NE(p, nullptr);
   EXPECT_STREQ(p->thread_name, "a) (b c");
   // With no command line to take a name from, the command is the kernel's name for the process,
   // brackets and space included.
   EXPECT_STREQ(p->command, "a) (b c");
   EXPECT_EQ(p->arguments, nullptr);
   EXPECT_STREQ(p->state, "run");
   EXPECT_EQ(p->ppid, 1);
   EXPECT_EQ(p->cpu_time, 50);
   EXPECT_EQ(p->num_threads, 2);
   EXPECT_EQ(p->cpu_id, 5);
   EXPECT_EQ(p->start, BOOT + 10);
   // Started 10 s after boot and running for 90 s: the fixture's clock stands at 100 s of uptime.
   EXPECT_EQ(p->run_time, 90);
   auto rec = std::make_unique<Process_Record>();
   process_record_fill(p, rec.get());
   // With null arguments the path comes from the command and ends at its first space, so "a) (b c"
   // gives "a)".
   EXPECT_STREQ(rec->path, "a)");
}

TEST(Processes, unreadable_proc_gives_an_empty_list)
{
   Root_Scope scope(home_dir() + "/nothing-here");
   // An empty Eina list is a null pointer, so callers can iterate over or free the result without
   // a special case.
   EXPECT_EQ(process_list_get(), nullptr);
   process_info_free(nullptr);
}

// Input and expected path for one case. Null and empty strings are different inputs. The label
// becomes part of the test's name, so it must be unique and use letters, digits and underscores.
struct Path_Case {
   const char *label;
   const char *command;
   const char *arguments;
   std::string path;
};

class Record_Path : public ::testing::TestWithParam<Path_Case> {};

TEST_P(Record_Path, first_word_of_arguments_else_command)
{
   const Path_Case &c = GetParam();
   Process_Info p{};
   p.command = c.command ? strdup(c.command) : nullptr;
   p.arguments = c.arguments ? strdup(c.arguments) : nullptr;
   auto rec = std::make_unique<Process_Record>();
   // Filling the record with non-zero bytes first exposes a field that is left unwritten: in the
   // "nothing" case, path must become an empty string rather than keep the old bytes.
   memset(rec.get(), 0x5A, sizeof(Process_Record));
   process_record_fill(&p, rec.get());
   EXPECT_EQ(std::string(rec->path), c.path);
   EXPECT_EQ(std::string(rec->arguments), c.arguments ? c.arguments : "");
   // p lives on the stack, so its strings are freed one by one; process_info_free would also free
   // the struct itself.
   free(p.command);
   free(p.arguments);
}

// The word ends at the first space, tab or newline: "/usr/local/bin/app --flag" gives
// "/usr/local/bin/app". A text that starts with a space is taken whole, and empty arguments fall
// back to the command like null ones. Byte 0xA0 is a space in some single-byte character sets but
// must not end the word, as it can be part of a UTF-8 character.
INSTANTIATE_TEST_SUITE_P(
   Rules, Record_Path,
   ::testing::Values(
      Path_Case{"arguments", "app", "/usr/local/bin/app --flag", "/usr/local/bin/app"},
      Path_Case{"no_arguments", "kworker/0:1", nullptr, "kworker/0:1"},
      Path_Case{"empty_arguments", "app", "", "app"}, Path_Case{"nothing", nullptr, nullptr, ""},
      Path_Case{"empty_command", "", nullptr, ""},
      Path_Case{"leading_space_takes_all", "x", " lead ing", " lead ing"},
      Path_Case{"tab_ends_the_word", "x", "a\tb", "a"},
      Path_Case{"newline_ends_the_word", "x", "a\nb", "a"},
      Path_Case{"high_bytes_are_not_space", "x", "caf\xc3\xa9\xa0x y", "caf\xc3\xa9\xa0x"}),
   [](const auto &info) { return std::string(info.param.label); });

TEST(Record, fields_cut_lengths_and_counts)
{
   Process_Info p{};
   p.pid = 42;
   p.ppid = 1;
   p.uid = 1000;
   p.nice = -20;
   p.priority = 0;
   p.cpu_id = 7;
   p.num_threads = 9;
   p.cpu_time = 175;
   p.cpu_usage = 12.0;
   p.run_time = 3;
   p.start = BOOT;
   p.mem_size = p.mem_virt = 1 << 30;
   p.mem_rss = 1228800;
   p.mem_shared = 4096;
   p.counter_1 = 1;
   p.counter_2 = 2;
   p.counter_3 = 3;
   p.counter_4 = 4;
   // A previous value unlike the current one: rate_1 must come out as 1, which is counter_1 as it
   // stands, neither 99 nor a difference.
   p.counter_1_prev = 99;
   // Each text is longer than its field in the record: 300 against 255 characters, 5000 against
   // 4095, and 100 against 63.
   std::string long_command(300, 'c');
   std::string long_arguments(5000, 'a');
   std::string long_thread(100, 't');
   p.command = strdup(long_command.c_str());
   p.arguments = strdup(long_arguments.c_str());
   p.thread_name = strdup(long_thread.c_str());
   // state and wchan are arrays inside the struct, so they are copied in place and need no free.
   strcpy(p.state, "sleep");
   strcpy(p.wchan, "do_select");
   p.num_files = 12;
   p.is_idle = EINA_TRUE;
   p.is_initial = EINA_TRUE;
   p.tid = 42;
   // Allocated on the heap, unlike p, because the thread is released through process_info_free at
   // the end.
   auto *thread = static_cast<Process_Info *>(calloc(1, sizeof(Process_Info)));
   thread->command = strdup("t");
   p.threads = eina_list_append(nullptr, thread);
   auto rec = std::make_unique<Process_Record>();
   process_record_fill(&p, rec.get());
   EXPECT_EQ(rec->pid, 42);
   EXPECT_EQ(rec->uid, 1000u);
   EXPECT_EQ(rec->nice, -20);
   EXPECT_EQ(rec->cpu_id, 7);
   EXPECT_EQ(rec->num_threads, 9);
   EXPECT_EQ(rec->cpu_time, 175);
   EXPECT_EQ(rec->cpu_usage, 12.0);
   EXPECT_EQ(rec->start, BOOT);
   EXPECT_EQ(rec->mem_rss, 1228800);
   EXPECT_EQ(rec->mem_shared, 4096);
   EXPECT_EQ(rec->rate_1, 1u);
   EXPECT_EQ(rec->rate_2, 2u);
   EXPECT_EQ(rec->rate_3, 3u);
   EXPECT_EQ(rec->rate_4, 4u);
   EXPECT_EQ(std::string(rec->command), long_command.substr(0, 255));
   EXPECT_EQ(std::string(rec->arguments), long_arguments.substr(0, 4095));
   // The arguments contain no space, so the whole text is the first word and the path is cut at
   // the same length.
   EXPECT_EQ(std::string(rec->path), long_arguments.substr(0, 4095));
   EXPECT_EQ(std::string(rec->thread_name), long_thread.substr(0, 63));
   EXPECT_STREQ(rec->state, "sleep");
   EXPECT_STREQ(rec->wchan, "do_select");
   EXPECT_EQ(rec->num_files, 12);
   EXPECT_EQ(rec->is_idle, EINA_TRUE);
   EXPECT_EQ(rec->is_kernel, EINA_FALSE);
   EXPECT_EQ(rec->is_initial, EINA_TRUE);
   EXPECT_EQ(rec->tid, 42);
   // The record carries the number of threads in the list, here one, which is separate from
   // num_threads, set to 9 above.
   EXPECT_EQ(rec->threads_count, 1);
   EXPECT_EQ(rec->extra_count, 0);
   EXPECT_EQ(rec->children_count, 0);
   // Padding and the bytes after each text are zero.
   EXPECT_EQ(rec->_pad0[0], 0);
   // "sleep" takes bytes 0 to 4 and its terminator byte 5, so byte 6 is the first one after the
   // text.
   EXPECT_EQ(rec->state[6], 0);
   // A null on either side must be accepted; these two calls pass by returning.
   process_record_fill(nullptr, rec.get());
   process_record_fill(&p, nullptr);
   free(p.command);
   free(p.arguments);
   free(p.thread_name);
   void *data;
   EINA_LIST_FREE(p.threads, data) process_info_free(static_cast<Process_Info *>(data));
}

// Three levels, p over t over tt, with strings at different depths. calloc leaves the unused
// pointers null, so the release can tell what is there.
TEST(Record, info_free_releases_threads_recursively)
{
   auto *p = static_cast<Process_Info *>(calloc(1, sizeof(Process_Info)));
   auto *t = static_cast<Process_Info *>(calloc(1, sizeof(Process_Info)));
   auto *tt = static_cast<Process_Info *>(calloc(1, sizeof(Process_Info)));
   tt->thread_name = strdup("inner");
   t->threads = eina_list_append(nullptr, tt);
   t->command = strdup("thread");
   p->threads = eina_list_append(nullptr, t);
   p->arguments = strdup("a b");
   process_info_free(p);  // LeakSanitizer checks that nothing is left
}

// User plus system CPU time of the whole process, all threads together, in hundredths of a second
// like cpu_time. The microseconds are summed before the division so that two remainders are not
// lost separately: 0.996 s + 0.996 s gives 199, not 99 + 99 = 198.
int64_t _rusage_centis()
{
   struct rusage ru;
   getrusage(RUSAGE_SELF, &ru);
   return (int64_t(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000 + ru.ru_utime.tv_usec +
           ru.ru_stime.tv_usec) /
          10000;
}

// This test process as the real /proc shows it.
TEST(Processes_Real, this_process)
{
   // Use some CPU so that the time is not a rounding artefact.
   volatile uint64_t sink = 0;
   // The target is 30 hundredths of CPU time, not of wall time, so a busy machine makes the loop
   // take longer but not do less. This is what the lower bound of 30 further down relies on.
   int64_t until = _rusage_centis() + 30;
   // sink is volatile, so the compiler has to keep the additions; the clock is read once per
   // 100000 of them.
   while (_rusage_centis() < until)
      for (int i = 0; i < 100000; i++) sink = sink + uint64_t(i);

   // The baseline is measured instead of assumed to be one, since a runtime may keep threads of
   // its own; the check below is for one more than this.
   int32_t threads_before;
   {
      List_Scope procs;
      Process_Info *self = procs.pid(getpid());
      ASSERT_NE(self, nullptr);
      threads_before = self->num_threads;
   }
   std::mutex m;
   std::condition_variable cv;
   bool done = false;
   // This thread just has to exist while the sample is taken. It holds references to m, cv and
   // done, so it must be joined before they go out of scope.
   std::thread extra([&] {
      std::unique_lock<std::mutex> guard(m);
      cv.wait(guard, [&] { return done; });
   });

   // The sample is taken between two readings of the same clock, so its CPU time has to lie
   // between them, with 2 hundredths of slack for rounding.
   int64_t cpu_before = _rusage_centis();
   List_Scope procs;
   int64_t cpu_after = _rusage_centis();
   time_t now = time(nullptr);
   Process_Info *self = procs.pid(getpid());
   ASSERT_NE(self, nullptr);
   EXPECT_EQ(self->ppid, getppid());
   // The sampled uid is compared with the effective user, not the real one.
   EXPECT_EQ(self->uid, geteuid());
   EXPECT_EQ(self->tid, getpid());
   EXPECT_EQ(self->num_threads, threads_before + 1);
   EXPECT_GE(self->cpu_time, cpu_before - 2);
   EXPECT_LE(self->cpu_time, cpu_after + 2);
   EXPECT_GE(self->cpu_time, 30);
   // The process is running while it reads its own entry, so no other state can be right.
   EXPECT_STREQ(self->state, "run");
   EXPECT_FALSE(self->is_kernel);
   // Standard input, output and error are expected to be open; more files may be, hence a lower
   // bound.
   EXPECT_GE(self->num_files, 3);
   // Tied to the name of the test executable: renaming the target means changing this string.
   EXPECT_STREQ(self->command, "test_processes");
   ASSERT_NE(self->arguments, nullptr);
   EXPECT_GT(self->mem_rss, 0);
   EXPECT_GT(self->mem_virt, self->mem_rss);
   EXPECT_LE(self->start, int64_t(now));
   // Assumes that this test begins within ten minutes of the start of the binary.
   EXPECT_GT(self->start, int64_t(now) - 600);
   // Start, run time and clock are whole seconds read at slightly different moments, so they may
   // disagree by up to 2.
   EXPECT_NEAR(double(self->run_time), double(int64_t(now) - self->start), 2.0);
   // The path is argv[0] as the test was started (no spaces in the build tree's path).
   auto rec = std::make_unique<Process_Record>();
   process_record_fill(self, rec.get());
   EXPECT_STREQ(rec->path, program_invocation_name);

   // The start time is exact: two passes give the same identity.
   List_Scope again;
   ASSERT_NE(again.pid(getpid()), nullptr);
   // self belongs to the first snapshot, which is still in scope, so both records can be compared.
   EXPECT_EQ(again.pid(getpid())->start, self->start);

   {
      // Setting the flag under the mutex keeps the waiting thread from missing the wake-up between
      // its test of done and going to sleep.
      std::lock_guard<std::mutex> guard(m);
      done = true;
   }
   cv.notify_all();
   extra.join();
}

TEST(Processes_Real, a_child_and_kernel_threads)
{
   // The child has to outlive the checks: the wait below may use up to 20 s of its 30.
   Child child = spawn({"sleep", "30"});
   ASSERT_GT(child.pid, 0);
   // The child may show another name until it has become "sleep". Each attempt takes a new
   // snapshot, since an existing one does not change.
   bool seen = wait_for(
      [&] {
         List_Scope procs;
         Process_Info *p = procs.pid(child.pid);
         return p && p->command && std::string(p->command) == "sleep";
      },
      std::chrono::seconds(20));
   ASSERT_TRUE(seen);
   List_Scope procs;
   Process_Info *p = procs.pid(child.pid);
   ASSERT_NE(p, nullptr);
   EXPECT_EQ(p->ppid, getpid());
   // The kernel separates arguments with zero bytes; the sampler shows them joined by spaces.
   EXPECT_STREQ(p->arguments, "sleep 30");
   EXPECT_EQ(p->num_threads, 1);
   // Resident memory as ps shows it (kB), read right after the sample: the sleeping child
   // does not move in between.
   Run_Result ps = run({"ps", "-o", "rss=", "-p", std::to_string(child.pid)});
   ASSERT_EQ(ps.status, 0) << ps.err;
   const int64_t page = sysconf(_SC_PAGESIZE);
   // ps prints kilobytes, so its number is multiplied by 1024 before the comparison, and one page
   // of difference is allowed.
   EXPECT_NEAR(double(p->mem_rss), double(std::stoll(ps.out) * 1024), double(page))
      << "ps: " << ps.out;
   // kthreadd is pid 2 outside pid namespaces; there it must show as a kernel thread.
   std::string comm = read_file("/proc/2/comm");
   // The comm file ends with a newline. If pid 2 is something else or absent, the kernel thread
   // checks are skipped.
   if (comm == "kthreadd\n") {
      ASSERT_NE(procs.pid(2), nullptr);
      EXPECT_TRUE(procs.pid(2)->is_kernel);
      EXPECT_EQ(procs.pid(2)->arguments, nullptr);
   }
}

}  // namespace
