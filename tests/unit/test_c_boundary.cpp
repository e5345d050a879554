// No C++ exception crosses the library's C interface: with every operator new failing, each
// entry whose work allocates reports the failure through the EFL error log and returns its
// failure result (without the catch the test process would end in std::terminate).
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <new>
#include <string>

#include "log/korvantis_log.h"

#include "system_fixture.h"
#include "test_support.h"

namespace {

// Read by every operator new in the process, on whatever thread. It may be true just around the
// call under test, because GoogleTest and std::string allocate too.
std::atomic<bool> g_new_fails{false};

// Shared by both forms of operator new. It throws when the switch is on and otherwise behaves like
// the standard one, including bad_alloc when malloc itself fails.
void *_allocate(size_t size)
{
   if (g_new_fails.load(std::memory_order_relaxed)) throw std::bad_alloc();
   // operator new must not return null for a size of 0, while malloc may, so one byte is requested
   // instead.
   void *p = malloc(size ? size : 1);
   if (!p) throw std::bad_alloc();
   return p;
}

}  // namespace

// A replacement at global scope holds for the whole program, which is why it stands outside the
// unnamed namespace. The tests count on the library's own allocations coming through here.
void *operator new(size_t size)
{
   return _allocate(size);
}

void *operator new[](size_t size)
{
   return _allocate(size);
}

// The memory comes from malloc, so each form of delete has to be replaced along with new and hand
// it to free.
void operator delete(void *p) noexcept
{
   free(p);
}

void operator delete[](void *p) noexcept
{
   free(p);
}

// Compilers may call the sized forms since C++14. The size is not needed because free knows it.
void operator delete(void *p, size_t) noexcept
{
   free(p);
}

void operator delete[](void *p, size_t) noexcept
{
   free(p);
}

namespace {

// The EFL error log of the call, kept without allocating (operator new fails meanwhile).
char g_log[1024];

// Appends one formatted error and a line feed to g_log. It works in a fixed buffer with C
// functions because it runs while operator new throws, and a std::string here would throw in turn.
void _log_keep(const Eina_Log_Domain *, Eina_Log_Level level, const char *, const char *, int,
               const char *fmt, void *, va_list args)
{
   if (level != EINA_LOG_LEVEL_ERR) return;
   size_t used = strlen(g_log);
   // Once the buffer is full, further messages are dropped; vsnprintf below cuts one that fits in
   // part and still ends it with a zero.
   if (used + 1 >= sizeof(g_log)) return;
   vsnprintf(g_log + used, sizeof(g_log) - used, fmt, args);
   used = strlen(g_log);
   // The line feed needs two free bytes, one for itself and one for the terminating zero.
   if (used + 1 < sizeof(g_log)) strcat(g_log, "\n");
}

struct Boundary_Case {
   const char *entry;
   const char *fixture;  // readers' root for the call, nullptr for "/"
   // Makes the call and tells whether it gave its failure result, so true is the expected answer.
   // It must not allocate with operator new itself.
   std::function<bool()> failed;
   // The name that the error log gives as NULL: "path" stands for the line "safety check failed:
   // path == NULL".
   const char *report;
};

// Runs each entry once with operator new failing and wants two things of it: the failure result
// and the matching line in the error log. An exception that got out would end the whole process,
// not just this case.
TEST(C_Boundary, AnEntryThatCannotAllocateReportsAndFails)
{
   std::string archive_source = kvtest::home_dir() + "/to-compress";
   ASSERT_TRUE(kvtest::write_file(archive_source, std::string(40000, 'k')));

   // The table is built while allocation still works, since filling the std::function members may
   // need memory.
   const Boundary_Case cases[] = {
      {"korvantis_log_directory", nullptr, [] { return korvantis_log_directory() == nullptr; },
       "path"},
      {"korvantis_log_path", nullptr, [] { return korvantis_log_path() == nullptr; }, "path"},
      {"korvantis_pidfile_path", nullptr, [] { return korvantis_pidfile_path() == nullptr; },
       "path"},
      {"korvantis_terminate", nullptr, [] { return !korvantis_terminate(); }, "path"},
      {"korvantis_launch", nullptr, [] { return !korvantis_launch(); }, "path"},
      {"korvantis_running", nullptr, [] { return !korvantis_running(); }, "path"},
      {"korvantis_log_compress", nullptr,
       [&] { return !korvantis_log_compress(archive_source.c_str(), EINA_FALSE); }, "index"},
      {"korvantis_system_root_set", nullptr,
       [] {
          // The path is too long for the small buffer inside a std::string, so storing it needs
          // the heap; a short root could succeed. The entry returns nothing, so the log line is
          // the real check.
          korvantis_system_root_set("/a/root/long/enough/to/need/an/allocation");
          return true;
       },
       "root"},
      {"korvantis_system_uptime_get", "uptime", [] { return korvantis_system_uptime_get() == -1; },
       "path"},
      {"cores_count", "cpu-four-cpufreq-coretemp", [] { return cores_count() == 0; }, "cache"},
      {"core_id_frequency", "cpu-four-cpufreq-coretemp", [] { return core_id_frequency(0) == -1; },
       "cache"},
      {"core_id_temperature", "cpu-four-cpufreq-coretemp",
       [] { return core_id_temperature(0) == -999; }, "cache"},
      {"cores_frequency_min_max", "cpu-four-cpufreq-coretemp",
       [] {
          // The 7s show that the outputs are left alone on failure.
          int min = 7, max = 7;
          return cores_frequency_min_max(&min, &max) == -1 && min == 7 && max == 7;
       },
       "cache"},
      {"memory_info", "memory-desktop-swap",
       [] {
          Memory_Info info;
          // Filled with a pattern first, so that the zeros compared below can come only from
          // memory_info.
          memset(&info, 0xAB, sizeof(info));
          memory_info(&info);
          Memory_Info zero;
          memset(&zero, 0, sizeof(zero));
          return memcmp(&info, &zero, sizeof(info)) == 0;
       },
       "path"},
      {"sensors_find", "sensors-laptop", [] { return sensors_find() == nullptr; }, "list"},
      {"batteries_find", "power-charge-units", [] { return batteries_find() == nullptr; }, "list"},
      {"power_ac_present", "power-energy-units", [] { return power_ac_present() == 0; }, "path"},
      {"network_interfaces_find", "network-index-hole",
       [] { return network_interfaces_find() == nullptr; }, "list"},
      {"file_systems_find", "file-systems-mountinfo", [] { return file_systems_find() == nullptr; },
       "list"},
      {"file_system_in_use", "file-systems-mountinfo", [] { return !file_system_in_use("ext4"); },
       "path"},
   };

   eina_log_print_cb_set(_log_keep, nullptr);
   for (const Boundary_Case &c : cases) {
      SCOPED_TRACE(c.entry);
      // The root is set before allocation is made to fail, because storing it needs memory itself.
      if (c.fixture) korvantis_system_root_set(kvtest::fixture(c.fixture).c_str());
      // Built ahead of the switch for the same reason; between the two stores nothing but the call
      // runs.
      std::string expected = std::string("safety check failed: ") + c.report + " == NULL\n";
      g_log[0] = '\0';
      g_new_fails.store(true);
      bool failed = c.failed();
      // Must be off again before the EXPECT lines, which allocate when they report.
      g_new_fails.store(false);
      EXPECT_TRUE(failed);
      EXPECT_NE(strstr(g_log, expected.c_str()), nullptr) << g_log;
      // Back to the real root, so that a case without a fixture does not read the one before it.
      korvantis_system_root_set("/");
   }
   eina_log_print_cb_set(eina_log_print_cb_stderr, nullptr);
}

class C_Boundary_Log : public kvtest::Daemon_Record_Test {
 protected:
   // Runs call with every operator new failing; the EFL error log it wrote.
   template <typename F>
   std::string failing(F &&call)
   {
      eina_log_print_cb_set(_log_keep, nullptr);
      g_log[0] = '\0';
      g_new_fails.store(true);
      call();
      g_new_fails.store(false);
      eina_log_print_cb_set(eina_log_print_cb_stderr, nullptr);
      // The conversion to std::string allocates, which works because the switch is already off
      // here.
      return g_log;
   }
};

// A rotation that cannot name its copy leaves the live log as it is, open, and tries again
// at the next tick.
TEST_F(C_Boundary_Log, ARotationThatCannotAllocateKeepsTheLiveLog)
{
   ASSERT_NE(korvantis_log_open(&k), nullptr);
   Message_Header none = {0, 0, 0};
   korvantis_log_header(&k, EVENT_BROADCAST, none);
   korvantis_log_crush(&k);
   std::string before = kvtest::read_file(kvtest::live_log());
   // Filed under a period the clock has passed.
   time_t earlier = time(nullptr) - 12 * 3600;
   // The log is made to look twelve hours old, so that a rotation is due without waiting for the
   // clock.
   k.log.period = korvantis_log_period_of(k.config, earlier);
   int hour = kvtest::local_time(earlier).tm_hour;
   k.log.hour = uint8_t(hour);

   // Starts as true, so that the false expected below has to come from the call.
   Eina_Bool rotated = EINA_TRUE;
   std::string log = failing([&] { rotated = korvantis_log_rotate(&k); });
   EXPECT_FALSE(rotated);
   EXPECT_NE(log.find("safety check failed: copy == NULL"), std::string::npos) << log;
   // The buffer, the hour and the file must all be as before, or the second attempt would start
   // from a half-rotated state.
   EXPECT_NE(k.log.buffer, nullptr);
   EXPECT_EQ(k.log.hour, hour);
   EXPECT_EQ(kvtest::read_file(kvtest::live_log()), before);

   // The same call with memory available now succeeds, which shows that the failed one lost
   // nothing it needs.
   EXPECT_TRUE(korvantis_log_rotate(&k));
   // The archive is made in the background; without waiting, the check for the .lz4 file would
   // race with it.
   korvantis_log_rotate_join(&k);
   EXPECT_TRUE(kvtest::file_exists(kvtest::log_dir() + "/" + kvtest::two_digits(hour) + ".lz4"));
}

// A restart that cannot allocate resumes nothing and leaves the old live log alone.
TEST_F(C_Boundary_Log, AResumeThatCannotAllocateLeavesTheOldLog)
{
   ASSERT_NE(korvantis_log_open(&k), nullptr);
   Message_Header none = {0, 0, 0};
   korvantis_log_header(&k, EVENT_BROADCAST, none);
   korvantis_log_crush(&k);
   korvantis_log_close(&k);
   std::string before = kvtest::read_file(kvtest::live_log());

   // A non-null value that is compared but not dereferenced, so a null result must have been
   // assigned by the call.
   Log_Buffer *buffer = reinterpret_cast<Log_Buffer *>(1);
   std::string log = failing([&] { buffer = korvantis_log_resume(&k); });
   EXPECT_EQ(buffer, nullptr);
   EXPECT_NE(log.find("safety check failed: "), std::string::npos) << log;
   EXPECT_EQ(k.log.buffer, nullptr);
   EXPECT_EQ(kvtest::read_file(kvtest::live_log()), before);
}

// The same fixtures read normally: the failure results above are not what they give.
TEST(C_Boundary, TheFixturesReadWithoutFailure)
{
   {
      kvtest::Root_Scope root(kvtest::fixture("power-energy-units"));
      EXPECT_EQ(power_ac_present(), 1);
      Eina_List *batteries = batteries_find();
      EXPECT_NE(batteries, nullptr);
      void *record;
      // Frees each record as well as the list nodes, since the caller owns both.
      EINA_LIST_FREE(batteries, record) free(record);
   }
   {
      kvtest::Root_Scope root(kvtest::fixture("file-systems-mountinfo"));
      EXPECT_TRUE(file_system_in_use("ext4"));
   }
   {
      kvtest::Root_Scope root(kvtest::fixture("uptime"));
      EXPECT_EQ(korvantis_system_uptime_get(), 12345);
   }
   {
      kvtest::Root_Scope root(kvtest::fixture("cpu-four-cpufreq-coretemp"));
      EXPECT_EQ(cores_count(), 4);
   }
   char *path = korvantis_log_path();
   EXPECT_NE(path, nullptr);
   free(path);
}

}  // namespace
