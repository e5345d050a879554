// The decoders: one per kind of object. Each reads its payload at the buffer's position,
// advances past it, updates the rebuilt state and fires the add and delete events.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "korvantis_client_private.h"

namespace {

// How a kind with many objects is carried and rebuilt.
struct Kind {
   uint32_t code;     // its Message_Type
   size_t size;       // record size
   size_t id_offset;  // where the i32 id lies in the record
   Eina_List *Korvantis_Snapshot::*list;
   Client_Index Client_Indexes::*index;
   int add_id;
   int del_id;
   const char *alloc_message;           // "safety check failed: ... == NULL"
   const char *word;                    // of "short %s payload"
   void (*terminate)(uint8_t *record);  // NUL at the end of every text field
   void (*refresh)(uint8_t *listed, const uint8_t *fresh);
};

Client_Buffer &_buf(Korvantis_Client *client)
{
   return client->buffer;
}

uint32_t _left(Korvantis_Client *client)
{
   return client->buffer.length - client->buffer.position;
}

const uint8_t *_at(Korvantis_Client *client)
{
   return client->buffer.data + client->buffer.position;
}

void _need(Korvantis_Client *client, size_t n, const char *word)
{
   if (_left(client) < n)
      _korvantis_client_fatal("ERR: Corrupt log stream: short %s payload\n", word);
}

float _float_read(Korvantis_Client *client)
{
   _need(client, 4, "float");
   float f;
   memcpy(&f, _at(client), 4);
   _buf(client).position += 4;
   return f;
}

// Adds v to the little-endian integer of the given width at p, wrapping at that width.
void _add_at(uint8_t *p, size_t width, uint64_t v)
{
   switch (width) {
      case 1: {
         uint8_t x;
         memcpy(&x, p, 1);
         x = uint8_t(x + v);
         memcpy(p, &x, 1);
         break;
      }
      case 2: {
         uint16_t x;
         memcpy(&x, p, 2);
         x = uint16_t(x + v);
         memcpy(p, &x, 2);
         break;
      }
      case 4: {
         uint32_t x;
         memcpy(&x, p, 4);
         x = uint32_t(x + v);
         memcpy(p, &x, 4);
         break;
      }
      default: {
         uint64_t x;
         memcpy(&x, p, 8);
         x += v;
         memcpy(p, &x, 8);
         break;
      }
   }
}

int32_t _id_of(const Kind &k, const uint8_t *record)
{
   int32_t id;
   memcpy(&id, record + k.id_offset, 4);
   return id;
}

template <size_t N>
void _nul(char (&field)[N])
{
   field[N - 1] = '\0';
}

void _core_terminate(uint8_t *r)
{
   _nul(reinterpret_cast<Core_Info *>(r)->name);
}
void _sensor_terminate(uint8_t *r)
{
   Sensor_Info *s = reinterpret_cast<Sensor_Info *>(r);
   _nul(s->name);
   _nul(s->child_name);
}
void _battery_terminate(uint8_t *r)
{
   Battery_Info *b = reinterpret_cast<Battery_Info *>(r);
   _nul(b->name);
   _nul(b->vendor);
   _nul(b->model);
}
void _iface_terminate(uint8_t *r)
{
   _nul(reinterpret_cast<Interface_Info *>(r)->name);
}
void _fs_terminate(uint8_t *r)
{
   File_System_Info *f = reinterpret_cast<File_System_Info *>(r);
   _nul(f->path);
   _nul(f->mount);
   _nul(f->type_name);
}
void _proc_terminate(uint8_t *r)
{
   Process_Record *p = reinterpret_cast<Process_Record *>(r);
   _nul(p->command);
   _nul(p->arguments);
   _nul(p->state);
   _nul(p->wchan);
   _nul(p->thread_name);
   _nul(p->path);
}

void _copy_field(uint8_t *dst, const uint8_t *src, size_t offset, size_t width)
{
   memcpy(dst + offset, src + offset, width);
}

void _core_refresh(uint8_t *d, const uint8_t *s)
{
   _copy_field(d, s, offsetof(Core_Info, percent), 1);
   _copy_field(d, s, offsetof(Core_Info, temp), 4);
   _copy_field(d, s, offsetof(Core_Info, freq), 4);
}
void _sensor_refresh(uint8_t *d, const uint8_t *s)
{
   _copy_field(d, s, offsetof(Sensor_Info, value), 8);
}
void _battery_refresh(uint8_t *d, const uint8_t *s)
{
   _copy_field(d, s, offsetof(Battery_Info, percent), 4);
   _copy_field(d, s, offsetof(Battery_Info, charge_full), 4);
   _copy_field(d, s, offsetof(Battery_Info, charge_current), 4);
}
void _iface_refresh(uint8_t *d, const uint8_t *s)
{
   _copy_field(d, s, offsetof(Interface_Info, total_in), 8);
   _copy_field(d, s, offsetof(Interface_Info, total_out), 8);
   _copy_field(d, s, offsetof(Interface_Info, rate_in), 8);
   _copy_field(d, s, offsetof(Interface_Info, rate_out), 8);
}
void _fs_refresh(uint8_t *d, const uint8_t *s)
{
   _copy_field(d, s, offsetof(File_System_Info, total), 8);
   _copy_field(d, s, offsetof(File_System_Info, used), 8);
   _copy_field(d, s, offsetof(File_System_Info, rate_1), 8);
   _copy_field(d, s, offsetof(File_System_Info, rate_2), 8);
}

const Kind _CORES = {CORES,
                     sizeof(Core_Info),
                     offsetof(Core_Info, unique_id),
                     &Korvantis_Snapshot::cores,
                     &Client_Indexes::cores,
                     KORVANTIS_EVENT_CORE_ADD,
                     KORVANTIS_EVENT_CORE_DEL,
                     "safety check failed: core == NULL",
                     "core",
                     _core_terminate,
                     _core_refresh};
const Kind _SENSORS = {SENSORS,
                       sizeof(Sensor_Info),
                       offsetof(Sensor_Info, unique_id),
                       &Korvantis_Snapshot::sensors,
                       &Client_Indexes::sensors,
                       KORVANTIS_EVENT_SENSOR_ADD,
                       KORVANTIS_EVENT_SENSOR_DEL,
                       "safety check failed: sensor == NULL",
                       "sensor",
                       _sensor_terminate,
                       _sensor_refresh};
const Kind _BATTERIES = {BATTERIES,
                         sizeof(Battery_Info),
                         offsetof(Battery_Info, unique_id),
                         &Korvantis_Snapshot::batteries,
                         &Client_Indexes::batteries,
                         KORVANTIS_EVENT_BATTERY_ADD,
                         KORVANTIS_EVENT_BATTERY_DEL,
                         "safety check failed: bat == NULL",
                         "battery",
                         _battery_terminate,
                         _battery_refresh};
const Kind _NETWORK = {NETWORK,
                       sizeof(Interface_Info),
                       offsetof(Interface_Info, unique_id),
                       &Korvantis_Snapshot::network,
                       &Client_Indexes::network,
                       KORVANTIS_EVENT_NETWORK_ADD,
                       KORVANTIS_EVENT_NETWORK_DEL,
                       "safety check failed: iface == NULL",
                       "network",
                       _iface_terminate,
                       _iface_refresh};
const Kind _FILE_SYSTEMS = {FILE_SYSTEMS,
                            sizeof(File_System_Info),
                            offsetof(File_System_Info, unique_id),
                            &Korvantis_Snapshot::file_systems,
                            &Client_Indexes::file_systems,
                            KORVANTIS_EVENT_FILE_SYSTEM_ADD,
                            KORVANTIS_EVENT_FILE_SYSTEM_DEL,
                            "safety check failed: fs == NULL",
                            "file system",
                            _fs_terminate,
                            _fs_refresh};
const Kind _PROCESSES = {PROCESSES,
                         sizeof(Process_Record),
                         offsetof(Process_Record, pid),
                         &Korvantis_Snapshot::processes,
                         &Client_Indexes::processes,
                         KORVANTIS_EVENT_PROCESS_ADD,
                         KORVANTIS_EVENT_PROCESS_DEL,
                         "safety check failed: proc == NULL",
                         "process",
                         _proc_terminate,
                         nullptr};

Eina_List *&_list(Korvantis_Client *client, const Kind &k)
{
   return client->snapshot.*(k.list);
}

Client_Index &_index(Korvantis_Client *client, const Kind &k)
{
   return client->index->*(k.index);
}

// After an allocation failure the rest of the message is skipped, so that the next record
// is read at its own start.
void _skip_records(Korvantis_Client *client, const Kind &k, uint32_t left)
{
   uint64_t bytes = uint64_t(left) * k.size;
   uint32_t room = _left(client);
   _buf(client).position += bytes < room ? uint32_t(bytes) : room;
}

// Copies one record from the stream; NULL (rest of the message skipped) when allocation
// fails. The caller has checked the length.
uint8_t *_record_take(Korvantis_Client *client, const Kind &k, uint32_t left)
{
   uint8_t *record = static_cast<uint8_t *>(malloc(k.size));
   if (!record) {
      EINA_LOG_ERR("%s", k.alloc_message);
      _skip_records(client, k, left);
      return nullptr;
   }
   memcpy(record, _at(client), k.size);
   _buf(client).position += uint32_t(k.size);
   k.terminate(record);
   return record;
}

// Appends a record to the kind's list and index; false (record freed) when the list node
// cannot be allocated.
bool _append(Korvantis_Client *client, const Kind &k, uint8_t *record)
{
   Eina_List *&list = _list(client, k);
   Eina_List *grown = eina_list_append(list, record);
   Eina_List *last = eina_list_last(grown);
   if (!last || eina_list_data_get(last) != record) {
      EINA_LOG_ERR("safety check failed: list == NULL");
      free(record);
      return false;
   }
   list = grown;
   _index(client, k)[_id_of(k, record)].push_back(last);
   return true;
}

const std::vector<Eina_List *> *_matches(Korvantis_Client *client, const Kind &k, int32_t id)
{
   Client_Index &index = _index(client, k);
   auto it = index.find(id);
   return it == index.end() ? nullptr : &it->second;
}

// Refresh and add of the kinds with many objects, processes included.
void _records(Korvantis_Client *client, const Kind &k, const char *short_message)
{
   bool add = client->message.kind == MESSAGE_ADD;
   bool was_empty = _list(client, k) == nullptr;
   uint32_t count = client->message.number;
   for (uint32_t i = 0; i < count; i++) {
      if (_left(client) < k.size) {
         if (short_message) _korvantis_client_fatal("%s", short_message);
         _need(client, k.size, k.word);
      }
      uint8_t *record = _record_take(client, k, count - i);
      if (!record) return;
      if (add) {
         if (_append(client, k, record)) _client_event_deliver(client, k.add_id, record);
         continue;
      }
      bool processes = k.code == PROCESSES;
      if (was_empty || (processes && _list(client, k) == nullptr)) {
         _append(client, k, record);
         continue;
      }
      const std::vector<Eina_List *> *nodes = _matches(client, k, _id_of(k, record));
      if (processes) {
         if (nodes && !nodes->empty()) {
            memcpy(eina_list_data_get(nodes->front()), record, k.size);
            free(record);
         } else {
            _append(client, k, record);
         }
         continue;
      }
      if (nodes)
         for (Eina_List *node : *nodes)
            k.refresh(static_cast<uint8_t *>(eina_list_data_get(node)), record);
      free(record);
   }
   client->snapshot.changed |= k.code;
}

void _delete(Korvantis_Client *client, const Kind &k)
{
   int32_t id = int32_t(client->message.number);
   Client_Index &index = _index(client, k);
   auto it = index.find(id);
   if (it != index.end()) {
      std::vector<Eina_List *> nodes = std::move(it->second);
      index.erase(it);
      for (Eina_List *node : nodes) {
         void *record = eina_list_data_get(node);
         _client_event_deliver(client, k.del_id, record);
         _list(client, k) = eina_list_remove_list(_list(client, k), node);
         free(record);
      }
   }
   client->snapshot.changed |= k.code;
}

// Applies a change to every listed object of the message's id.
template <typename F>
void _each_match(Korvantis_Client *client, const Kind &k, F apply)
{
   const std::vector<Eina_List *> *nodes = _matches(client, k, int32_t(client->message.number));
   if (nodes)
      for (Eina_List *node : *nodes) apply(static_cast<uint8_t *>(eina_list_data_get(node)));
   client->snapshot.changed |= k.code;
}

template <typename F>
void _many(Korvantis_Client *client, const Kind &k, F change)
{
   switch (client->message.kind) {
      case MESSAGE_REFRESH:
      case MESSAGE_ADD:
         _records(client, k, nullptr);
         break;
      case MESSAGE_CHANGE:
         change();
         break;
      case MESSAGE_DEL:
         _delete(client, k);
         break;
      default:
         break;
   }
}

// An integer change applied at a fixed offset and width.
void _int_change(Korvantis_Client *client, const Kind &k, size_t offset, size_t width)
{
   uint64_t v = uint64_t(change_value_read(client));
   _each_match(client, k, [&](uint8_t *r) { _add_at(r + offset, width, v); });
}

// Process fields by change code 34..65.
enum class Apply { INT, PAGES, FLAG, TEXT, DOUBLE };
struct Process_Field {
   size_t offset;
   size_t width;
   Apply apply;
};

#define PF(field, apply)                                                           \
   {                                                                               \
      offsetof(Process_Record, field), sizeof(Process_Record::field), Apply::apply \
   }
const Process_Field _PROCESS_FIELDS[] = {
   PF(ppid, INT),        PF(uid, INT),           PF(nice, INT),
   PF(priority, INT),    PF(cpu_id, INT),        PF(num_threads, INT),
   PF(cpu_time, INT),    PF(run_time, INT),      PF(start, INT),
   PF(mem_size, PAGES),  PF(mem_rss, PAGES),     PF(mem_shared, PAGES),
   PF(mem_virt, PAGES),  PF(rate_1, INT),        PF(rate_2, INT),
   PF(rate_3, INT),      PF(rate_4, INT),        PF(command, TEXT),
   PF(arguments, TEXT),  PF(state, TEXT),        PF(wchan, TEXT),
   PF(num_files, INT),   PF(is_idle, FLAG),      PF(is_kernel, FLAG),
   PF(is_initial, FLAG), PF(tid, INT),           PF(thread_name, TEXT),
   PF(extra_count, INT), PF(threads_count, INT), PF(children_count, INT),
   PF(path, TEXT),       PF(cpu_usage, DOUBLE),
};
#undef PF
static_assert(sizeof(_PROCESS_FIELDS) / sizeof(_PROCESS_FIELDS[0]) == 65 - 34 + 1);

uint8_t *_process_first(Korvantis_Client *client)
{
   const std::vector<Eina_List *> *nodes =
      _matches(client, _PROCESSES, int32_t(client->message.number));
   if (!nodes || nodes->empty()) return nullptr;
   return static_cast<uint8_t *>(eina_list_data_get(nodes->front()));
}

void _process_change(Korvantis_Client *client)
{
   const Process_Field &f = _PROCESS_FIELDS[client->message.type - 34];
   if (client->change_type == CHANGE_STRING) {
      uint32_t left = _left(client);
      if (left == 0) _korvantis_client_fatal("ERR: Corrupt log stream: short string payload\n");
      const uint8_t *text = _at(client);
      const uint8_t *nul = static_cast<const uint8_t *>(memchr(text, 0, left));
      if (!nul) _korvantis_client_fatal("ERR: Corrupt log stream: unterminated string payload\n");
      size_t len = size_t(nul - text);
      _buf(client).position += uint32_t(len + 1);
      uint8_t *proc = _process_first(client);
      if (proc && f.apply == Apply::TEXT) {
         size_t n = std::min(len, f.width - 1);
         memcpy(proc + f.offset, text, n);
         memset(proc + f.offset + n, 0, f.width - n);
      }
      return;
   }
   int64_t v = change_value_read(client);
   uint8_t *proc = _process_first(client);
   if (!proc) return;
   uint8_t *p = proc + f.offset;
   switch (f.apply) {
      case Apply::INT:
         _add_at(p, f.width, uint64_t(v));
         break;
      case Apply::PAGES:
         _add_at(p, f.width, uint64_t(v) << 12);
         break;
      case Apply::FLAG:
         *p = (uint64_t(*p) + uint64_t(v)) != 0 ? 1 : 0;
         break;
      case Apply::DOUBLE: {
         double d;
         memcpy(&d, p, 8);
         d += double(v);
         memcpy(p, &d, 8);
         break;
      }
      case Apply::TEXT:
         break;
   }
}

}  // namespace

int64_t change_value_read(Korvantis_Client *client)
{
   uint32_t left = _left(client);
   const uint8_t *p = _at(client);
   switch (client->change_type) {
      case CHANGE_I8: {
         if (left < 1)
            _korvantis_client_fatal("ERR: Corrupt log stream: short CHANGE_I8 payload\n");
         int8_t v;
         memcpy(&v, p, 1);
         _buf(client).position += 1;
         return v;
      }
      case CHANGE_I16: {
         if (left < 2)
            _korvantis_client_fatal("ERR: Corrupt log stream: short CHANGE_I16 payload\n");
         int16_t v;
         memcpy(&v, p, 2);
         _buf(client).position += 2;
         return v;
      }
      case CHANGE_I32: {
         if (left < 4)
            _korvantis_client_fatal("ERR: Corrupt log stream: short CHANGE_I32 payload\n");
         int32_t v;
         memcpy(&v, p, 4);
         _buf(client).position += 4;
         return v;
      }
      case CHANGE_I64: {
         if (left < 8)
            _korvantis_client_fatal("ERR: Corrupt log stream: short CHANGE_I64 payload\n");
         int64_t v;
         memcpy(&v, p, 8);
         _buf(client).position += 8;
         return v;
      }
      default:
         _korvantis_client_fatal("Not supported!\n");
   }
}

void message_cores(Korvantis_Client *client)
{
   _many(client, _CORES, [&] {
      switch (client->message.type) {
         case CORE_PERCENT:
            _int_change(client, _CORES, offsetof(Core_Info, percent), 1);
            break;
         case CORE_TEMPERATURE:
            _int_change(client, _CORES, offsetof(Core_Info, temp), 4);
            break;
         case CORE_FREQUENCY:
            _int_change(client, _CORES, offsetof(Core_Info, freq), 4);
            break;
         default:
            break;
      }
   });
}

void message_sensors(Korvantis_Client *client)
{
   _many(client, _SENSORS, [&] {
      float f = _float_read(client);
      if (client->message.type != SENSOR_VALUE) return;
      _each_match(client, _SENSORS, [&](uint8_t *r) {
         Sensor_Info *s = reinterpret_cast<Sensor_Info *>(r);
         double sum = s->value + double(f);
         s->value = sum < 0 ? 0 : sum;
      });
   });
}

void message_batteries(Korvantis_Client *client)
{
   _many(client, _BATTERIES, [&] {
      float f = 0;
      int64_t v = 0;
      if (client->change_type == CHANGE_FLOAT)
         f = _float_read(client);
      else
         v = change_value_read(client);
      _each_match(client, _BATTERIES, [&](uint8_t *r) {
         Battery_Info *b = reinterpret_cast<Battery_Info *>(r);
         switch (client->message.type) {
            case BATTERY_CHARGE_FULL:
               b->charge_full = uint32_t(b->charge_full + uint64_t(v));
               break;
            case BATTERY_CHARGE_CURRENT:
               b->charge_current = uint32_t(b->charge_current + uint64_t(v));
               break;
            case BATTERY_PERCENT: {
               float sum = b->percent + f;
               b->percent = sum < 0 ? 0 : sum;
               break;
            }
            default:
               break;
         }
      });
   });
}

void message_network(Korvantis_Client *client)
{
   _many(client, _NETWORK, [&] {
      switch (client->message.type) {
         case NETWORK_TOTAL_IN:
            _int_change(client, _NETWORK, offsetof(Interface_Info, total_in), 8);
            break;
         case NETWORK_TOTAL_OUT:
            _int_change(client, _NETWORK, offsetof(Interface_Info, total_out), 8);
            break;
         case NETWORK_RATE_IN:
            _int_change(client, _NETWORK, offsetof(Interface_Info, rate_in), 8);
            break;
         case NETWORK_RATE_OUT:
            _int_change(client, _NETWORK, offsetof(Interface_Info, rate_out), 8);
            break;
         default:
            break;
      }
   });
}

void message_file_system(Korvantis_Client *client)
{
   _many(client, _FILE_SYSTEMS, [&] {
      size_t offset;
      switch (client->message.type) {
         case FILE_SYSTEM_TOTAL:
            offset = offsetof(File_System_Info, total);
            break;
         case FILE_SYSTEM_USED:
            offset = offsetof(File_System_Info, used);
            break;
         case FILE_SYSTEM_RATE_1:
            offset = offsetof(File_System_Info, rate_1);
            break;
         case FILE_SYSTEM_RATE_2:
            offset = offsetof(File_System_Info, rate_2);
            break;
         default:
            return;
      }
      _int_change(client, _FILE_SYSTEMS, offset, 8);
   });
}

void message_processes(Korvantis_Client *client)
{
   switch (client->message.kind) {
      case MESSAGE_REFRESH:
         _records(client, _PROCESSES, "ERR: Corrupt log stream: short process refresh payload\n");
         break;
      case MESSAGE_ADD:
         _records(client, _PROCESSES, "ERR: Corrupt log stream: short process add payload\n");
         break;
      case MESSAGE_CHANGE:
         if (client->message.type >= 34 && client->message.type <= 65) _process_change(client);
         client->snapshot.changed |= PROCESSES;
         break;
      case MESSAGE_DEL:
         _delete(client, _PROCESSES);
         break;
      default:
         break;
   }
}

void message_memory(Korvantis_Client *client)
{
   Memory_Info &m = client->snapshot.memory;
   switch (client->message.kind) {
      case MESSAGE_REFRESH:
         _need(client, sizeof(Memory_Info), "memory");
         memcpy(&m, _at(client), sizeof(Memory_Info));
         _buf(client).position += sizeof(Memory_Info);
         break;
      case MESSAGE_CHANGE: {
         uint64_t v = uint64_t(change_value_read(client)) << 12;
         uint32_t number = client->message.number;
         switch (client->message.type) {
            case MEMORY_TOTAL:
               m.total += v;
               break;
            case MEMORY_USED:
               m.used += v;
               break;
            case MEMORY_CACHED:
               m.cached += v;
               break;
            case MEMORY_BUFFERED:
               m.buffered += v;
               break;
            case MEMORY_SHARED:
               m.shared += v;
               break;
            case MEMORY_SWAP_TOTAL:
               m.swap_total += v;
               break;
            case MEMORY_SWAP_USED:
               m.swap_used += v;
               break;
            // An entry beyond the eight of the record is consumed and ignored.
            case MEMORY_VIDEO_TOTAL:
               if (number < KORVANTIS_VIDEO_MAX) m.video[number].total += v;
               break;
            case MEMORY_VIDEO_USED:
               if (number < KORVANTIS_VIDEO_MAX) m.video[number].used += v;
               break;
            default:
               break;
         }
         break;
      }
      default:
         return;
   }
   client->snapshot.changed |= MEMORY;
}

void message_power(Korvantis_Client *client)
{
   Korvantis_Snapshot &s = client->snapshot;
   switch (client->message.kind) {
      case MESSAGE_REFRESH:
         _need(client, 1, "power");
         s.power = *_at(client);
         _buf(client).position += 1;
         break;
      case MESSAGE_CHANGE:
         if (client->message.type != POWER_AC) return;
         _need(client, 1, "power");
         s.power = *_at(client);
         _buf(client).position += 1;
         _client_event_deliver(
            client, s.power ? KORVANTIS_EVENT_POWER_ADD : KORVANTIS_EVENT_POWER_DEL, &s.power);
         break;
      default:
         return;
   }
   s.changed |= POWER;
}
