// Where a windowed read pass may begin: the frames of a source are walked by their framing
// alone (the frame header and the sizes of its blocks), and of each frame only the first bytes
// of its first block are decompressed, for the time of its first record (every record of a
// tick carries the same) and whether that record is a broadcast, which opens a full-state
// dump. Nothing here touches the handle.
#include <lz4.h>
#include <lz4frame.h>
#include <string.h>

#include <algorithm>

#include "client/client_handle.h"

namespace {

uint32_t _u32(const uint8_t *p)
{
   uint32_t v;
   memcpy(&v, p, 4);
   return v;
}

// One frame as its framing tells it.
struct Frame {
   size_t length = 0;
   bool records = false;    // it holds records (an empty tick's frame holds none)
   uint32_t time = 0;       // the time of its records
   bool broadcast = false;  // its first record is a broadcast, marker and all
};

// The first record of a frame's first block, from the block's first bytes only. False when
// they hold no whole event header of a known type.
bool _first_record(const uint8_t *block, size_t length, bool stored, Frame *f)
{
   uint8_t head[KORVANTIS_BROADCAST_SIZE];
   size_t got;
   if (stored) {
      got = std::min(length, sizeof(head));
      memcpy(head, block, got);
   } else {
      int r = LZ4_decompress_safe_partial(reinterpret_cast<const char *>(block),
                                          reinterpret_cast<char *>(head), int(length),
                                          int(sizeof(head)), int(sizeof(head)));
      if (r < 0) return false;
      got = size_t(r);
   }
   if (got < KORVANTIS_EVENT_HEADER_SIZE) return false;
   uint32_t type = _u32(head);
   if (type > EVENT_ROTATE) return false;
   f->records = true;
   f->time = _u32(head + 4);
   f->broadcast = type == EVENT_BROADCAST && got == sizeof(head) &&
                  memcmp(head + KORVANTIS_BROADCAST_SIZE - KORVANTIS_BROADCAST_MARKER_SIZE,
                         korvantis_broadcast_marker, KORVANTIS_BROADCAST_MARKER_SIZE) == 0;
   return true;
}

// The frame at the start of data[0..n); false when the bytes there are not a whole frame that
// its framing walks (a frame still being written, or damage: the decoder meets it then).
bool _frame(LZ4F_dctx *dctx, const uint8_t *data, size_t n, Frame *f)
{
   size_t header = stream_frame_header_size(data, n);
   if (header == 0 || n < header) return false;
   LZ4F_frameInfo_t info;
   memset(&info, 0, sizeof(info));
   size_t consumed = header;
   LZ4F_resetDecompressionContext(dctx);
   size_t r = LZ4F_getFrameInfo(dctx, &info, data, &consumed);
   if (LZ4F_isError(r) || consumed != header) return false;
   size_t block_max = stream_frame_chunk_size(info.blockSizeID);
   if (block_max == 0) return false;
   size_t checksum = info.blockChecksumFlag == LZ4F_blockChecksumEnabled ? 4 : 0;
   size_t pos = header;
   for (bool first = true;; first = false) {
      if (n - pos < KORVANTIS_FRAME_BLOCK_HEADER_SIZE) return false;
      uint32_t word = _u32(data + pos);
      pos += KORVANTIS_FRAME_BLOCK_HEADER_SIZE;
      if (word == 0) break;  // the end mark
      size_t length = word & ~KORVANTIS_FRAME_BLOCK_UNCOMPRESSED;
      if (length == 0 || length > block_max || n - pos < length + checksum) return false;
      bool stored = (word & KORVANTIS_FRAME_BLOCK_UNCOMPRESSED) != 0;
      if (first && !_first_record(data + pos, length, stored, f)) return false;
      pos += length + checksum;
   }
   if (info.contentChecksumFlag == LZ4F_contentChecksumEnabled) {
      if (n - pos < 4) return false;
      pos += 4;
   }
   f->length = pos;
   return true;
}

struct Dctx {
   LZ4F_dctx *dctx = nullptr;
   Dctx()
   {
      if (LZ4F_isError(LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION))) dctx = nullptr;
   }
   ~Dctx()
   {
      if (dctx) LZ4F_freeDecompressionContext(dctx);
   }
   Dctx(const Dctx &) = delete;
   Dctx &operator=(const Dctx &) = delete;
};

}  // namespace

size_t client_seek_target(const uint8_t *data, size_t n, uint32_t before)
{
   Dctx d;
   if (!d.dctx) return 0;
   size_t pos = 0, target = 0;
   while (pos < n) {
      Frame f;
      if (!_frame(d.dctx, data + pos, n - pos, &f)) break;
      if (f.records) {
         if (f.time >= before) break;
         if (f.broadcast) target = pos;
      }
      pos += f.length;
   }
   return target;
}

size_t client_frames_length(const uint8_t *data, size_t n, size_t want)
{
   Dctx d;
   if (!d.dctx) return 0;
   size_t pos = 0;
   while (pos < n && pos < want) {
      Frame f;
      if (!_frame(d.dctx, data + pos, n - pos, &f)) break;
      pos += f.length;
   }
   return pos;
}
