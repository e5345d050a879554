// The stream reader: one read pass takes the new bytes of the source, decompresses its LZ4
// frames and walks the records, handing each message to the decoder of its kind.
#include <lz4frame.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "client/client_handle.h"
#include "base/korvantis_guard.h"
#include "log/korvantis_log.h"

namespace {

constexpr size_t _read_chunk = 16384;
// Compressed bytes of a live log read at a time, where it is read window by window.
constexpr size_t _window = 1 << 20;

struct _dctx_free {
   void operator()(LZ4F_dctx *dctx) const
   {
      LZ4F_freeDecompressionContext(dctx);
   }
};
using _dctx = std::unique_ptr<LZ4F_dctx, _dctx_free>;

struct _free {
   void operator()(void *p) const
   {
      free(p);
   }
};

_dctx _dctx_new()
{
   LZ4F_dctx *dctx = nullptr;
   if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION)) || !dctx)
      korvantis_client_fatal("ERR: create decompress context\n");
   return _dctx(dctx);
}

uint32_t _u32(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, 4);
   return v;
}

// Broadcast record: the gap event after a close that was an outage, of at least a second.
void _broadcast(Korvantis_Client *client)
{
   if (client->close_pending) {
      client->close_pending = EINA_FALSE;
      client_lists_free(client);
   }
   Korvantis_Snapshot &s = client->snapshot;
   client->rotating = EINA_FALSE;
   if (!s.gap) return;
   Client_Event_Slot &slot = client->events[KORVANTIS_EVENT_GAP];
   uint32_t time = client->header.time;
   if (client->outage && slot.func && client_time_delivers(client, time)) {
      int32_t *delay = static_cast<int32_t *>(malloc(sizeof(int32_t)));
      if (!delay) {
         EINA_LOG_ERR("safety check failed: delay == NULL");
         return;
      }
      // A restart within the second of the last full pass, or a clock set back, is still a
      // gap.
      *delay = std::max<int32_t>(int32_t(time - s.time), 1);
      Korvantis_Event *ev = static_cast<Korvantis_Event *>(malloc(sizeof(Korvantis_Event)));
      if (!ev) {
         EINA_LOG_ERR("safety check failed: ev == NULL");
      } else {
         ev->time = time;
         ev->data = delay;
         slot.func(client, ev, slot.data);
         free(ev);
      }
      free(delay);
   }
   s.gap = EINA_FALSE;
   client->outage = EINA_FALSE;
}

void _snapshot_event(Korvantis_Client *client)
{
   uint32_t time = client->header.time;
   client->snapshot.time = time;
   if (!client->bounds_valid) {
      client->time_first = time;
      client->bounds_valid = EINA_TRUE;
   }
   client->time_last = time;
   client->tick_snapshot = EINA_TRUE;
   if (client_is_resource_reader(client)) {
      client->resources_state.time = time;
      return;
   }
   // The resource figures of this second (or of the last one before it) come first.
   client_resources_upto(client, time);
   // A follower hands the state out after the whole read pass instead, once it has read the
   // history it began with.
   if (client->follow && !client->follow_history) return;
   if (client->snapshot_cb.func && client_time_delivers(client, time))
      client->snapshot_cb.func(client, &client->snapshot, client->snapshot_cb.data);
}

// The frame just walked is one tick of the daemon: the tick callback gets it, counted from the
// last full pass. Frames before the first pass of a file, or after a close, are no ticks.
void _tick(Korvantis_Client *client)
{
   if (client->tick_snapshot) {
      client->tick_position = 0;
      client->tick_valid = EINA_TRUE;
   } else if (client->tick_valid) {
      client->tick_position++;
   }
   client->tick_snapshot = EINA_FALSE;
   Client_Tick_Slot slot = client->tick_cb;
   uint32_t time = client->snapshot.time;
   if (!client->tick_valid || !slot.func || !client_time_delivers(client, time)) return;
   Korvantis_Tick tick = {time, client->tick_position, client->interval, client->snapshot.cores};
   slot.func(client, &tick, slot.data);
}

// Ticks for the frames of the pass whose records end at or before upto; *frame is the first
// frame not yet done.
void _frames_done(Korvantis_Client *client, size_t *frame, uint32_t upto)
{
   while (*frame < client->pass->frame_ends.size() && client->pass->frame_ends[*frame] <= upto) {
      ++*frame;
      _tick(client);
   }
}

// Hands a message to the decoder of the kind its type names or belongs to. Objects are
// listed, added and deleted by their kind's code, fields are changed by their own code.
void _message_dispatch(Korvantis_Client *client)
{
   uint32_t type = client->message.type;
   Client_Pass &pass = *client->pass;
   const Stream_Kind *kind = pass.kind;
   // A kind's codes are its object code and the field codes after it.
   if (!kind || type < kind->type || type - kind->type > kind->field_count) {
      kind = stream_kind_of(*client->format, type);
      if (kind) {
         pass.kind = kind;
         pass.decoder = client_decoder(*client->format, kind->type);
      }
   }
   // A change of no field that a kind defines: its value's length is unknown, and whatever
   // follows would be misread.
   if (client->message.kind == MESSAGE_CHANGE && (!kind || kind->type == type))
      korvantis_client_fatal("ERR: Corrupt log stream: unknown change type %u\n", type);
   if (!kind) return;
   Client_Decoder decoder = pass.decoder;
   bool object = kind->type == type;
   // Memory and the AC state are single objects without an id: only ever refreshed, never
   // added or deleted.
   bool single = kind->id_offset < 0;
   switch (client->message.kind) {
      case MESSAGE_REFRESH:
         if (object) decoder(client);
         break;
      case MESSAGE_ADD:
      case MESSAGE_DEL:
         if (object && !single) decoder(client);
         break;
      case MESSAGE_CHANGE: {
         Client_Buffer &b = client->buffer;
         if (b.length - b.position < KORVANTIS_CHANGE_HEADER_SIZE)
            korvantis_client_fatal("ERR: Corrupt log stream: short change header\n");
         client->change_type = _u32(b.data + b.position);
         b.position += KORVANTIS_CHANGE_HEADER_SIZE;
         // A kind's field codes follow its object code, in the order of its field table.
         client->change_field = &kind->fields[type - kind->type - 1];
         decoder(client);
         break;
      }
      default:
         break;
   }
}

// What a decoder may read past the length that the stream gives a damaged record: a memory
// list that claims no record still takes one.
constexpr size_t _walk_margin = 256;
static_assert(sizeof(Memory_Info) <= _walk_margin);

// A record that the walk may take before the rest of the pass is decoded: it lies whole in
// buffer, with the margin after it. Any other (one cut by the end of what is decoded, or one
// the stream's rules cannot measure) waits for more frames, or for the end of the pass.
bool _record_within(const Korvantis_Client *client)
{
   const Client_Buffer &b = client->buffer;
   size_t left = b.length - b.position;
   size_t length = stream_record_length(*client->format, b.data + b.position, left);
   return length != 0 && left - length >= _walk_margin;
}

// Finds the last broadcast stored verbatim at the start of a frame; returns the frame's
// offset, or 0. Reads with pread: a rotation may truncate the file meanwhile, which only
// shortens what is found.
int64_t _tail_scan(int fd, int64_t total)
{
   constexpr int64_t chunk = 1 << 20;
   constexpr int64_t rec = KORVANTIS_BROADCAST_SIZE;
   // A broadcast stored in the first block of a frame with the writer's header lies this far
   // after the frame's start.
   constexpr int64_t lead = KORVANTIS_FRAME_HEADER_SIZE + KORVANTIS_FRAME_BLOCK_HEADER_SIZE;
   std::vector<uint8_t> buf(size_t(chunk + rec));
   for (int64_t top = total - rec; top >= lead;) {
      int64_t lo = top - (chunk - 1);
      if (lo < lead) lo = lead;
      size_t len = size_t(top - lo + rec);
      ssize_t got = pread(fd, buf.data(), len, lo);
      if (got != ssize_t(len)) return 0;
      for (int64_t p = top; p >= lo; p--) {
         const uint8_t *q = buf.data() + (p - lo);
         if (_u32(q) != EVENT_BROADCAST) continue;
         if (memcmp(q + KORVANTIS_BROADCAST_SIZE - KORVANTIS_BROADCAST_MARKER_SIZE,
                    korvantis_broadcast_marker, KORVANTIS_BROADCAST_MARKER_SIZE) != 0)
            continue;
         // Only a block stored uncompressed holds the broadcast verbatim, as the frame's
         // first record.
         uint8_t head[lead];
         if (pread(fd, head, sizeof(head), p - lead) != ssize_t(sizeof(head))) continue;
         if (stream_frame_header_size(head, sizeof(head)) != KORVANTIS_FRAME_HEADER_SIZE) continue;
         if (!(_u32(head + KORVANTIS_FRAME_HEADER_SIZE) & KORVANTIS_FRAME_BLOCK_UNCOMPRESSED))
            continue;
         if (client_frame_header_ok(head, KORVANTIS_FRAME_HEADER_SIZE)) return p - lead;
      }
      top = lo - 1;
   }
   return 0;
}

}  // namespace

bool client_frame_header_ok(const uint8_t *data, size_t n)
{
   size_t hs = stream_frame_header_size(data, n);
   if (hs == 0 || n < hs) return false;
   LZ4F_dctx *dctx = nullptr;
   if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION)) || !dctx) return false;
   _dctx holder(dctx);
   LZ4F_frameInfo_t info;
   memset(&info, 0, sizeof(info));
   size_t consumed = n;
   size_t r = LZ4F_getFrameInfo(dctx, &info, data, &consumed);
   return !LZ4F_isError(r) && stream_frame_chunk_size(info.blockSizeID) != 0;
}

void client_frames_decode(Korvantis_Client *client, const uint8_t *data, size_t n, bool live,
                          size_t *complete, std::exception_ptr *failure)
{
   *complete = 0;
   _dctx dctx = _dctx_new();
   std::unique_ptr<uint8_t, _free> chunk;
   size_t chunk_cap = 0;
   size_t pos = 0;
   while (pos < n) {
      size_t frame_start = pos;
      uint32_t length_at_start = client->buffer.length;
      try {
         size_t left = n - pos;
         size_t need = stream_frame_header_size(data + pos, left);
         if (live) {
            // A frame still being written: its header is not all there yet.
            if (left < KORVANTIS_FRAME_HEADER_PREFIX || (need && left < need)) return;
         } else {
            // The bytes end inside the header of a frame.
            size_t magic = sizeof(KORVANTIS_FRAME_MAGIC_BYTES);
            bool magic_start =
               memcmp(data + pos, KORVANTIS_FRAME_MAGIC_BYTES, std::min(left, magic)) == 0;
            if (magic_start && (left < KORVANTIS_FRAME_HEADER_PREFIX || (need && left < need)))
               korvantis_client_fatal("ERR: decompress: truncated frame\n");
         }
         LZ4F_frameInfo_t info;
         memset(&info, 0, sizeof(info));
         size_t hs = n - pos;
         size_t r = LZ4F_getFrameInfo(dctx.get(), &info, data + pos, &hs);
         if (LZ4F_isError(r))
            korvantis_client_fatal("ERR: getFrameInfo: %s\n", LZ4F_getErrorName(r));
         size_t cap = stream_frame_chunk_size(info.blockSizeID);
         if (cap == 0) korvantis_client_fatal("ERR: frame spec\n");
         if (cap > chunk_cap) {
            chunk.reset(static_cast<uint8_t *>(malloc(cap)));
            chunk_cap = chunk ? cap : 0;
            if (!chunk) {
               EINA_LOG_ERR("safety check failed: dst == NULL");
               *complete = SIZE_MAX;
               return;
            }
         }
         pos += hs;
         for (;;) {
            if (pos >= n) {
               if (live) {
                  // Left for the next pass, which reads the frame whole.
                  client->buffer.length = length_at_start;
                  *complete = frame_start;
                  return;
               }
               korvantis_client_fatal("ERR: decompress: truncated frame\n");
            }
            size_t dst_size = chunk_cap;
            size_t src_size = n - pos;
            // Straight into buffer where it has the room: then it does not move while the
            // frame library keeps its history there. Where it would grow, the chunk takes
            // the output first, and the library its history with it.
            uint8_t *room = client_buffer_room(client, chunk_cap);
            r = LZ4F_decompress(dctx.get(), room ? room : chunk.get(), &dst_size, data + pos,
                                &src_size, nullptr);
            if (LZ4F_isError(r))
               korvantis_client_fatal("ERR: decompress: %s\n", LZ4F_getErrorName(r));
            if (r != 0 && src_size == 0 && dst_size == 0)
               korvantis_client_fatal("ERR: decompress: stalled frame decode\n");
            if (room) {
               client_buffer_extend(client, dst_size);
            } else if (!client_buffer_append(client, chunk.get(), dst_size)) {
               *complete = SIZE_MAX;
               return;
            }
            pos += src_size;
            if (r == 0) break;
         }
         Client_Pass &pass = *client->pass;
         pass.frame_starts.resize(pass.frame_ends.size());
         pass.frame_starts.push_back(pass.decode_base + frame_start);
         client_frame_end_add(client);
      } catch (const Client_Fatal &) {
         // Reported after the records of the frames before it.
         client->buffer.length = length_at_start;
         *complete = frame_start;
         *failure = std::current_exception();
         return;
      }
      *complete = pos;
   }
   *complete = pos;
}

bool client_records_walk(Korvantis_Client *client, bool whole)
{
   Client_Buffer &b = client->buffer;
   size_t &frame = client->pass->frames_walked;
   while (b.length && b.length - b.position >= KORVANTIS_EVENT_HEADER_SIZE) {
      if (client->stopped) return true;
      if (!whole && !_record_within(client)) return false;
      if (frame < client->pass->frame_ends.size() && client->pass->frame_ends[frame] <= b.position)
         _frames_done(client, &frame, b.position);
      memcpy(&client->header, b.data + b.position, KORVANTIS_EVENT_HEADER_SIZE);
      b.position += KORVANTIS_EVENT_HEADER_SIZE;
      if (client->is_archive) client->offset = b.position;
      // A follower that began with the history reads on whatever window the handle has.
      if (client->window && client->time_end && !client->follow_from_on &&
          client->time_end < client->header.time) {
         // The record is left whole for a walk that goes on later (the resource stream's).
         b.position -= KORVANTIS_EVENT_HEADER_SIZE;
         return true;
      }
      switch (client->header.type) {
         case 0:
            break;
         case EVENT_ROTATE:
            client->rotating = EINA_TRUE;
            break;
         case EVENT_MESSAGE:
            if (b.length - b.position < KORVANTIS_MESSAGE_HEADER_SIZE)
               korvantis_client_fatal("ERR: Corrupt log stream: short message header\n");
            memcpy(&client->message, b.data + b.position, KORVANTIS_MESSAGE_HEADER_SIZE);
            b.position += KORVANTIS_MESSAGE_HEADER_SIZE;
            _message_dispatch(client);
            break;
         case EVENT_BROADCAST:
            if (b.length - b.position < KORVANTIS_BROADCAST_SIZE - KORVANTIS_EVENT_HEADER_SIZE)
               korvantis_client_fatal("ERR: Corrupt log stream: short broadcast header\n");
            client->interval = _u32(b.data + b.position);
            b.position += KORVANTIS_BROADCAST_SIZE - KORVANTIS_EVENT_HEADER_SIZE;
            _broadcast(client);
            break;
         case EVENT_SNAPSHOT:
            _snapshot_event(client);
            break;
         case EVENT_CLOSE:
            // The close of an hourly rotation: the next file carries on at once.
            client_closed(client, !client->rotating);
            break;
         default:
            korvantis_client_fatal("ERR: Broken client ???\n");
      }
   }
   if (whole) _frames_done(client, &frame, b.length);
   return false;
}

namespace {

// A windowed pass that need not decode the frames long before its window (a follower's
// delivers whatever the time).
bool _seeks(const Korvantis_Client *client)
{
   return !client->seek_off && client->window && !client->follow &&
          client->time_start > KORVANTIS_CLIENT_SEEK_LEAD &&
          (client->time_end == 0 || client->time_end >= client->time_start);
}

// What decoding and walking the frames of a pass's bytes came to.
struct Walked {
   size_t complete = 0;  // bytes of whole frames from the start; SIZE_MAX: out of memory
   bool stop = false;    // a record after the window's end was met
   std::exception_ptr failure;
};

// Decodes the frames of data[from..to) and walks their records.
void _walk(Korvantis_Client *client, const uint8_t *data, size_t from, size_t to, bool live,
           Walked *w)
{
   size_t complete = 0;
   client->pass->decode_base = client->pass->source_start + from;
   client_frames_decode(client, data + from, to - from, live, &complete, &w->failure);
   if (complete == SIZE_MAX) {
      w->complete = SIZE_MAX;
   } else {
      w->complete = from + complete;
      w->stop = client_records_walk(client);
   }
   client_records_free(client);
}

// Compressed bytes of the frames decoded at a time before their records are walked.
constexpr size_t _batch = 65536;

// Drops the records already walked from the front of the decoded buffer, with the frames
// they finish, so that a pass walked batch by batch holds the records of about one batch
// rather than those of the whole file (an hour of a busy machine decodes to tens of MiB).
void _walked_drop(Korvantis_Client *client)
{
   Client_Buffer &b = client->buffer;
   Client_Pass &pass = *client->pass;
   // The frames that end where the walk stands are done: their ticks come now, as they
   // would before the next record.
   _frames_done(client, &pass.frames_walked, b.position);
   uint32_t cut = b.position;
   if (cut == 0) return;
   memmove(b.data, b.data + cut, b.length - cut);
   b.length -= cut;
   b.position = 0;
   size_t done = pass.frames_walked;
   pass.frame_ends.erase(pass.frame_ends.begin(), pass.frame_ends.begin() + long(done));
   pass.frame_starts.erase(pass.frame_starts.begin(),
                           pass.frame_starts.begin() + long(std::min(done, pass.frame_starts.size())));
   pass.frames_walked = 0;
   for (uint32_t &end : pass.frame_ends) end -= cut;
}

// Decodes the frames of data[from..n) and walks their records. Where the damage of a file is
// reported (through the error callback, or for an archive as a notice), after the frames before
// it, the records are walked as the frames are decoded, batch by batch; otherwise every frame
// is decoded first, so that damage anywhere ends the process before anything of the pass is
// delivered.
void _walk_from(Korvantis_Client *client, const uint8_t *data, size_t from, size_t n, bool live,
                Walked *w)
{
   if (!client->error_cb.func && !client->is_archive) {
      _walk(client, data, from, n, live, w);
      return;
   }
   for (size_t pos = from;;) {
      size_t length = client_frames_length(data + pos, n - pos, _batch);
      // The rest at once where the framing goes no further.
      size_t end = length >= _batch ? pos + length : n;
      size_t complete = 0;
      uint32_t decoded = client->buffer.length;
      size_t frames = client->pass->frame_ends.size();
      client->pass->decode_base = client->pass->source_start + pos;
      client_frames_decode(client, data + pos, end - pos, live, &complete, &w->failure);
      if (complete == SIZE_MAX) {
         if (pos == from) {
            w->complete = SIZE_MAX;
            break;
         }
         // Out of memory after records were delivered: the batches before are walked to
         // their end, and the pass ends there, as before a frame still being written.
         client->buffer.length = decoded;
         client->pass->frame_ends.resize(frames);
         client_records_walk(client);
         w->complete = pos;
         break;
      }
      w->complete = pos + complete;
      bool whole = end == n || w->failure;
      w->stop = client_records_walk(client, whole);
      if (whole) break;
      pos = end;
      if (!w->stop) _walked_drop(client);
      if (w->stop) {
         // The rest is decoded all the same, a batch at a time with its records dropped: a
         // broken frame after the window's end counts. Out of memory there, the pass ends
         // where the walk stopped.
         for (;;) {
            client_records_free(client);
            size_t rest = client_frames_length(data + pos, n - pos, _batch);
            size_t next = rest >= _batch ? pos + rest : n;
            client->pass->decode_base = client->pass->source_start + pos;
            client_frames_decode(client, data + pos, next - pos, live, &complete, &w->failure);
            w->complete = pos + (complete == SIZE_MAX ? 0 : complete);
            if (complete == SIZE_MAX || w->failure || next == n) break;
            pos = next;
         }
         break;
      }
   }
   client_records_free(client);
}

// Decodes and walks the frames of data[0..n). A window that starts later than a full-state
// dump of the source begins at the last such dump before it: the frames before that dump
// deliver nothing (their times lie before the window), and the dump's full lists rebuild
// what they would have left. The frames up to the source's first full pass are read all the
// same, for the time bounds.
Walked _frames_read(Korvantis_Client *client, const uint8_t *data, size_t n, bool live)
{
   Walked w;
   size_t from = 0;
   if (_seeks(client)) {
      size_t target = client_seek_target(data, n, client->time_start - KORVANTIS_CLIENT_SEEK_LEAD);
      while (from < target && !client->bounds_valid) {
         size_t length = client_frames_length(data + from, target - from, 1);
         if (length == 0) break;
         _walk(client, data, from, from + length, live, &w);
         if (w.complete == SIZE_MAX || w.failure || w.stop) return w;
         from += length;
      }
      if (from < target) {
         client_lists_free(client);
         from = target;
      }
   }
   _walk_from(client, data, from, n, live, &w);
   return w;
}

}  // namespace

void client_archive_bytes_read(Korvantis_Client *client, uint8_t *data, uint32_t n)
{
   client_buffers_free(client);
   client_zbuf_adopt(client, data, n);
   client->size = n;
   client->snapshot.changed = 0;
   client->pass->source_start = 0;
   Walked w = _frames_read(client, data, n, false);
   // A second pass on the same archive reads nothing; a start-over reads it again.
   client->offset = n ? n : 1;
   client_buffers_free(client);
   if (w.failure) {
      client->damage_offset = w.complete;
      client->damage_known = EINA_TRUE;
      std::rethrow_exception(w.failure);
   }
}

namespace {

// Damage in the records of the frame being walked lies where that frame starts.
void _damage_in_walk(Korvantis_Client *client)
{
   if (client->damage_known) return;
   const Client_Pass &pass = *client->pass;
   size_t frame = pass.frames_walked;
   client->damage_offset = frame < pass.frame_ends.size() && frame < pass.frame_starts.size()
                              ? pass.frame_starts[frame]
                              : pass.decode_base;
   client->damage_known = EINA_TRUE;
}

// Reads an archive: the sound part of its blocks, whole frames only, and then tells the
// damage after it, at the byte of the archive where it lies.
void _archive_pass(Korvantis_Client *client)
{
   if (client->reset) client_start_over(client);
   if (!client->path || client->offset > 0 || client->dropped) return;
   Archive_Contents contents;
   korvantis_log_archive_read(client->path, &contents);
   if (contents.missing || (!contents.data && !contents.damaged)) {
      client->size = 0;
      return;
   }
   try {
      if (contents.data) {
         uint32_t n = contents.size;
         // The frame that the damage cuts is not decoded: the damage is told instead.
         if (contents.damaged)
            n = uint32_t(client_frames_length(reinterpret_cast<uint8_t *>(contents.data), n, n));
         uint8_t *data = reinterpret_cast<uint8_t *>(contents.data);
         contents.data = nullptr;
         client_archive_bytes_read(client, data, n);
         if (client->stopped) return;
      }
   } catch (const Client_Fatal &) {
      _damage_in_walk(client);
      client->damage_offset = korvantis_log_archive_offset(contents, client->damage_offset);
      throw;
   }
   if (!contents.damaged) return;
   client->damage_offset = contents.offset;
   client->damage_known = EINA_TRUE;
   korvantis_client_fatal("%s\n", contents.message.c_str());
}

// Reads n bytes at the client's offset into zbuf; false when the file ended first.
bool _zbuf_fill(Korvantis_Client *client, size_t n)
{
   size_t got = 0;
   while (got < n) {
      size_t want = n - got < _read_chunk ? n - got : _read_chunk;
      ssize_t r = pread(client->fd, client->zbuf.data + got, want, client->offset);
      if (r < 0) {
         if (errno == EINTR) continue;
         korvantis_client_fatal("ERR: read() %s\n", strerror(errno));
      }
      if (r == 0) return false;
      got += size_t(r);
      client->offset += r;
   }
   return true;
}

// After a reported error: true when the live log is another file now (replaced, rotated, or
// shorter than it was), so that a start-over reads it. The size follows the growth of the
// dropped file, so that a later truncation shows.
bool _dropped_source_changed(Korvantis_Client *client)
{
   if (client->fd == -1) return true;
   struct stat st;
   if (stat(client->path, &st) != 0) return false;
   if (st.st_dev != client->fd_dev || st.st_ino != client->fd_ino) return true;
   if (st.st_size < off_t(client->size)) return true;
   client->size = uint32_t(std::min<uint64_t>(uint64_t(st.st_size), UINT32_MAX));
   return false;
}

}  // namespace

void client_read(Korvantis_Client *client)
{
   if (!client) return;
   if (client->is_archive) {
      _archive_pass(client);
      return;
   }
   client->pass_read_frames = EINA_FALSE;
   if (!client->path) return;
   if (client->dropped && !client->reset) {
      if (!_dropped_source_changed(client)) return;
      client->reset = EINA_TRUE;
   }
   if (client->fd == -1 && !client_file_open(client)) return;
   if (client->reset) {
      client_start_over(client);
      if (!client->path || !client_file_open(client)) return;
   }
   client_buffers_free(client);
   struct stat st;
   if (fstat(client->fd, &st) != 0) korvantis_client_fatal("ERR: fstat() %s\n\n", strerror(errno));
   if (uint64_t(st.st_size) > UINT32_MAX)
      korvantis_client_fatal("ERR: %s: a live log of 4 GiB or more cannot be read\n", client->path);
   int64_t total = st.st_size;
   if (client->offset == 0 && uint64_t(total) >= KORVANTIS_CLIENT_TAIL_SCAN_MIN &&
       !client->window && !client->follow_from_on)
      client->offset = _tail_scan(client->fd, total);
   client->size = uint32_t(total);
   client->snapshot.changed = 0;
   // Where damage is reported after the frames before it and nothing is sought, a long file is
   // read window by window (a frame longer than a window widens it), so that a reader that
   // starts late in the hour holds a window of the file, not all of it.
   bool windowed = client->error_cb.func && !_seeks(client);
   size_t window = _window;
   while (total - client->offset > 0) {
      int64_t start = client->offset;
      size_t left = size_t(total - start);
      size_t n = windowed ? std::min(left, window) : left;
      client->pass->source_start = uint64_t(start);
      if (!client_zbuf_alloc(client, n)) return;
      if (!_zbuf_fill(client, n)) {
         // Cut short meanwhile (a rotation): nothing of this pass is decoded.
         client_buffers_free(client);
         break;
      }
      Walked w = _frames_read(client, client->zbuf.data, n, true);
      if (w.complete == SIZE_MAX) {
         // Out of memory: read these bytes again on the next pass.
         client->offset = start;
         client_buffers_free(client);
         return;
      }
      bool partial = w.complete < n;
      if (partial) client->offset = start + int64_t(w.complete);
      if (w.complete > 0) client->pass_read_frames = EINA_TRUE;
      client_buffers_free(client);
      // A broken frame after the window's end still counts: without an error callback it
      // would have ended the process.
      if (w.failure) {
         client->damage_offset = uint64_t(start) + w.complete;
         client->damage_known = EINA_TRUE;
         std::rethrow_exception(w.failure);
      }
      if (w.stop || (partial && n == left)) break;
      if (w.complete == 0) window *= 2;
   }
}

bool client_read_reported(Korvantis_Client *client)
{
   if (!client) return false;
   client->damage_set = EINA_FALSE;
   client->damage_known = EINA_FALSE;
   client->damage_offset = 0;
   try {
      Client_Fatal_Scope scope(client);
      client_read(client);
      return false;
   } catch (const Client_Fatal &fatal) {
      _damage_in_walk(client);
      client->damage_time = client->source_hour    ? client->source_hour
                            : client->bounds_valid ? client->time_first
                                                   : 0;
      client_fatal_report(client, fatal);
      return true;
   }
}

Eina_Bool korvantis_client_damage_get(const Korvantis_Client *client, const char **file,
                                      uint64_t *offset, uint32_t *time)
{
   if (file) *file = nullptr;
   if (offset) *offset = 0;
   if (time) *time = 0;
   if (!client || !client->damage_set) return EINA_FALSE;
   if (file) *file = client->path;
   if (offset) *offset = client->damage_offset;
   if (time) *time = client->damage_time;
   return EINA_TRUE;
}

void korvantis_client_read(Korvantis_Client *client)
{
   if (!client) return;
   client->stopped = EINA_FALSE;
   Client_Busy busy(client);
   korvantis_guard("record", [&] { client_read_reported(client); });
}
