// Log writer, rotation and archives: internal helpers beside the exported operations.
#pragma once

#include <Korvantis_Client.h>

// The 16 bytes that mark a broadcast record.
extern const uint8_t korvantis_broadcast_marker[KORVANTIS_BROADCAST_MARKER_SIZE];

// Writes all of buf to fd with one write call (retried only when interrupted before
// anything was written); returns the count written or -1.
ssize_t _korvantis_write_once(int fd, const void *buf, size_t len);
