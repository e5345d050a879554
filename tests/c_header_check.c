/* The public header is C: a C program includes it and sees the same record sizes. */
#include <Korvantis_Client.h>

KORVANTIS_STATIC_ASSERT(sizeof(Process_Record) == 8720, "Process_Record size in C");
KORVANTIS_STATIC_ASSERT(sizeof(File_System_Info) == 2160, "File_System_Info size in C");

int korvantis_c_header_check(void)
{
   Korvantis_Config config = {0};
   return config.version + (int)sizeof(Korvantis);
}
