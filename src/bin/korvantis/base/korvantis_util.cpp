// Per-user paths, the pid file, stopping the daemon, and running sibling programs.
#include "base/korvantis_util.h"

#include <Ecore_Con.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <mutex>

#include "base/korvantis_io.h"
#include "base/korvantis_guard.h"

namespace {

// The per-user paths, worked out once per process by whichever thread asks first; the
// others wait for it. The test hook makes a fresh one.
struct Cache_Dir {
   // The other fields are written only inside the call_once on this flag and read only after it,
   // so they need no lock.
   std::once_flag once;
   bool valid = false;
   char path[KORVANTIS_CACHE_DIR_MAX] = {};
   char home[KORVANTIS_CACHE_DIR_MAX] = {};  // HOME as it was found usable, shorter than path
};
Cache_Dir g_cache_dir;

// The product's directory under ~/.cache and ~/.config.
const char *const DIR_NAME = "korvantis";
constexpr size_t CONFIG_PATH_MAX = 1024;

// Name pieces of the files in the log directory.
const char *const LIVE_LOG_NAME = "korvantis.log";
const char *const PIDFILE_NAME = "korvantis.pid";
const char *const CONFIG_NAME = "korvantis.cfg";
const char *const ARCHIVE_SUFFIX = ".lz4";
const char *const INDEX_SUFFIX = ".size";  // behind the archive's name
const char *const SUM_SUFFIX = ".sum";     // behind the archive's name
const char *const PARTIAL_SUFFIX = ".tmp";
const char *const DAMAGED_SUFFIX = ".damaged-";  // behind the live log's name

// The path builders return an empty string on failure; it becomes null here without a report, and
// only a failed strdup is logged. The caller frees the result.
char *_dup(const std::string &s)
{
   if (s.empty()) return nullptr;
   char *p = strdup(s.c_str());
   if (!p) EINA_LOG_ERR("safety check failed: path == NULL");
   return p;
}

// The largest pid the kernel hands out; read once, by the first thread that asks.
long _pid_max()
{
   // A local static is initialised once even when several threads arrive together. A later change
   // of the kernel's setting is not noticed.
   static const long cached = [] {
      long value = 4194304;  // the kernel's upper bound for pid_max
      FILE *f = fopen("/proc/sys/kernel/pid_max", "r");
      if (f) {
         long v;
         // Without a readable number above 1 the upper bound stays in force, so valid pids are not
         // refused for lack of /proc.
         if (fscanf(f, "%ld", &v) == 1 && v > 1) value = v;
         fclose(f);
      }
      return value;
   }();
   return cached;
}

// Reads the first line of a pid file (at most 31 characters); false when unreadable.
bool _pidfile_line(const char *path, char *line, size_t *len)
{
   Unique_Fd fd = io_open(path, O_RDONLY);
   if (!fd) return false;
   // line must have room for 32 bytes: 31 read and the NUL.
   ssize_t n = io_read_all(fd.get(), line, 31);
   if (n <= 0) return false;
   line[n] = '\0';
   // The length includes the newline when there is one, and korvantis_pid_parse drops it: "4321\n"
   // gives length 5 and pid 4321.
   char *nl = static_cast<char *>(memchr(line, '\n', size_t(n)));
   *len = nl ? size_t(nl - line + 1) : size_t(n);
   return true;
}

// A program we may run: owned by root or by us, not writable by group or others, and the
// same holds for the directory it sits in (so nobody else can swap it).
bool _trusted(const char *path, bool directory)
{
   struct stat st;
   // stat follows symbolic links, so the owner and mode checked are those of the target.
   if (stat(path, &st) != 0) return false;
   if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
   if (st.st_uid != 0 && st.st_uid != geteuid()) return false;
   if (st.st_mode & (S_IWGRP | S_IWOTH)) return false;
   return true;
}

bool _usable_sibling(const std::string &dir, const std::string &file)
{
   // korvantis_path_format returns an empty string for a path that is too long; such a candidate
   // is out.
   if (file.empty() || dir.empty()) return false;
   if (access(file.c_str(), X_OK) != 0) return false;
   return _trusted(file.c_str(), false) && _trusted(dir.c_str(), true);
}

}  // namespace

// Formats into a stack buffer of KORVANTIS_PATH_MAX bytes, to which a larger limit is cut. A
// result that does not fit gives an empty string and not a shortened path, which could name some
// other file. limit counts the NUL, so a limit of 10 allows 9 characters. Callers must test for
// empty before using or extending the result.
std::string korvantis_path_format(size_t limit, const char *fmt, ...)
{
   char buf[KORVANTIS_PATH_MAX];
   if (limit > sizeof(buf)) limit = sizeof(buf);
   va_list ap;
   va_start(ap, fmt);
   int n = vsnprintf(buf, limit, fmt, ap);
   va_end(ap);
   if (n < 0 || size_t(n) >= limit) return std::string();
   return std::string(buf, size_t(n));
}

// A once_flag that has fired cannot be set back, so the whole object is destroyed and built again
// in the same place. No other thread may be using the paths meanwhile, and pointers handed out
// before now show the fresh, empty buffers.
void korvantis_cache_dir_reset()
{
   std::destroy_at(&g_cache_dir);
   std::construct_at(&g_cache_dir);
}

// The pointer leads into g_cache_dir and must not be freed. HOME is read on the first call only,
// so later changes to the environment have no effect until korvantis_cache_dir_reset. Null means
// that HOME is missing, relative, too long or not a directory.
const char *korvantis_cache_dir_get(void)
{
   std::call_once(g_cache_dir.once, [] {
      // A relative HOME would name files below whatever directory the program runs in, and
      // a missing one would be made by the first directory made below it.
      const char *home = getenv("HOME");
      struct stat st;
      if (home && home[0] == '/') {
         int n = snprintf(g_cache_dir.path, sizeof(g_cache_dir.path), "%s/.cache", home);
         // snprintf returns the length it would have needed, so a value of at least the buffer
         // size means the path was cut off, and it is refused.
         g_cache_dir.valid = n > 0 && size_t(n) < sizeof(g_cache_dir.path) &&
                             stat(home, &st) == 0 && S_ISDIR(st.st_mode);
      }
      if (g_cache_dir.valid)
         snprintf(g_cache_dir.home, sizeof(g_cache_dir.home), "%s", home);
      else
         g_cache_dir.path[0] = '\0';
   });
   return g_cache_dir.valid ? g_cache_dir.path : nullptr;
}

// korvantis_cache_dir_get has to come first, as it fills in home. The pointer has the same
// lifetime as the one returned there.
const char *korvantis_home_get()
{
   return korvantis_cache_dir_get() ? g_cache_dir.home : nullptr;
}

// Makes one level only, so the parent must exist. A name that is already there counts as success
// and keeps its mode.
bool korvantis_private_directory_make(const char *path)
{
   if (mkdir(path, 0700) != 0) return errno == EEXIST;
   // Made now: the mode is ours to say, whatever the umask took away.
   return chmod(path, 0700) == 0;
}

// Only names the directory and does not make it. The caller frees the result.
char *korvantis_log_directory(void)
{
   return korvantis_guard("path", static_cast<char *>(nullptr), [&]() -> char * {
      const char *cache = korvantis_cache_dir_get();
      if (!cache) return nullptr;
      return _dup(korvantis_path_format(KORVANTIS_PATH_MAX, "%s/%s", cache, DIR_NAME));
   });
}

// Makes ~/.cache when it is missing. errno is set by hand where no system call has failed: ENOENT
// without a usable HOME, ENOTDIR when something other than a directory has the name.
bool korvantis_cache_directory_ensure()
{
   const char *cache = korvantis_cache_dir_get();
   if (!cache) {
      errno = ENOENT;
      return false;
   }
   struct stat st;
   if (stat(cache, &st) == 0) {
      if (S_ISDIR(st.st_mode)) return true;
      errno = ENOTDIR;
      return false;
   }
   // Only a missing directory is made; other errors of stat go back to the caller. Another process
   // may make it between stat and mkdir, which is why EEXIST below leads to a second look instead
   // of a failure.
   if (errno != ENOENT) return false;
   // HOME itself is known to exist: only the one directory below it is made.
   if (mkdir(cache, 0700) == 0 || errno == EEXIST)
      return stat(cache, &st) == 0 && S_ISDIR(st.st_mode);
   return false;
}

// Accepts an existing directory without looking at its owner or mode; that is done by
// korvantis_log_directory_claim.
bool korvantis_log_directory_ensure()
{
   const char *cache = korvantis_cache_dir_get();
   if (!cache) return false;
   if (!korvantis_cache_directory_ensure()) return false;
   std::string dir = korvantis_path_format(KORVANTIS_PATH_MAX, "%s/%s", cache, DIR_NAME);
   if (dir.empty()) return false;
   struct stat st;
   if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
   // It holds the command lines of the user's processes: private.
   return korvantis_private_directory_make(dir.c_str());
}

// Stricter than korvantis_log_directory_ensure: it ends the program with status 1 when the name is
// not a directory, belongs to another user or cannot be given mode 0700. When the directory cannot
// be named or found, it returns quietly.
void korvantis_log_directory_claim()
{
   const char *cache = korvantis_cache_dir_get();
   if (!cache) return;
   // A missing cache directory is made; one that cannot be is left to the first open to
   // report.
   korvantis_cache_directory_ensure();
   std::string dir = korvantis_path_format(KORVANTIS_PATH_MAX, "%s/%s", cache, DIR_NAME);
   if (dir.empty()) return;
   // It holds the command lines of the user's processes: private, and the user's own, or
   // whoever could write in it could plant links to the user's files under our names.
   if (mkdir(dir.c_str(), 0700) != 0 && errno == ENOENT) return;
   struct stat st;
   // lstat does not follow links, so a symbolic link counts as "not a directory" even when it
   // leads to one.
   if (lstat(dir.c_str(), &st) != 0) return;
   if (!S_ISDIR(st.st_mode)) {
      fprintf(stderr, "ERR: %s is not a directory\n", dir.c_str());
      exit(1);
   }
   if (st.st_uid != geteuid()) {
      fprintf(stderr, "ERR: %s belongs to another user\n", dir.c_str());
      exit(1);
   }
   // The mask takes in the set-ID and sticky bits, so 02700 is brought back to 0700 as well. chmod
   // runs only when the mode differs.
   if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) {
      fprintf(stderr, "ERR: chmod %s (%s)\n", dir.c_str(), strerror(errno));
      exit(1);
   }
}

// Opens or makes a file for writing, but only a regular one that belongs to the effective user and
// has no second name. Anything else found under the name is unlinked and the file made anew, with
// one retry. Returns a descriptor for the caller to close, or -1.
int korvantis_file_open_own(const char *path, int flags, mode_t mode)
{
   // O_TRUNC is held back until the checks have passed, or the open itself would empty a file that
   // is linked from elsewhere. O_NONBLOCK keeps the open from waiting on a fifo without a reader;
   // it fails with ENXIO instead.
   int base = (flags & ~O_TRUNC) | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
   for (int attempt = 0; attempt < 2; attempt++) {
      // The second time, the name was just freed: only a file made now will do.
      int fd = open(path, attempt ? base | O_EXCL : base, mode);
      if (fd < 0) {
         // A symbolic link (ELOOP), or a fifo or socket nobody reads (ENXIO).
         if (attempt || (errno != ELOOP && errno != ENXIO)) return -1;
         if (unlink(path) != 0) return -1;
         continue;
      }
      struct stat st;
      if (fstat(fd, &st) != 0) {
         // close may change errno, so the cause of the failure is kept across it.
         int err = errno;
         close(fd);
         errno = err;
         return -1;
      }
      // A link count above 1 means that the same file has another name somewhere, and writing here
      // would change it there too.
      if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1) {
         // The checks are done: the descriptor goes back to blocking mode for the caller, and the
         // truncation asked for happens now.
         if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 ||
             ((flags & O_TRUNC) && ftruncate(fd, 0) != 0)) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
         }
         return fd;
      }
      close(fd);
      if (attempt) {
         errno = EEXIST;
         return -1;
      }
      if (unlink(path) != 0) return -1;
   }
   return -1;
}

std::string korvantis_socket_path()
{
   // The library's own rule, not a copy of it: both ends of the socket use the same one.
   char *path = ecore_con_local_path_new(EINA_FALSE, KORVANTIS_SOCKET_NAME, KORVANTIS_SOCKET_PORT);
   if (!path) return std::string();
   std::string result = path;
   // The library allocated the path; the string above holds its own copy.
   free(path);
   return result;
}

// Also makes the log directory, so that the path can be opened at once. If that fails the path is
// returned all the same and the caller's open reports the error. The caller frees the result.
char *korvantis_log_path(void)
{
   return korvantis_guard("path", static_cast<char *>(nullptr), [&]() -> char * {
      const char *cache = korvantis_cache_dir_get();
      if (!cache) return nullptr;
      std::string path =
         korvantis_path_format(KORVANTIS_PATH_MAX, "%s/%s/%s", cache, DIR_NAME, LIVE_LOG_NAME);
      if (path.empty()) return nullptr;
      korvantis_log_directory_ensure();
      return _dup(path);
   });
}

// Does not make the directory; korvantis_pidfile_create sees to that before it asks for the path.
// The caller frees the result.
char *korvantis_pidfile_path(void)
{
   return korvantis_guard("path", static_cast<char *>(nullptr), [&]() -> char * {
      const char *cache = korvantis_cache_dir_get();
      if (!cache) return nullptr;
      return _dup(
         korvantis_path_format(KORVANTIS_PATH_MAX, "%s/%s/%s", cache, DIR_NAME, PIDFILE_NAME));
   });
}

// A null name gives the main live log, any other its own log beside it: "x" gives
// "korvantis.x.log". DIR_NAME serves twice in the format, as the directory and as the start of the
// file name. Both ways make the log directory.
std::string korvantis_live_log_path(const char *name)
{
   if (!name) {
      std::unique_ptr<char, decltype(&free)> path(korvantis_log_path(), &free);
      return path ? std::string(path.get()) : std::string();
   }
   const char *cache = korvantis_cache_dir_get();
   if (!cache) return std::string();
   std::string path =
      korvantis_path_format(KORVANTIS_PATH_MAX, "%s/%s/%s.%s.log", cache, DIR_NAME, DIR_NAME, name);
   if (!path.empty()) korvantis_log_directory_ensure();
   return path;
}

// A negative minute leaves the minute out and a null name leaves the stream out: (7, -1, null)
// ends in "07", (7, 5, null) in "07-05" and (7, 5, "x") in "07-05.x". korvantis_copy_name_is
// recognises these forms.
std::string korvantis_copy_path(int hour, int minute, const char *name)
{
   const char *cache = korvantis_cache_dir_get();
   if (!cache) return std::string();
   const char *dot = name ? "." : "";
   if (!name) name = "";
   if (minute < 0)
      return korvantis_path_format(KORVANTIS_PATH_MAX, "%s/%s/%02i%s%s", cache, DIR_NAME, hour, dot,
                                   name);
   return korvantis_path_format(KORVANTIS_PATH_MAX, "%s/%s/%02i-%02i%s%s", cache, DIR_NAME, hour,
                                minute, dot, name);
}

std::string korvantis_archive_path(int hour, int minute, const char *name)
{
   std::string copy = korvantis_copy_path(hour, minute, name);
   // The empty result is passed on as it is; with the suffix added it would become ".lz4", a name
   // in the current directory.
   if (copy.empty()) return copy;
   return korvantis_path_format(KORVANTIS_PATH_MAX, "%s%s", copy.c_str(), ARCHIVE_SUFFIX);
}

// The index name is the archive's with one more suffix, so (7, 5, null) ends in "07-05.lz4.size".
std::string korvantis_index_path(int hour, int minute, const char *name)
{
   std::string copy = korvantis_copy_path(hour, minute, name);
   if (copy.empty()) return copy;
   return korvantis_path_format(KORVANTIS_PATH_MAX, "%s%s%s", copy.c_str(), ARCHIVE_SUFFIX,
                                INDEX_SUFFIX);
}

// Puts the stream's name in front of the suffix: "/a/korvantis.log" with "x" gives
// "/a/korvantis.x.log", and "/a/07.lz4" gives "/a/07.x.lz4". A path with neither suffix, or a null
// argument, gives an empty string.
std::string korvantis_stream_sibling_path(const char *path, const char *name)
{
   if (!path || !name) return std::string();
   std::string p = path;
   // The live log "korvantis.log" and the archives "HH.lz4", "HH-MM.lz4" of any directory.
   for (const char *suffix : {".log", ARCHIVE_SUFFIX}) {
      size_t len = strlen(suffix);
      // The path must be longer than the suffix; this also keeps the subtraction from wrapping.
      if (p.size() > len && p.compare(p.size() - len, len, suffix) == 0)
         return p.substr(0, p.size() - len) + "." + name + suffix;
   }
   return std::string();
}

// Only appends, so it takes a bare name as well as a path: "07" gives "07.lz4". The argument must
// not be null.
std::string korvantis_archive_name(const char *copy)
{
   return std::string(copy) + ARCHIVE_SUFFIX;
}

std::string korvantis_index_name(const char *copy)
{
   return std::string(copy) + ARCHIVE_SUFFIX + INDEX_SUFFIX;
}

// Expects the archive's name, where korvantis_index_name expects the copy's: "07.lz4" here and
// "07" there both give "07.lz4.size".
std::string korvantis_archive_index_name(const char *archive)
{
   return std::string(archive) + INDEX_SUFFIX;
}

std::string korvantis_archive_sum_name(const char *archive)
{
   return std::string(archive) + SUM_SUFFIX;
}

std::string korvantis_partial_name(const char *path)
{
   return std::string(path) + PARTIAL_SUFFIX;
}

std::string korvantis_log_file(const char *name)
{
   const char *cache = korvantis_cache_dir_get();
   if (!cache) return std::string();
   return korvantis_path_format(KORVANTIS_PATH_MAX, "%s/%s/%s", cache, DIR_NAME, name);
}

std::string korvantis_days_path()
{
   return korvantis_log_file(KORVANTIS_DAYS_DIR);
}

// A null name gives the directory of the day itself, any other a file inside it.
std::string korvantis_day_path(const char *day, const char *name)
{
   const char *cache = korvantis_cache_dir_get();
   if (!cache) return std::string();
   if (!name)
      return korvantis_path_format(KORVANTIS_PATH_MAX, "%s/%s/%s/%s", cache, DIR_NAME,
                                   KORVANTIS_DAYS_DIR, day);
   return korvantis_path_format(KORVANTIS_PATH_MAX, "%s/%s/%s/%s/%s", cache, DIR_NAME,
                                KORVANTIS_DAYS_DIR, day, name);
}

// Uses the local calendar day. The zero padding gives four-digit years the form
// korvantis_day_name_is accepts, and makes such names sort by date.
std::string korvantis_day_name(time_t t)
{
   struct tm tm;
   if (!localtime_r(&t, &tm)) return std::string();
   char day[32];
   snprintf(day, sizeof(day), "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
   return day;
}

// Checks the form and the ranges, not the calendar: a 31st of February passes. The length is
// tested first, so the fixed positions below lie inside the text.
bool korvantis_day_name_is(const char *name)
{
   if (strlen(name) != 10 || name[4] != '-' || name[7] != '-') return false;
   for (int i : {0, 1, 2, 3, 5, 6, 8, 9})
      if (name[i] < '0' || name[i] > '9') return false;
   int month = (name[5] - '0') * 10 + (name[6] - '0');
   int day = (name[8] - '0') * 10 + (name[9] - '0');
   return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

// Names a damaged live log after the local time: "korvantis.log.damaged-YYYYMMDD-HHMMSS". An n
// above 0 adds "-n", which tells apart several files of the same second; n of 0 or less adds
// nothing.
std::string korvantis_damaged_path(time_t when, int n, const char *name)
{
   const char *cache = korvantis_cache_dir_get();
   if (!cache) return std::string();
   struct tm t;
   if (!localtime_r(&when, &t)) return std::string();
   char stamp[64];
   snprintf(stamp, sizeof(stamp), "%04d%02d%02d-%02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1,
            t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
   std::string live = name ? std::string(DIR_NAME) + "." + name + ".log" : LIVE_LOG_NAME;
   if (n > 0)
      return korvantis_path_format(KORVANTIS_PATH_MAX, "%s/%s/%s%s%s-%i", cache, DIR_NAME,
                                   live.c_str(), DAMAGED_SUFFIX, stamp, n);
   return korvantis_path_format(KORVANTIS_PATH_MAX, "%s/%s/%s%s%s", cache, DIR_NAME, live.c_str(),
                                DAMAGED_SUFFIX, stamp);
}

// Accepts "HH" up to 23 and "HH-MM" up to 59 minutes, with both digits required, so "7" and "24"
// are refused. With a stream, the name must also end in a dot and exactly that stream.
bool korvantis_copy_name_is(const char *name, const char *stream)
{
   auto two = [](const char *p, int max) {
      return p[0] >= '0' && p[0] <= '9' && p[1] >= '0' && p[1] <= '9' &&
             (p[0] - '0') * 10 + (p[1] - '0') <= max;
   };
   size_t len = strlen(name);
   if (stream) {
      // "HH.NAME" or "HH-MM.NAME": the copy of the main stream's name with the stream's.
      size_t tail = strlen(stream) + 1;
      // The length comes first, since len - tail would wrap otherwise. For "07-05.x" and the
      // stream "x" the tail is 2, which leaves "07-05" to be checked as a name of the main stream.
      if (len <= tail || name[len - tail] != '.' || strcmp(name + len - tail + 1, stream) != 0)
         return false;
      std::string head(name, len - tail);
      return korvantis_copy_name_is(head.c_str());
   }
   if (len == 2) return two(name, 23);
   return len == 5 && two(name, 23) && name[2] == '-' && two(name + 3, 59);
}

// Works from the home it is given, not from the cached one, and within the shorter
// CONFIG_PATH_MAX. Too long a path gives an empty string.
std::string korvantis_config_directory(const char *home)
{
   return korvantis_path_format(CONFIG_PATH_MAX, "%s/.config/%s", home, DIR_NAME);
}

// The parent has to come first, as korvantis_private_directory_make makes one level only. Both
// paths are checked before anything is made, so one that is too long leaves nothing behind.
bool korvantis_config_directory_make(const char *home)
{
   std::string parent = korvantis_path_format(CONFIG_PATH_MAX, "%s/.config", home);
   std::string dir = korvantis_config_directory(home);
   return !parent.empty() && !dir.empty() && korvantis_private_directory_make(parent.c_str()) &&
          korvantis_private_directory_make(dir.c_str());
}

std::string korvantis_config_file(const char *home)
{
   std::string dir = korvantis_config_directory(home);
   if (dir.empty()) return dir;
   return korvantis_path_format(CONFIG_PATH_MAX, "%s/%s", dir.c_str(), CONFIG_NAME);
}

std::string korvantis_lock_path()
{
   const char *cache = korvantis_cache_dir_get();
   if (!cache) return std::string();
   return korvantis_path_format(KORVANTIS_PATH_MAX, "%s/%s/%s", cache, DIR_NAME,
                                KORVANTIS_LOCK_FILE);
}

// Finds out by trying to take the lock without waiting. flock belongs to the open file and not to
// the process, so a lock this process holds through another open of the file counts as held too. A
// lock file that is missing or cannot be opened counts as not held.
bool korvantis_lock_held_elsewhere()
{
   std::string path = korvantis_lock_path();
   if (path.empty()) return false;
   Unique_Fd fd = io_open(path.c_str(), O_RDONLY);
   if (!fd) return false;
   bool held = false;
   // LOCK_NB turns a lock held by someone else into EWOULDBLOCK; other errors do not count as
   // held.
   if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      held = errno == EWOULDBLOCK;
   } else {
      flock(fd.get(), LOCK_UN);
   }
   return held;
}

// On success korvantis->pidfile takes over the allocated path, and the one it held before is
// freed. On failure the field keeps its old value, and a file that was not fully written is
// removed.
Eina_Bool korvantis_pidfile_create(Korvantis *korvantis)
{
   return korvantis_guard("path", Eina_Bool(EINA_FALSE), [&]() -> Eina_Bool {
      if (!korvantis) return EINA_FALSE;
      korvantis_log_directory_ensure();
      char *path = korvantis_pidfile_path();
      if (!path) return EINA_FALSE;
      Unique_Fd fd(korvantis_file_open_own(path, O_WRONLY | O_TRUNC, 0600));
      if (!fd) {
         free(path);
         return EINA_FALSE;
      }
      char text[32];
      int n = snprintf(text, sizeof(text), "%i", korvantis->pid);
      bool ok = io_write_all(fd.get(), text, size_t(n));
      // A late write error shows up at close, and a pid file that may be incomplete must not stay.
      if (!fd.close()) ok = false;
      if (!ok) {
         unlink(path);
         free(path);
         return EINA_FALSE;
      }
      free(korvantis->pidfile);
      korvantis->pidfile = path;
      return EINA_TRUE;
   });
}

// Clearing the field makes a second call do nothing, so the path is neither unlinked nor freed
// twice.
void korvantis_pidfile_delete(Korvantis *korvantis)
{
   if (!korvantis || !korvantis->pidfile) return;
   unlink(korvantis->pidfile);
   free(korvantis->pidfile);
   korvantis->pidfile = nullptr;
}

// Only in the main thread does gettid equal getpid, and there the normal exit is used. In another
// thread, exit would run the destructors of static objects while the remaining threads may still
// use them, so quick_exit is taken, which skips them. It does not flush stdio either, hence the
// fflush.
void korvantis_exit(int status)
{
   if (gettid() == getpid()) exit(status);
   fflush(stdout);
   quick_exit(status);
}

// Returns 0 for anything but a plain number in the range of pids. The text needs no NUL, as only
// len bytes are read. One closing newline is dropped; signs, blanks and further newlines are
// refused.
int32_t korvantis_pid_parse(const char *text, size_t len)
{
   if (len > 0 && text[len - 1] == '\n') len--;
   // Ten digits are enough for INT32_MAX, 2147483647, and cannot overflow the long long below.
   if (len == 0 || len > 10) return 0;
   long long value = 0;
   for (size_t i = 0; i < len; i++) {
      if (text[i] < '0' || text[i] > '9') return 0;
      value = value * 10 + (text[i] - '0');
   }
   // 0 and 1 are refused because kill takes 0 as the caller's whole process group, and 1 is the
   // init process.
   if (value < 2 || value > _pid_max() || value > INT32_MAX) return 0;
   return int32_t(value);
}

int32_t korvantis_pidfile_pid_get(const char *path)
{
   if (!path) return 0;
   char line[32];
   size_t len;
   if (!_pidfile_line(path, line, &len)) return 0;
   return korvantis_pid_parse(line, len);
}

// Sends SIGTERM to the daemon and waits up to about 5 seconds, 50 rounds of 100 ms, for it to go.
// True means that no daemon held the lock or that the process is gone; the pid file is removed in
// both cases. False means that the pid file could not be read or parsed, that the signal could not
// be sent, or that the process still exists after the wait.
Eina_Bool korvantis_terminate(void)
{
   return korvantis_guard("path", Eina_Bool(EINA_FALSE), [&]() -> Eina_Bool {
      std::unique_ptr<char, decltype(&free)> path(korvantis_pidfile_path(), &free);
      if (!path) {
         EINA_LOG_ERR("safety check failed: path == NULL");
         return EINA_FALSE;
      }
      char line[32];
      size_t len;
      if (!_pidfile_line(path.get(), line, &len)) return EINA_FALSE;
      // Only a daemon holding the single-instance lock owns the pid file; without one the
      // pid may long since belong to another process, which must never be signalled.
      if (!korvantis_lock_held_elsewhere()) {
         unlink(path.get());
         return EINA_TRUE;
      }
      pid_t pid = korvantis_pid_parse(line, len);
      if (pid < 2) return EINA_FALSE;
      int rc = kill(pid, SIGTERM);
      for (int i = 0; rc == 0 && i < 50; i++) {
         // Signal 0 delivers nothing and only asks whether the process exists. Once it is gone rc
         // becomes -1, which ends the loop.
         rc = kill(pid, 0);
         if (rc == 0) usleep(100000);
      }
      // errno still comes from the last kill, because usleep runs only after one that succeeded.
      // This also covers a process that was gone before SIGTERM.
      if (rc != 0 && errno == ESRCH) {
         unlink(path.get());
         return EINA_TRUE;
      }
      return EINA_FALSE;
   });
}

// Tries dir first and then its parent. When neither holds a file that passes _usable_sibling, the
// bare name is returned, and execvp in tool_run then searches PATH for it.
std::string korvantis_sibling_in(const std::string &dir, const char *name)
{
   std::string here = korvantis_path_format(KORVANTIS_PATH_MAX, "%s/%s", dir.c_str(), name);
   if (_usable_sibling(dir, here)) return here;
   std::string up_dir = korvantis_path_format(KORVANTIS_PATH_MAX, "%s/..", dir.c_str());
   std::string up = korvantis_path_format(KORVANTIS_PATH_MAX, "%s/../%s", dir.c_str(), name);
   if (_usable_sibling(up_dir, up)) return up;
   return name;
}

std::string korvantis_sibling_path(const char *name)
{
   char exe[1024];
   // readlink adds no NUL, so one byte is kept free for it.
   ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
   if (n <= 0) return name;
   exe[n] = '\0';
   char *slash = strrchr(exe, '/');
   if (!slash) return name;
   *slash = '\0';
   // For a program directly in the root directory, cutting at the slash leaves an empty text,
   // which stands for "/".
   return korvantis_sibling_in(exe[0] ? exe : "/", name);
}

// Runs a sibling program and blocks until it ends; true only for a normal exit with status 0, so
// death by a signal counts as failure. With a null arg the argument list simply ends after the
// program's name.
bool tool_run(const char *name, const char *arg)
{
   std::string chosen = korvantis_sibling_path(name);
   // Allocated before the fork: in the child of a program with several threads the allocator's
   // lock may be held by a thread that does not exist there.
   char *path = strdup(chosen.c_str());
   if (!path) {
      EINA_LOG_ERR("safety check failed: path == NULL");
      return false;
   }
   pid_t pid = fork();
   if (pid < 0) {
      free(path);
      return false;
   }
   if (pid == 0) {
      // The sibling's answer is its exit status; what it prints ("PONG") is not the calling
      // program's output. Its errors still reach the caller's standard error.
      int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      // The duplicate does not inherit O_CLOEXEC, so standard output stays open across execvp
      // while the first descriptor is closed.
      if (null >= 0) dup2(null, STDOUT_FILENO);
      char *argv[3] = {path, const_cast<char *>(arg), nullptr};
      execvp(path, argv);
      // Reached only when execvp fails. _exit leaves out the parent's exit handlers and the
      // buffered output copied by the fork, which would otherwise be written twice. 127 reaches
      // the parent as a failure.
      _exit(127);
   }
   free(path);
   int status = 0;
   pid_t w;
   do {
      w = waitpid(pid, &status, 0);
   } while (w < 0 && errno == EINTR);
   if (w != pid) return false;
   return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// True means that korvantis_start was run and ended with status 0; the call waits for that.
Eina_Bool korvantis_launch(void)
{
   return korvantis_guard("path", false, [] { return tool_run("korvantis_start", nullptr); })
             ? EINA_TRUE
             : EINA_FALSE;
}

// Asks by running "korvantis -p", so each call costs a new process and waits for its answer.
Eina_Bool korvantis_running(void)
{
   return korvantis_guard("path", false, [] { return tool_run("korvantis", "-p"); }) ? EINA_TRUE
                                                                                     : EINA_FALSE;
}

// Does not return: it ends the program with status 0 after printing.
void korvantis_about(void)
{
   static const char *const bulb[] = {
      "        .-\"\"\"-.",   "      .'   |   '.",   "     /  \\  |  /  \\", "    ;    \\ | /    ;",
      "    |     \\|/     |", "    ;      V      ;", "     \\     |     /",  "      '.   |   .'",
      "        \\  |  /",     "        |=====|",     "        |=====|",      "        |=====|",
      "         \\___/",      "          '-'",
   };
   printf("\n");
   for (const char *line : bulb) printf("%s\n", line);
   printf("\n");
   printf("%s (%s)\n", "korvantis", KORVANTIS_VERSION);
   fflush(stdout);
   exit(0);
}
