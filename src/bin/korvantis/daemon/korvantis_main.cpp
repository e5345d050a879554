// The daemon: command line, start-up, the sampling thread, shutdown.
#include <Ecore.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "daemon/korvantis_config.h"
#include "log/korvantis_log.h"
#include "daemon/korvantis_query.h"
#include "daemon/korvantis_server.h"
#include "daemon/korvantis_tick.h"
#include "base/korvantis_io.h"
#include "base/korvantis_util.h"
#include "base/korvantis_worker.h"
#include "monitor/monitor.h"
#include "daemon/uid.h"
#include "korvantis_home.h"

namespace {

// The lock descriptor for the exit hook.
int g_lock_fd = -1;
// The pid file of this run, once written, for the exit hook.
char g_pidfile[KORVANTIS_PATH_MAX];

// The sampling thread's job. Shutdown claims it when the pool never started it (then
// nothing would report its end), and otherwise joins it before closing the live log.
Korvantis_Worker g_sampler;

// Every exit after the lock was taken, the error exits of any module included, leaves
// neither a pid file nor a socket file behind: the next start would meet them. They go
// before the lock does, while no other daemon can have made files of these names.
void _exit_hook()
{
   // A pid file of the name is another daemon's once our lock file was removed under us.
   if (g_pidfile[0] && !korvantis_log_lock_lost()) unlink(g_pidfile);
   g_pidfile[0] = '\0';
   korvantis_server_socket_remove();
   korvantis_log_unlock(g_lock_fd);
   g_lock_fd = -1;
}

void _usage()
{
   printf(
      "%s [OPTIONS]\n"
      "Where OPTIONS can be one of: \n"
      "   -s                 Stop korvantis daemon.\n"
      "   -p                 Ping korvantis daemon.\n"
      "   --interval-normal  Set korvantis daemon poll interval (normal).\n"
      "   --interval-fast    Set korvantis daemon poll interval (fast).\n"
      "   --interval-medium  Set korvantis daemon poll interval (medium).\n"
      "   --interval-slow    Set korvantis daemon poll interval (slow).\n"
      "   --history-days N   Keep N days (0 to 366) beside the last 24 hours.\n"
      "   --history-max-mb N Bound the log directory to N MiB (0: no bound).\n"
      "   -v | --version     Korvantis version.\n"
      "   -h | --help        This menu.\n",
      "korvantis");
}

// "--history-days N" or "--history-max-mb N" (also "--option=N"): sent to the running
// daemon, which saves it; with no daemon running, written into the configuration. An older
// daemon, which does not answer, leaves it undone (status 1).
[[noreturn]] void _history_option(const char *option, const char *value, int64_t max,
                                  const char *command)
{
   int64_t parsed = value ? korvantis_setting_parse(value, max) : -1;
   if (parsed < 0) {
      fprintf(stderr, "ERR: %s takes a number from 0 to %lld\n", option, (long long)max);
      exit(2);
   }
   if (!home_socket_check()) exit(1);
   char text[64];
   snprintf(text, sizeof(text), "%s %lld", command, (long long)parsed);
   if (korvantis_query_send(text)) exit(0);
   if (!home_check() || korvantis_lock_held_elsewhere()) exit(1);
   korvantis_config_init();
   bool days = strcmp(command, "history-days") == 0;
   bool ok = korvantis_config_history_store(days ? parsed : -1, days ? -1 : parsed);
   korvantis_config_shutdown();
   if (ok) {
      printf("OK\n");
      fflush(stdout);
   }
   exit(ok ? 0 : 1);
}

// Handles the command line; returns only when the daemon is to start.
void _arguments(int argc, char **argv)
{
   static const struct {
      const char *option;
      const char *command;
   } intervals[] = {
      {"--interval-normal", "interval-normal"},
      {"--interval-fast", "interval-fast"},
      {"--interval-medium", "interval-medium"},
      {"--interval-slow", "interval-slow"},
   };
   for (int i = 1; i < argc; i++) {
      const char *arg = argv[i];
      if (!strcasecmp(arg, "-h") || !strcasecmp(arg, "--help")) {
         _usage();
         exit(0);
      }
      if (!strcasecmp(arg, "-v") || !strcasecmp(arg, "--version")) korvantis_about();
      // The queries need the socket only; stopping by signal needs the pid file below HOME.
      if (!strcmp(arg, "-p")) exit(home_socket_check() && korvantis_query_send("PING") ? 0 : 1);
      for (const auto &entry : intervals)
         if (!strcmp(arg, entry.option))
            exit(home_socket_check() && korvantis_query_send(entry.command) ? 0 : 1);
      static const struct {
         const char *option;
         int64_t max;
         const char *command;
      } history[] = {
         {"--history-days", KORVANTIS_HISTORY_DAYS_MAX, "history-days"},
         {"--history-max-mb", INT32_MAX, "history-max-mb"},
      };
      for (const auto &entry : history) {
         size_t len = strlen(entry.option);
         if (!strcmp(arg, entry.option))
            _history_option(entry.option, i + 1 < argc ? argv[i + 1] : nullptr, entry.max,
                            entry.command);
         if (!strncmp(arg, entry.option, len) && arg[len] == '=')
            _history_option(entry.option, arg + len + 1, entry.max, entry.command);
      }
      if (!strcmp(arg, "-s")) {
         if (!home_socket_check()) exit(1);
         if (korvantis_query_send("STOP")) exit(0);
         exit(home_check() && korvantis_terminate() ? 0 : 1);
      }
   }
}

uint64_t _monotonic_ns()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// One daemon per log directory, also when the directory (the lock file with it) is removed
// under it: the lock is taken again before the tick can write into a directory made anew,
// or this daemon stops when another one took it first, writing nothing more.
void _lock_keep(Korvantis *korvantis, bool *missing_told)
{
   switch (korvantis_log_lock_keep()) {
      case LOG_LOCK_KEPT:
         return;
      case LOG_LOCK_TAKEN_AGAIN:
         *missing_told = false;
         if (korvantis_pidfile_create(korvantis))
            snprintf(g_pidfile, sizeof(g_pidfile), "%s", korvantis->pidfile);
         fprintf(stderr, "WARN: the lock file was removed; %s is taken again\n",
                 korvantis_lock_path().c_str());
         return;
      case LOG_LOCK_MISSING:
         if (!*missing_told)
            fprintf(stderr, "WARN: the lock file was removed and cannot be made again (%s)\n",
                    strerror(errno));
         *missing_told = true;
         return;
   }
}

}  // namespace

// The sampling thread "logger": all sampling and all log writing.
void korvantis_system_monitor(void *data, Ecore_Thread *thread)
{
   auto *korvantis = static_cast<Korvantis *>(data);
   auto *info = static_cast<Monitor_Info *>(calloc(1, sizeof(Monitor_Info)));
   korvantis->info = info;
   if (!info) {
      EINA_LOG_ERR("safety check failed: korvantis->info == NULL");
      return;
   }
   eina_thread_name_set(eina_thread_self(), "logger");

   bool lock_missing_told = false;
   if (!ecore_thread_check(thread)) {
      for (;;) {
         // The wall clock stamps the records; the sleep is measured on the monotonic clock
         // so that a clock stepped back never stretches a tick.
         uint64_t start = _monotonic_ns();
         _lock_keep(korvantis, &lock_missing_told);
         korvantis_tick(korvantis, info);
         uint64_t elapsed = (_monotonic_ns() - start) / 1000;
         if (elapsed > 100000) elapsed = 100000;
         uint64_t tick = uint64_t(korvantis->interval) * 1000000 / 10;
         if (tick > elapsed) usleep(useconds_t(tick - elapsed));
         if (ecore_thread_check(thread)) break;
      }
   }

   korvantis_monitor_info_free(info);
   korvantis->info = nullptr;
}

namespace {

Eina_Bool _exit_signal(void *data, int type, void *event)
{
   (void)type;
   auto *korvantis = static_cast<Korvantis *>(data);
   auto *ev = static_cast<Ecore_Event_Signal_Exit *>(event);
   if (!ev->terminate) return ECORE_CALLBACK_PASS_ON;

   korvantis_log_compress_hurry();
   // The sampling thread ends after its tick; the reader threads, which it may still be
   // starting, are stopped by their modules' shutdown once it has ended.
   korvantis_worker_cancel(&g_sampler);

   ecore_event_handler_del(korvantis->exit_handler);
   korvantis->exit_handler = nullptr;
   ecore_main_loop_quit();
   return ECORE_CALLBACK_DONE;
}

}  // namespace

namespace {

// Items EFL's main free queue may hold before it frees the oldest.
constexpr int FREE_QUEUE_MAX = 256;

}  // namespace

int main(int argc, char **argv)
{
   // EFL's system modules talk to the system bus and log every failure; neither the daemon
   // nor its control options use them. Before the first ecore_init, which loads them.
   ecore_app_no_system_modules();
   _arguments(argc, argv);
   // Every file of the daemon lives below HOME: stop before touching any.
   if (!home_check()) return 1;
   // What the daemon makes is the user's alone (directories 0700, files 0600), whatever
   // umask it was started with; it writes nowhere else.
   umask(077);
   // The process sampler keeps descriptors within what the soft limit leaves, and the
   // control connections and the reserve of sampling and writing come out of it too: the
   // most the hard limit allows, and none of it held by descriptors the starter left open
   // (the launcher closes them too; the daemon uses none).
   close_range(3, ~0u, 0);
   io_descriptor_limit_raise();

   ecore_init();
   // Lists freed on the sampling thread wait in EFL's main free queue, which the main loop
   // empties only when it runs: the daemon's loop sleeps between events, so the queue (and
   // the lists in it) would grow for hours. A short queue frees them as it fills.
   eina_freeq_count_max_set(eina_freeq_main_get(), FREE_QUEUE_MAX);

   auto *korvantis = static_cast<Korvantis *>(calloc(1, sizeof(Korvantis)));
   if (!korvantis) {
      EINA_LOG_ERR("safety check failed: korvantis == NULL");
      return 1;
   }

   korvantis_config_init();
   korvantis->config = korvantis_config_load();
   if (!korvantis->config) return 1;

   int fd = korvantis_log_lock();
   g_lock_fd = fd;
   atexit(_exit_hook);
   // The end of a daemon that lost its lock to another one, and the error exits of the
   // sampling thread.
   at_quick_exit(_exit_hook);
   korvantis->lock_fd = fd;

   eina_lock_new(&korvantis->lock);
   korvantis->pid = getpid();
   if (korvantis_pidfile_create(korvantis))
      snprintf(g_pidfile, sizeof(g_pidfile), "%s", korvantis->pidfile);

   korvantis->snapshot_period = 9000;
   korvantis->log.hour = KORVANTIS_LOG_CLOSED;
   korvantis->interval_request = korvantis->interval = korvantis->config->interval;
   korvantis->snapshot = EINA_TRUE;

   korvantis_server_init(korvantis);

   // A live log of an earlier run is kept: resumed in the same hour, archived otherwise.
   if (!korvantis_log_resume(korvantis) && !korvantis_log_open(korvantis)) {
      int err = errno;
      char *path = korvantis_log_path();
      fprintf(stderr, "ERR: open %s (%s)\n", path ? path : "(null)", strerror(err));
      free(path);
      korvantis_pidfile_delete(korvantis);
      exit(1);
   }

   // The resource stream beside it: without it the daemon records on, as before it.
   Log_Stream *resources = &korvantis->resources;
   resources->name = "resources";
   resources->format = &korvantis_resource_format;
   resources->hour = KORVANTIS_LOG_CLOSED;
   if (!log_stream_resume(korvantis, resources) && !log_stream_open(korvantis, resources)) {
      std::string path = korvantis_live_log_path(resources->name);
      fprintf(stderr, "ERR: open %s (%s)\n", path.c_str(), strerror(errno));
   }

   batteries_init(korvantis);
   sensors_init(korvantis);
   power_init(korvantis);

   korvantis->exit_handler =
      ecore_event_handler_add(ECORE_EVENT_SIGNAL_EXIT, _exit_signal, korvantis);
   korvantis->thread = korvantis_worker_run(&g_sampler, korvantis_system_monitor, korvantis);

   ecore_main_loop_begin();

   // The live log may be closed only once the sampling thread can no longer write into
   // it: join it however long its last tick takes, so the last frame is whole.
   korvantis_worker_stop(&g_sampler);
   korvantis->thread = nullptr;

   log_stream_close(korvantis, &korvantis->resources);
   korvantis_log_close(korvantis);
   // A compression still running would leave its hour without an archive.
   log_stream_rotate_join(&korvantis->resources);
   korvantis_log_rotate_join(korvantis);
   unique_ids_free(&korvantis->unique_ids);
   batteries_shutdown(korvantis);
   sensors_shutdown(korvantis);
   power_shutdown(korvantis);
   file_systems_rates_free();
   network_rates_free();
   korvantis_server_shutdown(korvantis);
   korvantis_config_save(korvantis->config);
   korvantis_config_shutdown();
   korvantis_pidfile_delete(korvantis);

   eina_lock_free(&korvantis->lock);
   free(korvantis->config);
   free(korvantis);
   ecore_shutdown();
   return 0;
}
