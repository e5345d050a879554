// A third-party C++ program on libkorvantis_client: reads one live log or archive and prints
// how many snapshots it holds and the cores of the last one.
#include <Korvantis_Client.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Seen {
   unsigned snapshots = 0;
   std::string cores;
};

void on_snapshot(Korvantis_Client *, Korvantis_Snapshot *snapshot, void *data)
{
   auto *seen = static_cast<Seen *>(data);
   seen->snapshots++;
   seen->cores.clear();
   Eina_List *l;
   void *item;
   EINA_LIST_FOREACH(snapshot->cores, l, item)
   {
      seen->cores += ' ';
      seen->cores += static_cast<const Core_Info *>(item)->name;
   }
}

}  // namespace

int main(int argc, char **argv)
{
   if (argc != 2) {
      std::fprintf(stderr, "usage: %s LOG\n", argv[0]);
      return 2;
   }
   eina_init();
   Korvantis_Client *client = korvantis_client_path_open(strdup(argv[1]));
   if (!client) return 1;
   Seen seen;
   // A window over all time: every snapshot of the file.
   korvantis_client_replay_time_start_set(client, 0);
   korvantis_client_replay_time_end_set(client, UINT32_MAX);
   korvantis_client_snapshot_callback_set(client, on_snapshot, &seen);
   korvantis_client_read(client);
   korvantis_client_del(client);
   std::printf("snapshots %u cores%s\n", seen.snapshots, seen.cores.c_str());
   eina_shutdown();
   return 0;
}
