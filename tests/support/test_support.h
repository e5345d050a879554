// Test support: temporary HOME per test process, running the programs, reading logs.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>
#include <time.h>

#include <Korvantis_Client.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace kvtest {

// The temporary directories of this test process.
const std::string &home_dir();
const std::string &runtime_dir();
// $HOME/.cache/korvantis
std::string log_dir();
// $HOME/.cache/korvantis/korvantis.log
std::string live_log();
std::string config_path();
// The interval of the configuration korvantis_config_load finds, 0 when it finds none.
int stored_interval();

// Directory of the built programs.
std::string bin_dir();
std::string fixtures_dir();
// The daemon program, and the pid and lock files it keeps in the log directory.
std::string daemon_bin();
std::string pid_file();
std::string lock_file();
// The launcher and the example client.
std::string launcher_bin();
std::string example_client_bin();

struct Run_Result {
   int status = -1;  // exit status, or 128 + signal
   std::string out;
   std::string err;      // with EFL's own log lines removed
   std::string raw_err;  // as written
};

// Runs a program to its end (killed after the time limit) and collects its output.
Run_Result run(const std::vector<std::string> &argv,
               std::chrono::milliseconds limit = std::chrono::seconds(30),
               const std::vector<std::string> &extra_env = {},
               const std::vector<std::string> &unset_env = {});

// A background process started by a test; stopped by pid when it goes out of scope.
struct Child {
   pid_t pid = -1;
   std::string out_path;
   std::string err_path;
   Child() = default;
   Child(const Child &) = delete;
   Child &operator=(const Child &) = delete;
   Child(Child &&o) noexcept;
   Child &operator=(Child &&o) noexcept;
   ~Child();
   // Waits for the process to end; returns its status (as run()) or -1 on time-out.
   int wait(std::chrono::milliseconds limit);
   bool alive() const;
   void kill_now(int sig);
   std::string out() const;
   std::string err() const;
   std::string raw_err() const;
};

Child spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env = {},
            const std::vector<std::string> &unset_env = {});

// Whether a daemon answers the daemon program's ping, "korvantis -p" (given 10 s).
bool daemon_answers();
// The daemon program started by the test; the test fails when it does not answer within
// the limit.
Child start_daemon(std::chrono::milliseconds limit);

// Makes this test process the reaper of orphans among its descendants: a daemon that a
// launcher started becomes its child when the launcher ends, so that the test can stop it
// and wait for it by pid.
void adopt_orphans();
// The pids of this process's children, adopted ones included.
std::set<pid_t> children();
// Stops a process by pid: SIGTERM, SIGKILL when it has not ended within the limit. Returns
// its status (as run()) when it was a child of this process and ended, else -1.
int stop_pid(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(20));

// A daemon this test did not start itself (a launcher did), known by the pid its pid file
// names; stopped by pid when it goes out of scope.
struct Adopted_Daemon {
   pid_t pid = -1;
   Adopted_Daemon() = default;
   Adopted_Daemon(const Adopted_Daemon &) = delete;
   Adopted_Daemon &operator=(const Adopted_Daemon &) = delete;
   ~Adopted_Daemon();
   // Takes the pid from the pid file; false when it names no running process.
   bool take_from_pid_file();
   // Stops it now; its status as stop_pid returns it.
   int stop();
};

// Polls cond every 20 ms until it holds or the deadline passes.
bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit);

std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &data);
bool file_exists(const std::string &path);

// The lines of a text, without their newlines.
std::vector<std::string> lines(const std::string &text);
// How often `what` occurs in a text (overlapping occurrences counted).
size_t count_of(const std::string &text, const std::string &what);

// Removes EFL's own log lines (ERR<pid>:..., WRN..., the SO_REUSEPORT notice).
std::string strip_efl_noise(const std::string &text);
// The lines of a program's output that EFL wrote: its log lines of any level, its back-trace
// blocks and anything naming its libraries or its helper processes. The sanitizer's table of
// suppressed leaks is not counted.
std::vector<std::string> efl_lines(const std::string &text);

// Decodes a sequence of LZ4 frames with the LZ4 frame library; one entry per frame.
// ok is false when the bytes do not end on a frame boundary or a frame is broken.
struct Frames {
   bool ok = false;
   std::vector<std::string> frames;
};
Frames decode_frames(const std::string &bytes);

// "07" for 7: hours and minutes as the archive names write them.
std::string two_digits(int v);
struct tm local_time(time_t t);
// The little-endian 32-bit word at `at`.
uint32_t u32_at(const std::string &s, size_t at);

// Bytes received and sent per interface, as this machine's /proc/net/dev shows them now.
std::map<std::string, std::pair<uint64_t, uint64_t>> proc_net_dev();

// A daemon record as the writer and the rotation see it: hourly rotation with history,
// interval 1, no log open yet.
void daemon_record_init(Korvantis *k, Korvantis_Config *config);

// A daemon record of daemon_record_init. The live log and a running compression are closed
// and joined at the end.
class Daemon_Record_Test : public testing::Test {
 protected:
   Korvantis k = {};
   Korvantis_Config config = {};
   void SetUp() override;
   void TearDown() override;
};

// Walks decompressed records and returns their event types in order (message records as 1).
std::vector<uint32_t> event_types(const std::string &records);
// The message types of the MESSAGE_REFRESH records among decompressed records, in order.
std::vector<uint32_t> refresh_types(const std::string &records);

// The seconds a log holds: the times of the EVENT_SNAPSHOT records (one per full pass) in
// the whole frames of a live log's bytes, walked with the stream module.
std::set<uint32_t> snapshot_times(const std::string &log_bytes);
// The same times in the order of the log, each as often as it was logged (a restart within
// the same second logs one twice).
std::vector<uint32_t> snapshot_sequence(const std::string &log_bytes);
// The times of the snapshots that a replay of [start, end] delivers through the client
// library, from the archives and the live log of the test's HOME.
std::set<uint32_t> replayed_snapshot_times(uint32_t start, uint32_t end);
// The same for a replay from `since` to now (within the longest window a replay takes).
std::set<uint32_t> replayed_snapshot_times(uint32_t since);
// The processes of a snapshot by pid.
std::map<int32_t, Process_Record> processes_by_pid(const Korvantis_Snapshot *snapshot);

// The files of the user whose HOME a test has, which nothing of the daemon's may touch.
// make() writes `size` random bytes of `seed` to $HOME/Documents/notes.txt and a
// $HOME/.profile; check() finds every file still a regular file holding what it was given.
struct User_Files {
   std::map<std::string, std::string> files;  // path -> bytes
   void make(unsigned seed, size_t size);
   // One more file of the user's, its directories made.
   void add(const std::string &path, const std::string &data);
   void check() const;
};
// $HOME/Documents
std::string documents_dir();

// Whether a test that cannot run here must fail rather than skip: KORVANTIS_TEST_REQUIRE_ROOT
// set to 1, as the suite's scripts do when they run as root, so that a test that needs root
// cannot pass by never running.
bool root_required();

// A tmpfs of `size` (mount's notation, "4m") mounted on an existing directory, in a mount
// namespace of this test process alone: the programs it starts afterwards share it, the
// rest of the machine never sees it. Unmounted at the end of its scope. Needs root; when it
// could not be made, `error` says why.
class Private_Tmpfs {
 public:
   Private_Tmpfs(const std::string &dir, const std::string &size);
   ~Private_Tmpfs();
   Private_Tmpfs(const Private_Tmpfs &) = delete;
   Private_Tmpfs &operator=(const Private_Tmpfs &) = delete;
   bool ok() const
   {
      return error.empty();
   }
   std::string error;

 private:
   std::string dir_;
};

}  // namespace kvtest

// Skips the running test with the reason, or fails it when kvtest::root_required().
#define KVTEST_SKIP_OR_FAIL(reason)                                          \
   do {                                                                      \
      if (kvtest::root_required()) GTEST_FAIL() << "cannot run: " << reason; \
      GTEST_SKIP() << reason;                                                \
   } while (0)
