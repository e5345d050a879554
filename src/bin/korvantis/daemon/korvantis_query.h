// The control query: one command to the running daemon, its reply printed.
#pragma once

// Sends command to the daemon's socket and waits for the reply (1 s in all, connecting
// included);
// prints the reply with a newline and returns true when one arrived.
bool korvantis_query_send(const char *command);
