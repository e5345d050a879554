/* The unstable face alone: Korvantis_Core.h compiles as C (and, through
 * cxx_core_header_check.cpp, as C++) with the records of the stable face it includes, and
 * the stable header included after it declares nothing twice. */
#include <Korvantis_Core.h>
#include <Korvantis_Client.h>

KORVANTIS_STATIC_ASSERT(sizeof(Message_Header) == KORVANTIS_MESSAGE_HEADER_SIZE,
                        "Message_Header size in C");
KORVANTIS_STATIC_ASSERT(sizeof(Process_Record) == 8720, "Process_Record size in C");

int korvantis_c_core_header_check(void)
{
   Korvantis_Snapshot_Cb snapshot = 0;
   return (int)sizeof(Korvantis_Config) + (int)offsetof(Korvantis, pidfile) + (snapshot != 0) +
          (int)EVENT_SNAPSHOT + (int)KORVANTIS_LOG_CLOSED;
}
