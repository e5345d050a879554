// File systems: internal hooks of the reader.
#pragma once

#include <sys/vfs.h>

#include <string>
#include <vector>

// The call that measures one mounted file system (statfs by default). Tests put a function
// of their own here to give known blocks, or to hang like a dead network mount.
using File_System_Statfs = int (*)(const char *mount, struct statfs *out);
// nullptr restores statfs.
void _file_systems_statfs_set(File_System_Statfs fn);

// How long file_systems_find waits for network and FUSE mounts measured off the calling
// thread (seconds); their last known figures are used when the time is up.
inline constexpr double FILE_SYSTEMS_REMOTE_WAIT = 0.1;

// One line of the mount table, with its escapes decoded.
struct Mount_Entry {
   std::string source, mount, type;
   unsigned major = 0, minor = 0;
};
// True for the types that answer only when a server or a user-space daemon does (network
// and FUSE file systems): any call on a path inside them may hang.
bool _file_system_may_hang(const std::string &type);

// The mount table of the readers' root; empty when it cannot be read.
std::vector<Mount_Entry> _mount_table();

// Parses /proc/self/mountinfo text; lines that do not parse are skipped.
std::vector<Mount_Entry> _mountinfo_parse(const char *text);
