// Rotation of the live log and the archives of the history.
#include "korvantis_log.h"

Eina_Bool korvantis_log_rotate(Korvantis *korvantis)
{
   (void)korvantis;
   return EINA_FALSE;
}

Eina_Bool korvantis_log_compress(const char *path, Eina_Bool background)
{
   (void)path;
   (void)background;
   return EINA_FALSE;
}

char *korvantis_log_decompress(const char *path, int32_t *size)
{
   (void)path;
   if (size) *size = 0;
   return nullptr;
}
