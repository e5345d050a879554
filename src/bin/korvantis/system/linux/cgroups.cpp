// Control groups of the unified hierarchy (Documentation/admin-guide/cgroup-v2.rst): the
// mount of type cgroup2, walked breadth-first from its root, and each process's group.
#include "system/linux/file_systems.h"
#include "system/linux/kernel_files.h"
#include "system/linux/resources.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <memory>

#include "base/korvantis_io.h"

namespace {

constexpr uint32_t _cap_default = 512;
constexpr uint32_t _depth_most = 4;

struct Group {
   std::string path;  // "/" or "/a/b"
   uint32_t depth;
};

// The names of the subdirectories of an open group directory (its child groups), sorted: read
// through the descriptor itself, which no other reader shares.
std::vector<std::string> _children(int dirfd)
{
   std::vector<std::string> names;
   alignas(8) char buf[8192];
   for (;;) {
      long n = syscall(SYS_getdents64, dirfd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (long at = 0; at < n;) {
         struct Dirent64 {
            uint64_t ino;
            int64_t off;
            unsigned short reclen;
            unsigned char type;
            char name[1];
         };
         auto *e = reinterpret_cast<const Dirent64 *>(buf + at);
         at += e->reclen;
         if (e->name[0] == '.') continue;
         bool is_dir = e->type == DT_DIR;
         if (e->type == DT_UNKNOWN) {
            struct stat st;
            is_dir = fstatat(dirfd, e->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
         }
         if (is_dir) names.emplace_back(e->name);
      }
   }
   std::sort(names.begin(), names.end());
   return names;
}

// A small file of the kernel's (a group's interface file, a process's cgroup file), cut to
// size - 1 bytes, NUL-terminated: one read, since the kernel hands such a file out whole (a
// second read would only find its end). -1 when it cannot be opened or read.
ssize_t _read_at(int dirfd, const char *name, char *buf, size_t size)
{
   buf[0] = '\0';
   Unique_Fd fd = io_open_at(dirfd, name, O_RDONLY);
   if (!fd) return -1;
   ssize_t got;
   do {
      got = read(fd.get(), buf, size - 1);
   } while (got < 0 && errno == EINTR);
   if (got < 0) return -1;
   buf[got] = '\0';
   return got;
}

bool _read_u64_at(int dirfd, const char *name, uint64_t *value)
{
   char buf[64];
   if (_read_at(dirfd, name, buf, sizeof(buf)) <= 0) return false;
   const char *p = buf;
   return system_parse_u64(&p, value);
}

// "key value" lines (cpu.stat): the value of key, when there.
bool _keyed(const char *text, const char *key, uint64_t *value)
{
   size_t len = strlen(key);
   for (const char *p = text; *p;) {
      if (strncmp(p, key, len) == 0 && p[len] == ' ') {
         const char *q = p + len;
         return system_parse_u64(&q, value);
      }
      const char *nl = strchr(p, '\n');
      if (!nl) break;
      p = nl + 1;
   }
   return false;
}

// io.stat: "MAJ:MIN rbytes=N wbytes=N rios=N ..." per device, summed.
void _io_sum(const char *text, uint64_t *read, uint64_t *written)
{
   for (const char *p = text; (p = strstr(p, "bytes=")) != nullptr;) {
      bool is_read = p > text && p[-1] == 'r' && (p - 1 == text || p[-2] == ' ');
      bool is_written = p > text && p[-1] == 'w' && (p - 1 == text || p[-2] == ' ');
      p += 6;
      uint64_t v;
      if (!system_parse_u64(&p, &v)) continue;
      if (is_read) *read += v;
      if (is_written) *written += v;
   }
}

void _pressure_at(int dirfd, const char *name, uint32_t bit, uint32_t *present, uint64_t *some,
                  uint64_t *full)
{
   char buf[512];
   if (_read_at(dirfd, name, buf, sizeof(buf)) <= 0) return;
   Pressure_Line s = {}, f = {};
   if (!resources_pressure_parse(buf, &s, &f)) return;
   *present |= bit;
   *some = s.total_us;
   *full = f.total_us;
}

// The figures of one open group; each file it lacks leaves its bit clear.
void _group_read(int dirfd, Cgroup_Info *g)
{
   char buf[4096];
   if (_read_at(dirfd, "cpu.stat", buf, sizeof(buf)) > 0 &&
       _keyed(buf, "usage_usec", &g->cpu_usage_us)) {
      g->present |= KORVANTIS_CGROUP_CPU;
      _keyed(buf, "user_usec", &g->cpu_user_us);
      _keyed(buf, "system_usec", &g->cpu_system_us);
   }
   if (_read_u64_at(dirfd, "memory.current", &g->memory_bytes))
      g->present |= KORVANTIS_CGROUP_MEMORY;
   if (_read_u64_at(dirfd, "memory.swap.current", &g->swap_bytes))
      g->present |= KORVANTIS_CGROUP_SWAP;
   // An empty io.stat (no I/O yet) is present, with nothing to sum.
   if (_read_at(dirfd, "io.stat", buf, sizeof(buf)) >= 0) {
      g->present |= KORVANTIS_CGROUP_IO;
      _io_sum(buf, &g->io_read_bytes, &g->io_written_bytes);
   }
   if (_read_u64_at(dirfd, "pids.current", &g->pids)) g->present |= KORVANTIS_CGROUP_PIDS;
   _pressure_at(dirfd, "cpu.pressure", KORVANTIS_CGROUP_CPU_PRESSURE, &g->present, &g->cpu_some_us,
                &g->cpu_full_us);
   _pressure_at(dirfd, "memory.pressure", KORVANTIS_CGROUP_MEMORY_PRESSURE, &g->present,
                &g->memory_some_us, &g->memory_full_us);
   _pressure_at(dirfd, "io.pressure", KORVANTIS_CGROUP_IO_PRESSURE, &g->present, &g->io_some_us,
                &g->io_full_us);
}

void _cgroups_find(Eina_List **list, uint32_t cap, Cgroup_Tree *tree)
{
   std::string mount = file_systems_mount_of("cgroup2");
   if (mount.empty()) return;
   std::string base = system_path(mount);
   Unique_Fd root = io_open(base.c_str(), O_RDONLY | O_DIRECTORY);
   if (!root) return;
   tree->found = 1;
   std::deque<Group> queue = {{"/", 0}};
   while (!queue.empty()) {
      Group group = std::move(queue.front());
      queue.pop_front();
      const char *rel = group.depth == 0 ? "." : group.path.c_str() + 1;
      int fd = openat(root.get(), rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0) continue;  // removed since it was listed
      Unique_Fd dir(fd);
      // Beyond the cap, or a path the record cannot hold: left out, its parent counts it.
      bool listed = tree->count < cap && group.path.size() < sizeof(Cgroup_Info::path);
      if (listed) {
         auto *g = static_cast<Cgroup_Info *>(calloc(1, sizeof(Cgroup_Info)));
         if (!g) {
            EINA_LOG_ERR("safety check failed: cgroup == NULL");
            return;
         }
         system_copy(g->path, sizeof(g->path), group.path);
         g->depth = group.depth;
         _group_read(dir.get(), g);
         *list = eina_list_append(*list, g);
         tree->count++;
      } else {
         tree->left_out++;
      }
      if (group.depth >= _depth_most) continue;
      std::string prefix = group.depth == 0 ? "/" : group.path + "/";
      for (std::string &name : _children(dir.get()))
         queue.push_back({prefix + name, group.depth + 1});
   }
}

}  // namespace

Eina_List *cgroups_find(uint32_t cap, Cgroup_Tree *tree)
{
   Cgroup_Tree own = {};
   Cgroup_Tree *t = tree ? tree : &own;
   *t = Cgroup_Tree{0, 0, 0, cap ? cap : _cap_default};
   uint32_t most = t->cap;
   return system_list_guard("list", [&](Eina_List **list) { _cgroups_find(list, most, t); });
}

Eina_Bool process_cgroup_get(int32_t pid, char *path, size_t size)
{
   if (!path || size == 0 || pid <= 0) return EINA_FALSE;
   return korvantis_guard("path", Eina_Bool(EINA_FALSE), [&]() -> Eina_Bool {
      char buf[4096];
      std::string file = system_path("/proc/" + std::to_string(pid) + "/cgroup");
      if (_read_at(AT_FDCWD, file.c_str(), buf, sizeof(buf)) <= 0) return EINA_FALSE;
      // The unified hierarchy's line is "0::PATH" (hierarchy id 0, no controller list).
      for (const char *p = buf; *p;) {
         const char *nl = strchr(p, '\n');
         size_t len = nl ? size_t(nl - p) : strlen(p);
         if (len >= 3 && strncmp(p, "0::", 3) == 0) {
            memset(path, 0, size);
            system_copy(path, size, std::string_view(p + 3, len - 3));
            return EINA_TRUE;
         }
         if (!nl) break;
         p = nl + 1;
      }
      return EINA_FALSE;
   });
}
