// Text as korvantis_dump writes it: ill-formed UTF-8 replaced, CSV cells quoted and guarded,
// times in ISO 8601.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

#include "dump_fields.h"
#include "dump_text.h"

namespace {

// Kept as its three UTF-8 bytes, so that the number of R's in an expected text is the number of
// replacements the case demands.
const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(DumpText, Utf8IllFormedSequencesBecomeReplacements)
{
   struct Case {
      std::string in, out;
   };
   // A prefix that could still have become a character gives one replacement for all its bytes, as
   // E2 82 does. Where the second byte already rules the sequence out, as in E0 80 AF, the bytes
   // are replaced one by one. Some literals are split because a hex escape takes in the hex digits
   // that follow it: "\xFEb" would be a single escape.
   const std::vector<Case> cases = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\xFF", R},
      {"a\xFF\xFE"
       "b",
       "a" + R + R + "b"},
      {"\xE2\x82", R},  // a cut sequence is one replacement
      {"\xE2\x82x", R + "x"},
      {"\xF0\x9F\x98", R},
      {"\xC0\xAF", R + R},                  // overlong: C0 is never a lead byte
      {"\xE0\x80\xAF", R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},          // a surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\x80"
       "abc",
       R + "abc"},
      {"ok \xC3", "ok " + R},
      {"\xC3\xA9\xC3", "\xC3\xA9" + R},
   };
   for (const Case &c : cases) {
      std::string scratch;
      // Both c.in and scratch live past the comparison, so a result that refers to either of them
      // is still valid here.
      EXPECT_EQ(std::string(utf8_clean(c.in, &scratch)), c.out) << testing::PrintToString(c.in);
   }
}

TEST(DumpText, RecordTextStopsAtTheNulOrTheFieldsEnd)
{
   // No NUL at all: the size argument alone ends the text.
   const char field[4] = {'a', 'b', 'c', 'd'};
   EXPECT_EQ(record_text(field, sizeof(field)), "abcd");
   // The 'c' behind the first NUL must not show up in the result.
   const char shorter[4] = {'a', 0, 'c', 0};
   EXPECT_EQ(record_text(shorter, sizeof(shorter)), "a");
}

TEST(DumpText, CsvCellsAreQuotedAndGuarded)
{
   struct Case {
      std::string in, out;
   };
   // The apostrophe goes in front of a leading =, +, - or @, and inside the quotes when the cell
   // needs both. A = further in, or behind a space, gets none.
   const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      {"=1+2", "'=1+2"},
      {"+x", "'+x"},
      {"-bash", "'-bash"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"=HYPERLINK(\"x\"),y", "\"'=HYPERLINK(\"\"x\"\"),y\""},
      {"a=b", "a=b"},
      {" =x", " =x"},
   };
   for (const Case &c : cases) {
      std::string out;
      csv_text_append(c.in, &out);
      EXPECT_EQ(out, c.out) << testing::PrintToString(c.in);
   }
}

TEST(DumpText, TimesInIso8601)
{
   struct Case {
      const char *zone;
      uint32_t t;
      std::string iso, local;
   };
   // 2026-12-31 23:30:00 UTC, and a summer time.
   const std::vector<Case> cases = {
      {"UTC", 1798759800, "2026-12-31T23:30:00Z", "2026-12-31T23:30:00+00:00"},
      {"Europe/Berlin", 1798759800, "2026-12-31T23:30:00Z", "2027-01-01T00:30:00+01:00"},
      {"Europe/Berlin", 1782862200, "2026-06-30T23:30:00Z", "2026-07-01T01:30:00+02:00"},
      {"America/St_Johns", 1798759800, "2026-12-31T23:30:00Z", "2026-12-31T20:00:00-03:30"},
      {"Asia/Kolkata", 1798759800, "2026-12-31T23:30:00Z", "2027-01-01T05:00:00+05:30"},
      {"UTC", 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00+00:00"},
   };
   for (const Case &c : cases) {
      // TZ belongs to the whole process, and tzset makes the C library read it again. Without it a
      // case could be formatted in the zone of the one before.
      setenv("TZ", c.zone, 1);
      tzset();
      EXPECT_EQ(dump_time_text(c.t, Time_Form::ISO), c.iso) << c.zone << " " << c.t;
      EXPECT_EQ(dump_time_text(c.t, Time_Form::LOCAL), c.local) << c.zone << " " << c.t;
   }
}

}  // namespace
