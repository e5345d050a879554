// The decoders: one per kind of object. Each reads its payload at the buffer's position,
// advances past it, updates the rebuilt state and fires the add and delete events. Record
// sizes, ids and every change field (offset, width, how its value applies) come from the
// stream's tables; what is kept here is how the client keeps each kind.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "client/client_handle.h"

namespace {

uint32_t _left(Korvantis_Client *client)
{
   return client->buffer.length - client->buffer.position;
}

const uint8_t *_at(Korvantis_Client *client)
{
   return client->buffer.data + client->buffer.position;
}

void _advance(Korvantis_Client *client, size_t n)
{
   client->buffer.position += uint32_t(n);
}

void _need(Korvantis_Client *client, size_t n, const char *word)
{
   if (_left(client) < n)
      korvantis_client_fatal("ERR: Corrupt log stream: short %s payload\n", word);
}

float _float_read(Korvantis_Client *client)
{
   _need(client, 4, "float");
   float f;
   memcpy(&f, _at(client), 4);
   _advance(client, 4);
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

// Adds f to the float or double of the given width at p; a sum below 0 becomes 0.
void _add_clamped_at(uint8_t *p, size_t width, float f)
{
   if (width == 4) {
      float x;
      memcpy(&x, p, 4);
      float sum = x + f;
      x = sum < 0 ? 0 : sum;
      memcpy(p, &x, 4);
   } else {
      double x;
      memcpy(&x, p, 8);
      double sum = x + double(f);
      x = sum < 0 ? 0 : sum;
      memcpy(p, &x, 8);
   }
}

// The value of one change record: an integer or a float, the other part 0.
struct Value {
   int64_t i;
   float f;
};

// Applies a change value to a field of a record.
void _field_apply(uint8_t *record, const Stream_Field &f, const Value &v)
{
   uint8_t *p = record + f.offset;
   switch (f.encoding) {
      case FIELD_INT:
         _add_at(p, f.width, uint64_t(v.i));
         break;
      case FIELD_PAGES:
      case FIELD_PROCESS_PAGES:
         _add_at(p, f.width, uint64_t(v.i) << KORVANTIS_STREAM_PAGE_SHIFT);
         break;
      case FIELD_FLOAT:
         _add_clamped_at(p, f.width, v.f);
         break;
      case FIELD_FLAG:
         *p = (uint64_t(*p) + uint64_t(v.i)) != 0 ? 1 : 0;
         break;
      case FIELD_DOUBLE: {
         double d;
         memcpy(&d, p, 8);
         d += double(v.i);
         memcpy(p, &d, 8);
         break;
      }
      case FIELD_BYTE:  // the AC state, applied by its own decoder
      case FIELD_TEXT:  // a text field takes only a CHANGE_STRING
         break;
   }
}

bool _has_encoding(const Stream_Kind &sk, Field_Encoding encoding)
{
   for (size_t i = 0; i < sk.field_count; i++)
      if (sk.fields[i].encoding == encoding) return true;
   return false;
}

bool _all_encoding(const Stream_Kind &sk, Field_Encoding encoding)
{
   for (size_t i = 0; i < sk.field_count; i++)
      if (sk.fields[i].encoding != encoding) return false;
   return sk.field_count > 0;
}

// How the value of a change of this kind is read, told by the kind's fields.
struct Value_Rule {
   bool float_always;   // only float fields: a float, whatever the change type
   bool float_by_type;  // float fields among others: a float when the change type says so
   bool text;           // text fields: a CHANGE_STRING is read as a text
};

Value_Rule _value_rule(const Stream_Kind &sk)
{
   return {_all_encoding(sk, FIELD_FLOAT), _has_encoding(sk, FIELD_FLOAT),
           _has_encoding(sk, FIELD_TEXT)};
}

// change_value_read, inline where every change record comes.
inline int64_t _integer_read(Korvantis_Client *client)
{
   uint32_t left = _left(client);
   const uint8_t *p = _at(client);
   switch (client->change_type) {
      case CHANGE_I8: {
         if (left < 1) korvantis_client_fatal("ERR: Corrupt log stream: short CHANGE_I8 payload\n");
         int8_t v;
         memcpy(&v, p, 1);
         _advance(client, 1);
         return v;
      }
      case CHANGE_I16: {
         if (left < 2)
            korvantis_client_fatal("ERR: Corrupt log stream: short CHANGE_I16 payload\n");
         int16_t v;
         memcpy(&v, p, 2);
         _advance(client, 2);
         return v;
      }
      case CHANGE_I32: {
         if (left < 4)
            korvantis_client_fatal("ERR: Corrupt log stream: short CHANGE_I32 payload\n");
         int32_t v;
         memcpy(&v, p, 4);
         _advance(client, 4);
         return v;
      }
      case CHANGE_I64: {
         if (left < 8)
            korvantis_client_fatal("ERR: Corrupt log stream: short CHANGE_I64 payload\n");
         int64_t v;
         memcpy(&v, p, 8);
         _advance(client, 8);
         return v;
      }
      default:
         korvantis_client_fatal("Not supported!\n");
   }
}

Value _value_read(Korvantis_Client *client, const Value_Rule &rule)
{
   if (rule.float_always || (rule.float_by_type && client->change_type == CHANGE_FLOAT))
      return {0, _float_read(client)};
   return {_integer_read(client), 0};
}

// How the client keeps a kind with many objects; the stream's description of the kind and
// the rule of its change values are looked up once.
struct Kind {
   uint32_t code;  // its Message_Type
   int add_id;
   int del_id;
   const char *alloc_message;           // "safety check failed: ... == NULL"
   const char *word;                    // of "short %s payload"
   void (*terminate)(uint8_t *record);  // NUL at the end of every text field
   // Processes: a refresh replaces whole records and adds unlisted ones, a change applies to
   // the first object of the id only, and a short record has messages of its own.
   bool processes;
   const Stream_Kind *stream;
   Value_Rule rule;
};

// The stream's tables are constant data, ready before any dynamic initialisation.
Kind _kind(uint32_t code, int add_id, int del_id, const char *alloc_message, const char *word,
           void (*terminate)(uint8_t *), bool processes)
{
   const Stream_Kind *sk = stream_kind(korvantis_log_format, code);
   return {code, add_id, del_id, alloc_message, word, terminate, processes, sk, _value_rule(*sk)};
}

int32_t _id_of(const Stream_Kind &sk, const uint8_t *record)
{
   int32_t id;
   memcpy(&id, record + sk.id_offset, 4);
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

const Kind _cores = _kind(CORES, KORVANTIS_EVENT_CORE_ADD, KORVANTIS_EVENT_CORE_DEL,
                          "safety check failed: core == NULL", "core", _core_terminate, false);
const Kind _sensors =
   _kind(SENSORS, KORVANTIS_EVENT_SENSOR_ADD, KORVANTIS_EVENT_SENSOR_DEL,
         "safety check failed: sensor == NULL", "sensor", _sensor_terminate, false);
const Kind _batteries =
   _kind(BATTERIES, KORVANTIS_EVENT_BATTERY_ADD, KORVANTIS_EVENT_BATTERY_DEL,
         "safety check failed: bat == NULL", "battery", _battery_terminate, false);
const Kind _network =
   _kind(NETWORK, KORVANTIS_EVENT_NETWORK_ADD, KORVANTIS_EVENT_NETWORK_DEL,
         "safety check failed: iface == NULL", "network", _iface_terminate, false);
const Kind _file_systems =
   _kind(FILE_SYSTEMS, KORVANTIS_EVENT_FILE_SYSTEM_ADD, KORVANTIS_EVENT_FILE_SYSTEM_DEL,
         "safety check failed: fs == NULL", "file system", _fs_terminate, false);
const Kind _processes =
   _kind(PROCESSES, KORVANTIS_EVENT_PROCESS_ADD, KORVANTIS_EVENT_PROCESS_DEL,
         "safety check failed: proc == NULL", "process", _proc_terminate, true);

// The resource stream's kinds with many objects: no events of their own.
Kind _resource_kind(uint32_t code, const char *alloc_message, const char *word,
                    void (*terminate)(uint8_t *), bool processes)
{
   const Stream_Kind *sk = stream_kind(korvantis_resource_format, code);
   return {code, 0, 0, alloc_message, word, terminate, processes, sk, _value_rule(*sk)};
}

void _disk_terminate(uint8_t *r)
{
   _nul(reinterpret_cast<Disk_Info *>(r)->name);
}
void _cgroup_terminate(uint8_t *r)
{
   _nul(reinterpret_cast<Cgroup_Info *>(r)->path);
}
void _process_cgroup_terminate(uint8_t *r)
{
   _nul(reinterpret_cast<Process_Cgroup *>(r)->path);
}

const Kind _disks = _resource_kind(RESOURCE_DISKS, "safety check failed: disk == NULL", "disk",
                                   _disk_terminate, false);
const Kind _cgroups = _resource_kind(RESOURCE_CGROUPS, "safety check failed: cgroup == NULL",
                                     "cgroup", _cgroup_terminate, false);
// A process's group as a process: the whole record replaced, an unlisted one added.
const Kind _process_cgroups =
   _resource_kind(RESOURCE_PROCESS_CGROUPS, "safety check failed: cgroup == NULL", "process cgroup",
                  _process_cgroup_terminate, true);

// After an allocation failure the rest of the message is skipped, so that the next record
// is read at its own start.
void _skip_records(Korvantis_Client *client, size_t size, uint32_t left)
{
   uint64_t bytes = uint64_t(left) * size;
   uint32_t room = _left(client);
   _advance(client, bytes < room ? uint32_t(bytes) : room);
}

// Copies one record from the stream; NULL (rest of the message skipped) when allocation
// fails. The caller has checked the length.
uint8_t *_record_take(Korvantis_Client *client, const Kind &k, size_t size, uint32_t left)
{
   uint8_t *record = static_cast<uint8_t *>(malloc(size));
   if (!record) {
      EINA_LOG_ERR("%s", k.alloc_message);
      _skip_records(client, size, left);
      return nullptr;
   }
   memcpy(record, _at(client), size);
   _advance(client, size);
   k.terminate(record);
   return record;
}

// A refresh of a listed object takes the values of the fields that change records carry.
void _refresh_fields(uint8_t *listed, const uint8_t *fresh, const Stream_Kind &sk)
{
   for (size_t i = 0; i < sk.field_count; i++) {
      const Stream_Field &f = sk.fields[i];
      memcpy(listed + f.offset, fresh + f.offset, f.width);
   }
}

// Refresh and add of the kinds with many objects, processes included.
void _records(Korvantis_Client *client, const Kind &k, const char *short_message)
{
   const Stream_Kind &sk = *k.stream;
   size_t size = sk.record_size;
   bool add = client->message.kind == MESSAGE_ADD;
   bool was_empty = client_objects_empty(client, k.code);
   uint32_t count = client->message.number;
   for (uint32_t i = 0; i < count; i++) {
      if (_left(client) < size) {
         if (short_message) korvantis_client_fatal("%s", short_message);
         _need(client, size, k.word);
      }
      // A listed process takes the refreshed record in place, without a copy of its own.
      if (k.processes && !add && !was_empty) {
         const Client_Index_Slot *listed =
            client_objects_find(client, k.code, _id_of(sk, _at(client)));
         if (listed) {
            uint8_t *record = static_cast<uint8_t *>(listed->record);
            memcpy(record, _at(client), size);
            _advance(client, size);
            k.terminate(record);
            continue;
         }
      }
      uint8_t *record = _record_take(client, k, size, count - i);
      if (!record) return;
      int32_t id = _id_of(sk, record);
      if (add) {
         if (client_object_append(client, k.code, id, record))
            client_event_deliver(client, k.add_id, record);
         continue;
      }
      if (was_empty || (k.processes && client_objects_empty(client, k.code))) {
         client_object_append(client, k.code, id, record);
         continue;
      }
      if (k.processes) {
         client_object_append(client, k.code, id, record);
         continue;
      }
      client_objects_each(client, k.code, id, false,
                          [&](uint8_t *listed) { _refresh_fields(listed, record, sk); });
      free(record);
   }
   client->snapshot.changed |= k.code;
}

void _delete(Korvantis_Client *client, const Kind &k)
{
   int32_t id = int32_t(client->message.number);
   for (Eina_List *node : client_objects_detach(client, k.code, id)) {
      client_event_deliver(client, k.del_id, eina_list_data_get(node));
      client_object_unlink(client, k.code, node);
   }
   client->snapshot.changed |= k.code;
}

// A CHANGE_STRING: the new text, cut to the field's size with a terminating NUL.
void _text_change(Korvantis_Client *client, const Kind &k, const Stream_Field &f)
{
   uint32_t left = _left(client);
   if (left == 0) korvantis_client_fatal("ERR: Corrupt log stream: short string payload\n");
   const uint8_t *text = _at(client);
   const uint8_t *nul = static_cast<const uint8_t *>(memchr(text, 0, left));
   if (!nul) korvantis_client_fatal("ERR: Corrupt log stream: unterminated string payload\n");
   size_t len = size_t(nul - text);
   _advance(client, len + 1);
   if (f.encoding != FIELD_TEXT) return;
   client_objects_each(client, k.code, int32_t(client->message.number), k.processes,
                       [&](uint8_t *record) {
                          size_t n = std::min(len, size_t(f.width) - 1);
                          memcpy(record + f.offset, text, n);
                          memset(record + f.offset + n, 0, f.width - n);
                       });
}

// A change of one field of the objects of the message's id. The value is consumed even when
// no object matches.
void _change(Korvantis_Client *client, const Kind &k)
{
   const Stream_Field *f = client->change_field;
   if (k.rule.text && client->change_type == CHANGE_STRING) {
      _text_change(client, k, *f);
   } else {
      Value v = _value_read(client, k.rule);
      client_objects_each(client, k.code, int32_t(client->message.number), k.processes,
                          [&](uint8_t *record) { _field_apply(record, *f, v); });
   }
   client->snapshot.changed |= k.code;
}

void _many(Korvantis_Client *client, const Kind &k, const char *short_refresh = nullptr,
           const char *short_add = nullptr)
{
   switch (client->message.kind) {
      case MESSAGE_REFRESH:
         _records(client, k, short_refresh);
         break;
      case MESSAGE_ADD:
         _records(client, k, short_add);
         break;
      case MESSAGE_CHANGE:
         _change(client, k);
         break;
      case MESSAGE_DEL:
         _delete(client, k);
         break;
      default:
         break;
   }
}

}  // namespace

int64_t change_value_read(Korvantis_Client *client)
{
   return _integer_read(client);
}

void message_cores(Korvantis_Client *client)
{
   _many(client, _cores);
}

void message_sensors(Korvantis_Client *client)
{
   _many(client, _sensors);
}

void message_batteries(Korvantis_Client *client)
{
   _many(client, _batteries);
}

void message_network(Korvantis_Client *client)
{
   _many(client, _network);
}

void message_file_system(Korvantis_Client *client)
{
   _many(client, _file_systems);
}

void message_processes(Korvantis_Client *client)
{
   _many(client, _processes, "ERR: Corrupt log stream: short process refresh payload\n",
         "ERR: Corrupt log stream: short process add payload\n");
}

namespace {

// One object without an id: a refresh takes the whole record, a change applies to its field
// (for a field with a stride, to the entry the message's number names; an entry beyond those
// of the record is consumed and ignored). False for any other message.
bool _single(Korvantis_Client *client, uint8_t *record, uint32_t code, const char *word)
{
   switch (client->message.kind) {
      case MESSAGE_REFRESH: {
         size_t size = stream_object_size(*client->format, code);
         _need(client, size, word);
         memcpy(record, _at(client), size);
         _advance(client, size);
         return true;
      }
      case MESSAGE_CHANGE: {
         Value v = {change_value_read(client), 0};
         const Stream_Field *f = stream_field(*client->format, client->message.type);
         if (!f) return true;
         uint32_t number = client->message.number;
         if (f->stride == 0)
            _field_apply(record, *f, v);
         else if (number < f->count)
            _field_apply(record + size_t(f->stride) * number, *f, v);
         return true;
      }
      default:
         return false;
   }
}

template <typename T>
void _resource_single(Korvantis_Client *client, T &record, uint32_t code, const char *word)
{
   _single(client, reinterpret_cast<uint8_t *>(&record), code, word);
}

void _pressure(Korvantis_Client *client)
{
   _resource_single(client, client->resources_state.pressure, RESOURCE_PRESSURE, "pressure");
}
void _load(Korvantis_Client *client)
{
   _resource_single(client, client->resources_state.load, RESOURCE_LOAD, "load");
}
void _net_counters(Korvantis_Client *client)
{
   _resource_single(client, client->resources_state.net_counters, RESOURCE_NET_COUNTERS,
                    "net counters");
}
void _cgroup_tree(Korvantis_Client *client)
{
   _resource_single(client, client->resources_state.cgroup_tree, RESOURCE_CGROUP_TREE,
                    "cgroup tree");
}
void _disks_many(Korvantis_Client *client)
{
   _many(client, _disks);
}
void _cgroups_many(Korvantis_Client *client)
{
   _many(client, _cgroups);
}
void _process_cgroups_many(Korvantis_Client *client)
{
   _many(client, _process_cgroups);
}

}  // namespace

void message_memory(Korvantis_Client *client)
{
   Korvantis_Snapshot &s = client->snapshot;
   if (_single(client, reinterpret_cast<uint8_t *>(&s.memory), MEMORY, "memory"))
      s.changed |= MEMORY;
}

void message_power(Korvantis_Client *client)
{
   Korvantis_Snapshot &s = client->snapshot;
   switch (client->message.kind) {
      case MESSAGE_REFRESH:
         _need(client, 1, "power");
         s.power = *_at(client);
         _advance(client, 1);
         break;
      case MESSAGE_CHANGE: {
         // The byte is the new state itself, whatever the change type.
         const Stream_Field *f = stream_field(*client->format, client->message.type);
         if (!f || f->encoding != FIELD_BYTE) return;
         _need(client, 1, "power");
         s.power = *_at(client);
         _advance(client, 1);
         client_event_deliver(
            client, s.power ? KORVANTIS_EVENT_POWER_ADD : KORVANTIS_EVENT_POWER_DEL, &s.power);
         break;
      }
      default:
         return;
   }
   s.changed |= POWER;
}

Client_Decoder client_decoder(uint32_t kind)
{
   switch (kind) {
      case CORES:
         return message_cores;
      case MEMORY:
         return message_memory;
      case SENSORS:
         return message_sensors;
      case POWER:
         return message_power;
      case BATTERIES:
         return message_batteries;
      case NETWORK:
         return message_network;
      case FILE_SYSTEMS:
         return message_file_system;
      case PROCESSES:
         return message_processes;
      default:
         return nullptr;
   }
}

Client_Decoder client_decoder(const Stream_Format &format, uint32_t kind)
{
   if (&format != &korvantis_resource_format) return client_decoder(kind);
   switch (kind) {
      case RESOURCE_PRESSURE:
         return _pressure;
      case RESOURCE_LOAD:
         return _load;
      case RESOURCE_NET_COUNTERS:
         return _net_counters;
      case RESOURCE_DISKS:
         return _disks_many;
      case RESOURCE_CGROUP_TREE:
         return _cgroup_tree;
      case RESOURCE_CGROUPS:
         return _cgroups_many;
      case RESOURCE_PROCESS_CGROUPS:
         return _process_cgroups_many;
      default:
         return nullptr;
   }
}
