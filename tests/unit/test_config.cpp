// The configuration store: defaults, version change, corrupt files, atomic saves.
#include <Eet.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "daemon/korvantis_config.h"
#include "base/korvantis_util.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// Drives korvantis_config_load() and korvantis_config_save() through real files under the test's
// home directory. A typical test loads a configuration, changes a field, saves it and loads again
// to see what the store kept, corrected or reset; others plant a file by hand first. The fixture
// brackets each test with init and shutdown, and the tests free the configurations they load. The
// version tests also fill the log directory, because loading a file of another version clears it
// unless a daemon holds the lock.
struct Config_Env : testing::Test {
   void SetUp() override
   {
      // A fatal failure here skips the test body, but TearDown() still runs.
      ASSERT_TRUE(korvantis_config_init());
   }
   void TearDown() override
   {
      korvantis_config_shutdown();
   }
};

using ConfigStore = Config_Env;
using ConfigStoreDeath = Config_Env;

TEST_F(ConfigStore, FirstStartWritesDefaults)
{
   // The test needs a home without .config: only then does the load below have to create the file
   // itself.
   ASSERT_FALSE(kvtest::file_exists(kvtest::home_dir() + "/.config"));
   Korvantis_Config *config = korvantis_config_load();
   ASSERT_NE(config, nullptr);
   EXPECT_EQ(config->version, 65543);
   EXPECT_EQ(config->log.rotate_every_hour, 1);
   EXPECT_EQ(config->log.rotate_every_minute, 0);
   EXPECT_EQ(config->log.save_history, 1);
   EXPECT_EQ(config->interval, 1);
   free(config);
   ASSERT_TRUE(kvtest::file_exists(kvtest::config_path()));

   // The file is an eet file with one compressed entry "config".
   Eet_File *ef = eet_open(kvtest::config_path().c_str(), EET_FILE_MODE_READ);
   ASSERT_NE(ef, nullptr);
   int count = 0;
   char **names = eet_list(ef, "*", &count);
   ASSERT_EQ(count, 1);
   EXPECT_STREQ(names[0], "config");
   // Only the array is the caller's to free; the strings belong to the open file, so they are read
   // before eet_close().
   free(names);
   eet_close(ef);
}

// The record as a daemon before the history settings stored it: the five first elements.
struct Config_Before_History {
   int32_t version;
   struct {
      uint8_t rotate_every_minute, rotate_every_hour, save_history;
   } log;
   int32_t interval;
};

// Walks one file through both directions of an upgrade: a record without the history fields read
// by the current code, then a record with them read through the old layout.
TEST_F(ConfigStore, HistorySettingsDefaultOnlyInANewConfigurationAndKeepTheVersion)
{
   Korvantis_Config *config = korvantis_config_load();
   ASSERT_NE(config, nullptr);
   EXPECT_EQ(config->history_days, 7);
   EXPECT_EQ(config->history_max_mb, 2048);
   free(config);

   // A file of the same version written without them: they read 0, nothing is cleared.
   ASSERT_TRUE(korvantis_log_directory_ensure());
   // A witness for the version rule: this file would be gone if the load took the short record for
   // a version change.
   ASSERT_TRUE(kvtest::write_file(kvtest::log_dir() + "/05.lz4", "kept"));
   Eet_Data_Descriptor_Class eddc;
   EET_EINA_FILE_DATA_DESCRIPTOR_CLASS_SET(&eddc, Config_Before_History);
   // The record carries the current type's name although the C struct differs; Eet matches the
   // fields by their name strings, not by their offsets.
   eddc.name = "Korvantis_Config";
   Eet_Data_Descriptor *edd = eet_data_descriptor_file_new(&eddc);
   EET_DATA_DESCRIPTOR_ADD_BASIC(edd, Config_Before_History, "version", version, EET_T_INT);
   EET_DATA_DESCRIPTOR_ADD_BASIC(edd, Config_Before_History, "log.save_history", log.save_history,
                                 EET_T_UCHAR);
   EET_DATA_DESCRIPTOR_ADD_BASIC(edd, Config_Before_History, "log.rotate_every_hour",
                                 log.rotate_every_hour, EET_T_UCHAR);
   EET_DATA_DESCRIPTOR_ADD_BASIC(edd, Config_Before_History, "log.rotate_every_minute",
                                 log.rotate_every_minute, EET_T_UCHAR);
   EET_DATA_DESCRIPTOR_ADD_BASIC(edd, Config_Before_History, "interval", interval, EET_T_INT);
   // In the order of the struct: version 65543, then minute rotation off, hour rotation on,
   // history saved, and interval 3. The 3 differs from the default 1, so reading it back proves
   // that the stored record was used.
   Config_Before_History old = {65543, {0, 1, 1}, 3};
   Eet_File *ef = eet_open(kvtest::config_path().c_str(), EET_FILE_MODE_WRITE);
   ASSERT_NE(ef, nullptr);
   ASSERT_TRUE(eet_data_write(ef, edd, "config", &old, EINA_TRUE));
   eet_close(ef);
   config = korvantis_config_load();
   ASSERT_NE(config, nullptr);
   EXPECT_EQ(config->interval, 3);
   // Eet leaves a field that is absent from the stored record at zero, so the defaults 7 and 2048
   // of a new configuration must not appear here.
   EXPECT_EQ(config->history_days, 0) << "24 hours, as that daemon kept";
   EXPECT_EQ(config->history_max_mb, 0) << "no bound, as that daemon had";
   EXPECT_TRUE(kvtest::file_exists(kvtest::log_dir() + "/05.lz4"));
   config->history_days = 30;
   korvantis_config_save(config);
   free(config);

   // The older daemon reads the newer file and skips what it does not know.
   ef = eet_open(kvtest::config_path().c_str(), EET_FILE_MODE_READ);
   ASSERT_NE(ef, nullptr);
   auto *read = static_cast<Config_Before_History *>(eet_data_read(ef, edd, "config"));
   ASSERT_NE(read, nullptr);
   EXPECT_EQ(read->version, 65543);
   EXPECT_EQ(read->interval, 3);
   free(read);
   eet_close(ef);
   // The descriptor serves both the write and the later read, so it is released only after the
   // second file is closed.
   eet_data_descriptor_free(edd);

   // Out of range only from outside: the nearest bound.
   config = korvantis_config_load();
   ASSERT_NE(config, nullptr);
   // One value above its range and one below: 9000 comes back as 366 and -5 as 0. The test sees
   // only the result of save and load together, not which of the two corrects it.
   config->history_days = 9000;
   config->history_max_mb = -5;
   korvantis_config_save(config);
   free(config);
   config = korvantis_config_load();
   EXPECT_EQ(config->history_days, 366);
   EXPECT_EQ(config->history_max_mb, 0);
   free(config);
}

TEST_F(ConfigStore, SavedIntervalSurvivesAndNoTemporaryIsLeft)
{
   Korvantis_Config *config = korvantis_config_load();
   ASSERT_NE(config, nullptr);
   config->interval = 4;
   EXPECT_TRUE(korvantis_config_save(config));
   free(config);
   // The path with .tmp added must be free after a successful save, or a half-finished file would
   // stay beside the real one.
   EXPECT_FALSE(kvtest::file_exists(kvtest::config_path() + ".tmp"));
   config = korvantis_config_load();
   ASSERT_NE(config, nullptr);
   EXPECT_EQ(config->interval, 4);
   free(config);
}

TEST_F(ConfigStore, IntervalOutOfRangeFallsBackToNormal)
{
   // 0 and 5 lie just outside the range, since 4 survives a save in the test above; -3 and 9000
   // lie far outside. Unlike the history limits, a bad interval goes to 1, not to the nearest
   // bound: 5 gives 1, not 4.
   for (int bad : {0, 5, -3, 9000}) {
      Korvantis_Config *config = korvantis_config_load();
      ASSERT_NE(config, nullptr);
      config->interval = bad;
      korvantis_config_save(config);
      free(config);
      config = korvantis_config_load();
      ASSERT_NE(config, nullptr);
      EXPECT_EQ(config->interval, 1) << bad;
      free(config);
      config = korvantis_config_load();
      EXPECT_EQ(config->interval, 1) << "the fallback was saved";
      free(config);
   }
}

// Starts from a loaded configuration so that the other fields are valid, and lowers only the
// version by one. The save stores that version as given, which makes the next load see a change.
void write_old_version(int interval)
{
   Korvantis_Config *config = korvantis_config_load();
   ASSERT_NE(config, nullptr);
   config->version = 65542;
   config->interval = interval;
   korvantis_config_save(config);
   free(config);
}

void fill_log_directory()
{
   std::string dir = kvtest::log_dir();
   fs::create_directories(dir + "/nested/deeper");
   kvtest::write_file(dir + "/13.lz4", "archive");
   kvtest::write_file(dir + "/13.lz4.size", "1-1,");
   kvtest::write_file(dir + "/nested/deeper/x", "x");
   kvtest::write_file(dir + "/korvantis.lock", "");
   // The link is made before its target exists, which symlinks allow. It leads out of the log
   // directory, so a clearing that followed it would damage the file written next.
   fs::create_symlink(kvtest::home_dir() + "/outside", dir + "/link");
   kvtest::write_file(kvtest::home_dir() + "/outside", "keep me");
}

TEST_F(ConfigStore, VersionChangeClearsTheLogDirectory)
{
   write_old_version(3);
   fill_log_directory();
   // Capture starts after the setup, so the comparison covers only what this load prints.
   testing::internal::CaptureStdout();
   Korvantis_Config *config = korvantis_config_load();
   std::string out = testing::internal::GetCapturedStdout();
   ASSERT_NE(config, nullptr);
   EXPECT_EQ(out, "Korvantis cache directory cleared after config version change.\n");
   EXPECT_EQ(config->version, 65543);
   EXPECT_EQ(config->interval, 1) << "the stored interval is lost";
   free(config);

   std::string dir = kvtest::log_dir();
   EXPECT_TRUE(fs::is_directory(dir));
   std::vector<std::string> left;
   // The iterator also lists symbolic links and directories, so the exact comparison proves that
   // both the link and the nested tree are gone and that the lock file alone stays.
   for (const auto &e : fs::directory_iterator(dir)) left.push_back(e.path().filename());
   EXPECT_EQ(left, std::vector<std::string>{"korvantis.lock"});
   EXPECT_EQ(kvtest::read_file(kvtest::home_dir() + "/outside"), "keep me")
      << "a symbolic link is removed, never followed";

   config = korvantis_config_load();
   EXPECT_EQ(config->version, 65543) << "the file was rewritten";
   free(config);
}

TEST_F(ConfigStore, VersionChangeLeavesARunningDaemonsHistory)
{
   write_old_version(2);
   fill_log_directory();
   std::string lock = kvtest::log_dir() + "/korvantis.lock";
   int ready[2];
   ASSERT_EQ(pipe(ready), 0);
   // The child plays the running daemon. It takes the lock, reports through the pipe and then
   // sleeps until it is killed, so it never returns into the test runner.
   pid_t holder = fork();
   if (holder == 0) {
      int fd = open(lock.c_str(), O_RDONLY);
      // flock() grants an exclusive lock on a read-only descriptor too. The kernel drops it when
      // the killed child's descriptor closes.
      flock(fd, LOCK_EX);
      if (write(ready[1], "x", 1) < 0) _exit(1);
      for (;;) pause();
   }
   char c;
   // Blocks until the child has the lock; without this wait the load could run first and clear the
   // directory.
   ASSERT_EQ(read(ready[0], &c, 1), 1);
   testing::internal::CaptureStdout();
   Korvantis_Config *config = korvantis_config_load();
   std::string out = testing::internal::GetCapturedStdout();
   free(config);
   kill(holder, SIGKILL);
   waitpid(holder, nullptr, 0);
   // Neither the message for a full clearing nor the one for an incomplete clearing may appear,
   // since nothing was attempted.
   EXPECT_EQ(out, "");
   EXPECT_TRUE(kvtest::file_exists(kvtest::log_dir() + "/13.lz4"));
   EXPECT_TRUE(kvtest::file_exists(kvtest::log_dir() + "/nested/deeper/x"));
}

TEST_F(ConfigStore, IncompleteClearingIsReported)
{
   write_old_version(1);
   // A tree deeper than the 1024-byte paths the clearing builds: left alone, reported.
   std::string deep = kvtest::log_dir();
   // Six levels of a slash and 200 letters add 1206 bytes, past the 1024 limit, while each name
   // stays under the usual 255-byte limit for one component.
   for (int i = 0; i < 6; i++) deep += "/" + std::string(200, char('a' + i));
   fs::create_directories(deep);
   kvtest::write_file(kvtest::log_dir() + "/13.lz4", "x");
   testing::internal::CaptureStdout();
   Korvantis_Config *config = korvantis_config_load();
   std::string out = testing::internal::GetCapturedStdout();
   free(config);
   EXPECT_EQ(out,
             "Korvantis cache directory cleanup after config version change was incomplete.\n");
   EXPECT_FALSE(kvtest::file_exists(kvtest::log_dir() + "/13.lz4")) << "the rest is cleared";
}

TEST_F(ConfigStoreDeath, CorruptFilesStopTheStart)
{
   // No load has run yet in this test, so the directory has to be made before the file can be
   // planted.
   fs::create_directories(kvtest::home_dir() + "/.config/korvantis");
   kvtest::write_file(kvtest::config_path(), "this is not an eet file at all\n");
   // The load ends the process, so EXPECT_EXIT runs it in a child and matches its stderr. The
   // pattern is a regular expression, hence the escaped parentheses around the path.
   EXPECT_EXIT(korvantis_config_load(), testing::ExitedWithCode(1),
               "ERR: eet_open: \\(" + kvtest::config_path() + "\\)");
}

TEST_F(ConfigStoreDeath, EetFileWithoutConfigEntry)
{
   fs::create_directories(kvtest::home_dir() + "/.config/korvantis");
   Eet_File *ef = eet_open(kvtest::config_path().c_str(), EET_FILE_MODE_WRITE);
   ASSERT_NE(ef, nullptr);
   // The file itself is a valid Eet file, so opening succeeds and the load fails one step later,
   // when it looks for "config".
   eet_write(ef, "other", "data", 4, 0);
   eet_close(ef);
   EXPECT_EXIT(korvantis_config_load(), testing::ExitedWithCode(1),
               "ERR: eet_data_read: corrupt config\\?");
}

// Only a HOME that is an existing directory gives a path, and nothing is made for any other
// (a missing HOME was once made by the first save).
TEST_F(ConfigStore, UnusableHomeGivesNoPathAndIsNeverMade)
{
   // Copied into a string because the pointer from getenv() may not outlive the setenv() calls
   // below.
   std::string saved = getenv("HOME");
   const std::string missing = kvtest::home_dir() + "/missing";
   // The four cases are unset, empty, relative and absolute but missing. The cast gives the list
   // one element type; a bare nullptr would break its deduction.
   for (const char *home : {static_cast<const char *>(nullptr), "", "home", missing.c_str()}) {
      SCOPED_TRACE(home ? home : "(unset)");
      if (home)
         setenv("HOME", home, 1);
      else
         unsetenv("HOME");
      korvantis_cache_dir_reset();
      EXPECT_EQ(korvantis_config_file_path(), nullptr);
      EXPECT_EQ(korvantis_config_load(), nullptr);
      EXPECT_FALSE(kvtest::file_exists(missing));
   }
   // The environment belongs to the whole process, so HOME is put back for the teardown and for
   // tests that run later.
   setenv("HOME", saved.c_str(), 1);
   korvantis_cache_dir_reset();
}

// ~/.config and its korvantis directory are made private, whatever the umask.
TEST_F(ConfigStore, DirectoriesMadeArePrivate)
{
   const std::string config = kvtest::home_dir() + "/.config";
   // 0 hides nothing, so a loose mode would show. 0277 takes the owner's write bit: a plain
   // mkdir() with 0700 would give 0500, and korvantis could not be made inside .config by an
   // ordinary user.
   for (mode_t mask : {mode_t(0), mode_t(022), mode_t(0277)}) {
      SCOPED_TRACE(mask);
      // Removed in each round, so both directories are created anew under the mask being tried.
      fs::remove_all(config);
      mode_t old = umask(mask);
      char *path = korvantis_config_file_path();
      // Restored before the first assertion, so a failure cannot leave the odd mask to the rest of
      // the process.
      umask(old);
      ASSERT_NE(path, nullptr);
      free(path);
      for (const std::string &dir : {config, config + "/korvantis"}) {
         struct stat st;
         ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
         // 07777 includes the set-id and sticky bits, so the directories must have exactly 0700
         // and nothing more.
         EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
      }
   }
}

}  // namespace
