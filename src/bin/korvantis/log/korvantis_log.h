// Log writer, rotation, archives and restart resume: internal helpers beside the exported
// operations.
#pragma once

#include <Korvantis_Client.h>

#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "log/korvantis_stream.h"

// One stream of the log as a value. The writer, rotation, restart resume and the archive's
// compression thread act on the stream they are given; the exported korvantis_log_* calls
// act on the daemon's main stream, korvantis->log. The daemon record gives the time of the
// tick (poll_time) that heads every record, the interval of a broadcast and the rotation
// settings. Sampling thread only, as the exported calls.

// The stream's format (the main stream's for a stream without one).
const Stream_Format &log_stream_format(const Log_Stream *stream);
// The stream's live log path, a new string owned by the caller, or NULL.
char *log_stream_path(const Log_Stream *stream);

// Appends bytes to the tick's buffer as they are. Once a tick's bytes pass one block of its
// frame (256 KiB), each full block is compressed into the tick's frame as it fills, and the
// buffer holds only the bytes not compressed yet.
void log_stream_write(Log_Stream *stream, const void *data, uint32_t size);
// Appends an event header; a broadcast adds the interval and the marker; the message header
// follows only when 1 <= kind <= 5.
void log_stream_header(const Korvantis *korvantis, Log_Stream *stream, Event_Type event,
                       Message_Header msg);
// Appends an event header, the message header and one object's bytes.
void log_stream_obj_write(const Korvantis *korvantis, Log_Stream *stream, Event_Type event,
                          Message_Header msg, const void *obj, size_t size);
// Appends an event header, the message header and the bytes of every listed object; an
// empty list appends nothing.
void log_stream_list_write(const Korvantis *korvantis, Log_Stream *stream, Event_Type event,
                           Message_Header msg, const Eina_List *list, size_t size);
// Appends a change record carrying delta in the narrowest integer width.
void log_stream_diff(const Korvantis *korvantis, Log_Stream *stream, Message_Header msg,
                     int64_t delta);
// Compresses the pending bytes into one LZ4 frame and appends it to the live log with one
// write: the tick's frame, with the blocks compressed as the tick was written.
void log_stream_crush(Log_Stream *stream);
// Writes the pending bytes to the live log uncompressed.
void log_stream_flush(Log_Stream *stream);
// Creates or truncates the stream's live log; returns its buffer, or NULL.
Log_Buffer *log_stream_open(const Korvantis *korvantis, Log_Stream *stream);
// Appends EVENT_CLOSE, writes the last frame and closes the live log.
void log_stream_close(const Korvantis *korvantis, Log_Stream *stream);
// Closes the live log without writing anything more into it and frees its buffer and path.
void log_stream_release(Log_Stream *stream);
// Frees a buffer with its pending bytes and any frame in progress (not its descriptor).
void log_buffer_free(Log_Buffer *buffer);
// korvantis_log_rotate for one stream. With `beside_main`, a copy it leaves is compressed by
// the main stream's compression thread of the same tick (its rotation follows in that tick);
// log_stream_beside_compress starts a thread of the stream's own for a copy left waiting.
Eina_Bool log_stream_rotate(Korvantis *korvantis, Log_Stream *stream, bool beside_main = false);
void log_stream_beside_compress(Log_Stream *stream);
// korvantis_log_resume for one stream.
Log_Buffer *log_stream_resume(Korvantis *korvantis, Log_Stream *stream);
// korvantis_log_rotate_join for one stream.
void log_stream_rotate_join(Log_Stream *stream);

// The body of a rotation's background compression thread: compresses the copy whose path
// (a malloc'ed string, owned by the thread) it receives, deletes the copy on success.
void *log_background_compress(void *data, Eina_Thread thread);
// The same for every copy of a list (a std::vector<std::string>, owned by the thread), in turn.
void *log_background_compress_all(void *data, Eina_Thread thread);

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

// What became of the single-instance lock since it was taken (korvantis_log_lock_keep).
enum Log_Lock_State {
   LOG_LOCK_KEPT,         // its file is still the one of the lock's name (or no lock is held)
   LOG_LOCK_TAKEN_AGAIN,  // its file was removed: the lock is held on a new one
   LOG_LOCK_MISSING,      // its file was removed and cannot be made again now
};

// Looks whether the lock file that korvantis_log_lock took in this process is still the one
// of its name. When it was removed, with the log directory or alone, the directory is made
// again and the lock taken on a new file under the same descriptor; when another process
// holds the new one, "Program already running!" ends this process with status 0, as at
// start, through quick_exit. Until the lock is held again, no exit removes the name
// (korvantis_log_unlock then only closes). The sampling thread, before anything is written
// into a directory made anew.
Log_Lock_State korvantis_log_lock_keep();
// True while the lock file of this process's name is not (or no longer) its own.
bool korvantis_log_lock_lost();

// Shared by the writer, the rotation and the restart resume.

// The one clock of the log: the tick's stamp (poll_time), which heads its records and decides
// the period they are filed under; the wall clock, as the tick reads it, before the first tick.
time_t korvantis_log_clock(const Korvantis *korvantis);

// The start (Unix time) of the local hour that holds t, or of its minute when the
// configuration rotates every minute only; the periods live logs are filed under. A null
// configuration counts as hourly.
int64_t korvantis_log_period_of(const Korvantis_Config *config, time_t t);
// Seconds from one period to the next: 3600, or 60 with minute rotation only.
int64_t korvantis_log_period_length(const Korvantis_Config *config);

// Compresses bytes into one frame and appends it to fd whole; false when it could not be
// written (nothing is reported).
bool korvantis_log_frame_append(int fd, const void *data, size_t size);

// Drops (true) or restores (false) the pauses of a background compression.
void korvantis_log_compress_hurry_set(bool hurry);

// The name a rotated live log of the stream opened at hour:minute is kept under; empty when
// it cannot be built or the configuration never rotates.
std::string korvantis_log_copy_path(const Korvantis_Config *config, const Log_Stream *stream,
                                    int hour, int minute);

// Starts a background compression thread running `body` on `data` (the previous one is
// joined first); false, with `data` left to the caller, when no handle could be allocated.
bool korvantis_compress_thread_start(Log_Stream *stream, Eina_Thread_Cb body, void *data);

// What reading an archive ("HH.lz4" with "HH.lz4.size" and, when written by this version,
// "HH.lz4.sum") came to.
struct Archive_Contents {
   // The decompressed bytes of the sound blocks from the first one on (malloc'ed, owned by
   // whoever takes them), and their count: everything when the archive is sound.
   char *data = nullptr;
   uint32_t size = 0;
   // Where each of those blocks starts: in the contents, and in the archive.
   struct Block {
      uint64_t contents;
      uint64_t archive;
   };
   std::vector<Block> blocks;
   // No archive at all: not damage.
   bool missing = false;
   // The archive is damaged from `offset` (a byte of the archive) on; `message` says how
   // ("ERR: ...", no newline).
   bool damaged = false;
   uint64_t offset = 0;
   std::string message;
   // A checksum file that belongs to the archive was found and its block checksums checked.
   bool summed = false;
   Archive_Contents() = default;
   Archive_Contents(const Archive_Contents &) = delete;
   Archive_Contents &operator=(const Archive_Contents &) = delete;
   ~Archive_Contents()
   {
      free(data);
   }
};

// Reads the archive at path, checking its index and, where it has one that belongs to it,
// its checksum file. True when the archive is sound.
bool korvantis_log_archive_read(const char *path, Archive_Contents *out);

// The archive's byte at which the block holding byte `at` of its contents starts.
uint64_t korvantis_log_archive_offset(const Archive_Contents &contents, uint64_t at);
// The days kept beside the last 24 hours (days/YYYY-MM-DD/ in the log directory).

// Before a rotation names its copy `copy` (the period starting at `period` ends): the files
// of that name an earlier day left ("HH.lz4", "HH.lz4.size" and every other "HH." file, the
// copies waiting for their compression excepted) move into the day of their first records,
// under "HH+ZZZZ" (the offset from UTC) when the day holds that hour already. Nothing moves
// while history_days is 0.
void korvantis_days_file(const Korvantis_Config *config, const std::string &copy, int64_t period);
// Removes the oldest days while more than history_days are kept or the log directory takes
// more than history_max_mb; never anything outside days/. A bound the rest of the directory
// passes alone is said once on standard error.
void korvantis_days_prune(const Korvantis_Config *config);
// Start-up: finishes a move that a stop cut short, and removes what a cut removal left.
void korvantis_days_recover();
// Removes the oldest day; false when there is none (the disk is full: room for the log).
bool korvantis_days_remove_oldest();
// The time of the first record of an archive in the directory open at dirfd, read from its
// first block; 0 when it cannot be read.
uint32_t korvantis_archive_first_time(int dirfd, const char *archive);
