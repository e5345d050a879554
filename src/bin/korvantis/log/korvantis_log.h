// Log writer, rotation, archives and restart resume: internal helpers beside the exported
// operations.
#pragma once

#include <Korvantis_Client.h>

#include <time.h>

#include <string>

#include "log/korvantis_stream.h"

// The body of a rotation's background compression thread: compresses the copy whose path
// (a malloc'ed string, owned by the thread) it receives, deletes the copy on success.
void *log_background_compress(void *data, Eina_Thread thread);

// Waits for the compression of the last rotation, which then finishes without its pauses.
void korvantis_log_rotate_join(Korvantis *korvantis);

// The daemon is stopping: a running compression drops its pauses now, so that a rotation
// waiting for it in the sampling thread ends quickly.
void korvantis_log_compress_hurry();

// Start-up, before korvantis_log_open: a live log left by an earlier run in the current
// hour (minute with minute rotation) is reopened for appending, cut back to its last whole
// frame and closed first if the old run did not close it; the open buffer is returned.
// A live log of an earlier hour is archived as its rotation would have done, and null is
// returned, as it is when there is nothing to resume. Copies whose compression an earlier
// run never finished are compressed again in the background.
Log_Buffer *korvantis_log_resume(Korvantis *korvantis);

// Shared by the writer, the rotation and the restart resume.

// The start (Unix time) of the local hour that holds t, or of its minute when the
// configuration rotates every minute only; the periods live logs are filed under. A null
// configuration counts as hourly.
int64_t _korvantis_log_period_of(const Korvantis_Config *config, time_t t);
// Seconds from one period to the next: 3600, or 60 with minute rotation only.
int64_t _korvantis_log_period_length(const Korvantis_Config *config);

// Compresses bytes into one frame and appends it to fd whole; false when it could not be
// written (nothing is reported).
bool _korvantis_log_frame_append(int fd, const void *data, size_t size);

// Closes the live log without writing anything more into it and frees its buffer and path.
void _korvantis_log_release(Korvantis *korvantis);

// Drops (true) or restores (false) the pauses of a background compression.
void _korvantis_log_compress_hurry_set(bool hurry);

// The name a rotated live log opened at hour:minute is kept under; empty when it cannot
// be built or the configuration never rotates.
std::string _korvantis_log_copy_path(const Korvantis_Config *config, int hour, int minute);

// Starts a background compression thread running `body` on `data` (the previous one is
// joined first); false, with `data` left to the caller, when no handle could be allocated.
bool _korvantis_compress_thread_start(Korvantis *korvantis, Eina_Thread_Cb body, void *data);
