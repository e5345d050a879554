// The I/O module: the descriptor with one owner, whole-buffer reads and writes, the file
// reader and copy, and the directory walk.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/korvantis_io.h"
#include "test_support.h"

namespace {

// Tells whether the number is in use, not by whom: an open in between could take a closed number
// again.
bool _is_open(int fd)
{
   return fcntl(fd, F_GETFD) != -1;
}

// The pattern repeats after 23 bytes, which does not divide the usual block sizes, so a piece that
// is lost, doubled or out of place shows.
std::string _pattern(size_t size)
{
   std::string s(size, '\0');
   for (size_t i = 0; i < size; i++) s[i] = char('a' + i % 23);
   return s;
}

TEST(Unique_Fd, ClosesOnceAndHandsOnByMove)
{
   int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
   ASSERT_GE(raw, 0);
   {
      Unique_Fd a(raw);
      Unique_Fd b(std::move(a));
      EXPECT_FALSE(a);
      EXPECT_EQ(b.get(), raw);
      Unique_Fd c;
      c = std::move(b);
      EXPECT_FALSE(b);
      // Two moves later the descriptor is still open, so neither emptied owner closed it.
      EXPECT_TRUE(_is_open(raw));
   }
   EXPECT_FALSE(_is_open(raw)) << "closed when its last owner went";

   Unique_Fd d = io_open("/dev/null", O_RDONLY);
   ASSERT_TRUE(d);
   // From here on nobody closes it until e takes it over below.
   int kept = d.release();
   EXPECT_FALSE(d);
   EXPECT_TRUE(_is_open(kept)) << "released, not closed";
   Unique_Fd e(kept);
   EXPECT_TRUE(e.close());
   EXPECT_FALSE(e);
   EXPECT_FALSE(_is_open(kept));
   EXPECT_TRUE(e.close()) << "closing nothing is no error";
}

TEST(Io_Open, AddsCloseOnExec)
{
   Unique_Fd fd = io_open("/dev/null", O_RDONLY);
   ASSERT_TRUE(fd);
   // The flags passed above do not contain O_CLOEXEC, so the bit comes from io_open.
   EXPECT_TRUE(fcntl(fd.get(), F_GETFD) & FD_CLOEXEC);
   EXPECT_FALSE(io_open((kvtest::home_dir() + "/missing").c_str(), O_RDONLY));
}

TEST(Io_Read_All, ReadsAcrossPiecesUntilTheEnd)
{
   int p[2];
   ASSERT_EQ(pipe(p), 0);
   Unique_Fd in(p[0]), out(p[1]);
   // Both writes fit into the pipe's buffer, so they return though nobody is reading yet.
   ASSERT_TRUE(io_write_all(out.get(), "abc", 3));
   ASSERT_TRUE(io_write_all(out.get(), "defg", 4));
   // The read for 16 bytes below goes on until the end of the data. With the write end still open
   // it would wait forever.
   out.close();
   char buf[16];
   EXPECT_EQ(io_read_all(in.get(), buf, 5), 5) << "as much as asked for";
   EXPECT_EQ(std::string(buf, 5), "abcde");
   EXPECT_EQ(io_read_all(in.get(), buf, sizeof(buf)), 2) << "short at the end";
   EXPECT_EQ(std::string(buf, 2), "fg");
   // At the end the result is 0, which a caller can tell from the -1 of a failed read.
   EXPECT_EQ(io_read_all(in.get(), buf, sizeof(buf)), 0);
   EXPECT_EQ(io_read_all(-1, buf, sizeof(buf)), -1);
}

TEST(Io_Write, WholeBufferAndOneCall)
{
   std::string path = kvtest::home_dir() + "/written";
   Unique_Fd fd = io_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
   ASSERT_TRUE(fd);
   // Large enough that a file written in pieces would show a gap or a repeat.
   std::string big = _pattern(300000);
   EXPECT_TRUE(io_write_all(fd.get(), big.data(), big.size()));
   EXPECT_EQ(io_write_once(fd.get(), "xyz", 3), 3);
   EXPECT_TRUE(fd.close());
   EXPECT_EQ(kvtest::read_file(path), big + "xyz");
   EXPECT_FALSE(io_write_all(-1, "a", 1));
   EXPECT_EQ(io_write_once(-1, "a", 1), -1);
}

struct Read_Case {
   const char *name;
   size_t size;
};

// Around the reader's first buffer (8193 bytes) and its 4096-byte growth.
const Read_Case read_cases[] = {
   {"empty", 0},           {"one byte", 1},     {"one piece", 4096},      {"first fill", 4097},
   {"first buffer", 8192}, {"one grown", 8193}, {"several grown", 50001},
};

TEST(Io_File_Read, EverySizeWholeAndTerminated)
{
   for (const Read_Case &c : read_cases) {
      SCOPED_TRACE(c.name);
      std::string path = kvtest::home_dir() + "/read-" + std::to_string(c.size);
      std::string data = _pattern(c.size);
      ASSERT_TRUE(kvtest::write_file(path, data));
      // A value that none of the sizes has, so a length that was not set is noticed.
      size_t length = 7;
      char *text = io_file_read(path.c_str(), &length, true);
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(length, c.size);
      EXPECT_EQ(std::string(text, length), data);
      // The NUL lies behind the counted bytes: 8192 bytes just fill the first buffer of 8193, and
      // one more makes it grow.
      EXPECT_EQ(text[length], '\0');
      // The buffer comes from malloc and belongs to the caller.
      free(text);
   }
   size_t length = 7;
   EXPECT_EQ(io_file_read((kvtest::home_dir() + "/missing").c_str(), &length, true), nullptr);
   EXPECT_EQ(io_file_read(kvtest::home_dir().c_str(), &length, true), nullptr)
      << "a directory opens but cannot be read";
   // Neither failure touched the length.
   EXPECT_EQ(length, 7u);
}

TEST(Io_File_Copy, ReplacesTheTargetPrivately)
{
   std::string from = kvtest::home_dir() + "/source";
   std::string to = kvtest::home_dir() + "/target";
   std::string data = _pattern(200000);
   ASSERT_TRUE(kvtest::write_file(from, data));
   ASSERT_TRUE(kvtest::write_file(to, "old content"));
   // Opened up to 0644 first, so that the 0600 below can come only from the copy and not from the
   // old file or the umask.
   chmod(to.c_str(), 0644);
   ASSERT_TRUE(io_file_copy(from.c_str(), to.c_str()));
   EXPECT_EQ(kvtest::read_file(to), data);
   struct stat st;
   ASSERT_EQ(stat(to.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);

   // The target holds 200000 bytes by now, so this also shows that a shorter copy leaves nothing
   // of the old content behind.
   ASSERT_TRUE(kvtest::write_file(from, ""));
   EXPECT_TRUE(io_file_copy(from.c_str(), to.c_str())) << "an empty file copies";
   EXPECT_EQ(kvtest::read_file(to), "");

   EXPECT_FALSE(io_file_copy((kvtest::home_dir() + "/missing").c_str(), to.c_str()));
   std::string into_dir = kvtest::home_dir() + "/no-such-dir/target";
   EXPECT_FALSE(io_file_copy(from.c_str(), into_dir.c_str()));
}

TEST(Io_Dir_Walk, EveryEntryButDotsAndStopsWhenAsked)
{
   std::string dir = kvtest::home_dir() + "/walk";
   std::filesystem::create_directories(dir + "/sub");
   for (const char *name : {"a", "b", ".hidden"})
      ASSERT_TRUE(kvtest::write_file(dir + "/" + name, ""));

   std::vector<std::string> seen;
   EXPECT_TRUE(io_dir_walk(dir.c_str(), [&](const char *name) {
      seen.emplace_back(name);
      return true;
   }));
   // A directory gives its entries in no fixed order. The hidden file belongs to them; just "."
   // and ".." are left out.
   std::sort(seen.begin(), seen.end());
   EXPECT_EQ(seen, (std::vector<std::string>{".hidden", "a", "b", "sub"}));

   int calls = 0;
   // The second call returns false and ends the walk with entries left over. Being stopped is no
   // failure, so the result is still true.
   EXPECT_TRUE(io_dir_walk(dir.c_str(), [&](const char *) { return ++calls < 2; }));
   EXPECT_EQ(calls, 2);

   // Cleared first, so the ENOENT below must come from this walk.
   errno = 0;
   EXPECT_FALSE(io_dir_walk((dir + "/missing").c_str(), [](const char *) { return true; }));
   EXPECT_EQ(errno, ENOENT);
}

}  // namespace
