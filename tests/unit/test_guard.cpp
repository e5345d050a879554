// The guard of the C entry points: what the C++ inside throws becomes the entry's failure
// value and one allocation-failure line in the EFL error log.
#include <gtest/gtest.h>

#include <Eina.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/korvantis_guard.h"

namespace {

// Collects the error-level lines of the EFL log while it lives.
struct Log_Capture {
   std::vector<std::string> errors;
   Log_Capture()
   {
      // Eina has one print callback for the whole process, and it gets this object's address. Two
      // captures must not overlap, and one must not be copied or moved while it is set.
      eina_log_print_cb_set(_collect, this);
   }
   ~Log_Capture()
   {
      // Puts Eina's default printer back, so no later line reaches the dead object.
      eina_log_print_cb_set(eina_log_print_cb_stderr, nullptr);
   }
   static void _collect(const Eina_Log_Domain *, Eina_Log_Level level, const char *, const char *,
                        int, const char *fmt, void *data, va_list args)
   {
      if (level != EINA_LOG_LEVEL_ERR) return;
      char line[256];
      vsnprintf(line, sizeof(line), fmt, args);
      static_cast<Log_Capture *>(data)->errors.push_back(line);
   }
};

// Eina has to be up before a Log_Capture sets its callback. The captures are locals of the test
// bodies, so they are gone before TearDown shuts it down.
struct Guard : testing::Test {
   void SetUp() override
   {
      eina_init();
   }
   void TearDown() override
   {
      eina_shutdown();
   }
};

TEST_F(Guard, ReturnsTheBodysValueWhenNothingIsThrown)
{
   Log_Capture log;
   // The form with a failure value hands back the body's result; the one below, without it, is for
   // bodies that return nothing.
   EXPECT_EQ(korvantis_guard("x", -1, [] { return 7; }), 7);
   int calls = 0;
   korvantis_guard("x", [&] { calls++; });
   EXPECT_EQ(calls, 1);
   EXPECT_TRUE(log.errors.empty());
}

struct Throw_Case {
   const char *name;
   void (*raise)();
};

// The last case throws an int, so catching std::exception would not be enough. The reserve asks
// for more than max_size and throws length_error before allocating.
const Throw_Case _throws[] = {
   {"bad_alloc", [] { throw std::bad_alloc(); }},
   {"length_error", [] { std::vector<int>().reserve(size_t(-1)); }},
   {"runtime_error", [] { throw std::runtime_error("x"); }},
   {"not_an_exception_class", [] { throw 3; }},
};

struct Throws : Guard, testing::WithParamInterface<Throw_Case> {};

TEST_P(Throws, GiveTheFailureValueAndOneAllocationFailureLine)
{
   Log_Capture log;
   void (*raise)() = GetParam().raise;
   const char *got = korvantis_guard("files", static_cast<const char *>("failed"), [&] {
      raise();
      return "done";
   });
   EXPECT_STREQ(got, "failed");
   bool reached = false;
   korvantis_guard("client", [&] {
      raise();
      reached = true;
   });
   EXPECT_FALSE(reached);
   // The guard's first argument is the name in the line, and two guarded calls give exactly two
   // lines, in order.
   EXPECT_EQ(log.errors, (std::vector<std::string>{"safety check failed: files == NULL",
                                                   "safety check failed: client == NULL"}));
}

INSTANTIATE_TEST_SUITE_P(Guard, Throws, testing::ValuesIn(_throws),
                         [](const testing::TestParamInfo<Throw_Case> &i) {
                            // GoogleTest allows letters, digits and underscores in these names,
                            // hence the spelling in the table.
                            return std::string(i.param.name);
                         });

}  // namespace
