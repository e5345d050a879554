// The log writer's bytes, framing, open/close and the single-instance lock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <lz4frame.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "log/korvantis_log.h"
#include "base/korvantis_util.h"
#include "test_support.h"

namespace {

// Holds a log open for the length of a scope, so a test can look at the uncompressed bytes before
// they reach the file.
struct Writer {
   Korvantis k{};
   Writer()
   {
      // A zeroed hour would look like the hour after midnight, so the closed state has to be set
      // explicitly.
      k.log.hour = KORVANTIS_LOG_CLOSED;
      // Four different bytes, so a misplaced or reordered timestamp shows in the comparisons.
      k.poll_time = 0x11223344;
      k.interval = 3;
      EXPECT_NE(korvantis_log_open(&k), nullptr);
   }
   // A test may close the log itself, which leaves buffer null; the check prevents a second close.
   ~Writer()
   {
      if (k.log.buffer) korvantis_log_close(&k);
   }
   // Returns a copy, which stays valid after the buffer is cleared, and an empty string when there
   // is no buffer or no data.
   std::string pending() const
   {
      const Log_Buffer *b = k.log.buffer;
      if (!b || !b->data) return std::string();
      return std::string(reinterpret_cast<const char *>(b->data), b->length);
   }
   // Leaves the same state as korvantis_log_crush, null data and zero length, but writes nothing
   // to the file. The log must be open, as buffer is not checked.
   void clear()
   {
      free(k.log.buffer->data);
      k.log.buffer->data = nullptr;
      k.log.buffer->length = 0;
   }
};

// Copies the value in the machine's byte order; the explicit length keeps zero bytes.
std::string u32(uint32_t v)
{
   return std::string(reinterpret_cast<const char *>(&v), 4);
}

// Takes ints because values above 0x7f would be narrowing errors in a list of signed chars.
std::string bytes(std::initializer_list<int> list)
{
   std::string s;
   for (int b : list) s.push_back(char(b));
   return s;
}

struct Width_Case {
   int64_t delta;
   uint32_t change_type;
   std::string value;
};

// GoogleTest finds this by its name and argument type and prints it for a failing case, instead of
// a dump of the struct's bytes.
void PrintTo(const Width_Case &c, std::ostream *os)
{
   *os << "delta " << c.delta;
}

class DiffWidth : public testing::TestWithParam<Width_Case> {};

// A record is six 32-bit words (event, time, the three header fields, the change type) followed by
// the value in just as many bytes as the type says.
TEST_P(DiffWidth, NarrowestWidthHoldingTheDelta)
{
   const Width_Case &c = GetParam();
   Writer w;
   Message_Header msg = {MESSAGE_CHANGE, NETWORK_TOTAL_IN, 7};
   korvantis_log_diff(&w.k, msg, c.delta);
   std::string expect = u32(EVENT_MESSAGE) + u32(0x11223344) + u32(MESSAGE_CHANGE) +
                        u32(NETWORK_TOTAL_IN) + u32(7) + u32(c.change_type) + c.value;
   EXPECT_EQ(w.pending(), expect);
}

// The rows sit on both sides of the signed limits: 127 fits one byte, while 128 needs two and is
// stored low byte first as 80 00. 2147483648 would fit 32 unsigned bits but takes eight bytes,
// because the types are signed.
INSTANTIATE_TEST_SUITE_P(
   Table, DiffWidth,
   testing::Values(
      Width_Case{127, CHANGE_I8, bytes({0x7f})}, Width_Case{128, CHANGE_I16, bytes({0x80, 0x00})},
      Width_Case{-128, CHANGE_I8, bytes({0x80})}, Width_Case{-129, CHANGE_I16, bytes({0x7f, 0xff})},
      Width_Case{-1, CHANGE_I8, bytes({0xff})}, Width_Case{32767, CHANGE_I16, bytes({0xff, 0x7f})},
      Width_Case{32768, CHANGE_I32, bytes({0x00, 0x80, 0x00, 0x00})},
      Width_Case{2147483648LL, CHANGE_I64, bytes({0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x00})},
      // A one-page decrease of a memory figure travels as a large positive number.
      Width_Case{0x000FFFFFFFFFFFFFLL, CHANGE_I64,
                 bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x00})}),
   [](const testing::TestParamInfo<Width_Case> &info) {
      // Test names may hold only letters, digits and underscores, so -129 becomes "delta_m129".
      std::string name = std::to_string(info.param.delta);
      for (char &c : name)
         if (c == '-') c = 'm';
      return "delta_" + name;
   });

// With a kind of 0 or 6 the three header words are dropped, but the change type and value still
// follow the time.
TEST(Writer, DiffWithoutValidKindHasNoMessageHeader)
{
   for (uint32_t kind : {0u, 6u}) {
      Writer w;
      Message_Header msg = {kind, 2, 9};
      korvantis_log_diff(&w.k, msg, 5);
      EXPECT_EQ(w.pending(), u32(EVENT_MESSAGE) + u32(0x11223344) + u32(CHANGE_I8) + bytes({5}))
         << "kind " << kind;
   }
}

// What follows the event and time depends on the event: a broadcast adds the interval and a
// 16-byte marker, 4 + 4 + 4 + 16 = 28 bytes, and a message adds its three header words.
TEST(Writer, HeaderRecords)
{
   Writer w;
   Message_Header none = {0, 0, 0};
   korvantis_log_header(&w.k, EVENT_BROADCAST, none);
   std::string marker(reinterpret_cast<const char *>(korvantis_broadcast_marker), 16);
   EXPECT_EQ(w.pending(), u32(EVENT_BROADCAST) + u32(0x11223344) + u32(3) + marker);
   EXPECT_EQ(w.pending().size(), 28u);
   // Spelled out byte by byte, so that a change to the constant itself is caught and not just a
   // difference between constant and output.
   EXPECT_EQ(marker, bytes({0xFE, 0xCA, 0x0D, 0xF0, 0xFE, 0xCA, 0x0D, 0xF0, 0xFE, 0xCA, 0x0D, 0xF0,
                            0xFE, 0xCA, 0x0D, 0xF0}));
   w.clear();

   Message_Header del = {MESSAGE_DEL, SENSORS, 42};
   korvantis_log_header(&w.k, EVENT_MESSAGE, del);
   EXPECT_EQ(w.pending(),
             u32(EVENT_MESSAGE) + u32(0x11223344) + u32(MESSAGE_DEL) + u32(SENSORS) + u32(42));
   w.clear();

   for (uint32_t kind : {0u, 6u}) {
      Message_Header odd = {kind, 1, 1};
      korvantis_log_header(&w.k, EVENT_SNAPSHOT, odd);
      EXPECT_EQ(w.pending(), u32(EVENT_SNAPSHOT) + u32(0x11223344)) << "kind " << kind;
      w.clear();
   }
}

// Objects go out as their raw struct bytes after the header, and a list puts its elements one
// after another behind a single header.
TEST(Writer, ObjectAndListMessages)
{
   Writer w;
   Core_Info a{}, b{};
   strcpy(a.name, "cpu0");
   strcpy(b.name, "cpu1");
   b.id = 1;
   Message_Header add = {MESSAGE_ADD, CORES, 1};
   korvantis_log_obj_write(&w.k, EVENT_MESSAGE, add, &a, sizeof(a));
   std::string head = u32(EVENT_MESSAGE) + u32(0x11223344) + u32(MESSAGE_ADD) + u32(CORES) + u32(1);
   EXPECT_EQ(w.pending(), head + std::string(reinterpret_cast<const char *>(&a), sizeof(a)));
   w.clear();

   Eina_List *list = nullptr;
   list = eina_list_append(list, &a);
   list = eina_list_append(list, &b);
   Message_Header refresh = {MESSAGE_REFRESH, CORES, 2};
   korvantis_log_list_write(&w.k, EVENT_MESSAGE, refresh, list, sizeof(Core_Info));
   EXPECT_EQ(w.pending(), u32(EVENT_MESSAGE) + u32(0x11223344) + u32(MESSAGE_REFRESH) + u32(CORES) +
                             u32(2) + std::string(reinterpret_cast<const char *>(&a), sizeof(a)) +
                             std::string(reinterpret_cast<const char *>(&b), sizeof(b)));
   // Frees only the list's nodes; the elements are locals of this test.
   eina_list_free(list);
   w.clear();

   // An empty list writes nothing at all, not even the event and header.
   korvantis_log_list_write(&w.k, EVENT_MESSAGE, refresh, nullptr, sizeof(Core_Info));
   EXPECT_EQ(w.pending(), "");
}

TEST(Writer, OneFramePerCrushAndCloseEndsTheFile)
{
   std::string path;
   {
      Writer w;
      // Copied now, because closing the log sets the path to null.
      path = w.k.log.path;
      korvantis_log_crush(&w.k);  // nothing pending: an empty frame
      Message_Header none = {0, 0, 0};
      korvantis_log_header(&w.k, EVENT_SNAPSHOT, none);
      korvantis_log_crush(&w.k);
      EXPECT_EQ(w.k.log.buffer->data, nullptr);
      EXPECT_EQ(w.k.log.buffer->length, 0u);
      // Closing adds a close record in a frame of its own, which makes the third frame below.
      korvantis_log_close(&w.k);
      EXPECT_EQ(w.k.log.buffer, nullptr);
      EXPECT_EQ(w.k.log.path, nullptr);
   }
   kvtest::Frames frames = kvtest::decode_frames(kvtest::read_file(path));
   ASSERT_TRUE(frames.ok);
   ASSERT_EQ(frames.frames.size(), 3u);
   EXPECT_EQ(frames.frames[0], "");
   EXPECT_EQ(frames.frames[1], u32(EVENT_SNAPSHOT) + u32(0x11223344));
   EXPECT_EQ(frames.frames[2], u32(EVENT_CLOSE) + u32(0x11223344));

   // The frame parameters: max block size 256 KiB (or a smaller id for small data), no
   // checksums, no content size.
   std::string raw = kvtest::read_file(path);
   // Seven bytes is the shortest frame header: four of magic, one of flags, one for the block size
   // and one header checksum. The flag test masks out bit 5, block independence, which may be
   // either value.
   ASSERT_GE(raw.size(), 7u);
   EXPECT_EQ(raw.substr(0, 4), bytes({0x04, 0x22, 0x4D, 0x18}));
   // Version 01; no block or content checksum, no content size, no dictionary.
   EXPECT_EQ(uint8_t(raw[4]) & 0xDF, 0x40);
   // Bits 4 to 6 hold the block size id: a byte of 0x50 gives 5, which is 256 KiB, and 0x40 gives
   // 4, which is 64 KiB.
   int block_id = (uint8_t(raw[5]) >> 4) & 7;
   EXPECT_TRUE(block_id == 4 || block_id == 5) << block_id;
}

// A tick past one block (a list of every process) is compressed a block at a time as it is
// written: the buffer never holds more than a block, and the tick is still one frame with the
// parameters of a frame compressed whole, holding the same records.
TEST(Writer, LargeTickIsOneFrameCompressedAsItIsWritten)
{
   struct Tick {
      const char *label;
      // 30 records make 261600 bytes, just under the 262144 of a block; 31 make 270320, just over;
      // 1300 make about 43 blocks.
      size_t records;  // of 8720 bytes, the size of a process record
   } const ticks[] = {{"within_a_block", 30}, {"just_past_a_block", 31}, {"many_blocks", 1300}};
   for (const Tick &t : ticks) {
      SCOPED_TRACE(t.label);
      std::string path, written;
      {
         Writer w;
         path = w.k.log.path;
         std::string record(8720, '\0');
         for (size_t i = 0; i < t.records; i++) {
            // Numbers each record, so that a lost, repeated or swapped one changes the decoded
            // text.
            snprintf(record.data(), 64, "record %zu of a tick", i);
            korvantis_log_write(&w.k, record.data(), uint32_t(record.size()));
            written += record;
            // Checked after each write. At the 31st record the total is 8176 bytes past a block,
            // so some data must already have left the buffer.
            ASSERT_LE(w.k.log.buffer->length, 256u * 1024);
         }
         korvantis_log_crush(&w.k);
         EXPECT_EQ(w.k.log.buffer->data, nullptr);
         EXPECT_EQ(w.k.log.buffer->length, 0u);
         // A small second tick shows that the finished frame was ended and the next record starts
         // a new one.
         Message_Header none = {0, 0, 0};
         korvantis_log_header(&w.k, EVENT_SNAPSHOT, none);
         korvantis_log_crush(&w.k);
         korvantis_log_close(&w.k);
      }
      std::string raw = kvtest::read_file(path);
      kvtest::Frames frames = kvtest::decode_frames(raw);
      ASSERT_TRUE(frames.ok);
      ASSERT_EQ(frames.frames.size(), 3u);
      EXPECT_EQ(frames.frames[0], written);
      EXPECT_EQ(frames.frames[1], u32(EVENT_SNAPSHOT) + u32(0x11223344));
      // The frame's header as a whole-buffer compression of the same bytes writes it.
      LZ4F_preferences_t prefs;
      memset(&prefs, 0, sizeof(prefs));
      prefs.frameInfo.blockSizeID = LZ4F_max256KB;
      std::string whole(LZ4F_compressFrameBound(written.size(), &prefs), '\0');
      size_t n = LZ4F_compressFrame(whole.data(), whole.size(), written.data(), written.size(),
                                    &prefs);
      ASSERT_FALSE(LZ4F_isError(n));
      // Compares only the header, as the compressed blocks may differ between the two ways of
      // writing.
      EXPECT_EQ(raw.substr(0, 7), whole.substr(0, 7));
   }
}

// Flushing bypasses compression and empties the buffer, or the second call would write "abc"
// again. The file is read before the destructor adds the close record.
TEST(Writer, FlushWritesRawBytes)
{
   Writer w;
   std::string path = w.k.log.path;
   korvantis_log_write(&w.k, "abc", 3);
   korvantis_log_flush(&w.k);
   korvantis_log_flush(&w.k);  // nothing pending: nothing written
   EXPECT_EQ(kvtest::read_file(path), "abc");
}

// Every call must notice the null buffer and return; none may open a log on its own.
TEST(Writer, OperationsWithoutAnOpenLogDoNothing)
{
   Korvantis k{};
   k.log.hour = KORVANTIS_LOG_CLOSED;
   Message_Header msg = {MESSAGE_CHANGE, CORE_PERCENT, 1};
   Core_Info core{};
   korvantis_log_write(&k, "x", 1);
   korvantis_log_header(&k, EVENT_BROADCAST, msg);
   korvantis_log_obj_write(&k, EVENT_MESSAGE, msg, &core, sizeof(core));
   korvantis_log_diff(&k, msg, 1);
   korvantis_log_crush(&k);
   korvantis_log_flush(&k);
   korvantis_log_close(&k);
   EXPECT_EQ(k.log.buffer, nullptr);
   EXPECT_FALSE(kvtest::file_exists(kvtest::log_dir() + "/korvantis.log"));
}

TEST(Writer, OpenTruncatesAndKeepsTheLogPrivate)
{
   std::string path;
   {
      // This inner scope closes the first log, so the file has content for the second open to
      // remove.
      Writer w;
      path = w.k.log.path;
      korvantis_log_write(&w.k, "old", 3);
      korvantis_log_flush(&w.k);
      // Filed under the hour of the tick that opened it.
      time_t stamp = time_t(w.k.poll_time);
      struct tm local;
      localtime_r(&stamp, &local);
      EXPECT_EQ(w.k.log.hour, local.tm_hour);
   }
   struct stat st;
   ASSERT_EQ(stat(kvtest::log_dir().c_str(), &st), 0);
   // The mask drops the file type bits, leaving the permissions: owner only.
   EXPECT_EQ(st.st_mode & 0777, 0700u);
   ASSERT_EQ(stat(path.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0600u);
   Writer again;
   EXPECT_EQ(kvtest::read_file(path), "");
}

TEST(WriterLock, SecondHolderIsRefused)
{
   int fd = korvantis_log_lock();
   ASSERT_GE(fd, 0);
   std::string lock = kvtest::log_dir() + "/korvantis.lock";
   EXPECT_TRUE(kvtest::file_exists(lock));
   // The statement runs in a child process, so its exit leaves this process and its lock alone.
   // Being refused counts as success, hence status 0.
   EXPECT_EXIT(korvantis_log_lock(), testing::ExitedWithCode(0), "");
   // Holds even when the process that asks is the one with the lock.
   EXPECT_TRUE(korvantis_lock_held_elsewhere());
   // Unlocking also removes the lock file.
   korvantis_log_unlock(fd);
   EXPECT_FALSE(kvtest::file_exists(lock));
   // Probing never creates the file.
   EXPECT_FALSE(korvantis_lock_held_elsewhere());
   EXPECT_FALSE(kvtest::file_exists(lock));
}

TEST(WriterLock, AlreadyRunningMessageAndStatus)
{
   int fd = korvantis_log_lock();
   ASSERT_GE(fd, 0);
   // The child should end inside korvantis_log_lock with status 0. Status 3 means it did not see
   // the lock, and 4 means the call returned. _exit skips the exit handlers inherited from the
   // test program.
   pid_t pid = fork();
   if (pid == 0) {
      // A different process: the lock is held elsewhere.
      if (!korvantis_lock_held_elsewhere()) _exit(3);
      korvantis_log_lock();
      _exit(4);
   }
   int ws = 0;
   waitpid(pid, &ws, 0);
   // The exit status has a meaning only if the child was not killed by a signal.
   ASSERT_TRUE(WIFEXITED(ws));
   EXPECT_EQ(WEXITSTATUS(ws), 0);
   korvantis_log_unlock(fd);
}

TEST(WriterLock, MissingCacheDirectoryIsMadeForTheLock)
{
   std::string cache = kvtest::home_dir() + "/.cache";
   // Clears what earlier tests may have left, so the lock call has to create the directory itself,
   // with access for the owner only.
   std::filesystem::remove_all(cache);
   int fd = korvantis_log_lock();
   EXPECT_GE(fd, 0);
   struct stat st;
   ASSERT_EQ(stat(cache.c_str(), &st), 0);
   EXPECT_EQ(st.st_mode & 0777, 0700u);
   korvantis_log_unlock(fd);
}

}  // namespace

namespace {

TEST(WriterDeath, WriteFailuresEndTheProcess)
{
   // A full disk: the frame (or the raw bytes) cannot be written whole.
   Writer w;
   // Each write to this device fails with "No space left on device".
   int full = open("/dev/full", O_WRONLY);
   ASSERT_GE(full, 0);
   close(w.k.log.buffer->fd);
   w.k.log.buffer->fd = full;
   // Gives the flush below something to write; with nothing pending it would return without an
   // error.
   korvantis_log_write(&w.k, "abc", 3);
   // The crush runs and exits in a child process, so "abc" is still pending here for the flush
   // check.
   EXPECT_EXIT(korvantis_log_crush(&w.k), testing::ExitedWithCode(1),
               "ERR: write \\(\\) " + std::string(w.k.log.path) + ": No space left on device");
   EXPECT_EXIT(korvantis_log_flush(&w.k), testing::ExitedWithCode(1),
               "ERR: write\\(\\) " + std::string(w.k.log.path) + ": No space left on device");
   close(full);
   // The Writer's destructor still writes a close record; on the full device that would end the
   // test process.
   w.k.log.buffer->fd = open("/dev/null", O_WRONLY);
}

}  // namespace
