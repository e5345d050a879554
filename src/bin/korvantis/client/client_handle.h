// The client's handle and the functions its modules share.
#pragma once

#include <Korvantis_Client.h>

#include "log/korvantis_stream.h"

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <exception>
#include <string>
#include <unordered_map>
#include <vector>

// Number of callback slots: ids 1..15, slot 0 unused.
inline constexpr int KORVANTIS_CLIENT_EVENT_SLOTS = 16;

// The longest window of a replay without days kept, in seconds: about 25 hours, as far back
// as the hourly archives reach; each day kept under days/ (at most 366) adds one day.
inline constexpr uint32_t KORVANTIS_CLIENT_REPLAY_SPAN_MAX = 89999;
inline constexpr uint32_t KORVANTIS_CLIENT_DAYS_MAX = 366;

// Live logs from this size on start at the last verbatim broadcast on their first pass.
inline constexpr uint64_t KORVANTIS_CLIENT_TAIL_SCAN_MIN = 0x800000;

// A windowed pass begins decoding at the last broadcast that lies at least this many seconds
// before the window: a list that one of the daemon's reader threads owed at the broadcast
// comes with one of the next full passes.
inline constexpr uint32_t KORVANTIS_CLIENT_SEEK_LEAD = 10;

// Object id -> the list nodes that carry it, in arrival order. The lists stay the public,
// arrival-ordered view; the index only spares walking them for every change record. An open
// table holds each id's first object with its record, so that a change record finds what it
// changes in one probe; the later objects of an id, which only a damaged or unusual stream
// gives, wait in `more`.
struct Client_Index_Slot {
   Eina_List *first;  // NULL: the slot is free
   void *record;      // the first node's record
   int32_t id;
   uint32_t count;  // objects of the id
};

struct Client_Index {
   std::vector<Client_Index_Slot> slots;  // a power of two of them, at most half in use
   uint32_t shift = 0;                    // a slot's number is the top bits of a hash of its id
   size_t used = 0;
   std::unordered_map<int32_t, std::vector<Eina_List *>> more;  // the nodes after the first
};

struct Client_Indexes {
   Client_Index cores;
   Client_Index sensors;
   Client_Index batteries;
   Client_Index network;
   Client_Index file_systems;
   Client_Index processes;
   // Of a resource stream's handle.
   Client_Index disks;
   Client_Index cgroups;
   Client_Index process_cgroups;
};

struct Client_Buffer {
   uint8_t *data;
   uint32_t length;
   uint32_t position;
   uint32_t capacity;
};

struct Client_Zbuf {
   uint8_t *data;
   uint32_t size;
};

struct Client_Event_Slot {
   Korvantis_Event_Cb func;
   void *data;
};

struct Client_Snapshot_Slot {
   Korvantis_Snapshot_Cb func;
   void *data;
};

struct Client_Error_Slot {
   Korvantis_Error_Cb func;
   void *data;
};

struct Client_Notice_Slot {
   Korvantis_Notice_Cb func;
   void *data;
};

struct Client_Tick_Slot {
   Korvantis_Tick_Cb func;
   void *data;
};

// What a read pass keeps beside its two buffers: where the records of each whole frame end
// in buffer, so that the walk knows when a frame (one tick of the daemon) is complete, and how
// many of them the walk has done.
struct Client_Pass {
   std::vector<uint32_t> frame_ends;
   size_t frames_walked = 0;
   // Where each of those frames starts in the source (the live log's bytes, or an archive's
   // contents), so that damage in its records names its place; only the first
   // frame_ends.size() count. The source's byte of the bytes being decoded, and of zbuf.
   std::vector<uint64_t> frame_starts;
   uint64_t decode_base = 0;
   uint64_t source_start = 0;
   // The kind of the last message walked and its decoder: the messages of one object come
   // one after another, and are handed on without looking the kind up again.
   const Stream_Kind *kind = nullptr;
   void (*decoder)(Korvantis_Client *client) = nullptr;
};

struct Client_Follow;

struct _Korvantis_Client {
   const Stream_Format *format;  // the format of the stream it reads
   char *path;
   char *directory;
   int32_t fd;
   int32_t retries;
   uint32_t size;
   Client_Buffer buffer;
   Client_Zbuf zbuf;
   int64_t offset;
   Eina_Bool is_archive;
   struct {
      uint32_t type;
      uint32_t time;
   } header;
   struct {
      uint32_t kind;
      uint32_t type;
      uint32_t number;
   } message;
   uint32_t change_type;
   // The field that the MESSAGE_CHANGE being decoded changes.
   const Stream_Field *change_field;
   uint32_t interval;
   Eina_Bool follow;
   Eina_Bool reset;
   Eina_Bool window;
   uint32_t time_start;
   uint32_t time_end;
   Eina_Bool bounds_valid;
   uint32_t time_first;
   uint32_t time_last;
   Client_Snapshot_Slot snapshot_cb;
   Client_Snapshot_Slot ready_cb;
   Client_Event_Slot events[KORVANTIS_CLIENT_EVENT_SLOTS];
   Client_Error_Slot error_cb;
   Client_Tick_Slot tick_cb;
   Client_Notice_Slot notice_cb;
   Korvantis_Snapshot snapshot;

   // Identity of the open live log, to notice a file replaced under the same name.
   dev_t fd_dev;
   ino_t fd_ino;
   Client_Indexes *index;
   // The follower's own state, made by its first start and freed with the handle.
   Client_Follow *following;
   // A follower that began with the history from follow_from: nothing before it is handed
   // out; while follow_history lasts (until the live log has been read to its end), every
   // full pass goes to the snapshot callback, as in a replay.
   Eina_Bool follow_from_on;
   uint32_t follow_from;
   Eina_Bool follow_history;
   // korvantis_client_stop was called: no callback more for what is being read.
   Eina_Bool stopped;
   // Calls that read running on the handle (Client_Busy), and a korvantis_client_del made
   // from inside one of their callbacks: the outermost frees the handle when it returns.
   int32_t busy;
   Eina_Bool deleted;
   // The last read pass of a live log decoded at least one whole frame.
   Eina_Bool pass_read_frames;
   Client_Pass *pass;
   // Ticks: the frame being walked holds an EVENT_SNAPSHOT; one was read since the last
   // start-over or close (ticks are counted from it); frames since it.
   Eina_Bool tick_snapshot;
   Eina_Bool tick_valid;
   uint32_t tick_position;
   // An error was reported through the error callback: the rest of this source is dropped
   // until a start-over (another file, or the live log rotated or replaced).
   Eina_Bool dropped;
   // An EVENT_ROTATE was read and no close after it yet: that close is a rotation's.
   Eina_Bool rotating;
   // Since the last broadcast a close was read that was no rotation's (the daemon stopped, or
   // a damaged file was dropped): only such an outage gives the gap event.
   Eina_Bool outage;
   // Set, a windowed pass decodes every frame from the start of its source instead of seeking
   // (tests hold the two against each other).
   Eina_Bool seek_off;
   // The damage reported last (korvantis_client_damage_get), from its report until the next
   // call that reads: the byte of the file where it lies (damage_known once that is found),
   // and the time it concerns.
   Eina_Bool damage_set;
   Eina_Bool damage_known;
   uint64_t damage_offset;
   uint32_t damage_time;
   // The start of the hour that a replay reads the current file for; 0 outside a replay.
   uint32_t source_hour;
   // korvantis_client_check: every file is read whole and nothing is handed out.
   Eina_Bool checking;
   // The second instance of the reader, on the resource stream beside the source; made by the
   // first full pass read. A resource stream's handle rebuilds resources_state instead of the
   // snapshot's lists.
   Korvantis_Client *resources;
   Korvantis_Resources resources_state;
   // A resource stream's close, at close_time: its figures stay until the stream's next
   // broadcast or a full pass of the main stream after that time, whichever comes first (a
   // daemon that stops within a second closes at the second of its last pass).
   Eina_Bool close_pending;
   uint32_t close_time;
};

// korvantis_client_state.cpp: the handle's state, owned in one place. The reader, the
// decoders, replay, follow and the public functions change buffers, lists, indexes and the
// open file only through these.

// Every fatal condition of the reader goes through here: the message on standard error and
// status 1. Inside a Client_Fatal_Scope of a handle with an error callback it throws
// Client_Fatal with the message instead, for the scope's owner to report; the fuzz build
// always throws, so that the target can go on.
[[noreturn]] void korvantis_client_fatal(const char *fmt, ...)
   __attribute__((format(printf, 1, 2)));

// The message as it would have been printed.
struct Client_Fatal {
   char message[4096];
};

// While one lives, fatal conditions of this thread belong to client: they throw when its error
// callback is set. Scopes nest (a callback may read another handle).
struct Client_Fatal_Scope {
   explicit Client_Fatal_Scope(Korvantis_Client *client);
   ~Client_Fatal_Scope();
   Client_Fatal_Scope(const Client_Fatal_Scope &) = delete;
   Client_Fatal_Scope &operator=(const Client_Fatal_Scope &) = delete;
   Korvantis_Client *previous;
};

// The rebuilt state dropped as an EVENT_CLOSE drops it: the lists freed (memory and AC kept),
// the snapshot's gap set until the next broadcast, no ticks until the next full pass. An
// outage (any close but a rotation's) also gives that broadcast its gap event.
void client_closed(Korvantis_Client *client, bool outage);

// A notice: to the notice callback when one is set, else printed on standard error as the
// line printf would make of fmt, with a newline; nothing after a stop.
void client_notice(Korvantis_Client *client, int32_t code, uint32_t time, const char *fmt, ...)
   __attribute__((format(printf, 4, 5)));

// After a Client_Fatal: the pass's buffers freed, the rebuilt state dropped as a close drops
// it (client_closed), the rest of the source dropped; then the error callback, when set and
// the handle not stopped, with the message less its final newline. Nothing of the handle is
// touched after the callback, which may have deleted it.
void client_fatal_report(Korvantis_Client *client, const Client_Fatal &fatal);
// Tells the damage of the file at path (an archive or a live log) from byte offset on as a
// KORVANTIS_NOTICE_DAMAGED notice of client: "WARN: damaged archive PATH at byte N: REASON",
// the reason being message without its "ERR: " and its newline.
void client_damage_notice(Korvantis_Client *client, uint32_t time, const char *path, bool archive,
                          uint64_t offset, const char *message);

// One read pass with the error callback's rule: true when an error was reported (the callback
// may have deleted the handle: see Client_Busy). A damaged archive without an error callback
// is told as a notice (KORVANTIS_NOTICE_DAMAGED) instead.
bool client_read_reported(Korvantis_Client *client);

// While one lives, the handle is inside a public call that reads and calls back. A
// korvantis_client_del from a callback then only stops the handle (no callback more) and
// marks it; the outermost scope frees it when it ends, so that the reading code never works
// on freed memory.
struct Client_Busy {
   explicit Client_Busy(Korvantis_Client *client);
   ~Client_Busy();
   Client_Busy(const Client_Busy &) = delete;
   Client_Busy &operator=(const Client_Busy &) = delete;
   Korvantis_Client *client;
};
// Frees the handle and what it holds, its follower too (korvantis_client_del outside a call
// that reads).
void client_destroy(Korvantis_Client *client);

// A handle zero-filled, fd -1, directory set, owning path (NULL allowed); NULL (path freed,
// "safety check failed: client == NULL") when it cannot be allocated.
Korvantis_Client *client_state_new(char *path);
// Frees lists, buffers, file, path, directory and the handle itself.
void client_state_free(Korvantis_Client *client);

// True when the text from the path's last dot is exactly ".lz4".
bool client_is_archive_path(const char *path);
// Marks the handle as an archive by its path, or opens the path as a live log.
void client_source_open(Korvantis_Client *client);
// The next file of a replay: start-over, then path (copied) and a fresh directory, opened as
// client_source_open does. False when the path cannot be copied (the handle has none then).
bool client_source_replace(Korvantis_Client *client, const char *path);
// The live log after the history of a follower: start-over, then path (copied) as a live log
// read through fd (taken, its identity recorded; -1 for none yet). False when the path cannot
// be copied (fd closed, the handle has no path then).
bool client_source_live_adopt(Korvantis_Client *client, const char *path, int fd);

// Opens client->path read-only for a live log; records its identity. False on failure.
bool client_file_open(Korvantis_Client *client);
void client_file_close(Korvantis_Client *client);
// The live log is gone: file closed, size and offset 0.
void client_file_lost(Korvantis_Client *client);

// Start-over: closes the file, frees both buffers, offset and size 0, bounds and lists cleared.
void client_start_over(Korvantis_Client *client);

// Frees zbuf and buffer, and forgets the frames of the pass.
void client_buffers_free(Korvantis_Client *client);
// Frees buffer only, and forgets the frames it held.
void client_records_free(Korvantis_Client *client);
// Notes that the records of a whole frame end at the current length of buffer.
void client_frame_end_add(Korvantis_Client *client);
// Allocates n bytes for zbuf; false ("safety check failed: client->zbuf.data == NULL") when
// they cannot be allocated.
bool client_zbuf_alloc(Korvantis_Client *client, size_t n);
// Takes data (malloc'ed, n bytes) as zbuf.
void client_zbuf_adopt(Korvantis_Client *client, uint8_t *data, uint32_t n);
// Where n more bytes can be written at the end of buffer without its growing; NULL when it
// has less room.
uint8_t *client_buffer_room(Korvantis_Client *client, size_t n);
// Counts n bytes written at client_buffer_room's place as records of buffer.
void client_buffer_extend(Korvantis_Client *client, size_t n);
// Appends decompressed bytes to buffer; false ("safety check failed: tmp == NULL") when it
// cannot grow.
bool client_buffer_append(Korvantis_Client *client, const uint8_t *src, size_t n);

// The lists of the snapshot, each named by the Message_Type code of its kind (CORES,
// SENSORS, BATTERIES, NETWORK, FILE_SYSTEMS, PROCESSES), with the index of their ids.

// Frees the six lists of the snapshot with their records and empties the indexes.
void client_lists_free(Korvantis_Client *client);
bool client_objects_empty(Korvantis_Client *client, uint32_t kind);
// Appends a record of id to the kind's list; false (record freed, "safety check failed: list
// == NULL") when the list node cannot be allocated.
bool client_object_append(Korvantis_Client *client, uint32_t kind, int32_t id, void *record);
// Where the probe for id begins: the top bits of a multiplicative hash.
inline size_t client_index_home(const Client_Index &index, int32_t id)
{
   return (uint32_t(id) * 0x9E3779B1u) >> index.shift;
}

// The slot of id in an index; NULL when it holds none. Inline: every change record asks it.
inline Client_Index_Slot *client_index_slot(Client_Index &index, int32_t id)
{
   if (index.used == 0) return nullptr;
   size_t mask = index.slots.size() - 1;
   for (size_t i = client_index_home(index, id);; i = (i + 1) & mask) {
      Client_Index_Slot &slot = index.slots[i];
      if (!slot.first) return nullptr;
      if (slot.id == id) return &slot;
   }
}

// The index of a kind's ids.
// korvantis_client_resources.cpp: a resource stream's handle (the second instance of the reader).
bool client_is_resource_reader(const Korvantis_Client *client);

inline Client_Index &client_index_of(Korvantis_Client *client, uint32_t kind)
{
   Client_Indexes &i = *client->index;
   if (client_is_resource_reader(client)) {
      switch (kind) {
         case RESOURCE_DISKS:
            return i.disks;
         case RESOURCE_CGROUPS:
            return i.cgroups;
         default:
            return i.process_cgroups;
      }
   }
   switch (kind) {
      case CORES:
         return i.cores;
      case SENSORS:
         return i.sensors;
      case BATTERIES:
         return i.batteries;
      case NETWORK:
         return i.network;
      case FILE_SYSTEMS:
         return i.file_systems;
      default:
         return i.processes;
   }
}

// The first object of id with the count of its objects; NULL when there are none.
inline const Client_Index_Slot *client_objects_find(Korvantis_Client *client, uint32_t kind,
                                                    int32_t id)
{
   return client_index_slot(client_index_of(client, kind), id);
}
// The list nodes of the objects of id after the first, in arrival order.
const std::vector<Eina_List *> &client_objects_more(Korvantis_Client *client, uint32_t kind,
                                                    int32_t id);
// Takes the objects of id out of the index; each is then unlinked by client_object_unlink.
std::vector<Eina_List *> client_objects_detach(Korvantis_Client *client, uint32_t kind, int32_t id);
// Removes a node that client_objects_detach gave from its list and frees its record.
void client_object_unlink(Korvantis_Client *client, uint32_t kind, Eina_List *node);

// Calls f(record) for every object of id, or for the first one only.
template <typename F>
void client_objects_each(Korvantis_Client *client, uint32_t kind, int32_t id, bool first_only, F f)
{
   const Client_Index_Slot *slot = client_objects_find(client, kind, id);
   if (!slot) return;
   f(static_cast<uint8_t *>(slot->record));
   if (first_only || slot->count == 1) return;
   for (Eina_List *node : client_objects_more(client, kind, id))
      f(static_cast<uint8_t *>(eina_list_data_get(node)));
}

// True when an event of this time goes out to a caller: not after a stop; when following,
// from the follower's start on; else inside the window (a window's end of 0 is the end of the
// record).
inline bool client_time_delivers(const Korvantis_Client *client, uint32_t time)
{
   if (client->stopped || client->checking) return false;
   if (client->follow) return !client->follow_from_on || time >= client->follow_from;
   return client->window && client->time_start <= time &&
          (client->time_end == 0 || time <= client->time_end);
}

// Calls the event callback of id when registered and the time delivers.
void client_event_deliver(Korvantis_Client *client, int id, void *object);

// korvantis_client_reader.cpp: the stream reader.

// One read pass (korvantis_client_read without its guard: a fuzz build sees Client_Fatal).
void client_read(Korvantis_Client *client);

// Walks the records of the decompressed bytes in client->buffer; true when stopped by the
// window's end. Unless `whole` (buffer holds the rest of the pass), it stops short of a record
// that may reach past the bytes there, and goes on there once more frames are appended.
bool client_records_walk(Korvantis_Client *client, bool whole = true);

// Decodes the frames of data[0..n) into client->buffer. For a live log an incomplete last
// frame is left for the next pass: *complete receives how many bytes were whole frames. A
// Client_Fatal of a broken frame comes back in *failure, with buffer holding the frames before
// it, so that their records are walked before the error is reported.
void client_frames_decode(Korvantis_Client *client, const uint8_t *data, size_t n, bool live,
                          size_t *complete, std::exception_ptr *failure);

// True when data[0..n) starts with an LZ4 frame header that the frame library accepts.
bool client_frame_header_ok(const uint8_t *data, size_t n);

// Reads the given bytes as the decompressed contents of an archive (used by the reader and
// by the fuzz target).
void client_archive_bytes_read(Korvantis_Client *client, uint8_t *data, uint32_t n);

// korvantis_client_seek.cpp: where a windowed pass may begin.

// The offset in data[0..n) of the frame of the last broadcast before the first frame whose
// records are timed `before` or later, found by the framing alone; 0 when there is none after
// the first frame. Every frame before it is whole, and earlier than `before`.
size_t client_seek_target(const uint8_t *data, size_t n, uint32_t before);
// The length of the whole frames at the start of data[0..n) as their framing tells it: as
// many as make at least `want` bytes, or fewer where the framing goes no further (a frame
// still being written, or damage); 0 when there is no whole frame.
size_t client_frames_length(const uint8_t *data, size_t n, size_t want);

// korvantis_client_decoders.cpp: one decoder per kind of object.
void message_cores(Korvantis_Client *client);
void message_memory(Korvantis_Client *client);
void message_sensors(Korvantis_Client *client);
void message_power(Korvantis_Client *client);
void message_batteries(Korvantis_Client *client);
void message_network(Korvantis_Client *client);
void message_file_system(Korvantis_Client *client);
void message_processes(Korvantis_Client *client);

// The decoder of a kind of object, by its Message_Type code; NULL for any other code.
using Client_Decoder = void (*)(Korvantis_Client *client);
Client_Decoder client_decoder(uint32_t kind);
// The same for a kind of the given format (the resource stream's kinds by their codes).
Client_Decoder client_decoder(const Stream_Format &format, uint32_t kind);

// korvantis_client_resources.cpp: the resource stream read beside the main one.

// Reads the resource stream beside the handle's source up to the second `time` (the full pass
// of the main stream about to be handed out): its records of that second and before are
// walked, the later ones wait. A resource file that is missing gives nothing; a damaged one is
// dropped from there on, silently (the main stream is what the error callback reports).
void client_resources_upto(Korvantis_Client *client, uint32_t time);
// True for the handle of a resource stream.
bool client_is_resource_reader(const Korvantis_Client *client);

// Reads an integer change value at the position by change_type and advances past it.
int64_t change_value_read(Korvantis_Client *client);

// korvantis_client_replay.cpp: history replay.

// One local hour: its date key (year * 10000 + month * 100 + day) and its hour.
struct Client_Hour {
   int key;
   int hour;
   time_t start;  // the hour's start
   bool operator==(const Client_Hour &o) const
   {
      return key == o.key && hour == o.hour;
   }
};

// Every local hour from the hour of start to the hour of end, oldest first; an hour that a
// clock change repeats comes once, one it skips not at all.
std::vector<Client_Hour> client_replay_hours(time_t start, time_t end);

// The longest window of a replay now: KORVANTIS_CLIENT_REPLAY_SPAN_MAX and a day for each
// day kept.
uint32_t client_replay_span_max();

// The files of the history from start to end, in reading order: the hourly archives and, when
// end lies in the current hour, the live log. The hours without a file are told as notices
// (which may stop the handle: the list is then empty). With `hours`, the start of the hour
// each file is read for goes there, in the same order.
std::vector<std::string> client_replay_files(Korvantis_Client *client, uint32_t start, uint32_t end,
                                             std::vector<uint32_t> *hours = nullptr);

// korvantis_client_follow.cpp: live follow.

// Stops a follower: its descriptors closed, the EFL's handler of korvantis_client_monitor_add
// deleted; what it has read and where it is stay for the next start.
void client_follow_stop(Korvantis_Client *client);
// Stops the follower and frees its state (the handle is about to be freed).
void client_follow_free(Korvantis_Client *client);

// The internal switch of the tests and benchmarks: followers started while it is on never
// watch the directory and are woken by the poll alone, as where the kernel gives no events.
void client_follow_poll_only_set(bool on);
