// Paths, pid file and process control: internal helpers beside the exported operations.
#pragma once

#include <Korvantis_Client.h>

#include <time.h>

#include <string>

// Size of the buffer every path is built in (the cache directory has its own, 1024).
inline constexpr size_t KORVANTIS_PATH_MAX = 2049;
inline constexpr size_t KORVANTIS_CACHE_DIR_MAX = 1024;

// Forgets the once-computed cache directory, so that tests can point HOME elsewhere. Only
// while no other thread can be looking up a path.
void korvantis_cache_dir_reset();

// HOME as korvantis_cache_dir_get found it usable (an existing directory, named by an
// absolute path short enough for every path below it); NULL when it is not.
const char *korvantis_home_get();

// Makes a directory of the user's, mode 0700 whatever the umask; true also when something
// of that name exists (the caller looks at what it is). Never makes its parents.
bool korvantis_private_directory_make(const char *path);

// Builds a path with printf-style formatting; empty when it does not fit `limit` bytes
// (including the terminating NUL). A cut path is never returned.
std::string korvantis_path_format(size_t limit, const char *fmt, ...)
   __attribute__((format(printf, 2, 3)));

// Creates the cache directory $HOME/.cache (mode 0700, as the base-directory rules ask) when
// it is missing; never HOME itself. False when it neither exists as a directory nor could be
// made, with errno set.
bool korvantis_cache_directory_ensure();

// Creates the log directory (a single directory, mode 0700) when it is missing, and the cache
// directory above it when that is missing.
// Returns false when it neither exists nor could be created.
bool korvantis_log_directory_ensure();

// The daemon's start-up: creates the log directory when it is missing (not its parents),
// and makes it private (0700). A log directory that is not a directory of its own (a
// symbolic link, a file) or belongs to another user ends the process with an "ERR:" line
// and status 1. A missing cache directory is left to the first open to report.
void korvantis_log_directory_claim();

// Ends the process with `status`, from any thread. On the main thread as exit(). On
// another the exit handlers registered with at_quick_exit run, but not the destructors of
// static objects, which the threads still running use: a reader thread napping on a
// condition variable would keep that variable's destruction, and so the exit, waiting.
[[noreturn]] void korvantis_exit(int status);

// Opens a file the daemon writes in the user's directories, never through a symbolic
// link: whatever else than a regular file of ours with a single name lies at the path (a
// link, a second name of another file, a file of another user, a fifo) is removed and a
// new file is made in its place. `flags` is O_RDONLY, O_WRONLY or O_RDWR, with O_TRUNC or
// O_APPEND as wanted; the file is created with `mode` when missing. A truncation happens
// only once the file is known to be ours. Returns the descriptor, or -1 with errno set.
int korvantis_file_open_own(const char *path, int flags, mode_t mode);

// The control socket: the local-user socket "korvantis", port 0, of the EFL connection
// library.
inline constexpr const char *KORVANTIS_SOCKET_NAME = "korvantis";
inline constexpr int KORVANTIS_SOCKET_PORT = 0;

// Where the EFL connection library places the control socket's file (below
// XDG_RUNTIME_DIR, or below HOME when that is not set); empty when it cannot be told.
// Needs eina initialised.
std::string korvantis_socket_path();

// The name of the lock file in the log directory.
inline constexpr const char *KORVANTIS_LOCK_FILE = "korvantis.lock";
// The lock file path, $HOME/.cache/korvantis/korvantis.lock; empty when it cannot be built.
std::string korvantis_lock_path();

// The files a rotation leaves in the log directory for a live log opened at hour:minute:
// the copy "HH" (hourly rotation, minute < 0) or "HH-MM", its archive "HH.lz4" and the
// archive's index "HH.lz4.size". Empty when the path cannot be built.
// A stream with a name (`name` not NULL) adds "." and its name to each: "HH.NAME",
// "HH.NAME.lz4", "HH.NAME.lz4.size".
std::string korvantis_copy_path(int hour, int minute, const char *name = nullptr);
std::string korvantis_archive_path(int hour, int minute, const char *name = nullptr);
std::string korvantis_index_path(int hour, int minute, const char *name = nullptr);
// The live log of a stream: korvantis.log for the main stream (NULL), korvantis.NAME.log for
// a stream with a name; empty when the path cannot be built. Makes the log directory when it
// is missing, as korvantis_log_path does.
std::string korvantis_live_log_path(const char *name);
// A file of the log directory by its name; empty when the path cannot be built.
std::string korvantis_log_file(const char *name);
// The days kept beside the last 24 hours: the directory "days" in the log directory, one
// directory YYYY-MM-DD in it per day, holding that day's archives under their hours' names.
// Empty when the path cannot be built.
inline constexpr const char *KORVANTIS_DAYS_DIR = "days";
std::string korvantis_days_path();
// A file (or the directory itself, `name` NULL) of the day directory `day` ("YYYY-MM-DD").
std::string korvantis_day_path(const char *day, const char *name = nullptr);
// The name of the day that holds t in local time: "YYYY-MM-DD"; empty when it cannot be told.
std::string korvantis_day_name(time_t t);
// True for a day directory's name: "YYYY-MM-DD" (digits; month 01..12, day 01..31).
bool korvantis_day_name_is(const char *name);
// Where a damaged live log is set aside: korvantis.log.damaged-YYYYmmdd-HHMMSS (local time
// of `when`), with "-N" behind it for the n-th (1..) such file of the same second. No reader
// opens files of this name. Empty when the path cannot be built. A stream with a name sets
// its live log aside as korvantis.NAME.log.damaged-... in the same way.
std::string korvantis_damaged_path(time_t when, int n, const char *name = nullptr);
// True for a name a copy is kept under: "HH" or "HH-MM" (hour 00..23, minute 00..59); for a
// stream with a name, "HH.NAME" or "HH-MM.NAME".
bool korvantis_copy_name_is(const char *name, const char *stream = nullptr);

// The file of the stream `name` beside a file of the main stream: "X.log" gives
// "X.NAME.log", "X.lz4" gives "X.NAME.lz4"; empty for a path of neither kind.
std::string korvantis_stream_sibling_path(const char *path, const char *name);
// The archive and the index compression makes beside a copy of any name (copy + ".lz4",
// copy + ".lz4.size"), and the index that belongs to an archive (archive + ".size").
std::string korvantis_archive_name(const char *copy);
std::string korvantis_index_name(const char *copy);
std::string korvantis_archive_index_name(const char *archive);
// The checksums of an archive of any name, beside it (archive + ".sum").
std::string korvantis_archive_sum_name(const char *archive);
// The name a file is written under before it is renamed into place (path + ".tmp").
std::string korvantis_partial_name(const char *path);

// The configuration directory $HOME/.config/korvantis and its file korvantis.cfg, each
// built in 1024 bytes; empty when it does not fit.
std::string korvantis_config_directory(const char *home);
std::string korvantis_config_file(const char *home);
// Makes $HOME/.config when it is missing and the configuration directory in it, each mode
// 0700 (as korvantis_private_directory_make); never HOME itself. False when one could not
// be made.
bool korvantis_config_directory_make(const char *home);

// True when another process holds the single-instance lock. Never creates the lock file.
bool korvantis_lock_held_elsewhere();

// Strict pid parse: decimal digits only (one trailing line end allowed), 2..pid_max;
// 0 for anything else.
int32_t korvantis_pid_parse(const char *text, size_t len);

// Finds a sibling program (next to the running one, one level up, else PATH), runs it
// with the optional single argument and waits; true when it exited with status 0. Its
// standard output goes to /dev/null (its answer is its status), its errors to ours.
bool tool_run(const char *name, const char *arg);

// The sibling's path that tool_run would execute.
std::string korvantis_sibling_path(const char *name);
// The same, for a program whose directory is dir: dir/name, else dir/../name, each only
// when executable and trusted; else the bare name (looked up through PATH).
std::string korvantis_sibling_in(const std::string &dir, const char *name);
