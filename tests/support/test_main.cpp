// Every test process gets its own HOME and XDG_RUNTIME_DIR, so that no test ever meets
// another test's daemon or a real one; the directories are removed at exit. When one
// process runs several tests, each starts with both directories empty again.
#include <Eina.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "base/korvantis_util.h"
#include "test_support.h"

namespace {
std::string g_root;
pid_t g_owner = 0;

// Forked children (death tests, stand-in daemons) exit through here too: only the
// process that made the directories removes them.
void _cleanup()
{
   if (!g_root.empty() && getpid() == g_owner) {
      std::error_code ec;
      std::filesystem::remove_all(g_root, ec);
   }
}
void _fresh_directories()
{
   namespace fs = std::filesystem;
   std::error_code ec;
   fs::remove_all(g_root + "/home", ec);
   fs::remove_all(g_root + "/run", ec);
   fs::create_directories(g_root + "/home/.cache");
   fs::create_directories(g_root + "/run");
   fs::permissions(g_root + "/run", fs::perms::owner_all);
   setenv("HOME", (g_root + "/home").c_str(), 1);
   setenv("XDG_RUNTIME_DIR", (g_root + "/run").c_str(), 1);
   korvantis_cache_dir_reset();
}

struct Fresh_Directories : testing::EmptyTestEventListener {
   void OnTestStart(const testing::TestInfo &) override
   {
      _fresh_directories();
   }
};

}  // namespace

namespace kvtest {
const std::string &home_dir()
{
   static const std::string h = g_root + "/home";
   return h;
}
const std::string &runtime_dir()
{
   static const std::string r = g_root + "/run";
   return r;
}
}  // namespace kvtest

int main(int argc, char **argv)
{
   char tmpl[] = "/tmp/kvtest.XXXXXX";
   if (!mkdtemp(tmpl)) {
      perror("mkdtemp");
      return 1;
   }
   g_root = tmpl;
   g_owner = getpid();
   setenv("ECORE_NO_SYSTEM_MODULES", "1", 1);
   setenv("EINA_LOG_BACKTRACE", "0", 1);
   atexit(_cleanup);
   testing::InitGoogleTest(&argc, argv);
   testing::UnitTest::GetInstance()->listeners().Append(new Fresh_Directories);
   _fresh_directories();
   eina_init();
   int rc = RUN_ALL_TESTS();
   eina_shutdown();
   _cleanup();
   g_root.clear();
   return rc;
}
