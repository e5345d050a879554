// Archives: block compression of a rotated copy and its index, and the strict reading back.
#include <Korvantis_Client.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The mkdir result is ignored because the directory is there already after the first call. The
// tests share this one directory, so each test keeps to file names of its own and a new test needs
// a name not yet used here.
std::string _work_dir()
{
   std::string dir = kvtest::home_dir() + "/archive";
   mkdir(dir.c_str(), 0700);
   return dir;
}

// Log-like bytes: runs of repeated records with some noise, so blocks compress unevenly.
std::string _sample(size_t size, unsigned seed)
{
   // The seed alone decides the noise, so the same size and seed give the same bytes on every run
   // and a failure can be repeated.
   std::mt19937 gen(seed);
   std::string s(size, '\0');
   // Stretches of 64 bytes take turns: bytes 0 to 63 are noise, 64 to 191 are text, 192 to 255 are
   // noise again. The text has 17 characters, so i % 17 never reaches its terminating zero.
   for (size_t i = 0; i < size; i++)
      s[i] = (i / 64) % 3 == 0 ? char(gen()) : char("korvantis record "[i % 17]);
   return s;
}

// Cuts an index text at its commas and drops empty pieces, so "16384-90,1-2," gives "16384-90" and
// "1-2". The pieces are not checked here; callers parse them with sscanf.
std::vector<std::string> _split_index(const std::string &text)
{
   std::vector<std::string> pieces;
   size_t start = 0;
   // The loop runs one step past the last character so that the end of the text closes a piece as
   // a comma does. The size test comes first, so text[i] is not looked at in that step.
   for (size_t i = 0; i <= text.size(); i++) {
      if (i == text.size() || text[i] == ',') {
         // After a trailing comma start equals the size of the text, and this test keeps an empty
         // last piece from being counted as a block.
         if (i > start) pieces.push_back(text.substr(start, i - start));
         start = i + 1;
      }
   }
   return pieces;
}

// Turns the malloc-style result into a string and frees it. A null result becomes the text
// "<null>", so a comparison with the expected data fails cleanly instead of reading through a null
// pointer.
std::string _decompress(const std::string &archive, int32_t *size)
{
   char *out = korvantis_log_decompress(archive.c_str(), size);
   if (!out) return std::string("<null>");
   // The length is passed explicitly because the sample's noise may hold zero bytes, at which a
   // plain C string would end.
   std::string s(out, size_t(*size));
   free(out);
   return s;
}

// One source size and the block lengths that the index must list for it. The lengths add up to
// size.
struct Round_Trip_Case {
   const char *name;
   size_t size;
   std::vector<int> lengths;  // uncompressed length of each index entry
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failing case would be shown as raw bytes of the struct.
void PrintTo(const Round_Trip_Case &c, std::ostream *os)
{
   *os << c.name;
}

class Archive_Round_Trip : public testing::TestWithParam<Round_Trip_Case> {};

// Compresses a sample, checks the index against the expected block lengths and the archive's size,
// then decompresses and compares with the source. The cases reuse one path, which works because
// each writes its source and compresses it anew before reading anything.
TEST_P(Archive_Round_Trip, IndexEntriesAndBytesBack)
{
   const auto &c = GetParam();
   std::string path = _work_dir() + "/13";
   std::string data = _sample(c.size, unsigned(c.size));
   ASSERT_TRUE(kvtest::write_file(path, data));

   ASSERT_TRUE(korvantis_log_compress(path.c_str(), EINA_FALSE));

   std::string index = kvtest::read_file(path + ".lz4.size");
   ASSERT_FALSE(index.empty());
   EXPECT_EQ(index.back(), ',');  // no line end after the last entry
   std::vector<std::string> pieces = _split_index(index);
   ASSERT_EQ(pieces.size(), c.lengths.size()) << index;
   // Sums the second number of each entry. The sum must equal the size of the archive file, which
   // shows that the blocks lie end to end with no header, gap or trailer between or after them.
   size_t archive_bytes = 0;
   for (size_t i = 0; i < pieces.size(); i++) {
      int u = 0, z = 0;
      ASSERT_EQ(sscanf(pieces[i].c_str(), "%d-%d", &u, &z), 2) << pieces[i];
      EXPECT_EQ(u, c.lengths[i]) << "entry " << i;
      EXPECT_GT(z, 0);
      archive_bytes += size_t(z);
   }
   EXPECT_EQ(kvtest::read_file(path + ".lz4").size(), archive_bytes);

   // Starts at a value that no success can give, so a call that leaves the size unset is noticed.
   int32_t size = -1;
   std::string back = _decompress(path + ".lz4", &size);
   EXPECT_EQ(size, int32_t(c.size));
   // Compared inside EXPECT_TRUE so that a mismatch does not print many kilobytes of binary data,
   // as EXPECT_EQ would.
   EXPECT_TRUE(back == data) << "decompressed bytes differ from the source";
}

// The sizes sit on both sides of the 16384-byte block limit. An exact multiple must not add an
// empty block, one byte more must open a second block, and 3 * 16384 + 7 = 49159 bytes give three
// full blocks and a tail of 7.
INSTANTIATE_TEST_SUITE_P(
   Sizes, Archive_Round_Trip,
   testing::Values(Round_Trip_Case{"one_byte", 1, {1}},
                   Round_Trip_Case{"one_block_less_one", 16383, {16383}},
                   Round_Trip_Case{"exactly_one_block", 16384, {16384}},
                   Round_Trip_Case{"one_block_and_one_byte", 16385, {16384, 1}},
                   Round_Trip_Case{
                      "three_blocks_and_a_tail", 3 * 16384 + 7, {16384, 16384, 16384, 7}}),
   [](const testing::TestParamInfo<Round_Trip_Case> &info) {
      // GoogleTest accepts only letters, digits and underscores in these names and wants them
      // unique within the suite, so the case names must keep to that.
      return std::string(info.param.name);
   });

TEST(Archive, FilesAreOwnerOnlyAndNoTemporaryIsLeft)
{
   std::string dir = _work_dir();
   std::string path = dir + "/09-41";
   ASSERT_TRUE(kvtest::write_file(path, _sample(40000, 7)));
   // With the mask cleared, the mode seen below is the one the library asks for. Under a mask of
   // 077 even a file created with 0666 would end up as 0600 and the test would prove nothing.
   mode_t old = umask(0);
   bool ok = korvantis_log_compress(path.c_str(), EINA_FALSE);
   // The mask is restored before the assertion, because a failed ASSERT leaves the function at
   // once and would let later tests run with mask 0.
   umask(old);
   ASSERT_TRUE(ok);
   for (const char *suffix : {".lz4", ".lz4.size", ".lz4.sum"}) {
      struct stat st;
      ASSERT_EQ(stat((path + suffix).c_str(), &st), 0) << suffix;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
   }
   // The three files are built under .tmp names, and none of those names may remain after a
   // success.
   EXPECT_FALSE(kvtest::file_exists(path + ".lz4.tmp"));
   EXPECT_FALSE(kvtest::file_exists(path + ".lz4.size.tmp"));
   EXPECT_FALSE(kvtest::file_exists(path + ".lz4.sum.tmp"));
   // compress leaves the copy alone: deleting it is the background thread's job.
   EXPECT_TRUE(kvtest::file_exists(path));
}

// The first source of 50000 bytes makes four blocks, the second of 20000 makes two (16384 + 3616).
// Finding two index entries at the end shows that the index was replaced and not appended to, and
// the bytes show the same for the archive.
TEST(Archive, CompressReplacesAnOlderArchiveOfTheSameName)
{
   std::string path = _work_dir() + "/07";
   ASSERT_TRUE(kvtest::write_file(path, _sample(50000, 1)));
   ASSERT_TRUE(korvantis_log_compress(path.c_str(), EINA_FALSE));
   std::string today = _sample(20000, 2);
   ASSERT_TRUE(kvtest::write_file(path, today));
   ASSERT_TRUE(korvantis_log_compress(path.c_str(), EINA_FALSE));
   int32_t size = 0;
   EXPECT_TRUE(_decompress(path + ".lz4", &size) == today);
   EXPECT_EQ(_split_index(kvtest::read_file(path + ".lz4.size")).size(), 2u);
}

// File-level failures return false and keep the copy; the process goes on.
TEST(Archive, CompressFailuresReturnFalseAndKeepTheCopy)
{
   std::string dir = _work_dir();
   // A missing source must fail before any archive file comes into being under its name.
   EXPECT_FALSE(korvantis_log_compress((dir + "/missing").c_str(), EINA_FALSE));
   EXPECT_FALSE(kvtest::file_exists(dir + "/missing.lz4"));

   // An empty file exists and can be opened, but mmap refuses a length of 0, which is the error
   // looked for in the output below.
   std::string empty = dir + "/05";
   ASSERT_TRUE(kvtest::write_file(empty, ""));
   // Capturing ends before the result is checked, so a failure message of the test itself still
   // reaches the terminal.
   testing::internal::CaptureStderr();
   EXPECT_FALSE(korvantis_log_compress(empty.c_str(), EINA_FALSE));
   std::string err = testing::internal::GetCapturedStderr();
   EXPECT_NE(err.find("ERR: mmap()"), std::string::npos) << err;
   EXPECT_TRUE(kvtest::file_exists(empty));
   EXPECT_FALSE(kvtest::file_exists(empty + ".lz4"));
   EXPECT_FALSE(kvtest::file_exists(empty + ".lz4.size"));

   // A directory where the archive should go: the write fails, nothing half-made remains.
   std::string blocked = dir + "/06";
   ASSERT_TRUE(kvtest::write_file(blocked, _sample(1000, 3)));
   // A regular file cannot take the place of a directory, so putting the archive under its final
   // name has to fail. The entry created inside also keeps the directory from being removed as an
   // empty one.
   ASSERT_EQ(mkdir((blocked + ".lz4").c_str(), 0700), 0);
   ASSERT_EQ(mkdir((blocked + ".lz4/x").c_str(), 0700), 0);
   EXPECT_FALSE(korvantis_log_compress(blocked.c_str(), EINA_FALSE));
   EXPECT_TRUE(kvtest::file_exists(blocked));
   // The failure comes late, after work on the archive has begun, so the temporaries are checked
   // as well as the kept copy.
   EXPECT_FALSE(kvtest::file_exists(blocked + ".lz4.tmp"));
   EXPECT_FALSE(kvtest::file_exists(blocked + ".lz4.size.tmp"));
}

// Index texts for an archive of a 16385-byte source (two blocks); {index, accepted}.
struct Index_Case {
   const char *name;
   // Builds the index text from the real compressed lengths of the two blocks, so a case can spoil
   // one detail and keep the rest correct. A plain function pointer is enough because the lambdas
   // capture nothing.
   std::string (*make)(int z1, int z2);
   bool accepted;
};

// Writes one entry with its closing comma: _entry(16384, 90) gives "16384-90,".
std::string _entry(int u, int z)
{
   return std::to_string(u) + "-" + std::to_string(z) + ",";
}

void PrintTo(const Index_Case &c, std::ostream *os)
{
   *os << c.name;
}

class Archive_Index : public testing::TestWithParam<Index_Case> {};

// Makes a real two-block archive, swaps its index for the text of the case and decompresses. The
// archive bytes stay valid, so the outcome depends on the index text alone.
TEST_P(Archive_Index, AcceptsOnlyWellFormedIndexes)
{
   const auto &c = GetParam();
   std::string path = _work_dir() + "/11";
   std::string data = _sample(16385, 11);
   ASSERT_TRUE(kvtest::write_file(path, data));
   ASSERT_TRUE(korvantis_log_compress(path.c_str(), EINA_FALSE));
   std::vector<std::string> pieces = _split_index(kvtest::read_file(path + ".lz4.size"));
   ASSERT_EQ(pieces.size(), 2u);
   // The source length u is read just to get past it; the cases supply their own source lengths
   // and need only z1 and z2.
   int z1 = 0, z2 = 0, u = 0;
   ASSERT_EQ(sscanf(pieces[0].c_str(), "%d-%d", &u, &z1), 2);
   ASSERT_EQ(sscanf(pieces[1].c_str(), "%d-%d", &u, &z2), 2);

   // The checksum file still describes the index as first written. The accepted cases with a
   // different text must therefore decompress although that checksum no longer matches.
   ASSERT_TRUE(kvtest::write_file(path + ".lz4.size", c.make(z1, z2)));
   int32_t size = -1;
   testing::internal::CaptureStderr();
   testing::internal::CaptureStdout();
   // Called directly and not through _decompress, because the null pointer itself and the size
   // reported with it are checked.
   char *out = korvantis_log_decompress((path + ".lz4").c_str(), &size);
   std::string printed = testing::internal::GetCapturedStdout();
   printed += testing::internal::GetCapturedStderr();
   EXPECT_EQ(kvtest::strip_efl_noise(printed), "") << "decompression never prints";
   if (c.accepted) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(size, 16385);
      EXPECT_TRUE(std::string(out, size_t(size)) == data);
   } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(size, 0);
   }
   // Also right for the rejected cases, since free does nothing with a null pointer.
   free(out);
}

// The accepted texts differ from the written one just in commas or a single line end after the
// last entry. Some rejected ones are near misses: b + 1 reaches one byte past the archive, 16383
// is one less than the first block really holds, and 2147483648 is one more than an int32_t can
// hold.
INSTANTIATE_TEST_SUITE_P(
   Pieces, Archive_Index,
   testing::Values(
      Index_Case{"as_written", [](int a, int b) { return _entry(16384, a) + _entry(1, b); }, true},
      Index_Case{"one_trailing_line_feed",
                 [](int a, int b) { return _entry(16384, a) + _entry(1, b) + "\n"; }, true},
      Index_Case{"one_trailing_carriage_return",
                 [](int a, int b) { return _entry(16384, a) + _entry(1, b) + "\r"; }, true},
      Index_Case{"no_comma_after_last",
                 [](int a, int b) {
                    // Ends in "1-" and the length with no comma, so the end of the text has to
                    // close the last entry.
                    return _entry(16384, a) + std::to_string(1) + "-" + std::to_string(b);
                 },
                 true},
      Index_Case{"empty_pieces_skipped",
                 [](int a, int b) { return ",," + _entry(16384, a) + "," + _entry(1, b); }, true},
      Index_Case{"two_trailing_line_feeds",
                 [](int a, int b) { return _entry(16384, a) + _entry(1, b) + "\n\n"; }, false},
      Index_Case{"line_feed_between_pieces",
                 [](int a, int b) { return _entry(16384, a) + "\n" + _entry(1, b); }, false},
      Index_Case{"piece_with_one_number", [](int a, int) { return _entry(16384, a) + "1,"; },
                 false},
      Index_Case{"characters_after_second_number",
                 [](int a, int b) { return _entry(16384, a) + "1-" + std::to_string(b) + "x,"; },
                 false},
      Index_Case{"blank_before_a_number",
                 [](int a, int b) { return _entry(16384, a) + " 1-" + std::to_string(b) + ","; },
                 false},
      Index_Case{"zero_uncompressed_length",
                 [](int a, int b) { return _entry(16384, a) + _entry(0, b); }, false},
      Index_Case{"zero_compressed_length",
                 [](int a, int b) { return _entry(16384, a) + _entry(1, 0) + _entry(1, b); },
                 false},
      Index_Case{"negative_length",
                 [](int a, int b) { return _entry(16384, a) + "-1-" + std::to_string(b) + ","; },
                 false},
      Index_Case{"compressed_length_past_archive_end",
                 [](int a, int b) { return _entry(16384, a) + _entry(1, b + 1); }, false},
      Index_Case{"uncompressed_length_wrong",
                 [](int a, int b) { return _entry(16383, a) + _entry(1, b); }, false},
      Index_Case{
         "length_above_int32",
         [](int a, int b) { return _entry(16384, a) + "2147483648-" + std::to_string(b) + ","; },
         false},
      Index_Case{"empty_index", [](int, int) { return std::string(); }, false},
      Index_Case{"only_commas", [](int, int) { return std::string(",,,"); }, false}),
   [](const testing::TestParamInfo<Index_Case> &info) { return std::string(info.param.name); });

TEST(Archive, MissingOrEmptyFilesGiveNull)
{
   std::string dir = _work_dir();
   int32_t size = -1;
   EXPECT_EQ(korvantis_log_decompress((dir + "/none.lz4").c_str(), &size), nullptr);
   EXPECT_EQ(size, 0);

   // An archive without its index.
   std::string path = dir + "/12";
   ASSERT_TRUE(kvtest::write_file(path, _sample(100, 5)));
   ASSERT_TRUE(korvantis_log_compress(path.c_str(), EINA_FALSE));
   // Removes just the index; the archive and its checksum file remain, and they must not be enough
   // to read the blocks.
   ASSERT_EQ(unlink((path + ".lz4.size").c_str()), 0);
   size = -1;
   EXPECT_EQ(korvantis_log_decompress((path + ".lz4").c_str(), &size), nullptr);
   EXPECT_EQ(size, 0);

   // An empty archive with an index that claims a block.
   ASSERT_TRUE(kvtest::write_file(path + ".lz4", ""));
   // The entry is well formed but asks for 20 compressed bytes from an archive of 0 bytes.
   ASSERT_TRUE(kvtest::write_file(path + ".lz4.size", "100-20,"));
   size = -1;
   EXPECT_EQ(korvantis_log_decompress((path + ".lz4").c_str(), &size), nullptr);
   EXPECT_EQ(size, 0);
}

// Reads four bytes in the machine's own byte order. memcpy is used because the offset need not be
// aligned for a uint32_t. The caller must make sure that at + 4 lies within the string.
uint32_t _u32_at(const std::string &bytes, size_t at)
{
   uint32_t v;
   memcpy(&v, bytes.data() + at, 4);
   return v;
}

// The checksum file holds what docs/archive-format.md says, read here with the xxHash
// library itself: the magic, the archive's size, the count of blocks, the index's checksum,
// each stored block's, and its own.
TEST(Archive, TheChecksumFileHoldsTheBlocksTheIndexAndItself)
{
   std::string path = _work_dir() + "/14";
   ASSERT_TRUE(kvtest::write_file(path, _sample(3 * 16384 + 100, 5)));
   ASSERT_TRUE(korvantis_log_compress(path.c_str(), EINA_FALSE));
   std::string archive = kvtest::read_file(path + ".lz4");
   std::string index = kvtest::read_file(path + ".lz4.size");
   std::string sum = kvtest::read_file(path + ".lz4.sum");
   std::vector<std::string> pieces = _split_index(index);
   ASSERT_EQ(pieces.size(), 4u);
   // The fixed part takes 24 bytes: 8 for the magic, 8 for the archive's size, 4 for the block
   // count and 4 for the index's checksum. Four blocks make 24 + 16 + 4 = 44. The later reads rely
   // on this length, so it is an ASSERT.
   ASSERT_EQ(sum.size(), 24 + 4 * pieces.size() + 4);
   EXPECT_EQ(sum.substr(0, 8), "KVASUM01");
   uint64_t archive_size;
   memcpy(&archive_size, sum.data() + 8, 8);
   EXPECT_EQ(archive_size, archive.size());
   EXPECT_EQ(_u32_at(sum, 16), pieces.size());
   EXPECT_EQ(_u32_at(sum, 20), XXH32(index.data(), index.size(), 0));
   // Offset of the current block in the archive, moved on by each compressed length, since the
   // checksums cover the stored bytes and not the decompressed ones.
   size_t at = 0;
   for (size_t k = 0; k < pieces.size(); k++) {
      int u = 0, z = 0;
      ASSERT_EQ(sscanf(pieces[k].c_str(), "%d-%d", &u, &z), 2);
      EXPECT_EQ(_u32_at(sum, 24 + 4 * k), XXH32(archive.data() + at, size_t(z), 0)) << k;
      at += size_t(z);
   }
   // The last checksum covers everything before itself, here the first 40 bytes.
   EXPECT_EQ(_u32_at(sum, sum.size() - 4), XXH32(sum.data(), sum.size() - 4, 0));
}

// A checksum file that does not belong to its archive is ignored, never taken as damage; one
// that belongs catches a changed block.
TEST(Archive, ChecksumsAreUsedOnlyWhereTheyBelong)
{
   std::string path = _work_dir() + "/15";
   std::string data = _sample(2 * 16384 + 10, 3);
   ASSERT_TRUE(kvtest::write_file(path, data));
   ASSERT_TRUE(korvantis_log_compress(path.c_str(), EINA_FALSE));
   std::string sum = kvtest::read_file(path + ".lz4.sum");
   std::string archive = kvtest::read_file(path + ".lz4");
   // Each row spoils the checksum file in another way: three bytes cut off, one bit flipped in its
   // own checksum, nothing left at all. Archive and index stay untouched, so the data must come
   // back whole.
   struct Case {
      const char *name;
      std::string sum;
   } ignored[] = {
      {"torn", sum.substr(0, sum.size() - 3)},
      {"its_own_checksum_wrong", sum.substr(0, sum.size() - 1) + char(sum.back() ^ 1)},
      {"empty", ""},
   };
   int32_t size = 0;
   for (const Case &c : ignored) {
      ASSERT_TRUE(kvtest::write_file(path + ".lz4.sum", c.sum));
      EXPECT_TRUE(_decompress(path + ".lz4", &size) == data) << c.name;
   }
   // The sound checksums, and one changed block: same length, other bytes.
   ASSERT_TRUE(kvtest::write_file(path + ".lz4.sum", sum));
   // Shows that the restored checksum file is accepted before the archive is changed, so the
   // failure below comes from the changed byte.
   EXPECT_TRUE(_decompress(path + ".lz4", &size) == data);
   std::string changed = archive;
   // Flips one bit near the end of the last block. The archive keeps its length and its index, so
   // the checksum file still belongs to it.
   changed[changed.size() - 2] = char(changed[changed.size() - 2] ^ 0x01);
   ASSERT_TRUE(kvtest::write_file(path + ".lz4", changed));
   EXPECT_EQ(_decompress(path + ".lz4", &size), "<null>");
   EXPECT_EQ(size, 0);
}

// Trailing archive bytes beyond what the index names are not read.
TEST(Archive, TrailingArchiveBytesAreIgnored)
{
   std::string path = _work_dir() + "/10";
   std::string data = _sample(5000, 9);
   ASSERT_TRUE(kvtest::write_file(path, data));
   ASSERT_TRUE(korvantis_log_compress(path.c_str(), EINA_FALSE));
   std::string archive = kvtest::read_file(path + ".lz4");
   // The added bytes also make the archive longer than the size held in its checksum file, and
   // that mismatch must not count as damage.
   ASSERT_TRUE(kvtest::write_file(path + ".lz4", archive + "garbage"));
   int32_t size = 0;
   EXPECT_TRUE(_decompress(path + ".lz4", &size) == data);
}

// The archive of a real live log restores the same frame sequence.
TEST(Archive, LiveLogFramesSurviveTheRoundTrip)
{
   Korvantis korvantis = {};
   Korvantis_Config config = {};
   kvtest::daemon_record_init(&korvantis, &config);
   ASSERT_NE(korvantis_log_open(&korvantis), nullptr);
   // Ten passes share one poll time, so the clock moves on by one second every tenth pass. The
   // values sweep from -100 to 99 and the ids from 0 to 6, which gives negative, zero and positive
   // changes.
   for (uint32_t t = 0; t < 2000; t++) {
      korvantis.poll_time = 1700000000u + t / 10;
      Message_Header msg = {MESSAGE_CHANGE, CORE_PERCENT, t % 7};
      korvantis_log_diff(&korvantis, msg, int64_t(t % 200) - 100);
      korvantis_log_crush(&korvantis);
   }
   korvantis_log_close(&korvantis);
   std::string live = kvtest::read_file(kvtest::log_dir() + "/korvantis.log");
   // Makes sure that the log spans more than two blocks; a shorter one would not show frames
   // crossing a block border.
   ASSERT_GT(live.size(), 16384u * 2);
   std::string copy = kvtest::log_dir() + "/08";
   ASSERT_TRUE(kvtest::write_file(copy, live));
   ASSERT_TRUE(korvantis_log_compress(copy.c_str(), EINA_TRUE));
   int32_t size = 0;
   std::string back = _decompress(copy + ".lz4", &size);
   ASSERT_TRUE(back == live);
   kvtest::Frames frames = kvtest::decode_frames(back);
   EXPECT_TRUE(frames.ok);
   // One frame for each of the 2000 passes and one more.
   EXPECT_EQ(frames.frames.size(), 2001u);
}

}  // namespace
