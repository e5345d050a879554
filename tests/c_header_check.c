/* The stable face alone: Korvantis_Client.h with KORVANTIS_CLIENT_STABLE_ONLY compiles as C
 * (and, through cxx_header_check.cpp, as C++), gives the records their sizes, and declares
 * nothing of Korvantis_Core.h: the typedefs below would clash with its declarations. */
#define KORVANTIS_CLIENT_STABLE_ONLY
#include <Korvantis_Client.h>

#ifdef KORVANTIS_CORE_H
#error "the stable face brought in Korvantis_Core.h"
#endif
#if defined(KORVANTIS_LOG_CLOSED) || defined(KORVANTIS_CONFIG_VERSION) || \
   defined(KORVANTIS_BROADCAST_SIZE)
#error "the stable face defines the unstable face's macros"
#endif

typedef int Korvantis;
typedef int Korvantis_Config;
typedef int Log_Buffer;
typedef int Message_Header;
typedef int Event_Type;

KORVANTIS_STATIC_ASSERT(sizeof(Process_Record) == 8720, "Process_Record size in C");
KORVANTIS_STATIC_ASSERT(sizeof(File_System_Info) == 2160, "File_System_Info size in C");

int korvantis_c_header_check(void)
{
   Korvantis none = 0;
   const char *(*version)(void) = korvantis_client_version;
   Korvantis_Snapshot_Cb snapshot = 0;
   return none + (version != 0) + (snapshot != 0) + (int)sizeof(Korvantis_Snapshot) +
          (int)KORVANTIS_EVENT_GAP + (int)PROCESS_CPU_USAGE;
}
