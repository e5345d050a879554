// Internal helpers of the Linux readers: small, allocation-free readers and parsers of the
// kernel's text files under /proc and /sys, and the listing of its directories.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "system/system_root.h"

// Reads up to size - 1 bytes of a file and NUL-terminates them; retries on EINTR and always
// closes. Returns the number of bytes read, or -1 when the file cannot be opened or read.
ssize_t system_read(const char *path, char *buf, size_t size);
// The same, for a file relative to an open directory.
ssize_t system_read_at(int dirfd, const char *name, char *buf, size_t size);
// The same, for an open file read again from its start (a kernel file kept open between
// passes, which the kernel makes anew for every read from offset 0).
ssize_t system_reread(int fd, char *buf, size_t size);

// Reads a file holding one unsigned decimal number (surrounding white space allowed).
bool system_read_u64(const char *path, uint64_t *value);
// Reads a file holding one signed decimal number.
bool system_read_i64(const char *path, int64_t *value);
// Reads the first line of a file, without its line end, into out (cut to size - 1).
bool system_read_line(const char *path, char *out, size_t size);

// Parses an unsigned decimal number at *p, skipping leading blanks; moves *p past it.
// False (and *p unchanged) when no digit follows.
bool system_parse_u64(const char **p, uint64_t *value);
bool system_parse_i64(const char **p, int64_t *value);

// The file names of a directory, sorted in natural order ("hwmon2" before "hwmon10").
// Empty when the directory cannot be read.
std::vector<std::string> system_dir_list(const char *path);
