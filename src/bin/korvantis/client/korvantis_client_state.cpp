// The handle's state, owned in one place: its source (path, directory, open file), the two
// buffers of a read pass, the lists of the rebuilt state with the index of their ids, the
// start-over, the event callbacks and the fatal exit. Every other file of the client calls
// down into these and none of them frees or reopens anything of the handle by itself.
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "client/client_handle.h"

namespace {

// The handle whose read pass runs on this thread, innermost first.
thread_local Korvantis_Client *g_fatal_client;

}  // namespace

// Does not return: it either ends the process with status 1 or throws Client_Fatal. Which one
// depends on the handle the innermost Client_Fatal_Scope set on this thread; with no scope, or a
// live log without an error callback, it prints and exits. The resource reader carries a
// do-nothing callback, so its failures are thrown to client_resources_upto.
void korvantis_client_fatal(const char *fmt, ...)
{
   va_list ap;
   va_start(ap, fmt);
#ifndef KORVANTIS_CLIENT_FUZZ
   Korvantis_Client *client = g_fatal_client;
   // A damaged archive is told without an error callback too, and the replay goes on.
   if (!client || (!client->error_cb.func && !client->is_archive)) {
      vfprintf(stderr, fmt, ap);
      va_end(ap);
      fflush(stderr);
      exit(1);
   }
#endif
   // The fuzz target counts a rejected input as handled; it does not print the message.
   Client_Fatal fatal;
   // A message longer than the array is cut and still terminated.
   vsnprintf(fatal.message, sizeof(fatal.message), fmt, ap);
   va_end(ap);
   throw fatal;
}

// The handle set before is kept and put back by the destructor, so a resource walk nested in a
// pass of the main handle leaves that handle as the target again, also when the scope is left by a
// throw.
Client_Fatal_Scope::Client_Fatal_Scope(Korvantis_Client *client) : previous(g_fatal_client)
{
   g_fatal_client = client;
}

Client_Fatal_Scope::~Client_Fatal_Scope()
{
   g_fatal_client = previous;
}

void client_closed(Korvantis_Client *client, bool outage)
{
   // A resource stream only marks the close here; client_resources_upto frees the lists once it is
   // asked for a later time. A close at time 100 keeps the figures for a walk up to 100 and drops
   // them in a walk up to 101.
   if (client_is_resource_reader(client)) {
      client->close_pending = EINA_TRUE;
      client->close_time = client->header.time;
      return;
   }
   client->snapshot.gap = EINA_TRUE;
   // The flag is only raised, so a close without an outage leaves an earlier outage standing.
   if (outage) client->outage = EINA_TRUE;
   client->rotating = EINA_FALSE;
   client->tick_valid = EINA_FALSE;
   client->tick_snapshot = EINA_FALSE;
   client_lists_free(client);
}

// Brings the handle to a consistent closed state first and tells the failure last, so that a
// callback finds no half-read pass. A stopped handle gets the same reset but no message.
void client_fatal_report(Korvantis_Client *client, const Client_Fatal &fatal)
{
   client_buffers_free(client);
   client_closed(client, true);
   client->pass_read_frames = EINA_FALSE;
   client->dropped = EINA_TRUE;
   client->damage_set = EINA_TRUE;
   // Taken as a copy, so the function and data used below stay a matching pair whatever happens to
   // the handle's slot.
   Client_Error_Slot slot = client->error_cb;
   if (client->stopped) return;
   char message[sizeof(fatal.message)];
   memcpy(message, fatal.message, sizeof(message));
   message[sizeof(message) - 1] = '\0';
   size_t n = strlen(message);
   if (n && message[n - 1] == '\n') message[n - 1] = '\0';
   if (slot.func) {
      slot.func(client, message, slot.data);
      return;
   }
   // Outside the fuzz build, korvantis_client_fatal throws without an error callback only for an
   // archive, hence the fixed true.
   client_damage_notice(client, client->damage_time, client->path, true, client->damage_offset,
                        message);
}

void client_damage_notice(Korvantis_Client *client, uint32_t time, const char *path, bool archive,
                          uint64_t offset, const char *message)
{
   // The notice has its own prefix, so the one of the fatal message goes: "ERR: bad block\n" is
   // told as "bad block".
   std::string reason = strncmp(message, "ERR: ", 5) == 0 ? message + 5 : message;
   while (!reason.empty() && reason.back() == '\n') reason.pop_back();
   client_notice(client, KORVANTIS_NOTICE_DAMAGED, time, "WARN: damaged %s %s at byte %llu: %s",
                 archive ? "archive" : "live log", path ? path : "",
                 static_cast<unsigned long long>(offset), reason.c_str());
}

// The event lives only for the length of the callback, which must not keep or free it; the object
// is passed on as it is and stays with the caller. The id indexes the slots directly and has to be
// a valid one.
void client_event_deliver(Korvantis_Client *client, int id, void *object)
{
   Client_Event_Slot &slot = client->events[id];
   if (!slot.func || !client_time_delivers(client, client->header.time)) return;
   Korvantis_Event *ev = static_cast<Korvantis_Event *>(malloc(sizeof(Korvantis_Event)));
   if (!ev) {
      EINA_LOG_ERR("safety check failed: ev == NULL");
      return;
   }
   ev->time = client->header.time;
   ev->data = object;
   slot.func(client, ev, slot.data);
   free(ev);
}

namespace {

// A free slot for id, which the index does not hold; the table doubles past half full.
Client_Index_Slot &_slot_claim(Client_Index &index, int32_t id)
{
   // Counts the id about to be added: with 32 slots the 17th gives 34 > 32 and the table goes to
   // 64. Sizes stay powers of two, which the mask below relies on, and at least half the slots
   // stay free, so each probe loop meets a free one and ends.
   if (2 * (index.used + 1) > index.slots.size()) {
      std::vector<Client_Index_Slot> old(index.slots.empty() ? 32 : 2 * index.slots.size());
      old.swap(index.slots);
      // 32 minus the number of bits in a slot number: for 32 slots the leading zeros are 58, and
      // 58 + 1 - 32 = 27 leaves 5 bits. It must change with the table size, before any id is
      // placed again.
      index.shift = uint32_t(__builtin_clzll(uint64_t(index.slots.size()))) + 1 - 32;
      index.used = 0;
      // Homes depend on the size, so each held slot is placed anew. The nested calls count `used`
      // up from 0 again and cannot grow the table, as it has just doubled.
      for (const Client_Index_Slot &slot : old)
         if (slot.first) _slot_claim(index, slot.id) = slot;
   }
   size_t mask = index.slots.size() - 1;
   size_t i = client_index_home(index, id);
   while (index.slots[i].first) i = (i + 1) & mask;
   // The slot still looks free until the caller fills it, so it must be filled before the index is
   // used again.
   index.used++;
   return index.slots[i];
}

// Frees a slot, moving back the slots after it that their probe would no longer reach.
void _slot_release(Client_Index &index, Client_Index_Slot *slot)
{
   size_t mask = index.slots.size() - 1;
   size_t hole = size_t(slot - index.slots.data());
   for (size_t i = (hole + 1) & mask; index.slots[i].first; i = (i + 1) & mask) {
      // Distances are taken modulo the table size, so a probe that wraps round the end works too.
      // With the hole at 6 and a slot at 7: home 5 gives 2 against 1, so it moves back, since its
      // probe would stop at the hole; home 7 gives 0 against 1, so it stays.
      size_t home = client_index_home(index, index.slots[i].id);
      // The slot stays where the hole does not lie on the way from its home to it.
      if (((i - home) & mask) < ((i - hole) & mask)) continue;
      index.slots[hole] = index.slots[i];
      // The place just vacated is the new hole, and the slots after it are checked against that
      // one.
      hole = i;
   }
   index.slots[hole] = Client_Index_Slot{};
   index.used--;
}

// Forgets the ids but keeps the table's size for the next fill. The list nodes it points to are
// not freed here.
void _index_clear(Client_Index &index)
{
   if (index.used) std::fill(index.slots.begin(), index.slots.end(), Client_Index_Slot{});
   index.used = 0;
   index.more.clear();
}

// Frees the records along with their nodes, so they must come from malloc; the head is null
// afterwards.
void _list_free(Eina_List **list)
{
   void *data;
   EINA_LIST_FREE(*list, data) free(data);
}

// The list of a kind in the snapshot and the index of its ids.
struct Objects {
   // A reference to the head pointer itself, so that assigning to it changes the snapshot or the
   // resource state.
   Eina_List *&list;
   Client_Index &index;
};

// The handle's stream picks the set of lists before the kind is looked at. A kind not named in the
// switch falls to the last list, processes or process_cgroups, without an error.
Objects _objects(Korvantis_Client *client, uint32_t kind)
{
   Korvantis_Snapshot &s = client->snapshot;
   Client_Index &index = client_index_of(client, kind);
   if (client_is_resource_reader(client)) {
      Korvantis_Resources &r = client->resources_state;
      switch (kind) {
         case RESOURCE_DISKS:
            return {r.disks, index};
         case RESOURCE_CGROUPS:
            return {r.cgroups, index};
         default:
            return {r.process_cgroups, index};
      }
   }
   switch (kind) {
      case CORES:
         return {s.cores, index};
      case SENSORS:
         return {s.sensors, index};
      case BATTERIES:
         return {s.batteries, index};
      case NETWORK:
         return {s.network, index};
      case FILE_SYSTEMS:
         return {s.file_systems, index};
      default:
         return {s.processes, index};
   }
}

}  // namespace

// Silent once the handle is stopped; a null handle is allowed and prints to standard error. The
// code and time reach only the callback, and the text is cut at 4095 characters.
void client_notice(Korvantis_Client *client, int32_t code, uint32_t time, const char *fmt, ...)
{
   if (client && client->stopped) return;
   char message[4096];
   va_list ap;
   va_start(ap, fmt);
   vsnprintf(message, sizeof(message), fmt, ap);
   va_end(ap);
   if (client && client->notice_cb.func) {
      client->notice_cb.func(client, code, time, message, client->notice_cb.data);
      return;
   }
   fprintf(stderr, "%s\n", message);
}

// Takes over `path`, which is freed on failure too, and opens nothing. The path may be null, as
// for the resource reader, which gets its own through client_source_replace.
Korvantis_Client *client_state_new(char *path)
{
   Korvantis_Client *client = static_cast<Korvantis_Client *>(calloc(1, sizeof(Korvantis_Client)));
   Client_Indexes *index = client ? new (std::nothrow) Client_Indexes : nullptr;
   Client_Pass *pass = index ? new (std::nothrow) Client_Pass : nullptr;
   // The pass is allocated last and only after the other two, so when this branch is taken there
   // is none to delete.
   if (!client || !index || !pass) {
      EINA_LOG_ERR("safety check failed: client == NULL");
      delete index;
      free(client);
      free(path);
      return nullptr;
   }
   client->format = &korvantis_log_format;
   client->index = index;
   client->pass = pass;
   // The zeroed memory would otherwise name descriptor 0, which client_file_close would close.
   client->fd = -1;
   client->directory = korvantis_log_directory();
   client->path = path;
   return client;
}

Client_Busy::Client_Busy(Korvantis_Client *c) : client(c)
{
   if (client) client->busy++;
}

Client_Busy::~Client_Busy()
{
   // A handle marked deleted while in use is destroyed by the last of the nested holders to leave;
   // it must not be touched after that.
   if (client && --client->busy == 0 && client->deleted) client_destroy(client);
}

void client_destroy(Korvantis_Client *client)
{
   client_follow_free(client);
   client_state_free(client);
}

void client_state_free(Korvantis_Client *client)
{
   // The resource reader is a full handle owned by this one. It gets no reader of its own, since
   // client_resources_upto turns such handles away, so this goes one level deep.
   if (client->resources) client_state_free(client->resources);
   client_lists_free(client);
   client_buffers_free(client);
   client_file_close(client);
   free(client->path);
   free(client->directory);
   // Deleted after the lists and buffers, whose freeing still clears the index and the pass.
   delete client->index;
   delete client->pass;
   free(client);
}

// Only the last suffix counts: "HH.lz4" is an archive, "HH.lz4.tmp" is not.
bool client_is_archive_path(const char *path)
{
   const char *dot = strrchr(path, '.');
   return dot && strcmp(dot, ".lz4") == 0;
}

void client_source_open(Korvantis_Client *client)
{
   if (client_is_archive_path(client->path)) {
      client->is_archive = EINA_TRUE;
   } else {
      client->is_archive = EINA_FALSE;
      // A failed open is no error here: the descriptor stays -1 and the live log can be opened
      // later.
      client_file_open(client);
   }
}

// `path` must not be the handle's own string, which is freed before the copy is made; _read_upto
// passes a copy for that reason. On failure the handle is left without a path.
bool client_source_replace(Korvantis_Client *client, const char *path)
{
   client_start_over(client);
   // The damage told belongs to the file before.
   client->damage_set = EINA_FALSE;
   free(client->path);
   free(client->directory);
   client->directory = korvantis_log_directory();
   client->path = strdup(path);
   if (!client->path) {
      EINA_LOG_ERR("safety check failed: client->path == NULL");
      return false;
   }
   client_source_open(client);
   return true;
}

namespace {

// The open live log, with the identity that tells a file replaced under its name.
void _file_take(Korvantis_Client *client, int fd)
{
   struct stat st;
   if (fstat(fd, &st) == 0) {
      client->fd_dev = st.st_dev;
      client->fd_ino = st.st_ino;
   }
   // The descriptor held before is not closed here, so callers close it first.
   client->fd = fd;
   client->retries = 0;
}

}  // namespace

// Takes over `fd`, closing it when the path cannot be copied; -1 means there is no open file yet.
// As in client_source_replace, `path` must not be the handle's own string, but the directory is
// kept.
bool client_source_live_adopt(Korvantis_Client *client, const char *path, int fd)
{
   client_start_over(client);
   free(client->path);
   client->is_archive = EINA_FALSE;
   client->path = strdup(path);
   if (!client->path) {
      EINA_LOG_ERR("safety check failed: client->path == NULL");
      if (fd != -1) close(fd);
      return false;
   }
   if (fd != -1) _file_take(client, fd);
   return true;
}

bool client_file_open(Korvantis_Client *client)
{
   if (!client->path) return false;
   int fd = open(client->path, O_RDONLY | O_CLOEXEC);
   if (fd < 0) return false;
   _file_take(client, fd);
   return true;
}

void client_file_close(Korvantis_Client *client)
{
   if (client->fd != -1) close(client->fd);
   client->fd = -1;
}

// Forgets the file and the place in it, but unlike client_start_over keeps the decoded records and
// the rebuilt lists.
void client_file_lost(Korvantis_Client *client)
{
   client_file_close(client);
   client->size = 0;
   client->offset = 0;
}

void client_start_over(Korvantis_Client *client)
{
   client_file_close(client);
   client_buffers_free(client);
   client->offset = 0;
   client->size = 0;
   client->reset = EINA_FALSE;
   client->bounds_valid = EINA_FALSE;
   client->time_first = 0;
   client->time_last = 0;
   client->tick_snapshot = EINA_FALSE;
   client->tick_valid = EINA_FALSE;
   client->tick_position = 0;
   client->dropped = EINA_FALSE;
   // A pending gap carries over into the next file; a rotation record does not.
   client->rotating = EINA_FALSE;
   // The lists are freed right below, so a close still waiting would otherwise drop the figures of
   // the next file.
   client->close_pending = EINA_FALSE;
   client_lists_free(client);
}

void client_buffers_free(Korvantis_Client *client)
{
   free(client->zbuf.data);
   client->zbuf = Client_Zbuf{};
   client_records_free(client);
}

void client_records_free(Korvantis_Client *client)
{
   free(client->buffer.data);
   client->buffer = Client_Buffer{};
   // The frame ends are offsets into the buffer just freed and must go with it.
   if (client->pass) {
      client->pass->frame_ends.clear();
      client->pass->frames_walked = 0;
      client->pass->kind = nullptr;
   }
}

// Call it after the frame's records are in the buffer: the length at that moment is stored as the
// frame's end.
void client_frame_end_add(Korvantis_Client *client)
{
   client->pass->frame_ends.push_back(client->buffer.length);
}

// The former contents are dropped, not carried over. The size is held in 32 bits, so n must fit
// them.
bool client_zbuf_alloc(Korvantis_Client *client, size_t n)
{
   free(client->zbuf.data);
   client->zbuf.data = static_cast<uint8_t *>(malloc(n));
   if (!client->zbuf.data) {
      client->zbuf.size = 0;
      EINA_LOG_ERR("safety check failed: client->zbuf.data == NULL");
      return false;
   }
   client->zbuf.size = uint32_t(n);
   return true;
}

// The handle owns `data` from here on and releases it with free.
void client_zbuf_adopt(Korvantis_Client *client, uint8_t *data, uint32_t n)
{
   free(client->zbuf.data);
   client->zbuf.data = data;
   client->zbuf.size = n;
}

// Space for n bytes written directly behind the records, to be followed by client_buffer_extend
// with the bytes really written. It never grows the buffer: at capacity 65536 and length 65000 it
// serves 536 bytes and returns null for 537, where client_buffer_append is the way.
uint8_t *client_buffer_room(Korvantis_Client *client, size_t n)
{
   Client_Buffer &b = client->buffer;
   return b.data && b.capacity - b.length >= n ? b.data + b.length : nullptr;
}

void client_buffer_extend(Korvantis_Client *client, size_t n)
{
   client->buffer.length += uint32_t(n);
}

// Grows geometrically, so that a pass of many frames copies each byte about twice.
bool client_buffer_append(Korvantis_Client *client, const uint8_t *src, size_t n)
{
   Client_Buffer &b = client->buffer;
   if (n == 0) return true;
   // Compared by subtraction, as a 32-bit sum of the two could wrap.
   if (n > UINT32_MAX - b.length)
      korvantis_client_fatal("ERR: decompress: more than 4 GiB of records in one pass\n");
   size_t need = size_t(b.length) + n;
   if (need > b.capacity) {
      // For length 60000 and n 100000 the need is 160000, so 65536 doubles twice to 262144.
      size_t cap = b.capacity ? size_t(b.capacity) : 65536;
      while (cap < need) cap *= 2;
      // Doubling from 2 GiB gives 2^32, one more than the 32-bit capacity holds; the need was
      // checked above and still fits.
      if (cap > UINT32_MAX) cap = UINT32_MAX;
      // Kept apart from b.data, so that on failure the old block and its records remain with the
      // handle.
      uint8_t *tmp = static_cast<uint8_t *>(realloc(b.data, cap));
      if (!tmp) {
         EINA_LOG_ERR("safety check failed: tmp == NULL");
         return false;
      }
      b.data = tmp;
      b.capacity = uint32_t(cap);
   }
   memcpy(b.data + b.length, src, n);
   b.length += uint32_t(n);
   return true;
}

void client_lists_free(Korvantis_Client *client)
{
   Korvantis_Snapshot &s = client->snapshot;
   _list_free(&s.cores);
   _list_free(&s.sensors);
   _list_free(&s.batteries);
   _list_free(&s.network);
   _list_free(&s.file_systems);
   _list_free(&s.processes);
   // A resource stream's figures go with its lists: an hour without them has none.
   Korvantis_Resources &r = client->resources_state;
   _list_free(&r.disks);
   _list_free(&r.cgroups);
   _list_free(&r.process_cgroups);
   r = Korvantis_Resources{};
   // The index points at the nodes and records just freed, so it is cleared together with the
   // lists.
   if (client->index) {
      _index_clear(client->index->cores);
      _index_clear(client->index->sensors);
      _index_clear(client->index->batteries);
      _index_clear(client->index->network);
      _index_clear(client->index->file_systems);
      _index_clear(client->index->processes);
      _index_clear(client->index->disks);
      _index_clear(client->index->cgroups);
      _index_clear(client->index->process_cgroups);
   }
}

bool client_objects_empty(Korvantis_Client *client, uint32_t kind)
{
   return _objects(client, kind).list == nullptr;
}

// Takes over `record`, which is freed on failure. Ids may repeat: the slot keeps the first node
// and the total count, later nodes go to `more`. Three records of id 7 give a count of 3 and two
// nodes in more[7].
bool client_object_append(Korvantis_Client *client, uint32_t kind, int32_t id, void *record)
{
   Objects o = _objects(client, kind);
   Eina_List *grown = eina_list_append(o.list, record);
   Eina_List *last = eina_list_last(grown);
   // A failed append is seen by the last node not carrying the new record; the list head is left
   // as it was.
   if (!last || eina_list_data_get(last) != record) {
      EINA_LOG_ERR("safety check failed: list == NULL");
      free(record);
      return false;
   }
   o.list = grown;
   if (Client_Index_Slot *slot = client_index_slot(o.index, id)) {
      o.index.more[id].push_back(last);
      slot->count++;
      return true;
   }
   Client_Index_Slot &slot = _slot_claim(o.index, id);
   slot = {last, record, id, 1};
   return true;
}

// The nodes after the first of an id, so empty for an id held once or not at all. The reference
// holds only until that id is detached or the index cleared.
const std::vector<Eina_List *> &client_objects_more(Korvantis_Client *client, uint32_t kind,
                                                    int32_t id)
{
   static const std::vector<Eina_List *> none;
   Client_Index &index = _objects(client, kind).index;
   auto it = index.more.find(id);
   return it == index.more.end() ? none : it->second;
}

// Takes an id out of the index only: its nodes, in the order they were appended, stay in the list
// with their records until client_object_unlink is called for each.
std::vector<Eina_List *> client_objects_detach(Korvantis_Client *client, uint32_t kind, int32_t id)
{
   Client_Index &index = _objects(client, kind).index;
   Client_Index_Slot *slot = client_index_slot(index, id);
   if (!slot) return {};
   std::vector<Eina_List *> nodes{slot->first};
   if (slot->count > 1) {
      auto it = index.more.find(id);
      nodes.insert(nodes.end(), it->second.begin(), it->second.end());
      index.more.erase(it);
   }
   _slot_release(index, slot);
   return nodes;
}

// Frees the node and its record without touching the index, so the id must have been detached
// before, or its slot would point at freed memory.
void client_object_unlink(Korvantis_Client *client, uint32_t kind, Eina_List *node)
{
   Objects o = _objects(client, kind);
   void *record = eina_list_data_get(node);
   o.list = eina_list_remove_list(o.list, node);
   free(record);
}
