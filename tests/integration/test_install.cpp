// `cmake --install` of this build: into a DESTDIR, every file in its place with its mode and
// nothing else; into a prefix of its own, third-party programs build against it with
// pkg-config and with CMake's find_package, and replay a history written by the writer
// through the installed library.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "client_log_builder.h"
#include "test_support.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What one installed path is: "file 0644", "link TARGET" or "dir".
std::map<std::string, std::string> tree(const std::string &root)
{
   std::map<std::string, std::string> out;
   for (const auto &e : fs::recursive_directory_iterator(root)) {
      std::string rel = e.path().lexically_relative(root).string();
      struct stat st;
      if (lstat(e.path().c_str(), &st) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
         out[rel] = "link " + fs::read_symlink(e.path()).string();
      } else if (S_ISREG(st.st_mode)) {
         char mode[8];
         snprintf(mode, sizeof(mode), "%04o", unsigned(st.st_mode & 07777));
         out[rel] = std::string("file ") + mode;
      }
   }
   return out;
}

std::vector<std::string> split(const std::string &text, char sep)
{
   std::vector<std::string> out;
   std::istringstream in(text);
   std::string item;
   while (std::getline(in, item, sep))
      if (!item.empty()) out.push_back(item);
   return out;
}

kvtest::Run_Result install(const std::string &prefix, const std::string &destdir = "")
{
   std::vector<std::string> env;
   if (!destdir.empty()) env.push_back("DESTDIR=" + destdir);
   return kvtest::run({KV_CMAKE_COMMAND, "--install", KV_BUILD_DIR, "--prefix", prefix}, 120s, env,
                      {"DESTDIR"});
}

// The sanitizer build's library needs its runtime in the program too, and EFL's own
// allocations kept until exit are not the program's leaks.
const std::vector<std::string> &sanitizer_env()
{
   static const std::vector<std::string> env = {"LSAN_OPTIONS=suppressions=" KV_SOURCE_DIR
                                                "/tests/lsan.supp:print_suppressions=0"};
   return env;
}

std::string sanitizer_flags()
{
   return KV_SANITIZE ? " -fsanitize=address,undefined" : "";
}

TEST(Install, PutsEveryFileInItsPlaceWithItsMode)
{
   std::string stage = kvtest::home_dir() + "/stage";
   auto r = install("/usr", stage);
   ASSERT_EQ(r.status, 0) << r.out << r.err;

   const std::string lib = std::string("usr/") + KV_INSTALL_LIBDIR;
   std::map<std::string, std::string> expected = {
      {"usr/bin/korvantis", "file 0755"},
      {"usr/bin/korvantis_start", "file 0755"},
      {"usr/bin/korvantis_client", "file 0755"},
      {lib + "/libkorvantis_client.so.0.2.0", "file 0644"},
      {lib + "/libkorvantis_client.so.0", "link libkorvantis_client.so.0.2.0"},
      {lib + "/libkorvantis_client.so", "link libkorvantis_client.so.0"},
      {"usr/include/korvantis/Korvantis_Client.h", "file 0644"},
      {"usr/include/korvantis/Korvantis_Core.h", "file 0644"},
      {lib + "/pkgconfig/korvantis_client.pc", "file 0644"},
      {lib + "/cmake/korvantis_client/korvantis_clientConfig.cmake", "file 0644"},
      {lib + "/cmake/korvantis_client/korvantis_clientConfigVersion.cmake", "file 0644"},
      {lib + "/cmake/korvantis_client/korvantis_clientTargets.cmake", "file 0644"},
      {lib + "/cmake/korvantis_client/korvantis_clientTargets-" KV_BUILD_CONFIG ".cmake",
       "file 0644"},
      {"usr/lib/systemd/user/korvantis.service", "file 0644"},
      {"usr/share/man/man1/korvantis.1", "file 0644"},
      {"usr/share/man/man1/korvantis_start.1", "file 0644"},
      {"usr/share/man/man1/korvantis_client.1", "file 0644"},
      {"usr/share/man/man3/libkorvantis_client.3", "file 0644"},
   };
   // The programs on the public interface, as far as this tree builds them, with their pages
   // and (the exporter) its unit.
   for (const std::string &p : split(KV_EXTRA_PROGRAMS, ':')) {
      expected["usr/bin/" + p] = "file 0755";
      if (kvtest::file_exists(KV_SOURCE_DIR "/data/man/" + p + ".1"))
         expected["usr/share/man/man1/" + p + ".1"] = "file 0644";
      for (const char *suffix : {".service", ".service.in"})
         if (kvtest::file_exists(KV_SOURCE_DIR "/data/systemd/" + p + suffix))
            expected["usr/lib/systemd/user/" + p + ".service"] = "file 0644";
   }
   EXPECT_EQ(tree(stage), expected);

   // The library carries its SONAME; the files that name locations name the prefix.
   auto elf = kvtest::run({"readelf", "-d", stage + "/" + lib + "/libkorvantis_client.so.0.2.0"});
   EXPECT_NE(elf.out.find("Library soname: [libkorvantis_client.so.0]"), std::string::npos)
      << elf.out;
   std::string pc = kvtest::read_file(stage + "/" + lib + "/pkgconfig/korvantis_client.pc");
   const std::vector<std::string> pc_lines = {"prefix=/usr\n",
                                              "libdir=${prefix}/" KV_INSTALL_LIBDIR "\n",
                                              "includedir=${prefix}/include\n",
                                              "Version: 0.2.0\n",
                                              "Requires: eina ecore\n",
                                              "Cflags: -I${includedir}/korvantis\n",
                                              "Libs: -L${libdir} -lkorvantis_client\n"};
   for (const std::string &line : pc_lines)
      EXPECT_NE(pc.find(line), std::string::npos) << line << " not in\n" << pc;
   std::string unit = kvtest::read_file(stage + "/usr/lib/systemd/user/korvantis.service");
   EXPECT_NE(unit.find("\nExecStart=/usr/bin/korvantis\n"), std::string::npos) << unit;
   EXPECT_NE(unit.find("/usr/bin/korvantis -s;"), std::string::npos) << unit;
   EXPECT_EQ(unit.find("@KV_"), std::string::npos) << "a template word left:\n" << unit;
}

TEST(Install, ThirdPartyProgramsBuildAgainstItAndReplayAHistory)
{
   std::string prefix = kvtest::home_dir() + "/prefix";
   auto r = install(prefix);
   ASSERT_EQ(r.status, 0) << r.out << r.err;
   std::string libdir = prefix + "/" + KV_INSTALL_LIBDIR;
   std::vector<std::string> env = {"PKG_CONFIG_PATH=" + libdir + "/pkgconfig"};

   // The flags come from the installed .pc, which adds the header's directory.
   auto flags = kvtest::run({"pkg-config", "--cflags", "--libs", "korvantis_client"}, 30s, env);
   ASSERT_EQ(flags.status, 0) << flags.err;
   EXPECT_NE(flags.out.find("-I" + prefix + "/include/korvantis "), std::string::npos) << flags.out;
   EXPECT_NE(flags.out.find("-L" + libdir + " -lkorvantis_client"), std::string::npos) << flags.out;

   // A C99 program built as its README says.
   std::string program = kvtest::home_dir() + "/replay_window";
   auto cc = kvtest::run(
      {"sh", "-c",
       std::string(KV_C_COMPILER) + " -std=c99 -D_DEFAULT_SOURCE -Wall -Wextra -Werror" +
          sanitizer_flags() + " -o " + program +
          " " KV_SOURCE_DIR "/tests/third_party/replay_window.c"
          " $(pkg-config --cflags --libs korvantis_client)"},
      120s, env);
   ASSERT_EQ(cc.status, 0) << cc.out << cc.err;

   // A C++ program built with CMake's find_package.
   std::string build = kvtest::home_dir() + "/third_party_build";
   std::vector<std::string> configure = {
      KV_CMAKE_COMMAND,
      "-S",
      KV_SOURCE_DIR "/tests/third_party/cmake",
      "-B",
      build,
      "-DCMAKE_PREFIX_PATH=" + prefix,
      "-DCMAKE_CXX_COMPILER=" KV_CXX_COMPILER,
      "-DCMAKE_CXX_FLAGS=-Wall -Wextra -Werror" + sanitizer_flags(),
      "-DCMAKE_EXE_LINKER_FLAGS=" + sanitizer_flags()};
   auto cm = kvtest::run(configure, 180s);
   ASSERT_EQ(cm.status, 0) << cm.out << cm.err;
   auto cb = kvtest::run({KV_CMAKE_COMMAND, "--build", build}, 180s);
   ASSERT_EQ(cb.status, 0) << cb.out << cb.err;

   // A history of three ticks written by the writer in this test's HOME.
   uint32_t t0 = uint32_t(time(nullptr)) - 20;
   {
      kvlog::Log_Writer w(t0);
      w.broadcast();
      w.refresh(CORES, std::vector<Core_Info>{kvlog::core(0)});
      w.refresh(PROCESSES, std::vector<Process_Record>{kvlog::process(4242, "alpha")});
      w.snapshot();
      w.frame();
      w.at(t0 + 1);
      w.add(CORES, kvlog::core(1));
      w.add(PROCESSES, kvlog::process(4343, "beta"));
      w.snapshot();
      w.frame();
      w.at(t0 + 2);
      w.del(PROCESSES, 4242);
      w.snapshot();
      w.frame();
      w.close();
   }

   // The replay finds the library through the .pc's libdir, not the build tree.
   auto where = kvtest::run({"pkg-config", "--variable=libdir", "korvantis_client"}, 30s, env);
   ASSERT_EQ(where.status, 0);
   ASSERT_EQ(where.out, libdir + "\n");
   std::vector<std::string> run_env = sanitizer_env();
   run_env.push_back("LD_LIBRARY_PATH=" + libdir);
   auto replay = kvtest::run({program, std::to_string(t0 - 10), std::to_string(t0 + 30)}, 60s,
                             run_env, {"LD_LIBRARY_PATH"});
   EXPECT_EQ(replay.status, 0) << replay.err;
   auto at = [&](uint32_t dt, const std::string &what) {
      return std::to_string(t0 + dt) + " " + what + "\n";
   };
   EXPECT_EQ(replay.out, at(0, "snapshot cores 1 processes 1") + at(1, "add core cpu1") +
                            at(1, "add process 4343 beta") + at(1, "snapshot cores 2 processes 2") +
                            at(2, "del process 4242 alpha") +
                            at(2, "snapshot cores 2 processes 1") + "bounds " + std::to_string(t0) +
                            " " + std::to_string(t0 + 2) + "\n")
      << replay.err;

   // The CMake-built program runs through its build RPATH to the installed library.
   auto read = kvtest::run({build + "/read_log", kvlog::live_log_path()}, 60s, sanitizer_env(),
                           {"LD_LIBRARY_PATH"});
   EXPECT_EQ(read.status, 0) << read.err;
   EXPECT_EQ(read.out, "snapshots 3 cores cpu0 cpu1\n") << read.err;
   auto ldd = kvtest::run({"ldd", build + "/read_log"});
   EXPECT_NE(ldd.out.find(libdir + "/libkorvantis_client.so.0"), std::string::npos) << ldd.out;
}

}  // namespace
