// The environment every program meets: HOME unset, empty, relative or missing stops each
// program on the user's files with one "ERR:" line and status 1, before anything is made;
// the daemon's queries need only the socket's place; and what the daemon makes is the
// user's alone whatever the umask.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool exists_no_follow(const std::string &path)
{
   struct stat st;
   return lstat(path.c_str(), &st) == 0;
}

// Every name below a directory, the directory itself left out.
std::set<std::string> tree(const std::string &dir)
{
   std::set<std::string> names;
   std::error_code ec;
   for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
        it.increment(ec))
      names.insert(it->path().string());
   return names;
}

// A scratch directory the programs run in, holding a directory "home": a relative HOME of
// that name would be one if a program took it.
struct Scratch {
   std::string dir = kvtest::home_dir() + "/scratch";
   std::string saved;
   Scratch()
   {
      fs::create_directories(dir + "/home");
      saved = fs::current_path().string();
      fs::current_path(dir);
   }
   ~Scratch()
   {
      fs::current_path(saved);
   }
};

struct Home_Case {
   const char *name;
   std::vector<std::string> env;
   std::vector<std::string> unset;
   std::string err;
};

std::vector<Home_Case> home_cases()
{
   const std::string missing = kvtest::home_dir() + "/missing";
   return {
      {"unset", {}, {"HOME"}, "ERR: HOME is not set\n"},
      {"empty", {"HOME="}, {}, "ERR: HOME is not set\n"},
      {"relative", {"HOME=home"}, {}, "ERR: HOME (home) is not an existing absolute directory\n"},
      {"missing",
       {"HOME=" + missing},
       {},
       "ERR: HOME (" + missing + ") is not an existing absolute directory\n"},
      // The paths below it would not fit: never a cut one naming another directory.
      {"too long", {"HOME=/" + std::string(1100, 'h')}, {}, "ERR: HOME is too long\n"},
   };
}

// The runtime directory as the tests set it, as none, and empty (which counts as none).
struct Runtime_Case {
   const char *name;
   std::vector<std::string> env;
   std::vector<std::string> unset;
};

const Runtime_Case kRuntimeCases[] = {
   {"runtime directory", {}, {}},
   {"no runtime directory", {}, {"XDG_RUNTIME_DIR"}},
   {"empty runtime directory", {"XDG_RUNTIME_DIR="}, {}},
};

struct Program_Case {
   const char *name;
   std::vector<std::string> args;  // after the program's path
   const char *program;            // in the build's bin directory
   bool socket_only;               // refused only when no runtime directory is usable either
};

const Program_Case kPrograms[] = {
   {"daemon", {}, "korvantis", false},
   {"launcher", {}, "korvantis_start", false},
   {"example_client", {}, "korvantis_client", false},
   {"example_client_follow", {"-F"}, "korvantis_client", false},
   {"dump", {}, "korvantis_dump", false},
   {"report", {}, "korvantis_report", false},
   {"top", {"-b"}, "korvantis_top", false},
   {"exporter", {"--listen=127.0.0.1:0"}, "korvantis_exporter", false},
   {"ping", {"-p"}, "korvantis", true},
   {"stop", {"-s"}, "korvantis", true},
   {"interval", {"--interval-fast"}, "korvantis", true},
};

// What an empty or lost HOME would make at the root of the file system.
const char *const kRootNames[] = {"/.ecore", "/.run", "/.cache/korvantis", "/.config/korvantis"};

struct Refusals : testing::TestWithParam<Program_Case> {};

// Each HOME that names no directory of the user's, with each runtime directory: one line,
// status 1 (no abort), nothing made anywhere (the scratch directory, the missing HOME, the
// runtime directory, the root), and no daemon started.
TEST_P(Refusals, EveryUnusableHomeGivesOneLineAndNothingIsMade)
{
   const Program_Case &p = GetParam();
   std::string path = kvtest::bin_dir() + "/" + p.program;
   if (!kvtest::file_exists(path)) GTEST_SKIP() << p.program << " is not built here";
   kvtest::adopt_orphans();
   std::vector<std::string> argv = {path};
   argv.insert(argv.end(), p.args.begin(), p.args.end());
   std::set<std::string> at_root;
   for (const char *name : kRootNames)
      if (exists_no_follow(name)) at_root.insert(name);

   Scratch scratch;
   const std::set<std::string> before = tree(scratch.dir);
   for (const Home_Case &h : home_cases()) {
      for (const Runtime_Case &rt : kRuntimeCases) {
         // With a usable runtime directory the queries have their socket: see Queries below.
         if (p.socket_only && rt.env.empty() && rt.unset.empty()) continue;
         SCOPED_TRACE(std::string(h.name) + " HOME, " + rt.name);
         std::vector<std::string> env = h.env, unset = h.unset;
         env.insert(env.end(), rt.env.begin(), rt.env.end());
         unset.insert(unset.end(), rt.unset.begin(), rt.unset.end());
         auto r = kvtest::run(argv, 60s, env, unset);
         EXPECT_EQ(r.status, 1) << r.raw_err;
         EXPECT_EQ(r.raw_err, h.err);
         EXPECT_EQ(r.out, "");
         EXPECT_EQ(tree(scratch.dir), before);
         EXPECT_FALSE(exists_no_follow(kvtest::home_dir() + "/missing"));
         EXPECT_EQ(tree(kvtest::runtime_dir()), std::set<std::string>{});
         for (const char *name : kRootNames) {
            if (!at_root.count(name)) {
               EXPECT_FALSE(exists_no_follow(name)) << name;
            }
         }
         EXPECT_TRUE(kvtest::children().empty()) << "a program was left running";
      }
   }
}

INSTANTIATE_TEST_SUITE_P(Programs, Refusals, testing::ValuesIn(kPrograms),
                         [](const testing::TestParamInfo<Program_Case> &info) {
                            return std::string(info.param.name);
                         });

// The queries need the socket only: with the runtime directory, any HOME will do.
TEST(Queries, NeedOnlyTheRuntimeDirectory)
{
   kvtest::Child d = kvtest::start_daemon(20s);
   Scratch scratch;
   for (const Home_Case &h : home_cases()) {
      SCOPED_TRACE(std::string(h.name) + " HOME");
      auto r = kvtest::run({kvtest::daemon_bin(), "-p"}, 30s, h.env, h.unset);
      EXPECT_EQ(r.status, 0) << r.raw_err;
      EXPECT_EQ(r.out, "PONG\n");
      r = kvtest::run({kvtest::daemon_bin(), "--interval-normal"}, 30s, h.env, h.unset);
      EXPECT_EQ(r.status, 0) << r.raw_err;
      EXPECT_EQ(r.out, "OK\n");
   }
   auto r = kvtest::run({kvtest::daemon_bin(), "-s"}, 30s, {}, {"HOME"});
   EXPECT_EQ(r.status, 0) << r.raw_err;
   EXPECT_EQ(r.out, "STOPPING\n");
   EXPECT_EQ(d.wait(20s), 0) << d.err();
   EXPECT_EQ(tree(scratch.dir), std::set<std::string>{scratch.dir + "/home"});
}

// Without a usable runtime directory the socket is below HOME, for the daemon and its
// queries alike: an empty one is none (nothing is made below "/").
TEST(Queries, EmptyRuntimeDirectoryIsNone)
{
   bool ecore_at_root = exists_no_follow("/.ecore");
   const std::vector<std::string> none = {"XDG_RUNTIME_DIR"};
   const std::vector<std::string> empty = {"XDG_RUNTIME_DIR="};
   kvtest::Child d = kvtest::spawn({kvtest::daemon_bin()}, empty);
   auto ping = [](const std::vector<std::string> &env, const std::vector<std::string> &unset) {
      return kvtest::run({kvtest::daemon_bin(), "-p"}, 30s, env, unset);
   };
   ASSERT_TRUE(kvtest::wait_for([&] { return ping(empty, {}).status == 0; }, 20s)) << d.err();
   EXPECT_EQ(ping({}, none).out, "PONG\n");
   if (!ecore_at_root) {
      EXPECT_FALSE(exists_no_follow("/.ecore"));
   }
   EXPECT_FALSE(exists_no_follow(kvtest::runtime_dir() + "/.ecore"));
   struct stat st;
   EXPECT_TRUE(lstat((kvtest::home_dir() + "/.run/.ecore/korvantis/0").c_str(), &st) == 0 &&
               S_ISSOCK(st.st_mode))
      << "the socket is below HOME";
   auto r = kvtest::run({kvtest::daemon_bin(), "-s"}, 30s, {}, none);
   EXPECT_EQ(r.out, "STOPPING\n");
   EXPECT_EQ(d.wait(20s), 0) << d.err();
}

// The mode of a path without its type bits; -1 when it does not exist.
int mode_of(const std::string &path)
{
   struct stat st;
   if (lstat(path.c_str(), &st) != 0) return -1;
   return int(st.st_mode & 07777);
}

struct Umask_Case {
   const char *name;
   mode_t mask;
   bool runtime_dir;
};

struct Modes : testing::TestWithParam<Umask_Case> {};

// What the daemon makes (~/.config too, the socket's directories below the runtime
// directory or, without one, below HOME) is 0700 and 0600 whatever the umask it was
// started with; a file written where the user asked follows the umask.
TEST_P(Modes, WhatTheDaemonMakesIsPrivate)
{
   const Umask_Case &c = GetParam();
   const std::string home = kvtest::home_dir();
   std::vector<std::string> unset;
   std::string run = kvtest::runtime_dir();
   if (!c.runtime_dir) {
      unset = {"XDG_RUNTIME_DIR"};
      run = home + "/.run";
   }
   // The programs started here inherit it.
   struct Umask {
      mode_t old;
      explicit Umask(mode_t mask) : old(umask(mask)) {}
      ~Umask()
      {
         umask(old);
      }
   } mask(c.mask);
   kvtest::Child d = kvtest::spawn({kvtest::daemon_bin()}, {}, unset);
   auto ping = [&] { return kvtest::run({kvtest::daemon_bin(), "-p"}, 30s, {}, unset).status; };
   ASSERT_TRUE(kvtest::wait_for([&] { return ping() == 0; }, 20s)) << d.err();
   ASSERT_TRUE(kvtest::wait_for(
      [] { return !kvtest::snapshot_times(kvtest::read_file(kvtest::live_log())).empty(); }, 20s));
   std::string dump_out = home + "/dump.json";
   auto dump = kvtest::run({kvtest::bin_dir() + "/korvantis_dump", "--output", dump_out});
   EXPECT_EQ(dump.status, 0) << dump.raw_err;

   const std::string socket = run + "/.ecore/korvantis/0";
   const struct {
      std::string path;
      int mode;
   } expected[] = {
      {home + "/.config", 0700},         {home + "/.config/korvantis", 0700},
      {kvtest::config_path(), 0600},     {kvtest::log_dir(), 0700},
      {kvtest::live_log(), 0600},        {kvtest::pid_file(), 0600},
      {kvtest::lock_file(), 0600},       {run + "/.ecore", 0700},
      {run + "/.ecore/korvantis", 0700}, {socket, 0600},
   };
   for (const auto &e : expected) EXPECT_EQ(mode_of(e.path), e.mode) << e.path;
   EXPECT_EQ(mode_of(dump_out), int(0666 & ~c.mask)) << "--output follows the umask";

   auto r = kvtest::run({kvtest::daemon_bin(), "-s"}, 30s, {}, unset);
   EXPECT_EQ(r.status, 0) << r.raw_err;
   EXPECT_EQ(d.wait(20s), 0) << d.err();
}

const Umask_Case kUmasks[] = {
   {"umask_0", 0, true},
   {"umask_022", 022, true},
   {"umask_0_no_runtime_directory", 0, false},
   {"umask_022_no_runtime_directory", 022, false},
};

INSTANTIATE_TEST_SUITE_P(Daemon, Modes, testing::ValuesIn(kUmasks),
                         [](const testing::TestParamInfo<Umask_Case> &info) {
                            return std::string(info.param.name);
                         });

}  // namespace
