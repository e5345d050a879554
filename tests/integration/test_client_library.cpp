// The shared library exports the client as plain C symbols, and a program that loads it
// replays a history through them.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "client_log_builder.h"
#include "test_support.h"

namespace {

// Loads the client library at run time and checks it as a foreign program would see it, by symbol
// name alone. Each test makes its own Library, asserts that the handle is not null, and only then
// looks symbols up through get. The first test checks which names resolve, the second compares
// version strings, and the third calls a whole replay through function pointers. Pointers from get
// hold only while their Library lives, since its destructor unloads the code.
struct Library {
   // RTLD_NOW makes an unresolved symbol fail here, as a null handle, instead of at a later call;
   // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded
   // afterwards.
   void *handle = dlopen((std::string(KV_LIB_DIR) + "/libkorvantis_client.so.0").c_str(),
                         RTLD_NOW | RTLD_LOCAL);
   ~Library()
   {
      if (handle) dlclose(handle);
   }
   // F is taken on trust: dlsym knows no types, so a signature that differs from the library's
   // shows up only when called. A missing name gives null.
   template <typename F>
   F get(const char *name)
   {
      return reinterpret_cast<F>(dlsym(handle, name));
   }
};

TEST(Library, ExportsEveryClientFunctionUnmangled)
{
   Library lib;
   ASSERT_NE(lib.handle, nullptr) << dlerror();
   for (const char *name : {"korvantis_client_open",
                            "korvantis_client_path_open",
                            "korvantis_client_add",
                            "korvantis_client_del",
                            "korvantis_client_event_callback_add",
                            "korvantis_client_snapshot_callback_set",
                            "korvantis_client_error_callback_set",
                            "korvantis_client_tick_callback_set",
                            "korvantis_client_follow_enabled_set",
                            "korvantis_client_replay_time_start_set",
                            "korvantis_client_replay_time_end_set",
                            "korvantis_client_time_bounds_get",
                            "korvantis_client_event_is_snapshot",
                            "korvantis_client_read",
                            "korvantis_client_replay",
                            "korvantis_client_monitor_add",
                            "korvantis_client_follow_start",
                            "korvantis_client_follow_fd",
                            "korvantis_client_follow_step",
                            "korvantis_client_follow_from_set",
                            "korvantis_client_stop",
                            "korvantis_client_version"})
      EXPECT_NE(lib.get<void *>(name), nullptr) << name;
   // Internal functions stay hidden.
   EXPECT_EQ(lib.get<void *>("message_cores"), nullptr);
   EXPECT_EQ(lib.get<void *>("change_value_read"), nullptr);
   // This one has C++ linkage, so it is looked up by its mangled name; the plain name would be
   // missing even if the function were exported.
   EXPECT_EQ(lib.get<void *>("_Z27client_follow_poll_only_setb"), nullptr);
}

TEST(Library, SaysTheVersionItWasBuiltAs)
{
   Library lib;
   ASSERT_NE(lib.handle, nullptr) << dlerror();
   auto version = lib.get<const char *(*)()>("korvantis_client_version");
   ASSERT_NE(version, nullptr);
   // One static string, the same as the header's, whose parts and the project's version agree.
   EXPECT_EQ(version(), version());
   // Compares the characters, where the check above compares the pointers of two calls.
   EXPECT_STREQ(version(), KORVANTIS_VERSION);
   EXPECT_EQ(std::to_string(KORVANTIS_VERSION_MAJOR) + "." +
                std::to_string(KORVANTIS_VERSION_MINOR) + "." +
                std::to_string(KORVANTIS_VERSION_MICRO),
             KORVANTIS_VERSION);
   EXPECT_STREQ(KORVANTIS_VERSION, KV_PROJECT_VERSION);
}

TEST(Library, ReplaysThroughTheSharedLibrary)
{
   uint32_t now = uint32_t(time(nullptr));
   kvlog::Log_Writer live(now);
   live.broadcast();
   live.refresh(CORES, std::vector<Core_Info>{kvlog::core(1), kvlog::core(2)});
   live.snapshot();
   live.frame();

   Library lib;
   ASSERT_NE(lib.handle, nullptr) << dlerror();
   auto add = lib.get<Korvantis_Client *(*)()>("korvantis_client_add");
   auto del = lib.get<void (*)(Korvantis_Client *)>("korvantis_client_del");
   auto start =
      lib.get<void (*)(Korvantis_Client *, uint32_t)>("korvantis_client_replay_time_start_set");
   auto end =
      lib.get<void (*)(Korvantis_Client *, uint32_t)>("korvantis_client_replay_time_end_set");
   auto snap = lib.get<void (*)(Korvantis_Client *, Korvantis_Snapshot_Cb, void *)>(
      "korvantis_client_snapshot_callback_set");
   auto replay = lib.get<Eina_Bool (*)(Korvantis_Client *)>("korvantis_client_replay");
   // Checked before the first call, because calling through a null pointer would crash the test
   // program.
   ASSERT_TRUE(add && del && start && end && snap && replay);
   Korvantis_Client *c = add();
   // Starts at 0, so a replay that never calls back fails the count of 2 below.
   unsigned cores = 0;
   snap(
      c,
      [](Korvantis_Client *, Korvantis_Snapshot *s, void *d) {
         *static_cast<unsigned *>(d) = eina_list_count(s->cores);
      },
      &cores);
   // The window must not be empty, and the tick at now lies well inside its 120 seconds.
   start(c, now - 60);
   end(c, now + 60);
   EXPECT_TRUE(replay(c));
   EXPECT_EQ(cores, 2u);
   // Must come before lib goes out of scope, while the code of del is still loaded.
   del(c);
}

}  // namespace
