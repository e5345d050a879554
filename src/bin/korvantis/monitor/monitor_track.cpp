// The tracking-table pass and the per-second rates.
#include "monitor/monitor_track.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "monitor/monitor_change.h"
#include "daemon/uid.h"

namespace {

// The id sits at a byte offset inside an untyped record, so it is copied out with memcpy, which
// needs no alignment.
int32_t _id_get(const Monitor_Kind &kind, const uint8_t *record)
{
   int32_t id;
   memcpy(&id, record + kind.stream->id_offset, sizeof(id));
   return id;
}

void _id_set(const Monitor_Kind &kind, uint8_t *record, int32_t id)
{
   memcpy(record + kind.stream->id_offset, &id, sizeof(id));
}

// The copy comes from malloc because the table frees its values with free. A null return leaves
// the object untracked for now.
uint8_t *_copy(const Monitor_Kind &kind, const uint8_t *record)
{
   auto *copy = static_cast<uint8_t *>(malloc(kind.stream->record_size));
   if (!copy) {
      EINA_LOG_ERR("safety check failed: copy == NULL");
      return nullptr;
   }
   memcpy(copy, record, kind.stream->record_size);
   return copy;
}

// `number` depends on the message: the count of records for MESSAGE_REFRESH and MESSAGE_ADD, the
// object's id for MESSAGE_DEL.
Message_Header _message(const Monitor_Kind &kind, uint32_t message, uint32_t number)
{
   return Message_Header{message, kind.stream->type, number};
}

// Stores a copy of every fresh record with a new id; nothing is written (the first tick is
// a snapshot tick, whose list shows them).
void _table_fill(Korvantis *korvantis, Eina_Hash *table, const Monitor_Kind &kind,
                 const std::vector<uint8_t *> &records, const std::vector<std::string> &keys,
                 const Monitor_Target &target)
{
   for (size_t i = 0; i < records.size(); i++) {
      if (!records[i]) continue;
      uint8_t *copy = _copy(kind, records[i]);
      if (!copy) continue;  // found new below, and added
      if (kind.prepare) kind.prepare(korvantis, copy, keys[i]);
      int32_t id = unique_id_find(target.ids);
      _id_set(kind, copy, id);
      if (!eina_hash_add(table, keys[i].c_str(), copy)) {
         if (id >= 0) unique_id_release(target.ids, id);
         free(copy);
      }
   }
}

void _list_write(Korvantis *korvantis, Eina_Hash *table, const Monitor_Kind &kind,
                 const Monitor_Target &target)
{
   std::vector<uint8_t *> all;
   all.reserve(size_t(eina_hash_population(table)));
   Eina_Iterator *it = eina_hash_iterator_data_new(table);
   void *data;
   if (it) {
      EINA_ITERATOR_FOREACH(it, data) all.push_back(static_cast<uint8_t *>(data));
      eina_iterator_free(it);
   }
   if (all.empty()) return;
   std::sort(all.begin(), all.end(), kind.before);
   Eina_List *list = nullptr;
   for (uint8_t *record : all) list = eina_list_append(list, record);
   uint32_t count = eina_list_count(list);
   log_stream_list_write(korvantis, target.stream, EVENT_MESSAGE,
                         _message(kind, MESSAGE_REFRESH, count), list, kind.stream->record_size);
   eina_list_free(list);
}

// Objects whose key is not among the current ones: one look-up per stored object.
void _vanished_delete(Korvantis *korvantis, Eina_Hash *table, const Monitor_Kind &kind,
                      const std::unordered_set<std::string_view> &current,
                      const Monitor_Target &target)
{
   struct Gone {
      std::string key;
      int32_t id;
   };
   std::vector<Gone> gone;
   Eina_Iterator *it = eina_hash_iterator_tuple_new(table);
   void *data;
   if (it) {
      EINA_ITERATOR_FOREACH(it, data)
      {
         auto *tuple = static_cast<Eina_Hash_Tuple *>(data);
         const char *key = static_cast<const char *>(tuple->key);
         if (current.count(std::string_view(key))) continue;
         gone.push_back({key, _id_get(kind, static_cast<const uint8_t *>(tuple->data))});
      }
      eina_iterator_free(it);
   }
   for (const Gone &g : gone) {
      log_stream_header(korvantis, target.stream, EVENT_MESSAGE,
                        _message(kind, MESSAGE_DEL, uint32_t(g.id)));
      // An object stored without an id (the allocator failed) has none to give back.
      if (g.id >= 0) unique_id_release(target.ids, g.id);
      if (kind.vanished) kind.vanished(g.key);
      eina_hash_del_by_key(table, g.key.c_str());
   }
}

}  // namespace

bool monitor_track_pass(Korvantis *korvantis, Eina_Hash **table, const Monitor_Kind &kind,
                        Eina_List *fresh, bool list, const Monitor_Target *to)
{
   const Monitor_Target target = to ? *to : Monitor_Target{&korvantis->log, &korvantis->unique_ids};
   // The fresh records with their keys; a repeated key is left out (null).
   std::vector<uint8_t *> records;
   std::vector<std::string> keys;
   size_t n = eina_list_count(fresh);
   records.reserve(n);
   keys.reserve(n);
   std::unordered_set<std::string_view> current;
   current.reserve(n);
   Eina_List *l;
   void *data;
   EINA_LIST_FOREACH(fresh, l, data)
   {
      auto *record = static_cast<uint8_t *>(data);
      keys.emplace_back();
      kind.key(record, keys.back());
      bool first = current.insert(std::string_view(keys.back())).second;
      records.push_back(first ? record : nullptr);
      if (!first && kind.owns_fresh) free(record);
   }

   bool created = false;
   if (!*table) {
      *table = eina_hash_string_superfast_new(EINA_FREE_CB(free));
      if (!*table) {
         EINA_LOG_ERR("safety check failed: *table == NULL");
         if (kind.owns_fresh)
            for (uint8_t *record : records) free(record);
         if (kind.owns_fresh) eina_list_free(fresh);
         return false;
      }
      created = true;
      _table_fill(korvantis, *table, kind, records, keys, target);
   }

   if (list) _list_write(korvantis, *table, kind, target);
   _vanished_delete(korvantis, *table, kind, current, target);

   for (size_t i = 0; i < records.size(); i++) {
      uint8_t *record = records[i];
      if (!record) continue;
      const std::string &key = keys[i];
      auto *stored = static_cast<uint8_t *>(eina_hash_find(*table, key.c_str()));
      if (stored) {
         if (kind.prepare) kind.prepare(korvantis, record, key);
         if (kind.compare) kind.compare(korvantis, stored, record);
         monitor_fields_change(korvantis, *kind.stream, uint32_t(_id_get(kind, stored)), stored,
                               record, 0, target.stream);
         if (kind.owns_fresh) free(record);
         continue;
      }
      uint8_t *object = kind.owns_fresh ? record : _copy(kind, record);
      if (!object) continue;  // left for a later pass
      int32_t id = unique_id_find(target.ids);
      _id_set(kind, object, id);
      if (kind.prepare) kind.prepare(korvantis, object, key);
      // Stored before it is announced: an object a reader was told of is always tracked.
      if (!eina_hash_add(*table, key.c_str(), object)) {
         if (id >= 0) unique_id_release(target.ids, id);
         free(object);
         continue;
      }
      log_stream_obj_write(korvantis, target.stream, EVENT_MESSAGE, _message(kind, MESSAGE_ADD, 1),
                           object, kind.stream->record_size);
   }
   if (kind.owns_fresh) eina_list_free(fresh);
   return created;
}

void monitor_rates(Korvantis *korvantis, Eina_Hash **rates, const std::string &key, uint64_t a,
                   uint64_t b, uint64_t *rate_a, uint64_t *rate_b)
{
   *rate_a = 0;
   *rate_b = 0;
   if (!*rates) {
      *rates = eina_hash_string_superfast_new(EINA_FREE_CB(free));
      if (!*rates) return;
   }
   auto *sample = static_cast<Rate_Sample *>(eina_hash_find(*rates, key.c_str()));
   if (!sample) {
      sample = static_cast<Rate_Sample *>(calloc(1, sizeof(Rate_Sample)));
      if (!sample) {
         EINA_LOG_ERR("safety check failed: sample == NULL");
         return;
      }
      *sample = Rate_Sample{a, b, korvantis->poll_time};
      // If the sample cannot be stored, the key counts as new again at the next call.
      if (!eina_hash_add(*rates, key.c_str(), sample)) free(sample);
      return;
   }
   // Comparing first keeps the unsigned subtraction from wrapping when the clock stood still or
   // went back.
   uint32_t seconds = korvantis->poll_time > sample->time ? korvantis->poll_time - sample->time
                                                          : uint32_t(korvantis->interval);
   if (seconds == 0) seconds = 1;
   // From 5000 at time 10 to 9000 at time 12 the rate is 4000 / 2 = 2000; fractions are dropped.
   // After a counter reset the lower value becomes the new base.
   if (a >= sample->first) *rate_a = (a - sample->first) / seconds;
   if (b >= sample->second) *rate_b = (b - sample->second) / seconds;
   *sample = Rate_Sample{a, b, korvantis->poll_time};
}

void monitor_rates_forget(Eina_Hash *rates, const std::string &key)
{
   // The table is null until a first rate is asked for.
   if (rates) eina_hash_del_by_key(rates, key.c_str());
}

void monitor_rates_free(Eina_Hash **rates)
{
   if (*rates) eina_hash_free(*rates);
   *rates = nullptr;
}
