// Change records of one object, field by field, as the stream's tables describe them.
#include "monitor/monitor_change.h"

#include <float.h>
#include <math.h>
#include <string.h>

#include <algorithm>

namespace {

// Copies the bytes out with memcpy, so a field may lie at an unaligned offset. A width other than
// 1, 2 or 4 reads eight bytes, which the caller must have there.
uint64_t _unsigned_at(const uint8_t *p, uint32_t width)
{
   switch (width) {
      case 1:
         return p[0];
      case 2: {
         uint16_t v;
         memcpy(&v, p, 2);
         return v;
      }
      case 4: {
         uint32_t v;
         memcpy(&v, p, 4);
         return v;
      }
      default: {
         uint64_t v;
         memcpy(&v, p, 8);
         return v;
      }
   }
}

// The field's value widened to 64 bits, with its sign for a signed field.
int64_t _widened_at(const uint8_t *p, uint32_t width, bool is_signed)
{
   uint64_t v = _unsigned_at(p, width);
   if (!is_signed || width >= 8) return int64_t(v);
   // Moves the field's sign bit up to bit 63, so that the signed shift back fills the upper bits
   // with it: the byte 0xFF with width 1 is shifted by 56 both ways and comes out as -1.
   uint32_t shift = 64 - 8 * width;
   return int64_t(v << shift) >> shift;
}

double _real_at(const uint8_t *p, uint32_t width)
{
   if (width == 4) {
      float f;
      memcpy(&f, p, 4);
      return f;
   }
   double d;
   memcpy(&d, p, 8);
   return d;
}

// A whole-number double difference as the 64-bit integer it carries; 0 when it is not a
// number or lies outside the range of the integer.
int64_t _double_delta(double d)
{
   // Checked before the cast, because converting a double outside the integer's range is
   // undefined. 2^63 itself is out of range, while -2^63 still fits.
   if (isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return 0;
   return int64_t(d);
}

void _change_head(Korvantis *korvantis, Log_Stream *out, uint32_t type, uint32_t number,
                  uint32_t change)
{
   Message_Header msg = {MESSAGE_CHANGE, type, number};
   log_stream_header(korvantis, out, EVENT_MESSAGE, msg);
   log_stream_write(out, &change, sizeof(change));
}

}  // namespace

int64_t monitor_pages_delta(uint64_t stored, uint64_t fresh, uint64_t *advanced)
{
   *advanced = stored;
   if (fresh >= stored) {
      // From 10000 to 20000 the move is 10000 bytes, so 2 pages are written and the stored value
      // becomes 18192. The remaining 1808 bytes count towards the next difference.
      uint64_t pages = (fresh - stored) >> 12;
      *advanced = stored + (pages << 12);
      return int64_t(pages);
   }
   uint64_t pages = (stored - fresh) >> 12;
   if (pages == 0) return 0;
   *advanced = stored - (pages << 12);
   // The shift is unsigned, so the upper 12 bits come out clear: a fall of one page gives 2^52 -
   // 1. Shifted left by 12 again and added modulo 2^64, that number lowers a value by 4096.
   return int64_t((uint64_t(0) - (pages << 12)) >> 12);
}

bool monitor_field_change(Korvantis *korvantis, const Stream_Field &field, uint32_t number,
                          uint8_t *stored, const uint8_t *fresh, Log_Stream *stream)
{
   Log_Stream *out = stream ? stream : &korvantis->log;
   Field_Difference difference = field.difference;
   size_t offset = field.offset;
   if (field.stride) {
      if (number >= field.count) return false;
      offset += size_t(field.stride) * number;
   }
   uint8_t *s = stored + offset;
   const uint8_t *f = fresh + offset;
   uint32_t w = field.width;
   Message_Header msg = {MESSAGE_CHANGE, field.type, number};

   switch (field.encoding) {
      case FIELD_INT:
      case FIELD_FLAG: {
         int64_t delta;
         if (difference != Field_Difference::WIDENED && w < 8) {
            uint64_t mask = (uint64_t(1) << (8 * w)) - 1;
            uint64_t wrapped = (_unsigned_at(f, w) - _unsigned_at(s, w)) & mask;
            uint8_t bytes[8];
            memcpy(bytes, &wrapped, 8);
            delta = difference == Field_Difference::WRAPPED ? _widened_at(bytes, w, true)
                                                            : int64_t(wrapped);
         } else {
            delta = int64_t(uint64_t(_widened_at(f, w, field.is_signed)) -
                            uint64_t(_widened_at(s, w, field.is_signed)));
         }
         if (delta == 0) return false;
         log_stream_diff(korvantis, out, msg, delta);
         memcpy(s, f, w);
         return true;
      }
      case FIELD_PAGES: {
         uint64_t advanced;
         int64_t pages = monitor_pages_delta(_unsigned_at(s, 8), _unsigned_at(f, 8), &advanced);
         if (pages == 0) return false;
         log_stream_diff(korvantis, out, msg, pages);
         memcpy(s, &advanced, 8);
         return true;
      }
      case FIELD_PROCESS_PAGES: {
         uint64_t before = _unsigned_at(s, 8) >> 12;
         uint64_t after = _unsigned_at(f, 8) >> 12;
         memcpy(s, f, 8);
         if (before == after) return false;
         log_stream_diff(korvantis, out, msg, int64_t(after - before));
         return true;
      }
      case FIELD_FLOAT: {
         double moved = _real_at(f, w) - _real_at(s, w);
         float delta;
         if (w == 4) {
            // A single-precision field's difference is taken in single precision.
            float a, b;
            memcpy(&a, f, 4);
            memcpy(&b, s, 4);
            delta = a - b;
         } else {
            delta = float(moved);
         }
         // The stored copy follows the reading even when the move is too small to write.
         memcpy(s, f, w);
         if (!(fabs(moved) > DBL_EPSILON)) return false;
         _change_head(korvantis, out, field.type, number, CHANGE_FLOAT);
         log_stream_write(out, &delta, sizeof(delta));
         return true;
      }
      case FIELD_BYTE: {
         if (*s == *f) return false;
         *s = *f;
         _change_head(korvantis, out, field.type, number, CHANGE_I8);
         log_stream_write(out, s, 1);
         return true;
      }
      case FIELD_TEXT: {
         size_t len = strnlen(reinterpret_cast<const char *>(f), w - 1);
         size_t old = strnlen(reinterpret_cast<const char *>(s), w - 1);
         if (len == old && memcmp(s, f, len) == 0) return false;
         memset(s, 0, w);
         memcpy(s, f, len);
         _change_head(korvantis, out, field.type, number, CHANGE_STRING);
         log_stream_write(out, s, uint32_t(len + 1));
         return true;
      }
      case FIELD_DOUBLE: {
         int64_t delta = _double_delta(_real_at(f, w) - _real_at(s, w));
         if (delta == 0) return false;
         log_stream_diff(korvantis, out, msg, delta);
         memcpy(s, f, w);
         return true;
      }
   }
   return false;
}

bool monitor_fields_change(Korvantis *korvantis, const Stream_Kind &kind, uint32_t number,
                           uint8_t *stored, const uint8_t *fresh, uint32_t entries,
                           Log_Stream *stream)
{
   uint8_t last = kind.last_order;
   uint32_t most = kind.entries_most;
   bool changed = false;
   for (unsigned order = 0; order <= last; order++)
      for (size_t i = 0; i < kind.field_count; i++) {
         const Stream_Field &field = kind.fields[i];
         if (field.order == order && !field.stride)
            changed |= monitor_field_change(korvantis, field, number, stored, fresh, stream);
      }
   for (uint32_t entry = 0; entry < std::min(entries, most); entry++)
      for (unsigned order = 0; order <= last; order++)
         for (size_t i = 0; i < kind.field_count; i++) {
            const Stream_Field &field = kind.fields[i];
            if (field.order == order && field.stride && entry < field.count)
               changed |= monitor_field_change(korvantis, field, entry, stored, fresh, stream);
         }
   return changed;
}
