// korvantis_top's work on 24 hours of a 500-process machine, written with the product's
// writer (24 archives and a live log of a whole hour): the first screen (the live log read to
// its end by a follower, the screen made), a jump to a moment of the history and its screen,
// one process's history over the 24 hours, the timeline of the 24 hours, and the program
// itself live on a pseudo-terminal while it loads that timeline, with its peak resident size.
// Targets: first screen within 300 ms, a jump within 150 ms, a process's history within 2 s,
// under 40 MiB resident with the timeline loaded.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include "bench_hour.h"
#include "top_load.h"
#include "top_screen.h"
#include "top_state.h"

namespace {

using Clock = std::chrono::steady_clock;

struct History {
   std::vector<uint32_t> starts;  // of the archived hours, the latest first
   uint32_t now = 0;
};

// The history, and the live log of the current hour, written once.
const History &_history()
{
   static History h;
   if (!h.starts.empty()) return h;
   kvbench::home("kvbench-top");
   top_locale_set();
   h.starts = kvbench::history_write();
   time_t now = time(nullptr);
   struct tm lt;
   localtime_r(&now, &lt);
   kvbench::hour_write({.start = uint32_t(now - (lt.tm_min * 60 + lt.tm_sec))});
   h.now = uint32_t(now);
   return h;
}

Top_View _view()
{
   Top_View v;
   v.width = 100;
   v.height = 30;
   v.now = time(nullptr);
   return v;
}

struct Ready {
   bool seen = false;
   Top_State state;
};

// A follower of the live log started: the time to its first read's end and the screen of it.
void BM_FirstScreen(benchmark::State &state)
{
   _history();
   for (auto _ : state) {
      Clock::time_point begun = Clock::now();
      Korvantis_Client *c = korvantis_client_open();
      Ready ready;
      korvantis_client_error_callback_set(
         c, [](Korvantis_Client *, const char *, void *) {}, nullptr);
      korvantis_client_follow_start(
         c,
         [](Korvantis_Client *, Korvantis_Snapshot *s, void *d) {
            Ready &r = *static_cast<Ready *>(d);
            top_state_take(r.state, s);
            r.seen = true;
         },
         nullptr, &ready);
      while (!ready.seen && Clock::now() - begun < std::chrono::seconds(30)) {
         struct pollfd p = {korvantis_client_follow_fd(c), POLLIN, 0};
         if (p.fd >= 0) poll(&p, 1, KORVANTIS_CLIENT_POLL_MS);
         korvantis_client_follow_step(c);
      }
      Top_Screen screen = top_screen(ready.state, _view());
      benchmark::DoNotOptimize(screen.lines.data());
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - begun).count());
      korvantis_client_del(c);
      if (!ready.seen) {
         state.SkipWithError("the follower was never ready");
         break;
      }
   }
}
BENCHMARK(BM_FirstScreen)->UseManualTime()->Unit(benchmark::kMillisecond);

// A jump to a moment `hours` back at `second` into its hour (895: the longest way from the
// hour's last full-state dump) and its screen.
void BM_Jump(benchmark::State &state)
{
   const History &h = _history();
   uint32_t at = h.starts[size_t(state.range(0) - 1)] + uint32_t(state.range(1));
   for (auto _ : state) {
      Top_State moment;
      std::string error;
      if (!top_moment_load(at, &moment, &error)) {
         state.SkipWithError(error.c_str());
         break;
      }
      Top_View v = _view();
      v.live = false;
      Top_Screen screen = top_screen(moment, v);
      benchmark::DoNotOptimize(screen.lines.data());
   }
}
BENCHMARK(BM_Jump)
   ->ArgNames({"hours_back", "second"})
   ->Args({1, 30})
   ->Args({1, 895})
   ->Args({12, 895})
   ->Args({23, 3570})
   ->Unit(benchmark::kMillisecond)
   ->UseRealTime();

// A process that lives through the 24 hours: its CPU % and RSS over them.
void BM_ProcessHistory(benchmark::State &state)
{
   const History &h = _history();
   for (auto _ : state) {
      Top_History history;
      history.pid = 1000 + 499;
      history.start = 0;
      top_history_load(history, h.now - TOP_HISTORY_SPAN, h.now, [](int) { return true; });
      benchmark::DoNotOptimize(history.cpu.data());
   }
}
BENCHMARK(BM_ProcessHistory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The timeline of the 24 hours, and the resident size of this process once it is loaded.
void BM_Timeline(benchmark::State &state)
{
   const History &h = _history();
   Top_Timeline timeline;
   for (auto _ : state) {
      top_timeline_load(timeline, h.now - TOP_HISTORY_SPAN, h.now, [](int) { return true; });
      benchmark::DoNotOptimize(timeline.busy.data());
   }
   // What this process holds now, the writing of the history before it included: an upper
   // bound of what the timeline costs.
   std::string status = kvlog::file_bytes("/proc/self/status");
   size_t at = status.find("VmRSS:");
   if (at != std::string::npos)
      state.counters["rss_MiB"] = strtod(status.c_str() + at + 6, nullptr) / 1024.0;
}
BENCHMARK(BM_Timeline)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The program itself on a 100x30 pseudo-terminal, live, for `seconds`: the timeline of the
// 24 hours loads in the background after its first screen. Its peak resident size and its CPU
// time as a share of one core, the load included.
void BM_ProgramWithTimeline(benchmark::State &state)
{
   _history();
   for (auto _ : state) {
      struct winsize ws = {};
      ws.ws_row = 30;
      ws.ws_col = 100;
      int master = -1;
      pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
      if (pid == 0) {
         setenv("TERM", "xterm-256color", 1);
         execl(KV_BIN_DIR "/korvantis_top", "korvantis_top", (char *)nullptr);
         _exit(127);
      }
      if (pid < 0) {
         state.SkipWithError("no pseudo-terminal");
         break;
      }
      Clock::time_point end = Clock::now() + std::chrono::seconds(state.range(0));
      char buf[65536];
      while (Clock::now() < end) {
         struct pollfd p = {master, POLLIN, 0};
         if (poll(&p, 1, 100) > 0 && read(master, buf, sizeof(buf)) <= 0) break;
      }
      std::string status = kvlog::file_bytes("/proc/" + std::to_string(pid) + "/status");
      for (const char *field : {"VmHWM:", "VmRSS:"}) {
         size_t at = status.find(field);
         if (at != std::string::npos)
            state.counters[field[2] == 'H' ? "peak_rss_MiB" : "rss_MiB"] =
               strtod(status.c_str() + at + 6, nullptr) / 1024.0;
      }
      std::string stat = kvlog::file_bytes("/proc/" + std::to_string(pid) + "/stat");
      size_t name_end = stat.rfind(')');
      if (name_end != std::string::npos) {
         // utime and stime: the 12th and 13th fields after the command's name.
         const char *p = stat.c_str() + name_end + 2;
         for (int field = 0; field < 11 && p; field++) {
            p = strchr(p, ' ');
            if (p) p++;
         }
         char *next = nullptr;
         double ticks = p ? strtod(p, &next) : 0;
         ticks += next ? strtod(next, nullptr) : 0;
         state.counters["cpu_percent"] =
            100.0 * ticks / double(sysconf(_SC_CLK_TCK)) / double(state.range(0));
      }
      kill(pid, SIGTERM);
      while (read(master, buf, sizeof(buf)) > 0) {
      }
      waitpid(pid, nullptr, 0);
      close(master);
   }
}
BENCHMARK(BM_ProgramWithTimeline)
   ->ArgName("seconds")
   ->Arg(10)
   ->Iterations(1)
   ->Unit(benchmark::kMillisecond)
   ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
