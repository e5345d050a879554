/*
 * Carries a stop from signal context into the main loop through a pipe. The signal handler does
 * only what is allowed there, and the loop's own handler quits later in normal context.
 * stop_signals_install has to run before stop_handler_add, which needs the read end.
 */
#include "korvantis_stop.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t g_stop = 0;
int g_stop_pipe[2] = {-1, -1};

void _stop_signal(int)
{
   // write can change errno, which the interrupted code may be about to read.
   int saved = errno;
   g_stop = 1;
   if (g_stop_pipe[1] >= 0) {
      ssize_t n = write(g_stop_pipe[1], "x", 1);
      (void)n;
   }
   errno = saved;
}

Eina_Bool _stop_readable(void *, Ecore_Fd_Handler *)
{
   char drain[16];
   // The pipe is non-blocking, so an emptied one ends this loop instead of hanging it.
   while (read(g_stop_pipe[0], drain, sizeof(drain)) > 0) {
   }
   ecore_main_loop_quit();
   return ECORE_CALLBACK_RENEW;  // deleted after the loop
}

}  // namespace

void stop_signals_install(bool hangup, bool restart)
{
   signal(SIGPIPE, SIG_IGN);
   if (pipe2(g_stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) g_stop_pipe[0] = g_stop_pipe[1] = -1;
   struct sigaction sa;
   memset(&sa, 0, sizeof(sa));
   sa.sa_handler = _stop_signal;
   sa.sa_flags = restart ? SA_RESTART : 0;
   sigemptyset(&sa.sa_mask);
   sigaction(SIGINT, &sa, nullptr);
   sigaction(SIGTERM, &sa, nullptr);
   if (hangup) sigaction(SIGHUP, &sa, nullptr);
}

bool stop_asked()
{
   return g_stop != 0;
}

Ecore_Fd_Handler *stop_handler_add()
{
   if (g_stop_pipe[0] < 0) return nullptr;
   return ecore_main_fd_handler_add(g_stop_pipe[0], ECORE_FD_READ, _stop_readable, nullptr,
                                    nullptr, nullptr);
}
