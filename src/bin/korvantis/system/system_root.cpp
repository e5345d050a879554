// Where the readers find proc/ and sys/.
#include <Korvantis_Client.h>

void korvantis_system_root_set(const char *root)
{
   (void)root;
}
