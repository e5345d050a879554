// korvantis_top on a real terminal against a recording daemon: keys in and the screen out
// through tmux (its pane is the screen as a person sees it), and, through a pseudo-terminal
// of the test's own, the terminal restored whatever ends the program (q, Ctrl-C, SIGTERM,
// SIGHUP): the alternate screen left and the cursor shown after the last screen drawn. No
// colour with NO_COLOR; an unknown TERM is refused with a clear line; batch screens of the
// live machine.
#include <gtest/gtest.h>
#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "client_log_builder.h"
#include "test_support.h"
#include "top_pty.h"

namespace {

using namespace std::chrono_literals;

std::string _top_bin()
{
   return kvtest::bin_dir() + "/korvantis_top";
}

// The daemon of the test, recording: its live log holds a few seconds.
class TopTerminal : public ::testing::Test {
 protected:
   kvtest::Child daemon;
   void SetUp() override
   {
      daemon = kvtest::start_daemon(60s);
      ASSERT_TRUE(kvtest::wait_for(
         [] { return kvtest::snapshot_times(kvlog::file_bytes(kvtest::live_log())).size() >= 3; },
         60s));
   }
};

using kvtest::Pty_Run;

void _pty_start(Pty_Run &run, const std::string &term, bool no_colour = false)
{
   kvtest::pty_start(run, _top_bin(), {}, term, no_colour);
}

TEST_F(TopTerminal, TheTerminalIsRestoredWhateverEndsTheProgram)
{
   const struct {
      const char *name;
      const char *keys;  // typed, or nullptr to send the signal
      int signal;
   } ways[] = {
      {"q", "q", 0},
      {"Ctrl-C", "\x03", 0},
      {"SIGTERM", nullptr, SIGTERM},
      {"SIGHUP", nullptr, SIGHUP},
   };
   for (const auto &way : ways) {
      SCOPED_TRACE(way.name);
      Pty_Run run;
      _pty_start(run, "xterm");
      // The alternate screen, then a screen with the table.
      ASSERT_TRUE(run.read_until("\x1b[?1049h", 60s)) << run.out;
      ASSERT_TRUE(run.read_until("PID", 60s)) << run.out;
      ASSERT_TRUE(run.read_until("LIVE", 60s)) << run.out;
      if (way.keys)
         ASSERT_EQ(write(run.master, way.keys, strlen(way.keys)), ssize_t(strlen(way.keys)));
      else
         kill(run.pid, way.signal);
      EXPECT_EQ(run.finish(60s), 0) << run.out;
      size_t entered = run.out.rfind("\x1b[?1049h");
      size_t left = run.out.rfind("\x1b[?1049l");
      ASSERT_NE(left, std::string::npos) << "the alternate screen was not left";
      EXPECT_GT(left, entered);
      // The cursor shown and the keypad's application mode off, after the last screen.
      size_t last_screen = run.out.rfind("PID");
      EXPECT_NE(run.out.find("\x1b[?25h", last_screen), std::string::npos);
      EXPECT_NE(run.out.find("\x1b[?1l", last_screen), std::string::npos);
   }
}

// The colours of xterm's foreground (setaf), there unless NO_COLOR is set.
TEST_F(TopTerminal, NoColourWithNoColor)
{
   for (bool no_colour : {false, true}) {
      SCOPED_TRACE(no_colour ? "NO_COLOR=1" : "no NO_COLOR");
      Pty_Run run;
      _pty_start(run, "xterm", no_colour);
      ASSERT_TRUE(run.read_until("LIVE", 60s)) << run.out;
      ASSERT_TRUE(run.read_until("q quit", 60s)) << run.out;
      ASSERT_EQ(write(run.master, "q", 1), 1);
      EXPECT_EQ(run.finish(60s), 0);
      bool coloured = false;
      for (char c = '0'; c <= '7'; c++)
         coloured |= run.out.find(std::string("\x1b[3") + c + "m") != std::string::npos;
      EXPECT_EQ(coloured, !no_colour);
   }
}

// Batch against the recording daemon: screens of the live machine, one a second.
TEST_F(TopTerminal, BatchFollowsTheLiveLog)
{
   kvtest::Run_Result r = kvtest::run({_top_bin(), "-b", "-n", "2"}, 60s);
   ASSERT_EQ(r.status, 0) << r.err;
   EXPECT_TRUE(kvtest::efl_lines(r.raw_err).empty()) << r.raw_err;
   std::vector<std::string> tops;
   for (const std::string &line : kvtest::lines(r.out))
      if (line.find("korvantis_top  ") == 0) tops.push_back(line);
   ASSERT_EQ(tops.size(), 2u) << r.out;
   for (const std::string &top : tops) EXPECT_NE(top.find("  LIVE  "), std::string::npos) << top;
   // The daemon itself is among the processes.
   EXPECT_NE(r.out.find(" korvantis "), std::string::npos);
}

TEST_F(TopTerminal, AnUnknownTerminalIsRefusedClearly)
{
   Pty_Run run;
   _pty_start(run, "no-such-terminal-here");
   EXPECT_EQ(run.finish(60s), 1);
   EXPECT_NE(run.out.find("ERR: unknown terminal type \"no-such-terminal-here\""),
             std::string::npos)
      << run.out;
   EXPECT_EQ(run.out.find("\x1b["), std::string::npos) << "the terminal was changed";
}

// ---- tmux: the screen as it stands ------------------------------------------------------

struct Tmux {
   std::string socket;
   pid_t server = -1;
   explicit Tmux(const std::string &s) : socket(s) {}
   ~Tmux()
   {
      if (server > 0) kvtest::stop_pid(server);
   }
   kvtest::Run_Result run(std::vector<std::string> args)
   {
      args.insert(args.begin(), {"tmux", "-S", socket, "-f", "/dev/null"});
      return kvtest::run(args, 30s);
   }
   std::string screen()
   {
      return run({"capture-pane", "-p", "-t", "top"}).out;
   }
   bool shows(const std::string &what, std::chrono::milliseconds limit = 30s)
   {
      return kvtest::wait_for([&] { return screen().find(what) != std::string::npos; }, limit);
   }
   void keys(std::vector<std::string> keys)
   {
      keys.insert(keys.begin(), {"send-keys", "-t", "top"});
      run(keys);
   }
   // The program in a window of columns x rows; its status is shown when it ends.
   void start(const std::string &columns, const std::string &rows)
   {
      std::string command = _top_bin() + "; echo STATUS=$?; sleep 60";
      kvtest::Run_Result started = run(
         {"new-session", "-d", "-s", "top", "-x", columns, "-y", rows, "/bin/sh", "-c", command});
      ASSERT_EQ(started.status, 0) << started.err;
      server = pid_t(atoi(run({"display-message", "-p", "#{pid}"}).out.c_str()));
      ASSERT_GT(server, 1);
   }
};

// The rows of the process table on a screen.
int _rows(const std::string &screen)
{
   bool table = false;
   int rows = 0;
   for (const std::string &line : kvtest::lines(screen)) {
      if (line.find("    PID USER") == 0) {
         table = true;
         continue;
      }
      if (table && !line.empty() && line.find("q quit") != 0) rows++;
   }
   return rows;
}

TEST_F(TopTerminal, KeysInScreenOut)
{
   if (!kvtest::run({"/bin/sh", "-c", "command -v tmux"}).out.size()) GTEST_SKIP() << "no tmux";
   Tmux tmux(kvtest::home_dir() + "/tmux.socket");
   ASSERT_NO_FATAL_FAILURE(tmux.start("100", "30"));

   ASSERT_TRUE(tmux.shows("LIVE")) << tmux.screen();
   ASSERT_TRUE(tmux.shows("    PID USER")) << tmux.screen();
   EXPECT_TRUE(tmux.shows("q quit")) << tmux.screen();
   tmux.keys({"N"});
   EXPECT_TRUE(tmux.shows("sort pid")) << tmux.screen();
   tmux.keys({"N"});
   EXPECT_TRUE(tmux.shows("sort pid reversed")) << tmux.screen();
   int all_rows = _rows(tmux.screen());
   tmux.keys({"/", "KORVANTIS_T"});
   EXPECT_TRUE(tmux.shows("Filter: KORVANTIS_T")) << tmux.screen();
   tmux.keys({"Enter"});
   EXPECT_TRUE(tmux.shows("filter \"KORVANTIS_T\"")) << tmux.screen();
   // This program's row among the few left (those of the shell and tmux that started it).
   EXPECT_TRUE(tmux.shows(" korvantis_top ")) << tmux.screen();
   EXPECT_LT(_rows(tmux.screen()), all_rows) << tmux.screen();
   tmux.keys({"Escape"});
   EXPECT_TRUE(
      kvtest::wait_for([&] { return tmux.screen().find("filter \"") == std::string::npos; }, 30s))
      << tmux.screen();
   // A second back, then live again.
   tmux.keys({"Left"});
   EXPECT_TRUE(tmux.shows("-00:00:0")) << tmux.screen();
   tmux.keys({"l"});
   EXPECT_TRUE(tmux.shows("LIVE")) << tmux.screen();
   // A moment the record does not hold: said on the last line.
   tmux.keys({"g", "@1000", "Enter"});
   EXPECT_TRUE(tmux.shows("no record at")) << tmux.screen();
   tmux.keys({"h"});
   EXPECT_TRUE(tmux.shows("sort by CPU")) << tmux.screen();
   tmux.keys({"Escape"});
   // A smaller terminal: the screen is drawn again at once (no key), within 80x24.
   tmux.run({"resize-window", "-t", "top", "-x", "80", "-y", "24"});
   EXPECT_TRUE(kvtest::wait_for(
      [&] {
         std::vector<std::string> lines = kvtest::lines(tmux.screen());
         return lines.size() == 24 && lines[23].find("q quit") == 0 &&
                lines[0].find("korvantis_top") == 0;
      },
      30s))
      << tmux.screen();
   tmux.keys({"q"});
   EXPECT_TRUE(tmux.shows("STATUS=0")) << tmux.screen();
}

// A day kept under days/: a process's history offers b, and b reads a day further back.
TEST_F(TopTerminal, HistoryGoesBackADayWithB)
{
   if (!kvtest::run({"/bin/sh", "-c", "command -v tmux"}).out.size()) GTEST_SKIP() << "no tmux";
   time_t now = time(nullptr);
   std::filesystem::create_directories(kvtest::log_dir() + "/days/" +
                                       korvantis_day_name(now - 30 * 3600));
   Tmux tmux(kvtest::home_dir() + "/tmux.socket");
   ASSERT_NO_FATAL_FAILURE(tmux.start("200", "40"));
   ASSERT_TRUE(tmux.shows("    PID USER")) << tmux.screen();
   tmux.keys({"Enter"});
   ASSERT_TRUE(tmux.shows("b the day before")) << tmux.screen();
   std::string two_days_back = "from " + korvantis_day_name(now - 2 * 86400);
   EXPECT_EQ(tmux.screen().find(two_days_back), std::string::npos) << tmux.screen();
   tmux.keys({"b"});
   EXPECT_TRUE(tmux.shows(two_days_back)) << tmux.screen();
   tmux.keys({"q"});
   EXPECT_TRUE(tmux.shows("STATUS=0")) << tmux.screen();
}

}  // namespace
