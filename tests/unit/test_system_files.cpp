// Uptime and the whole-file reader.
#include <gtest/gtest.h>

#include <sys/sysinfo.h>

#include "system_fixture.h"

using namespace kvtest;

namespace {

// Checks the uptime reader against a fixture, a root with nothing in it and sysinfo, then the
// reader that returns a whole file as one string. The content cases write a file, read it back
// through file_contents and compare. Failure shows in the returned value: -1 for the uptime, null
// for the contents.
TEST(Uptime, seconds_of_the_tree)
{
   {
      // The inner block ends this root before the next one is set, so the two scopes never
      // overlap.
      Root_Scope root(fixture("uptime"));
      EXPECT_EQ(korvantis_system_uptime_get(), 12345);
   }
   Root_Scope root(home_dir() + "/nothing-here");
   EXPECT_EQ(korvantis_system_uptime_get(), -1);
}

TEST(Uptime_Real, agrees_with_sysinfo)
{
   struct sysinfo si;
   ASSERT_EQ(sysinfo(&si), 0);
   // Two seconds cover rounding to whole seconds and the time between the two readings.
   EXPECT_NEAR(double(korvantis_system_uptime_get()), double(si.uptime), 2.0);
}

struct Contents_Case {
   // Becomes the test's name, so it must be unique and hold only letters, digits and underscores.
   const char *label;
   std::string content;
   std::string expect;
};

class File_Contents : public ::testing::TestWithParam<Contents_Case> {};

TEST_P(File_Contents, one_last_line_end_dropped)
{
   std::string path = home_dir() + "/contents";
   ASSERT_TRUE(write_file(path, GetParam().content));
   char *text = file_contents(path.c_str());
   // Building a std::string from null is undefined, so stop here.
   ASSERT_NE(text, nullptr);
   EXPECT_EQ(std::string(text), GetParam().expect);
   // The caller owns the text and releases it with free.
   free(text);
}

// Just one final "\n" or "\r" is dropped, and the pair is not treated as a unit: "abc\r\n" keeps
// its "\r". An empty file gives an empty string, which tells it from a failed read.
INSTANTIATE_TEST_SUITE_P(Line_Ends, File_Contents,
                         ::testing::Values(Contents_Case{"line_feed", "abc\n", "abc"},
                                           Contents_Case{"no_line_end", "abc", "abc"},
                                           Contents_Case{"two_line_feeds", "abc\n\n", "abc\n"},
                                           Contents_Case{"carriage_return", "abc\r", "abc"},
                                           Contents_Case{"cr_lf_keeps_cr", "abc\r\n", "abc\r"},
                                           Contents_Case{"empty", "", ""},
                                           Contents_Case{"lone_line_feed", "\n", ""},
                                           // Larger than the first buffer: read whole, in pieces.
                                           Contents_Case{"large", std::string(20000, 'x') + "\n",
                                                         std::string(20000, 'x')}),
                         [](const auto &info) { return std::string(info.param.label); });

TEST(File_Contents_Failures, missing_file_and_null_give_null)
{
   EXPECT_EQ(file_contents((home_dir() + "/no-such-file").c_str()), nullptr);
   EXPECT_EQ(file_contents(nullptr), nullptr);
   // A directory opens but cannot be read.
   EXPECT_EQ(file_contents(home_dir().c_str()), nullptr);
}

}  // namespace
