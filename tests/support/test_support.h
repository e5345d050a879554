// Test support: temporary HOME per test process, running the programs, reading logs.
#pragma once

#include <sys/types.h>

#include <gtest/gtest.h>
#include <time.h>

#include <Korvantis_Client.h>

#include <chrono>
#include <cstdint>
#include <functional>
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

// Directory of the built programs.
std::string bin_dir();
std::string fixtures_dir();

struct Run_Result {
   int status = -1;  // exit status, or 128 + signal
   std::string out;
   std::string err;  // with EFL's own log lines removed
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
};

Child spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env = {});

// Polls cond every 20 ms until it holds or the deadline passes.
bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit);

std::string read_file(const std::string &path);
bool write_file(const std::string &path, const std::string &data);
bool file_exists(const std::string &path);

// Removes EFL's own log lines (ERR<pid>:..., WRN..., the SO_REUSEPORT notice).
std::string strip_efl_noise(const std::string &text);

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

// A daemon record as the rotation sees it: hourly rotation with history, interval 1, no log
// open yet. The live log and a running compression are closed and joined at the end.
class Daemon_Record_Test : public testing::Test {
 protected:
   Korvantis k = {};
   Korvantis_Config config = {};
   void SetUp() override;
   void TearDown() override;
};

// Walks decompressed records and returns their event types in order (message records as 1).
std::vector<uint32_t> event_types(const std::string &records);

}  // namespace kvtest
