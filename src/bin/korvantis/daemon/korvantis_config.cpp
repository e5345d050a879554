// The configuration store: one eet entry "config" in ~/.config/korvantis/korvantis.cfg.
#include "daemon/korvantis_config.h"

#include <Eet.h>
#include <Ecore_File.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/korvantis_io.h"
#include "base/korvantis_util.h"

namespace {

Eet_Data_Descriptor *g_edd = nullptr;

Korvantis_Config *_config_defaults()
{
   auto *config = static_cast<Korvantis_Config *>(calloc(1, sizeof(Korvantis_Config)));
   if (!config) {
      EINA_LOG_ERR("safety check failed: config == NULL");
      return nullptr;
   }
   config->version = KORVANTIS_CONFIG_VERSION;
   config->log.rotate_every_minute = 0;
   config->log.rotate_every_hour = 1;
   config->log.save_history = 1;
   config->interval = 1;
   // Only a configuration made now: one stored before these settings existed reads them as
   // 0, which keeps the history it had (24 hours, no bound).
   config->history_days = KORVANTIS_HISTORY_DAYS_DEFAULT;
   config->history_max_mb = KORVANTIS_HISTORY_MAX_MB_DEFAULT;
   return config;
}

// Removes a path and everything below it, never following a symbolic link.
bool _remove_recursive(const std::string &path)
{
   struct stat st;
   if (lstat(path.c_str(), &st) != 0) return errno == ENOENT;
   if (!S_ISDIR(st.st_mode)) return unlink(path.c_str()) == 0;
   bool ok = true;
   if (!io_dir_walk(path.c_str(), [&](const char *name) {
          std::string child = korvantis_path_format(1024, "%s/%s", path.c_str(), name);
          ok = !child.empty() && _remove_recursive(child);
          return ok;
       }))
      return false;
   return ok && rmdir(path.c_str()) == 0;
}

// Empties the log directory after a configuration of another version was found. A daemon
// that still runs keeps its history: nothing is touched while the lock is held elsewhere,
// and the lock file itself always stays.
void _log_directory_clear()
{
   char *dir_path = korvantis_log_directory();
   if (!dir_path) return;
   std::string dir_name = dir_path;
   free(dir_path);

   std::string lock_path = korvantis_lock_path();
   Unique_Fd lock_fd;
   if (!lock_path.empty()) lock_fd = io_open(lock_path.c_str(), O_RDONLY);
   if (lock_fd && flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) return;

   bool cleared = true;
   // Only a directory of the user's own: a link there may lead to any directory of theirs,
   // which is not ours to empty (the start-up then refuses the log directory).
   struct stat st;
   if (lstat(dir_name.c_str(), &st) != 0) {
      cleared = errno == ENOENT;
   } else if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
      cleared = false;
   } else if (!io_dir_walk(dir_name.c_str(), [&](const char *name) {
                 if (strcmp(name, KORVANTIS_LOCK_FILE) == 0) return true;
                 std::string child = korvantis_path_format(1024, "%s/%s", dir_name.c_str(), name);
                 if (child.empty() || !_remove_recursive(child)) cleared = false;
                 return true;
              })) {
      cleared = errno == ENOENT;
   }
   if (lock_fd) flock(lock_fd.get(), LOCK_UN);
   lock_fd.reset();
   if (cleared)
      printf("Korvantis cache directory cleared after config version change.\n");
   else
      printf("Korvantis cache directory cleanup after config version change was incomplete.\n");
   fflush(stdout);
}

}  // namespace

bool korvantis_config_init()
{
   eet_init();
   Eet_Data_Descriptor_Class eddc;
   EET_EINA_FILE_DATA_DESCRIPTOR_CLASS_SET(&eddc, Korvantis_Config);
   eddc.name = "Korvantis_Config";
   g_edd = eet_data_descriptor_file_new(&eddc);
   if (!g_edd) return false;
   EET_DATA_DESCRIPTOR_ADD_BASIC(g_edd, Korvantis_Config, "version", version, EET_T_INT);
   EET_DATA_DESCRIPTOR_ADD_BASIC(g_edd, Korvantis_Config, "log.save_history", log.save_history,
                                 EET_T_UCHAR);
   EET_DATA_DESCRIPTOR_ADD_BASIC(g_edd, Korvantis_Config, "log.rotate_every_hour",
                                 log.rotate_every_hour, EET_T_UCHAR);
   EET_DATA_DESCRIPTOR_ADD_BASIC(g_edd, Korvantis_Config, "log.rotate_every_minute",
                                 log.rotate_every_minute, EET_T_UCHAR);
   EET_DATA_DESCRIPTOR_ADD_BASIC(g_edd, Korvantis_Config, "interval", interval, EET_T_INT);
   // Added without a new version (which would clear the log directory): a record without
   // them reads 0, and a daemon that does not know them skips them.
   EET_DATA_DESCRIPTOR_ADD_BASIC(g_edd, Korvantis_Config, "history_days", history_days, EET_T_INT);
   EET_DATA_DESCRIPTOR_ADD_BASIC(g_edd, Korvantis_Config, "history_max_mb", history_max_mb,
                                 EET_T_INT);
   // Added without a version change: a stored record without it reads 0, the default.
   EET_DATA_DESCRIPTOR_ADD_BASIC(g_edd, Korvantis_Config, "resources.cgroup_cap", cgroup_cap,
                                 EET_T_UINT);
   return true;
}

void korvantis_config_shutdown()
{
   if (g_edd) {
      eet_data_descriptor_free(g_edd);
      g_edd = nullptr;
   }
   eet_shutdown();
}

char *korvantis_config_file_path()
{
   // The same HOME as every other path of the daemon's, or none.
   const char *home = korvantis_home_get();
   if (!home) {
      EINA_LOG_ERR("safety check failed: home == NULL");
      return nullptr;
   }
   std::string dir = korvantis_config_directory(home);
   if (dir.empty()) return nullptr;
   std::string path = korvantis_config_file(home);
   if (path.empty()) return nullptr;
   // A directory that cannot be made shows at the file's first open.
   if (!ecore_file_exists(dir.c_str())) korvantis_config_directory_make(home);
   return strdup(path.c_str());
}

Korvantis_Config *korvantis_config_load()
{
   char *path = korvantis_config_file_path();
   if (!path) return nullptr;
   Korvantis_Config *config = nullptr;
   if (ecore_file_exists(path)) {
      Eet_File *ef = eet_open(path, EET_FILE_MODE_READ);
      if (!ef) {
         fprintf(stderr, "ERR: eet_open: (%s)\n", path);
         exit(1);
      }
      config = static_cast<Korvantis_Config *>(eet_data_read(ef, g_edd, "config"));
      if (!config) {
         fprintf(stderr, "ERR: eet_data_read: corrupt config?\n");
         exit(1);
      }
      eet_close(ef);
      if (config->version == KORVANTIS_CONFIG_VERSION) {
         free(path);
         // Only the four intervals exist; a file written by something else may hold
         // anything, and the tick arithmetic needs 1..4.
         bool bad = config->interval < 1 || config->interval > 4;
         if (bad) config->interval = 1;
         // Out of range only from outside: the nearest bound keeps the most of what was meant.
         if (config->history_days < 0 || config->history_days > KORVANTIS_HISTORY_DAYS_MAX) {
            config->history_days = config->history_days < 0 ? 0 : KORVANTIS_HISTORY_DAYS_MAX;
            bad = true;
         }
         if (config->history_max_mb < 0) {
            config->history_max_mb = 0;
            bad = true;
         }
         if (bad) korvantis_config_save(config);
         return config;
      }
      _log_directory_clear();
      free(config);
   }
   free(path);
   config = _config_defaults();
   if (!config) return nullptr;
   korvantis_config_save(config);
   return config;
}

bool korvantis_config_save(const Korvantis_Config *config)
{
   if (!config) return false;
   char *path = korvantis_config_file_path();
   if (!path) return false;
   // Written beside the file and renamed over it: a crash mid-save never leaves a file
   // that would stop every later start.
   std::string tmp = korvantis_partial_name(path);
   // The name is made free and taken first, never through a link; eet itself, meeting a
   // name it cannot create (a directory there), fails only inside its writes, and not
   // always gracefully.
   unlink(tmp.c_str());
   Unique_Fd taken = io_open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
   bool free_name = bool(taken);
   taken.reset();
   Eet_File *ef = free_name ? eet_open(tmp.c_str(), EET_FILE_MODE_WRITE) : nullptr;
   if (!ef) {
      fprintf(stderr, "ERR: eet_open: (%s)\n", path);
      korvantis_exit(1);
   }
   if (!eet_data_write(ef, g_edd, "config", config, EINA_TRUE)) {
      eet_close(ef);
      unlink(tmp.c_str());
      fprintf(stderr, "ERR: eet_data_write()\n");
      korvantis_exit(1);
   }
   if (eet_close(ef) != EET_ERROR_NONE || rename(tmp.c_str(), path) != 0) {
      unlink(tmp.c_str());
      fprintf(stderr, "ERR: eet_data_write()\n");
      korvantis_exit(1);
   }
   free(path);
   return true;
}

int64_t korvantis_setting_parse(std::string_view text, int64_t max)
{
   if (text.empty() || text.size() > 10) return -1;
   int64_t value = 0;
   for (char c : text) {
      if (c < '0' || c > '9') return -1;
      value = value * 10 + (c - '0');
   }
   return value <= max ? value : -1;
}

bool korvantis_config_history_store(int64_t days, int64_t mb)
{
   // A stored configuration of another version is dealt with first, as a start would (the
   // clearing of the log directory takes the lock itself).
   Korvantis_Config *config = korvantis_config_load();
   if (!config) return false;
   free(config);
   if (!korvantis_log_directory_ensure()) return false;
   std::string lock_path = korvantis_lock_path();
   if (lock_path.empty()) return false;
   Unique_Fd lock_fd(korvantis_file_open_own(lock_path.c_str(), O_RDONLY, 0600));
   if (!lock_fd || flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
   config = korvantis_config_load();
   bool ok = config != nullptr;
   if (ok) {
      if (days >= 0) config->history_days = int32_t(days);
      if (mb >= 0) config->history_max_mb = int32_t(mb);
      ok = korvantis_config_save(config);
   }
   free(config);
   flock(lock_fd.get(), LOCK_UN);
   return ok;
}
