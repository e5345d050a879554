// The launcher: makes sure the user's daemon runs. A daemon that answers a ping is left
// alone; otherwise the daemon found next to the launcher is started in a session of its own
// and the launcher waits until it answers. Exit status 0 when the daemon is up, 1 otherwise.
#include <Eina.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "base/korvantis_guard.h"
#include "base/korvantis_util.h"
#include "korvantis_home.h"

namespace {

constexpr useconds_t POLL_US = 100000;
// A daemon whose process exists may be starting up: it gets this long to answer before
// another is started. A daemon just started gets the second figure.
constexpr double SILENT_WAIT_S = 2.0;
constexpr double START_WAIT_S = 6.0;

double _monotonic_s()
{
   struct timespec ts;
   clock_gettime(CLOCK_MONOTONIC, &ts);
   return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// True when the pid file names a process that exists (of any user).
bool _korvantis_pid_running()
{
   char *path = korvantis_pidfile_path();
   if (!path) return false;
   pid_t pid = korvantis_pidfile_pid_get(path);
   free(path);
   if (pid < 2) return false;
   return kill(pid, 0) == 0 || errno == EPERM;
}

// The daemon program to execute: next to the launcher, one level up, else through PATH.
char *_korvantis_daemon_path()
{
   char *path = korvantis_guard("path", static_cast<char *>(nullptr),
                                [] { return strdup(korvantis_sibling_path("korvantis").c_str()); });
   if (!path) EINA_LOG_ERR("safety check failed: path == NULL");
   return path;
}

// In a child before exec: the standard streams on /dev/null and nothing else of ours open.
// Closed streams would be taken by the first files the daemon opens, and its messages would
// then land in its own log.
void _streams_to_null()
{
   int null = open("/dev/null", O_RDWR);
   if (null >= 0) {
      for (int fd = 0; fd < 3; fd++) dup2(null, fd);
      if (null > 2) close(null);
   } else {
      for (int fd = 0; fd < 3; fd++) close(fd);
   }
   close_range(3, ~0u, 0);
}

pid_t _wait_child(pid_t pid, int *status, int options)
{
   pid_t w;
   do {
      w = waitpid(pid, status, options);
   } while (w < 0 && errno == EINTR);
   return w;
}

// Runs the daemon program with "-p" and takes its exit status: 0 only when the daemon
// answered. Its reply is not ours to print.
bool _korvantis_ping()
{
   if (!_korvantis_pid_running()) return false;
   char *path = _korvantis_daemon_path();
   if (!path) return false;
   pid_t pid = fork();
   if (pid < 0) {
      free(path);
      return false;
   }
   if (pid == 0) {
      _streams_to_null();
      char *argv[] = {path, const_cast<char *>("-p"), nullptr};
      execvp(path, argv);
      _exit(127);
   }
   free(path);
   int status = 0;
   if (_wait_child(pid, &status, 0) != pid) return false;
   return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts the daemon detached: a session of its own (no terminal's interrupt or hang-up
// reaches it), no standard streams. The child's pid, or -1 when the fork failed.
pid_t _daemon_start()
{
   pid_t pid = fork();
   if (pid != 0) return pid;
   setsid();
   _streams_to_null();
   char *path = _korvantis_daemon_path();
   if (!path) _exit(1);
   char *argv[] = {path, nullptr};
   execvp(path, argv);
   free(path);
   _exit(1);
}

// True once the started daemon has ended with a failure, which is then said: it will not
// answer. One that ended with status 0 met another daemon at the lock, which may.
bool _daemon_failed(pid_t pid, bool *reaped)
{
   if (*reaped) return false;
   int status = 0;
   if (_wait_child(pid, &status, WNOHANG) != pid) return false;
   *reaped = true;
   if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return false;
   if (WIFEXITED(status))
      fprintf(stderr, "ERR: the daemon ended with status %i\n", WEXITSTATUS(status));
   else
      fprintf(stderr, "ERR: the daemon ended by signal %i\n", WTERMSIG(status));
   return true;
}

int _launch()
{
   if (_korvantis_ping() || _korvantis_ping()) return 0;

   // Each ping may take the query's whole wait: the waits are measured, not counted.
   double until = _monotonic_s() + SILENT_WAIT_S;
   while (_korvantis_pid_running() && _monotonic_s() < until) {
      usleep(POLL_US);
      if (_korvantis_ping()) return 0;
   }

   pid_t daemon = _daemon_start();
   if (daemon < 0) {
      fprintf(stderr, "fork()\n");
      return 1;
   }
   bool reaped = false;
   if (_korvantis_ping()) return 0;
   until = _monotonic_s() + START_WAIT_S;
   while (_monotonic_s() < until) {
      usleep(POLL_US);
      if (_daemon_failed(daemon, &reaped)) return 1;
      if (_korvantis_ping()) return 0;
   }
   fprintf(stderr, "ERR: the daemon did not answer\n");
   return 1;
}

// What would keep any daemon from starting is said at once instead of after the wait. First
// a usable HOME with its cache directory, made when missing (checked before EFL starts: without a
// home to make its run directory in, EFL itself gives up).
bool _home_ready()
{
   if (!home_check()) return false;
   // A missing ~/.cache is made (0700); one that is no directory, or cannot be made, stops.
   if (!korvantis_cache_directory_ensure()) {
      fprintf(stderr, "ERR: %s (%s)\n", korvantis_cache_dir_get(), strerror(errno));
      return false;
   }
   return true;
}

// Then a control socket whose path fits a socket address: the connection library would
// fail on a longer one, or worse.
bool _socket_fits()
{
   std::string socket =
      korvantis_guard("path", std::string(), [] { return korvantis_socket_path(); });
   if (socket.empty() || socket.size() >= sizeof(sockaddr_un::sun_path)) {
      fprintf(stderr, "ERR: the control socket's path is too long (%s)\n", socket.c_str());
      return false;
   }
   return true;
}

}  // namespace

int main()
{
   // Only eina is started here, which loads no system modules; the daemon and the pings
   // keep EFL quiet themselves.
   // Children are waited for one by one: a ping's exit status is its answer.
   signal(SIGCHLD, SIG_DFL);

   if (!_home_ready() || !eina_init()) return 1;
   int rc = _socket_fits() ? _launch() : 1;
   eina_shutdown();
   return rc;
}
