/*
 * Gives the tests their tools for running programs, reading what they leave behind and checking
 * it. Programs are forked with output sent to files in the runtime directory; the files are read
 * back, cleared of library noise and removed, and a child is reaped by waitpid under a time limit.
 * Log bytes go through decode_frames first, and the record walkers then take the decompressed
 * frames, some by the hand-written layout in stream_layout.h and some by the product's own stream
 * table. Paths derive from home_dir() and runtime_dir(), so they follow the directories made for
 * the test process.
 */
#include "test_support.h"

#include "daemon/korvantis_config.h"
#include "log/korvantis_log.h"
#include "log/korvantis_stream.h"
#include "stream_layout.h"

#include <errno.h>
#include <fcntl.h>
#include <lz4frame.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

extern char **environ;

namespace kvtest {

std::string log_dir()
{
   return home_dir() + "/.cache/korvantis";
}

std::string live_log()
{
   return log_dir() + "/korvantis.log";
}

// Pads to at least two digits and cuts nothing: 7 gives "07", 123 gives "123". The buffer has room
// for any 32-bit int with its sign.
std::string two_digits(int v)
{
   char buf[16];
   snprintf(buf, sizeof(buf), "%02i", v);
   return buf;
}

struct tm local_time(time_t t)
{
   struct tm local;
   localtime_r(&t, &local);
   return local;
}

// Copies the bytes out because a record may start at an unaligned offset. The value is read in the
// host's byte order, and the caller must make sure that four bytes exist at that offset.
uint32_t u32_at(const std::string &s, size_t at)
{
   uint32_t v;
   memcpy(&v, s.data() + at, sizeof(v));
   return v;
}

// Maps each interface to its received and sent byte counts.
std::map<std::string, std::pair<uint64_t, uint64_t>> proc_net_dev()
{
   std::map<std::string, std::pair<uint64_t, uint64_t>> out;
   std::istringstream in(read_file("/proc/net/dev"));
   std::string line;
   while (std::getline(in, line)) {
      size_t colon = line.find(':');
      // The two heading lines of the table have no colon and are skipped here.
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      name.erase(0, name.find_first_not_of(' '));
      std::istringstream fields(line.substr(colon + 1));
      // Eight receive columns come before the transmit ones, so v[0] is bytes received and v[8] is
      // bytes sent.
      uint64_t v[9] = {};
      for (uint64_t &x : v) fields >> x;
      out[name] = {v[0], v[8]};
   }
   return out;
}

// Fills in only the fields named here, so the caller passes zeroed records. The daemon record
// keeps a pointer to config, which must live as long as k does.
void daemon_record_init(Korvantis *k, Korvantis_Config *config)
{
   config->version = KORVANTIS_CONFIG_VERSION;
   config->log.rotate_every_hour = 1;
   config->log.save_history = 1;
   config->interval = 1;
   k->config = config;
   k->interval = 1;
   // Marks the live log as not open yet; Resource_Test does the same for its resource stream
   // before opening it.
   k->log.hour = KORVANTIS_LOG_CLOSED;
}

void Daemon_Record_Test::SetUp()
{
   daemon_record_init(&k, &config);
}

// The rotation is joined before the log is closed, in the same order as in Monitor_Test.
void Daemon_Record_Test::TearDown()
{
   korvantis_log_rotate_join(&k);
   korvantis_log_close(&k);
}

std::string config_path()
{
   return home_dir() + "/.config/korvantis/korvantis.cfg";
}

// Loads the stored configuration afresh on each call and gives 0 when none can be loaded. The
// interval is copied out before the record is freed.
int stored_interval()
{
   korvantis_config_init();
   Korvantis_Config *config = korvantis_config_load();
   int interval = config ? config->interval : 0;
   free(config);
   korvantis_config_shutdown();
   return interval;
}

std::string bin_dir()
{
   return KV_BIN_DIR;
}

std::string fixtures_dir()
{
   return KV_FIXTURES_DIR;
}

std::string daemon_bin()
{
   return bin_dir() + "/korvantis";
}

std::string launcher_bin()
{
   return bin_dir() + "/korvantis_start";
}

std::string example_client_bin()
{
   return bin_dir() + "/korvantis_client";
}

std::string pid_file()
{
   return log_dir() + "/korvantis.pid";
}

std::string lock_file()
{
   return log_dir() + "/korvantis.lock";
}

namespace {

// Folds a wait status into one number as shells do: exit code 3 gives 3, death by SIGKILL (9)
// gives 137. A program that itself exits with 137 looks the same.
int _status_of(int ws)
{
   if (WIFEXITED(ws)) return WEXITSTATUS(ws);
   if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
   return -1;
}

// Forks and executes argv. The parent gets the pid, or -1 when the fork fails; errors in the child
// show only as exit status 126 (files not opened) or 127 (program not executed). The child leaves
// by _exit, so the atexit cleanup and the stdio buffers inherited from the test process are not
// run a second time.
pid_t _start(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env,
             const std::vector<std::string> &unset_env, const std::string &out_path,
             const std::string &err_path)
{
   pid_t pid = fork();
   if (pid != 0) return pid;
   int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   int in = open("/dev/null", O_RDONLY);
   if (out < 0 || err < 0 || in < 0) _exit(126);
   dup2(in, 0);
   dup2(out, 1);
   dup2(err, 2);
   // Names are removed before the extra ones are set, so a name in both lists ends up set. putenv
   // keeps the pointer it is given, hence the strdup.
   for (const auto &name : unset_env) unsetenv(name.c_str());
   for (const auto &kv : extra_env) putenv(strdup(kv.c_str()));
   std::vector<char *> args;
   for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
   // execvp finds the end of the arguments by this null pointer.
   args.push_back(nullptr);
   execvp(args[0], args.data());
   _exit(127);
}

// The pid and a running counter keep names apart within a process and between forked ones.
std::string _temp_name(const char *what)
{
   static int n = 0;
   return runtime_dir() + "/.out." + std::to_string(getpid()) + "." + std::to_string(n++) + "." +
          what;
}

}  // namespace

// Runs a program to its end and returns its status with both outputs. A failed fork returns the
// result as constructed; running past the limit gives status -1, with whatever was written until
// then.
Run_Result run(const std::vector<std::string> &argv, std::chrono::milliseconds limit,
               const std::vector<std::string> &extra_env, const std::vector<std::string> &unset_env)
{
   Run_Result r;
   std::string out_path = _temp_name("out"), err_path = _temp_name("err");
   pid_t pid = _start(argv, extra_env, unset_env, out_path, err_path);
   if (pid < 0) return r;
   auto deadline = std::chrono::steady_clock::now() + limit;
   int ws = 0;
   for (;;) {
      // Polls without blocking so that the deadline can be checked. The child is looked at before
      // the clock, so one that has already ended still reports its real status.
      pid_t w = waitpid(pid, &ws, WNOHANG);
      if (w == pid) {
         r.status = _status_of(ws);
         break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
         kill(pid, SIGKILL);
         // The killed child still has to be reaped, or it would stay behind as a zombie.
         waitpid(pid, &ws, 0);
         r.status = -1;
         break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
   // Read only after the child has been reaped, so its own output is complete.
   r.out = read_file(out_path);
   r.raw_err = read_file(err_path);
   r.err = strip_efl_noise(r.raw_err);
   unlink(out_path.c_str());
   unlink(err_path.c_str());
   return r;
}

Child::Child(Child &&o) noexcept
{
   *this = std::move(o);
}

// Swaps instead of copying, so each process and file pair keeps a single owner. What this object
// held before passes to o, whose destructor then kills and removes it.
Child &Child::operator=(Child &&o) noexcept
{
   std::swap(pid, o.pid);
   std::swap(out_path, o.out_path);
   std::swap(err_path, o.err_path);
   return *this;
}

Child::~Child()
{
   // The check matters: kill with 0 signals the caller's whole process group, and with -1 every
   // process it may signal.
   if (pid > 0) {
      kill(pid, SIGKILL);
      int ws;
      waitpid(pid, &ws, 0);
   }
   if (!out_path.empty()) unlink(out_path.c_str());
   if (!err_path.empty()) unlink(err_path.c_str());
}

// Returns the exit status, or -1 when there is no process or the limit passes. After a timeout the
// child keeps running and pid is kept, so the call can be repeated.
int Child::wait(std::chrono::milliseconds limit)
{
   if (pid <= 0) return -1;
   auto deadline = std::chrono::steady_clock::now() + limit;
   int ws = 0;
   for (;;) {
      pid_t w = waitpid(pid, &ws, WNOHANG);
      if (w == pid) {
         // Once reaped, the pid may be reused by the system; forgetting it keeps the destructor
         // and kill_now from signalling a stranger.
         pid = -1;
         return _status_of(ws);
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
   }
}

bool Child::alive() const
{
   if (pid <= 0) return false;
   int ws;
   // With WNOHANG, waitpid returns 0 only for a child that exists and has not ended.
   return waitpid(pid, &ws, WNOHANG) == 0;
}

// Only sends the signal; the child is still to be reaped by wait() or the destructor.
void Child::kill_now(int sig)
{
   if (pid > 0) kill(pid, sig);
}

std::string Child::out() const
{
   return read_file(out_path);
}

std::string Child::err() const
{
   return strip_efl_noise(read_file(err_path));
}

std::string Child::raw_err() const
{
   return read_file(err_path);
}

// Returns at once, without waiting for the program to be executed. A program that cannot be
// executed shows up later as status 127 from wait().
Child spawn(const std::vector<std::string> &argv, const std::vector<std::string> &extra_env,
            const std::vector<std::string> &unset_env)
{
   Child c;
   c.out_path = _temp_name("out");
   c.err_path = _temp_name("err");
   c.pid = _start(argv, extra_env, unset_env, c.out_path, c.err_path);
   return c;
}

bool daemon_answers()
{
   return run({daemon_bin(), "-p"}, std::chrono::seconds(10)).status == 0;
}

// Polls until the daemon answers. If it does not, the test is marked as failed with the daemon's
// error output, but the child is still returned. One query may take up to 10 seconds, so the limit
// can be overrun by that much.
Child start_daemon(std::chrono::milliseconds limit)
{
   Child d = spawn({daemon_bin()});
   EXPECT_TRUE(wait_for(daemon_answers, limit)) << d.err();
   return d;
}

void adopt_orphans()
{
   // Descendants whose parent exits are now reparented to this process instead of init, so that
   // waitpid can collect a daemon that detached itself.
   ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0), 0) << strerror(errno);
}

// The kernel lists children under the thread that owns them, so every thread of this process is
// read. The result is empty when the task directory cannot be opened.
std::set<pid_t> children()
{
   std::set<pid_t> pids;
   std::error_code ec;
   for (const auto &task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::istringstream in(read_file(task.path().string() + "/children"));
      pid_t pid;
      while (in >> pid) pids.insert(pid);
   }
   return pids;
}

// Asks with SIGTERM, then kills after the limit. Returns the status only for a child of this
// process that ended in time; otherwise -1, even when a foreign process did end.
int stop_pid(pid_t pid, std::chrono::milliseconds limit)
{
   // Rejects the process group (0), the negative forms of kill, and init (1).
   if (pid < 2) return -1;
   kill(pid, SIGTERM);
   int status = -1;
   // waitpid comes first because a zombie still answers kill(pid, 0): a child of ours counts as
   // ended only once reaped. ECHILD is tested before kill can overwrite errno.
   auto ended = [&] {
      int ws = 0;
      pid_t w = waitpid(pid, &ws, WNOHANG);
      if (w == pid) {
         status = _status_of(ws);
         return true;
      }
      // Not ours to wait for: gone once the pid is free.
      return w < 0 && errno == ECHILD && kill(pid, 0) != 0 && errno == ESRCH;
   };
   if (wait_for(ended, limit)) return status;
   kill(pid, SIGKILL);
   int ws = 0;
   waitpid(pid, &ws, 0);
   return -1;
}

Adopted_Daemon::~Adopted_Daemon()
{
   stop();
}

// A missing or empty pid file reads as 0 and is refused. Signal 0 only tests that the process
// exists and may be signalled; pid is left as it was on failure.
bool Adopted_Daemon::take_from_pid_file()
{
   std::string text = read_file(pid_file());
   pid_t found = pid_t(atoi(text.c_str()));
   if (found < 2 || kill(found, 0) != 0) return false;
   pid = found;
   return true;
}

int Adopted_Daemon::stop()
{
   int status = stop_pid(pid);
   // Makes the later call from the destructor do nothing, since stop_pid refuses -1.
   pid = -1;
   return status;
}

// Tests the condition at least once, then about every 20 ms. The limit does not interrupt a
// condition that is itself slow.
bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit)
{
   auto deadline = std::chrono::steady_clock::now() + limit;
   for (;;) {
      if (cond()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
   }
}

// Reads to the end of the stream without asking for the size, which matters for /proc files that
// report a size of 0. A missing file gives the same empty string as an empty one.
std::string read_file(const std::string &path)
{
   std::ifstream f(path, std::ios::binary);
   std::stringstream ss;
   ss << f.rdbuf();
   return ss.str();
}

// Replaces any existing content. The parent directory must already exist, or the result is false.
bool write_file(const std::string &path, const std::string &data)
{
   std::ofstream f(path, std::ios::binary | std::ios::trunc);
   f << data;
   return bool(f);
}

std::vector<std::string> lines(const std::string &text)
{
   std::vector<std::string> out;
   std::istringstream in(text);
   std::string line;
   while (std::getline(in, line)) out.push_back(line);
   return out;
}

// Counts overlapping matches, because the search resumes one character after the last hit: "aa"
// occurs twice in "aaa".
size_t count_of(const std::string &text, const std::string &what)
{
   size_t n = 0;
   for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
   return n;
}

// Follows symbolic links, so a link whose target is gone counts as absent.
bool file_exists(const std::string &path)
{
   struct stat st;
   return stat(path.c_str(), &st) == 0;
}

namespace {

// Calls seen(line) for each line of a program's error output outside LeakSanitizer's table
// of suppressed EFL-internal leaks (framed by rules of dashes).
template <typename F>
void _lines_outside_lsan_summary(const std::string &text, F seen)
{
   std::istringstream in(text);
   std::string line;
   bool in_lsan_summary = false;
   while (std::getline(in, line)) {
      // A line of more than 10 characters, all dashes. Such a line closes the table and is itself
      // dropped wherever it stands; the heading after an opening rule then starts the skipping.
      bool rule = line.size() > 10 && line.find_first_not_of('-') == std::string::npos;
      if (rule) {
         in_lsan_summary = false;
         continue;
      }
      if (line.find("Suppressions used:") == 0) in_lsan_summary = true;
      if (in_lsan_summary) continue;
      seen(line);
   }
}

}  // namespace

std::string strip_efl_noise(const std::string &text)
{
   std::string out;
   _lines_outside_lsan_summary(text, [&](const std::string &line) {
      // EFL's log lines look like "ERR<1234>:ecore_con ...", possibly colored.
      bool efl = false;
      // The level must start within the first 12 characters, which leaves room for a color
      // sequence; further along, it is taken as part of the program's own message.
      for (const char *lvl : {"CRI<", "ERR<", "WRN<", "INF<", "DBG<"}) {
         auto pos = line.find(lvl);
         if (pos != std::string::npos && pos < 12) efl = true;
      }
      if (line.find("SO_REUSEPORT") != std::string::npos) efl = true;
      if (!efl) out += line + "\n";
   });
   // The table ends with an empty line.
   while (out.size() >= 2 && out.compare(out.size() - 2, 2, "\n\n") == 0) out.pop_back();
   // Leaves a truly empty string when only blank lines remained, so that tests can compare with
   // "".
   if (out == "\n") out.clear();
   return out;
}

// Collects library messages by marks found anywhere in the line, a wider net than strip_efl_noise
// uses for these levels. The break keeps a line with several marks from being added twice.
std::vector<std::string> efl_lines(const std::string &text)
{
   std::vector<std::string> found;
   _lines_outside_lsan_summary(text, [&](const std::string &line) {
      for (const char *mark : {"CRI<", "ERR<", "WRN<", "eina_", "ecore_", "efreet"}) {
         if (line.find(mark) != std::string::npos) {
            found.push_back(line);
            break;
         }
      }
   });
   return found;
}

// Decompresses frames that lie back to back. An error returns the frames completed before it
// without setting ok; input that stops inside a frame also keeps the earlier frames but sets ok to
// false. Empty input is ok with no frames.
Frames decode_frames(const std::string &bytes)
{
   Frames r;
   LZ4F_dctx *dctx = nullptr;
   if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) return r;
   size_t pos = 0;
   // 4 MiB, the largest LZ4 block; a longer frame is gathered over several calls.
   std::vector<char> out(4 << 20);
   std::string frame;
   bool in_frame = false;
   while (pos < bytes.size()) {
      // Both sizes go in as room available and come back as bytes consumed and produced.
      size_t src = bytes.size() - pos, dst = out.size();
      size_t hint = LZ4F_decompress(dctx, out.data(), &dst, bytes.data() + pos, &src, nullptr);
      if (LZ4F_isError(hint)) {
         LZ4F_freeDecompressionContext(dctx);
         return r;
      }
      in_frame = true;
      pos += src;
      frame.append(out.data(), dst);
      // A hint of 0 means that the frame is complete, and the same context can then start on the
      // next one.
      if (hint == 0) {
         r.frames.push_back(frame);
         frame.clear();
         in_frame = false;
      } else if (src == 0 && dst == 0) {
         // No progress was made, so another call would repeat forever; in_frame stays true and ok
         // becomes false.
         break;
      }
   }
   LZ4F_freeDecompressionContext(dctx);
   r.ok = !in_frame;
   return r;
}

namespace {

// Walks decompressed records, calling seen(event, kind, type) for each (kind and type 0 for
// records other than messages).
template <typename F>
void _records_walk(const std::string &records, F seen)
{
   size_t pos = 0;
   auto u32 = [&](size_t at) {
      uint32_t v;
      memcpy(&v, records.data() + at, 4);
      return v;
   };
   // Steps from record to record by the sizes in kvformat, so the input must consist of whole
   // records. A refresh of two cores takes 20 + 2 * 56 = 132 bytes.
   while (pos + kvformat::EVENT_HEADER <= records.size()) {
      uint32_t type = u32(pos);
      if (type != 1) seen(type, 0u, 0u);
      if (type == 2) {
         pos += kvformat::BROADCAST;
      } else if (type == 1) {
         uint32_t kind = u32(pos + 8), mtype = u32(pos + 12), number = u32(pos + 16);
         seen(type, kind, mtype);
         pos += kvformat::MESSAGE_RECORD;
         if (kind == 2 || kind == 3) {
            pos += size_t(number) * kvformat::object_size(mtype);
         } else if (kind == 4) {
            // A change carries its type and then its value: a 16-bit one takes 20 + 4 + 2 = 26
            // bytes in all, while text runs up to and including its NUL.
            uint32_t ct = u32(pos);
            pos += kvformat::CHANGE_HEADER;
            if (ct == kvformat::CHANGE_STRING_CODE)
               pos = records.find('\0', pos) + 1;
            else
               pos += kvformat::change_value_size(ct);
         }
      } else {
         pos += kvformat::EVENT_HEADER;
      }
   }
}

}  // namespace

std::vector<uint32_t> event_types(const std::string &records)
{
   std::vector<uint32_t> types;
   _records_walk(records, [&](uint32_t event, uint32_t, uint32_t) { types.push_back(event); });
   return types;
}

std::vector<uint32_t> refresh_types(const std::string &records)
{
   std::vector<uint32_t> types;
   _records_walk(records, [&](uint32_t event, uint32_t kind, uint32_t type) {
      if (event == 1 && kind == 2) types.push_back(type);
   });
   return types;
}

std::set<uint32_t> snapshot_times(const std::string &log_bytes)
{
   std::vector<uint32_t> all = snapshot_sequence(log_bytes);
   return std::set<uint32_t>(all.begin(), all.end());
}

// Keeps file order and repeated times, which snapshot_times drops. The ok flag is not consulted,
// so a log whose last frame is unfinished still yields the times of its complete frames.
std::vector<uint32_t> snapshot_sequence(const std::string &log_bytes)
{
   std::vector<uint32_t> times;
   for (const std::string &frame : decode_frames(log_bytes).frames) {
      const auto *p = reinterpret_cast<const uint8_t *>(frame.data());
      size_t pos = 0;
      while (pos < frame.size()) {
         size_t len = stream_record_length(korvantis_log_format, p + pos, frame.size() - pos);
         // A record that cannot be measured ends only this frame; the walk goes on with the next.
         if (len == 0) break;
         if (u32_at(frame, pos) == EVENT_SNAPSHOT) times.push_back(u32_at(frame, pos + 4));
         pos += len;
      }
   }
   return times;
}

namespace {

void _snapshot_seen(Korvantis_Client *, Korvantis_Snapshot *snapshot, void *data)
{
   static_cast<std::set<uint32_t> *>(data)->insert(snapshot->time);
}

}  // namespace

// Replays from since up to now, cut to the last 89999 seconds: with now at 1800000000 and since 0,
// the start is 1799910001.
std::set<uint32_t> replayed_snapshot_times(uint32_t since)
{
   uint32_t end = uint32_t(time(nullptr));
   // The longest window a replay takes.
   uint32_t start = end - 89999 > since ? end - 89999 : since;
   // Keeps the window one second long when since is now or in the future.
   if (start >= end) start = end - 1;
   return replayed_snapshot_times(start, end);
}

std::set<uint32_t> replayed_snapshot_times(uint32_t start, uint32_t end)
{
   std::set<uint32_t> times;
   Korvantis_Client *client = korvantis_client_add();
   if (!client) return times;
   korvantis_client_snapshot_callback_set(client, _snapshot_seen, &times);
   korvantis_client_replay_time_start_set(client, start);
   korvantis_client_replay_time_end_set(client, end);
   korvantis_client_replay(client);
   // The client holds a pointer to the local set, so it is deleted before the set is returned.
   korvantis_client_del(client);
   return times;
}

// Copies each record, so the map stays usable after the snapshot is gone. If a pid occurs twice,
// the later record wins.
std::map<int32_t, Process_Record> processes_by_pid(const Korvantis_Snapshot *snapshot)
{
   std::map<int32_t, Process_Record> by_pid;
   Eina_List *l;
   void *data;
   EINA_LIST_FOREACH(snapshot->processes, l, data)
   {
      auto *p = static_cast<const Process_Record *>(data);
      by_pid[p->pid] = *p;
   }
   return by_pid;
}

std::string documents_dir()
{
   return home_dir() + "/Documents";
}

void User_Files::make(unsigned seed, size_t size)
{
   std::filesystem::create_directories(documents_dir());
   // The generator's sequence is fixed by the C++ standard, so the same seed and size give the
   // same bytes. They may include NULs and newlines.
   std::mt19937 gen(seed);
   std::string bytes(size, '\0');
   for (char &c : bytes) c = char(gen());
   files[documents_dir() + "/notes.txt"] = bytes;
   files[home_dir() + "/.profile"] = "export EDITOR=vi\n";
   for (const auto &[path, data] : files) ASSERT_TRUE(write_file(path, data));
}

void User_Files::add(const std::string &path, const std::string &data)
{
   std::filesystem::create_directories(std::filesystem::path(path).parent_path());
   ASSERT_TRUE(write_file(path, data));
   // Recorded only after the write succeeded, so check() never expects a file that add() failed to
   // create.
   files[path] = data;
}

void User_Files::check() const
{
   for (const auto &[path, data] : files) {
      struct stat st;
      // lstat does not follow links, so a symbolic link put in a file's place fails the next check
      // even if it leads to equal content.
      ASSERT_EQ(lstat(path.c_str(), &st), 0) << path << " is gone";
      EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
      // Compared inside EXPECT_TRUE so that a failure does not print the whole binary content.
      EXPECT_TRUE(read_file(path) == data) << path << " was changed";
   }
}

bool root_required()
{
   const char *value = getenv("KORVANTIS_TEST_REQUIRE_ROOT");
   return value && strcmp(value, "1") == 0;
}

// On failure error says why and dir_ stays empty. After success the calling thread remains in the
// new mount namespace, even once the tmpfs is unmounted.
Private_Tmpfs::Private_Tmpfs(const std::string &dir, const std::string &size)
{
   if (geteuid() != 0) {
      error = "needs root to mount a tmpfs";
      return;
   }
   // A mount namespace of our own whose mounts never propagate back to the machine's.
   if (unshare(CLONE_NEWNS) != 0) {
      error = std::string("unshare(CLONE_NEWNS): ") + strerror(errno);
      return;
   }
   if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      error = std::string("mount --make-rprivate /: ") + strerror(errno);
      return;
   }
   std::string options = "size=" + size + ",mode=0755";
   if (mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      error = "mount tmpfs on " + dir + ": " + strerror(errno);
      return;
   }
   // Set last, so the destructor unmounts only what was really mounted.
   dir_ = dir;
}

Private_Tmpfs::~Private_Tmpfs()
{
   // MNT_DETACH takes the mount out of the tree at once, even while files in it are still open.
   if (!dir_.empty()) umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace kvtest
