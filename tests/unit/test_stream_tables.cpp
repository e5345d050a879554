// The stream module's tables held against the layout written out by hand in
// tests/support/stream_layout.h: record sizes and ids of every kind, offset, width and
// encoding of every change field, frame constants, and the length of a record.
#include <gtest/gtest.h>

#include <lz4frame.h>

#include <cstring>
#include <initializer_list>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "log/korvantis_stream.h"
#include "stream_layout.h"

namespace kvformat {

// Parameters print by name.
void PrintTo(const Object &o, std::ostream *os)
{
   *os << o.name;
}
// Found by argument-dependent lookup because it sits in the parameter type's own namespace;
// without it a failing test would print the raw bytes of the struct.
void PrintTo(const Field &f, std::ostream *os)
{
   *os << f.name;
}

}  // namespace kvformat

namespace {

// Gives the layout's treatment of a value as a word. The layout and the module have separate enums
// whose numbers need not agree, so the two are compared through words: this function and
// _encoding_name must return the same text for a matching pair, and a new enumerator needs a case
// in both.
const char *_applied_name(kvformat::Applied a)
{
   switch (a) {
      case kvformat::INTEGER:
         return "integer";
      case kvformat::PAGES:
         return "pages";
      case kvformat::PAGE_COUNT:
         return "page count";
      case kvformat::FLOAT:
         return "float";
      case kvformat::NEW_VALUE:
         return "new value";
      case kvformat::TEXT:
         return "text";
      case kvformat::FLAG:
         return "flag";
      case kvformat::DOUBLE:
         return "double";
   }
   return "?";
}

// Counterpart of _applied_name for the module's enum. The names differ in places:
// FIELD_PROCESS_PAGES pairs with PAGE_COUNT through "page count", and FIELD_BYTE with NEW_VALUE
// through "new value".
const char *_encoding_name(Field_Encoding e)
{
   switch (e) {
      case FIELD_INT:
         return "integer";
      case FIELD_PAGES:
         return "pages";
      case FIELD_PROCESS_PAGES:
         return "page count";
      case FIELD_FLOAT:
         return "float";
      case FIELD_BYTE:
         return "new value";
      case FIELD_TEXT:
         return "text";
      case FIELD_FLAG:
         return "flag";
      case FIELD_DOUBLE:
         return "double";
   }
   return "?";
}

// Signedness matters where an integer is widened: the floats, the double and the texts are
// not checked for it.
bool _integer_valued(kvformat::Applied a)
{
   // Flags and new values count as integers here, so their signedness is compared too.
   return a == kvformat::INTEGER || a == kvformat::PAGES || a == kvformat::PAGE_COUNT ||
          a == kvformat::FLAG || a == kvformat::NEW_VALUE;
}

TEST(StreamLayout, EveryCodeIsAnObjectOrAFieldOnce)
{
   // insert().second is false for a code already in the set, so a code shared by two objects, two
   // fields, or an object and a field fails at the second one.
   std::set<uint32_t> codes;
   for (const kvformat::Object &o : kvformat::objects) EXPECT_TRUE(codes.insert(o.code).second);
   for (const kvformat::Field &f : kvformat::fields) EXPECT_TRUE(codes.insert(f.code).second);
   // 65 distinct integers with a minimum of 1 and a maximum of 65 leave no gap, so these three
   // checks prove the codes are exactly 1 to 65.
   ASSERT_EQ(codes.size(), 65u);
   EXPECT_EQ(*codes.begin(), 1u);
   EXPECT_EQ(*codes.rbegin(), 65u);
}

TEST(StreamTables, KindsInTheOrderOfAPass)
{
   constexpr size_t n = sizeof(kvformat::objects) / sizeof(kvformat::objects[0]);
   // Must be fatal: the loop below indexes kinds[i] up to n, and a shorter table would be read
   // past its end.
   ASSERT_EQ(korvantis_log_format.kind_count, n);
   for (size_t i = 0; i < n; i++) {
      const kvformat::Object &o = kvformat::objects[i];
      const Stream_Kind &k = korvantis_log_format.kinds[i];
      SCOPED_TRACE(o.name);
      EXPECT_EQ(k.type, o.code);
      EXPECT_EQ(k.record_size, o.size);
      EXPECT_EQ(k.id_offset, o.id_offset);
      size_t fields = 0;
      // The comparison adds 0 or 1, so this counts the layout's fields that belong to this object.
      for (const kvformat::Field &f : kvformat::fields) fields += f.kind == o.code;
      ASSERT_EQ(k.field_count, fields);
      // A kind's field codes follow its own code.
      for (size_t j = 0; j < k.field_count; j++) EXPECT_EQ(k.fields[j].type, o.code + 1 + j);
   }
}

struct Objects : testing::TestWithParam<kvformat::Object> {};

// An object code is accepted by both stream_kind and stream_kind_of, which must return the very
// same table entry, while stream_field rejects it. The field test below checks the opposite half
// of this split.
TEST_P(Objects, SizeAndIdAsTheRecordLayout)
{
   const kvformat::Object &o = GetParam();
   const Stream_Kind *k = stream_kind(korvantis_log_format, o.code);
   ASSERT_NE(k, nullptr);
   EXPECT_EQ(k->type, o.code);
   EXPECT_EQ(k->record_size, o.size);
   EXPECT_EQ(k->id_offset, o.id_offset);
   EXPECT_EQ(stream_object_size(korvantis_log_format, o.code), o.size);
   EXPECT_EQ(stream_kind_of(korvantis_log_format, o.code), k);
   EXPECT_EQ(stream_field(korvantis_log_format, o.code), nullptr)
      << "an object code names no field";
}

// The generator's result becomes part of the test name, so each layout name must be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Layout, Objects, testing::ValuesIn(kvformat::objects),
                         [](const testing::TestParamInfo<kvformat::Object> &i) {
                            return std::string(i.param.name);
                         });

struct Fields : testing::TestWithParam<kvformat::Field> {};

TEST_P(Fields, OffsetWidthAndEncodingAsTheRecordLayout)
{
   const kvformat::Field &want = GetParam();
   const Stream_Field *f = stream_field(korvantis_log_format, want.code);
   ASSERT_NE(f, nullptr);
   EXPECT_EQ(f->type, want.code);
   EXPECT_EQ(f->kind, want.kind);
   EXPECT_EQ(f->offset, want.offset);
   EXPECT_EQ(f->width, want.width);
   EXPECT_EQ(f->stride, want.stride);
   // A stride of 0 marks a single value. Its count plays no part in the extent computed below, so
   // it is not compared.
   if (want.stride) {
      EXPECT_EQ(f->count, want.count);
   }
   EXPECT_STREQ(_encoding_name(f->encoding), _applied_name(want.applied));
   if (_integer_valued(want.applied)) {
      EXPECT_EQ(f->is_signed, want.is_signed);
   }
   // The field lies inside its record, every entry of a strided one too.
   size_t end = want.offset + want.width + (want.stride ? want.stride * (want.count - 1) : 0);
   // Only count - 1 strides are added, as the last entry adds just its width. With offset 16,
   // width 4, stride 8 and count 3 the end is 16 + 4 + 8 * 2 = 36, and a record of exactly 36
   // bytes still passes.
   EXPECT_LE(end, kvformat::object_size(want.kind));

   EXPECT_EQ(stream_kind(korvantis_log_format, want.code), nullptr) << "a field code names no kind";
   ASSERT_NE(stream_kind_of(korvantis_log_format, want.code), nullptr);
   EXPECT_EQ(stream_kind_of(korvantis_log_format, want.code)->type, want.kind);
   // A size of 0 is the answer for a code that is not an object. The record length test relies on
   // the same rule: a refresh that names a field code has no payload.
   EXPECT_EQ(stream_object_size(korvantis_log_format, want.code), 0u);
}

INSTANTIATE_TEST_SUITE_P(Layout, Fields, testing::ValuesIn(kvformat::fields),
                         [](const testing::TestParamInfo<kvformat::Field> &i) {
                            return std::string(i.param.name);
                         });

TEST(StreamTables, UnknownCodesNameNothing)
{
   // 0 and 66 lie just outside the valid range of 1 to 65; the largest value catches a lookup that
   // indexes without a bound.
   for (uint32_t code : {0u, 66u, 100u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(code);
      EXPECT_EQ(stream_kind(korvantis_log_format, code), nullptr);
      EXPECT_EQ(stream_field(korvantis_log_format, code), nullptr);
      EXPECT_EQ(stream_kind_of(korvantis_log_format, code), nullptr);
      EXPECT_EQ(stream_object_size(korvantis_log_format, code), 0u);
   }
}

TEST(StreamTables, ChangeValueSizes)
{
   // The range runs past the change types in use, so both sides must also agree on the answer for
   // unknown ones.
   for (uint32_t change = 0; change < 16; change++) {
      SCOPED_TRACE(change);
      EXPECT_EQ(stream_change_value_size(change), kvformat::change_value_size(change));
   }
}

TEST(StreamTables, FrameChunkSizeOfEveryBlockSizeId)
{
   // An id that block_sizes does not list leaves want at 0, so the function has to return 0 for
   // it.
   for (unsigned id = 0; id < 16; id++) {
      size_t want = 0;
      for (const kvformat::Block_Size &b : kvformat::block_sizes)
         if (b.id == id) want = b.chunk;
      EXPECT_EQ(stream_frame_chunk_size(id), want) << "block-size id " << id;
   }
}

TEST(StreamTables, FrameRecordAndBroadcastConstants)
{
   EXPECT_EQ(memcmp(KORVANTIS_FRAME_MAGIC_BYTES, kvformat::frame_magic, 4), 0);
   // Copied rather than cast, since the byte array need not be aligned for a 32-bit read. The
   // constant is thus the magic as a word in the host's byte order.
   uint32_t magic;
   memcpy(&magic, kvformat::frame_magic, 4);
   EXPECT_EQ(KORVANTIS_FRAME_MAGIC, magic);
   // The fixed part is 4 magic bytes, a flags byte, a block descriptor and a checksum byte, 7 in
   // all. An 8-byte content size and a 4-byte dictionary id bring it to 19. The prefix of 5 ends
   // with the flags byte, which decides the length.
   EXPECT_EQ(KORVANTIS_FRAME_HEADER_SIZE, 7u);
   EXPECT_EQ(KORVANTIS_FRAME_HEADER_MAX, 19u);
   EXPECT_EQ(KORVANTIS_FRAME_HEADER_PREFIX, 5u);
   EXPECT_EQ(KORVANTIS_FRAME_BLOCK_HEADER_SIZE, 4u);
   EXPECT_EQ(KORVANTIS_FRAME_BLOCK_UNCOMPRESSED, 0x80000000u);
   EXPECT_EQ(KORVANTIS_MESSAGE_RECORD_SIZE, kvformat::MESSAGE_RECORD);
   EXPECT_EQ(KORVANTIS_CHANGE_HEADER_SIZE, kvformat::CHANGE_HEADER);
   EXPECT_EQ(KORVANTIS_STREAM_PAGE_SHIFT, kvformat::PAGE_SHIFT);
   EXPECT_EQ(KORVANTIS_CHANGE_VALUE_OFFSET, kvformat::MESSAGE_RECORD + kvformat::CHANGE_HEADER);
   // Fatal so that the memcmp below does not run with a length that one of the two markers lacks.
   ASSERT_EQ(KORVANTIS_BROADCAST_MARKER_SIZE, sizeof(kvformat::broadcast_marker));
   EXPECT_EQ(memcmp(korvantis_broadcast_marker, kvformat::broadcast_marker,
                    sizeof(kvformat::broadcast_marker)),
             0);
}

struct Header_Case {
   const char *name;
   std::vector<uint8_t> bytes;
   // Expected header length, or 0 where the bytes given do not reveal one.
   size_t size;
};

// Builds the magic, the flags and 0x40 filler up to total bytes. A total of 4 makes resize shrink
// the vector and drop the flags byte again, which is how the "four_bytes" case arises.
std::vector<uint8_t> _frame_start(uint8_t flags, size_t total)
{
   std::vector<uint8_t> b(kvformat::frame_magic, kvformat::frame_magic + 4);
   b.push_back(flags);
   b.resize(total, 0x40);
   return b;
}

// The length follows from the flags: bit 0x08 adds 8 bytes and bit 0x01 adds 4, so 0x69 gives 7 +
// 8 + 4 = 19. It is the length the header should have, not what is present, hence 19 from only
// five bytes.
TEST(StreamTables, FrameHeaderSizeByItsFlags)
{
   const Header_Case cases[] = {
      {"plain", _frame_start(0x60, 7), 7},
      {"content_size", _frame_start(0x68, 15), 15},
      {"dictionary_id", _frame_start(0x61, 11), 11},
      {"both", _frame_start(0x69, 19), 19},
      {"only_five_bytes_given", _frame_start(0x69, 5), 19},
      {"four_bytes", _frame_start(0x60, 4), 0},
      {"no_magic", {0x05, 0x22, 0x4D, 0x18, 0x60, 0x40, 0x00}, 0},
   };
   for (const Header_Case &c : cases)
      EXPECT_EQ(stream_frame_header_size(c.bytes.data(), c.bytes.size()), c.size) << c.name;
}

// Frames made by the frame library itself, with and without a stored content size.
TEST(StreamTables, FrameHeaderSizeOfLibraryFrames)
{
   std::string data(1000, 'x');
   for (bool content_size : {false, true}) {
      LZ4F_preferences_t prefs;
      memset(&prefs, 0, sizeof(prefs));
      // The library stores a content size only when this is nonzero, which lengthens the header
      // from 7 to 15 bytes.
      prefs.frameInfo.contentSize = content_size ? data.size() : 0;
      std::vector<uint8_t> out(LZ4F_compressFrameBound(data.size(), &prefs));
      size_t n = LZ4F_compressFrame(out.data(), out.size(), data.data(), data.size(), &prefs);
      ASSERT_FALSE(LZ4F_isError(n));
      EXPECT_EQ(stream_frame_header_size(out.data(), n), LZ4F_headerSize(out.data(), n));
      EXPECT_EQ(stream_frame_header_size(out.data(), n), content_size ? 15u : 7u);
   }
}

// Little-endian words and bytes of a record, as the stream lays them out.
struct Bytes {
   std::vector<uint8_t> b;
   // Shifts out the low byte first, so the result does not depend on the host: 1000 becomes E8 03
   // 00 00. Like the other builders it returns the object itself for chaining.
   Bytes &u32(uint32_t v)
   {
      for (int i = 0; i < 4; i++) b.push_back(uint8_t(v >> (8 * i)));
      return *this;
   }
   Bytes &raw(std::initializer_list<uint8_t> bytes)
   {
      b.insert(b.end(), bytes);
      return *this;
   }
   // The default filler is not zero, so it cannot end a string, and four of them read as a word
   // match no known event or change type.
   Bytes &fill(size_t n, uint8_t v = 0xAB)
   {
      b.insert(b.end(), n, v);
      return *this;
   }
   // Drops the last n bytes; n must not exceed the current size.
   Bytes &cut(size_t n)
   {
      b.erase(b.end() - std::ptrdiff_t(n), b.end());
      return *this;
   }
};

// Five words, 20 bytes: event type 1, a fixed 1000, then the message's kind, type and number. The
// chain yields a reference to the temporary, which is copied into the return value before the
// temporary is destroyed.
Bytes _message(uint32_t kind, uint32_t type, uint32_t number)
{
   return Bytes{}.u32(1).u32(1000).u32(kind).u32(type).u32(number);
}

// A message of kind 4 followed by its change type, 24 bytes; the caller appends the value.
Bytes _change(uint32_t type, uint32_t change_type)
{
   return _message(4, type, 7).u32(change_type);
}

struct Length_Case {
   const char *name;
   Bytes bytes;
   // Expected length of the first record, or 0 when it is unknown or not whole.
   size_t length;
};

TEST(StreamTables, RecordLength)
{
   using kvformat::MESSAGE_RECORD;
   const size_t core = kvformat::object_size(1), process = kvformat::object_size(33);
   const size_t value_at = MESSAGE_RECORD + kvformat::CHANGE_HEADER;
   // Filler behind a record shows that the length comes from its contents, not from the buffer.
   // Kinds 2 and 3 carry number objects, so two cores take 20 + 2 * core bytes, and one byte less
   // gives 0. A delete has no payload despite its number of 7. A change is sized by its change
   // type; a string runs through its first NUL, so "abc" takes 24 + 4 = 28 bytes and what follows
   // is ignored.
   const Length_Case cases[] = {
      {"delete_exactly_20", _message(5, 1, 7).fill(40), MESSAGE_RECORD},
      {"delete_alone", _message(5, 33, 7), MESSAGE_RECORD},
      {"reserved_kind_headers_only", _message(1, 1, 3).fill(40), MESSAGE_RECORD},
      {"broadcast_28",
       Bytes{}.u32(2).u32(1000).u32(1).raw({0xFE, 0xCA, 0x0D, 0xF0}).fill(12).fill(20),
       kvformat::BROADCAST},
      {"broadcast_cut_short", Bytes{}.u32(2).u32(1000).u32(1).fill(15), 0},
      {"snapshot_8", Bytes{}.u32(3).u32(1000).fill(30), kvformat::EVENT_HEADER},
      {"close_8", Bytes{}.u32(4).u32(1000), kvformat::EVENT_HEADER},
      {"rotate_8", Bytes{}.u32(5).u32(1000).fill(8), kvformat::EVENT_HEADER},
      {"event_0_8", Bytes{}.u32(0).u32(0).fill(8), kvformat::EVENT_HEADER},
      {"event_6_unknown", Bytes{}.u32(6).u32(1000).fill(30), 0},
      {"fewer_than_an_event_header", Bytes{}.u32(3).fill(3), 0},
      {"message_header_cut_short", _message(5, 1, 7).cut(1), 0},
      {"refresh_of_two_cores", _message(2, 1, 2).fill(2 * core).fill(9), MESSAGE_RECORD + 2 * core},
      {"refresh_of_two_cores_cut_short", _message(2, 1, 2).fill(2 * core - 1), 0},
      {"add_of_a_process", _message(3, 33, 1).fill(process), MESSAGE_RECORD + process},
      {"refresh_of_a_field_code_carries_nothing", _message(2, 2, 3).fill(10), MESSAGE_RECORD},
      {"unknown_kind", _message(6, 1, 1).fill(40), 0},
      {"change_i8", _change(2, 2).fill(1).fill(5), value_at + 1},
      {"change_i16", _change(3, 3).fill(2).fill(5), value_at + 2},
      {"change_i32", _change(4, 4).fill(4).fill(5), value_at + 4},
      {"change_i64", _change(24, 5).fill(8).fill(5), value_at + 8},
      {"change_i64_cut_short", _change(24, 5).fill(7), 0},
      {"change_float", _change(16, 1).fill(4).fill(5), value_at + 4},
      {"change_type_6", _change(2, 6).fill(8), 0},
      {"change_type_cut_short", _message(4, 2, 1).fill(3), 0},
      {"string_to_its_nul", _change(51, 7).raw({'a', 'b', 'c', 0, 'd', 0}), value_at + 4},
      {"empty_string", _change(51, 7).raw({0}).fill(4), value_at + 1},
      {"string_without_nul", _change(51, 7).raw({'a', 'b', 'c'}), 0},
   };
   for (const Length_Case &c : cases) {
      const std::vector<uint8_t> &b = c.bytes.b;
      EXPECT_EQ(stream_record_length(korvantis_log_format, b.data(), b.size()), c.length) << c.name;
   }
}

TEST(StreamTables, LastEventOfARunOfRecords)
{
   // The run grows from a 20-byte delete to 28 and then 36 bytes. Passing 35 cuts into the last
   // record, and the answer is then 0 rather than the type of the last whole one. An empty run
   // gives 0 as well.
   Bytes run = _message(5, 1, 7);
   run.u32(3).u32(1000);
   EXPECT_EQ(stream_last_event(korvantis_log_format, run.b.data(), run.b.size()), 3u);
   run.u32(4).u32(1000);
   EXPECT_EQ(stream_last_event(korvantis_log_format, run.b.data(), run.b.size()), 4u);
   EXPECT_EQ(stream_last_event(korvantis_log_format, run.b.data(), run.b.size() - 1), 0u)
      << "ends inside a record";
   EXPECT_EQ(stream_last_event(korvantis_log_format, run.b.data(), 0), 0u);
}

}  // namespace
