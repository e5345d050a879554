// The command lines of the programs on the library (korvantis_dump, korvantis_exporter,
// korvantis_report, korvantis_top): each takes --help and --version, and refuses an unknown
// option, an option without its value and an argument it does not take with "PROGRAM:
// REASON", the usage and status 2, before it starts a daemon, creates a directory or writes a
// file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;

struct Program {
   const char *name;
   const char *needs_value;  // an option that takes a value, given last without one
};

// Every file and directory under HOME and XDG_RUNTIME_DIR, with what would show a change.
typedef std::map<std::string, std::tuple<int, off_t, int64_t>> Tree;

Tree _tree()
{
   namespace fs = std::filesystem;
   Tree tree;
   for (const std::string &root : {kvtest::home_dir(), kvtest::runtime_dir()}) {
      for (const auto &e : fs::recursive_directory_iterator(root)) {
         struct stat st;
         if (lstat(e.path().c_str(), &st) != 0) continue;
         tree[e.path()] = {int(st.st_mode), st.st_size,
                           int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
      }
   }
   return tree;
}

// Runs the program with a directory of HOME as its working directory (where
// korvantis_report writes its page by default).
kvtest::Run_Result _run(const std::string &program, const std::vector<std::string> &args)
{
   std::string dir = kvtest::home_dir() + "/work";
   std::filesystem::create_directories(dir);
   std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir,
                                    kvtest::bin_dir() + "/" + program};
   argv.insert(argv.end(), args.begin(), args.end());
   return kvtest::run(argv, 60s);
}

class Command_Lines : public testing::TestWithParam<Program> {
 protected:
   void SetUp() override
   {
      kvtest::adopt_orphans();
   }
   void TearDown() override
   {
      for (pid_t pid : kvtest::children()) kvtest::stop_pid(pid);
   }
};

TEST_P(Command_Lines, HelpVersionAndWhatIsRefused)
{
   const Program &p = GetParam();
   std::string bin = kvtest::bin_dir() + "/" + p.name;
   if (!kvtest::file_exists(bin)) GTEST_SKIP() << p.name << " is not built";
   const std::string prefix = std::string(p.name) + ": ";

   kvtest::Run_Result help = _run(p.name, {"--help"});
   ASSERT_EQ(help.status, 0) << help.err;
   EXPECT_EQ(help.err, "");
   std::vector<std::string> help_lines = kvtest::lines(help.out);
   ASSERT_FALSE(help_lines.empty());
   EXPECT_NE(help_lines[0].find(std::string("sage: ") + p.name + " "), std::string::npos)
      << help.out;

   const struct {
      std::vector<std::string> args;
      int status;
      std::string out;
      std::string err_first;  // the first line on standard error
   } cases[] = {
      {{"--version"}, 0, std::string(p.name) + " " KV_PROJECT_VERSION "\n", ""},
      {{"--bogus"}, 2, "", prefix + "unknown option \"--bogus\""},
      {{p.needs_value}, 2, "", prefix + p.needs_value + " needs a value"},
      {{"extra"}, 2, "", prefix + "unexpected argument \"extra\""},
      {{"extra", "--help"}, 2, "", prefix + "unexpected argument \"extra\""},
   };
   Tree before = _tree();
   for (const auto &c : cases) {
      SCOPED_TRACE(c.args[0]);
      kvtest::Run_Result r = _run(p.name, c.args);
      EXPECT_EQ(r.status, c.status) << r.err;
      EXPECT_EQ(r.out, c.out);
      std::vector<std::string> err = kvtest::lines(r.err);
      if (c.status == 0) {
         EXPECT_EQ(r.err, "");
         continue;
      }
      // The reason, then the usage.
      ASSERT_GE(err.size(), 2u) << r.err;
      EXPECT_EQ(err[0], c.err_first);
      EXPECT_EQ(err[1], help_lines[0]);
   }
   EXPECT_EQ(_tree(), before) << "a file was made or changed";
   EXPECT_FALSE(kvtest::file_exists(kvtest::pid_file())) << "a daemon was started";
   EXPECT_TRUE(kvtest::children().empty()) << "a process outlived the program";
}

INSTANTIATE_TEST_SUITE_P(
   Programs, Command_Lines,
   testing::Values(Program{"korvantis_dump", "--since"}, Program{"korvantis_exporter", "--top"},
                   Program{"korvantis_report", "--output"}, Program{"korvantis_top", "--at"}),
   [](const testing::TestParamInfo<Program> &info) { return std::string(info.param.name); });

}  // namespace
