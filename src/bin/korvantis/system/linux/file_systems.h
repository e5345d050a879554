// File systems: internal hooks of the reader, and the mounts that the process sampler must
// not look names up under.
#pragma once

#include <sys/vfs.h>

#include <string>
#include <vector>

// The call that measures one mounted file system (statfs by default). Tests put a function
// of their own here to give known blocks, or to hang like a dead network mount.
using File_System_Statfs = int (*)(const char *mount, struct statfs *out);
// nullptr restores statfs.
void file_systems_statfs_set(File_System_Statfs fn);

// How long file_systems_find waits for network and FUSE mounts measured off the calling
// thread (seconds); their last known figures are used when the time is up.
inline constexpr double FILE_SYSTEMS_REMOTE_WAIT = 0.1;

// The mount points, in mount-table order, of the file systems that answer only when a server
// or a user-space daemon does (network and FUSE file systems): any call on a path under one
// of them may hang. Empty when none is mounted or the mount table cannot be read.
std::vector<std::string> file_systems_that_may_hang();

// The mount point of the first mount of this type in the mount table (as the machine names
// it, not under the readers' root); empty when there is none.
std::string file_systems_mount_of(const char *type);
