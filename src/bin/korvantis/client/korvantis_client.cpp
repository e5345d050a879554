// The client: handle, stream reader, decoders, replay and follow.
#include <Korvantis_Client.h>
