// Paths, pid file and process control: internal helpers beside the exported operations.
#pragma once

#include <Korvantis_Client.h>

#include <string>

// Size of the buffer every path is built in (the cache directory has its own, 1024).
inline constexpr size_t KORVANTIS_PATH_MAX = 2049;
inline constexpr size_t KORVANTIS_CACHE_DIR_MAX = 1024;

// Forgets the once-computed cache directory, so that tests can point HOME elsewhere.
void _korvantis_cache_dir_reset();

// Builds a path with printf-style formatting; empty when it does not fit `limit` bytes
// (including the terminating NUL). A cut path is never returned.
std::string _korvantis_path_format(size_t limit, const char *fmt, ...)
   __attribute__((format(printf, 2, 3)));

// Creates the log directory (a single directory, mode 0700) when it is missing.
// Returns false when it neither exists nor could be created.
bool _korvantis_log_directory_ensure();

// The lock file path, $HOME/.cache/korvantis/korvantis.lock; empty when it cannot be built.
std::string _korvantis_lock_path();

// True when another process holds the single-instance lock. Never creates the lock file.
bool _korvantis_lock_held_elsewhere();

// Strict pid parse: decimal digits only (one trailing line end allowed), 2..pid_max;
// 0 for anything else.
int32_t _korvantis_pid_parse(const char *text, size_t len);

// Finds a sibling program (next to the running one, one level up, else PATH), runs it
// with the optional single argument and waits; true when it exited with status 0.
bool _tool_run(const char *name, const char *arg);

// The sibling's path that _tool_run would execute.
std::string _korvantis_sibling_path(const char *name);
// The same, for a program whose directory is dir: dir/name, else dir/../name, each only
// when executable and trusted; else the bare name (looked up through PATH).
std::string _korvantis_sibling_in(const std::string &dir, const char *name);
