// The process sampler's kept descriptors: whatever it keeps, the pass writes the bytes of a
// sampler that opens every file anew; a pid taken by a new process is never read through the
// old one's descriptors; past the budget the rest is opened per pass; another root drops
// them all.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "monitor/monitor.h"
#include "system/processes.h"
#include "system_fixture.h"

using namespace kvtest;

namespace {

constexpr uint32_t T0 = 1766390000;
constexpr size_t UNBOUNDED = SIZE_MAX;

struct Budget_Scope {
   explicit Budget_Scope(size_t budget)
   {
      process_descriptor_budget_set(budget);
   }
   ~Budget_Scope()
   {
      process_descriptor_budget_set(UNBOUNDED);
   }
   Budget_Scope(const Budget_Scope &) = delete;
   Budget_Scope &operator=(const Budget_Scope &) = delete;
};

std::string _proc(const std::string &root, int32_t pid)
{
   return root + "/proc/" + std::to_string(pid);
}

// Adds delta to field n (as proc(5) numbers them, 3 the state) of a fixture's stat file.
void _stat_add(const std::string &root, int32_t pid, size_t n, int64_t delta)
{
   std::string path = _proc(root, pid) + "/stat";
   std::string line = read_file(path);
   size_t close = line.rfind(')');
   std::vector<std::string> fields;
   std::string rest = line.substr(close + 2), field;
   for (char c : rest) {
      if (c == ' ' || c == '\n') {
         if (!field.empty()) fields.push_back(field);
         field.clear();
      } else {
         field += c;
      }
   }
   if (!field.empty()) fields.push_back(field);
   fields.at(n - 3) = std::to_string(std::stoll(fields.at(n - 3)) + delta);
   std::string out = line.substr(0, close + 1);
   for (const std::string &f : fields) out += " " + f;
   ASSERT_TRUE(write_file(path, out + "\n"));
}

// The process directory made anew from another process's files, with another start time.
void _replace(const std::string &root, int32_t pid, int32_t from)
{
   std::filesystem::remove_all(_proc(root, pid));
   std::filesystem::copy(
      _proc(root, from), _proc(root, pid),
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
   std::string line = read_file(_proc(root, pid) + "/stat");
   ASSERT_TRUE(
      write_file(_proc(root, pid) + "/stat", std::to_string(pid) + line.substr(line.find(' '))));
   _stat_add(root, pid, 22, 1000);
}

using Edit = std::function<void(const std::string &root)>;

// Passes between which the fixture changes: runs, new open files and io, memory, a process
// ended, a new one, a directory made anew under a known pid, renamed and in D.
const std::vector<Edit> EDITS = {
   [](const std::string &) {},
   [](const std::string &root) {
      _stat_add(root, 1, 14, 40);
      std::filesystem::create_symlink("/dev/null", _proc(root, 1) + "/fd/3");
      ASSERT_TRUE(write_file(_proc(root, 1) + "/io",
                             "rchar: 5000\nwchar: 2000\nread_bytes: 8192\nwrite_bytes: 8192\n"));
      ASSERT_TRUE(write_file(_proc(root, 1) + "/wchan", "pipe_read"));
   },
   [](const std::string &root) {
      _stat_add(root, 5000, 24, 3);
      ASSERT_TRUE(write_file(_proc(root, 5000) + "/statm", "2197 103 81 5 0 20 0\n"));
      std::filesystem::remove_all(_proc(root, 120));
   },
   [](const std::string &root) { _replace(root, 5000, 1); },
   [](const std::string &root) {
      _stat_add(root, 5000, 15, 7);
      ASSERT_TRUE(write_file(_proc(root, 5000) + "/cmdline", std::string("/bin/sh\0-x\0", 11)));
      std::filesystem::copy(
         _proc(root, 1), _proc(root, 6000),
         std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
   },
   [](const std::string &) {},
};

struct Passes {
   std::vector<std::string> frames;
   std::vector<Process_Descriptors> descriptors;  // after each pass
};

// The processes pass over EDITS on a new copy of the fixture, every third pass a snapshot.
Passes _passes(size_t budget)
{
   Passes run;
   Budget_Scope limit(budget);
   std::string root = fixture_copy("processes-small");
   Root_Scope scope(root);
   Korvantis k{};
   k.log.hour = KORVANTIS_LOG_CLOSED;
   k.poll_time = T0;
   k.interval = 1;
   EXPECT_NE(korvantis_log_open(&k), nullptr);
   if (!k.log.buffer) return run;
   std::string path = k.log.path;
   Eina_Hash *table = nullptr;
   for (size_t i = 0; i < EDITS.size(); i++) {
      EDITS[i](root);
      k.snapshot = i % 3 == 0 ? EINA_TRUE : EINA_FALSE;
      korvantis_log_process_write(&k, &table);
      korvantis_log_crush(&k);
      run.descriptors.push_back(process_descriptors());
      k.poll_time++;
   }
   korvantis_log_close(&k);
   if (table) eina_hash_free(table);
   Frames frames = decode_frames(read_file(path));
   EXPECT_TRUE(frames.ok);
   run.frames = frames.frames;
   return run;
}

// Nothing kept is the sampler that opens every file anew, each pass: the reference.
TEST(Kept_Descriptors, the_pass_writes_the_same_records_whatever_is_kept)
{
   Passes reference = _passes(0);
   ASSERT_EQ(reference.frames.size(), EDITS.size() + 1);
   for (const Process_Descriptors &d : reference.descriptors) {
      EXPECT_EQ(d.kept, 0u);
      EXPECT_EQ(d.processes, 0u);
      EXPECT_GT(d.opened, 0u);
   }
   struct {
      size_t budget;
      size_t kept_processes;  // in the end: processes read through descriptors of their own
   } const cases[] = {{UNBOUNDED, 6}, {64, 6}, {7, 3}, {2, 1}};
   for (const auto &c : cases) {
      SCOPED_TRACE("budget " + std::to_string(c.budget));
      Passes run = _passes(c.budget);
      ASSERT_EQ(run.frames.size(), reference.frames.size());
      for (size_t i = 0; i < run.frames.size(); i++)
         EXPECT_EQ(run.frames[i], reference.frames[i]) << "pass " << i;
      ASSERT_EQ(run.descriptors.size(), reference.descriptors.size());
      for (size_t i = 0; i < run.descriptors.size(); i++) {
         const Process_Descriptors &d = run.descriptors[i];
         EXPECT_LE(d.kept, c.budget);
         EXPECT_EQ(d.processes + d.opened, reference.descriptors[i].opened) << "pass " << i;
      }
      // A directory and a stat file for each process come before any other file.
      EXPECT_EQ(run.descriptors.back().processes, c.kept_processes);
      EXPECT_EQ(run.descriptors.back().opened, 6 - c.kept_processes);
      // With room, a process that ran keeps the other files it reads again.
      if (c.budget == UNBOUNDED) {
         EXPECT_EQ(run.descriptors[0].kept, 2 * 6u);
         EXPECT_GT(run.descriptors[1].kept, run.descriptors[0].kept);
      }
   }
}

// Another root: the descriptors of the old one are dropped, and its files are never read
// again.
TEST(Kept_Descriptors, another_root_drops_them)
{
   std::string a = fixture_copy("processes-small");
   std::string b = home_dir() + "/fixture-processes-other";
   std::filesystem::remove_all(b);
   std::filesystem::copy(
      a, b,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
   _stat_add(b, 1, 14, 500);
   auto cpu_time_of_1 = [] {
      Eina_List *list = process_list_get();
      int64_t found = -1;
      void *data;
      EINA_LIST_FREE(list, data)
      {
         auto *p = static_cast<Process_Info *>(data);
         if (p->pid == 1) found = p->cpu_time;
         process_info_free(p);
      }
      return found;
   };
   int64_t in_a, in_b;
   {
      Root_Scope scope(a);
      in_a = cpu_time_of_1();
      EXPECT_GT(process_descriptors().kept, 0u);
   }
   {
      Root_Scope scope(b);
      in_b = cpu_time_of_1();
      EXPECT_EQ(in_b, in_a + 500);
      _stat_add(a, 1, 14, 7);
      EXPECT_EQ(cpu_time_of_1(), in_b);
      _stat_add(b, 1, 14, 3);
      EXPECT_EQ(cpu_time_of_1(), in_b + 3);
   }
   {
      Root_Scope scope(home_dir() + "/nothing-here");
      EXPECT_EQ(process_list_get(), nullptr);
      EXPECT_EQ(process_descriptors().kept, 0u);
   }
}

// A sleep of 1000 s, stopped by pid by the test.
pid_t _sleeper()
{
   pid_t pid = fork();
   if (pid == 0) {
      execlp("sleep", "sleep", "1000", static_cast<char *>(nullptr));
      _exit(127);
   }
   return pid;
}

const Process_Info *_find(const Process_Sample &sample, pid_t pid)
{
   for (size_t i = 0; i < sample.count; i++)
      if (sample.records[i].pid == pid) return &sample.records[i];
   return nullptr;
}

void _sample_free(Process_Sample *sample)
{
   for (size_t i = 0; i < sample->count; i++) {
      free(sample->records[i].command);
      free(sample->records[i].arguments);
      free(sample->records[i].thread_name);
   }
   sample->count = 0;
}

// The kernel gives a pid to a new process again only after the old one has gone; the old
// one's descriptors then read nothing, and the new one is read through its own. The next pid
// is set through ns_last_pid (which needs CAP_SYS_ADMIN).
TEST(Kept_Descriptors_Real, a_new_process_under_an_old_pid_is_read_as_itself)
{
   Process_Sample sample;
   pid_t old_pid = _sleeper();
   ASSERT_GT(old_pid, 0);
   ASSERT_TRUE(wait_for(
      [&] {
         process_sample_get(nullptr, true, &sample);
         const Process_Info *p = _find(sample, old_pid);
         bool ready = p && p->command && std::string(p->command) == "sleep";
         _sample_free(&sample);
         return ready;
      },
      std::chrono::seconds(20)));
   process_sample_get(nullptr, true, &sample);
   int64_t old_start = _find(sample, old_pid)->start;
   _sample_free(&sample);
   kill(old_pid, SIGKILL);
   waitpid(old_pid, nullptr, 0);
   // A second apart at least: the start times, in seconds, differ.
   usleep(1100 * 1000);

   pid_t new_pid = -1;
   for (int attempt = 0; attempt < 100 && new_pid != old_pid; attempt++) {
      if (new_pid > 0) {
         kill(new_pid, SIGKILL);
         waitpid(new_pid, nullptr, 0);
      }
      int fd = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
      std::string last = std::to_string(old_pid - 1);
      bool set = fd >= 0 && write(fd, last.data(), last.size()) == ssize_t(last.size());
      if (fd >= 0) close(fd);
      if (!set) GTEST_SKIP() << "the next pid cannot be set here (ns_last_pid needs CAP_SYS_ADMIN)";
      new_pid = fork();
      if (new_pid == 0) {
         execlp("sleep", "sleep", "2000", static_cast<char *>(nullptr));
         _exit(127);
      }
   }
   if (new_pid != old_pid) {
      if (new_pid > 0) {
         kill(new_pid, SIGKILL);
         waitpid(new_pid, nullptr, 0);
      }
      GTEST_SKIP() << "other processes kept taking the pid";
   }
   ASSERT_TRUE(wait_for(
      [&] {
         process_sample_get(nullptr, true, &sample);
         const Process_Info *p = _find(sample, new_pid);
         bool ready = p && p->arguments && std::string(p->arguments) == "sleep 2000";
         if (ready) {
            EXPECT_GT(p->start, old_start);
         }
         _sample_free(&sample);
         return ready;
      },
      std::chrono::seconds(20)));
   kill(new_pid, SIGKILL);
   waitpid(new_pid, nullptr, 0);
}

// Both ways of counting open files give a child's count, before and after it opens one more.
TEST(Kept_Descriptors_Real, open_files_from_the_fd_directory_size_or_its_listing)
{
   int ask[2], told[2];
   ASSERT_EQ(pipe2(ask, O_CLOEXEC), 0);
   ASSERT_EQ(pipe2(told, O_CLOEXEC), 0);
   pid_t child = fork();
   if (child == 0) {
      close(ask[1]);
      char c = 'r';
      if (write(told[1], &c, 1) != 1) _exit(1);
      while (read(ask[0], &c, 1) == 1) {
         if (open("/dev/null", O_RDONLY) < 0) _exit(1);
         if (write(told[1], &c, 1) != 1) _exit(1);
      }
      _exit(0);
   }
   ASSERT_GT(child, 0);
   char ready;
   ASSERT_EQ(read(told[0], &ready, 1), 1);
   auto listed = [&] {
      int32_t n = 0;
      for (const auto &entry :
           std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
         (void)entry;
         n++;
      }
      return n;
   };
   auto counted = [&](bool listing) {
      process_fd_listing_force(listing);
      Process_Sample sample;
      process_sample_get(nullptr, true, &sample);
      const Process_Info *p = _find(sample, child);
      int32_t n = p ? p->num_files : -1;
      _sample_free(&sample);
      process_fd_listing_force(false);
      return n;
   };
   for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round);
      int32_t want = listed();
      EXPECT_GT(want, 0);
      EXPECT_EQ(counted(true), want);
      EXPECT_EQ(counted(false), want);
      char c = 'x';
      ASSERT_EQ(write(ask[1], &c, 1), 1);
      ASSERT_EQ(read(told[0], &c, 1), 1);
   }
   close(ask[1]);
   waitpid(child, nullptr, 0);
   // This process, counted as its listing counts it, during the pass, which holds /proc and
   // our own directory open. Nothing kept: other processes come and go during the suite.
   Budget_Scope nothing_kept(0);
   auto self_listed = [] {
      int32_t n = 0;
      for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
         (void)entry;
         n++;
      }
      return n;
   };
   Process_Sample sample;
   for (bool listing : {true, false}) {
      SCOPED_TRACE(listing ? "listing" : "size");
      process_fd_listing_force(listing);
      process_sample_get(nullptr, false, &sample);
      _sample_free(&sample);
      int32_t before = self_listed();
      process_sample_get(nullptr, false, &sample);
      const Process_Info *self = _find(sample, getpid());
      ASSERT_NE(self, nullptr);
      EXPECT_EQ(self->num_files, before + 2);
      EXPECT_EQ(self_listed(), before);
      _sample_free(&sample);
   }
   process_fd_listing_force(false);
   close(ask[0]);
   close(told[0]);
   close(told[1]);
}

}  // namespace
