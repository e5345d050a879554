// The readers' entries that every platform shares: they only combine the platform's own
// readers (a list updated record by record, CPU 0's frequency) or free a record.
#include <Korvantis_Client.h>

#include <stdlib.h>

int cores_frequency(void)
{
   return core_id_frequency(0);
}

void sensors_update(Eina_List *sensors)
{
   Eina_List *l;
   void *data;
   EINA_LIST_FOREACH(sensors, l, data) sensor_update(static_cast<Sensor_Info *>(data));
}

void batteries_update(Eina_List *batteries)
{
   Eina_List *l;
   void *data;
   EINA_LIST_FOREACH(batteries, l, data) battery_update(static_cast<Battery_Info *>(data));
}

void file_system_info_free(File_System_Info *fs)
{
   free(fs);
}
