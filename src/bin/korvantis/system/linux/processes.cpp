// The process sampler, from /proc/PID. Every file is read once into a stack buffer and parsed
// in place: this runs for every process on every pass and is the daemon's hottest code, and
// the files are its cost, so a process that did not run costs only its stat file and the
// owner of its directory.
#include "system/processes.h"

#include "base/korvantis_io.h"
#include "system/linux/file_systems.h"
#include "system/linux/kernel_files.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// The kernel thread flag of the stat file's flags field.
constexpr uint64_t PF_KTHREAD = 0x00200000;

constexpr size_t STAT_SIZE = 1024;
constexpr size_t CMDLINE_SIZE = 4097;  // arguments are kept to 4095 characters and a NUL
constexpr size_t IO_SIZE = 512;
constexpr size_t WCHAN_SIZE = 64;
constexpr size_t DENTS_SIZE = 16384;

struct Sampler {
   uint64_t generation = 0;
   int64_t boot_time = 0;  // seconds since the epoch, read once
   int64_t clock_tick = 100;
   int64_t page_size = 4096;
};

Sampler g_sampler;  // used by the sampling thread alone

void _sampler_check()
{
   uint64_t gen = system_root_generation();
   if (g_sampler.generation == gen) return;
   g_sampler = Sampler();
   g_sampler.generation = gen;
   long tick = sysconf(_SC_CLK_TCK);
   if (tick > 0) g_sampler.clock_tick = tick;
   long page = sysconf(_SC_PAGESIZE);
   if (page > 0) g_sampler.page_size = page;
   // btime follows the interrupt counters, which run to many kilobytes on large machines.
   std::string path = system_path("/proc/stat");
   std::vector<char> buf(16384);
   ssize_t n;
   while ((n = system_read(path.c_str(), buf.data(), buf.size())) >= 0 &&
          size_t(n) + 1 >= buf.size() && buf.size() < (16u << 20))
      buf.resize(buf.size() * 2);
   if (n > 0) {
      const char *p = strstr(buf.data(), "\nbtime ");
      uint64_t btime;
      if (p && (p += 7, system_parse_u64(&p, &btime))) g_sampler.boot_time = int64_t(btime);
   }
}

// Time since boot in hundredths of a second (/proc/uptime has two decimals); -1 unknown.
int64_t _uptime_centis()
{
   char buf[128];
   if (system_read(system_path("/proc/uptime").c_str(), buf, sizeof(buf)) <= 0) return -1;
   const char *p = buf;
   uint64_t seconds, fraction = 0;
   if (!system_parse_u64(&p, &seconds)) return -1;
   if (*p == '.') {
      p++;
      int digits = 0;
      while (isdigit((unsigned char)*p) && digits < 2) {
         fraction = fraction * 10 + uint64_t(*p++ - '0');
         digits++;
      }
      if (digits == 1) fraction *= 10;
   }
   return int64_t(seconds * 100 + fraction);
}

const char *_state_name(char code)
{
   switch (code) {
      case 'R':
         return "run";
      case 'S':
         return "sleep";
      case 'D':
         return "disk";
      case 'T':
      case 't':
         return "stop";
      case 'Z':
         return "zombie";
      case 'X':
      case 'x':
         return "dead";
      case 'I':
         return "idle";
      default:
         return nullptr;
   }
}

char *_dup(const char *text, size_t len)
{
   char *copy = static_cast<char *>(malloc(len + 1));
   if (!copy) {
      EINA_LOG_ERR("safety check failed: copy == NULL");
      return nullptr;
   }
   memcpy(copy, text, len);
   copy[len] = '\0';
   return copy;
}

// Fields of /proc/PID/stat after the command: the first is field 3 (state).
bool _stat_parse(char *buf, ssize_t len, Process_Info *proc, const char **comm, size_t *comm_len,
                 uint64_t *starttime, char *state_code)
{
   if (len <= 0) return false;
   // The command may hold spaces and parentheses: it ends at the last ')'.
   char *open = strchr(buf, '(');
   char *close = strrchr(buf, ')');
   if (!open || !close || close < open || close[1] != ' ') return false;
   *comm = open + 1;
   *comm_len = size_t(close - open - 1);
   const char *p = close + 2;
   char state = *p++;
   *state_code = state;
   const char *name = _state_name(state);
   if (name)
      system_copy(proc->state, sizeof(proc->state), name);
   else
      proc->state[0] = state;
   // Fields 4 to 39, field n at v[n].
   int64_t v[40] = {0};
   for (int n = 4; n <= 39; n++)
      if (!system_parse_i64(&p, &v[n])) {
         if (n <= 24) return false;
         break;
      }
   proc->ppid = int32_t(v[4]);
   uint64_t flags = uint64_t(v[9]);
   proc->is_kernel = (flags & PF_KTHREAD) ? EINA_TRUE : EINA_FALSE;
   uint64_t ticks = uint64_t(v[14]) + uint64_t(v[15]);
   proc->cpu_time = int64_t(ticks * 100 / uint64_t(g_sampler.clock_tick));
   proc->priority = int8_t(v[18]);
   proc->nice = int8_t(v[19]);
   proc->num_threads = int32_t(v[20]);
   *starttime = uint64_t(v[22]);
   proc->mem_size = proc->mem_virt = v[23];
   // statm's exact count replaces the estimate when it can be read.
   proc->rss_estimate = v[24];
   proc->mem_rss = int64_t(uint64_t(v[24]) * uint64_t(g_sampler.page_size));
   proc->cpu_id = int32_t(v[39]);
   return true;
}

// Resident and shared pages, summed exactly over the kernel's per-CPU counters (the stat
// file's resident figure is only their quick estimate).
void _statm_parse(const char *buf, Process_Info *proc)
{
   const char *p = buf;
   uint64_t size, resident, shared;
   if (system_parse_u64(&p, &size) && system_parse_u64(&p, &resident) &&
       system_parse_u64(&p, &shared)) {
      proc->mem_rss = int64_t(resident * uint64_t(g_sampler.page_size));
      proc->mem_shared = int64_t(shared * uint64_t(g_sampler.page_size));
   }
}

void _io_parse(const char *buf, Process_Info *proc)
{
   struct Key {
      const char *name;
      size_t len;
      uint64_t *value;
   } keys[] = {
      {"rchar: ", 7, &proc->counter_3},
      {"wchar: ", 7, &proc->counter_4},
      {"read_bytes: ", 12, &proc->counter_1},
      {"write_bytes: ", 13, &proc->counter_2},
   };
   const char *p = buf;
   while (*p) {
      for (Key &k : keys)
         if (strncmp(p, k.name, k.len) == 0) {
            const char *q = p + k.len;
            system_parse_u64(&q, k.value);
            break;
         }
      const char *nl = strchr(p, '\n');
      if (!nl) break;
      p = nl + 1;
   }
}

// Open descriptors: the entries of fd/, counted without allocating.
int32_t _fd_count(int dirfd, char *dents)
{
   int fd = openat(dirfd, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (fd < 0) return 0;
   int32_t count = 0;
   for (;;) {
      long n = syscall(SYS_getdents64, fd, dents, DENTS_SIZE);
      if (n <= 0) break;
      for (long off = 0; off < n;) {
         // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name
         unsigned short reclen;
         memcpy(&reclen, dents + off + 16, sizeof(reclen));
         const char *name = dents + off + 19;
         if (!(name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))) count++;
         off += reclen;
      }
   }
   close(fd);
   return count;
}

// Where a lookup could hang the sampling thread: the mount points of network and FUSE file
// systems, and whether our own working directory (for relative names) lies in one.
struct Unsafe_Paths {
   std::vector<std::string> mounts;
   bool cwd = false;
};

// argv[0] lookups of one pass: many processes share a program (shells, workers, servers).
using Lookups = std::unordered_map<std::string, bool>;

bool _under(const char *path, const std::string &mount)
{
   if (mount == "/") return true;
   size_t n = mount.size();
   return strncmp(path, mount.c_str(), n) == 0 && (path[n] == '/' || path[n] == '\0');
}

Unsafe_Paths _unsafe_paths(const std::string &root)
{
   Unsafe_Paths unsafe;
   unsafe.mounts = file_systems_that_may_hang();
   if (unsafe.mounts.empty()) return unsafe;
   // Under another root a relative name is looked up from that root's top.
   if (!root.empty()) {
      for (const std::string &m : unsafe.mounts)
         if (m == "/") unsafe.cwd = true;
      return unsafe;
   }
   char cwd[4096];
   if (!getcwd(cwd, sizeof(cwd))) {
      unsafe.cwd = true;
      return unsafe;
   }
   for (const std::string &m : unsafe.mounts)
      if (_under(cwd, m)) unsafe.cwd = true;
   return unsafe;
}

bool _lookup_safe(const char *path, const Unsafe_Paths &unsafe)
{
   if (path[0] != '/') return !unsafe.cwd;
   for (const std::string &m : unsafe.mounts)
      if (_under(path, m)) return false;
   return true;
}

// What one pass looks names up under: the readers' root ("" for the real one), the mounts
// that must not be touched, and the names already looked up.
struct Lookup_Context {
   std::string root;
   Unsafe_Paths unsafe;
   Lookups lookups;
};

// Whether a name from a command line exists under the readers' root; a relative name counts
// from the daemon's working directory on the real root, from the root's top under another.
bool _name_exists(const char *path, const std::string &root)
{
   std::string rooted = root;
   if (!root.empty() && path[0] != '/') rooted += '/';
   rooted += path;
   struct stat st;
   return stat(rooted.c_str(), &st) == 0;
}

// The command: the last component of argv[0] (cut at its first space) when that names an
// existing file, else the kernel's name of the process. A name on a network or FUSE mount is
// not looked up (the lookup could hang) and counts as not found.
char *_command(const char *cmdline, ssize_t len, const char *comm, size_t comm_len,
               Lookup_Context &context)
{
   if (len > 0 && cmdline[0]) {
      size_t first = strnlen(cmdline, size_t(len));
      size_t cut = strcspn(cmdline, " ");
      if (cut < first) first = cut;
      char path[CMDLINE_SIZE];
      memcpy(path, cmdline, first);
      path[first] = '\0';
      bool exists = false;
      if (first > 0 && _lookup_safe(path, context.unsafe)) {
         auto found = context.lookups.find(path);
         if (found != context.lookups.end()) {
            exists = found->second;
         } else {
            exists = _name_exists(path, context.root);
            context.lookups.emplace(path, exists);
         }
      }
      if (exists) {
         const char *slash = strrchr(path, '/');
         const char *base = slash ? slash + 1 : path;
         if (*base) return _dup(base, strlen(base));
      }
   }
   return _dup(comm, comm_len);
}

// The arguments joined with single spaces (the NULs between them become spaces).
char *_arguments(char *cmdline, ssize_t len)
{
   while (len > 0 && cmdline[len - 1] == '\0') len--;
   if (len <= 0) return nullptr;
   for (ssize_t i = 0; i < len; i++)
      if (cmdline[i] == '\0') cmdline[i] = ' ';
   return _dup(cmdline, size_t(len));
}

// Whether the process ran or changed since the pass that stored prev: only then can it have
// changed what only its own activity changes.
bool _active_since(const Process_Info *prev, const Process_Info *proc, const char *comm,
                   size_t comm_len)
{
   if (prev->cpu_time != proc->cpu_time) return true;
   if (strncmp(prev->state, proc->state, sizeof(proc->state)) != 0) return true;
   // A new program (exec) renames the process, and may take less than a clock tick.
   const char *name = prev->thread_name ? prev->thread_name : "";
   return strlen(name) != comm_len || memcmp(name, comm, comm_len) != 0;
}

char *_dup_text(const char *text)
{
   return text ? _dup(text, strlen(text)) : nullptr;
}

// A file of the process, read through the /proc directory: "PID/name".
ssize_t _pid_file_read(int procfd, const char *pid_name, const char *name, char *buf, size_t size)
{
   char path[64];
   snprintf(path, sizeof(path), "%s/%s", pid_name, name);
   return system_read_at(procfd, path, buf, size);
}

// One process. A process the last pass saw costs its stat file and the owner of its
// directory, and its other files only when it may have changed them (see process_list_get);
// every other one is read whole through its directory.
Process_Info *_process_read(int procfd, const char *pid_name, int64_t uptime_centis, char *dents,
                            Lookup_Context &context, const Eina_Hash *previous, bool reread_all)
{
   int32_t pid = int32_t(strtol(pid_name, nullptr, 10));
   auto *known =
      previous ? static_cast<const Process_Info *>(eina_hash_find(previous, &pid)) : nullptr;
   bool whole = reread_all || !known;
   Unique_Fd dir;
   char stat_buf[STAT_SIZE];
   ssize_t stat_len = -1;
   struct stat st;
   if (whole) {
      // O_PATH: the directory is only a base for the opens below and for fstat.
      dir = io_open_at(procfd, pid_name, O_PATH | O_DIRECTORY);
      if (!dir || fstat(dir.get(), &st) != 0) return nullptr;  // gone since the listing
      stat_len = system_read_at(dir.get(), "stat", stat_buf, sizeof(stat_buf));
   } else {
      stat_len = _pid_file_read(procfd, pid_name, "stat", stat_buf, sizeof(stat_buf));
      if (stat_len > 0 && fstatat(procfd, pid_name, &st, 0) != 0) return nullptr;
   }
   if (stat_len <= 0) return nullptr;
   auto *proc = static_cast<Process_Info *>(calloc(1, sizeof(Process_Info)));
   if (!proc) {
      EINA_LOG_ERR("safety check failed: proc == NULL");
      return nullptr;
   }
   const char *comm = "";
   size_t comm_len = 0;
   uint64_t starttime = 0;
   char state = 0;
   if (!_stat_parse(stat_buf, stat_len, proc, &comm, &comm_len, &starttime, &state)) {
      free(proc);
      return nullptr;
   }
   proc->pid = pid;
   proc->tid = pid;
   // The owner of /proc/PID is the effective uid, also for processes that are not dumpable.
   proc->uid = uint32_t(st.st_uid);
   int64_t tick = g_sampler.clock_tick;
   proc->start = g_sampler.boot_time + int64_t(starttime / uint64_t(tick));
   if (uptime_centis >= 0) {
      int64_t run = uptime_centis - int64_t(starttime * 100 / uint64_t(tick));
      proc->run_time = run > 0 ? (run + 50) / 100 : 0;
   }

   // The same process only while its start time is the same.
   const Process_Info *prev = known && known->start == proc->start ? known : nullptr;
   bool reread = whole || !prev || _active_since(prev, proc, comm, comm_len);
   // The command line of a process in D is never read: see process_list_get.
   bool keep_arguments = state == 'D' || !reread;

   char buf[CMDLINE_SIZE];
   ssize_t cmd_len = -1;
   if (reread) {
      if (!dir) dir = io_open_at(procfd, pid_name, O_PATH | O_DIRECTORY);
      if (!dir) {
         free(proc);
         return nullptr;  // gone since its stat was read
      }
      if (system_read_at(dir.get(), "statm", buf, sizeof(buf)) > 0) _statm_parse(buf, proc);
      if (system_read_at(dir.get(), "io", buf, IO_SIZE) > 0) _io_parse(buf, proc);
      if (system_read_at(dir.get(), "wchan", buf, WCHAN_SIZE) > 0 && strcmp(buf, "0") != 0)
         system_copy(proc->wchan, sizeof(proc->wchan), std::string_view(buf, strcspn(buf, "\n")));
      proc->num_files = _fd_count(dir.get(), dents);
      if (!keep_arguments) cmd_len = system_read_at(dir.get(), "cmdline", buf, sizeof(buf));
   } else {
      // A process that did not run loses resident pages only to reclaim, which moves the
      // estimate as well: the exact figures are read again when it moved.
      if (prev->rss_estimate != proc->rss_estimate) {
         if (_pid_file_read(procfd, pid_name, "statm", buf, sizeof(buf)) > 0)
            _statm_parse(buf, proc);
      } else {
         proc->mem_rss = prev->mem_rss;
         proc->mem_shared = prev->mem_shared;
      }
      proc->counter_1 = prev->counter_1_prev;
      proc->counter_2 = prev->counter_2_prev;
      proc->counter_3 = prev->counter_3_prev;
      proc->counter_4 = prev->counter_4_prev;
      proc->counters_kept = EINA_TRUE;
      memcpy(proc->wchan, prev->wchan, sizeof(proc->wchan));
      proc->num_files = prev->num_files;
   }

   proc->thread_name = _dup(comm, comm_len);
   if (!proc->thread_name) proc->thread_name = _dup("", 0);
   if (!keep_arguments) {
      proc->command = _command(buf, cmd_len, comm, comm_len, context);
      proc->arguments = _arguments(buf, cmd_len);
   } else if (prev) {
      proc->command = _dup_text(prev->command);
      proc->arguments = _dup_text(prev->arguments);
   } else {
      // New in D: the kernel's name stands for both until the process leaves D.
      proc->arguments = _dup(comm, comm_len);
   }
   if (!proc->command) proc->command = _dup(comm, comm_len);
   return proc;
}

}  // namespace

Eina_List *process_list_get(const Eina_Hash *previous, bool reread_all)
{
   _sampler_check();
   std::string proc_path = system_path("/proc");
   int procfd = open(proc_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
   if (procfd < 0) return nullptr;
   int64_t uptime = _uptime_centis();
   Lookup_Context context;
   context.root = system_path("");
   context.unsafe = _unsafe_paths(context.root);
   char dents[DENTS_SIZE];
   char fd_dents[DENTS_SIZE];
   Eina_List *list = nullptr;
   for (;;) {
      long n = syscall(SYS_getdents64, procfd, dents, sizeof(dents));
      if (n <= 0) break;
      for (long off = 0; off < n;) {
         unsigned short reclen;
         memcpy(&reclen, dents + off + 16, sizeof(reclen));
         const char *name = dents + off + 19;
         off += reclen;
         if (name[0] < '1' || name[0] > '9') continue;
         if (name[strspn(name, "0123456789")] != '\0') continue;
         if (Process_Info *proc =
                _process_read(procfd, name, uptime, fd_dents, context, previous, reread_all))
            list = eina_list_append(list, proc);
      }
   }
   close(procfd);
   return list;
}
