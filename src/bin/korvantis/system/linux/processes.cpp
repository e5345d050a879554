// The process sampler, from /proc/PID. Every file is read once into a stack buffer and parsed
// in place: this runs for every process on every pass and is the daemon's hottest code, and
// the files are its cost, so a process that did not run costs only its stat file and the
// owner of its directory. Opening and closing a file costs more than reading it: the files
// of a process stay open from pass to pass (within a budget of descriptors) and are read
// again from offset 0; a kept descriptor is bound to the process it was opened for, so a
// new process that reuses the pid is never read through the old one's.
#include "system/processes.h"

#include "base/korvantis_io.h"
#include "system/linux/file_systems.h"
#include "system/linux/kernel_files.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <optional>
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

// The files of a process read again on later passes, beside its directory and stat file.
enum Kept_File { FILE_STATM, FILE_IO, FILE_WCHAN, FILE_CMDLINE, FILE_FD, FILE_COUNT };
constexpr const char *FILE_NAMES[FILE_COUNT] = {"statm", "io", "wchan", "cmdline", "fd"};

// The descriptors kept for one process. Its directory (O_PATH: fstat gives the current
// owner, which the stat file's own inode does not follow) and stat file are kept together
// or not at all; its other files are opened the first time they are read again.
struct Kept {
   uint64_t starttime = 0;  // clock ticks after boot: with the pid, the process's identity
   uint32_t pass = 0;       // the last pass that listed the process
   uint32_t uid = 0;        // the owner when its other files were opened
   int dir = -1;
   int stat = -1;
   int files[FILE_COUNT] = {-1, -1, -1, -1, -1};
   uint8_t denied = 0;  // a bit per file that we may not open, until the owner changes
};

struct Sampler {
   uint64_t generation = 0;
   int64_t boot_time = 0;  // seconds since the epoch, read once
   int64_t clock_tick = 100;
   int64_t page_size = 4096;
   // Linux 6.2 and later give the number of open files as the size of /proc/PID/fd.
   bool fd_size = false;
   std::unordered_map<int32_t, Kept> kept;
   size_t descriptors = 0;  // held in `kept`
   uint32_t pass = 0;
   size_t kept_processes = 0;  // the last pass's processes read through kept descriptors
   size_t unkept = 0;          // and those read without, for want of descriptors
};

Sampler g_sampler;  // used by the sampling thread alone
bool g_fd_listing_forced = false;
size_t g_budget_override = std::numeric_limits<size_t>::max();

void _close(int *fd)
{
   if (*fd < 0) return;
   close(*fd);
   *fd = -1;
   g_sampler.descriptors--;
}

size_t _extras_count(const Kept &k)
{
   size_t n = 0;
   for (int fd : k.files) n += fd >= 0;
   return n;
}

void _extras_close(Kept *k)
{
   for (int &fd : k->files) _close(&fd);
}

void _kept_close(Kept *k)
{
   _extras_close(k);
   _close(&k->stat);
   _close(&k->dir);
}

void _kept_drop(int32_t pid)
{
   auto found = g_sampler.kept.find(pid);
   if (found == g_sampler.kept.end()) return;
   _kept_close(&found->second);
   g_sampler.kept.erase(found);
}

void _sampler_reset()
{
   for (auto &entry : g_sampler.kept) _kept_close(&entry.second);
   g_sampler = Sampler();
}

size_t _budget()
{
   return g_budget_override != std::numeric_limits<size_t>::max() ? g_budget_override
                                                                  : io_descriptor_budget();
}

void _sampler_check()
{
   uint64_t gen = system_root_generation();
   if (g_sampler.generation == gen) return;
   // Another root: the descriptors kept are of other files.
   _sampler_reset();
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
   // Our own fd directory has at least the descriptors of the standard streams: where its
   // size is 0 the kernel does not count them there.
   struct stat st;
   g_sampler.fd_size = stat(system_path("/proc/self/fd").c_str(), &st) == 0 && st.st_size > 0;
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

// Reads a kept file again from its start and NUL-terminates it; the byte count or -1. The
// kernel's files give all they hold (up to the size) to one read.
ssize_t _pread_text(int fd, char *buf, size_t size)
{
   ssize_t n;
   do {
      n = pread(fd, buf, size - 1, 0);
   } while (n < 0 && errno == EINTR);
   buf[n < 0 ? 0 : n] = '\0';
   return n;
}

// Entries of an fd directory but "." and "..", counted without allocating.
int32_t _dents_count(int fd, char *dents)
{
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
   return count;
}

// Open descriptors, from an open fd directory: its size where the kernel gives the count
// there, else its entries.
int32_t _fd_count_of(int fd, char *dents, bool rewind)
{
   if (g_sampler.fd_size && !g_fd_listing_forced) {
      struct stat st;
      return fstat(fd, &st) == 0 ? int32_t(st.st_size) : 0;
   }
   if (rewind && lseek(fd, 0, SEEK_SET) != 0) return 0;
   return _dents_count(fd, dents);
}

// Where a lookup could hang the sampling thread: the mount points of network and FUSE file
// systems, and whether our own working directory (for relative names) lies in one.
struct Unsafe_Paths {
   std::vector<std::string> mounts;
   bool cwd = false;
};

// argv[0] lookups, each valid for the pass that made it: many processes share a program
// (shells, workers, servers). Kept between passes so that a known name costs no allocation.
struct Lookup {
   bool exists;
   uint32_t pass;
};
using Lookups = std::unordered_map<std::string, Lookup>;
constexpr size_t LOOKUPS_MAX = 4096;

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
// that must not be touched (found when the pass first looks a name up), and the names
// already looked up.
struct Lookup_Context {
   std::string root;
   const Unsafe_Paths *unsafe = nullptr;
   std::optional<Unsafe_Paths> own;  // under another root: this pass's
   uint32_t pass = 0;
};

Lookups g_lookups;  // the sampling thread's
std::string g_lookup_key;

// The real root's mounts that may hang, kept between passes: the kernel marks an open mount
// table changed (POLLPRI) once a mount comes or goes since it was last read. Under another
// root the table is a plain file, read again every pass.
struct Unsafe_Cache {
   uint64_t generation = 0;
   Unique_Fd mountinfo;
   bool valid = false;
   Unsafe_Paths unsafe;
   std::string cwd;
};

Unsafe_Cache g_unsafe;  // the sampling thread's

const Unsafe_Paths *_unsafe_now(Lookup_Context &context)
{
   if (!context.root.empty()) {
      context.own = _unsafe_paths(context.root);
      return &*context.own;
   }
   if (g_unsafe.generation != g_sampler.generation) {
      g_unsafe = Unsafe_Cache();
      g_unsafe.generation = g_sampler.generation;
      g_unsafe.mountinfo = io_open("/proc/self/mountinfo", O_RDONLY);
   }
   bool changed = !g_unsafe.valid || !g_unsafe.mountinfo;
   if (g_unsafe.mountinfo) {
      struct pollfd table = {g_unsafe.mountinfo.get(), POLLPRI, 0};
      if (poll(&table, 1, 0) != 0) changed = true;
   }
   char cwd[4096];
   bool cwd_known = getcwd(cwd, sizeof(cwd)) != nullptr;
   if (!cwd_known || g_unsafe.cwd != cwd) changed = true;
   if (changed) {
      g_unsafe.unsafe = _unsafe_paths("");
      g_unsafe.cwd = cwd_known ? cwd : "";
      g_unsafe.valid = cwd_known;
   }
   return &g_unsafe.unsafe;
}

// Whether a name from a command line exists under the readers' root; a relative name counts
// from the daemon's working directory on the real root, from the root's top under another.
bool _name_exists(const char *path, const std::string &root)
{
   struct stat st;
   if (root.empty()) return stat(path, &st) == 0;
   std::string rooted = root;
   if (path[0] != '/') rooted += '/';
   rooted += path;
   return stat(rooted.c_str(), &st) == 0;
}

bool _looked_up(const char *path, Lookup_Context &context)
{
   if (!context.unsafe) context.unsafe = _unsafe_now(context);
   if (!_lookup_safe(path, *context.unsafe)) return false;
   g_lookup_key.assign(path);
   auto found = g_lookups.find(g_lookup_key);
   if (found != g_lookups.end() && found->second.pass == context.pass) return found->second.exists;
   bool exists = _name_exists(path, context.root);
   if (found != g_lookups.end()) {
      found->second = Lookup{exists, context.pass};
   } else {
      if (g_lookups.size() >= LOOKUPS_MAX) g_lookups.clear();
      g_lookups.emplace(g_lookup_key, Lookup{exists, context.pass});
   }
   return exists;
}

// A text of the record: the previous record's very text when it reads the same, else a
// copy of its own.
char *_text(const char *text, size_t len, const char *previous)
{
   if (previous && strlen(previous) == len && memcmp(previous, text, len) == 0)
      return const_cast<char *>(previous);
   return _dup(text, len);
}

// The command: the last component of argv[0] (cut at its first space) when that names an
// existing file, else the kernel's name of the process. A name on a network or FUSE mount is
// not looked up (the lookup could hang) and counts as not found.
char *_command(const char *cmdline, ssize_t len, const char *comm, size_t comm_len,
               Lookup_Context &context, const char *previous)
{
   if (len > 0 && cmdline[0]) {
      size_t first = strnlen(cmdline, size_t(len));
      size_t cut = strcspn(cmdline, " ");
      if (cut < first) first = cut;
      char path[CMDLINE_SIZE];
      memcpy(path, cmdline, first);
      path[first] = '\0';
      if (first > 0 && _looked_up(path, context)) {
         const char *slash = strrchr(path, '/');
         const char *base = slash ? slash + 1 : path;
         if (*base) return _text(base, strlen(base), previous);
      }
   }
   return _text(comm, comm_len, previous);
}

// The arguments joined with single spaces (the NULs between them become spaces).
char *_arguments(char *cmdline, ssize_t len, const char *previous)
{
   while (len > 0 && cmdline[len - 1] == '\0') len--;
   if (len <= 0) return nullptr;
   for (ssize_t i = 0; i < len; i++)
      if (cmdline[i] == '\0') cmdline[i] = ' ';
   return _text(cmdline, size_t(len), previous);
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

// A file of the process, read through the /proc directory: "PID/name".
ssize_t _pid_file_read(int procfd, const char *pid_name, const char *name, char *buf, size_t size)
{
   char path[64];
   snprintf(path, sizeof(path), "%s/%s", pid_name, name);
   return system_read_at(procfd, path, buf, size);
}

// What one pass shares across its processes.
struct Pass {
   int procfd;
   int64_t uptime_centis;
   size_t budget;
   bool reread_all;
   char *dents;
   Lookup_Context *context;
   size_t to_free;  // descriptors of other files to close for processes without their own
   int32_t self;    // our own pid under the real root, else 0
   size_t unkept = 0;
   size_t kept_processes = 0;
};

// Room for one more descriptor beyond those of a process's directory and stat file: every
// process of the last pass that had none yet comes first.
bool _room_for_extra(const Pass &pass)
{
   size_t wanted = g_sampler.descriptors + 1 + 2 * g_sampler.unkept;
   return wanted <= pass.budget;
}

// The process's directory and stat file, opened now and kept when there is room for both;
// false when the process is gone.
bool _kept_open(const Pass &pass, int32_t pid, const char *pid_name, Kept **out, Unique_Fd *dir,
                struct stat *st, char *stat_buf, ssize_t *stat_len)
{
   // O_PATH: the directory is only a base for the opens below and for fstat.
   *dir = io_open_at(pass.procfd, pid_name, O_PATH | O_DIRECTORY);
   if (!*dir || fstat(dir->get(), st) != 0) return false;  // gone since the listing
   Unique_Fd stat_fd = io_open_at(dir->get(), "stat", O_RDONLY);
   *stat_len = stat_fd ? _pread_text(stat_fd.get(), stat_buf, STAT_SIZE) : -1;
   *out = nullptr;
   if (*stat_len <= 0 || g_sampler.descriptors + 2 > pass.budget) return true;
   Kept k;
   k.uid = uint32_t(st->st_uid);
   k.dir = dir->release();
   k.stat = stat_fd.release();
   g_sampler.descriptors += 2;
   *out = &g_sampler.kept.insert_or_assign(pid, k).first->second;
   return true;
}

// A file of the process other than stat: through its kept descriptor, else opened, and kept
// when `keep` (the process ran: it will likely be read again) and there is room. dir is the
// process's directory; -1 bytes when it cannot be read.
ssize_t _file_read(const Pass &pass, Kept *k, bool keep, int dir, Kept_File file, char *buf,
                   size_t size)
{
   if (k && k->files[file] >= 0) return _pread_text(k->files[file], buf, size);
   buf[0] = '\0';
   if (k && (k->denied & (1u << file))) return -1;
   Unique_Fd fd = io_open_at(dir, FILE_NAMES[file], O_RDONLY);
   if (!fd) {
      if (k && (errno == EACCES || errno == EPERM)) k->denied |= uint8_t(1u << file);
      return -1;
   }
   ssize_t n = _pread_text(fd.get(), buf, size);
   if (k && keep && _room_for_extra(pass)) {
      k->files[file] = fd.release();
      g_sampler.descriptors++;
   }
   return n;
}

std::vector<struct pollfd> g_self_poll;  // the sampling thread's

// Our own open descriptors without listing them: the listing of an fd directory costs a
// lookup per entry, and ours holds the descriptors kept for every process. poll tells an
// open descriptor from a closed one in one call over the slots of our table (FDSize), but
// sees O_PATH descriptors as closed: ours are the `path_fds` directories of the sampler. The
// count holds the descriptor of the fd directory that a listing would hold open. -1 when it
// cannot tell.
int32_t _self_fd_count(size_t path_fds)
{
   char status[4096];
   if (system_read("/proc/self/status", status, sizeof(status)) <= 0) return -1;
   const char *p = strstr(status, "\nFDSize:");
   uint64_t slots;
   if (!p || (p += 8, !system_parse_u64(&p, &slots))) return -1;
   struct rlimit limit;
   if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
   if (limit.rlim_cur != RLIM_INFINITY && slots > limit.rlim_cur) slots = limit.rlim_cur;
   if (g_self_poll.size() < slots) g_self_poll.resize(slots);
   for (uint64_t fd = 0; fd < slots; fd++) g_self_poll[fd] = {int(fd), 0, 0};
   int ready;
   do {
      ready = poll(g_self_poll.data(), nfds_t(slots), 0);
   } while (ready < 0 && errno == EINTR);
   if (ready < 0) return -1;
   size_t open = path_fds + 1;
   for (uint64_t fd = 0; fd < slots; fd++) open += !(g_self_poll[fd].revents & POLLNVAL);
   return int32_t(open);
}

// Open descriptors; 0 when not permitted to look (the fd directory is opened, which checks
// that, before its size or entries are taken). Kept as _file_read keeps a file. `self`: the
// process is this one, read through `path_fds` O_PATH directories of the sampler.
int32_t _fd_count(const Pass &pass, Kept *k, bool keep, int dir, char *dents, bool self,
                  size_t path_fds)
{
   if (self && !(g_sampler.fd_size && !g_fd_listing_forced)) {
      int32_t count = _self_fd_count(path_fds);
      if (count >= 0) return count;
   }
   // A permission given once is not asked again: the pass that reads every file asks anew.
   if (k && pass.reread_all) {
      _close(&k->files[FILE_FD]);
      k->denied &= uint8_t(~(1u << FILE_FD));
   }
   if (k && k->files[FILE_FD] >= 0) return _fd_count_of(k->files[FILE_FD], dents, true);
   if (k && (k->denied & (1u << FILE_FD))) return 0;
   Unique_Fd fd = io_open_at(dir, "fd", O_RDONLY | O_DIRECTORY);
   if (!fd) {
      if (k && (errno == EACCES || errno == EPERM)) k->denied |= uint8_t(1u << FILE_FD);
      return 0;
   }
   int32_t count = _fd_count_of(fd.get(), dents, false);
   if (k && keep && _room_for_extra(pass)) {
      k->files[FILE_FD] = fd.release();
      g_sampler.descriptors++;
   }
   return count;
}

// One process into `proc` (zero-filled by the caller); false when it cannot be read (gone).
// A process the last pass saw costs its stat file and the owner of its directory, and its
// other files only when it may have changed them (see process_list_get); every other one is
// read whole. Texts shared with the previous record follow the rule of Process_Sample.
bool _process_read(Pass &pass, const char *pid_name, uint64_t ino, const Eina_Hash *previous,
                   Process_Info *proc)
{
   int32_t pid = int32_t(strtol(pid_name, nullptr, 10));
   auto *known =
      previous ? static_cast<const Process_Info *>(eina_hash_find(previous, &pid)) : nullptr;
   bool whole = pass.reread_all || !known;
   Kept *k = nullptr;
   auto found = g_sampler.kept.find(pid);
   if (found != g_sampler.kept.end()) k = &found->second;
   // Fewer descriptors allowed than held (the limit went down): this process gives its up.
   if (k && g_sampler.descriptors > pass.budget) {
      _kept_drop(pid);
      k = nullptr;
   }
   // Processes wait for descriptors of their own: the other files give theirs up first.
   if (k && pass.to_free > 0) {
      pass.to_free -= std::min(pass.to_free, _extras_count(*k));
      _extras_close(k);
   }

   Unique_Fd dir;
   char stat_buf[STAT_SIZE];
   ssize_t stat_len = -1;
   struct stat st;
   if (k) {
      // The owner first: once the process has ended, its directory reports root, and the
      // read of its stat file fails. The listing names the directory's inode: another one
      // is another process (or, in a tree of files, a directory made anew).
      if (fstat(k->dir, &st) != 0 || uint64_t(st.st_ino) != ino ||
          (stat_len = _pread_text(k->stat, stat_buf, STAT_SIZE)) <= 0) {
         _kept_drop(pid);
         k = nullptr;
      }
   }
   if (!k) {
      if (whole || g_sampler.descriptors + 2 <= pass.budget) {
         if (!_kept_open(pass, pid, pid_name, &k, &dir, &st, stat_buf, &stat_len)) return false;
      } else {
         stat_len = _pid_file_read(pass.procfd, pid_name, "stat", stat_buf, sizeof(stat_buf));
         if (stat_len > 0 && fstatat(pass.procfd, pid_name, &st, 0) != 0) return false;
      }
   }
   if (stat_len <= 0) return false;
   const char *comm = "";
   size_t comm_len = 0;
   uint64_t starttime = 0;
   char state = 0;
   if (!_stat_parse(stat_buf, stat_len, proc, &comm, &comm_len, &starttime, &state)) return false;
   if (k) {
      if (k->pass != 0 && k->starttime != starttime) {
         // Another process under the same files (only a tree of files can do that).
         _extras_close(k);
         k->denied = 0;
      }
      k->starttime = starttime;
      k->pass = g_sampler.pass;
      if (uint32_t(st.st_uid) != k->uid) {
         // Another owner may read what we may not, and the other way round.
         _extras_close(k);
         k->denied = 0;
         k->uid = uint32_t(st.st_uid);
      }
      if (pass.reread_all) k->denied = 0;
      pass.kept_processes++;
   } else {
      pass.unkept++;
   }
   proc->pid = pid;
   proc->tid = pid;
   // The owner of /proc/PID is the effective uid, also for processes that are not dumpable.
   proc->uid = uint32_t(st.st_uid);
   int64_t tick = g_sampler.clock_tick;
   proc->start = g_sampler.boot_time + int64_t(starttime / uint64_t(tick));
   if (pass.uptime_centis >= 0) {
      int64_t run = pass.uptime_centis - int64_t(starttime * 100 / uint64_t(tick));
      proc->run_time = run > 0 ? (run + 50) / 100 : 0;
   }

   // The same process only while its start time is the same.
   const Process_Info *prev = known && known->start == proc->start ? known : nullptr;
   bool reread = whole || !prev || _active_since(prev, proc, comm, comm_len);
   // The command line of a process in D is never read: see process_list_get.
   bool keep_arguments = state == 'D' || !reread;

   char buf[CMDLINE_SIZE];
   ssize_t cmd_len = -1;
   int dirfd = k ? k->dir : dir.get();
   // A known process that ran keeps the files read again; one read whole (new, or in the
   // pass that reads every file) opens them for this pass unless it keeps them already.
   bool keep = k && reread && !whole;
   if (reread) {
      if (dirfd < 0) {
         dir = io_open_at(pass.procfd, pid_name, O_PATH | O_DIRECTORY);
         if (!dir) return false;  // gone since its stat was read
         dirfd = dir.get();
      }
      if (_file_read(pass, k, keep, dirfd, FILE_STATM, buf, sizeof(buf)) > 0)
         _statm_parse(buf, proc);
      if (_file_read(pass, k, keep, dirfd, FILE_IO, buf, IO_SIZE) > 0) _io_parse(buf, proc);
      if (_file_read(pass, k, keep, dirfd, FILE_WCHAN, buf, WCHAN_SIZE) > 0 &&
          strcmp(buf, "0") != 0)
         system_copy(proc->wchan, sizeof(proc->wchan), std::string_view(buf, strcspn(buf, "\n")));
      bool self = pid == pass.self;
      proc->num_files = _fd_count(pass, k, keep && !self, dirfd, pass.dents, self,
                                  g_sampler.kept.size() + (dir ? 1 : 0));
      if (!keep_arguments)
         cmd_len = _file_read(pass, k, keep, dirfd, FILE_CMDLINE, buf, sizeof(buf));
   } else {
      // A process that did not run loses resident pages only to reclaim, which moves the
      // estimate as well: the exact figures are read again when it moved.
      if (prev->rss_estimate != proc->rss_estimate) {
         ssize_t n = k ? _file_read(pass, k, false, k->dir, FILE_STATM, buf, sizeof(buf))
                       : _pid_file_read(pass.procfd, pid_name, "statm", buf, sizeof(buf));
         if (n > 0) _statm_parse(buf, proc);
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

   proc->thread_name = _text(comm, comm_len, prev ? prev->thread_name : nullptr);
   if (!proc->thread_name) proc->thread_name = _dup("", 0);
   if (!keep_arguments) {
      proc->command =
         _command(buf, cmd_len, comm, comm_len, *pass.context, prev ? prev->command : nullptr);
      proc->arguments = _arguments(buf, cmd_len, prev ? prev->arguments : nullptr);
   } else if (prev) {
      proc->command = prev->command;
      proc->arguments = prev->arguments;
   } else {
      // New in D: the kernel's name stands for both until the process leaves D.
      proc->arguments = _dup(comm, comm_len);
   }
   if (!proc->command) proc->command = _dup(comm, comm_len);
   return true;
}

// The descriptors of processes that the pass did not list: they have ended.
void _kept_sweep()
{
   for (auto it = g_sampler.kept.begin(); it != g_sampler.kept.end();) {
      if (it->second.pass == g_sampler.pass) {
         ++it;
         continue;
      }
      _kept_close(&it->second);
      it = g_sampler.kept.erase(it);
   }
}

}  // namespace

void process_sample_get(const Eina_Hash *previous, bool reread_all, Process_Sample *sample)
{
   sample->count = 0;
   _sampler_check();
   Unique_Fd procfd = io_open(system_path("/proc").c_str(), O_RDONLY | O_DIRECTORY);
   if (!procfd) return;
   // Pass numbers start at 1: 0 marks a process no pass has listed yet.
   if (++g_sampler.pass == 0) g_sampler.pass = 1;
   Lookup_Context context;
   context.root = system_path("");
   context.pass = g_sampler.pass;
   char dents[DENTS_SIZE];
   char fd_dents[DENTS_SIZE];
   Pass pass{
      procfd.get(), _uptime_centis(), _budget(), reread_all,
      fd_dents,     &context,         0,         context.root.empty() ? int32_t(getpid()) : 0};
   size_t wanted = g_sampler.descriptors + 2 * g_sampler.unkept;
   pass.to_free = wanted > pass.budget ? wanted - pass.budget : 0;
   for (;;) {
      long n = syscall(SYS_getdents64, procfd.get(), dents, sizeof(dents));
      if (n <= 0) break;
      for (long off = 0; off < n;) {
         unsigned short reclen;
         memcpy(&reclen, dents + off + 16, sizeof(reclen));
         const char *name = dents + off + 19;
         uint64_t ino;
         memcpy(&ino, dents + off, sizeof(ino));
         off += reclen;
         if (name[0] < '1' || name[0] > '9') continue;
         if (name[strspn(name, "0123456789")] != '\0') continue;
         if (sample->count == sample->records.size()) sample->records.emplace_back();
         Process_Info *proc = &sample->records[sample->count];
         memset(proc, 0, sizeof(*proc));
         if (_process_read(pass, name, ino, previous, proc)) sample->count++;
      }
   }
   _kept_sweep();
   g_sampler.kept_processes = pass.kept_processes;
   g_sampler.unkept = pass.unkept;
}

Process_Descriptors process_descriptors()
{
   return Process_Descriptors{g_sampler.descriptors, _budget(), g_sampler.kept_processes,
                              g_sampler.unkept, g_sampler.fd_size && !g_fd_listing_forced};
}

void process_fd_listing_force(bool force)
{
   g_fd_listing_forced = force;
}

void process_descriptor_budget_set(size_t budget)
{
   g_budget_override = budget;
}
