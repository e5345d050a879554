// An example program on libkorvantis_client, using nothing but its public header (and the
// check of HOME that every program shares): prints the events and snapshots of the last two
// hours of history, or with "-F" makes sure the daemon runs and follows the live log,
// printing as the daemon records.
#include <Elementary.h>
#include <Korvantis_Client.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>
#include <time.h>

#include "korvantis_home.h"

namespace {

// The window of history mode, ending now.
constexpr time_t HISTORY_SECONDS = 7200;

template <typename T>
const T *_object(const Korvantis_Event *event)
{
   return static_cast<const T *>(event->data);
}

void _core_add(Korvantis_Client *, Korvantis_Event *event, void *)
{
   const Core_Info *core = _object<Core_Info>(event);
   printf("add %s => %i\n", core->name, core->id);
}

void _core_del(Korvantis_Client *, Korvantis_Event *event, void *)
{
   const Core_Info *core = _object<Core_Info>(event);
   printf("del %s => %i\n", core->name, core->id);
}

void _battery_add(Korvantis_Client *, Korvantis_Event *event, void *)
{
   printf("add %s\n", _object<Battery_Info>(event)->name);
}

void _battery_del(Korvantis_Client *, Korvantis_Event *event, void *)
{
   printf("del %s\n", _object<Battery_Info>(event)->name);
}

void _power_add(Korvantis_Client *, Korvantis_Event *event, void *)
{
   printf("add [AC] %i\n", *_object<uint8_t>(event));
}

void _power_del(Korvantis_Client *, Korvantis_Event *event, void *)
{
   printf("del [AC] %i\n", *_object<uint8_t>(event));
}

void _sensor_add(Korvantis_Client *, Korvantis_Event *event, void *)
{
   const Sensor_Info *sensor = _object<Sensor_Info>(event);
   printf("add %s.%s\n", sensor->name, sensor->child_name);
}

void _sensor_del(Korvantis_Client *, Korvantis_Event *event, void *)
{
   const Sensor_Info *sensor = _object<Sensor_Info>(event);
   printf("del %s.%s\n", sensor->name, sensor->child_name);
}

void _network_add(Korvantis_Client *, Korvantis_Event *event, void *)
{
   printf("add %s\n", _object<Interface_Info>(event)->name);
}

void _network_del(Korvantis_Client *, Korvantis_Event *event, void *)
{
   printf("del %s\n", _object<Interface_Info>(event)->name);
}

void _file_system_add(Korvantis_Client *, Korvantis_Event *event, void *)
{
   const File_System_Info *fs = _object<File_System_Info>(event);
   printf("add %s => %s\n", fs->mount, fs->path);
}

void _file_system_del(Korvantis_Client *, Korvantis_Event *event, void *)
{
   const File_System_Info *fs = _object<File_System_Info>(event);
   printf("del %s => %s\n", fs->mount, fs->path);
}

void _process_add(Korvantis_Client *, Korvantis_Event *event, void *)
{
   const Process_Record *process = _object<Process_Record>(event);
   printf("add %i => %s\n", process->pid, process->command);
}

void _process_del(Korvantis_Client *, Korvantis_Event *event, void *)
{
   const Process_Record *process = _object<Process_Record>(event);
   printf("del %i => %s\n", process->pid, process->command);
}

void _gap(Korvantis_Client *, Korvantis_Event *event, void *)
{
   printf("gap %i => total %i secs\n", int(event->time), *_object<int32_t>(event));
}

// By callback id, from KORVANTIS_EVENT_CORE_ADD (1) to KORVANTIS_EVENT_GAP (15).
const Korvantis_Event_Cb PRINTERS[] = {
   _core_add,        _core_del,        _battery_add, _battery_del, _power_add,
   _power_del,       _sensor_add,      _sensor_del,  _network_add, _network_del,
   _file_system_add, _file_system_del, _process_add, _process_del, _gap,
};
static_assert(sizeof(PRINTERS) / sizeof(PRINTERS[0]) == KORVANTIS_EVENT_GAP);

void _printers_register(Korvantis_Client *client)
{
   for (int32_t id = KORVANTIS_EVENT_CORE_ADD; id <= KORVANTIS_EVENT_GAP; id++)
      korvantis_client_event_callback_add(client, id, PRINTERS[id - 1], nullptr);
}

// Follow mode's ready callback: the printers are registered only after the first read, so
// the objects already in the log give no add lines, only the first snapshot.
void _ready(Korvantis_Client *client, Korvantis_Snapshot *, void *)
{
   _printers_register(client);
}

template <typename T, typename F>
void _each(Eina_List *list, F print)
{
   Eina_List *l;
   void *data;
   EINA_LIST_FOREACH(list, l, data) print(static_cast<const T *>(data));
}

void _snapshot(Korvantis_Client *, Korvantis_Snapshot *snapshot, void *)
{
   char when[31];
   time_t t = time_t(snapshot->time);
   struct tm local;
   if (!localtime_r(&t, &local) || !strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S", &local))
      when[0] = '\0';
   printf("%s\n", when);

   _each<Core_Info>(snapshot->cores, [](const Core_Info *core) {
      printf("%s\t=> %i%% => %i => %iC\n", core->name, core->percent, core->freq, core->temp);
   });

   const Memory_Info &memory = snapshot->memory;
   printf(
      "Total: %lu Used: %lu Buffered: %lu Cached: %lu Shared: %lu Swap Total %lu Swap Used: "
      "%lu\n",
      memory.total >> 10, memory.used >> 10, memory.buffered >> 10, memory.cached >> 10,
      memory.shared >> 10, memory.swap_total >> 10, memory.swap_used >> 10);
   for (uint64_t i = 0; i < memory.video_count && i < KORVANTIS_VIDEO_MAX; i++)
      printf("Video: (%i) Total: %lu Used: %lu\n", int(i), memory.video[i].total,
             memory.video[i].used);

   _each<Sensor_Info>(snapshot->sensors, [](const Sensor_Info *sensor) {
      printf("%s.%s %1.1f", sensor->name, sensor->child_name, sensor->value);
      printf(sensor->is_fan ? "RPM\n" : "C\n");
   });
   _each<Battery_Info>(snapshot->batteries, [](const Battery_Info *battery) {
      printf("%s => %1.1f%% => %i of %i\n", battery->name, double(battery->percent),
             int(battery->charge_current), int(battery->charge_full));
   });
   printf("AC: [%i]\n", snapshot->power);
   _each<Interface_Info>(snapshot->network, [](const Interface_Info *net) {
      printf("%s => %lu => %lu\n", net->name, net->total_in, net->total_out);
   });
   _each<File_System_Info>(snapshot->file_systems, [](const File_System_Info *fs) {
      printf("%s on %s => %lu of %lu\n", fs->mount, fs->path, fs->used >> 10, fs->total >> 10);
   });
}

int _history()
{
   Korvantis_Client *client = korvantis_client_add();
   if (!client) {
      EINA_LOG_ERR("safety check failed: client == NULL");
      return 0;
   }
   _printers_register(client);
   korvantis_client_snapshot_callback_set(client, _snapshot, nullptr);
   korvantis_client_replay_time_start_set(client, uint32_t(time(nullptr) - HISTORY_SECONDS));
   korvantis_client_replay_time_end_set(client, uint32_t(time(nullptr)));
   korvantis_client_replay(client);
   korvantis_client_del(client);
   return 0;
}

int _follow()
{
   // Whoever reads the lines through a pipe sees each as it is printed.
   setvbuf(stdout, nullptr, _IOLBF, 0);
   if (!korvantis_launch()) return 0;
   Korvantis_Client *client = korvantis_client_open();
   if (!client) {
      EINA_LOG_ERR("safety check failed: client == NULL");
      return 0;
   }
   korvantis_client_monitor_add(client, _ready, _snapshot, nullptr);
   ecore_main_loop_begin();
   korvantis_client_del(client);
   return 0;
}

int _main(int argc, char **argv)
{
   if (argc == 2 && !strcasecmp(argv[1], "-F")) return _follow();
   return _history();
}

}  // namespace

int main(int argc, char **argv)
{
   // Before the toolkit starts, which without a usable home gives up or makes one.
   if (!home_check()) return 1;
   // EFL's system modules talk to the system bus and log every failure, and the toolkit
   // would start the desktop-file cache daemon of its own, which outlives this program and
   // writes to its standard error: neither is of use to a program without windows.
   setenv("ECORE_NO_SYSTEM_MODULES", "1", 1);
   efreet_cache_disable();
   _elm_startup_time = ecore_time_unix_get();
   elm_init(argc, argv);
   int rc = _main(argc, argv);
   elm_shutdown();
   return rc;
}
