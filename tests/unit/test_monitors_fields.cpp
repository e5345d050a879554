// Every field of every kind, as the stream's tables describe it, written by the monitors'
// change helper and read back by the client library; and the layouts of those tables held
// against the literal record layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "monitor/monitor_change.h"
#include "monitor_support.h"

using namespace kvtest;

namespace {

// The id planted in a record whose kind has an id offset, and passed as the number of its fields
// that have no entries, so that a change finds the object the refresh sent.
constexpr int32_t ID = 7;

// A value of a field, as bytes of the field's width.
struct Value {
   // Host byte order, and exactly as long as the field is wide; the test asserts this before
   // copying the bytes into a record.
   std::string bytes;
   // When set, the test hands the change helper a copy of the field whose difference rule is
   // MODULO, in place of the rule the table gives.
   bool modulo = false;
};

// T has to match the field's width, since sizeof(v) decides how many bytes come out:
// as<int8_t>(-28) is the single byte 0xE4, while a plain int would give four bytes and fail the
// width assertion.
template <typename T>
Value as(T v, bool modulo = false)
{
   return Value{std::string(reinterpret_cast<const char *>(&v), sizeof(v)), modulo};
}

// Padding with NUL up to the full width matters because the comparison covers the whole field. A
// string longer than the width would be cut and left without a terminator; the longest text used
// here has 25 characters and the narrowest text field 32 bytes.
Value text(const std::string &s, uint32_t width)
{
   std::string bytes = s;
   bytes.resize(width, '\0');
   return Value{bytes, false};
}

// Values one after another, up and down and across the change widths.
std::vector<Value> values_for(const Stream_Field &f)
{
   // The values are applied in order to a field that starts at zero, so what gets written depends
   // on the step from one value to the next. An encoding not listed here falls through to the
   // empty list, which the caller rejects.
   switch (f.encoding) {
      case FIELD_INT:
         // From 100 to -28 is a step of -128, the lowest an 8-bit difference can hold.
         if (f.width == 1) return {as<int8_t>(100), as<int8_t>(-28), as<int8_t>(5)};
         // The steps are +1000, -71000, +2000070000 and -2000000005: past 8 bits, past 16 bits,
         // then close to both ends of 32 bits.
         if (f.width == 4 && f.is_signed)
            return {as<int32_t>(1000), as<int32_t>(-70000), as<int32_t>(2000000000),
                    as<int32_t>(-5)};
         if (f.width == 4) {
            // From 1000 to 4000000000 is +3999999000, more than INT32_MAX, so a difference between
            // two 32-bit figures may itself need 64 bits.
            std::vector<Value> v = {as<uint32_t>(1000), as<uint32_t>(4000000000u), as<uint32_t>(3)};
            // Charges travel modulo 2^32 (a fall of 1 as 4294967295).
            if (f.type == BATTERY_CHARGE_FULL || f.type == BATTERY_CHARGE_CURRENT)
               for (uint32_t x : {999u, 998u, 4000000000u, 3u}) v.push_back(as<uint32_t>(x, true));
            return v;
         }
         // The second step falls by 2^41, far outside 32 bits, and the third climbs back across
         // zero.
         if (f.is_signed)
            return {as<int64_t>(int64_t(1) << 40), as<int64_t>(-(int64_t(1) << 40)),
                    as<int64_t>(5)};
         // From 3 to UINT64_MAX - 1 is a rise of 2^64 - 5, which no int64_t can hold as a positive
         // number; the reader's sum has to come out right modulo 2^64.
         return {as<uint64_t>(uint64_t(1) << 40), as<uint64_t>(3), as<uint64_t>(UINT64_MAX - 1),
                 as<uint64_t>(12)};
      // These values are chosen around the 4096-byte page: 3000 is short of one page, 6000 makes
      // one page with 1904 bytes left over, and the later ones fall by a little more than a page
      // before dropping to almost nothing and then to zero.
      case FIELD_PAGES:
         return {as<uint64_t>(3000),
                 as<uint64_t>(6000),
                 as<uint64_t>(40960123),
                 as<uint64_t>(40960123 - 5000),
                 as<uint64_t>(40960123 - 9000),
                 as<uint64_t>(1),
                 as<uint64_t>(0)};
      // Whole multiples of 4096, because this encoding is held to an exact match further down,
      // with no remainder allowed.
      case FIELD_PROCESS_PAGES:
         return {as<int64_t>(4096 * 10), as<int64_t>(4096 * 3), as<int64_t>(4096ll * 1000000)};
      // Halves and quarters have exact binary forms, and so do their differences (+0.5, -1.25), so
      // the rebuilt figure can be compared byte for byte without a tolerance.
      case FIELD_FLOAT:
         if (f.width == 4) return {as<float>(50.0f), as<float>(49.5f), as<float>(75.25f)};
         return {as<double>(41.0), as<double>(41.5), as<double>(40.25), as<double>(0.0)};
      case FIELD_BYTE:
      case FIELD_FLAG:
         return {as<uint8_t>(1), as<uint8_t>(0), as<uint8_t>(1)};
      // Going from "abc" to "x" and from the long text to the empty one shows that the tail of the
      // older text is cleared, not just overwritten at the front.
      case FIELD_TEXT:
         return {text("abc", f.width), text("x", f.width),
                 text("a longer text with spaces", f.width), text("", f.width)};
      case FIELD_DOUBLE:
         return {as<double>(150.0), as<double>(40.0), as<double>(0.0)};
   }
   return {};
}

// The client's copy of the kind's one object in a rebuilt state.
std::string object_in(const State &s, uint32_t type)
{
   // Takes the first object of a list. An empty list gives an empty string, which then differs
   // from the expected record and fails the comparison instead of indexing past the end.
   auto bytes = [](const auto &v) {
      if (v.empty()) return std::string();
      return std::string(reinterpret_cast<const char *>(&v[0]), sizeof(v[0]));
   };
   switch (type) {
      case CORES:
         return bytes(s.cores);
      case MEMORY:
         return std::string(reinterpret_cast<const char *>(&s.memory), sizeof(s.memory));
      case SENSORS:
         return bytes(s.sensors);
      case POWER:
         return std::string(1, char(s.power));
      case BATTERIES:
         return bytes(s.batteries);
      case NETWORK:
         return bytes(s.network);
      case FILE_SYSTEMS:
         return bytes(s.file_systems);
      // A kind without a case of its own is looked up among the processes, so a new kind needs a
      // case here or its steps are compared with the wrong list.
      default:
         return bytes(s.processes);
   }
}

using Fields = Monitor_Test;

// Here `stored` plays the monitor's previous sample. The helper writes the difference to `fresh`
// and moves `stored` along; a copy of `stored` is kept for each step. After the last step the log
// is replayed, and state i has to equal copy i, which ties the helper's bookkeeping to what a
// reader computes.
TEST_F(Fields, EveryFieldOfEveryKindComesBackThroughTheClient)
{
   struct Step {
      uint32_t kind, field;
      size_t value;
      std::string expected;  // the object as a reader of the log must rebuild it
   };
   std::vector<Step> steps;
   Message_Header none = {0, 0, 0};
   size_t fields = 0;
   for (size_t ki = 0; ki < korvantis_log_format.kind_count; ki++) {
      const Stream_Kind &kind = korvantis_log_format.kinds[ki];
      std::vector<uint8_t> stored(kind.record_size, 0);
      // A negative id offset means that the kind's record has no id to fill in.
      if (kind.id_offset >= 0) memcpy(stored.data() + kind.id_offset, &ID, 4);
      Message_Header refresh = {MESSAGE_REFRESH, kind.type, 1};
      // The refresh puts one zeroed object into the client's state before its fields change;
      // without it the changes that follow would have no object to apply to.
      korvantis_log_obj_write(&k, EVENT_MESSAGE, refresh, stored.data(), stored.size());
      for (size_t fi = 0; fi < kind.field_count; fi++) {
         const Stream_Field &f = kind.fields[fi];
         EXPECT_EQ(f.kind, kind.type);
         // Comparing addresses, not contents, also catches two table entries sharing a code, since
         // the lookup can return just one of them.
         EXPECT_EQ(stream_field(korvantis_log_format, f.type), &f);
         fields++;
         // A field with entries is tried on its first and its last.
         std::vector<uint32_t> entries = {0};
         // For MEMORY_VIDEO_USED, with 8 entries 16 bytes apart, this tries offsets 80 and 80 + 7
         // * 16 = 192, so a wrong stride or count shows up at the far end.
         if (f.stride) entries = {0, f.count - 1};
         for (uint32_t entry : entries) {
            // In a field with entries the number carries the entry's index; otherwise it carries
            // the object's id, or 0 where the kind has none.
            uint32_t number = f.stride ? entry : (kind.id_offset >= 0 ? uint32_t(ID) : 0);
            size_t at = f.offset + size_t(f.stride) * entry;
            std::vector<Value> values = values_for(f);
            ASSERT_FALSE(values.empty()) << f.type;
            for (size_t vi = 0; vi < values.size(); vi++) {
               const Value &v = values[vi];
               ASSERT_EQ(v.bytes.size(), f.width) << f.type;
               // Starting from a copy of `stored` leaves the field under test as the one
               // difference between the two samples.
               std::vector<uint8_t> fresh = stored;
               memcpy(fresh.data() + at, v.bytes.data(), f.width);
               // This has to be worked out before the call, because the helper brings `stored` up
               // to date and the difference is gone afterwards.
               bool moved = memcmp(fresh.data() + at, stored.data() + at, f.width) != 0;
               Stream_Field rule = f;
               if (v.modulo) rule.difference = Field_Difference::MODULO;
               bool wrote = monitor_field_change(&k, rule, number, stored.data(), fresh.data());
               // A move of less than a page may write nothing and leave `stored` behind, so the
               // return value is not compared with `moved`. The unsigned subtraction wraps, and
               // the cast turns it into a signed distance that must stay below one page.
               if (f.encoding == FIELD_PAGES) {
                  uint64_t have, want;
                  memcpy(&have, stored.data() + at, 8);
                  memcpy(&want, fresh.data() + at, 8);
                  EXPECT_LT(std::llabs(int64_t(have - want)), 4096) << f.type << " value " << vi;
               } else {
                  EXPECT_EQ(wrote, moved) << f.type << " value " << vi;
                  EXPECT_EQ(memcmp(stored.data() + at, fresh.data() + at, f.width), 0)
                     << f.type << " value " << vi;
               }
               // Closing a snapshot even when nothing was written gives one state per step, which
               // is what lets states and steps share an index.
               korvantis_log_header(&k, EVENT_SNAPSHOT, none);
               steps.push_back(
                  {kind.type, f.type, vi,
                   std::string(reinterpret_cast<const char *>(stored.data()), stored.size())});
            }
         }
      }
   }
   // A field whose code comes after PROCESS_CPU_USAGE raises the count but not this bound, so the
   // expression has to change along with the tables.
   EXPECT_EQ(fields, size_t(PROCESS_CPU_USAGE - 8)) << "every code but the eight object codes";
   korvantis_log_crush(&k);

   std::vector<State> states = replay(live_log());
   // Fatal, because the loop below indexes the states by step.
   ASSERT_EQ(states.size(), steps.size());
   for (size_t i = 0; i < steps.size(); i++) {
      std::string got = object_in(states[i], steps[i].kind);
      EXPECT_EQ(got, steps[i].expected)
         << "field " << steps[i].field << " value " << steps[i].value;
   }
}

// The tables against the literal layouts of the records: offset, width, encoding, sign.
TEST(Field_Tables, MatchTheRecordLayouts)
{
   struct Expect {
      uint32_t type, offset, width;
      Field_Encoding encoding;
      bool is_signed;
   } table[] = {
      {CORE_PERCENT, 32, 1, FIELD_INT, true},
      {CORE_TEMPERATURE, 44, 4, FIELD_INT, true},
      {CORE_FREQUENCY, 40, 4, FIELD_INT, true},
      {MEMORY_TOTAL, 0, 8, FIELD_PAGES, false},
      {MEMORY_USED, 8, 8, FIELD_PAGES, false},
      {MEMORY_CACHED, 16, 8, FIELD_PAGES, false},
      {MEMORY_BUFFERED, 24, 8, FIELD_PAGES, false},
      {MEMORY_SHARED, 32, 8, FIELD_PAGES, false},
      {MEMORY_SWAP_TOTAL, 40, 8, FIELD_PAGES, false},
      {MEMORY_SWAP_USED, 48, 8, FIELD_PAGES, false},
      {MEMORY_VIDEO_TOTAL, 72, 8, FIELD_PAGES, false},
      {MEMORY_VIDEO_USED, 80, 8, FIELD_PAGES, false},
      {SENSOR_VALUE, 512, 8, FIELD_FLOAT, true},
      {POWER_AC, 0, 1, FIELD_BYTE, false},
      {BATTERY_CHARGE_FULL, 384, 4, FIELD_INT, false},
      {BATTERY_CHARGE_CURRENT, 388, 4, FIELD_INT, false},
      {BATTERY_PERCENT, 392, 4, FIELD_FLOAT, true},
      {NETWORK_TOTAL_IN, 256, 8, FIELD_INT, false},
      {NETWORK_TOTAL_OUT, 264, 8, FIELD_INT, false},
      {NETWORK_RATE_IN, 288, 8, FIELD_INT, false},
      {NETWORK_RATE_OUT, 296, 8, FIELD_INT, false},
      {FILE_SYSTEM_TOTAL, 2120, 8, FIELD_INT, false},
      {FILE_SYSTEM_USED, 2128, 8, FIELD_INT, false},
      {FILE_SYSTEM_RATE_1, 2136, 8, FIELD_INT, false},
      {FILE_SYSTEM_RATE_2, 2144, 8, FIELD_INT, false},
      {PROCESS_PPID, 4, 4, FIELD_INT, true},
      {PROCESS_UID, 8, 4, FIELD_INT, false},
      {PROCESS_NICE, 12, 1, FIELD_INT, true},
      {PROCESS_PRIORITY, 13, 1, FIELD_INT, true},
      {PROCESS_CPU_ID, 16, 4, FIELD_INT, true},
      {PROCESS_NUM_THREADS, 20, 4, FIELD_INT, true},
      {PROCESS_CPU_TIME, 24, 8, FIELD_INT, true},
      {PROCESS_RUN_TIME, 40, 8, FIELD_INT, true},
      {PROCESS_START, 48, 8, FIELD_INT, true},
      {PROCESS_MEM_SIZE, 56, 8, FIELD_PROCESS_PAGES, true},
      {PROCESS_MEM_RSS, 72, 8, FIELD_PROCESS_PAGES, true},
      {PROCESS_MEM_SHARED, 80, 8, FIELD_PROCESS_PAGES, true},
      {PROCESS_MEM_VIRT, 64, 8, FIELD_PROCESS_PAGES, true},
      {PROCESS_RATE_1, 88, 8, FIELD_INT, false},
      {PROCESS_RATE_4, 112, 8, FIELD_INT, false},
      {PROCESS_COMMAND, 120, 256, FIELD_TEXT, true},
      {PROCESS_ARGUMENTS, 376, 4096, FIELD_TEXT, true},
      {PROCESS_STATE, 4472, 32, FIELD_TEXT, true},
      {PROCESS_WCHAN, 4504, 32, FIELD_TEXT, true},
      {PROCESS_NUM_FILES, 4536, 4, FIELD_INT, true},
      {PROCESS_IS_IDLE, 4540, 1, FIELD_FLAG, false},
      {PROCESS_IS_KERNEL, 4541, 1, FIELD_FLAG, false},
      {PROCESS_IS_INITIAL, 4542, 1, FIELD_FLAG, false},
      {PROCESS_TID, 4544, 4, FIELD_INT, true},
      {PROCESS_THREAD_NAME, 4548, 64, FIELD_TEXT, true},
      {PROCESS_EXTRA_COUNT, 4612, 4, FIELD_INT, true},
      {PROCESS_CHILDREN_COUNT, 4620, 4, FIELD_INT, true},
      {PROCESS_PATH, 4624, 4096, FIELD_TEXT, true},
      {PROCESS_CPU_USAGE, 32, 8, FIELD_DOUBLE, true},
   };
   for (const Expect &e : table) {
      const Stream_Field *f = stream_field(korvantis_log_format, e.type);
      ASSERT_NE(f, nullptr) << e.type;
      EXPECT_EQ(f->offset, e.offset) << e.type;
      EXPECT_EQ(f->width, e.width) << e.type;
      EXPECT_EQ(f->encoding, e.encoding) << e.type;
      // The sign column counts for integers alone; in the rows of other encodings it is filled in
      // but not compared.
      if (e.encoding == FIELD_INT) {
         EXPECT_EQ(f->is_signed, e.is_signed) << e.type;
      }
   }
   // Total at 72 and used at 80 make one 16-byte entry, so the next card's used figure is at 96.
   EXPECT_EQ(stream_field(korvantis_log_format, MEMORY_VIDEO_USED)->stride, 16u);
   EXPECT_EQ(stream_field(korvantis_log_format, MEMORY_VIDEO_USED)->count, 8u);
}

// The page remainder of a memory figure, move by move: what is written, and where the
// previous sample stands afterwards.
TEST_F(Fields, MemoryPagesCarryTheRemainder)
{
   const Stream_Field &used = *stream_field(korvantis_log_format, MEMORY_USED);
   // 8 GiB is a whole number of pages, so each pair of moves starts with no remainder.
   const uint64_t base = uint64_t(8) << 30;
   struct Move {
      int64_t bytes;  // the machine's figure moves by this
      bool written;
      // Pages are counted modulo 2^52, so a fall of one page is 2^52 - 1. Shifted left by 12 bits
      // that is 2^64 - 4096, and adding it to a 64-bit figure takes off 4096.
      int64_t value;
      uint32_t width;
   } cases[][2] = {
      {{3000, false, 0, 0}, {3000, true, 1, CHANGE_I8}},
      {{-3000, false, 0, 0}, {-3000, true, int64_t((uint64_t(1) << 52) - 1), CHANGE_I64}},
      {{8192, true, 2, CHANGE_I8}, {-8192, true, int64_t((uint64_t(1) << 52) - 2), CHANGE_I64}},
      {{4095, false, 0, 0}, {1, true, 1, CHANGE_I8}},
      {{-4096, true, int64_t((uint64_t(1) << 52) - 1), CHANGE_I64}, {4095, false, 0, 0}},
   };
   for (const auto &pair : cases) {
      Memory_Info stored = {}, fresh = {};
      stored.used = fresh.used = base;
      for (const Move &m : pair) {
         // The reading accumulates over the pair while `stored` may lag: after two moves of 3000
         // the gap is 6000, which writes one page and leaves 1904 to carry.
         fresh.used = uint64_t(int64_t(fresh.used) + m.bytes);
         uint64_t before = stored.used;
         bool wrote = monitor_field_change(&k, used, 0, reinterpret_cast<uint8_t *>(&stored),
                                           reinterpret_cast<const uint8_t *>(&fresh));
         EXPECT_EQ(wrote, m.written) << m.bytes;
         std::vector<Record> all = records_of({std::string(
            reinterpret_cast<const char *>(k.log.buffer->data), k.log.buffer->length)});
         // Emptying the buffer after each move means the next one finds its own record alone,
         // which the size check below relies on.
         free(k.log.buffer->data);
         k.log.buffer->data = nullptr;
         k.log.buffer->length = 0;
         ASSERT_EQ(all.size(), m.written ? 1u : 0u);
         if (!m.written) {
            EXPECT_EQ(stored.used, before) << "the remainder stays to be carried";
            continue;
         }
         EXPECT_EQ(all[0].type, uint32_t(MEMORY_USED));
         EXPECT_EQ(all[0].change, m.width);
         EXPECT_EQ(all[0].value(), m.value);
         // The previous sample moves by exactly what a reader adds.
         EXPECT_EQ(stored.used, before + (uint64_t(m.value) << 12));
         EXPECT_LT(std::llabs(int64_t(stored.used - fresh.used)), 4096);
      }
   }
}

// A float moving by no more than the double epsilon writes nothing, and the stored value
// follows the reading anyway.
TEST_F(Fields, FloatMovesAtOrBelowEpsilonWriteNothing)
{
   const Stream_Field &value = *stream_field(korvantis_log_format, SENSOR_VALUE);
   Sensor_Info stored = {}, fresh = {};
   stored.value = 0.0;
   // 1e-17 lies under the double epsilon of about 2.2e-16, whereas the later 1e-10 lies well above
   // it.
   fresh.value = 1e-17;
   EXPECT_FALSE(monitor_field_change(&k, value, ID, reinterpret_cast<uint8_t *>(&stored),
                                     reinterpret_cast<const uint8_t *>(&fresh)));
   EXPECT_EQ(stored.value, 1e-17);
   fresh.value = 1e-10;
   EXPECT_TRUE(monitor_field_change(&k, value, ID, reinterpret_cast<uint8_t *>(&stored),
                                    reinterpret_cast<const uint8_t *>(&fresh)));
   // A difference involving NaN is NaN, which does not compare greater than epsilon, so no record
   // is expected.
   fresh.value = NAN;
   EXPECT_FALSE(monitor_field_change(&k, value, ID, reinterpret_cast<uint8_t *>(&stored),
                                     reinterpret_cast<const uint8_t *>(&fresh)));
}

}  // namespace
