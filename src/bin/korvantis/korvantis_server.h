// The control server: answers PING, STOP and the interval commands on the local socket.
#pragma once

#include <Korvantis_Client.h>

void korvantis_server_init(Korvantis *korvantis);
void korvantis_server_shutdown(Korvantis *korvantis);
