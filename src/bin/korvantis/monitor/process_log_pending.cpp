// The process pass keeps its place at the end of the full pass and writes nothing yet.
#include "monitor.h"

void korvantis_log_process_write(Korvantis *, Eina_Hash **) {}
