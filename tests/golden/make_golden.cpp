// Writes the golden sample of tests/golden/sample/ with the product's own writer and archive
// codec: the archive of hour 22 (22.lz4 and its index 22.lz4.size), whose last frame is the
// rotation into the live log, and the live log (korvantis.log) that follows it, with the daemon
// stopping and starting again in between and still running at its end. Every figure and every
// time is fixed (2026-12-31, from 22:59:57 to 23:00:11 UTC), so that two runs write the same
// bytes. The work is done in a temporary HOME of its own, never in the caller's.
//
// usage: make_golden DIRECTORY
#include <Korvantis_Client.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client_log_builder.h"
#include "log/korvantis_log.h"

namespace {

using kvlog::Log_Writer;

// 2026-12-31 22:59:57 UTC: the daemon starts, in the last seconds of hour 22.
constexpr uint32_t START = 1798757997;
// 23:00:00: the rotation; the archive is filed under the hour it ends.
constexpr uint32_t ROTATION = 1798758000;
constexpr int ARCHIVE_HOUR = 22;
// 23:00:02: the daemon stops at the end of this second; 23:00:09 it starts again.
constexpr uint32_t STOP = ROTATION + 2;
constexpr uint32_t RESTART = ROTATION + 9;
// 23:00:11: the last full pass; the live log ends five frames into this second.
constexpr uint32_t LAST = ROTATION + 11;
constexpr int LAST_FRAMES = 5;

constexpr int FRAMES_PER_SECOND = 10;  // interval 1: a frame every 100 ms, a full pass a second

// Object ids as the daemon hands them out, one pool for every kind.
enum : int32_t {
   ID_CPU0,
   ID_CPU1,
   ID_CPU2,
   ID_PACKAGE,
   ID_FAN,
   ID_BAT0,
   ID_LO,
   ID_ETHERNET,
   ID_ROOT,
   ID_TMP,
   ID_USB_STICK,
   ID_WIFI,
};

// The machine as the daemon's monitors last saw it. Every change is applied here and written
// to the log, so that the full lists of a broadcast carry what the changes before it led to.
struct Machine {
   std::vector<Core_Info> cores;
   Memory_Info memory;
   std::vector<Sensor_Info> sensors;
   uint8_t ac = 1;
   std::vector<Battery_Info> batteries;
   std::vector<Interface_Info> network;
   std::vector<File_System_Info> file_systems;
   std::vector<Process_Record> processes;
};

template <size_t N>
void _set(char (&field)[N], const char *text)
{
   snprintf(field, N, "%s", text);
}

Core_Info _core(int32_t id, uint16_t index, int8_t percent, int32_t freq, int32_t temp)
{
   Core_Info c = kvlog::core(index, percent, freq, temp);
   c.unique_id = id;
   return c;
}

Sensor_Info _sensor(int32_t id, const char *chip, const char *label, double value, bool fan)
{
   Sensor_Info s = kvlog::zeroed<Sensor_Info>();
   _set(s.name, chip);
   _set(s.child_name, label);
   s.value = value;
   s.is_fan = fan ? 1 : 0;
   s.unique_id = id;
   return s;
}

Interface_Info _iface(int32_t id, const char *name, uint64_t in, uint64_t out)
{
   Interface_Info i = kvlog::iface(id, in, out);
   _set(i.name, name);
   return i;
}

File_System_Info _fs(int32_t id, const char *device, const char *mount, const char *type,
                     uint32_t code, uint64_t total, uint64_t used)
{
   File_System_Info f = kvlog::file_system(id, total, used);
   _set(f.path, device);
   _set(f.mount, mount);
   _set(f.type_name, type);
   f.type = code;
   return f;
}

struct Process_Text {
   const char *command;
   const char *arguments;
   const char *path;
   const char *state;
   const char *wchan;
};

Process_Record _process(int32_t pid, int32_t ppid, uint32_t uid, const Process_Text &text,
                        int64_t cpu_time, double usage, int64_t rss_pages)
{
   Process_Record p = kvlog::process(pid);
   p.ppid = ppid;
   p.uid = uid;
   p.priority = 20;
   p.cpu_id = pid % 3;
   p.num_threads = 1;
   p.num_files = 4 + pid % 7;
   p.cpu_time = cpu_time;
   p.cpu_usage = usage;
   p.start = int64_t(START) - 600 - pid;
   p.run_time = int64_t(START) - p.start;
   p.mem_rss = rss_pages << 12;
   p.mem_size = p.mem_rss * 4;
   p.mem_virt = p.mem_rss * 16;
   p.mem_shared = p.mem_rss / 4;
   _set(p.command, text.command);
   _set(p.arguments, text.arguments);
   _set(p.path, text.path);
   _set(p.state, text.state);
   _set(p.wchan, text.wchan);
   p.tid = pid;
   _set(p.thread_name, text.command);
   return p;
}

const Process_Text INIT = {"systemd", "/sbin/init splash", "/usr/lib/systemd/systemd", "S",
                           "ep_poll"};
const Process_Text SHELL = {"bash", "-bash", "/usr/bin/bash", "S", "do_wait"};
const Process_Text MAKE = {"make", "make -j4", "/usr/bin/make", "S", "do_wait"};
// The build's child executes the compiler: its command, command line and path change.
const Process_Text COMPILER = {
   "cc1plus", "/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus -quiet -O2 main.cpp -o /tmp/ccA1b2.s",
   "/usr/lib/gcc/x86_64-linux-gnu/12/cc1plus", "R", ""};
// A command line with quotes, a comma, a tab, UTF-8 and a byte that is no UTF-8.
const Process_Text SERVER = {"python3",
                             "python3 -c \"print('a,b')\"\tGr\xC3\xBC\xC3\x9F"
                             "e \xFF end",
                             "/usr/bin/python3.11", "S", "do_select"};
const Process_Text SLEEP = {"sleep", "sleep 5", "/usr/bin/sleep", "S", "hrtimer_nanosleep"};
const Process_Text EDITOR = {"vim", "vim notes.txt", "/usr/bin/vim.basic", "S", "do_select"};
const Process_Text GIT = {"git", "git status --short", "/usr/bin/git", "D", "io_schedule"};

Machine _machine()
{
   Machine m;
   m.cores = {_core(ID_CPU0, 0, 12, 2400000, 45), _core(ID_CPU1, 1, 30, 1800000, 47),
              _core(ID_CPU2, 2, 5, -1, -999)};
   m.memory = kvlog::zeroed<Memory_Info>();
   m.memory.total = 16ull << 30;
   m.memory.used = 5ull << 30;
   m.memory.cached = 3ull << 30;
   m.memory.buffered = 256ull << 20;
   m.memory.shared = 512ull << 20;
   m.memory.swap_total = 2ull << 30;
   m.memory.swap_used = 64ull << 20;
   m.memory.video_count = 2;
   m.memory.video[0] = {512ull << 20, 96ull << 20};
   m.memory.video[1] = {8ull << 30, 1ull << 30};
   m.sensors = {_sensor(ID_PACKAGE, "coretemp", "Package id 0", 48, false),
                _sensor(ID_FAN, "thinkpad", "fan1", 2100, true)};
   Battery_Info bat = kvlog::battery(ID_BAT0, 57000, 41040, 72.0f);
   _set(bat.name, "bat0");
   _set(bat.vendor, "SMP");
   _set(bat.model, "5B10W13930");
   m.batteries = {bat};
   m.network = {_iface(ID_LO, "lo", 18000000, 18000000),
                _iface(ID_ETHERNET, "enp3s0", 7340032000ull, 524288000)};
   m.file_systems = {
      _fs(ID_ROOT, "/dev/nvme0n1p2", "/", "ext4", 0xEF53, 500ull << 30, 210ull << 30),
      _fs(ID_TMP, "tmpfs", "/tmp", "tmpfs", 0x01021994, 8ull << 30, 12ull << 20)};
   m.processes = {_process(1, 0, 0, INIT, 1520, 0, 3072),
                  _process(812, 800, 1000, SHELL, 45, 0, 1280),
                  _process(1500, 812, 1000, MAKE, 310, 2, 2048),
                  _process(1502, 1500, 1000, SERVER, 9000, 35, 6400)};
   m.processes[0].is_initial = 1;
   m.processes[0].nice = 0;
   m.processes[3].nice = 5;
   return m;
}

template <typename T>
T &_find(std::vector<T> &list, int32_t id)
{
   for (T &t : list)
      if (t.unique_id == id) return t;
   fprintf(stderr, "make_golden: no object %i\n", id);
   exit(1);
}

Process_Record &_pid(Machine &m, int32_t pid)
{
   for (Process_Record &p : m.processes)
      if (p.pid == pid) return p;
   fprintf(stderr, "make_golden: no process %i\n", pid);
   exit(1);
}

template <typename T>
void _erase(std::vector<T> &list, bool (*match)(const T &, int32_t), int32_t id)
{
   for (auto it = list.begin(); it != list.end(); ++it)
      if (match(*it, id)) {
         list.erase(it);
         return;
      }
}

template <typename T>
bool _has_id(const T &t, int32_t id)
{
   return t.unique_id == id;
}

bool _has_pid(const Process_Record &p, int32_t pid)
{
   return p.pid == pid;
}

// A change of an integer field: applied to the machine, written as the monitors write it.
template <typename F>
void _change(Log_Writer &w, uint32_t type, int32_t id, F &field, int64_t delta)
{
   field = F(int64_t(field) + delta);
   w.diff(type, uint32_t(id), delta);
}

// Memory travels in pages, as the difference of the unsigned figures.
void _memory(Log_Writer &w, uint32_t type, uint64_t &field, uint64_t to, uint32_t number = 0)
{
   w.memory_diff(type, field, to, number);
   field = to;
}

void _pages(Log_Writer &w, uint32_t type, int32_t pid, int64_t &field, int64_t pages)
{
   field += pages << 12;
   w.diff(type, uint32_t(pid), pages);
}

template <size_t N>
void _text(Log_Writer &w, uint32_t type, int32_t pid, char (&field)[N], const char *text)
{
   _set(field, text);
   w.text(type, uint32_t(pid), text);
}

void _refresh_all(Log_Writer &w, const Machine &m)
{
   w.refresh(CORES, m.cores);
   w.memory(m.memory);
   w.refresh(SENSORS, m.sensors);
   w.power(m.ac);
   w.refresh(BATTERIES, m.batteries);
   w.refresh(NETWORK, m.network);
   w.refresh(FILE_SYSTEMS, m.file_systems);
   w.refresh(PROCESSES, m.processes);
}

// What the cores monitor writes in every frame: small swings of the busy share, a change of
// frequency now and then, and the core that goes offline and comes back.
void _cores(Log_Writer &w, Machine &m, uint32_t t, int frame)
{
   Core_Info &cpu0 = _find(m.cores, ID_CPU0);
   _change(w, CORE_PERCENT, ID_CPU0, cpu0.percent, frame % 2 ? -3 : 3);
   if (frame == 5) _change(w, CORE_FREQUENCY, ID_CPU0, cpu0.freq, t % 2 ? -400000 : 400000);
   if (frame == 0) _change(w, CORE_TEMPERATURE, ID_CPU0, cpu0.temp, t % 2 ? 1 : -1);
   Core_Info &cpu1 = _find(m.cores, ID_CPU1);
   if (frame % 3 != 1) _change(w, CORE_PERCENT, ID_CPU1, cpu1.percent, frame % 3 ? 2 : -2);
   if (t == START + 1 && frame == 4) {
      w.del(CORES, ID_CPU2);
      _erase(m.cores, _has_id<Core_Info>, ID_CPU2);
   }
   if (t == START + 2 && frame == 3) {
      Core_Info cpu2 = _core(ID_CPU2, 2, 0, -1, -999);
      m.cores.push_back(cpu2);
      w.add(CORES, cpu2);
   }
   if (frame == 8) {
      for (Core_Info &c : m.cores)
         if (c.unique_id == ID_CPU2) _change(w, CORE_PERCENT, ID_CPU2, c.percent, t % 2 ? 1 : 4);
   }
}

// The full pass of second t after the first: every other kind's changes, then the processes'.
void _pass(Log_Writer &w, Machine &m, uint32_t t)
{
   Memory_Info &mem = m.memory;
   _memory(w, MEMORY_USED, mem.used, mem.used + (t % 2 ? 3 : -2) * 4096ull * 256);
   _memory(w, MEMORY_CACHED, mem.cached, mem.cached + 4096ull * 16);
   _memory(w, MEMORY_VIDEO_USED, mem.video[1].used, mem.video[1].used + (8ull << 20), 1);
   if (t == STOP) _memory(w, MEMORY_SWAP_USED, mem.swap_used, mem.swap_used + (1ull << 20));

   Sensor_Info &package = _find(m.sensors, ID_PACKAGE);
   float warmer = t % 2 ? 0.5f : -0.25f;
   package.value += double(warmer);
   w.float_diff(SENSOR_VALUE, ID_PACKAGE, warmer);
   Sensor_Info &fan = _find(m.sensors, ID_FAN);
   fan.value += 50.0;
   w.float_diff(SENSOR_VALUE, ID_FAN, 50.0f);

   // Unplugged in the archive's second second, plugged in again after the rotation.
   if (t == START + 1 || t == ROTATION + 1) {
      m.ac = t == START + 1 ? 0 : 1;
      w.ac(m.ac);
   }

   Battery_Info &bat = _find(m.batteries, ID_BAT0);
   _change(w, BATTERY_CHARGE_CURRENT, ID_BAT0, bat.charge_current, m.ac ? 40 : -57);
   float step = m.ac ? 0.07f : -0.1f;
   bat.percent += step;
   w.float_diff(BATTERY_PERCENT, ID_BAT0, step);

   Interface_Info &eth = _find(m.network, ID_ETHERNET);
   int64_t in = 150000 + int64_t(t % 3) * 1000, out = 9000;
   _change(w, NETWORK_TOTAL_IN, ID_ETHERNET, eth.total_in, in);
   _change(w, NETWORK_TOTAL_OUT, ID_ETHERNET, eth.total_out, out);
   _change(w, NETWORK_RATE_IN, ID_ETHERNET, eth.rate_in, in - int64_t(eth.rate_in));
   _change(w, NETWORK_RATE_OUT, ID_ETHERNET, eth.rate_out, out - int64_t(eth.rate_out));
   Interface_Info &lo = _find(m.network, ID_LO);
   _change(w, NETWORK_TOTAL_IN, ID_LO, lo.total_in, 640);
   _change(w, NETWORK_TOTAL_OUT, ID_LO, lo.total_out, 640);

   File_System_Info &root = _find(m.file_systems, ID_ROOT);
   _change(w, FILE_SYSTEM_USED, ID_ROOT, root.used, 4096 * 3);
   _change(w, FILE_SYSTEM_RATE_1, ID_ROOT, root.rate_1, (t % 2 ? 65536 : 0) - int64_t(root.rate_1));
   _change(w, FILE_SYSTEM_RATE_2, ID_ROOT, root.rate_2, 12288 - int64_t(root.rate_2));

   // A USB stick is mounted after the rotation and taken away a second later.
   if (t == ROTATION + 1) {
      File_System_Info stick = _fs(ID_USB_STICK, "/dev/sdb1", "/media/user/USB STICK", "vfat",
                                   0x4d44, 16ull << 30, 3ull << 30);
      m.file_systems.push_back(stick);
      w.add(FILE_SYSTEMS, stick);
   }
   if (t == STOP) {
      w.del(FILE_SYSTEMS, ID_USB_STICK);
      _erase(m.file_systems, _has_id<File_System_Info>, ID_USB_STICK);
   }
   // The wireless interface comes up after the restart.
   if (t == RESTART + 1) {
      Interface_Info wifi = _iface(ID_WIFI, "wlp2s0", 0, 0);
      m.network.push_back(wifi);
      w.add(NETWORK, wifi);
   }

   Process_Record &server = _pid(m, 1502);
   _change(w, PROCESS_CPU_TIME, 1502, server.cpu_time, 35);
   _change(w, PROCESS_CPU_USAGE, 1502, server.cpu_usage, t % 2 ? 4 : -4);
   _pages(w, PROCESS_MEM_RSS, 1502, server.mem_rss, t % 2 ? 16 : -8);
   Process_Record &make = _pid(m, 1500);
   _change(w, PROCESS_CPU_TIME, 1500, make.cpu_time, 2);

   if (t == START + 2) {
      Process_Record sleep = _process(2100, 812, 1000, SLEEP, 0, 0, 200);
      m.processes.push_back(sleep);
      w.add(PROCESSES, sleep);
   }
   if (t == ROTATION + 1) {
      // The build's first child executes the compiler.
      Process_Record compiler = _process(1503, 1500, 1000, MAKE, 0, 0, 512);
      m.processes.push_back(compiler);
      w.add(PROCESSES, compiler);
   }
   if (t == STOP) {
      Process_Record &compiler = _pid(m, 1503);
      _text(w, PROCESS_COMMAND, compiler.pid, compiler.command, COMPILER.command);
      _text(w, PROCESS_ARGUMENTS, compiler.pid, compiler.arguments, COMPILER.arguments);
      _text(w, PROCESS_PATH, compiler.pid, compiler.path, COMPILER.path);
      _text(w, PROCESS_STATE, compiler.pid, compiler.state, COMPILER.state);
      _text(w, PROCESS_WCHAN, compiler.pid, compiler.wchan, COMPILER.wchan);
      _text(w, PROCESS_THREAD_NAME, compiler.pid, compiler.thread_name, COMPILER.command);
      _change(w, PROCESS_CPU_USAGE, 1503, compiler.cpu_usage, 98);
      _pages(w, PROCESS_MEM_RSS, 1503, compiler.mem_rss, 4096);
      w.del(PROCESSES, 2100);
      _erase(m.processes, _has_pid, 2100);
   }
   if (t == RESTART + 1) {
      Process_Record &shell = _pid(m, 812);
      _change(w, PROCESS_NICE, 812, shell.nice, -2);
      _change(w, PROCESS_NUM_THREADS, 812, shell.num_threads, 1);
      _change(w, PROCESS_IS_IDLE, 812, shell.is_idle, 1);
      Process_Record git = _process(2300, 812, 1000, GIT, 3, 12, 1024);
      m.processes.push_back(git);
      w.add(PROCESSES, git);
   }
   if (t == LAST) {
      Process_Record &editor = _pid(m, 2250);
      _text(w, PROCESS_ARGUMENTS, editor.pid, editor.arguments, "vim notes.txt TODO.md");
      _change(w, PROCESS_RATE_2, 2250, editor.rate_2, 8192);
      w.del(PROCESSES, 2300);
      _erase(m.processes, _has_pid, 2300);
   }
}

// One second: the full pass in the first frame (after a broadcast with every list, when the
// log or the daemon starts), then frames of the cores alone.
void _second(Log_Writer &w, Machine &m, uint32_t t, bool broadcast, int frames = FRAMES_PER_SECOND)
{
   w.at(t);
   for (int frame = 0; frame < frames; frame++) {
      if (frame == 0 && broadcast) {
         w.broadcast();
         _refresh_all(w, m);
      } else {
         _cores(w, m, t, frame);
         if (frame == 0) _pass(w, m, t);
      }
      if (frame == 0) w.snapshot();
      w.frame();
   }
}

// While the daemon was stopped: the build's compiler ended, an editor started.
void _stopped(Machine &m)
{
   _erase(m.processes, _has_pid, 1503);
   Process_Record editor = _process(2250, 812, 1000, EDITOR, 20, 6, 2560);
   m.processes.push_back(editor);
   Core_Info &cpu0 = _find(m.cores, ID_CPU0);
   cpu0.percent = 7;
   m.memory.used -= 1ull << 30;
}

// The temporary HOME, removed however the program ends.
std::string g_work;

void _work_remove()
{
   std::error_code ec;
   if (!g_work.empty()) std::filesystem::remove_all(g_work, ec);
}

bool _copy(const std::string &bytes, const std::string &to)
{
   if (kvlog::bytes_write(to, bytes)) return true;
   fprintf(stderr, "make_golden: cannot write %s\n", to.c_str());
   return false;
}

}  // namespace

int main(int argc, char **argv)
{
   if (argc != 2) {
      fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
      return 2;
   }
   std::string out = argv[1];
   mkdir(out.c_str(), 0755);
   char work[] = "/tmp/korvantis-golden.XXXXXX";
   if (!mkdtemp(work)) {
      perror("make_golden: mkdtemp");
      return 1;
   }
   std::string home = work;
   g_work = home;
   atexit(_work_remove);
   mkdir((home + "/.cache").c_str(), 0700);
   setenv("HOME", home.c_str(), 1);
   eina_init();

   Machine m = _machine();
   bool ok = true;
   {
      // Hour 22: three seconds, closed by the rotation at 23:00:00.
      Log_Writer w(START);
      for (uint32_t t = START; t < ROTATION; t++) _second(w, m, t, t == START);
      w.at(ROTATION);
      w.event(EVENT_ROTATE);
      w.close();
      std::string archive =
         kvlog::archive_make(kvlog::file_bytes(kvlog::live_log_path()), ARCHIVE_HOUR);
      ok = _copy(kvlog::file_bytes(archive), out + "/22.lz4") &&
           _copy(kvlog::file_bytes(archive + ".size"), out + "/22.lz4.size");
   }
   {
      // The live log of hour 23: the rotation's broadcast, a stop, the start again, and the
      // daemon still writing at the end.
      Log_Writer w(ROTATION);
      for (uint32_t t = ROTATION; t <= STOP; t++) _second(w, m, t, t == ROTATION);
      w.event(EVENT_CLOSE);
      w.frame();
      _stopped(m);
      for (uint32_t t = RESTART; t < LAST; t++) _second(w, m, t, t == RESTART);
      _second(w, m, LAST, false, LAST_FRAMES);
      // Taken before the writer's end closes it: the daemon is still running.
      ok = ok && _copy(kvlog::file_bytes(kvlog::live_log_path()), out + "/korvantis.log");
   }
   eina_shutdown();
   return ok ? 0 : 1;
}
