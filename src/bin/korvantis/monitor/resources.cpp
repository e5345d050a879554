// The resources monitor: one pass per full pass into the resource stream. Pressure, load and
// the TCP/UDP counters are single objects, disks and cgroups tracked objects of their own ids,
// and each process's cgroup an object of its pid that changes only when the process moves.
#include "monitor/monitor.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "daemon/uid.h"
#include "log/korvantis_stream.h"
#include "monitor/monitor_change.h"
#include "monitor/monitor_track.h"
#include "system/processes.h"

namespace {

// The record last kept for a pid, with two marks: the CPU time at which its cgroup was last looked
// up, and the number of the last pass that met the pid in the process table.
struct Process_Seen {
   Process_Cgroup record;
   int64_t cpu_time;
   uint32_t pass;
};

}  // namespace

// What the resource stream was last told, kept between passes so that each pass can write
// differences only. It is created with empty parentheses, which zero the plain records before the
// first comparison.
struct Resource_Monitor {
   Pressure_Info pressure;
   Load_Info load;
   Net_Counters net;
   Cgroup_Tree tree;
   Eina_Hash *disks = nullptr;
   Eina_Hash *cgroups = nullptr;
   Eina_List *ids = nullptr;  // the stream's own object ids: the main log's stay as they were
   std::unordered_map<int32_t, Process_Seen> processes;
   uint32_t pass = 0;
   int64_t listed_period = -1;  // the live log period of the last full list
};

namespace {

const Stream_Kind &_kind(uint32_t type)
{
   // The pointer is dereferenced unchecked, so type has to be one that the resource format
   // describes.
   return *stream_kind(korvantis_resource_format, type);
}

// A single object: its whole record at a full list when the machine gives it, else the
// fields that moved.
void _single(Korvantis *korvantis, bool list, bool present, uint32_t type, void *stored,
             const void *fresh, size_t size, uint32_t entries = 0)
{
   Log_Stream *out = &korvantis->resources;
   if (list) {
      if (present)
         log_stream_obj_write(korvantis, out, EVENT_MESSAGE,
                              Message_Header{MESSAGE_REFRESH, type, 1}, fresh, size);
      // Stored even when nothing was written, so later ticks compare with this reading and not
      // with an older one.
      memcpy(stored, fresh, size);
      return;
   }
   monitor_fields_change(korvantis, _kind(type), 0, static_cast<uint8_t *>(stored),
                         static_cast<const uint8_t *>(fresh), entries, out);
}

void _disk_key(const uint8_t *record, std::string &key)
{
   key = reinterpret_cast<const Disk_Info *>(record)->name;
}

bool _disk_before(const uint8_t *a, const uint8_t *b)
{
   auto *x = reinterpret_cast<const Disk_Info *>(a);
   auto *y = reinterpret_cast<const Disk_Info *>(b);
   // Numeric order by major, then minor: 8:16 comes before 253:0, which a comparison as text would
   // reverse.
   return x->major != y->major ? x->major < y->major : x->minor < y->minor;
}

void _cgroup_key(const uint8_t *record, std::string &key)
{
   key = reinterpret_cast<const Cgroup_Info *>(record)->path;
}

// Breadth-first, as the walk found them.
bool _cgroup_before(const uint8_t *a, const uint8_t *b)
{
   auto *x = reinterpret_cast<const Cgroup_Info *>(a);
   auto *y = reinterpret_cast<const Cgroup_Info *>(b);
   // Depth decides first, so "/b" at depth 1 precedes "/a/c" at depth 2; strcmp orders only groups
   // of equal depth.
   return x->depth != y->depth ? x->depth < y->depth : strcmp(x->path, y->path) < 0;
}

const Monitor_Kind &_disks()
{
   // Built on the first call and kept, so every pass hands over the same object.
   static const Monitor_Kind kind = {
      &_kind(RESOURCE_DISKS), _disk_key, _disk_before, nullptr, nullptr, nullptr, true};
   return kind;
}

const Monitor_Kind &_cgroups()
{
   static const Monitor_Kind kind = {
      &_kind(RESOURCE_CGROUPS), _cgroup_key, _cgroup_before, nullptr, nullptr, nullptr, true};
   return kind;
}

// Each process's cgroup: read when the process is new, when it ran since the last pass, and
// at every full list; written as a change only when it moved.
void _process_cgroups(Korvantis *korvantis, Resource_Monitor *m, const Eina_Hash *processes,
                      bool list)
{
   Log_Stream *out = &korvantis->resources;
   const Stream_Kind &kind = _kind(RESOURCE_PROCESS_CGROUPS);
   // The list holds the records as the last pass left them. The changes, deletes and adds found
   // below follow it in the stream, so applying the messages in order gives the present state.
   // With nothing stored yet, no list is written and every process arrives as an add.
   if (list && !m->processes.empty()) {
      std::vector<const Process_Seen *> all;
      for (const auto &entry : m->processes) all.push_back(&entry.second);
      std::sort(all.begin(), all.end(), [](const Process_Seen *a, const Process_Seen *b) {
         return a->record.pid < b->record.pid;
      });
      log_stream_header(
         korvantis, out, EVENT_MESSAGE,
         Message_Header{MESSAGE_REFRESH, RESOURCE_PROCESS_CGROUPS, uint32_t(all.size())});
      for (const Process_Seen *seen : all)
         log_stream_write(out, &seen->record, sizeof(Process_Cgroup));
   }
   // Records met in the walk are stamped with this number; the sweep after it drops those with an
   // older one. Without a process table nothing is stamped, so every stored record is deleted.
   uint32_t pass = ++m->pass;
   // Adds wait here until the deletes are out, and because the hash is not walked in pid order.
   std::vector<Process_Seen> added;
   if (processes) {
      Eina_Iterator *it = eina_hash_iterator_data_new(processes);
      void *data;
      if (it) {
         EINA_ITERATOR_FOREACH(it, data)
         {
            auto *proc = static_cast<const Process_Info *>(data);
            auto found = m->processes.find(proc->pid);
            // Example: pid 4210 is stored with start 100 and the table now has it with start 900.
            // The delete goes out here, the code below then treats the pid as unknown, and its add
            // follows at the end of the pass.
            if (found != m->processes.end() && found->second.record.start != proc->start) {
               // The pid was taken by a new process: the old one is gone.
               log_stream_header(
                  korvantis, out, EVENT_MESSAGE,
                  Message_Header{MESSAGE_DEL, RESOURCE_PROCESS_CGROUPS, uint32_t(proc->pid)});
               m->processes.erase(found);
               found = m->processes.end();
            }
            if (found == m->processes.end()) {
               Process_Seen seen = {};
               seen.record.pid = proc->pid;
               seen.record.start = proc->start;
               seen.cpu_time = proc->cpu_time;
               seen.pass = pass;
               // The result is not checked: on failure the path stays empty from the zeroed
               // record, and the process is still added.
               process_cgroup_get(proc->pid, seen.record.path, sizeof(seen.record.path));
               added.push_back(seen);
               continue;
            }
            Process_Seen &seen = found->second;
            seen.pass = pass;
            // An unchanged CPU time saves reading the file under /proc. A process moved while it
            // sleeps is therefore noticed once it runs again or at the next full list.
            if (!list && seen.cpu_time == proc->cpu_time) continue;
            // Set before the read, so after a failed one the old path stands until the CPU time
            // moves again or a full list comes.
            seen.cpu_time = proc->cpu_time;
            // Starting from a copy keeps pid and start equal, so only the path can differ.
            Process_Cgroup fresh = seen.record;
            if (!process_cgroup_get(proc->pid, fresh.path, sizeof(fresh.path))) continue;
            monitor_fields_change(korvantis, kind, uint32_t(proc->pid),
                                  reinterpret_cast<uint8_t *>(&seen.record),
                                  reinterpret_cast<const uint8_t *>(&fresh), 0, out);
         }
         eina_iterator_free(it);
      }
   }
   // Runs after the walk, when every process still in the table carries the current number.
   for (auto it = m->processes.begin(); it != m->processes.end();) {
      if (it->second.pass == pass) {
         ++it;
         continue;
      }
      log_stream_header(korvantis, out, EVENT_MESSAGE,
                        Message_Header{MESSAGE_DEL, RESOURCE_PROCESS_CGROUPS, uint32_t(it->first)});
      it = m->processes.erase(it);
   }
   std::sort(added.begin(), added.end(), [](const Process_Seen &a, const Process_Seen &b) {
      return a.record.pid < b.record.pid;
   });
   for (const Process_Seen &seen : added) {
      log_stream_obj_write(korvantis, out, EVENT_MESSAGE,
                           Message_Header{MESSAGE_ADD, RESOURCE_PROCESS_CGROUPS, 1}, &seen.record,
                           sizeof(Process_Cgroup));
      m->processes[seen.record.pid] = seen;
   }
}

}  // namespace

void korvantis_monitor_resources(Korvantis *korvantis, Resource_Monitor **slot,
                                 const Eina_Hash *processes)
{
   Log_Stream *out = &korvantis->resources;
   // A stream without a buffer costs nothing: no figures are read and no state is allocated.
   if (!out->buffer) return;
   if (!*slot) {
      *slot = new (std::nothrow) Resource_Monitor();
      if (!*slot) {
         EINA_LOG_ERR("safety check failed: resources == NULL");
         return;
      }
   }
   Resource_Monitor *m = *slot;
   // Full lists with the main log's, and on a resource live log that is new since the last.
   bool list = korvantis->snapshot || m->listed_period != out->period;
   // Remembered so that a period forces one list only: periods 3, 3, 4 on successive passes force
   // one on the first and the third.
   m->listed_period = out->period;
   if (list) log_stream_header(korvantis, out, EVENT_BROADCAST, Message_Header{0, 0, 0});

   Pressure_Info pressure;
   bool has_pressure = pressure_info(&pressure);
   _single(korvantis, list, has_pressure, RESOURCE_PRESSURE, &m->pressure, &pressure,
           sizeof(pressure), KORVANTIS_PRESSURE_LINES);
   Load_Info load;
   bool has_load = load_info(&load);
   _single(korvantis, list, has_load, RESOURCE_LOAD, &m->load, &load, sizeof(load));
   Net_Counters net;
   bool has_net = net_counters_get(&net);
   _single(korvantis, list, has_net, RESOURCE_NET_COUNTERS, &m->net, &net, sizeof(net));

   // Disks and cgroups draw their ids from this one list, and their messages go to the resource
   // stream.
   Monitor_Target target = {out, &m->ids};
   monitor_track_pass(korvantis, &m->disks, _disks(), disks_find(), list, &target);

   // A cap of 0 makes cgroups_find use its default of 512 groups.
   uint32_t cap = korvantis->config ? korvantis->config->cgroup_cap : 0;
   Cgroup_Tree tree;
   // This call also fills tree, so it has to come before the tree is written and its found flag is
   // tested.
   Eina_List *groups = cgroups_find(cap, &tree);
   _single(korvantis, list, tree.found != 0, RESOURCE_CGROUP_TREE, &m->tree, &tree, sizeof(tree));
   monitor_track_pass(korvantis, &m->cgroups, _cgroups(), groups, list, &target);
   // Without a mounted hierarchy that can be opened, the process records are left untouched: no
   // list, no deletes.
   if (tree.found) _process_cgroups(korvantis, m, processes, list);

   // Ends every pass that gets this far, even one in which nothing changed.
   log_stream_header(korvantis, out, EVENT_SNAPSHOT, Message_Header{0, 0, 0});
}

void korvantis_monitor_resources_free(Resource_Monitor *monitor)
{
   if (!monitor) return;
   // Either table can still be null here if no pass ever filled it.
   if (monitor->disks) eina_hash_free(monitor->disks);
   if (monitor->cgroups) eina_hash_free(monitor->cgroups);
   unique_ids_free(&monitor->ids);
   delete monitor;
}
