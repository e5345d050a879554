// The monitors: one pass per kind of object, run by the sampling thread in a fixed order.
#pragma once

#include <Korvantis_Client.h>

struct Resource_Monitor;

// The monitors' previous samples and tracking tables, one slot per monitor.
struct _Monitor_Info {
   Eina_Hash *cores;
   Memory_Info memory;
   uint8_t power;
   Eina_Hash *sensors;
   Eina_Hash *batteries;
   Eina_Hash *network;
   Eina_Hash *file_systems;
   Eina_Hash *processes;
   Resource_Monitor *resources;
};

// Passes, in the order of a full pass. Each touches only its own slot.
void korvantis_monitor_cores(Korvantis *korvantis, Eina_Hash **cores);
void korvantis_monitor_memory(Korvantis *korvantis, Memory_Info *previous);
void korvantis_monitor_sensors(Korvantis *korvantis, Eina_Hash **sensors);
void korvantis_monitor_power(Korvantis *korvantis, uint8_t *previous);
void korvantis_monitor_batteries(Korvantis *korvantis, Eina_Hash **batteries);
void korvantis_monitor_network(Korvantis *korvantis, Eina_Hash **network);
void korvantis_monitor_file_systems(Korvantis *korvantis, Eina_Hash **file_systems);
// The processes pass; true when it wrote at least one change record.
bool korvantis_log_process_write(Korvantis *korvantis, Eina_Hash **processes);
// The resources pass into korvantis->resources, after the processes pass, whose table it
// reads (pid, start and CPU time) to know which processes are new or ran: one broadcast with
// full lists when the main log has them or the resource live log is new, the figures, then
// EVENT_SNAPSHOT. Nothing when the resource stream is not open.
void korvantis_monitor_resources(Korvantis *korvantis, Resource_Monitor **slot,
                                 const Eina_Hash *processes);
void korvantis_monitor_resources_free(Resource_Monitor *monitor);
// Writes one MESSAGE_REFRESH list of the 8720-byte Process_Record records, in list order, and
// frees the list and its records; an empty list writes nothing.
void korvantis_log_process_list_write(Korvantis *korvantis, Eina_List *records);

// Reader modules with threads of their own. Shutdown stops a module's thread (claimed when
// it never started, else cancelled and joined) before it frees the module's state.
void batteries_init(Korvantis *korvantis);
void sensors_init(Korvantis *korvantis);
void power_init(Korvantis *korvantis);
void batteries_shutdown(Korvantis *korvantis);
void sensors_shutdown(Korvantis *korvantis);
void power_shutdown(Korvantis *korvantis);
void file_systems_rates_free();
void network_rates_free();

// The busy share of a core between two samples of its counters, 0 to 100. Both differences
// are divided by the interval first; counters that did not move or went backwards give 0.
int8_t monitor_cores_percent(uint64_t total_before, uint64_t idle_before, uint64_t total,
                             uint64_t idle, int32_t interval);
