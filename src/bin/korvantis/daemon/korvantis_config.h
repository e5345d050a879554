// The daemon's persisted settings, in an eet file under ~/.config/korvantis.
#pragma once

#include <Korvantis_Client.h>

#include <stdint.h>

#include <string_view>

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

// A setting's value as the command line and the control socket give it: decimal digits
// only, 0..max; -1 for anything else.
int64_t korvantis_setting_parse(std::string_view text, int64_t max);
// With no daemon running: sets history_days (days >= 0) and history_max_mb (mb >= 0) in the
// stored configuration, under the single-instance lock. False, with nothing written, when
// a daemon holds the lock or the file cannot be written.
bool korvantis_config_history_store(int64_t days, int64_t mb);
