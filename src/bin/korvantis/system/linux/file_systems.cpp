// File systems: the mount table from /proc/self/mountinfo, sizes and the type's magic number
// from statfs, and the bytes read and written of the backing block device.
#include "system/linux/file_systems.h"
#include "system/linux/kernel_files.h"

#include "base/korvantis_io.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

std::mutex g_statfs_lock;
File_System_Statfs g_statfs = nullptr;

int _statfs_call(const char *mount, struct statfs *out)
{
   File_System_Statfs fn;
   {
      std::lock_guard<std::mutex> guard(g_statfs_lock);
      fn = g_statfs;
   }
   return fn ? fn(mount, out) : statfs(mount, out);
}

// One line of the mount table, with its escapes decoded.
struct Mount_Entry {
   std::string source, mount, type;
   unsigned major = 0, minor = 0;
};

// True for the types that answer only when a server or a user-space daemon does (network
// and FUSE file systems): any call on a path inside them may hang.
bool _file_system_may_hang(const std::string &type)
{
   static const char *const remote[] = {"nfs",     "nfs4",  "cifs",     "smb3",  "smbfs",
                                        "ncpfs",   "afs",   "ceph",     "9p",    "glusterfs",
                                        "lustre",  "davfs", "sshfs",    "gpfs",  "beegfs",
                                        "fuseblk", "fuse",  "virtiofs", "vboxsf"};
   if (type.compare(0, 5, "fuse.") == 0) return true;
   for (const char *r : remote)
      if (type == r) return true;
   return false;
}

// Off-thread measurement of one mount that may hang. The worker owns a reference, so the
// state outlives a cache reset while the worker is still stuck.
struct Remote_State {
   std::mutex lock;
   std::condition_variable done;
   bool busy = false;
   bool known = false;
   struct statfs figures;
};

std::mutex g_remote_lock;
uint64_t g_remote_generation = 0;
std::map<std::string, std::shared_ptr<Remote_State>> g_remote;

std::shared_ptr<Remote_State> _remote_state(const std::string &mount)
{
   std::lock_guard<std::mutex> guard(g_remote_lock);
   if (g_remote_generation != system_root_generation()) {
      g_remote.clear();
      g_remote_generation = system_root_generation();
   }
   auto &state = g_remote[mount];
   if (!state) state = std::make_shared<Remote_State>();
   return state;
}

// Starts measuring a mount on a worker of its own; false when the worker of an earlier
// pass still hangs on it (then nobody waits for it again).
bool _remote_start(const std::shared_ptr<Remote_State> &state, const std::string &mount)
{
   {
      std::lock_guard<std::mutex> guard(state->lock);
      if (state->busy) return false;
      state->busy = true;
   }
   try {
      std::thread([state, mount]() {
         struct statfs figures;
         int rc = _statfs_call(mount.c_str(), &figures);
         std::lock_guard<std::mutex> guard(state->lock);
         state->busy = false;
         if (rc == 0) {
            state->figures = figures;
            state->known = true;
         }
         state->done.notify_all();
      }).detach();
   } catch (...) {
      std::lock_guard<std::mutex> guard(state->lock);
      state->busy = false;
      return false;
   }
   return true;
}

void _figures_fill(File_System_Info *fs, const struct statfs &st)
{
   uint64_t block = st.f_frsize ? uint64_t(st.f_frsize) : uint64_t(st.f_bsize);
   fs->type = uint32_t(st.f_type);
   fs->total = uint64_t(st.f_blocks) * block;
   uint64_t free_bytes = uint64_t(st.f_bfree) * block;
   fs->used = fs->total > free_bytes ? fs->total - free_bytes : 0;
}

// Bytes read and written of the block device behind the mount (512-byte sectors of the
// block layer's stat file).
void _device_counters(File_System_Info *fs, const Mount_Entry &m)
{
   if (m.major == 0) return;  // no block device (tmpfs, proc, btrfs subvolumes...)
   char rel[64];
   snprintf(rel, sizeof(rel), "/sys/dev/block/%u:%u/stat", m.major, m.minor);
   char buf[512];
   if (system_read(system_path(rel).c_str(), buf, sizeof(buf)) <= 0) return;
   const char *p = buf;
   uint64_t v[7];
   for (uint64_t &x : v)
      if (!system_parse_u64(&p, &x)) return;
   fs->rate_1 = v[2] * 512;
   fs->rate_2 = v[6] * 512;
}

// The mount table's escapes: \040 space, \011 tab, \012 newline, \134 backslash.
std::string _unescape(std::string_view s)
{
   std::string out;
   out.reserve(s.size());
   for (size_t i = 0; i < s.size(); i++) {
      if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' &&
          s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
         out += char((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
         i += 3;
      } else {
         out += s[i];
      }
   }
   return out;
}

// Parses /proc/self/mountinfo text; lines that do not parse are skipped.
std::vector<Mount_Entry> _mountinfo_parse(const char *text)
{
   std::vector<Mount_Entry> entries;
   const char *p = text;
   while (*p) {
      const char *end = strchr(p, '\n');
      std::string_view line(p, end ? size_t(end - p) : strlen(p));
      p += line.size() + (end ? 1 : 0);
      std::vector<std::string_view> fields;
      size_t i = 0;
      while (i < line.size()) {
         while (i < line.size() && line[i] == ' ') i++;
         size_t start = i;
         while (i < line.size() && line[i] != ' ') i++;
         if (i > start) fields.push_back(line.substr(start, i - start));
      }
      // id parent major:minor root mount options [optional...] - type source super-options
      size_t dash = 6;
      while (dash < fields.size() && fields[dash] != "-") dash++;
      if (fields.size() < 6 || dash + 2 >= fields.size()) continue;
      Mount_Entry m;
      std::string dev(fields[2]);
      if (sscanf(dev.c_str(), "%u:%u", &m.major, &m.minor) != 2) m.major = m.minor = 0;
      m.mount = _unescape(fields[4]);
      m.type = _unescape(fields[dash + 1]);
      m.source = _unescape(fields[dash + 2]);
      entries.push_back(std::move(m));
   }
   return entries;
}

using Mount_Table = std::shared_ptr<const std::vector<Mount_Entry>>;

// The mount table at path; NULL when it cannot be read.
Mount_Table _mount_table_read(const std::string &path)
{
   std::vector<char> buf(65536);
   for (;;) {
      ssize_t n = system_read(path.c_str(), buf.data(), buf.size());
      if (n < 0) return nullptr;
      if (size_t(n) + 1 < buf.size() || buf.size() >= (64u << 20)) break;
      buf.resize(buf.size() * 2);
   }
   return std::make_shared<const std::vector<Mount_Entry>>(_mountinfo_parse(buf.data()));
}

// The real root's mount table, kept between passes and shared by its readers (the file
// systems pass, and the memory reader's ZFS check every second): the kernel marks an open
// mount table changed (POLLPRI) once a mount comes or goes since it was last polled. Under
// another root the table is a plain file, read at every call.
struct Mount_Cache {
   std::mutex lock;
   uint64_t generation = 0;
   Unique_Fd watch;
   Mount_Table table;
};

Mount_Cache g_mounts;

// The mount table of the readers' root; empty when it cannot be read.
Mount_Table _mount_table()
{
   static const Mount_Table none = std::make_shared<const std::vector<Mount_Entry>>();
   constexpr const char *own = "/proc/self/mountinfo";
   std::string path = system_path(own);
   if (path != own) {
      Mount_Table table = _mount_table_read(path);
      return table ? table : none;
   }
   std::lock_guard<std::mutex> guard(g_mounts.lock);
   uint64_t generation = system_root_generation();
   if (g_mounts.generation != generation || !g_mounts.watch) {
      g_mounts.generation = generation;
      g_mounts.watch = io_open(own, O_RDONLY);
      g_mounts.table = nullptr;
   }
   if (g_mounts.watch) {
      struct pollfd table = {g_mounts.watch.get(), POLLPRI, 0};
      if (poll(&table, 1, 0) != 0) g_mounts.table = nullptr;
   }
   if (!g_mounts.table) {
      Mount_Table table = _mount_table_read(path);
      // A table that could not be read is asked again at the next call.
      if (!table) return none;
      if (g_mounts.watch) g_mounts.table = table;
      return table;
   }
   return g_mounts.table;
}

}  // namespace

void file_systems_statfs_set(File_System_Statfs fn)
{
   std::lock_guard<std::mutex> guard(g_statfs_lock);
   g_statfs = fn;
}

namespace {

void _file_systems_find(Eina_List **list)
{
   Mount_Table mounts = _mount_table();
   const std::vector<Mount_Entry> &table = *mounts;
   struct Pending {
      File_System_Info *fs;
      std::shared_ptr<Remote_State> state;
      bool started;  // measured by a worker started in this pass
   };
   std::vector<std::unique_ptr<File_System_Info, decltype(&free)>> records;
   std::vector<Pending> pending;
   records.reserve(table.size());  // so that taking a record never throws
   for (const Mount_Entry &m : table) {
      records.emplace_back(static_cast<File_System_Info *>(calloc(1, sizeof(File_System_Info))),
                           &free);
      File_System_Info *fs = records.back().get();
      if (!fs) {
         records.pop_back();
         EINA_LOG_ERR("safety check failed: fs == NULL");
         continue;
      }
      system_copy(fs->path, sizeof(fs->path), m.source);
      system_copy(fs->mount, sizeof(fs->mount), m.mount);
      system_copy(fs->type_name, sizeof(fs->type_name), m.type);
      if (m.type == "autofs") {
         // Measuring an automount point would mount it (and keep it from expiring).
         fs->type = 0x0187;
      } else if (_file_system_may_hang(m.type)) {
         auto state = _remote_state(m.mount);
         bool started = _remote_start(state, m.mount);
         pending.push_back({fs, state, started});
      } else {
         struct statfs st;
         if (_statfs_call(m.mount.c_str(), &st) == 0) _figures_fill(fs, st);
      }
      _device_counters(fs, m);
   }
   // One shared deadline for every mount measured off this thread.
   auto deadline = std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(FILE_SYSTEMS_REMOTE_WAIT));
   for (Pending &p : pending) {
      std::unique_lock<std::mutex> guard(p.state->lock);
      // A mount that already hung through an earlier pass gets its last figures at once.
      if (p.started) p.state->done.wait_until(guard, deadline, [&] { return !p.state->busy; });
      if (p.state->known) _figures_fill(p.fs, p.state->figures);
   }
   // Forget mounts that are gone (automounted homes come and go); a stuck worker keeps its
   // own reference.
   {
      std::lock_guard<std::mutex> guard(g_remote_lock);
      for (auto it = g_remote.begin(); it != g_remote.end();) {
         bool listed = false;
         for (const Pending &p : pending)
            if (p.state == it->second) listed = true;
         it = listed ? std::next(it) : g_remote.erase(it);
      }
   }
   for (auto &fs : records) *list = eina_list_append(*list, fs.release());
}

}  // namespace

Eina_List *file_systems_find(void)
{
   return system_list_guard("list", _file_systems_find);
}

std::vector<std::string> file_systems_that_may_hang()
{
   std::vector<std::string> mounts;
   Mount_Table table = _mount_table();
   for (const Mount_Entry &m : *table)
      if (_file_system_may_hang(m.type)) mounts.push_back(m.mount);
   return mounts;
}

std::string file_systems_mount_of(const char *type)
{
   Mount_Table table = _mount_table();
   for (const Mount_Entry &m : *table)
      if (m.type == type) return m.mount;
   return std::string();
}

Eina_Bool file_system_in_use(const char *name)
{
   return korvantis_guard("path", Eina_Bool(EINA_FALSE), [&]() -> Eina_Bool {
      if (!name) return EINA_FALSE;
      Mount_Table table = _mount_table();
      for (const Mount_Entry &m : *table)
         if (!m.type.empty() && strcasecmp(m.type.c_str(), name) == 0) return EINA_TRUE;
      return EINA_FALSE;
   });
}
