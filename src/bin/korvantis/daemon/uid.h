// Object ids of the change-tracking scheme: dense from 0, lowest released id reused first.
#pragma once

#include <Korvantis_Client.h>

typedef struct Unique_Id {
   int32_t id;
   Eina_Bool available;
} Unique_Id;

// An id for a new object, or -1 when no entry could be allocated.
int32_t unique_id_find(Eina_List **ids);
// Marks an id available again; an id never handed out ends the process with status 2.
void unique_id_release(Eina_List **ids, int32_t id);
// Frees every entry and empties the list.
void unique_ids_free(Eina_List **ids);
