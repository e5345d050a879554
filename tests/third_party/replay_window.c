/* A third-party program on libkorvantis_client: replays the history from START to END (Unix
 * seconds) and prints one line per core or process that appears or goes, per gap, and per
 * snapshot, then the time bounds of the last file it read. */
#include <stdio.h>
#include <stdlib.h>

#include <Korvantis_Client.h>

static void on_core_add(Korvantis_Client *client, Korvantis_Event *event, void *data)
{
   /* The payload is a void pointer whose real type depends on the event, so this handler fits only
      the event it is registered for in main, KORVANTIS_EVENT_CORE_ADD. */
   const Core_Info *core = event->data;
   (void)client;
   (void)data;
   printf("%u add core %s\n", event->time, core->name);
}

static void on_process_add(Korvantis_Client *client, Korvantis_Event *event, void *data)
{
   const Process_Record *process = event->data;
   (void)client;
   (void)data;
   printf("%u add process %d %s\n", event->time, process->pid, process->command);
}

static void on_process_del(Korvantis_Client *client, Korvantis_Event *event, void *data)
{
   const Process_Record *process = event->data;
   (void)client;
   (void)data;
   printf("%u del process %d %s\n", event->time, process->pid, process->command);
}

static void on_gap(Korvantis_Client *client, Korvantis_Event *event, void *data)
{
   (void)client;
   (void)data;
   /* A gap event carries a bare int32_t rather than a record, so it is read through the pointer
      and printed signed. */
   printf("%u gap %d\n", event->time, *(const int32_t *)event->data);
}

static void on_snapshot(Korvantis_Client *client, Korvantis_Snapshot *snapshot, void *data)
{
   (void)client;
   (void)data;
   printf("%u snapshot cores %u processes %u\n", snapshot->time, eina_list_count(snapshot->cores),
          eina_list_count(snapshot->processes));
}

int main(int argc, char **argv)
{
   Korvantis_Client *client;
   uint32_t first = 0, last = 0;
   Eina_Bool read;

   if (argc != 3) {
      fprintf(stderr, "usage: %s START END\n", argv[0]);
      /* Status 2 means wrong usage, while 1 covers both a client that could not be made and a
         replay that returned false. */
      return 2;
   }
   eina_init();
   client = korvantis_client_add();
   if (!client) return 1;
   /* The callbacks have to be in place before korvantis_client_replay, because the lines are
      printed while that call runs. */
   korvantis_client_event_callback_add(client, KORVANTIS_EVENT_CORE_ADD, on_core_add, NULL);
   korvantis_client_event_callback_add(client, KORVANTIS_EVENT_PROCESS_ADD, on_process_add, NULL);
   korvantis_client_event_callback_add(client, KORVANTIS_EVENT_PROCESS_DEL, on_process_del, NULL);
   korvantis_client_event_callback_add(client, KORVANTIS_EVENT_GAP, on_gap, NULL);
   korvantis_client_snapshot_callback_set(client, on_snapshot, NULL);
   /* With no end pointer, strtoul reads text that is not a number as 0. */
   korvantis_client_replay_time_start_set(client, (uint32_t)strtoul(argv[1], NULL, 10));
   korvantis_client_replay_time_end_set(client, (uint32_t)strtoul(argv[2], NULL, 10));
   /* The result is kept in a variable because the client is deleted before the exit status is
      formed. The bounds must be asked for while the client still exists, and they are printed even
      after a replay that returned false, if there are any. */
   read = korvantis_client_replay(client);
   if (korvantis_client_time_bounds_get(client, &first, &last))
      printf("bounds %u %u\n", first, last);
   korvantis_client_del(client);
   eina_shutdown();
   return read ? 0 : 1;
}
