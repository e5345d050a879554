#include "korvantis_home.h"

#include <Korvantis_Client.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

namespace {

// An existing directory; otherwise errno says why not (0 for something else than one).
bool _directory(const char *path)
{
   struct stat st;
   errno = 0;
   return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The connection library puts the socket below XDG_RUNTIME_DIR whenever it is set: an empty
// one would put it below "/", a relative one below the current directory. Such a one is no
// runtime directory, and the socket goes below HOME as without one. Every program does the
// same before the first socket is made or looked for, and the programs it starts inherit it.
void _runtime_dir_settle()
{
   const char *run = getenv("XDG_RUNTIME_DIR");
   if (run && (run[0] != '/' || !_directory(run))) unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace

bool home_check()
{
   _runtime_dir_settle();
   if (korvantis_cache_dir_get()) return true;
   const char *home = getenv("HOME");
   if (!home || !*home)
      fprintf(stderr, "ERR: HOME is not set\n");
   else if (home[0] == '/' && (_directory(home) || errno == ENAMETOOLONG))
      fprintf(stderr, "ERR: HOME is too long\n");
   else
      fprintf(stderr, "ERR: HOME (%s) is not an existing absolute directory\n", home);
   return false;
}

bool home_socket_check()
{
   _runtime_dir_settle();
   return getenv("XDG_RUNTIME_DIR") || home_check();
}
