// The control server: answers PING, STOP and the interval commands on the local socket.
#pragma once

#include <Korvantis_Client.h>

// Starts listening; the caller holds the single-instance lock, so a socket file of the
// control socket's name that nobody listens on is a dead run's and is replaced. Ends the
// process with "ERR: ecore_con_server_add" when the daemon cannot listen.
void korvantis_server_init(Korvantis *korvantis);
void korvantis_server_shutdown(Korvantis *korvantis);
// Removes the socket file while the server is listening; for the exit hook, so that no
// exit leaves a socket nobody answers on.
void korvantis_server_socket_remove();
