// The stop signals of a program whose work runs on the EFL main loop (korvantis_dump's
// follow, korvantis_top's batch): SIGINT and SIGTERM (and SIGHUP where asked) set a flag and
// write a byte into a pipe whose read end a main loop handler watches, so that the loop ends
// at once, whatever it waits on. SIGPIPE is ignored: a closed output is told by the write.
#pragma once

#include <Ecore.h>

// Installs the handlers and makes the pipe; with `hangup`, SIGHUP stops too; with
// `restart`, system calls that a signal interrupts are restarted (SA_RESTART).
void stop_signals_install(bool hangup, bool restart);
// True once a stop signal arrived.
bool stop_asked();
// A main loop handler that quits the loop when a stop signal arrives (NULL without the
// pipe); delete it with ecore_main_fd_handler_del after the loop.
Ecore_Fd_Handler *stop_handler_add();
