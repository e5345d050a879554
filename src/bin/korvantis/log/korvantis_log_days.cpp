// The days kept beside the last 24 hours: before a rotation replaces an hour's archive, the
// old one moves with every file of its name into days/YYYY-MM-DD/; the oldest day goes when
// the settings say so, or when the disk is full.
//
// Every step is a rename within the log directory's tree, relative to descriptors opened
// without following links. A move of several files is written down first (days/.filing) and
// finished at the next start should it be cut short; a day is renamed out of the days
// (days/.NAME.removing) before it is removed, and what such a name still holds at the next
// start is removed then.
#include "log/korvantis_log.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <lz4.h>
#include <lz4frame.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/korvantis_guard.h"
#include "base/korvantis_io.h"
#include "base/korvantis_util.h"

namespace {

constexpr const char *JOURNAL = ".filing";
constexpr const char *REMOVING_SUFFIX = ".removing";
constexpr uint8_t FRAME_MAGIC[4] = {0x04, 0x22, 0x4D, 0x18};

// Said once a run: the bound on the directory is below what the last 24 hours take.
std::atomic<bool> g_floor_said{false};

Unique_Fd _dir_open_at(int dirfd, const char *name)
{
   return Unique_Fd(openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

Unique_Fd _log_dir_open()
{
   std::unique_ptr<char, decltype(&free)> dir(korvantis_log_directory(), &free);
   if (!dir) return Unique_Fd();
   return Unique_Fd(open(dir.get(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The names in a directory open at dirfd (a duplicate is read, dirfd stays where it is).
std::vector<std::string> _names(int dirfd)
{
   std::vector<std::string> names;
   int fd = dup(dirfd);
   if (fd < 0) return names;
   DIR *dir = fdopendir(fd);
   if (!dir) {
      close(fd);
      return names;
   }
   rewinddir(dir);
   while (dirent *ent = readdir(dir)) {
      if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
      names.emplace_back(ent->d_name);
   }
   closedir(dir);
   return names;
}

// A directory of ours at name in dirfd, made when missing. Whatever else lies there (a
// link, a file) is not followed: it is removed, and the directory made in its place.
Unique_Fd _dir_claim(int dirfd, const char *name)
{
   for (int attempt = 0; attempt < 2; attempt++) {
      Unique_Fd fd = _dir_open_at(dirfd, name);
      struct stat st;
      if (fd && fstat(fd.get(), &st) == 0 && st.st_uid == geteuid()) return fd;
      if (fd) return Unique_Fd();
      if (errno == ELOOP || errno == ENOTDIR) unlinkat(dirfd, name, 0);
      if (mkdirat(dirfd, name, 0700) != 0 && errno != EEXIST) return Unique_Fd();
   }
   return Unique_Fd();
}

// Removes name in dirfd and everything below it, never following a link.
bool _tree_remove(int dirfd, const char *name)
{
   struct stat st;
   if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
   if (!S_ISDIR(st.st_mode)) return unlinkat(dirfd, name, 0) == 0;
   Unique_Fd fd = _dir_open_at(dirfd, name);
   if (!fd) return false;
   bool ok = true;
   for (const std::string &child : _names(fd.get()))
      if (!_tree_remove(fd.get(), child.c_str())) ok = false;
   fd.reset();
   return unlinkat(dirfd, name, AT_REMOVEDIR) == 0 && ok;
}

// Bytes of name in dirfd and everything below it; links count as themselves.
uint64_t _tree_size(int dirfd, const char *name)
{
   struct stat st;
   if (fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
   if (!S_ISDIR(st.st_mode)) return uint64_t(st.st_size);
   Unique_Fd fd = _dir_open_at(dirfd, name);
   if (!fd) return 0;
   uint64_t total = 0;
   for (const std::string &child : _names(fd.get())) total += _tree_size(fd.get(), child.c_str());
   return total;
}

// A day leaves the days by a rename first: cut short, the removal leaves a name that is no
// day, which the next start removes.
bool _day_remove(int daysfd, const std::string &day)
{
   std::string gone = "." + day + REMOVING_SUFFIX;
   if (renameat(daysfd, day.c_str(), daysfd, gone.c_str()) != 0) return false;
   return _tree_remove(daysfd, gone.c_str());
}

// The days under days/, oldest first.
std::vector<std::string> _days(int daysfd)
{
   std::vector<std::string> days;
   for (std::string &name : _names(daysfd))
      if (korvantis_day_name_is(name.c_str())) days.push_back(std::move(name));
   std::sort(days.begin(), days.end());
   return days;
}

bool _ends_with(const std::string &s, const char *suffix)
{
   size_t n = strlen(suffix);
   return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// A copy not compressed yet (its bytes are the live log's frames): the rotation's own, or
// one a compression still has to make into an archive. It is never filed.
bool _is_copy(int dirfd, const char *name)
{
   Unique_Fd fd(openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
   uint8_t head[4];
   return fd && io_read_all(fd.get(), head, sizeof(head)) == ssize_t(sizeof(head)) &&
          memcmp(head, FRAME_MAGIC, sizeof(head)) == 0;
}

// The files of an hour: every regular file named "PREFIX." and more, but the copies and
// what is still being written.
std::vector<std::string> _hour_files(int logfd, const std::string &prefix)
{
   std::vector<std::string> files;
   std::string head = prefix + ".";
   for (std::string &name : _names(logfd)) {
      if (name.compare(0, head.size(), head) != 0) continue;
      if (_ends_with(name, ".tmp")) continue;
      struct stat st;
      if (fstatat(logfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
         continue;
      if (_is_copy(logfd, name.c_str())) continue;
      files.push_back(std::move(name));
   }
   return files;
}

}  // namespace

uint32_t korvantis_archive_first_time(int dirfd, const char *archive)
{
   std::string index_name = korvantis_archive_index_name(archive);
   Unique_Fd index(openat(dirfd, index_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
   char text[64] = {};
   if (!index || io_read_all(index.get(), text, sizeof(text) - 1) <= 0) return 0;
   long u = 0, z = 0;
   if (sscanf(text, "%ld-%ld", &u, &z) != 2 || u <= 0 || z <= 0 || u > 16384 ||
       z > LZ4_compressBound(16384))
      return 0;
   Unique_Fd fd(openat(dirfd, archive, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
   std::vector<char> packed(static_cast<size_t>(z)), block(static_cast<size_t>(u));
   if (!fd || io_read_all(fd.get(), packed.data(), packed.size()) != ssize_t(z)) return 0;
   if (LZ4_decompress_safe(packed.data(), block.data(), int(z), int(u)) != int(u)) return 0;
   // The first block starts the first frame, whose first record heads the first full pass.
   LZ4F_dctx *dctx = nullptr;
   if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) return 0;
   uint32_t head[2] = {};
   size_t out_len = sizeof(head), in_len = size_t(u);
   size_t hint = LZ4F_decompress(dctx, head, &out_len, block.data(), &in_len, nullptr);
   LZ4F_freeDecompressionContext(dctx);
   if (LZ4F_isError(hint) || out_len != sizeof(head)) return 0;
   return head[1];
}

namespace {

// The time the hour's records start at: its main archive's, or any other archive's of its
// name; else the newest file's time.
time_t _hour_time(int logfd, const std::string &prefix, const std::vector<std::string> &files)
{
   std::string main = korvantis_archive_name(prefix.c_str());
   if (uint32_t t = korvantis_archive_first_time(logfd, main.c_str())) return time_t(t);
   for (const std::string &name : files)
      if (_ends_with(name, ".lz4"))
         if (uint32_t t = korvantis_archive_first_time(logfd, name.c_str())) return time_t(t);
   time_t newest = 0;
   for (const std::string &name : files) {
      struct stat st;
      if (fstatat(logfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_mtime > newest)
         newest = st.st_mtime;
   }
   return newest;
}

bool _name_taken(int dayfd, const std::string &prefix)
{
   std::string head = prefix + ".";
   for (const std::string &name : _names(dayfd))
      if (name.compare(0, head.size(), head) == 0) return true;
   return false;
}

// Moves the files of the hour `prefix` from the log directory into the day, under `target`
// in place of the prefix.
void _files_move(int logfd, int dayfd, const std::string &prefix, const std::string &target,
                 const std::vector<std::string> &files)
{
   for (const std::string &name : files) {
      std::string to = target + name.substr(prefix.size());
      renameat(logfd, name.c_str(), dayfd, to.c_str());
   }
}

// Writes the move down whole (a temporary renamed into place): "PREFIX DAY TARGET\n".
bool _journal_write(int daysfd, const std::string &line)
{
   std::string tmp = korvantis_partial_name(JOURNAL);
   unlinkat(daysfd, tmp.c_str(), 0);
   Unique_Fd fd(
      openat(daysfd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
   bool ok =
      fd && io_write_all(fd.get(), line.data(), line.size()) && fsync(fd.get()) == 0 && fd.close();
   if (ok) ok = renameat(daysfd, tmp.c_str(), daysfd, JOURNAL) == 0;
   if (!ok) unlinkat(daysfd, tmp.c_str(), 0);
   return ok;
}

}  // namespace

void korvantis_days_file(const Korvantis_Config *config, const std::string &copy, int64_t period)
{
   if (!config || config->history_days <= 0 || copy.empty()) return;
   korvantis_guard("days", [&] {
      // The hour's name, the same for every stream's copy ("23" of "23" and "23.resources"):
      // whichever stream rotates first files every file of the hour, so that they stay
      // together under one name in the day.
      size_t slash = copy.rfind('/');
      std::string prefix = slash == std::string::npos ? copy : copy.substr(slash + 1);
      prefix = prefix.substr(0, prefix.find('.'));
      Unique_Fd logfd = _log_dir_open();
      if (!logfd) return;
      std::vector<std::string> files = _hour_files(logfd.get(), prefix);
      if (files.empty()) return;
      time_t first = _hour_time(logfd.get(), prefix, files);
      // Files of the period being rotated now (another stream's, filed already) stay.
      if (first <= 0 || int64_t(first) >= period) return;
      std::string day = korvantis_day_name(first);
      if (day.empty()) return;
      Unique_Fd daysfd = _dir_claim(logfd.get(), KORVANTIS_DAYS_DIR);
      if (!daysfd) return;
      Unique_Fd dayfd = _dir_claim(daysfd.get(), day.c_str());
      if (!dayfd) return;
      // The second pass of an hour in one day (the clock set back an hour) carries its
      // offset from UTC.
      std::string target = prefix;
      if (_name_taken(dayfd.get(), target)) {
         struct tm tm;
         char offset[16] = {};
         if (!localtime_r(&first, &tm) || !strftime(offset, sizeof(offset), "%z", &tm)) return;
         target = prefix + offset;
         if (_name_taken(dayfd.get(), target)) return;
      }
      if (!_journal_write(daysfd.get(), prefix + " " + day + " " + target + "\n")) return;
      _files_move(logfd.get(), dayfd.get(), prefix, target, files);
      unlinkat(daysfd.get(), JOURNAL, 0);
   });
}

void korvantis_days_recover()
{
   korvantis_guard("days", [] {
      Unique_Fd logfd = _log_dir_open();
      if (!logfd) return;
      Unique_Fd daysfd = _dir_open_at(logfd.get(), KORVANTIS_DAYS_DIR);
      if (!daysfd) return;
      for (const std::string &name : _names(daysfd.get()))
         if (name[0] == '.' && _ends_with(name, REMOVING_SUFFIX))
            _tree_remove(daysfd.get(), name.c_str());
      unlinkat(daysfd.get(), korvantis_partial_name(JOURNAL).c_str(), 0);
      Unique_Fd journal(openat(daysfd.get(), JOURNAL, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!journal) return;
      char line[256] = {};
      ssize_t n = io_read_all(journal.get(), line, sizeof(line) - 1);
      journal.reset();
      char prefix[64], day[64], target[64];
      if (n > 0 && sscanf(line, "%63s %63s %63s", prefix, day, target) == 3 &&
          korvantis_day_name_is(day) && strchr(prefix, '/') == nullptr &&
          strchr(target, '/') == nullptr) {
         // What the cut move left in the log directory follows what it moved already.
         Unique_Fd dayfd = _dir_claim(daysfd.get(), day);
         if (dayfd)
            _files_move(logfd.get(), dayfd.get(), prefix, target, _hour_files(logfd.get(), prefix));
      }
      unlinkat(daysfd.get(), JOURNAL, 0);
   });
}

void korvantis_days_prune(const Korvantis_Config *config)
{
   if (!config) return;
   korvantis_guard("days", [&] {
      Unique_Fd logfd = _log_dir_open();
      if (!logfd) return;
      Unique_Fd daysfd = _dir_open_at(logfd.get(), KORVANTIS_DAYS_DIR);
      std::vector<std::string> days;
      if (daysfd) days = _days(daysfd.get());
      uint64_t bound = uint64_t(config->history_max_mb > 0 ? config->history_max_mb : 0) << 20;
      uint64_t total = 0;
      std::vector<uint64_t> sizes;
      if (bound) {
         for (const std::string &name : _names(logfd.get()))
            if (name != KORVANTIS_DAYS_DIR) total += _tree_size(logfd.get(), name.c_str());
         for (const std::string &day : days) {
            sizes.push_back(_tree_size(daysfd.get(), day.c_str()));
            total += sizes.back();
         }
      }
      size_t keep = size_t(config->history_days > 0 ? config->history_days : 0);
      size_t i = 0;
      while (i < days.size() && (days.size() - i > keep || (bound && total > bound))) {
         if (!_day_remove(daysfd.get(), days[i])) break;
         if (bound) total -= sizes[i];
         i++;
      }
      if (bound && total > bound && i == days.size()) {
         if (!g_floor_said.exchange(true))
            fprintf(stderr,
                    "INFO: the log directory takes %llu MiB without any day, more than "
                    "history_max_mb (%d): no day is kept\n",
                    (unsigned long long)((total + (1 << 20) - 1) >> 20), config->history_max_mb);
      } else {
         g_floor_said.store(false);
      }
   });
}

bool korvantis_days_remove_oldest()
{
   return korvantis_guard("days", false, [] {
      Unique_Fd logfd = _log_dir_open();
      if (!logfd) return false;
      Unique_Fd daysfd = _dir_open_at(logfd.get(), KORVANTIS_DAYS_DIR);
      if (!daysfd) return false;
      std::vector<std::string> days = _days(daysfd.get());
      return !days.empty() && _day_remove(daysfd.get(), days.front());
   });
}
