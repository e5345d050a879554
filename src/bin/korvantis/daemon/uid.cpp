/*
 * Hands out ids from a list that grows only at its tail and keeps released entries, flagged for
 * reuse, until the whole list is freed.
 */
#include "daemon/uid.h"

#include <stdlib.h>
#include <unistd.h>

int32_t unique_id_find(Eina_List **ids)
{
   Eina_List *l;
   void *data;
   // List order is id order, so the first available entry has the lowest id: with 0, 1 and 2
   // handed out and 1 released, this returns 1.
   EINA_LIST_FOREACH(*ids, l, data)
   {
      auto *entry = static_cast<Unique_Id *>(data);
      if (entry->available) {
         entry->available = EINA_FALSE;
         return entry->id;
      }
   }
   auto *last = static_cast<Unique_Id *>(eina_list_last_data_get(*ids));
   auto *fresh = static_cast<Unique_Id *>(calloc(1, sizeof(Unique_Id)));
   if (!fresh) {
      EINA_LOG_ERR("safety check failed: id == NULL");
      return -1;
   }
   // The tail holds the highest id, so one more is new; an empty list starts at 0.
   fresh->id = last ? last->id + 1 : 0;
   // An id handed out must be in the list, or its release would end the process.
   Eina_List *grown = eina_list_append(*ids, fresh);
   if (eina_list_last_data_get(grown) != fresh) {
      EINA_LOG_ERR("safety check failed: id == NULL");
      free(fresh);
      return -1;
   }
   *ids = grown;
   return fresh->id;
}

void unique_id_release(Eina_List **ids, int32_t id)
{
   Eina_List *l;
   void *data;
   EINA_LIST_FOREACH(*ids, l, data)
   {
      auto *entry = static_cast<Unique_Id *>(data);
      if (entry->id == id) {
         entry->available = EINA_TRUE;
         return;
      }
   }
   static const char msg[] = "AINT NOBODY GOT TIME FOR THAT!\n";
   if (write(STDERR_FILENO, msg, sizeof(msg) - 1) < 0) {
   }
   exit(2);
}

void unique_ids_free(Eina_List **ids)
{
   void *entry;
   // The macro leaves the list null, so a later find numbers from 0 again.
   EINA_LIST_FREE(*ids, entry) free(entry);
}
