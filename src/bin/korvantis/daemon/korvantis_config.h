// The daemon's persisted settings, in an eet file under ~/.config/korvantis.
#pragma once

#include <Korvantis_Client.h>

// Initialises eet and builds the data descriptor.
bool korvantis_config_init();
// New string with the configuration file's path; creates its directory (and ~/.config). NULL
// without a usable HOME (korvantis_home_get).
char *korvantis_config_file_path();
// Loads the configuration (defaults on first start or after a version change); owned by the
// caller. Ends the process on an unreadable file.
Korvantis_Config *korvantis_config_load();
// Writes the configuration; ends the process when the file cannot be written.
bool korvantis_config_save(const Korvantis_Config *config);
// Frees the descriptor and shuts eet down.
void korvantis_config_shutdown();
