// korvantis_top's screen as a function of the rebuilt state and the view, against small logs
// written with the product's own writer and read back through the client library: the order
// and the filter of the process table, the past with a process that has ended since, hostile
// names made visible and harmless, what the header hides, the units, the layout at 80x24 and
// at larger sizes, and a process's history and the timeline read from the record.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client_log_builder.h"
#include "korvantis_text.h"
#include "korvantis_window.h"
#include "test_support.h"
#include "top_record.h"
#include "top_load.h"
#include "top_screen.h"
#include "top_text.h"

namespace {

using namespace kvtop;

// ---- text -----------------------------------------------------------------------

TEST(TopText, HostileBytesBecomeVisibleText)
{
   // This test has no fixture class whose SetUp would do it, so it sets the locale itself before
   // any width is measured.
   ASSERT_TRUE(top_locale_set());
   // Three visible forms are expected: a caret pair for an ASCII control (2 columns), \xNN for a
   // byte that is not valid UTF-8 (4), and <U+NNNN> for a C1, direction or zero-width character
   // (8). So a\nb\tc\rd takes 4 letters and 3 pairs, 10 columns. Some raw strings are split in two
   // because a hex escape would otherwise swallow the hex digit after it.
   struct Case {
      std::string raw;
      std::string shown;
      int columns;
   } const cases[] = {
      {"\x1b[31mred", "^[[31mred", 9},
      {"\x1b]0;title\x07", "^[]0;title^G", 12},
      {"a\nb\tc\rd", "a^Jb^Ic^Md", 10},
      {"del\x7f", "del^?", 5},
      {"\xff\xfe", "\\xFF\\xFE", 8},
      {"cut \xe2\x82", "cut \\xE2\\x82", 12},
      {"\xc2\x9b"
       "2J",
       "<U+009B>2J", 10},  // the one-byte CSI of C1
      {"\xe2\x80\xae"
       "evil",
       "<U+202E>evil", 12},           // a direction override
      {"e\xcc\x81", "e<U+0301>", 9},  // a combining accent of no width
      {"\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac", 4},  // two wide characters
      {"caf\xc3\xa9", "caf\xc3\xa9", 4},
   };
   for (const Case &c : cases) {
      Line line;
      // The return value counts screen columns, not bytes or characters. The line starts empty, so
      // it must equal the line's whole width.
      int added = line_put(line, c.raw);
      EXPECT_EQ(line_text(line), c.shown) << c.shown;
      EXPECT_EQ(added, c.columns) << c.shown;
      EXPECT_EQ(line.columns(), c.columns) << c.shown;
   }
   // A wide character that would cross the limit is left out whole.
   Line line;
   // Each character takes two columns. With a limit of 3 the first fits and the second would end
   // at 4, so the third column stays unused instead of holding half a character.
   EXPECT_EQ(line_put(line, "\xe6\x97\xa5\xe6\x9c\xac", ATTR_NORMAL, 3), 2);
   EXPECT_EQ(line.columns(), 2);
}

// Rebuilds the state of second t from the record. A function that returns a value cannot use
// ASSERT, so a failed load is reported with its message and the test goes on with whatever state
// there is.
Top_State _at(uint32_t t)
{
   Top_State state;
   std::string error;
   EXPECT_TRUE(top_moment_load(t, &state, &error)) << error;
   return state;
}

std::vector<std::string> _texts(const Top_Screen &screen)
{
   std::vector<std::string> out;
   for (const Line &l : screen.lines) out.push_back(line_text(l));
   return out;
}

// The pids of the table's rows, in order.
std::vector<int32_t> _pids(const Top_Screen &screen)
{
   // Rows count only after the header line, and the first line after it without a leading number
   // ends the table. A screen without the header gives an empty vector, the same as a table
   // without rows.
   std::vector<int32_t> pids;
   bool table = false;
   for (const std::string &t : _texts(screen)) {
      if (t.find("    PID USER") == 0) {
         table = true;
         continue;
      }
      if (!table) continue;
      char *end = nullptr;
      long pid = strtol(t.c_str(), &end, 10);
      // When strtol finds no digits it leaves end at the start of the text, which tells a line
      // without a number from a pid.
      if (end == t.c_str()) break;
      pids.push_back(int32_t(pid));
   }
   return pids;
}

std::string _joined(const Top_Screen &screen)
{
   std::string all;
   // The line break keeps a search from matching text that runs over from one line into the next.
   for (const std::string &t : _texts(screen)) all += t + "\n";
   return all;
}

class TopScreen : public ::testing::Test {
 protected:
   void SetUp() override
   {
      ASSERT_TRUE(top_locale_set());
   }
   // A view for plain output: no height is set, since batch output is not fitted to a screen, and
   // live is false because the moments shown are past ones.
   Top_View batch() const
   {
      Top_View v;
      v.batch = true;
      v.width = 120;
      v.now = time(nullptr);
      v.live = false;
      return v;
   }
};

// The state is that of the last recorded second, when the brief process has ended, so six pids
// remain. Reversing must give the exact mirror of the list, as the pairs for SORT_CPU and SORT_PID
// show.
TEST_F(TopScreen, SortsByEachKeyAndReverses)
{
   Record r = record();
   Top_State state = _at(r.t0 + SECONDS - 1);
   struct Case {
      Top_Sort sort;
      bool reverse;
      std::vector<int32_t> pids;
   } const cases[] = {
      {SORT_CPU, false, {PID_HOG, PID_WORKER, PID_HOSTILE, PID_WIDE, PID_ROOTS, PID_NOBODY}},
      {SORT_CPU, true, {PID_NOBODY, PID_ROOTS, PID_WIDE, PID_HOSTILE, PID_WORKER, PID_HOG}},
      {SORT_MEM, false, {PID_ROOTS, PID_WIDE, PID_WORKER, PID_HOSTILE, PID_NOBODY, PID_HOG}},
      {SORT_TIME, false, {PID_ROOTS, PID_WORKER, PID_HOG, PID_WIDE, PID_HOSTILE, PID_NOBODY}},
      {SORT_PID, false, {PID_WORKER, PID_HOG, PID_ROOTS, PID_NOBODY, PID_HOSTILE, PID_WIDE}},
      {SORT_PID, true, {PID_WIDE, PID_HOSTILE, PID_NOBODY, PID_ROOTS, PID_HOG, PID_WORKER}},
      {SORT_COMMAND, false, {PID_HOSTILE, PID_NOBODY, PID_HOG, PID_WORKER, PID_ROOTS, PID_WIDE}},
      {SORT_IO, false, {PID_HOG, PID_WORKER, PID_ROOTS, PID_NOBODY, PID_HOSTILE, PID_WIDE}},
   };
   // One loaded state serves all the cases, with a new view for each, so no order carries over
   // from the case before.
   for (const Case &c : cases) {
      Top_View v = batch();
      v.sort = c.sort;
      v.reverse = c.reverse;
      EXPECT_EQ(_pids(top_screen(state, v)), c.pids) << int(c.sort) << " " << c.reverse;
   }
}

// The filter matches any part of the command or its arguments. An empty one keeps all six
// processes, in the same order as SORT_CPU above, since the view's sort is left at its default.
TEST_F(TopScreen, FiltersOnCommandOrArgumentsIgnoringCase)
{
   Record r = record();
   Top_State state = _at(r.t0 + SECONDS - 1);
   struct Case {
      const char *filter;
      std::vector<int32_t> pids;
   } const cases[] = {
      {"WORK", {PID_WORKER}},
      {"zeta", {PID_ROOTS}},
      {"/usr/bin/ALPHA", {PID_NOBODY}},  // only in the arguments
      {"--wide", {PID_WIDE}},
      {"boom", {PID_HOSTILE}},
      {"", {PID_HOG, PID_WORKER, PID_HOSTILE, PID_WIDE, PID_ROOTS, PID_NOBODY}},
      {"nothing-like-it", {}},
   };
   for (const Case &c : cases) {
      Top_View v = batch();
      v.filter = c.filter;
      Top_Screen screen = top_screen(state, v);
      EXPECT_EQ(_pids(screen), c.pids) << c.filter;
      // Only the last case has no pids, which is why its filter can stand literally in the
      // expected message.
      if (c.pids.empty()) {
         EXPECT_NE(_joined(screen).find("no process matches \"nothing-like-it\""),
                   std::string::npos);
      }
   }
}

TEST_F(TopScreen, ThePastShowsAProcessThatHasEndedSince)
{
   Record r = record();
   Top_View v = batch();
   v.sort = SORT_PID;
   // Loads the state anew for each moment asked, so each answer comes from the record and not from
   // a state already rebuilt.
   auto has_brief = [&](uint32_t t) {
      std::vector<int32_t> pids = _pids(top_screen(_at(t), v));
      return std::find(pids.begin(), pids.end(), PID_BRIEF) != pids.end();
   };
   // Both ends belong to the life of the process: it is there in the seconds brief_from and
   // brief_to, and absent one second before the first.
   EXPECT_FALSE(has_brief(r.brief_from - 1));
   EXPECT_TRUE(has_brief(r.brief_from));
   EXPECT_TRUE(has_brief(r.brief_to));
   EXPECT_FALSE(has_brief(r.t0 + SECONDS - 1));
   // The top line says how far back the moment is, and when.
   Top_State state = _at(r.brief_from);
   // 3723 seconds are 1 hour, 2 minutes and 3 seconds, the -01:02:03 looked for below. The view's
   // now is set by hand so the distance does not depend on the clock.
   v.now = time_t(r.brief_from) + 3723;
   std::string top = _texts(top_screen(state, v))[0];
   EXPECT_NE(top.find("-01:02:03"), std::string::npos) << top;
   EXPECT_EQ(top.find("LIVE"), std::string::npos) << top;
   // Before the record and in the future: none.
   std::string error;
   EXPECT_FALSE(top_moment_load(r.t0 - 100, &state, &error));
   EXPECT_NE(error.find("no record at"), std::string::npos);
   // A moment ahead of the clock is refused too, instead of being answered with the latest record.
   EXPECT_FALSE(top_moment_load(uint32_t(time(nullptr)) + 100, &state, &error));
}

TEST_F(TopScreen, HostileNamesNeverReachTheTerminalRaw)
{
   Record r = record();
   Top_State state = _at(r.t0 + SECONDS - 1);
   // Three widths in both modes, since cutting a line at a narrow width must not leave half an
   // escape or half a character either.
   for (int width : {80, 120, 200}) {
      for (bool batch_mode : {true, false}) {
         Top_View v = batch();
         v.batch = batch_mode;
         v.width = width;
         v.height = 40;
         v.sort = SORT_PID;
         Top_Screen screen = top_screen(state, v);
         for (const Line &l : screen.lines) {
            EXPECT_LE(l.columns(), width);
            // Checks the cells themselves: no control below 0x20 that takes room, no DEL and no C1
            // control. Cells of width 0 are let off the first condition only.
            for (const Cell &c : l.cells)
               EXPECT_FALSE((c.ch < 0x20 && c.width > 0) || c.ch == 0x7F ||
                            (c.ch >= 0x80 && c.ch < 0xA0))
                  << unsigned(c.ch);
            std::string text = line_text(l);
            // Bytes from 0x80 up are let through here because valid UTF-8 needs them; whether they
            // are well formed is the check after this one.
            for (unsigned char b : text) EXPECT_TRUE(b >= 0x20 && b != 0x7F) << int(b);
            std::string scratch;
            // The result points at the text itself only when nothing had to be replaced, so
            // comparing the two pointers proves the line was valid UTF-8 already.
            EXPECT_EQ(utf8_clean(text, &scratch).data(), text.data()) << "invalid UTF-8";
         }
         std::string all = _joined(screen);
         EXPECT_NE(all.find("^[]0;pwned^G"), std::string::npos) << all;
         // The whole hostile command is looked for only at 200 columns, as a narrower row may cut
         // it; the shorter title sequence must show at each width.
         if (width >= 200) {
            EXPECT_NE(all.find("^[[H^[[31m\\xFF\\xFE<U+009B>1;1H^M^Jboom"), std::string::npos)
               << all;
            EXPECT_NE(all.find("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e --wide"), std::string::npos);
         }
      }
   }
}

TEST_F(TopScreen, HeaderHidesPseudoFileSystemsAndIdleInterfaces)
{
   Record r = record();
   Top_State state = _at(r.t0 + SECONDS - 1);
   Top_View v = batch();
   std::string all = _joined(top_screen(state, v));
   EXPECT_NE(all.find("/mnt/1 25% of 1.0 TiB"), std::string::npos) << all;
   EXPECT_EQ(all.find("/sys/fs/cgroup"), std::string::npos) << all;
   EXPECT_NE(all.find("eth1 rx 2.0 KiB/s tx 0 B/s"), std::string::npos) << all;
   EXPECT_EQ(all.find("dummy0"), std::string::npos) << all;
   // The figures this machine may lack: batteries, AC, fans, video memory.
   EXPECT_NE(all.find("bat1 50.0% X1"), std::string::npos) << all;
   EXPECT_NE(all.find("AC on"), std::string::npos) << all;
   EXPECT_NE(all.find("fan1 1200 RPM"), std::string::npos) << all;
   EXPECT_NE(all.find("GPU0 1.0 GiB/4.0 GiB"), std::string::npos) << all;
   EXPECT_NE(all.find("6.0 GiB/16.0 GiB"), std::string::npos) << all;
   // The state stays the same and only the view changes, so the pseudo file systems were hidden in
   // drawing and not lost in loading.
   v.all_file_systems = true;
   all = _joined(top_screen(state, v));
   EXPECT_NE(all.find("/sys/fs/cgroup"), std::string::npos) << all;
}

TEST_F(TopScreen, RowsShowUserUnitsAndTime)
{
   Record r = record();
   Top_State state = _at(r.t0 + SECONDS - 1);
   Top_View v = batch();
   v.sort = SORT_PID;
   std::vector<std::string> texts = _texts(top_screen(state, v));
   // Gives the first line that begins with this pid, or an empty string, on which the searches
   // below fail. Text without a leading number reads as 0, so this works only for pids other than
   // 0.
   auto row = [&](int32_t pid) {
      for (const std::string &t : texts)
         if (strtol(t.c_str(), nullptr, 10) == pid && t.find("PID") == std::string::npos) return t;
      return std::string();
   };
   EXPECT_NE(row(PID_ROOTS).find(" root "), std::string::npos) << row(PID_ROOTS);
   EXPECT_NE(row(PID_ROOTS).find("64.0 MiB"), std::string::npos) << row(PID_ROOTS);
   EXPECT_NE(row(PID_ROOTS).find("256.0 MiB"), std::string::npos) << row(PID_ROOTS);
   // An hour of CPU time gets an hours field, while the worker's 5 seconds below are shown as
   // minutes, seconds and hundredths.
   EXPECT_NE(row(PID_ROOTS).find("1:00:00.00"), std::string::npos) << row(PID_ROOTS);
   // A uid without a user name is shown as its number. The spaces on both sides keep it from
   // matching inside a longer one.
   EXPECT_NE(row(PID_NOBODY).find(" " + std::to_string(NO_SUCH_UID) + " "), std::string::npos)
      << row(PID_NOBODY);
   EXPECT_NE(row(PID_WORKER).find("00:05.00"), std::string::npos) << row(PID_WORKER);
}

TEST_F(TopScreen, FitsEachSizeAndUsesTheRoom)
{
   Record r = record();
   Top_State state = _at(r.t0 + SECONDS - 1);
   // Starts below any real count so that the first size passes; from then on a larger screen must
   // show more rows than the one before.
   int previous_rows = -1;
   for (auto [w, h] : std::vector<std::pair<int, int>>{{80, 24}, {100, 30}, {200, 60}}) {
      for (bool timeline : {false, true}) {
         Top_View v;
         v.width = w;
         v.height = h;
         v.now = time(nullptr);
         v.show_timeline = timeline;
         Top_Screen screen = top_screen(state, v);
         ASSERT_EQ(int(screen.lines.size()), h) << w << "x" << h;
         // On a terminal each line is filled to the full width, not merely kept within it, so that
         // nothing of an earlier screen can remain at its right.
         for (const Line &l : screen.lines) EXPECT_EQ(l.columns(), w) << w << "x" << h;
         EXPECT_GE(screen.table_rows, 4);
         // The timeline takes lines from the table, so only screens without it are compared in row
         // count. Both kinds must still leave at least four rows.
         if (!timeline) {
            EXPECT_GT(screen.table_rows, previous_rows);
            previous_rows = screen.table_rows;
         }
         std::vector<std::string> texts = _texts(screen);
         EXPECT_EQ(texts.back().find("q quit"), 0u) << texts.back();
      }
   }
}

// Width and height are left at the view's defaults. The phrases must appear whole, so a help text
// that grows too wide or too long for that size fails here.
TEST_F(TopScreen, HelpFitsTheSmallestScreen)
{
   Record r = record();
   Top_View v;
   v.now = time(nullptr);
   v.help = true;
   std::string all = _joined(top_screen(_at(r.t0 + SECONDS - 1), v));
   for (const char *whole :
        {"q Ctrl-C  quit", "-15m, -2h", "pseudo file systems too", "Esc clears it"})
      EXPECT_NE(all.find(whole), std::string::npos) << whole << "\n" << all;
}

// With 64 cores, a line for each would push the table off both screens, so they have to share
// lines.
TEST_F(TopScreen, ManyCoresFoldIntoColumns)
{
   Record r = record(64);
   Top_State state = _at(r.t0 + SECONDS - 1);
   ASSERT_EQ(state.cores.size(), 64u);
   for (auto [w, h] : std::vector<std::pair<int, int>>{{80, 24}, {200, 50}}) {
      Top_View v;
      v.width = w;
      v.height = h;
      v.now = time(nullptr);
      Top_Screen screen = top_screen(state, v);
      ASSERT_EQ(int(screen.lines.size()), h);
      EXPECT_GE(screen.table_rows, 4) << w;
      // Takes a line with a bracket and a percent sign for a core line, apart from the two memory
      // bars. Another line that slips in can only raise the count, so it cannot hide a failure.
      // The limit of 64 / 4 allows 15 lines at most.
      int core_lines = 0;
      for (const std::string &t : _texts(screen))
         if (t.find('[') != std::string::npos && t.find('%') != std::string::npos &&
             t.find("Mem") != 0 && t.find("Swp") != 0)
            core_lines++;
      EXPECT_LT(core_lines, 64 / 4) << w;  // several cores a line
   }
   // Batch shows every core.
   Top_View v = batch();
   std::string all = _joined(top_screen(state, v));
   EXPECT_NE(all.find("cpu63"), std::string::npos);
   EXPECT_NE(all.find("cpu0"), std::string::npos);
}

TEST_F(TopScreen, SelectionMovesAndFollowsItsProcess)
{
   Record r = record();
   Top_State state = _at(r.t0 + SECONDS - 1);
   Top_View v;
   v.now = time(nullptr);
   top_view_home(v, state, false);
   EXPECT_EQ(v.selected_pid, PID_HOG);
   top_view_move(v, state, 1);
   EXPECT_EQ(v.selected_pid, PID_WORKER);
   // A step far beyond the end stops at the last of the six rows, which is PID_NOBODY in CPU
   // order, and does not wrap round.
   top_view_move(v, state, 100);
   EXPECT_EQ(v.selected_pid, PID_NOBODY);
   top_view_home(v, state, false);
   top_view_move(v, state, 1);
   // Another order: the selection stays on its process.
   v.sort = SORT_PID;
   // A move by 0 keeps the process and finds its row again. The worker was in row 1 by CPU and is
   // first by pid, so selected must become 0; keeping the old index would have put the selection
   // on the hog.
   top_view_move(v, state, 0);
   EXPECT_EQ(v.selected_pid, PID_WORKER);
   EXPECT_EQ(v.selected, 0);
   Top_Screen screen = top_screen(state, v);
   int selected_rows = 0;
   // The test for an empty line comes first because cells[0] is read right after it. Exactly one
   // line may carry the selection.
   for (const Line &l : screen.lines)
      if (!l.cells.empty() && l.cells[0].attr == ATTR_SELECTED) selected_rows++;
   EXPECT_EQ(selected_rows, 1);
}

TEST_F(TopScreen, HistoryOfAProcessAndTimelineOfTheRecord)
{
   Record r = record();
   uint32_t now = uint32_t(time(nullptr));
   uint32_t from = now - TOP_HISTORY_SPAN;
   // The loads ask this callback whether to go on; returning false ends them early, as the last
   // lines of this test do.
   auto go_on = [](int) { return true; };

   Top_History brief;
   brief.pid = PID_BRIEF;
   // A process is known by its pid and start time together, so the start has to be the one the
   // record was written with.
   brief.start = 1700000000 + PID_BRIEF;
   brief.command = "brief";
   top_history_load(brief, from, now, go_on);
   EXPECT_TRUE(brief.done);
   EXPECT_EQ(brief.first_seen, r.brief_from);
   EXPECT_EQ(brief.last_seen, r.brief_to);
   EXPECT_TRUE(brief.ended);
   // A moment's bucket is its distance from the start of the span divided by the seconds in a
   // bucket. The assertion after it guards the indexing.
   size_t at = (r.brief_from - from) / brief.step;
   ASSERT_LT(at, brief.cpu.size());
   EXPECT_EQ(brief.cpu[at], 3);
   EXPECT_EQ(brief.rss[at], double(1 << 20));
   // A negative value marks a bucket without a record, so that 0 can still mean an idle process.
   EXPECT_LT(brief.cpu[0], 0) << "no record a day ago";

   Top_History hog;
   hog.pid = PID_HOG;
   hog.start = 1700000000 + PID_HOG;
   top_history_load(hog, from, now, go_on);
   EXPECT_FALSE(hog.ended);
   EXPECT_EQ(hog.io[(r.t0 - from) / hog.step], double(1 << 20));
   // Another start of the same pid is another process.
   Top_History other;
   other.pid = PID_HOG;
   other.start = 12345;
   top_history_load(other, from, now, go_on);
   // A first_seen of 0 means the process was not met anywhere in the span, although the pid itself
   // is in the record.
   EXPECT_EQ(other.first_seen, 0u);

   Top_View v;
   v.now = now;
   // The view holds only a pointer, so brief has to live as long as the view draws it.
   v.history = &brief;
   Top_State state = _at(r.t0 + SECONDS - 1);
   std::string all = _joined(top_screen(state, v));
   EXPECT_NE(all.find("PID 107 brief"), std::string::npos) << all;
   EXPECT_NE(all.find("ended"), std::string::npos) << all;
   EXPECT_NE(all.find("CPU% (top"), std::string::npos) << all;
   EXPECT_NE(all.find("RSS (top 1.0 MiB)"), std::string::npos) << all;

   Top_Timeline timeline;
   top_timeline_load(timeline, from, now, go_on);
   EXPECT_TRUE(timeline.done);
   // The mean over the cores: 0 + 10 + 20 + 30 is 60, over four cores 15.
   EXPECT_EQ(timeline.busy[(r.t0 - from) / timeline.step], 15);  // cores at 0, 10, 20, 30 %
   EXPECT_LT(timeline.busy[0], 0) << "a gap a day ago";
   v.history = nullptr;
   v.show_timeline = true;
   v.timeline = &timeline;
   std::vector<std::string> texts = _texts(top_screen(state, v));
   // Guards the index below, where size() - 2 would wrap round to a huge number on a shorter
   // screen.
   ASSERT_GE(texts.size(), 2u);
   EXPECT_NE(texts[texts.size() - 2].find("\u00B7"), std::string::npos);  // the gaps
   // A load told to stop ends early.
   Top_Timeline stopped;
   top_timeline_load(stopped, from, now, [](int) { return false; });
   EXPECT_FALSE(stopped.done);
}

// The archive of the hour of t, one full pass with the hog at `cpu` %, kept under its day in
// days/ with its companions (the live log as it was).
void _hog_kept_at(uint32_t t, double cpu)
{
   // The writer below writes the live log anew, so its bytes are kept here and put back at the
   // end; without that the record of the calling test would be lost.
   std::string live = kvlog::file_bytes(kvlog::live_log_path());
   {
      Log_Writer w(t);
      w.broadcast();
      w.refresh(CORES, std::vector<Core_Info>{kvlog::core(0)});
      w.refresh(PROCESSES, std::vector<Process_Record>{process(PID_HOG, "hog", cpu, 1 << 20, 1)});
      w.snapshot();
      w.frame();
      // The hour is ended with a rotate event and the log closed before its bytes are read for the
      // archive, so the archive holds the complete hour.
      w.event(EVENT_ROTATE);
      w.close();
   }
   kvlog::archive_keep(
      kvlog::archive_make(kvlog::file_bytes(kvlog::live_log_path()), kvlog::local_hour(t)),
      time_t(t));
   // A failed assertion in this helper returns only from the helper; the calling test is marked as
   // failed but goes on.
   ASSERT_TRUE(kvlog::bytes_write(kvlog::live_log_path(), live));
}

// A process's history goes back a day at a time while the days kept reach, and offers no
// such key when none is kept.
TEST_F(TopScreen, HistoryGoesBackADayAtATimeOverTheDaysKept)
{
   Record r = record();
   uint32_t now = uint32_t(time(nullptr));
   auto go_on = [](int) { return true; };
   // Opens the hog's history afresh: how far back the days kept reach is noted, but only the
   // latest span is loaded. Used before and after a day is kept, to compare the two.
   auto opened = [&] {
      Top_History h;
      h.pid = PID_HOG;
      h.start = 1700000000 + PID_HOG;
      h.command = "hog";
      h.oldest = top_history_oldest(now);
      top_history_load(h, now - TOP_HISTORY_SPAN, now, go_on);
      return h;
   };
   Top_State state = _at(r.t0 + SECONDS - 1);
   Top_View v;
   v.now = now;
   const std::string key = "b the day before";

   Top_History recent = opened();
   // An oldest of 0 means no day is kept; the screen then offers no key, and going earlier leaves
   // the span as it was.
   EXPECT_EQ(recent.oldest, 0u);
   v.history = &recent;
   EXPECT_EQ(_joined(top_screen(state, v)).find(key), std::string::npos);
   top_history_earlier(recent, go_on);
   EXPECT_EQ(recent.from, now - TOP_HISTORY_SPAN) << "nothing before the last 24 hours";

   // 30 hours back lies outside the latest 24 but inside the 24 before them, so a single step back
   // must find it.
   uint32_t before = now - 30 * 3600;
   _hog_kept_at(before, 42);
   Top_History h = opened();
   // Once a day is kept, oldest is the full reach of the history, not the time of the one archive
   // that exists.
   ASSERT_EQ(h.oldest, now - korvantis_client_history_span());
   EXPECT_EQ(h.first_seen, r.t0) << "the day kept is not read before the key";
   v.history = &h;
   EXPECT_NE(_joined(top_screen(state, v)).find(key), std::string::npos);

   // Noted before the step back, which adds one span's worth of buckets to the same vectors.
   size_t recent_buckets = h.cpu.size();
   top_history_earlier(h, go_on);
   EXPECT_TRUE(h.done);
   ASSERT_EQ(h.from, now - 2 * TOP_HISTORY_SPAN);
   ASSERT_EQ(h.cpu.size(), recent_buckets + TOP_HISTORY_SPAN / h.step);
   EXPECT_EQ(h.first_seen, before);
   EXPECT_EQ(h.cpu[(before - h.from) / h.step], 42);
   // The older buckets go in front, so the recent ones move up by a span's worth. The index is
   // worked out from the new from and must land on the same 90.
   EXPECT_EQ(h.cpu[(r.t0 - h.from) / h.step], 90) << "the day shown before kept as it was";
   EXPECT_FALSE(h.ended);
   std::string all = _joined(top_screen(state, v));
   EXPECT_NE(all.find("from " + window_local_text(h.from)), std::string::npos) << all;
   EXPECT_NE(all.find(key), std::string::npos) << "the rest of the day kept" << all;

   // The last press reaches as far as the days kept, in whole buckets, and the key goes.
   top_history_earlier(h, go_on);
   // The start is rounded to whole buckets on the near side of oldest: it may fall short of it by
   // less than one step, but not go past it.
   EXPECT_GE(h.from, h.oldest);
   EXPECT_LT(h.from, h.oldest + h.step);
   EXPECT_EQ(_joined(top_screen(state, v)).find(key), std::string::npos);
   // The help tells of the key only when days are kept.
   v.history = nullptr;
   v.help = true;
   for (bool kept : {false, true}) {
      v.days_kept = kept;
      EXPECT_EQ(_joined(top_screen(state, v)).find("b there:") != std::string::npos, kept);
   }
   // The days directory is removed so that a test run after this one finds no days kept, as the
   // first half of this test itself requires.
   std::filesystem::remove_all(kvtest::log_dir() + "/days");
}

// A damaged stretch of the record: the library's message is kept, the moments before it are
// shown, the loads over it go on to the end (the damage a gap), and the program is never
// ended.
TEST_F(TopScreen, ADamagedLogIsAGap)
{
   Record r = record();
   // Adds 256 bytes that are no valid record after the good ones, so the damage begins behind all
   // the moments asked for below.
   ASSERT_TRUE(kvlog::bytes_write(kvlog::live_log_path(), std::string(256, '\x5a'), true));
   Top_State state;
   std::string error, damaged;
   // Damage is reported apart from failure: the load returns true with its state, and the message
   // goes to damaged.
   EXPECT_TRUE(top_moment_load(r.t0 + 1, &state, &error, &damaged)) << error;
   EXPECT_EQ(state.processes.size(), 6u);
   // The file named, and where in it the damage begins.
   EXPECT_EQ(damaged.find(kvlog::live_log_path() + " at byte "), 0u) << damaged;
   EXPECT_NE(damaged.find(": ERR: "), std::string::npos) << damaged;
   uint32_t now = uint32_t(time(nullptr));
   Top_Timeline timeline;
   top_timeline_load(timeline, now - TOP_HISTORY_SPAN, now, [](int) { return true; });
   EXPECT_TRUE(timeline.done);
   // Same mean of 15 as on an undamaged log, so the damage did not disturb the buckets before it.
   EXPECT_EQ(timeline.busy[(r.t0 - timeline.from) / timeline.step], 15);
}

TEST(TopMoment, FormsOfFromAndBackFromNow)
{
   // Clock times such as 09:30 are read in the local zone, so the zone is fixed to make the
   // expected values hold on any machine. tzset makes the change take effect.
   setenv("TZ", "UTC", 1);
   tzset();
   const time_t now = 1797933600;  // 2026-12-22 10:00:00 UTC
   // A clock time means its latest occurrence: at 10:00, 09:30 is half an hour ago, but 10:30 is
   // still to come and so means yesterday, 23 and a half hours back. Units add up, so -1h30m is
   // 3600 + 1800 seconds. Refused are a sign without a number, a zero distance, an unknown unit, a
   // distance without its minus sign and empty text.
   struct Case {
      const char *text;
      time_t expected;  // -1: refused
   } const cases[] = {
      {"-15m", now - 900},
      {"-2h", now - 7200},
      {"-90s", now - 90},
      {"-1h30m", now - 5400},
      {"@1797930000", 1797930000},
      {"09:30", now - 1800},
      {"10:30", now - 1800 - 86400 + 3600},
      {"2026-12-22 09:00", now - 3600},
      {"-", -1},
      {"-0s", -1},
      {"-15x", -1},
      {"15m", -1},
      {"", -1},
   };
   for (const Case &c : cases) {
      time_t t = 0;
      bool ok = top_moment_parse(c.text, now, &t);
      EXPECT_EQ(ok, c.expected != -1) << c.text;
      // The time is compared only when the text was accepted; what a refusal leaves in t is not
      // checked.
      if (ok) {
         EXPECT_EQ(t, c.expected) << c.text;
      }
   }
}

}  // namespace
