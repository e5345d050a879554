// Monitor passes whose kinds are not logged yet: each pass keeps its place in the full pass
// and writes nothing.
#include "monitor.h"

void korvantis_monitor_cores(Korvantis *, Eina_Hash **) {}
void korvantis_monitor_memory(Korvantis *, Memory_Info *) {}
void korvantis_monitor_sensors(Korvantis *, Eina_Hash **) {}
void korvantis_monitor_power(Korvantis *, uint8_t *) {}
void korvantis_monitor_batteries(Korvantis *, Eina_Hash **) {}
void korvantis_monitor_network(Korvantis *, Eina_Hash **) {}
void korvantis_monitor_file_systems(Korvantis *, Eina_Hash **) {}

void batteries_init(Korvantis *) {}
void sensors_init(Korvantis *) {}
void power_init(Korvantis *) {}
void batteries_shutdown(Korvantis *) {}
void sensors_shutdown(Korvantis *) {}
void power_shutdown(Korvantis *) {}
void file_systems_rates_free() {}
void network_rates_free() {}
